/*
 * Backs the Python functions variogram_map and variogram_volume and the two read-only result
 * classes they return. Each body turns its Python arguments into engine parameters, copies the
 * samples into C++ data, and runs the engine with the interpreter lock released. Once the lock is
 * held again, the grid is packed into NumPy arrays, with NaN standing for a range that could not
 * be read. The arrays are stored in the result object and handed out by the getters, so reading an
 * attribute computes nothing again. The volume also stores plain numbers for its principal axes,
 * from which tuples are built on request.
 */
#include "orvanta/py/variogram/maps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/variogram/experimental.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/variogram/maps.hpp"

namespace orvanta::py {

namespace ve = orvanta::variogram;

namespace {

// Takes over the values instead of copying them. The product of the shape has to equal their
// number: 36 angles by 10 lags needs 360 values.
Ref shaped(std::vector<double>&& values, std::vector<Py_ssize_t> shape) {
    return numpy_from_f64(std::move(values), std::move(shape));
}

// Counts reach Python as floating-point arrays like the other results. A double holds whole
// numbers exactly up to 2^53, so pair counts below that lose nothing.
std::vector<double> as_floats(const std::vector<std::uint64_t>& counts) {
    return std::vector<double>(counts.begin(), counts.end());
}

// A float array has no place for a missing value, so an empty optional becomes NaN: {12.5, none}
// gives {12.5, NaN}. Positions are kept, so entry i still belongs to angle or direction i.
std::vector<double> with_nan(const std::vector<std::optional<double>>& values) {
    std::vector<double> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(v.value_or(std::numeric_limits<double>::quiet_NaN()));
    return out;
}

// ---- VariogramMap ----

const VariogramMapValue& map_value(PyObject* self) { return VariogramMapClass::value(self); }
// Returns another reference to the stored array, so repeated reads give the same Python object.
Ref map_lags(PyObject* self) { return map_value(self).lags; }
Ref map_angles(PyObject* self) { return map_value(self).angles; }
Ref map_gammas(PyObject* self) { return map_value(self).gammas; }
Ref map_counts(PyObject* self) { return map_value(self).counts; }
Ref map_ranges(PyObject* self) { return map_value(self).ranges; }

// The null setter in each row makes the attribute read-only from Python, and the all-null row ends
// the table. A new row has to go before that last one.
PyGetSetDef map_getset[] = {
    {"lags", &getter<map_lags>, nullptr, nullptr, nullptr},
    {"angles", &getter<map_angles>, nullptr, nullptr, nullptr},
    {"gammas", &getter<map_gammas>, nullptr, nullptr, nullptr},
    {"counts", &getter<map_counts>, nullptr, nullptr, nullptr},
    {"ranges", &getter<map_ranges>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// An omitted argument arrives as a null pointer and gives nullopt, which keeps it distinct from an
// empty sequence, which gives an empty vector. The error for a bad item carries the name of the
// whole argument.
std::optional<std::vector<double>> maps_read_numbers(PyObject* obj, std::string_view name) {
    if (!obj) return std::nullopt;
    std::vector<double> values;
    for (const Ref& item : arg_number_sequence(obj, name)) values.push_back(to_f64(item.get(), name, Reading::Converted));
    return values;
}

// The fallback is used only when the argument was omitted. A vector that was given goes through
// extend_to_xyz, so its length is judged there and not here.
std::array<double, 3> plane_vector(const std::optional<std::vector<double>>& values, std::string_view name,
                                   const std::array<double, 3>& fallback) {
    return values ? extend_to_xyz(*values, 0.0, name) : fallback;
}

// The indexes into `a` follow the parameter order of the signature in variogram_map_def. Moving a
// parameter there means renumbering the reads here.
Ref variogram_map_body(PyObject*, const Args& a) {
    PyObject* coords = a[0];
    PyObject* values = a[1];
    const double lag = to_f64(a[2], "lag", Reading::Converted);
    const double max_lag = to_f64(a[3], "max_lag", Reading::Converted);
    const auto u_values = maps_read_numbers(a[4], "u");
    const auto v_values = maps_read_numbers(a[5], "v");
    // The defaults are applied here when the slot is null, while the signature text only displays
    // them. The two have to be changed together.
    const double tolerance = a[6] ? to_f64(a[6], "tolerance", Reading::Converted) : 22.5;
    const std::uint64_t steps = a[7] ? to_u64(a[7], "steps", Reading::Converted) : 36;
    const std::string model = a[8] ? to_text(a[8], "model", Reading::Converted) : "spherical";
    const std::string estimator = a[9] ? to_text(a[9], "estimator", Reading::Converted) : "matheron";

    // Samples are read after the scalar arguments, so a wrong type in a scalar is reported before
    // any coordinates are converted.
    const auto [points, z] = read_sample_values(coords, values, "values");
    // Written as a negated conjunction so that NaN in either number is refused too, since
    // comparisons with NaN are false. Equal values fail as well: lag 10 with max_lag 10 raises.
    if (!(0 < lag && lag < max_lag)) raise_invalid("need 0 < lag < max_lag");
    ve::MapParameters params;
    params.model = parse_model_name(model);
    params.estimator = parse_estimator(estimator);
    // The default plane is horizontal, with u pointing east and v north. This is what makes the
    // default angles run counter-clockwise from east.
    const auto u = plane_vector(u_values, "u", {1.0, 0.0, 0.0});
    const auto v = plane_vector(v_values, "v", {0.0, 1.0, 0.0});
    params.max_lag = max_lag;
    params.lag_width = lag;
    params.tolerance = tolerance;
    params.angle_steps = steps;
    // Weighting is not a Python argument of this function; the range fits use pair counts.
    params.weighting = ve::Weighting::Count;

    // Declared outside the block so that the result outlives the unlocked section. The block works
    // on C++ data only, and the arrays are made after it because creating Python objects needs the
    // interpreter lock.
    ve::VariogramMapGrid grid;
    {
        ReleaseGil unlocked;
        grid = ve::compute_variogram_map(points, z, u, v, params);
    }
    // Both sizes are taken before the vectors are moved from below. Read afterwards, they could no
    // longer be relied on to give the shape.
    const auto s = static_cast<Py_ssize_t>(grid.angles.size());
    const auto k = static_cast<Py_ssize_t>(grid.lags.size());
    VariogramMapValue out;
    out.ranges = shaped(with_nan(grid.ranges), {s});
    out.counts = shaped(as_floats(grid.counts), {s, k});
    out.gammas = shaped(std::move(grid.gammas), {s, k});
    out.angles = shaped(std::move(grid.angles), {s});
    out.lags = shaped(std::move(grid.lags), {k});
    return VariogramMapClass::new_object(std::move(out));
}
// The text up to the "--" line is the signature Python shows for a built-in function, and the rest
// is the help text.
constexpr EntryDef variogram_map_def{
    "variogram_map(coords, values, lag, max_lag, *, u=..., v=..., tolerance=22.5, steps=36, "
    "model=\"spherical\", "
    "estimator=\"matheron\")\n--\n\n"
    "Variogram map on the plane spanned by `u` and `v` (default: horizontal,\n"
    "angles counter-clockwise from east). `estimator` takes the names\n"
    "`experimental_variogram` does; γ is NaN where the correlogram is undefined.\n"
    "`coords` and `values` are as in `experimental_variogram`.",
    &variogram_map_body};

// ---- VariogramVolume ----

const VariogramVolumeValue& volume_value(PyObject* self) { return VariogramVolumeClass::value(self); }
Ref volume_lags(PyObject* self) { return volume_value(self).lags; }
Ref volume_gammas(PyObject* self) { return volume_value(self).gammas; }
Ref volume_counts(PyObject* self) { return volume_value(self).counts; }
Ref volume_directions(PyObject* self) { return volume_value(self).directions; }
Ref volume_direction_ranges(PyObject* self) { return volume_value(self).direction_ranges; }
// Unlike the arrays, the rotation, ranges and ratios are stored as C++ numbers, so each read
// builds a new tuple.
Ref volume_rotation(PyObject* self) { return host_tuple(volume_value(self).rotation); }
Ref volume_ranges(PyObject* self) { return host_tuple(volume_value(self).ranges); }
Ref volume_ratios(PyObject* self) { return host_tuple(volume_value(self).ratios); }
// Builds a new list at each read, so changing it in Python leaves the stored axes as they are.
// PyList_SetItem takes over the reference it is given, which is why each tuple is released into
// it.
Ref volume_axes(PyObject* self) {
    const auto& axes = volume_value(self).axes;
    Ref list = check(PyList_New(3));
    for (Py_ssize_t i = 0; i < 3; ++i)
        PyList_SetItem(list.get(), i, host_tuple(axes[static_cast<std::size_t>(i)]).release());
    return list;
}

PyGetSetDef volume_getset[] = {
    {"lags", &getter<volume_lags>, nullptr,
     "Cell centers along each axis, symmetric about 0.", nullptr},
    {"gammas", &getter<volume_gammas>, nullptr,
     "``(n, n, n)`` γ indexed ``[ix, iy, iz]`` by lag vector; NaN where a cell holds no pairs.", nullptr},
    {"counts", &getter<volume_counts>, nullptr, "Pair counts, shaped like `gammas`.",
     nullptr},
    {"directions", &getter<volume_directions>, nullptr,
     "``(m, 2)`` azimuth and dip of each direction read.", nullptr},
    {"direction_ranges", &getter<volume_direction_ranges>, nullptr,
     "Range in each direction, NaN where too few pairs or γ stayed under half the sill.", nullptr},
    {"rotation", &getter<volume_rotation>, nullptr,
     "Azimuth and dip of the major axis and rake of the semi-major, for ``Variogram(rotation=...)``.",
     nullptr},
    {"axes", &getter<volume_axes>, nullptr,
     "Azimuth and dip (dip ≥ 0) of the major, semi-major and minor axes.", nullptr},
    {"ranges", &getter<volume_ranges>, nullptr, "Major, semi-major and minor ranges.",
     nullptr},
    {"ratios", &getter<volume_ratios>, nullptr,
     "Semi-major and minor over major range, for ``Variogram(ratios=...)``.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// An axis as (azimuth, dip) with the dip made non-negative by pointing the axis downwards.
std::array<double, 2> axis_angles(std::array<double, 3> a) {
    // An axis has no sign, so the end with z at or below zero is chosen. For (1, 0, 1) this gives
    // (-1, 0, -1), which ends as azimuth 270 and dip 45.
    if (a[2] > 0) a = {-a[0], -a[1], -a[2]};
    const double length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    // A zero vector has no direction, and the divisions below would yield NaN.
    if (length == 0) return {0.0, 0.0};
    constexpr double kDegrees = 57.29577951308232;
    // East goes first and north second, so the angle is measured clockwise from north: (1, 0, 0)
    // gives 90. atan2 returns -180 to 180, and negative results are moved up by a full turn.
    double azimuth = std::atan2(a[0] / length, a[1] / length) * kDegrees;
    if (azimuth < 0) azimuth += 360.0;
    // Rounding can push the quotient just past 1 for a vertical axis, where asin would return NaN;
    // the clamp prevents that. The minus sign makes downward dips positive.
    const double dip = std::asin(std::clamp(-a[2] / length, -1.0, 1.0)) * kDegrees;
    return {azimuth, dip};
}

// Follows the same steps as variogram_map_body, but without a plane to choose, and with the
// principal axes worked out from the engine's result at the end.
Ref variogram_volume_body(PyObject*, const Args& a) {
    PyObject* coords = a[0];
    PyObject* values = a[1];
    const double lag = to_f64(a[2], "lag", Reading::Converted);
    const double max_lag = to_f64(a[3], "max_lag", Reading::Converted);
    const double tolerance = a[4] ? to_f64(a[4], "tolerance", Reading::Converted) : 20.0;
    const std::uint64_t directions = a[5] ? to_u64(a[5], "directions", Reading::Converted) : 200;
    const std::string model = a[6] ? to_text(a[6], "model", Reading::Converted) : "spherical";
    const std::string estimator = a[7] ? to_text(a[7], "estimator", Reading::Converted) : "matheron";

    const auto [points, z] = read_sample_values(coords, values, "values");
    if (!(0 < lag && lag < max_lag)) raise_invalid("need 0 < lag < max_lag");
    ve::VolumeParameters params;
    params.model = parse_model_name(model);
    params.estimator = parse_estimator(estimator);
    params.max_lag = max_lag;
    params.lag_width = lag;
    params.tolerance = tolerance;
    params.directions = directions;
    // As for the map, the weighting is fixed and not offered to the caller.
    params.weighting = ve::Weighting::Count;

    ve::VariogramVolumeGrid grid;
    {
        ReleaseGil unlocked;
        grid = ve::compute_variogram_volume(points, z, params);
    }
    VariogramVolumeValue out;
    // The one lag count serves all three sides of the cube, and it must be read before grid.lags
    // is moved.
    const auto n = static_cast<Py_ssize_t>(grid.lags.size());
    const auto m = static_cast<Py_ssize_t>(grid.directions.size());
    out.counts = shaped(as_floats(grid.counts), {n, n, n});
    out.gammas = shaped(std::move(grid.gammas), {n, n, n});
    out.lags = shaped(std::move(grid.lags), {n});
    // Each pair is laid out side by side to fill an (m, 2) array: {90, 0} and {0, 45} become 90,
    // 0, 0, 45.
    std::vector<double> flat;
    flat.reserve(grid.directions.size() * 2);
    for (const auto& d : grid.directions) {
        flat.push_back(d[0]);
        flat.push_back(d[1]);
    }
    out.directions = shaped(std::move(flat), {m, 2});
    out.direction_ranges = shaped(with_nan(grid.direction_ranges), {m});
    out.rotation = grid.rotation;
    out.ranges = grid.ranges;
    // Both ratios are relative to the major range, as Variogram expects: ranges of 100, 50 and 20
    // give 0.5 and 0.2.
    out.ratios = {grid.ranges[1] / grid.ranges[0], grid.ranges[2] / grid.ranges[0]};
    const ve::Matrix3 r =
        ve::anisotropy_rotation_matrix(grid.rotation[0], grid.rotation[1], grid.rotation[2]);
    // Row i of the matrix is taken as the direction of axis i, in the order major, semi-major,
    // minor. The flip in axis_angles affects only these reported angles; out.rotation keeps the
    // engine's values.
    for (std::size_t i = 0; i < 3; ++i) out.axes[i] = axis_angles(r[i]);
    return VariogramVolumeClass::new_object(std::move(out));
}
constexpr EntryDef variogram_volume_def{
    "variogram_volume(coords, values, lag, max_lag, *, tolerance=20.0, directions=200, model=\"spherical\", "
    "estimator=\"matheron\")\n--\n\n"
    "Experimental variogram over a cube of lag vectors, and its principal axes of continuity.\n"
    "\n"
    "Pairs are binned by lag vector into cubic cells of side `lag` out to `max_lag` on each axis. The axes "
    "are\n"
    "read over `directions` near-uniform directions: `model` is fitted to the omnidirectional variogram, and "
    "in\n"
    "each direction the lag where γ reaches the nugget plus half the sill traces an ellipsoid, whose axes "
    "give\n"
    "the rotation and ratios. One structure fitted to every direction's variogram, stretched onto the major\n"
    "axis, sets the major range.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "coords : array_like, PointSet or BlockModel\n"
    "    ``(n, 3)`` sample coordinates, or a container holding `values`.\n"
    "values : array_like or str\n"
    "    Values, or a column name of `coords`.\n"
    "lag : float\n"
    "    Cell size of the lag grid and lag width of each direction's variogram.\n"
    "max_lag : float\n"
    "    Half-extent of the lag grid and longest lag read; at most 25 lags.\n"
    "tolerance : float, default 20.0\n"
    "    Half-angle of the cone about each direction, in degrees.\n"
    "directions : int, default 200\n"
    "    Directions read over the half-sphere; at least 9.\n"
    "model : str, default \"spherical\"\n"
    "    Structure fitted to the variograms.\n"
    "estimator : str, default \"matheron\"\n"
    "    As in `experimental_variogram`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "VariogramVolume\n"
    "    The cube and the principal axes; `rotation` and `ratios` go straight into `Variogram`.",
    &variogram_volume_body};

}  // namespace

const char* VariogramMapClass::doc() {
    return "γ on a plane as an angle × lag grid, with the fitted range per angle.";
}

// The slot stores a pointer to the table, which Python's attribute descriptors go on using, so the
// table has to live as long as the type. No constructor slot is added here; instances are made by
// variogram_map_body.
void VariogramMapClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_getset, map_getset});
}

const char* VariogramVolumeClass::doc() {
    return "γ on a cube of lag vectors, and the principal axes of continuity.\n"
           "\n"
           "Attributes\n"
           "----------\n"
           "lags : ndarray\n"
           "    Cell centers along each axis, symmetric about 0.\n"
           "gammas : ndarray\n"
           "    ``(n, n, n)`` γ indexed ``[ix, iy, iz]`` by lag vector; NaN where a cell holds no pairs.\n"
           "counts : ndarray\n"
           "    Pair counts, shaped like `gammas`.\n"
           "directions : ndarray\n"
           "    ``(m, 2)`` azimuth and dip of each direction read.\n"
           "direction_ranges : ndarray\n"
           "    Range in each direction, NaN where too few pairs or γ stayed under half the sill.\n"
           "rotation : tuple of float\n"
           "    Azimuth and dip of the major axis and rake of the semi-major, for "
           "``Variogram(rotation=...)``.\n"
           "axes : list of tuple\n"
           "    Azimuth and dip (dip ≥ 0) of the major, semi-major and minor axes.\n"
           "ranges : tuple of float\n"
           "    Major, semi-major and minor ranges.\n"
           "ratios : tuple of float\n"
           "    Semi-major and minor over major range, for ``Variogram(ratios=...)``.";
}

// Adds the attribute table only; as with the map class, its objects come from the matching
// function.
void VariogramVolumeClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_getset, volume_getset});
}

PyMethodDef variogram_map_function = method_def<variogram_map_def>("variogram_map");
PyMethodDef variogram_volume_function = method_def<variogram_volume_def>("variogram_volume");

}  // namespace orvanta::py
