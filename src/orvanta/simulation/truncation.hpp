#pragma once

// Plurigaussian truncation rules: a rule tree read with facies proportions, or explicit boxes of
// Gaussian values; their checks, thresholds, classification and JSON forms.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/json/read.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::simulation {

struct Hierarchy {
    enum class Kind { Facies, Split };
    Kind kind = Kind::Facies;
    std::uint64_t facies = 0;  // Facies
    std::uint64_t field = 0;   // Split
    std::vector<Hierarchy> children;

    static Hierarchy leaf(std::uint64_t code) { return Hierarchy{Kind::Facies, code, 0, {}}; }
    static Hierarchy split(std::uint64_t field, std::vector<Hierarchy> children) {
        return Hierarchy{Kind::Split, 0, field, std::move(children)};
    }
    friend bool operator==(const Hierarchy&, const Hierarchy&) = default;
};

using Interval = std::pair<double, double>;

// Holds y with low < y <= high on every bounded field; fields past the last pair are unbounded.
struct Region {
    std::vector<Interval> bounds;
    std::uint64_t facies = 0;
    friend bool operator==(const Region&, const Region&) = default;
};

struct TruncationRule {
    std::vector<Region> regions;  // in order of precedence
    friend bool operator==(const TruncationRule&, const TruncationRule&) = default;
};

std::size_t hierarchy_field_count(const Hierarchy& rule);
double hierarchy_proportion(const Hierarchy& rule, std::span<const double> proportions);
std::size_t rule_field_count(const TruncationRule& rule);

void check_rule_holds_every_facies_once(const Hierarchy& rule, std::size_t n_facies, std::size_t n_fields);
std::vector<Interval> split_interval_by_proportions(std::span<const Hierarchy> children,
                                                    std::span<const double> proportions, double low,
                                                    double high);
TruncationRule compute_truncation_thresholds(const Hierarchy& rule, std::span<const double> proportions);
// The rule of proportions given without a tree: facies 0 .. k-1 in order along field 0.
Hierarchy default_hierarchy(std::size_t n_facies);

std::uint64_t classify_by_hierarchy(const Hierarchy& rule, std::span<const double> latent,
                                    std::span<const double> proportions);
std::uint64_t classify_by_regions(const TruncationRule& rule, std::span<const double> latent);

// Nesting a stored rule may have; real rules are shallow, a deeper one is refused, not recursed into.
inline constexpr std::size_t kMaxRuleDepth = 256;

void write_hierarchy(const Hierarchy& h, json::Writer& w);
Hierarchy read_hierarchy(const json::Value& v);
void write_region(const Region& r, json::Writer& w);
Region read_region(const json::Value& v);
void write_truncation_rule(const TruncationRule& r, json::Writer& w);
TruncationRule read_truncation_rule(const json::Value& v);

}  // namespace orvanta::simulation
