#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/drillholes/desurvey.hpp"

namespace orvanta::drillholes {

// Angles in degrees: rotation is the azimuth of the along axis, azimuth that of every hole (both
// clockwise from north), dip below the horizontal, 90 vertical.
struct PlanParams {
    double spacing_along = 0, spacing_across = 0;
    double offset_along = 0, offset_across = 0;
    double rotation = 0, azimuth = 0, dip = 90;
};

struct PlannedHole {
    std::string name;
    std::array<Station, 2> stations;  // the collar at depth 0, the end at depth = length
};

// The surface elevation at a plan position, none off the surface.
using SurfaceLookup = std::function<std::optional<double>(double, double)>;

// (along, across) of each target's hole at elevation `top`.
std::vector<std::pair<double, double>> project_targets_to_grid(std::span<const std::array<double, 3>> targets,
                                                               double top, double cot_dip, double azimuth_rad,
                                                               double rotation_rad);

// The grid's (along, across) origin: the smallest projected coordinates (NaN skipped) plus the offsets.
std::pair<double, double> grid_origin(std::span<const std::pair<double, double>> projected, double offset_along,
                                      double offset_across);

// Straight holes P0001, P0002, ... on the collar grid nodes that targets round to, across index first,
// each from its collar (slid along the hole onto `surface` when given) down to `bottom`. Nodes whose
// collar is at or below the bottom get no hole. Throws DrillholeError InvalidCollar on bad parameters.
std::vector<PlannedHole> plan_holes(std::span<const std::array<double, 3>> targets, double top, double bottom,
                                    const PlanParams& params, const SurfaceLookup& surface = {});

}  // namespace orvanta::drillholes
