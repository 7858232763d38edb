/*
 * Builds and transforms point sets, which pair a coordinate vector with an attribute table by row
 * and carry a CRS and a length unit. The transforming methods are const: each copies the set,
 * changes the copy and returns it, so the source stays as it was even if a step throws. Both
 * conversions change the coordinates first, check that they are finite, and only then relabel the
 * CRS and unit.
 */
#include "orvanta/core/point_set.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/coordinates.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"

namespace orvanta::core {

PointSet PointSet::make(std::vector<Vec3> coords, AttributeTable attributes) {
    // Row i of the table describes point i, so the counts must be equal; an empty set needs a
    // table with zero rows.
    if (static_cast<std::uint64_t>(attributes.num_rows()) != coords.size())
        throw CoreError::length_mismatch(coords.size(), static_cast<std::uint64_t>(attributes.num_rows()));
    return PointSet(std::move(coords), std::move(attributes));
}

PointSet PointSet::with_attributes(AttributeTable table) const {
    if (static_cast<std::uint64_t>(table.num_rows()) != coords_.size())
        throw CoreError::length_mismatch(coords_.size(), static_cast<std::uint64_t>(table.num_rows()));
    PointSet out = *this;
    out.attributes_ = std::move(table);
    return out;
}

PointSet PointSet::with_column(std::string_view name, columnar::ArrayPtr column) const {
    PointSet out = *this;
    out.attributes_ = batch_with_column(attributes_, name, std::move(column));
    return out;
}

PointSet PointSet::to_length_unit(std::string_view unit, std::optional<std::string> target_crs) const {
    auto conversion = convert_length_unit_of_coordinates(length_unit, crs, unit, std::move(target_crs));
    PointSet out = *this;
    const double f = conversion.factor;
    // Subranges never overlap, so the in-place writes need no lock. A range of 8192 points or
    // fewer is not split further.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.coords_.size(), 8192),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i)
                              for (double& v : out.coords_[i]) v *= f;
                      });
    // Scaling a finite but very large value can overflow to infinity, so the check must follow the
    // multiplication.
    require_finite_coordinates(out.coords_, &CoreError::units);
    out.crs = std::move(conversion.crs);
    out.length_unit = conversion.unit;
    return out;
}

PointSet PointSet::to_crs(std::string_view target) const {
    PointSet out = *this;
    auto result = convert_coordinates_crs(crs, length_unit, target, out.coords_);
    require_finite_coordinates(out.coords_, &CoreError::crs);
    out.crs = std::move(result.crs);
    out.length_unit = std::move(result.length_unit);
    return out;
}

AttributeTable PointSet::to_table() const {
    using columnar::Field;
    const std::size_t n = coords_.size();
    std::vector<double> x(n), y(n), z(n);
    // Splits points into columns: (1,2,3) and (4,5,6) give x = [1,4], y = [2,5], z = [3,6].
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = coords_[i][0];
        y[i] = coords_[i][1];
        z[i] = coords_[i][2];
    }
    std::vector<Field> fields{Field("x", columnar::float64(), false), Field("y", columnar::float64(), false),
                              Field("z", columnar::float64(), false)};
    std::vector<columnar::ArrayPtr> columns{columnar::make_float64_array(std::move(x)),
                                            columnar::make_float64_array(std::move(y)),
                                            columnar::make_float64_array(std::move(z))};
    // Field and column are appended together to keep both lists aligned; attribute c lands at
    // index 3 + c.
    for (std::size_t c = 0; c < attributes_.num_columns(); ++c) {
        fields.push_back(attributes_.field(c));
        columns.push_back(attributes_.column(c));
    }
    try {
        return columnar::RecordBatch::make(columnar::make_schema(std::move(fields)), std::move(columns),
                                           static_cast<std::int64_t>(n));
    } catch (const columnar::ArrowError& e) {
        throw CoreError::arrow(e);
    }
}

}  // namespace orvanta::core
