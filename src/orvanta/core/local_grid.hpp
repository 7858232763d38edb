#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include "orvanta/core/block_model.hpp"
#include "orvanta/core/grid.hpp"
#include "orvanta/core/mesh.hpp"
#include "orvanta/core/point_set.hpp"
#include "orvanta/core/polylines.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::core {

// A plan similarity (rotation, uniform scale, shift) plus a vertical shift between a local mine grid
// and projected coordinates. `rotation` is the azimuth of local north, degrees clockwise.
struct LocalGrid {
    double scale = 1.0;
    double rotation = 0.0;
    std::array<double, 2> shift{0.0, 0.0};
    double z_shift = 0.0;
    std::optional<std::string> crs;

    // Least squares over the control pairs; throws CoreError.
    static LocalGrid fit(std::span<const Vec3> local, std::span<const Vec3> projected, bool fit_z,
                         std::optional<std::string> crs);
    // Forward maps local to projected, otherwise projected to local.
    Vec3 transform_point(const Vec3& p, bool forward) const noexcept;
    // Throws InvalidGeometry when a container's CRS rules out the move.
    void check_crs(const std::optional<std::string>& object_crs, bool forward) const;
    PointSet apply_to_points(const PointSet& points, bool forward) const;
    Polylines apply_to_polylines(const Polylines& lines, bool forward) const;
    Mesh apply_to_mesh(const Mesh& mesh, bool forward) const;
    BlockModel apply_to_block_model(const BlockModel& model, bool forward) const;
    // projected - forward(local) per pair, up to the shorter list.
    std::vector<Vec3> residuals(std::span<const Vec3> local, std::span<const Vec3> projected) const;

    // The members "scale", "rotation", "shift", "z_shift", "crs" (without braces).
    void write_members(json::Writer& w) const;
    // Object (any member order, others ignored) or five-element array form. Throws json::JsonError.
    static LocalGrid read(const json::Value& v);

    friend bool operator==(const LocalGrid&, const LocalGrid&) = default;
};

}  // namespace orvanta::core
