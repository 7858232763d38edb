#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvanta::transforms {

// Z = Σ c(i)·H(i)(Y) over normalised Hermite polynomials, used on [y_min, y_max].
struct HermiteAnamorphosis {
    std::vector<double> coefficients;
    double y_min = 0.0;
    double y_max = 0.0;
    double z_min = 0.0;
    double z_max = 0.0;
};

struct CutoffRecovery {
    double cutoff;
    double tonnage;
    double metal;
    double mean_grade;
    double benefit;
};

std::vector<double> normalized_hermite_polynomials(double y, std::size_t n);
double hermite_times_density(double y, std::size_t n);
double indicator_hermite_coefficient(double y, std::size_t n);
double hermite_expansion_value(std::span<const double> coefficients, double y);
double hermite_expansion_derivative(std::span<const double> coefficients, double y);

HermiteAnamorphosis fit_hermite_anamorphosis(std::span<const double> values,
                                             std::optional<std::span<const double>> weights, std::size_t degree);
// The Gaussian interval on which the expansion increases (stepping from 0 by 0.01 within [−4, 4])
// and the grades at its ends.
void set_hermite_range(HermiteAnamorphosis& a);
// The anamorphosis of blocks with change-of-support coefficient r: coefficient i times r^i.
HermiteAnamorphosis block_anamorphosis(const HermiteAnamorphosis& point, double r);
double hermite_value_from_gaussian(const HermiteAnamorphosis& a, double y);
double hermite_gaussian_from_value(const HermiteAnamorphosis& a, double z);
// The same with the width of the final bisection bracket.
std::pair<double, double> hermite_gaussian_from_value_with_width(const HermiteAnamorphosis& a, double z);
double hermite_variance(const HermiteAnamorphosis& a) noexcept;
CutoffRecovery hermite_recovery_at_cutoff(const HermiteAnamorphosis& a, double cutoff);
std::vector<CutoffRecovery> hermite_grade_tonnage(const HermiteAnamorphosis& a, std::span<const double> cutoffs);

}  // namespace orvanta::transforms
