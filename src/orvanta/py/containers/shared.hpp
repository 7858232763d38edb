#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/core/grid.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/frame/ref.hpp"
#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py {

// Conversions shared by the container classes.
Points to_points(std::vector<core::Vec3>&& v);
std::vector<core::Vec3> to_vec3(Points&& p);
Ref points_to_numpy_array(const std::vector<core::Vec3>& points);
inline Ref points_to_numpy_array(std::vector<core::Vec3>&& points) { return numpy_from_rows(std::move(points)); }
// ([min_x, min_y, min_z], [max_x, max_y, max_z]) of Python floats.
Ref corners_tuple(const core::Vec3& lo, const core::Vec3& hi);
Ref float_list(const double* values, std::size_t n);

}  // namespace orvanta::py
