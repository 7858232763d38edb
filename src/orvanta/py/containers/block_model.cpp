/*
 * Exposes core::BlockModel to Python by reading arguments, calling the core model and wrapping
 * what comes back. An entry turns its Python arguments into plain C++ values, runs the core call,
 * in the heavier cases with the GIL released, and builds the Python object once the GIL is held
 * again. The constructors share read_grid_args and grid_from, which keep the kind checks of
 * origin, size and count ahead of any judgement of their values. Methods that change something
 * return a new object and leave the model behind self as it was. The doc texts, method table and
 * property table near the end tie these functions to their Python names, and add_slots hands them
 * to the type.
 */
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/domain_rules.hpp"
#include "orvanta/py/containers/drillhole_stations.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/containers/polylines.hpp"
#include "orvanta/py/args/host_values.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <limits>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/elements.hpp"
#include "orvanta/py/args/enums.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/attributes.hpp"
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/containers/polylines.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py {
namespace {

using core::BlockModel;
using core::Vec3;

// Being noreturn, it lets callers such as f64_item go straight on to the success path after a
// failed check, with no else branch or dummy return.
[[noreturn]] void argument_error(PyObject* type, std::string_view name, const std::string& why) {
    raise_argument_error(name, why, type);
}

// A sequence of numbers (not a text) read item by item.
template <class Item>
auto read_sequence(PyObject* obj, std::string_view name, Item&& item) {
    // The result is not looked at, so a wrong kind of object has to end the call here, before the
    // first item is read.
    check_real_numbers(obj, name);
    return read_sequence_items(obj, name, item);
}

// Converts one number, whether it is an item of a sequence or a scalar such as min_fraction. The
// error carries the name of the whole argument, and no range is tested here.
double f64_item(PyObject* obj, std::string_view name) {
    double v = 0.0;
    if (!try_as_f64(obj, v))
        argument_error(PyExc_TypeError, name, wrong_kind_text(obj, "a number"));
    return v;
}

// A non-negative integer; false when the object is not an integer at all.
bool try_u64(PyObject* obj, std::string_view name, std::uint64_t& out) {
    // True and False have always been read as counts here.
    Ref index = try_whole_number(obj, name, Bools::Read);
    // Not being an integer is an answer here and not an error: extract_axis_counts relies on it to
    // go on and read the object as a sequence. Range problems of a real integer are left to
    // to_bounded_u64.
    if (!index) return false;
    out = to_bounded_u64(index.get(), name);
    return true;
}

// The limit is the whole 64-bit range, so a caller that needs a narrower type has to test for it,
// as subblocked_body does for subgrid. Bools::Read keeps True and False valid, in line with
// try_u64.
std::uint64_t u64_item(PyObject* obj, std::string_view name) { return to_bounded_u64(obj, name, UINT64_MAX, Bools::Read); }

// The lambda passes the argument's name down, so a bad item is reported under "origin" or "size"
// and not as a nameless value.
std::vector<double> f64_sequence(PyObject* obj, std::string_view name) {
    return read_sequence(obj, name, [&](PyObject* x) { return f64_item(x, name); });
}

// Integer counterpart of f64_sequence. Items stay 64 bits wide and the length is not checked,
// because callers differ in how many counts they accept.
std::vector<std::uint64_t> u64_sequence(PyObject* obj, std::string_view name) {
    return read_sequence(obj, name, [&](PyObject* x) { return u64_item(x, name); });
}

// A null pointer means no rotation and gives three zeros. Anything else has to be a real tuple of
// three numbers, so None or a list raises TypeError and a tuple of two raises ValueError.
Vec3 rotation_arg(PyObject* obj) {
    if (!obj) return {0.0, 0.0, 0.0};
    if (!PyTuple_Check(obj))
        argument_error(PyExc_TypeError, "rotation", wrong_kind_text(obj, "a tuple"));
    if (PyTuple_Size(obj) != 3)
        argument_error(PyExc_ValueError, "rotation",
                       "expected tuple of length 3, but got tuple of length " + std::to_string(PyTuple_Size(obj)));
    Vec3 r;
    // PyTuple_GetItem returns a borrowed reference, so nothing is released here, and the length
    // check above rules out a null item.
    for (int i = 0; i < 3; ++i) r[static_cast<std::size_t>(i)] = f64_item(PyTuple_GetItem(obj, i), "rotation");
    return r;
}

// Takes a one-dimensional array of kind 'Q' and tries no conversion, so a list or a
// two-dimensional array raises TypeError. The values are copied, which leaves the caller with a
// vector that does not depend on the array staying alive.
std::vector<std::uint64_t> u64_array_arg(PyObject* obj, std::string_view name) {
    check_real_numbers(obj, name);
    ArrayView view;
    // open() has to come first in this chain, since ndim() and kind() describe the array it
    // opened.
    if (!view.open(obj) || view.ndim() != 1 || view.kind() != 'Q')
        argument_error(PyExc_TypeError, name, "'" + type_qualname(obj) + "' object is not a one-dimensional uint64 NumPy array");
    std::vector<std::uint64_t> out(static_cast<std::size_t>(view.shape(0)));
    for (Py_ssize_t i = 0; i < view.shape(0); ++i) out[static_cast<std::size_t>(i)] = view.at<std::uint64_t>(i);
    return out;
}

// origin, size and count as given; their kinds are checked with the other arguments', before any
// value is judged.
struct GridArgs {
    // These keep the length the caller gave. An origin of two values stays two values until
    // grid_from fills in the third axis.
    std::vector<double> origin, size;
    std::vector<std::uint64_t> count;
};

// Reads the three grid arguments without building a grid, so the caller can still read its other
// arguments before any value is found unfit.
GridArgs read_grid_args(PyObject* origin, PyObject* size, PyObject* count) {
    // A length that claims billions of values is answered before the first is read.
    check_claimed_xyz_count(origin, "origin");
    // All three lengths are checked before the loops below start, so an oversized count is
    // reported even when origin holds a bad item.
    check_claimed_xyz_count(size, "size");
    check_claimed_xyz_count(count, "count");
    GridArgs g;
    g.origin = f64_sequence(origin, "origin");
    g.size = f64_sequence(size, "size");
    g.count = u64_sequence(count, "count");
    return g;
}

// Fills missing axes and returns the grid unvalidated. With origin (100, 200) and size (10, 10)
// the z origin becomes 0 and the z size 1, a layer of unit height. block_model_new and
// from_meshes_body call validate() themselves before they use cell_count().
core::BlockGrid grid_from(const GridArgs& args, const Vec3& rotation) {
    core::BlockGrid g;
    g.origin = extend_to_xyz_for_grid(args.origin, 0.0, "origin");
    g.size = extend_to_xyz_for_grid(args.size, 1.0, "size");
    g.count = extend_to_grid_counts(args.count, "count");
    g.rotation = rotation;
    return g;
}

// rows is the row count the table belongs to: the cells of a regular grid, the index length of a
// masked one, or the number of sub-blocks. Passing the wrong one would tie the attributes to the
// wrong rows.
core::AttributeTable attributes_or_empty(PyObject* attributes, std::uint64_t rows) {
    return apply_default_column_units(extract_container_attributes(attributes, static_cast<std::int64_t>(rows)), nullptr);
}

// Last step of two constructors. A non-null type is the class Python is instantiating, so a
// subclass gets an object of its own type; subblocked_body passes null and gets a plain
// BlockModel. CRS and unit are set here because the core factories are not given them.
Ref finish(PyTypeObject* type, BlockModel&& m, std::optional<std::string> crs, const std::optional<std::string>& unit) {
    m.crs = std::move(crs);
    m.length_unit = resolve_length_unit(unit);
    if (type) return Ref::steal(BlockModelClass::alloc_with(type, std::move(m)));
    return new_block_model_object(std::move(m));
}

// ---- constructors ----

PyObject* block_model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // The function is noexcept, so an exception that got out of it would end the process. All work
    // that can throw therefore belongs inside this lambda.
    return run_entry([&] {
        // The class doc text is also the parameter list. It is parsed on the first call and kept,
        // being a function-local static.
        static const Signature sig = Signature::parse(BlockModelClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        const GridArgs grid_args = read_grid_args(a[0], a[1], a[2]);
        const Vec3 rotation = rotation_arg(a[3]);
        // Whether this holds a value decides the layout. An empty index array still counts as
        // given and leads to a masked model with no rows.
        std::optional<std::vector<std::uint64_t>> index;
        if (a.optional(5)) index = u64_array_arg(a[5], "index");
        auto crs = optional_text_arg(a.optional(6), "crs");
        auto unit = optional_text_arg(a.optional(7), "length_unit");
        const core::BlockGrid grid = grid_from(grid_args, rotation);
        // Must run before cell_count() below, which is used to size the table and should see only
        // counts that passed.
        grid.validate();
        // A 10 x 10 x 2 grid needs a table of 200 rows when regular, but with an index of 3 cells
        // the table has 3 rows.
        core::AttributeTable table = attributes_or_empty(a.optional(4), index ? index->size() : grid.cell_count());
        // The index is moved away here, which is why its size was read for the table in the
        // statement before.
        BlockModel m = index ? BlockModel::new_masked(grid, std::move(*index), std::move(table))
                             : BlockModel::new_regular(grid, std::move(table));
        return finish(type, std::move(m), std::move(crs), unit);
    });
}

// Static method, so the first parameter is ignored and the result is a plain BlockModel. Parent,
// rotation, subgrid, CRS and unit are read before the grid is put together; extents and attributes
// come after it. One row of the model is one entry of parent with its row of extents.
Ref subblocked_body(PyObject*, const Args& a) {
    const GridArgs grid_args = read_grid_args(a[0], a[1], a[2]);
    std::vector<std::uint64_t> parent = u64_array_arg(a[3], "parent");
    const Vec3 rotation = rotation_arg(a[5]);
    std::optional<std::array<std::uint32_t, 3>> subgrid;
    if (a.optional(6)) {
        auto counts = u64_sequence(a[6], "subgrid");
        // Unlike the grid count, subgrid has no short form: two values raise ValueError instead of
        // being extended to three.
        if (counts.size() != 3)
            argument_error(PyExc_ValueError, "subgrid",
                           "expected a sequence of length 3 (got length " + std::to_string(counts.size()) + ")");
        std::array<std::uint32_t, 3> s;
        for (int i = 0; i < 3; ++i) {
            // The core takes 32-bit counts. Without this test 4294967296 would be narrowed to 0 by
            // the cast below.
            if (counts[static_cast<std::size_t>(i)] > 4294967295ull)
                argument_error(PyExc_OverflowError, "subgrid", "out of range integral type conversion attempted");
            s[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(counts[static_cast<std::size_t>(i)]);
        }
        subgrid = s;
    }
    auto crs = optional_text_arg(a.optional(8), "crs");
    auto unit = optional_text_arg(a.optional(9), "length_unit");
    const core::BlockGrid grid = grid_from(grid_args, rotation);
    // An empty list or tuple is a list of no rows, which the 2-D reader would take for a 1-D array.
    const bool no_rows = (PyList_Check(a[4]) && PyList_Size(a[4]) == 0) || (PyTuple_Check(a[4]) && PyTuple_Size(a[4]) == 0);
    // With no rows the matrix stays empty, the loop below does nothing and the model gets an empty
    // list of extents.
    RowMatrix rows = no_rows ? RowMatrix{} : extract_f64_matrix(a[4], "extents");
    std::vector<core::Extent> extents;
    extents.reserve(rows.size());
    for (const auto& row : rows) {
        // Each row is checked by itself, because the six values are then taken by position: the
        // low u, v, w corner followed by the high one.
        if (row.size() != 6) raise_invalid("extents must have shape (n, 6)");
        extents.push_back({row[0], row[1], row[2], row[3], row[4], row[5]});
    }
    // The row count comes from parent, so this has to stay ahead of the next statement, which
    // moves parent into the model.
    core::AttributeTable table = attributes_or_empty(a.optional(7), parent.size());
    BlockModel m = BlockModel::new_subblocked(grid, std::move(parent), std::move(extents), subgrid, std::move(table));
    return finish(nullptr, std::move(m), std::move(crs), unit);
}

// The eight corners of a model's grid box, far corners just inside the last cell.
std::vector<Vec3> grid_box_corners(const BlockModel& m) {
    // Corners are worked out in the grid's own unrotated frame first and turned into world
    // coordinates at the end, so a rotated model still gives its true box corners.
    const auto& g = m.grid();
    const auto r = g.rotation_matrix();
    std::vector<Vec3> out;
    // Bit 0, 1 and 2 of c choose the near or far side on x, y and z. For c = 5, binary 101, the
    // corner is far on x, near on y and far on z.
    for (int c = 0; c < 8; ++c) {
        Vec3 local;
        for (int axis = 0; axis < 3; ++axis) {
            const double n = static_cast<double>(g.count[static_cast<std::size_t>(axis)]);
            // Counted in cells. With 4 cells of size 10 the far side is 3.999999999 cells, or
            // 39.99999999, and not 40. Cells are half-open, so a point at exactly 40 would already
            // lie outside the last cell.
            const double cells = (c >> axis) & 1 ? (n - 1.0) + 0.999999999 : 0.0;
            local[static_cast<std::size_t>(axis)] = cells * g.size[static_cast<std::size_t>(axis)];
        }
        // World position is origin plus matrix times local, with the nine matrix values stored row
        // by row.
        out.push_back({g.origin[0] + r[0] * local[0] + r[1] * local[1] + r[2] * local[2],
                       g.origin[1] + r[3] * local[0] + r[4] * local[1] + r[5] * local[2],
                       g.origin[2] + r[6] * local[0] + r[7] * local[1] + r[8] * local[2]});
    }
    return out;
}

// objects holds the positional arguments and a the keyword ones. The unit is settled first, since
// sizes and margin are expressed in it; then the points of every object are gathered in one list
// and the core fits a grid around them.
Ref from_extents_impl(PyObject* objects, const Args& a) {
    // size, buffer, rotation, snap, crs, length_unit
    PyObject* size_arg = a[0];
    // A Python text is a sequence too, so '10 m' would otherwise be read character by character.
    if (PyUnicode_Check(size_arg) || !PySequence_Check(size_arg))
        argument_error(PyExc_TypeError, "size", wrong_kind_text(size_arg, "a sequence"));
    // None is kept as an empty entry instead of being refused, so size=(10, 10, None) means the
    // same as size=(10, 10).
    std::vector<std::optional<Quantity>> sizes = read_sequence(size_arg, "size", [](PyObject* x) {
        return x == Py_None ? std::nullopt : std::optional<Quantity>(Quantity::extract(x, "size"));
    });
    Buffer buffer = a.given(1) ? extract_buffer(a[1], "buffer") : Buffer{Quantity{0.0}};
    std::optional<Vec3> rotation;
    if (a.optional(2)) rotation = rotation_arg(a[2]);
    Snap snap = a.given(3) ? extract_snap(a[3], "snap") : Snap{false};
    auto crs = optional_text_arg(a.optional(4), "crs");
    auto given_unit = optional_text_arg(a.optional(5), "length_unit");

    std::vector<Quantity> buffers;
    // One value is repeated for x, y and z. A sequence keeps its own length for now and is filled
    // up when margin is computed.
    if (auto* one = std::get_if<Quantity>(&buffer.value)) buffers.assign(3, *one);
    else buffers = std::get<std::vector<Quantity>>(buffer.value);
    const auto entries = read_size_entries(sizes, buffers);
    std::optional<std::string> unit = given_unit;
    // An explicit length_unit wins. Otherwise the first entry that carries a unit decides for the
    // whole grid, so size=('10 m', 10) yields metres and the search stops there.
    if (!unit)
        for (const auto& e : entries)
            if (e.unit) {
                unit = e.unit;
                break;
            }
    unit = resolve_length_unit(unit);
    // Needs the final unit, so it cannot move above the lines that choose and resolve it.
    const auto size_values = collect_size_quantities_in_unit(sizes, unit);
    // dx and dy must be present in both forms. A missing third value is fine and makes the grid
    // one layer, as three_d shows below.
    const bool shape_ok = (size_values.size() == 3 && size_values[0] && size_values[1]) ||
                          (size_values.size() == 2 && size_values[0] && size_values[1]);
    if (!shape_ok) raise_invalid("size needs dx, dy and an optional dz");
    const bool three_d = size_values.size() == 3 && size_values[2];
    const double dz = three_d ? *size_values[2] : 0.0;

    // A zero step stands for no snapping on that axis, which is what snap=False leaves in place.
    Vec3 snap_step{0.0, 0.0, 0.0};
    if (auto* flag = std::get_if<bool>(&snap.value)) {
        // Without dz there is no block height to snap to, so z keeps a zero step even when snap is
        // True.
        if (*flag) snap_step = {*size_values[0], *size_values[1], three_d ? dz : 0.0};
    } else {
        const PerAxis& step = std::get<PerAxis>(snap.value);
        // A single number applies to all three axes, z included. A sequence of two values leaves z
        // at zero.
        if (auto* s = std::get_if<double>(&step.value)) snap_step = {*s, *s, *s};
        else snap_step = extend_to_xyz(std::get<std::vector<double>>(step.value), 0.0, "snap");
    }
    // Axes the buffer does not name get no margin: buffer=(5, 5) becomes (5, 5, 0).
    const Vec3 margin = extend_to_xyz(read_buffer_values(buffers, unit), 0.0, "buffer");

    std::vector<Vec3> points;
    // Starts from the crs argument. When that is absent, the first object that has a CRS sets it
    // and the objects after it are compared with that one, so the order of the objects decides
    // which CRS an error is measured against.
    std::optional<std::string> crs_so_far = crs;
    const Py_ssize_t n_objects = PyTuple_Size(objects);
    for (Py_ssize_t i = 0; i < n_objects; ++i) {
        PyObject* obj = PyTuple_GetItem(objects, i);
        const auto obj_crs = get_crs_attribute(obj);
        core::check_same_crs("the grid and objects", crs_so_far, "another object", obj_crs);
        if (!crs_so_far) crs_so_far = obj_crs;
        // A model adds the eight corners of its whole grid box, even if it is masked down to a few
        // blocks.
        if (BlockModelClass::is_instance(obj)) {
            auto corners = grid_box_corners(BlockModelClass::value(obj));
            points.insert(points.end(), corners.begin(), corners.end());
        } else if (MeshClass::is_instance(obj)) {
            const auto& v = downcast_mesh(obj, "objects").vertices();
            points.insert(points.end(), v.begin(), v.end());
        } else if (PolylinesClass::is_instance(obj)) {
            const auto& v = PolylinesClass::value(obj).vertices();
            points.insert(points.end(), v.begin(), v.end());
        } else if (auto stations = drillhole_station_points(obj)) {
            points.insert(points.end(), stations->begin(), stations->end());
        } else {
            // Whatever is not one of the containers above is read as coordinates, so this branch
            // has to stay last.
            auto pts = to_vec3(extract_finite_coordinates(obj));
            points.insert(points.end(), pts.begin(), pts.end());
        }
    }
    core::BlockGrid grid;
    {
        // The call below works on plain C++ values only, with points and sizes already copied out
        // of the Python objects, so other Python threads may run meanwhile.
        ReleaseGil unlocked;
        grid = BlockModel::from_extents(points, {*size_values[0], *size_values[1]}, three_d, dz, margin,
                                        rotation.value_or(Vec3{0.0, 0.0, 0.0}), snap_step);
    }
    // The table has no columns but still one row per cell, as a regular model requires.
    BlockModel m = BlockModel::new_regular(grid, make_empty_batch(static_cast<std::int64_t>(grid.cell_count())));
    m.crs = std::move(crs_so_far);
    // Already resolved above, so it is stored as it is.
    m.length_unit = unit;
    return new_block_model_object(std::move(m));
}

// Besides being the help text, its first line is parsed for the keyword arguments. Their order
// fixes the positions in from_extents_impl: size is a[0] and length_unit a[5], with *objects not
// counted.
constexpr const char* kFromExtentsDoc =
    "from_extents(*objects, size, buffer=0.0, rotation=None, snap=False, crs=None, length_unit=None)\n--\n\n"
    "Smallest regular grid holding every object plus a buffer.\n\n"
    "Parameters\n----------\n"
    "*objects : PointSet, BlockModel, Mesh, Polylines, Drillholes or (n, 2) or (n, 3) arrays\n    What the grid "
    "must hold: points, the whole grid box of a model, vertices, or the stations of the desurveyed holes.\n"
    "size : sequence\n    dx, dy and an optional dz; numbers or texts such as '10 m'. Without dz the\n"
    "    grid has one layer spanning the buffered z range.\n"
    "buffer : number, text or sequence, optional\n    Margin added on every side, one value or one per axis.\n"
    "rotation : tuple, optional\n    (azimuth, dip, rake) in degrees.\n"
    "snap : bool or number or sequence, optional\n    True snaps the origin to multiples of the block size; "
    "numbers give the step.\n"
    "crs, length_unit : str, optional\n    CRS and length unit of the grid.";

// Written by hand because of the free number of positional objects, which are packed in a tuple of
// their own. In the fast call convention the keyword values follow the positional ones in args, so
// parsing starts at args + nargs with zero positional arguments.
PyObject* from_extents_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return run_entry([&] {
        static const Signature sig = Signature::parse(kFromExtentsDoc);
        Ref objects = check(PyTuple_New(nargs));
        // args holds borrowed references while PyTuple_SetItem takes one over, so an extra
        // reference is made for each item and released into the tuple.
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SetItem(objects.get(), i, Ref::borrow(args[i]).release());
        const Args a = Args::parse(sig, args + nargs, 0, kwnames);
        return from_extents_impl(objects.get(), a);
    });
}

// ---- getters ----

const BlockModel& model(PyObject* self) { return BlockModelClass::value(self); }

Ref origin_get(PyObject* self) { return float_list(model(self).grid().origin.data(), 3); }
Ref size_get(PyObject* self) { return float_list(model(self).grid().size.data(), 3); }
Ref rotation_get(PyObject* self) { return float_list(model(self).grid().rotation.data(), 3); }
Ref count_get(PyObject* self) {
    const auto& c = model(self).grid().count;
    Ref list = check(PyList_New(3));
    // PyList_SetItem takes over the reference, hence release(). check() deals with a failed
    // allocation before the pointer reaches the list.
    for (int i = 0; i < 3; ++i) PyList_SetItem(list.get(), i, check(PyLong_FromUnsignedLongLong(c[static_cast<std::size_t>(i)])).release());
    return list;
}
Ref crs_get(PyObject* self) { return host_optional_text(model(self).crs); }
Ref length_unit_get(PyObject* self) { return host_optional_text(model(self).length_unit); }

// Returns a copy, so writing to the array in Python does not alter the model. For a sub-blocked
// model the values are parent cells and may repeat: a cell 7 split in three rows gives 7 three
// times.
Ref index_get(PyObject* self) {
    const auto& layout = model(self).layout();
    if (auto* m = std::get_if<core::MaskedLayout>(&layout)) return numpy_from_u64(std::vector<std::uint64_t>(m->index));
    if (auto* s = std::get_if<core::SubblockedLayout>(&layout)) return numpy_from_u64(std::vector<std::uint64_t>(s->parent));
    return Ref::borrow(Py_None);
}

// Flattens the extents row by row into an (n, 6) array, so value j of sub-block i sits at i * 6 +
// j. The array is a copy, and the other two layouts give None.
Ref extents_get(PyObject* self) {
    const auto* s = std::get_if<core::SubblockedLayout>(&model(self).layout());
    if (!s) return Ref::borrow(Py_None);
    std::vector<double> flat;
    flat.reserve(s->extents.size() * 6);
    for (const auto& e : s->extents) flat.insert(flat.end(), e.begin(), e.end());
    return numpy_from_f64(std::move(flat), {static_cast<Py_ssize_t>(s->extents.size()), 6});
}

Ref volumes_get(PyObject* self) {
    std::vector<double> v;
    {
        ReleaseGil unlocked;
        v = model(self).volumes();
    }
    // The length is taken before the vector is moved. Reading v.size() inside the call could see
    // an already emptied vector.
    const auto n = static_cast<Py_ssize_t>(v.size());
    return numpy_from_f64(std::move(v), {n});
}

Ref bounds_get(PyObject* self) {
    std::optional<std::pair<Vec3, Vec3>> b;
    {
        ReleaseGil unlocked;
        b = model(self).bounds();
    }
    // A model without rows has no bounds, and that comes back as None and not as an error.
    if (!b) return Ref::borrow(Py_None);
    return corners_tuple(b->first, b->second);
}

// The centroids are computed anew on each access, so code that needs them repeatedly should keep
// the array.
Ref coords_get(PyObject* self) {
    std::vector<Vec3> c;
    {
        ReleaseGil unlocked;
        c = model(self).centroids();
    }
    return points_to_numpy_array(std::move(c));
}

// Hands the corner storage to NumPy without flattening it first. Each row is eight points of three
// doubles in one block of memory, which the array shows as (n, 8, 3).
Ref corners_get(PyObject* self) {
    std::vector<std::array<Vec3, 8>> c;
    {
        ReleaseGil unlocked;
        c = model(self).corners();
    }
    // The array reads the storage as plain doubles, so there must be no padding between points or
    // rows.
    static_assert(sizeof(std::array<Vec3, 8>) == 24 * sizeof(double));
    const auto n = static_cast<Py_ssize_t>(c.size());
    // Shared ownership lets the storage outlive this function for as long as the array needs it.
    auto holder = std::make_shared<std::vector<std::array<Vec3, 8>>>(std::move(c));
    // Taken before the holder is moved in the next statement. Moving the shared pointer leaves the
    // vector where it is, so the address stays valid.
    void* data = holder->empty() ? nullptr : holder->data();
    return numpy_from_storage(std::move(holder), data, {n, 8, 3}, "d", sizeof(double));
}

// ---- methods ----

Ref row_at_body(PyObject* self, const Args& a) {
    const auto points = extract_finite_coordinates(a[0]);
    const BlockModel& m = model(self);
    // Sized in advance so that each parallel task writes its own elements and no lock is needed.
    std::vector<std::int64_t> rows(points.size());
    {
        ReleaseGil unlocked;
        // The grain of 4096 keeps short point lists in one piece, where splitting would cost more
        // than the lookups.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size(), 4096), [&](const auto& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                const auto row = m.row_at(points[i]);
                // A point with no row gets -1, which cannot clash with a row number because rows
                // start at 0.
                rows[i] = row ? static_cast<std::int64_t>(*row) : -1;
            }
        });
    }
    return numpy_from_i64(std::move(rows));
}

// `n` of discretize: one count for every axis (z 1 on a one-layer model) or 2 or 3 counts.
std::array<std::uint64_t, 3> extract_axis_counts(PyObject* obj, bool one_layer, std::string_view param) {
    std::uint64_t k = 0;
    // A single 4 becomes (4, 4, 4), or (4, 4, 1) on a one-layer model, so a 2D model is not split
    // in height by accident. Counts given as a sequence take the branch below, where one_layer
    // plays no part.
    if (try_u64(obj, param, k)) return {k, k, one_layer ? 1 : k};
    check_claimed_xyz_count(obj, "n");
    return extend_to_grid_counts(u64_sequence(obj, param), "n");
}

// The sub-blocking step shared by subblock and from_meshes.
Ref subblock_with_meshes(const BlockModel& m, PyObject* meshes, PyObject* subgrid, const std::string& column,
                         const std::optional<std::string>& fill) {
    // The caller's model decides how a single count is spread, so from_meshes has to build its
    // grid before it gets here.
    const auto counts = extract_axis_counts(subgrid, m.grid().count[2] == 1, "subgrid");
    blocks::SubgridCounts n{};
    // Counts above the 32-bit range are held at the maximum instead of wrapping. A plain cast
    // would turn 4294967297 into 1 and quietly skip the subdivision.
    for (int i = 0; i < 3; ++i)
        n[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(counts[i], std::numeric_limits<std::uint32_t>::max()));
    // Reads Python objects and so needs the GIL. The order of the list is kept as the priority
    // order of the domains.
    const std::vector<blocks::Domain> domains = read_domain_mesh_triples(meshes, m.crs);
    // The optional lets the model be built inside the unlocked scope and wrapped after it, since
    // creating a Python object needs the GIL. The other methods with a long core call use the same
    // pattern.
    std::optional<BlockModel> out;
    {
        ReleaseGil unlocked;
        out.emplace(blocks::subblock_by_meshes(m, domains, n, column, fill));
    }
    return new_block_model_object(std::move(*out));
}

Ref subblock_body(PyObject* self, const Args& a) {
    // The fallback repeats the default printed in the kSubblock text, so the two have to be
    // changed together.
    const std::string column = a.given(2) ? text_arg(a[2], "column") : "domain";
    const auto fill = optional_text_arg(a.optional(3), "fill");
    return subblock_with_meshes(model(self), a[0], a[1], column, fill);
}

// Makes a regular model without columns and sends it through the same step as subblock, which is
// why both treat meshes, subgrid and fill alike.
Ref from_meshes_body(PyObject*, const Args& a) {
    const GridArgs grid_args = read_grid_args(a[0], a[1], a[2]);
    const Vec3 rotation = rotation_arg(a[5]);
    const std::string column = a.given(6) ? text_arg(a[6], "column") : "domain";
    const auto fill = optional_text_arg(a.optional(7), "fill");
    auto crs = optional_text_arg(a.optional(8), "crs");
    auto unit = optional_text_arg(a.optional(9), "length_unit");
    const core::BlockGrid grid = grid_from(grid_args, rotation);
    // Comes before cell_count() sizes the empty table in the next statement.
    grid.validate();
    BlockModel regular = BlockModel::new_regular(grid, make_empty_batch(static_cast<std::int64_t>(grid.cell_count())));
    // Has to be set before the sub-blocking step, which reads the meshes against the CRS of this
    // model.
    regular.crs = std::move(crs);
    regular.length_unit = resolve_length_unit(unit);
    return subblock_with_meshes(regular, a[3], a[4], column, fill);
}

Ref discretize_body(PyObject* self, const Args& a) {
    const BlockModel& m = model(self);
    // Uses the same rule as subgrid: one number is spread over the axes and z stays 1 when the
    // model has one layer.
    const auto n = extract_axis_counts(a[0], m.grid().count[2] == 1, "n");
    std::optional<BlockModel> out;
    {
        ReleaseGil unlocked;
        out.emplace(m.discretize(n));
    }
    return new_block_model_object(std::move(*out));
}

Ref to_regular_body(PyObject* self, const Args&) {
    std::optional<BlockModel> out;
    {
        ReleaseGil unlocked;
        out.emplace(model(self).to_regular());
    }
    return new_block_model_object(std::move(*out));
}

Ref regularize_body(PyObject* self, const Args& a) {
    // The target supplies the blocks and self the values. It is checked before the GIL is
    // released, and anything but a BlockModel is refused.
    const BlockModel& target = downcast_block_model(a[0], "target");
    // With the default of 0.0 no block falls below the limit, so thin coverage alone does not
    // produce nulls.
    const double min_fraction = a.given(1) ? f64_item(a[1], "min_fraction") : 0.0;
    std::optional<BlockModel> out;
    {
        ReleaseGil unlocked;
        out.emplace(BlockModel::regularize(model(self), target, min_fraction));
    }
    return new_block_model_object(std::move(*out));
}

Ref to_crs_body(PyObject* self, const Args& a) {
    // Copied into a C++ string first, because the conversion below runs without the GIL.
    const std::string target = text_arg(a[0], "target");
    std::optional<std::variant<BlockModel, core::PointSet>> out;
    {
        ReleaseGil unlocked;
        out.emplace(model(self).to_crs(target));
    }
    // The Python type of the result depends on the conversion: a BlockModel while the grid still
    // describes the coordinates, otherwise a PointSet. Callers have to be ready for both.
    if (auto* m = std::get_if<BlockModel>(&*out)) return new_block_model_object(std::move(*m));
    return new_point_set_object(std::get<core::PointSet>(std::move(*out)));
}

// The new CRS is optional and passed on as given. Unlike to_crs, this runs with the GIL held
// throughout.
Ref to_length_unit_body(PyObject* self, const Args& a) {
    const std::string unit = text_arg(a[0], "unit");
    auto crs = optional_text_arg(a.optional(1), "crs");
    return new_block_model_object(model(self).to_length_unit(unit, std::move(crs)));
}

Ref filter_body(PyObject* self, const Args& a) {
    // The local keeps the mask alive during the call, since filter() is given a reference to it.
    const auto mask = mask_array(extract_bool_mask(a[0]));
    return new_block_model_object(model(self).filter(*mask));
}

Py_ssize_t block_model_len(PyObject* self) noexcept {
    return run_entry_ssize([&] {
        const std::uint64_t n = model(self).row_count();
        // Python lengths are signed. A row count above PY_SSIZE_T_MAX raises OverflowError instead
        // of turning into a negative length in the cast below.
        if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
            raise_host(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
        return static_cast<Py_ssize_t>(n);
    });
}

// Reads exactly three values from the pointer, so it must be given the data of a three-element
// array.
std::string bracketed(const double* v) {
    return "[" + decimal_number(v[0]) + ", " + decimal_number(v[1]) + ", " + decimal_number(v[2]) + "]";
}

PyObject* block_model_repr(PyObject* self) noexcept {
    return run_entry([&] {
        const BlockModel& m = model(self);
        const auto& g = m.grid();
        const std::string cells = std::to_string(g.cell_count());
        const std::string rows = std::to_string(m.row_count());
        // Sub-blocks can outnumber the cells, so "rows of cells" would mislead there. A masked
        // model reads like "3 of 200 cells", a sub-blocked one like "12 sub-blocks in 200 cells".
        const bool sub = std::holds_alternative<core::SubblockedLayout>(m.layout());
        std::string text = std::string("BlockModel(") + m.layout_name() + ", " +
                           (sub ? rows + " sub-blocks in " + cells + " cells" : rows + " of " + cells + " cells") +
                           ", count [" + std::to_string(g.count[0]) + ", " + std::to_string(g.count[1]) + ", " +
                           std::to_string(g.count[2]) + "], size " + bracketed(g.size.data()) + ", rotation " +
                           bracketed(g.rotation.data()) + ")" + format_column_listing(m.attributes());
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// Positions in the body follow the parameters in this text, with the bare * not counted: parent is
// a[3], rotation a[5] and length_unit a[9]. Inserting a parameter in the middle shifts every index
// after it.
constexpr EntryDef kSubblocked{
    "subblocked(origin, size, count, parent, extents, *, rotation=..., subgrid=None, attributes=None, crs=None, "
    "length_unit=None)\n--\n\n"
    "Sub-blocked model from explicit sub-blocks.\n\n"
    "`parent` (uint64) is the parent cell of each sub-block, non-decreasing; `extents` is (n, 6):\n"
    "[u0, v0, w0, u1, v1, w1] as fractions of the parent cell. `subgrid`, when given, is the\n"
    "subdivision every corner lies on.",
    &subblocked_body};
constexpr EntryDef kToCrs{"to_crs($self, target)\n--\n\n" ORVANTA_TO_CRS_DOC
                          "Returns\n-------\nBlockModel or PointSet\n    The model when its coordinates do not move "
                          "(same projection, null\n    datum change), else its centroids with the attributes.\n\n"
                          ORVANTA_TO_CRS_RAISES,
                          &to_crs_body};
constexpr EntryDef kToLengthUnit{"to_length_unit($self, unit, *, crs=None)\n--\n\n" ORVANTA_TO_LENGTH_UNIT_DOC,
                                 &to_length_unit_body};
constexpr EntryDef kRowAt{
    "row_at($self, points)\n--\n\nRow holding each point.\n\n"
    "Returns an int64 array: the row of each point, -1 outside the model or in a missing\n"
    "block. Cells are half-open, so a point on the far face of the grid is outside.",
    &row_at_body};
constexpr EntryDef kDiscretize{
    "discretize($self, n)\n--\n\nNodes discretizing every block, for instance as simulation targets.\n\n"
    "`n` is one count per axis (z 1 on a 2D model) or 2 or 3 counts. The result is a masked\n"
    "grid n times finer whose column `block` holds the row of this model each node lies in.",
    &discretize_body};
constexpr EntryDef kSubblock{
    "subblock($self, meshes, subgrid, *, column=\"domain\", fill=None)\n--\n\nSub-blocks every block by prioritized "
    "meshes.\n\nParameters\n----------\nmeshes : sequence of (Mesh or Polylines, str, str)\n    (object, rule, "
    "label) in priority order: a closed Mesh \"inside\", a Mesh surface \"below\" or \"above\" (along world z; "
    "off its footprint neither), or a Polylines \"inside\" (the vertical prism over its closed parts).\nsubgrid : "
    "int or sequence of int\n    Sub-cells per axis; one int means all axes (z 1 in a one-layer model).\ncolumn : "
    "str\n    Name of the label column.\nfill : str, optional\n    Label of sub-cells no domain holds; without it "
    "they are dropped.\n\nReturns\n-------\nBlockModel\n    Sub-blocked: each sub-cell takes the label of the first "
    "domain holding its centre; blocks of one label stay whole, the others keep runs of sub-cells merged along x, "
    "then y, with the columns of their parent block.",
    &subblock_body};
constexpr EntryDef kFromMeshes{
    "from_meshes(origin, size, count, meshes, subgrid, *, rotation=..., column=\"domain\", fill=None, crs=None, "
    "length_unit=None)\n--\n\nA regular grid sub-blocked by prioritized meshes, as `subblock` does; the table holds "
    "only the label column.",
    &from_meshes_body};
constexpr EntryDef kToRegular{"to_regular($self)\n--\n\nEvery parent cell, absent cells null.", &to_regular_body};
constexpr EntryDef kRegularize{
    "regularize($self, target, *, min_fraction=0.0)\n--\n\n"
    "The columns of this model averaged onto the blocks of `target`.\n\n"
    "Rows count by their common volume with each target block: floats as volume-weighted means,\n"
    "other columns as the value filling the most volume. Column `fraction` gives the part of each\n"
    "target block covered; blocks covered less than `min_fraction` get nulls.",
    &regularize_body};
// The unit and column methods that name BlockModelClass are instances of shared templates. A
// change in one of those bodies reaches any other container that uses it.
constexpr EntryDef kWithUnits{
    "with_units($self, units)\n--\n\nNew model with the units of `units`, column name to unit; None removes one.",
    &with_units_body<BlockModelClass>};
constexpr EntryDef kConvertUnits{
    "convert_units($self, column, *, to)\n--\n\nNew model with `column` converted to unit `to`; see "
    "`Table.convert_units`.",
    &convert_units_body<BlockModelClass>};
constexpr EntryDef kWithAttributes{
    "with_attributes($self, table)\n--\n\nNew model with `table` as the attributes, one row per block.",
    &with_attributes_body<BlockModelClass>};
constexpr EntryDef kFilter{"filter($self, mask)\n--\n\nRows where `mask` is true; the result is masked.", &filter_body};
constexpr EntryDef kWithColumn{
    "with_column($self, name, values, *, unit=None)\n--\n\n"
    "New model with the attribute `name` added or replaced: numbers (NaN is\nnull) or text (None is null). "
    "The column takes `unit`, or else the unit\n`values` carries.",
    &with_column_body<BlockModelClass>};
constexpr EntryDef kWithColumns{
    "with_columns($self, data)\n--\n\nNew model with the columns of `data`, a dict or table, added or replaced.",
    &with_columns_body<BlockModelClass>};
// The name is fixed by the Arrow PyCapsule interface, through which Arrow-aware libraries look for
// it, so it must not be renamed.
constexpr EntryDef kArrowStream{
    "__arrow_c_stream__($self, requested_schema=None)\n--\n\n",
    &arrow_c_stream_body<BlockModelClass>};

// Gives the attribute columns alone. The coordinates are added only by to_table, which has to
// compute every centroid to do so.
Ref attributes_get(PyObject* self) { return new_table_object(BlockModelClass::value(self).attributes()); }
Ref to_table_body(PyObject* self, const Args&) { return new_table_object(BlockModelClass::table_of(BlockModelClass::value(self))); }

constexpr EntryDef kToTable{"to_table($self)\n--\n\nAttributes preceded by centroid `x`, `y`, `z`.",
                            &to_table_body};

// from_extents is listed by hand because its entry has the fast call signature; the cast through
// void (*)() avoids a warning about unlike function types. The null entry marks the end for
// Python, and the array must live as long as the type.
PyMethodDef methods[] = {
    method_def<kSubblocked>("subblocked", METH_STATIC),
    method_def<kFromMeshes>("from_meshes", METH_STATIC),
    {"from_extents", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&from_extents_entry)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kFromExtentsDoc},
    method_def<kToCrs>("to_crs"),
    method_def<kToLengthUnit>("to_length_unit"),
    method_def<kRowAt>("row_at"),
    method_def<kWithUnits>("with_units"),
    method_def<kConvertUnits>("convert_units"),
    method_def<kWithAttributes>("with_attributes"),
    method_def<kFilter>("filter"),
    method_def<kWithColumn>("with_column"),
    method_def<kWithColumns>("with_columns"),
    method_def<kDiscretize>("discretize"),
    method_def<kRegularize>("regularize"),
    method_def<kSubblock>("subblock"),
    method_def<kArrowStream>("__arrow_c_stream__"),
    method_def<kToRegular>("to_regular"),
    method_def<kToTable>("to_table"),
    {nullptr, nullptr, 0, nullptr},
};

// The setter slot is null in every entry, so the properties are read-only and assigning to one
// raises AttributeError.
PyGetSetDef getset[] = {
    {"origin", &getter<origin_get>, nullptr, nullptr, nullptr},
    {"size", &getter<size_get>, nullptr, nullptr, nullptr},
    {"count", &getter<count_get>, nullptr, nullptr, nullptr},
    {"rotation", &getter<rotation_get>, nullptr, nullptr, nullptr},
    {"crs", &getter<crs_get>, nullptr, nullptr, nullptr},
    {"length_unit", &getter<length_unit_get>, nullptr,
     "Unit of the coordinates, such as ``m`` or ``ft``; None when not declared.", nullptr},
    {"index", &getter<index_get>, nullptr,
     "Parent cell index of each row (masked or sub-blocked), or `None` when regular.", nullptr},
    {"extents", &getter<extents_get>, nullptr,
     "Sub-block extents as fractions of the parent cell, (n, 6): [u0, v0, w0, u1, v1, w1].\n"
     "None when the model is not sub-blocked.",
     nullptr},
    {"volumes", &getter<volumes_get>, nullptr, "Volume of each row (area with unit height in 2D).", nullptr},
    {"bounds", &getter<bounds_get>, nullptr, "``(min, max)`` corners, None without rows.", nullptr},
    {"coords", &getter<coords_get>, nullptr, "`(n, 3)` cell centers in world coordinates.", nullptr},
    {"corners", &getter<corners_get>, nullptr,
     "`(n, 8, 3)` corners of every row in world coordinates.\n"
     "Corner c takes the row's minimum on axis a when bit a of c is 0,\n"
     "and its maximum when it is 1.",
     nullptr},
    {"attributes", &getter<attributes_get>, nullptr, nullptr, nullptr},
    {"units", &getter<units_get<BlockModelClass>>, nullptr, "Units of the attributes that have one; see `Table.units`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// block_model_new parses this text, so its order sets the positions used there: rotation is a[3],
// attributes a[4], index a[5] and length_unit a[7].
const char* BlockModelClass::doc() {
    return "BlockModel(origin, size, count, *, rotation=..., attributes=None, index=None, crs=None, "
           "length_unit=None)\n--\n\n"
           "Regular or masked grid of blocks, 2D or 3D, optionally rotated.";
}

// Borrows PointSet to place x, y and z ahead of the attributes. This works because there is one
// centroid per row, in the same order as the table.
columnar::RecordBatch BlockModelClass::table_of(const core::BlockModel& v) {
    return core::PointSet::make(v.centroids(), v.attributes()).to_table();
}

// Adds to the slots already in the vector. The two tables are passed by address, so they have to
// be static data and not locals.
void BlockModelClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&block_model_new)});
    slots.push_back({Py_tp_methods, methods});
    slots.push_back({Py_tp_getset, getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&block_model_repr)});
    // The same length function serves both protocols: len() asks the sequence slot first, while
    // code that treats the model as a mapping asks the other.
    slots.push_back({Py_sq_length, reinterpret_cast<void*>(&block_model_len)});
    slots.push_back({Py_mp_length, reinterpret_cast<void*>(&block_model_len)});
    slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&subscript<BlockModelClass>)});
}

// PointSet belongs here with BlockModel because to_crs may return one, so both types must be ready
// before any method is called.
void register_containers(PyObject* module) {
    PointSetClass::add_to(module);
    PolylinesClass::add_to(module);
    BlockModelClass::add_to(module);
}

}  // namespace orvanta::py
