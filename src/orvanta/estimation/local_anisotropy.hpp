#pragma once

// A locally varying anisotropy field: per location an orientation, two range ratios and a range scale.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/core/grid.hpp"
#include "orvanta/estimation/search.hpp"

namespace orvanta::estimation {

// One location's axes: major direction, a second (semi-major) direction and (semi, minor) ratios.
struct AxisFrame {
    Point3 major{};
    Point3 second{};
    std::array<double, 2> ratios{};
};
using AxisPairItem = AxisFrame;

struct LocalAnisotropy {
    std::vector<Point3> coords;
    std::vector<Point3> angles;  // azimuth, dip, rake in degrees
    std::vector<std::array<double, 2>> ratios;
    std::vector<double> scales;

    // Throws EstimationError::InvalidParameters.
    static LocalAnisotropy make(std::vector<Point3> coords, std::vector<Point3> angles,
                                std::vector<std::array<double, 2>> ratios);
    static LocalAnisotropy with_scales(LocalAnisotropy field, std::vector<double> scales);
    // Ratios are taken as given; every scale is 1.
    static LocalAnisotropy from_axes(std::vector<Point3> coords, std::vector<AxisFrame> frames);

    // Derived fields; each throws InvalidParameters. Given ratios replace the computed ones.
    // The principal axes of each point's k nearest points.
    static LocalAnisotropy from_points(std::span<const Point3> points, std::uint64_t k,
                                       const std::optional<std::array<double, 2>>& ratios);
    // The least-change direction of the values' gradient structure tensor over a window of cells,
    // at every cell centre.
    static LocalAnisotropy from_grid(const core::BlockGrid& grid, std::span<const double> values, std::uint64_t window,
                                     const std::optional<std::array<double, 2>>& ratios);
    // The plane of the triangle nearest to each target: its dip (or strike) direction as the major axis,
    // its normal as the minor axis.
    static LocalAnisotropy from_mesh(std::span<const Point3> vertices,
                                     std::span<const std::array<std::uint64_t, 3>> triangles,
                                     std::span<const Point3> targets, bool strike, const std::array<double, 2>& ratios);
    // Orientation tensors, ratios and scales averaged within `radius` of each location.
    static LocalAnisotropy smooth(const LocalAnisotropy& field, double radius);

    std::size_t size() const { return coords.size(); }
    // Ranges (scale, scale·semi, scale·minor). Throws when they are not all positive (an unvalidated
    // field with non-finite ratios).
    Anisotropy anisotropy_at(std::size_t i) const;
    // A field with one location per target, each taking the values of the nearest field location
    // (lowest index on ties). Throws InvalidParameters when the field is empty and targets are given.
    LocalAnisotropy at(std::span<const Point3> targets) const;
    // Per location the matrix whose rows are the major, semi-major and minor axes.
    std::vector<Matrix3> rotation_matrices() const;
};

// (u, v): unit major axis turned never to point upward, and the second axis made orthogonal to it.
std::pair<Point3, Point3> orthonormalize_axis_pair(const Point3& major, const Point3& second);
// Appends the angles and the ratios of every item, in item order.
void angles_from_axis_pairs(std::vector<AxisPairItem> items, std::vector<Point3>& angles,
                            std::vector<std::array<double, 2>>& ratios);

// The index of a local-anisotropy pass: the search without its own ellipsoid and no fallback.
// Throws InvalidParameters "one local anisotropy per target".
SearchIndex build_local_anisotropy_index(std::uint64_t n_targets, const LocalAnisotropy& field,
                                         std::span<const SampleRecord> samples, const Search& search);
// The same index without the count check: it does not depend on the targets.
SearchIndex local_anisotropy_index(std::span<const SampleRecord> samples, const Search& search);

}  // namespace orvanta::estimation
