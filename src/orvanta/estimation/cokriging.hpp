#pragma once

// Cokriging of one variable from samples of several under a linear model of coregionalization.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/estimation/krige.hpp"
#include "orvanta/variogram/coregionalization.hpp"

namespace orvanta::estimation {

using variogram::Coregionalization;

struct CoSample {
    double x = 0, y = 0, z = 0;
    std::uint64_t variable = 0;
    double value = 0;
};

// Simple cokriging about one known mean per variable, or ordinary cokriging.
struct CoKind {
    bool simple = false;
    std::vector<double> means;

    static CoKind ordinary() { return {}; }
    static CoKind simple_about(std::vector<double> means) { return {true, std::move(means)}; }
};

// Collocated (variable, value) entries join the system as samples at the target, after the neighbours.
Expected<KrigingResult> cokrige_target(const Point3& target, std::uint64_t target_variable,
                                       std::span<const CoSample> neighbors,
                                       std::span<const std::pair<std::uint64_t, double>> collocated,
                                       const Coregionalization& model, const CoKind& kind);
Expected<KrigingResult> solve_cokriging(std::span<const CoSample> samples, const Point3& target,
                                        std::uint64_t target_variable, const Coregionalization& model,
                                        const CoKind& kind);

struct LocalAnisotropy;

// A secondary variable known at every target.
struct CollocatedVariable {
    std::uint64_t variable = 0;
    std::vector<double> values;  // one per target
};

// Cokriges every target in the ellipsoid of its location of `located` (the field already located at
// the targets): the search and every structure and cross term take that anisotropy. Absent where a
// target's search or system fails; without weights. Throws InvalidParameters for a clamping search,
// collocated lists of the wrong length, or a field not located at the targets.
std::vector<std::optional<KrigingResult>> cokrige_local_anisotropy(
    const LocalAnisotropy& located, std::span<const Point3> targets, std::span<const CoSample> samples,
    const Search& search, std::span<const CollocatedVariable> collocated, std::uint64_t target_variable,
    const Coregionalization& model, const CoKind& kind);

}  // namespace orvanta::estimation
