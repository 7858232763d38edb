#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/blocks/ring.hpp"
#include "orvanta/core/polylines.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::blocks {

using Feature = std::vector<Ring>;

// Plan rings grouped into features, optionally between two elevations. A point is selected when an
// odd number of one feature's rings hold it (a ring inside another is a hole) and it lies in the window.
class PolygonSelector {
public:
    // Raw strings of (x, y, z) vertices form one feature; strings of 2 vertices or fewer are skipped.
    // Throws BlocksError InvalidGrid.
    static PolygonSelector make(std::span<const std::vector<Vec3>> strings, bool closed, std::optional<double> z_min,
                                std::optional<double> z_max);
    // One feature per feature of the polylines, holding the plan vertices of its closed parts.
    static PolygonSelector from_polylines(const core::Polylines& lines, std::optional<double> z_min,
                                          std::optional<double> z_max);
    // The checks shared by every way in: the window's order and at least one vertex.
    static PolygonSelector from_features(std::vector<Feature> features, std::optional<double> z_min,
                                         std::optional<double> z_max);

    bool contains(double x, double y, double z) const noexcept;

    const std::vector<Feature>& features() const noexcept { return features_; }
    std::optional<double> z_min() const noexcept { return z_min_; }
    std::optional<double> z_max() const noexcept { return z_max_; }
    // min x, min y, max x, max y over every ring vertex.
    const std::array<double, 4>& plan_box() const noexcept { return plan_box_; }

    // Members "features", "rl_min", "rl_max".
    void write_members(json::Writer& w) const;
    // Rebuilds through from_features; throws json::JsonError or BlocksError.
    static PolygonSelector read(const json::Value& v);

private:
    PolygonSelector() = default;

    std::vector<Feature> features_;
    std::optional<double> z_min_;
    std::optional<double> z_max_;
    std::array<double, 4> plan_box_{};
};

std::vector<bool> collect_polygon_selector_flags(const PolygonSelector& selector, std::span<const Vec3> points);

}  // namespace orvanta::blocks
