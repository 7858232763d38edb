#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::drillholes {

struct RunSample {
    double from = 0, to = 0, grade = 0;
    bool ore = false;
};

struct RunRules {
    std::optional<double> cutoff;
    double min_length = 0, max_dilution = 0, edge = 0;
};

struct HoleRun {
    double from = 0, to = 0;
    double length = 0;  // sampled length within [from, to]
    double grade = 0;   // length-weighted over the same overlaps
    bool ore = false;
};

// The ore and waste runs of one hole after internal dilution, edge dilution and minimum length, in
// depth order. Throws DrillholeError (Compositing).
std::vector<HoleRun> find_hole_runs(std::span<const RunSample> samples, const RunRules& rules);

// Every hole's runs on the worker pool, in the order of `holes`. The first error recorded wins.
std::vector<std::pair<std::string, std::vector<HoleRun>>> runs_for_holes(
    std::span<const std::pair<std::string, std::vector<RunSample>>> holes, const RunRules& rules);

}  // namespace orvanta::drillholes
