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

// A secondary variable known at every target.
struct CollocatedVariable {
    std::uint64_t variable = 0;
    std::vector<double> values;  // one per target
};

}  // namespace orvanta::estimation
