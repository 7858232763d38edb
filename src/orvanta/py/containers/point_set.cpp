/*
 * Exposes core::PointSet to Python as an object whose methods answer with new objects. The
 * constructor reads its arguments through a Signature parsed from the class doc string, converts
 * them to core values and stores the resulting set. Method bodies take that stored value by
 * reference, compute a core result and wrap it in a fresh Python object. Coordinates and
 * attributes are parallel: row i of the table belongs to point i, so code that drops points must
 * drop the same rows. The entry constants pair doc strings with bodies, and add_slots hands the
 * finished tables to the type.
 */
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/args/host_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/core/polylines.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/attributes.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py {
namespace {

using core::PointSet;

// Argument positions follow the signature line in doc(): coords 0, attributes 1, crs 2,
// length_unit 3. Reordering that line means renumbering here. The parsed signature is static, so
// parsing happens on the first call and later calls reuse it.
PyObject* point_set_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return run_entry([&] {
        static const Signature sig = Signature::parse(PointSetClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        auto crs = optional_text_arg(a.optional(2), "crs");
        auto length_unit = optional_text_arg(a.optional(3), "length_unit");
        std::vector<core::Vec3> coords = to_vec3(extract_finite_coordinates(a[0]));
        // Taken while coords still holds the points, since make() below moves them away. The
        // attributes are extracted against this row count.
        const auto n = static_cast<std::int64_t>(coords.size());
        core::AttributeTable table = apply_default_column_units(extract_container_attributes(a.optional(1), n), nullptr);
        PointSet ps = PointSet::make(std::move(coords), std::move(table));
        ps.crs = std::move(crs);
        ps.length_unit = resolve_length_unit(length_unit);
        // Allocates through the type Python passed in, unlike the methods below, which go through
        // new_point_set_object.
        return Ref::steal(PointSetClass::alloc_with(type, std::move(ps)));
    });
}

// x and y fall back to the column names "X" and "Y". There is no such fallback for z: without it
// the split receives an empty optional, even if the table has a "Z" column.
Ref from_table_body(PyObject*, const Args& a) {
    const std::string x = a.given(1) ? text_arg(a[1], "x") : "X";
    const std::string y = a.given(2) ? text_arg(a[2], "y") : "Y";
    const auto z = optional_text_arg(a.optional(3), "z");
    auto crs = optional_text_arg(a.optional(4), "crs");
    auto length_unit = optional_text_arg(a.optional(5), "length_unit");
    // Units are applied to the whole table before the split, so the coordinate columns pass
    // through this step as well.
    core::AttributeTable table = apply_default_column_units(extract_attribute_table(a[0]), nullptr);
    PointSet ps = core::split_coordinate_columns(table, x, y, z);
    ps.crs = std::move(crs);
    ps.length_unit = resolve_length_unit(length_unit);
    return new_point_set_object(std::move(ps));
}

Ref point_set_coords_get(PyObject* self) {
    return points_to_numpy_array(PointSetClass::value(self).coords());
}

// Scans the points once per axis and skips NaN. Values 3, NaN, 1 on an axis give a low of 1 and a
// high of 3. An empty set has no corners and returns None.
Ref point_set_bounds_get(PyObject* self) {
    const auto& pts = PointSetClass::value(self).coords();
    if (pts.empty()) return Ref::borrow(Py_None);
    core::Vec3 lo, hi;
    for (int a = 0; a < 3; ++a) {
        // Starting at +infinity and -infinity lets the first number replace both limits.
        double mn = std::numeric_limits<double>::infinity(), mx = -mn;
        bool any = false;
        for (const auto& p : pts) {
            // Skipped before the flag is set, so an axis holding nothing but NaN still counts as
            // having no value.
            if (std::isnan(p[a])) continue;
            any = true;
            mn = std::min(mn, p[a]);
            mx = std::max(mx, p[a]);
        }
        // Without the flag, an axis of NaN alone would report the inverted start values, infinity
        // as low and -infinity as high.
        lo[a] = any ? mn : std::nan("");
        hi[a] = any ? mx : std::nan("");
    }
    return corners_tuple(lo, hi);
}

Ref point_set_crs_get(PyObject* self) { return host_optional_text(PointSetClass::value(self).crs); }
Ref point_set_length_unit_get(PyObject* self) {
    return host_optional_text(PointSetClass::value(self).length_unit);
}

// The target is copied into a std::string first, so the conversion needs no Python object while
// the GIL is released.
Ref point_set_to_crs_body(PyObject* self, const Args& a) {
    const std::string target = text_arg(a[0], "target");
    const PointSet& ps = PointSetClass::value(self);
    // Declared outside the block so that the result outlives it. Creating the Python object needs
    // the GIL, so wrapping has to wait until the block has ended.
    std::optional<PointSet> out;
    {
        ReleaseGil unlocked;
        out.emplace(ps.to_crs(target));
    }
    return new_point_set_object(std::move(*out));
}

// Follows the same pattern as to_crs: arguments are read with the GIL held, the core conversion
// runs without it, and wrapping comes after.
Ref point_set_to_length_unit_body(PyObject* self, const Args& a) {
    const std::string unit = text_arg(a[0], "unit");
    auto crs = optional_text_arg(a.optional(1), "crs");
    const PointSet& ps = PointSetClass::value(self);
    std::optional<PointSet> out;
    {
        ReleaseGil unlocked;
        out.emplace(ps.to_length_unit(unit, std::move(crs)));
    }
    return new_point_set_object(std::move(*out));
}

// Applies one mask to both halves of the set. With three points and the mask true, false, true,
// points 0 and 2 are kept along with table rows 0 and 2.
Ref point_set_filter_body(PyObject* self, const Args& a) {
    const std::vector<bool> flags = extract_bool_mask(a[0]);
    const PointSet& ps = PointSetClass::value(self);
    // Must come before the loop, which indexes the coordinates by mask position without a bounds
    // check; a longer mask would read past the end.
    check_value_count(ps.size(), flags.size(), "mask");
    std::vector<core::Vec3> kept;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) kept.push_back(ps.coords()[i]);
    core::AttributeTable table;
    try {
        // Built from the same flags as the kept coordinates, which keeps rows and points paired.
        // An Arrow failure is passed on as an invalid-input error with its message.
        table = columnar::filter(ps.attributes(), *mask_array(flags));
    } catch (const columnar::ArrowError& e) {
        raise_invalid(e.what());
    }
    PointSet out = PointSet::make(std::move(kept), std::move(table));
    // make() takes just coordinates and table, so the reference system and unit are carried over
    // by hand; otherwise a filtered set would lose them.
    out.crs = ps.crs;
    out.length_unit = ps.length_unit;
    return new_point_set_object(std::move(out));
}

Py_ssize_t point_set_len(PyObject* self) noexcept {
    return static_cast<Py_ssize_t>(PointSetClass::value(self).size());
}

// Three points without a reference system print as "PointSet(3 points, crs: none)", followed by
// the column listing.
PyObject* point_set_repr(PyObject* self) noexcept {
    return run_entry([&] {
        const PointSet& ps = PointSetClass::value(self);
        std::string text = "PointSet(" + std::to_string(ps.size()) + " points, crs: " + ps.crs.value_or("none") + ")" +
                           format_column_listing(ps.attributes());
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// The signature line fixes the indexes used in from_table_body, from table at 0 to length_unit at
// 5. There is no $self because the method is static.
constexpr EntryDef kFromTable{
    "from_table(table, *, x=\"X\", y=\"Y\", z=None, crs=None, length_unit=None)\n--\n\n"
    "Splits coordinate columns out of an Arrow-compatible table.",
    &from_table_body};
constexpr EntryDef kPointSetToCrs{
    "to_crs($self, target)\n--\n\n" ORVANTA_TO_CRS_DOC
    "Returns\n-------\nPointSet\n    The points in `target`.\n\n" ORVANTA_TO_CRS_RAISES,
    &point_set_to_crs_body};
constexpr EntryDef kPointSetToLengthUnit{
    "to_length_unit($self, unit, *, crs=None)\n--\n\n" ORVANTA_TO_LENGTH_UNIT_DOC,
    &point_set_to_length_unit_body};

constexpr EntryDef kPointSetWithColumn{
    "with_column($self, name, values, *, unit=None)\n--\n\n"
    "New point set with the attribute `name` added or replaced: numbers (NaN\nis null) or text (None is null). "
    "The column takes `unit`, or else the\nunit `values` carries.",
    &with_column_body<PointSetClass>};
constexpr EntryDef kPointSetWithColumns{
    "with_columns($self, data)\n--\n\nNew point set with the columns of `data`, a dict or table, added or replaced.",
    &with_columns_body<PointSetClass>};
constexpr EntryDef kPointSetWithUnits{
    "with_units($self, units)\n--\n\nNew point set with the units of `units`, column name to unit; None removes one.",
    &with_units_body<PointSetClass>};
constexpr EntryDef kPointSetConvertUnits{
    "convert_units($self, column, *, to)\n--\n\nNew point set with `column` converted to unit `to`; see "
    "`Table.convert_units`.",
    &convert_units_body<PointSetClass>};
constexpr EntryDef kPointSetWithAttributes{
    "with_attributes($self, table)\n--\n\nNew point set with `table` as the attributes, one row per point.",
    &with_attributes_body<PointSetClass>};
constexpr EntryDef kPointSetFilter{"filter($self, mask)\n--\n\nPoints where `mask` is true.",
                                   &point_set_filter_body};
// The method name is set by the Arrow PyCapsule interface; consumers look it up to import the data
// without knowing this class.
constexpr EntryDef kPointSetArrowStream{"__arrow_c_stream__($self, requested_schema=None)\n--\n\n",
                                        &arrow_c_stream_body<PointSetClass>};

Ref point_set_attributes_get(PyObject* self) {
    return new_table_object(PointSetClass::value(self).attributes());
}
// Goes through table_of, so the coordinates come out as columns; the attributes getter above
// leaves them out.
Ref point_set_to_table_body(PyObject* self, const Args&) {
    return new_table_object(PointSetClass::table_of(PointSetClass::value(self)));
}

constexpr EntryDef kPointSetToTable{"to_table($self)\n--\n\nAttributes preceded by `x`, `y`, `z`.",
                                    &point_set_to_table_body};

// The row of nulls ends the table, so new methods go above it.
PyMethodDef point_set_methods[] = {
    method_def<kFromTable>("from_table", METH_STATIC),
    method_def<kPointSetToCrs>("to_crs"),
    method_def<kPointSetToLengthUnit>("to_length_unit"),
    method_def<kPointSetWithColumn>("with_column"),
    method_def<kPointSetWithColumns>("with_columns"),
    method_def<kPointSetWithUnits>("with_units"),
    method_def<kPointSetConvertUnits>("convert_units"),
    method_def<kPointSetWithAttributes>("with_attributes"),
    method_def<kPointSetFilter>("filter"),
    method_def<kPointSetArrowStream>("__arrow_c_stream__"),
    method_def<kPointSetToTable>("to_table"),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only from Python.
PyGetSetDef point_set_getset[] = {
    {"coords", &getter<point_set_coords_get>, nullptr, "`(n, 3)` coordinates.", nullptr},
    {"bounds", &getter<point_set_bounds_get>, nullptr, "``(min, max)`` corners, None when empty.", nullptr},
    {"attributes", &getter<point_set_attributes_get>, nullptr, nullptr, nullptr},
    {"crs", &getter<point_set_crs_get>, nullptr, nullptr, nullptr},
    {"length_unit", &getter<point_set_length_unit_get>, nullptr,
     "Unit of the coordinates, such as ``m`` or ``ft``; None when not declared.", nullptr},
    {"units", &getter<units_get<PointSetClass>>, nullptr,
     "Units of the attributes that have one; see `Table.units`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Serves as more than help text: point_set_new parses its signature line to learn the accepted
// arguments.
const char* PointSetClass::doc() {
    return "PointSet(coords, attributes=None, *, crs=None, length_unit=None)\n--\n\n"
           "Scattered samples: coordinates plus an attribute table.";
}

// The method and getter tables have static storage because the type keeps pointers into them. The
// length function fills both the sequence and the mapping slot, so either protocol reports the
// number of points.
void PointSetClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&point_set_new)});
    slots.push_back({Py_tp_methods, point_set_methods});
    slots.push_back({Py_tp_getset, point_set_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&point_set_repr)});
    slots.push_back({Py_sq_length, reinterpret_cast<void*>(&point_set_len)});
    slots.push_back({Py_mp_length, reinterpret_cast<void*>(&point_set_len)});
    slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&subscript<PointSetClass>)});
}

}  // namespace orvanta::py
