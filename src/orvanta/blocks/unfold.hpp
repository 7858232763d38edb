#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/blocks/surface_grid.hpp"
#include "orvanta/core/mesh.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::blocks {

enum class UnfoldMode { Proportional, Footwall, Hangingwall };
enum class Reference { Footwall, Hangingwall };

// The vertex and triangle lists of a wall, kept to write the unfolding back out.
struct Wall {
    std::vector<core::Vec3> vertices;
    std::vector<core::Triangle> triangles;
};

// Arc lengths over the reference surface at n x n plan nodes, row-major (rows along y).
struct ReferenceTables {
    std::uint64_t n = 0;
    double x0 = 0, y0 = 0, dx = 0, dy = 0;
    std::vector<double> u, v;
};

// Coordinates that follow a layer between a footwall and a hanging wall: w across the layer, (u, v)
// along it. Immutable once built; any number of threads may transform with one value.
class Unfold {
public:
    const Wall& footwall() const noexcept { return footwall_; }
    const Wall& hangingwall() const noexcept { return hangingwall_; }
    UnfoldMode mode() const noexcept { return mode_; }
    std::optional<Reference> reference() const noexcept { return reference_; }
    bool extrapolate() const noexcept { return extrapolate_; }
    const ReferenceTables* tables() const noexcept { return tables_.get(); }

    // (u, v, w) of one point; NaN in all three where there is no answer.
    core::Vec3 unfold_point(const core::Vec3& p) const noexcept;
    // (x, y, z) of one unfolded row; NaN in all three where there is no answer.
    core::Vec3 refold_point(const core::Vec3& uvw) const noexcept;
    // (u, v) of a plan position from the reference tables.
    std::array<double, 2> reference_uv(double x, double y) const noexcept;

    // Members "mode", "extrapolate", "reference", "footwall", "hangingwall".
    void write_members(json::Writer& w) const;
    // Reads those members and rebuilds; throws json::JsonError, or the error of the mesh or the build.
    static Unfold read(const json::Value& v);

private:
    friend Unfold build_unfold(const core::Mesh&, const core::Mesh&, UnfoldMode, std::optional<Reference>, bool);
    Unfold() = default;

    // (fw, hw, z clamped into the layer), or nothing when the layer test fails.
    std::optional<std::array<double, 3>> layer(double x, double y, double z) const noexcept;

    Wall footwall_, hangingwall_;
    std::shared_ptr<const SurfaceGrid> fw_grid_, hw_grid_;
    UnfoldMode mode_ = UnfoldMode::Proportional;
    std::optional<Reference> reference_;
    bool extrapolate_ = false;
    std::shared_ptr<const ReferenceTables> tables_;
};

// Throws the BlocksError of a surface grid ("mesh has no triangles"), or InvalidGrid when the
// reference tables would not fit in the memory available.
Unfold build_unfold(const core::Mesh& footwall, const core::Mesh& hangingwall, UnfoldMode mode,
                    std::optional<Reference> reference, bool extrapolate);

// Input order and length kept; the points are spread over the worker pool.
std::vector<core::Vec3> unfold_points(const Unfold& unfold, std::span<const core::Vec3> points);
std::vector<core::Vec3> refold_points(const Unfold& unfold, std::span<const core::Vec3> rows);

}  // namespace orvanta::blocks
