#pragma once

// Per-target runs behind the cokriging and disjunctive-kriging classes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/estimation/cokriging.hpp"
#include "orvanta/estimation/disjunctive.hpp"
#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/estimation/pass_result.hpp"

namespace orvanta::estimation {

// Cokriges every target over the neighbours `search` finds among `records` (the same samples as
// `samples`, in the same order), and hands each result to `keep(target, result)` as it comes, without
// weights; nothing for a target whose search or solve fails. With a `field`, each target takes the
// search ellipsoid and the anisotropy of every structure and cross term from the field's nearest
// location. The targets go `chunk` at a time, which changes nothing but the memory. Throws
// InvalidParameters for a clamping search or collocated lists of the wrong length.
void cokrige_targets_each(const TargetPoints& targets, std::span<const SampleRecord> records,
                          std::span<const CoSample> samples, const Search& search,
                          std::span<const CollocatedVariable> collocated, std::uint64_t target_variable,
                          const Coregionalization& model, const CoKind& kind, const LocalAnisotropy* field,
                          const std::function<void(std::uint64_t, const KrigingResult&)>& keep,
                          std::size_t chunk = kTargetChunk);
// The same, the results gathered in one list.
std::vector<std::optional<KrigingResult>> cokrige_targets(std::span<const Point3> targets,
                                                          std::span<const SampleRecord> records,
                                                          std::span<const CoSample> samples, const Search& search,
                                                          std::span<const CollocatedVariable> collocated,
                                                          std::uint64_t target_variable,
                                                          const Coregionalization& model, const CoKind& kind,
                                                          const LocalAnisotropy* field = nullptr,
                                                          std::size_t chunk = kTargetChunk);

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
