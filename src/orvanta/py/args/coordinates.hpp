#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::py {

using Point3 = std::array<double, 3>;
using Points = std::vector<Point3>;

// The points a container stands for when it is given as coordinates: a PointSet's points, a
// BlockModel's row centroids. False when the object is neither. The container classes define it.
bool container_points(PyObject* obj, Points& out);

class ArrayView;
class Ref;

// Anything NumPy reads as an (n, 2) or (n, 3) float64 array without infinities (nor NaN where refused),
// opened for reading in place; `array` keeps a converted copy alive. Raises as coordinates_from_object.
void open_coordinate_array(PyObject* obj, Ref& array, ArrayView& view, bool refuse_nan);

// Points of a PointSet (copied), block centres of a BlockModel, or anything NumPy reads as an
// (n, 2) or (n, 3) float64 array without infinities.
Points coordinates_from_object(PyObject* obj);
// The same, and no NaN whatever the source.
Points extract_finite_coordinates(PyObject* obj);
// Containers as they are; anything else must be finite.
Points extract_target_coordinates(PyObject* obj);

// Keeps the first sample at each location (per domain) and warns about the others; returns the
// kept indices, ascending.
std::vector<std::size_t> drop_duplicate_locations(const Points& coords, const std::vector<std::string>* holes,
                                                  const std::vector<std::uint32_t>* domains);

// Groups of two or more samples at identical coordinates (per domain), ordered by first sample.
std::vector<std::vector<std::size_t>> duplicate_location_groups(const Points& coords,
                                                                const std::vector<std::uint32_t>* domains);
// The warning text for those groups, or empty when there are none.
std::string duplicate_locations_message(const Points& coords, const std::vector<std::vector<std::size_t>>& groups,
                                        const std::vector<std::string>* holes);

}  // namespace orvanta::py
