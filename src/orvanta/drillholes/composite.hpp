#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::drillholes {

// One sampled interval. `values` holds the grades, then the category codes, in the order of the
// options' lists; NaN where the interval has no value.
struct CompositeInterval {
    std::string domain;
    double from = 0, to = 0;
    std::vector<double> values;
};

enum class ResidualRule { Keep, Drop, Merge };

struct CompositeOptions {
    std::size_t grades = 0;      // number of grades
    std::size_t categories = 0;  // number of categorical variables
    std::optional<std::vector<std::pair<double, double>>> targets;
    double length = 0;  // +inf: one composite per domain run
    double min_fraction = 0.5;
    ResidualRule residual = ResidualRule::Keep;
};

// `values` holds per grade the length-weighted mean, then per category the majority code; `sampled`
// the sampled length per grade. NaN marks a grade without sampled length or a category without code.
// More pieces than this in one hole cannot be a sensible composite length.
inline constexpr double kMaxCompositePieces = 1e8;

struct HoleComposite {
    std::string hole;
    std::string domain;
    std::vector<double> values;
    std::vector<double> sampled;
    double from = 0, to = 0, length = 0;
};

// The composites of one hole in depth order. Throws DrillholeError (Compositing).
std::vector<HoleComposite> composite_hole_intervals(const std::string& hole, std::span<const CompositeInterval> intervals,
                                                    const CompositeOptions& options);

}  // namespace orvanta::drillholes
