#pragma once

// A locally varying anisotropy field: per location an orientation, two range ratios and a range scale.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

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

}  // namespace orvanta::estimation
