#pragma once

#include <array>
#include <functional>
#include <span>
#include <vector>

#include "orvanta/drillholes/desurvey.hpp"

namespace orvanta::drillholes {

// The point at a measured depth on the polyline of a hole's stations (depths ascending); depths above
// the first or below the last station extrapolate along the end segments.
std::array<double, 3> position_at_depth(std::span<const Station> stations, double depth) noexcept;

struct SolidRun {
    double from = 0, to = 0;
    bool inside = false;
};

// The inside test of a closed solid; called from several threads at once.
using ContainsFn = std::function<bool(const std::array<double, 3>&)>;

// The depth range 0..end of a hole split into runs inside and outside a solid, sampled every `step`
// and each crossing bisected to `tolerance`.
std::vector<SolidRun> solid_runs_along_hole(std::span<const Station> stations, double step, double tolerance,
                                            const ContainsFn& contains);

}  // namespace orvanta::drillholes
