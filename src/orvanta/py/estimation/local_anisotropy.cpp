/*
 * Exposes fields of local orientation, range ratios and range scales to Python, together with a
 * moving-window variogram fit that produces such a field. Each builder turns its Python arguments
 * into C++ values, calls the estimation library and wraps the result in a new object. Nothing here
 * changes a field once it is wrapped: at and smooth return new ones, and the getters return
 * copies. That is why optional_local_anisotropy can hand out a plain pointer into the Python
 * object and why the variogram fit can read through it without the GIL, provided the caller keeps
 * the object alive.
 */
#include "orvanta/py/estimation/local_anisotropy.hpp"

#include <cmath>

#include "orvanta/base/text.hpp"
#include "orvanta/estimation/local_variogram.hpp"
#include "orvanta/estimation/error.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/estimation/variant_states.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::estim {

namespace {

using estimation::LocalAnisotropy;
using Ratios = std::array<double, 2>;

const LocalAnisotropy& field_of(PyObject* self) { return LocalAnisotropyClass::value(self); }

Ref new_field(LocalAnisotropy&& f) { return LocalAnisotropyClass::new_object(std::move(f)); }

// The test is written as a negation so that NaN, which fails both comparisons, is refused too. The
// upper end is included and the lower is not: {1.0, 0.2} passes, {0.0, 0.5} throws.
Ratios check_ratios(const Ratios& r) {
    for (double v : r)
        if (!(v > 0 && v <= 1)) throw estimation::EstimationError::invalid_parameters("ratios must be in (0, 1]");
    return r;
}

// Given ratios are checked up front, as the constructor checks its own, so that every field built
// can be used and restored.
std::optional<Ratios> given_ratios(PyObject* o) {
    // A null pointer stands for an argument that was left out or None. The empty result reaches
    // the library, which then has to derive the ratios from the data itself.
    if (!o) return std::nullopt;
    // A str is a sequence in Python, so "ab" would otherwise go on to the list reader as two
    // items; it is refused by type first.
    if (PyUnicode_Check(o)) raise_argument_host_type("ratios", o, "sequence of 2 numbers");
    const std::vector<double> v = to_f64_list(o, "ratios");
    // Must come before the indexing below, which reads v[0] and v[1] unchecked.
    if (v.size() != 2)
        raise_host(PyExc_TypeError,
                   "argument 'ratios': expected a sequence of 2 numbers, got " + std::to_string(v.size()));
    return check_ratios(Ratios{v[0], v[1]});
}

// Reads three numbers from each row without looking at its width, so callers must have checked
// that first, as field_new does for the angles.
std::vector<Point3> rows_of(const RowMatrix& m) {
    std::vector<Point3> out;
    out.reserve(m.size());
    for (const auto& row : m) out.push_back({row[0], row[1], row[2]});
    return out;
}

PyObject* field_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // Parsed from the docstring on the first call and kept for later ones.
        static const Signature sig = Signature::parse(LocalAnisotropyClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        // Angles are converted first because their row count sets how many scales are expected
        // below. The coordinates are converted only after that.
        const RowMatrix angles = extract_f64_matrix(a[1], "angles");
        for (const auto& row : angles)
            if (row.size() != 3) raise_invalid("angles must have shape (n, 3)");
        std::optional<std::vector<double>> scales;
        // Left empty when scales is absent or None, in which case with_scales is not called and
        // the field keeps what make gave it. With 5 rows of angles, the reader is asked for 5
        // scales.
        if (a.given(3) && a.optional(3)) scales = extract_f64_per_row(a[0], a[3], angles.size(), "scales", {});
        Points coords = extract_finite_coordinates(a[0]);
        const RowMatrix ratio_rows = extract_f64_matrix(a[2], "ratios");
        std::vector<Ratios> ratios;
        ratios.reserve(ratio_rows.size());
        for (const auto& row : ratio_rows) {
            // Checked row by row before the two elements are read, since a shorter row would be
            // read past its end.
            if (row.size() != 2) raise_invalid("ratios must have shape (n, 2)");
            ratios.push_back({row[0], row[1]});
        }
        LocalAnisotropy f = LocalAnisotropy::make(std::move(coords), rows_of(angles), std::move(ratios));
        // Scales are attached to a field that is already built, so make sees coordinates, angles
        // and ratios before the scales are looked at.
        if (scales) f = LocalAnisotropy::with_scales(std::move(f), std::move(*scales));
        // tp_new receives the type being instantiated, so the object is allocated for t here; the
        // other builders use new_field, which takes no type.
        return Ref::steal(LocalAnisotropyClass::alloc_with(t, std::move(f)));
    });
}

template <std::size_t N>
Ref rows_array(const std::vector<std::array<double, N>>& rows) {
    // An empty field gives an array of shape (0, 0) whatever N is, so Python code cannot count on
    // the second dimension being N when there are no locations.
    if (rows.empty()) return numpy_from_f64({}, {0, 0});
    // A fresh copy of the rows goes to numpy, so writing to the returned array does not alter the
    // field.
    return numpy_from_rows<N>(std::vector<std::array<double, N>>(rows));
}

Ref get_coords(PyObject* self) { return rows_array<3>(field_of(self).coords); }
Ref get_angles(PyObject* self) { return rows_array<3>(field_of(self).angles); }
Ref get_ratios(PyObject* self) { return rows_array<2>(field_of(self).ratios); }
Ref get_scales(PyObject* self) {
    std::vector<double> s = field_of(self).scales;
    // The length is taken before the vector is moved from, because arguments of one call have no
    // fixed evaluation order and a moved vector may already be empty.
    const auto n = static_cast<Py_ssize_t>(s.size());
    return numpy_from_f64(std::move(s), {n});
}

Py_ssize_t field_len(PyObject* self) { return static_cast<Py_ssize_t>(field_of(self).size()); }

PyObject* field_repr(PyObject* self) {
    return run_entry(
        [&] { return host_text("LocalAnisotropy(" + std::to_string(field_of(self).size()) + " locations)"); });
}

Ref field_at(PyObject* self, const Args& a) {
    const Points targets = extract_target_coordinates(a[0]);
    return new_field(field_of(self).at(targets));
}
constexpr EntryDef at_def{"at($self, targets)\n--\n\nThe anisotropy of the nearest location, at `targets`.",
                          &field_at};

// Cheap arguments are read and the ratios checked before the model is converted, so a bad one
// fails without that work.
Ref field_from_grid(PyObject*, const Args& a) {
    if (!BlockModelClass::is_instance(a[0])) raise_argument_type("model", a[0], "BlockModel");
    const std::string column = to_text(a[1], "column");
    const std::uint64_t window = a.given(2) ? to_u64(a[2], "window") : 2;
    const std::optional<Ratios> ratios = given_ratios(a.given(3) ? a.optional(3) : nullptr);
    // The column and the grid must both come from this converted model: from_grid pairs values
    // with cells by position, and the order of the original model's rows need not match the
    // regular grid.
    const core::BlockModel regular = BlockModelClass::value(a[0]).to_regular();
    Ref array = column_to_numpy(regular.attributes(), column);
    const std::vector<double> values = extract_f64_vector(array.get(), "column");
    return new_field(LocalAnisotropy::from_grid(regular.grid(), values, window, ratios));
}
constexpr EntryDef from_grid_def{
    "from_grid(model, column, *, window=2, ratios=None)\n--\n\n"
    "From the gradient of a block-model attribute: the structure tensor summed\n"
    "over `window` cells each side; the least-change direction is the major\n"
    "axis. Without `ratios`, ratios follow the tensor's eigenvalues.",
    &field_from_grid};

// The points are read after k and the ratios, so a wrong option is reported before a large cloud
// is converted. Without ratios the empty optional goes through to the library.
Ref field_from_points(PyObject*, const Args& a) {
    const std::uint64_t k = a.given(1) ? to_u64(a[1], "k") : 20;
    const std::optional<Ratios> ratios = given_ratios(a.given(2) ? a.optional(2) : nullptr);
    const Points points = extract_finite_coordinates(a[0]);
    return new_field(LocalAnisotropy::from_points(points, k, ratios));
}
constexpr EntryDef from_points_def{
    "from_points(coords, *, k=20, ratios=None)\n--\n\n"
    "From a point cloud: principal axes of each point's `k` nearest points.",
    &field_from_points};

Ref field_from_mesh(PyObject*, const Args& a) {
    if (!MeshClass::is_instance(a[0])) raise_argument_type("mesh", a[0], "Mesh");
    const std::string major = a.given(2) ? to_text(a[2], "major") : std::string("dip");
    // Unlike the grid and point-cloud builders, this one falls back to fixed ratios instead of
    // deriving them. The default makes the semi-major range equal to the major one and the minor a
    // fifth of it: a major range of 100 gives 100 and 20.
    const Ratios ratios = a.given(3) ? to_tuple<2>(a[3], "ratios") : Ratios{1.0, 0.2};
    // Only these two words may pass, since the call below reduces major to a flag that is true for
    // "strike" and would treat anything else as dip.
    if (major != "dip" && major != "strike") raise_invalid("major must be dip or strike, not " + quoted_text(major));
    check_ratios(ratios);
    const core::Mesh& mesh = MeshClass::value(a[0]).mesh;
    // The mesh's vertices and triangles are copied into the plain vectors that from_mesh takes,
    // with each triangle index stored as 64 bits, so a large mesh is briefly held twice.
    std::vector<Point3> vertices(mesh.vertices().begin(), mesh.vertices().end());
    std::vector<std::array<std::uint64_t, 3>> triangles;
    triangles.reserve(mesh.triangles().size());
    for (const auto& tri : mesh.triangles()) triangles.push_back({tri[0], tri[1], tri[2]});
    const Points targets = extract_target_coordinates(a[1]);
    return new_field(LocalAnisotropy::from_mesh(vertices, triangles, targets, major == "strike", ratios));
}
constexpr EntryDef from_mesh_def{
    "from_mesh(mesh, targets, *, major=\"dip\", ratios=...)\n--\n\n"
    "At `targets`, from the nearest triangle of `mesh`: the normal is the\n"
    "minor axis and `major` is `\"dip\"` or `\"strike\"`.",
    &field_from_mesh};

Ref field_smooth(PyObject* self, const Args& a) {
    const double radius = to_f64(a[0], "radius");
    // The negated test refuses NaN as well as zero and negative radii.
    if (!(radius > 0)) raise_invalid("radius must be positive");
    return new_field(LocalAnisotropy::smooth(field_of(self), radius));
}
constexpr EntryDef smooth_def{
    "smooth($self, radius)\n--\n\nAverages orientation tensors, ratios and scales within `radius` of\neach location.",
    &field_smooth};

// The three from_ builders are static because they make a field without an existing one, so their
// self parameter goes unused. Python reads the table up to the null entry, which must stay last.
PyMethodDef field_methods[] = {
    method_def<at_def>("at"),
    method_def<from_grid_def>("from_grid", METH_STATIC),
    method_def<from_points_def>("from_points", METH_STATIC),
    method_def<from_mesh_def>("from_mesh", METH_STATIC),
    method_def<smooth_def>("smooth"),
    StateMethods<LocalAnisotropyState>::state_method(),
    StateMethods<LocalAnisotropyState>::from_state_method(),
    StateMethods<LocalAnisotropyState>::to_parquet_method(),
    StateMethods<LocalAnisotropyState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only. Every access builds a new array, so a loop in
// Python should read the attribute once and keep the result.
PyGetSetDef field_getset[] = {
    {"coords", &getter<get_coords>, nullptr, nullptr, nullptr},
    {"angles", &getter<get_angles>, nullptr, nullptr, nullptr},
    {"ratios", &getter<get_ratios>, nullptr, nullptr, nullptr},
    {"scales", &getter<get_scales>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These three keywords have no default, and their presence is checked by hand before any argument
// is converted, so a forgotten one is reported by name rather than through a later conversion
// error.
Ref local_variogram_body(PyObject*, const Args& a) {
    if (!a.given(3)) raise_host(PyExc_TypeError, "missing required keyword argument 'variogram'");
    if (!a.given(4)) raise_host(PyExc_TypeError, "missing required keyword argument 'window'");
    if (!a.given(5)) raise_host(PyExc_TypeError, "missing required keyword argument 'lag'");
    if (!VariogramClass::is_instance(a[3])) raise_argument_type("variogram", a[3], "Variogram");
    estimation::LocalVariogramSettings settings;
    settings.window = to_f64(a[4], "window");
    settings.lag = to_f64(a[5], "lag");
    // Without max_lag, or with None, pairs are used up to the window radius: window=50 gives a
    // largest pair distance of 50.
    settings.max_lag = a.given(6) && a.optional(6) ? to_f64(a[6], "max_lag") : settings.window;
    // A null field makes the fit measure directions in the variogram's own frame. Otherwise the
    // pointer refers into the Python argument, which the caller's reference keeps alive for the
    // whole call.
    const estimation::LocalAnisotropy* field = a.given(7) ? optional_local_anisotropy(a[7]) : nullptr;
    // When sectors or min_pairs is left out, the default in LocalVariogramSettings applies. The 8
    // and 100 in the docstring are only text here and must be kept equal to it.
    if (a.given(8)) settings.sectors = to_u64(a[8], "sectors");
    if (a.given(9)) settings.min_pairs = to_u64(a[9], "min_pairs");
    PyObject* coords = a[0];
    // values may be the name of a column of coords, so it is resolved against that object first.
    // The reference has to live until the numbers are extracted from it.
    Ref values_ref = resolve_column_argument(coords, a[1], "values");
    const std::vector<double> values = extract_finite_f64_vector(values_ref.get(), "values");
    const Points points = extract_finite_coordinates(coords);
    // The fit pairs points with values by index, so unequal counts must be refused before it
    // starts.
    check_value_count(points.size(), values.size(), "values");
    const Points nodes = extract_target_coordinates(a[2]);
    const variogram::Variogram& model = VariogramClass::value(a[3]).variogram;
    LocalAnisotropy result;
    {
        // No Python object may be created or touched in this block; the inputs are already C++
        // data. The result is declared outside it so that new_field runs once the GIL is held
        // again.
        ReleaseGil released;
        result = estimation::fit_local_variogram_parameters(points, values, nodes, model, field, settings);
    }
    return new_field(std::move(result));
}

constexpr EntryDef local_variogram_def{
    "local_variogram_parameters(coords, values, grid, *, variogram, window, lag, max_lag=None, anisotropy=None, "
    "sectors=8, min_pairs=100)\n--\n\n"
    "Locally varying variogram parameters from moving-window fits.\n\n"
    "Around each node of `grid`, the sample pairs within `window` are binned\n"
    "by distance and by direction, and the shape of `variogram` (its nugget\n"
    "and structures, rescaled to the variance of the window's values) is\n"
    "fitted to them by least squares weighted by the pair counts.\n"
    "Without `anisotropy`, the directions are measured in the frame of\n"
    "`variogram` and the fit finds, per node, the rotation in its major and\n"
    "semi-major plane, the semi-major ratio and a scale of every range. With\n"
    "`anisotropy`, each pair's separation is read in the local frame of its\n"
    "tail, so the bins follow a folded or rotating continuity; the local\n"
    "angles and minor ratio are kept and the fit finds the semi-major ratio\n"
    "and the scale. Nodes are fitted in parallel, with the same result on\n"
    "any number of threads.\n\n"
    "Parameters\n----------\n"
    "coords : array_like, PointSet or BlockModel\n"
    "    Sample locations, shape (n, 2) or (n, 3), or a container.\n"
    "values : array_like or str\n"
    "    Sample values, or the column of `coords` holding them.\n"
    "grid : BlockModel, PointSet or array_like\n"
    "    Nodes to fit at, e.g. a coarse BlockModel.\n"
    "variogram : Variogram\n"
    "    Model whose shape is fitted and whose ranges the scales multiply.\n"
    "window : float\n"
    "    Radius of the moving window.\n"
    "lag : float\n"
    "    Lag-bin width.\n"
    "max_lag : float, optional\n"
    "    Largest pair distance; default `window`.\n"
    "anisotropy : LocalAnisotropy, optional\n"
    "    Local frames to measure directions in, taken from the nearest\n"
    "    location at each sample and node.\n"
    "sectors : int\n"
    "    Direction sectors over 180 degrees.\n"
    "min_pairs : int\n"
    "    Fewest pairs in a window for a fit; a node with fewer keeps the angles\n"
    "    and ratios of `anisotropy`, else of `variogram`, and scale 1.\n\n"
    "Returns\n-------\n"
    "LocalAnisotropy\n"
    "    At the nodes of `grid`: angles, ratios (semi-major within\n"
    "    [0.05, 1]) and scales (within [0.1, 10]). Smooth it with\n"
    "    `LocalAnisotropy.smooth` and pass it with `variogram` to kriging or\n"
    "    simulation as `anisotropy=`.",
    &local_variogram_body};

PyMethodDef local_variogram_function = method_def<local_variogram_def>("local_variogram_parameters");

}  // namespace

// Python keeps this pointer inside the function object it creates, so the entry must have static
// lifetime and not be a temporary.
PyMethodDef* local_variogram_parameters_function() { return &local_variogram_function; }

// field_new parses its signature from this text, and the order of the names gives its indexes:
// coords is a[0], angles a[1], ratios a[2] and scales a[3]. Reordering them here means changing
// the indexes there.
const char* LocalAnisotropyClass::doc() {
    return "LocalAnisotropy(coords, angles, ratios, *, scales=None)\n--\n\n"
           "Orientation (azimuth, dip, rake in degrees), range ratios (semi/major,\n"
           "minor/major) and range scales at a set of locations.\n\n"
           "A scale multiplies every range of the variogram it is used with, and the\n"
           "search radius, at that location; `scales` defaults to 1, a constant or\n"
           "one per location.";
}

void LocalAnisotropyClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&field_new)});
    slots.push_back({Py_tp_methods, field_methods});
    slots.push_back({Py_tp_getset, field_getset});
    // With a length slot and no truth slot of its own, an object of this type counts as false in
    // Python when it has no locations, so code that asks whether a field was given should compare
    // with None.
    slots.push_back({Py_sq_length, reinterpret_cast<void*>(&field_len)});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&field_repr)});
}

}  // namespace orvanta::py::estim

namespace orvanta::py {

// A missing argument and None both give a null pointer. Otherwise the result points into the
// Python object and owns nothing, so the caller must hold a reference to value for as long as it
// uses the pointer.
const estimation::LocalAnisotropy* optional_local_anisotropy(PyObject* value) {
    if (!value || value == Py_None) return nullptr;
    if (!estim::LocalAnisotropyClass::is_instance(value)) raise_argument_type("anisotropy", value, "LocalAnisotropy");
    return &estim::LocalAnisotropyClass::value(value);
}

}  // namespace orvanta::py
