#pragma once

// Change of support in the discrete Gaussian model, and uniform conditioning of panel grades.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/transforms/decluster.hpp"
#include "orvanta/transforms/forms.hpp"
#include "orvanta/transforms/hermite.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::transforms {

struct UniformConditioning {
    HermiteAnamorphosis point;
    HermiteAnamorphosis smu;
    std::optional<HermiteAnamorphosis> panel;
    double s = 0.0;  // correlation of the SMU and panel-estimate Gaussian values
    double r_smu = 0.0;
};

// SMU grade of a panel: Z_v = Σ d_k H_k(U), with the SMU Gaussian value μ + σU.
struct ConditionalExpansion {
    std::vector<double> d;
    double mu = 0.0;
    double sigma = 0.0;
};

using Discretization = std::array<std::uint64_t, 3>;

// Mean correlation between the points of a block, in [0, 1].
double block_correlation(const variogram::Variogram& variogram, const Point3& centre, const Point3& size,
                         const Discretization& discretization);
std::pair<double, HermiteAnamorphosis> change_of_support_anamorphosis(const HermiteAnamorphosis& anamorphosis,
                                                                      const variogram::Variogram& variogram,
                                                                      const Point3& centre, const Point3& size,
                                                                      const Discretization& discretization);
UniformConditioning new_uniform_conditioning(const HermiteAnamorphosis& anamorphosis, double r_smu, double r_panel);
UniformConditioning new_uniform_conditioning_smu(const HermiteAnamorphosis& anamorphosis, double r_smu);
ConditionalExpansion uc_conditional_expansion(const UniformConditioning& model, double grade,
                                              std::optional<double> estimate_variance);
std::vector<CutoffRecovery> uc_recoveries_at_cutoffs(const UniformConditioning& model, double grade,
                                                     std::optional<double> estimate_variance,
                                                     std::span<const double> cutoffs);
// The error of the failing panel of lowest index is the one reported; a cutoff that is not finite is
// refused before any panel.
std::vector<std::optional<std::vector<CutoffRecovery>>> uc_recoveries_by_panel(
    const UniformConditioning& model, std::span<const std::optional<double>> grades,
    std::optional<std::span<const std::optional<double>>> estimate_variances, std::span<const double> cutoffs);
// Panel weights of a grade-tonnage sum: a NaN or infinite density would void the whole table and a
// negative one would take tonnage away.
void check_panel_densities(std::span<const double> densities);
double gaussian_from_value_refined(const HermiteAnamorphosis& anamorphosis, double value);
// I_k = ∫_u^∞ H_k(t) g(t) dt for k = 0 .. m.
std::vector<double> hermite_tail_integrals(double u, std::size_t m);

void write_uniform_conditioning(const UniformConditioning& u, json::Writer& w);
UniformConditioning read_uniform_conditioning(const json::Value& v);
// The constructor's checks on a model read back: r_smu in (0, 1], a panel with 0 < s < 1, and
// anamorphoses of one length.
void check_uniform_conditioning(const UniformConditioning& u);

}  // namespace orvanta::transforms
