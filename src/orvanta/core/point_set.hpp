#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/core/grid.hpp"
#include "orvanta/core/table.hpp"

namespace orvanta::core {

// Scattered samples: one (x, y, z) per row and an attribute table with one row per point.
class PointSet {
public:
    // Throws CoreError::LengthMismatch (expected = points, found = table rows).
    static PointSet make(std::vector<Vec3> coords, AttributeTable attributes);

    const std::vector<Vec3>& coords() const noexcept { return coords_; }
    const AttributeTable& attributes() const noexcept { return attributes_; }
    std::size_t size() const noexcept { return coords_.size(); }

    PointSet with_attributes(AttributeTable table) const;
    PointSet with_column(std::string_view name, columnar::ArrayPtr column) const;
    PointSet to_length_unit(std::string_view unit, std::optional<std::string> crs) const;
    PointSet to_crs(std::string_view target) const;
    // Columns "x", "y", "z" (float64, not nullable) then the attributes; no schema metadata.
    AttributeTable to_table() const;

    std::optional<std::string> crs;
    std::optional<std::string> length_unit;

private:
    PointSet(std::vector<Vec3> coords, AttributeTable attributes)
        : coords_(std::move(coords)), attributes_(std::move(attributes)) {}

    std::vector<Vec3> coords_;
    AttributeTable attributes_;
};

}  // namespace orvanta::core
