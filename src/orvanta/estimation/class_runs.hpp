#pragma once

// Per-target runs behind the cokriging and disjunctive-kriging classes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/estimation/cokriging.hpp"
#include "orvanta/estimation/disjunctive.hpp"

namespace orvanta::estimation {

// Cokriges every target over the neighbours `search` finds among `records` (the same samples as
// `samples`, in the same order). Absent where the search or the solve fails; without weights.
std::vector<std::optional<KrigingResult>> cokrige_targets(std::span<const Point3> targets,
                                                          std::span<const SampleRecord> records,
                                                          std::span<const CoSample> samples, const Search& search,
                                                          std::span<const CollocatedVariable> collocated,
                                                          std::uint64_t target_variable,
                                                          const Coregionalization& model, const CoKind& kind);

// The kriged Hermite factors (f0 = 1, f1 .. f_order) at every target, from the neighbours `search`
// finds among `records` (raw grades, which a dropping high-grade rule compares); `gaussian` holds
// their Gaussian points in the same order. Absent where the search or a factor system fails.
std::vector<std::optional<std::vector<double>>> disjunctive_factor_targets(std::span<const Point3> targets,
                                                                           std::span<const SampleRecord> records,
                                                                           std::span<const GaussianSample> gaussian,
                                                                           const Search& search,
                                                                           const Variogram& variogram,
                                                                           std::uint64_t order);

// Σ φn·fn over the factors the anamorphosis has coefficients for, summed from -0.0.
double disjunctive_grade(const transforms::HermiteAnamorphosis& anamorphosis, std::span<const double> factors);

}  // namespace orvanta::estimation
