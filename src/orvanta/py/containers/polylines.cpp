/*
 * Exposes core::Polylines to Python. The constructor flattens the given parts into one vertex
 * array with part and feature offsets, and the getters and method bodies read that value back
 * through self_value. The plan queries contains, locate and distance convert their arguments
 * first, then release the GIL and fill one output slot per point in parallel. Methods such as
 * filter, to_crs and to_length_unit wrap their result in a new Python object. The entry
 * definitions near the end pair each signature text with its body, and add_slots hands the
 * finished tables to the type.
 */
#include "orvanta/py/containers/polylines.hpp"
#include "orvanta/py/args/host_values.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/enums.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/attributes.hpp"
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

// Each axis is scanned on its own, so a NaN in one coordinate does not drop the point's other two.
// Points (1, NaN, 0) and (3, 5, 0) give the corners (1, 5, 0) and (3, 5, 0).
Ref points_bounds(const std::vector<core::Vec3>& pts) {
    if (pts.empty()) return Ref::borrow(Py_None);
    core::Vec3 lo, hi;
    for (int a = 0; a < 3; ++a) {
        // Starting from +infinity and -infinity lets the first number on the axis replace both
        // limits.
        double mn = std::numeric_limits<double>::infinity(), mx = -mn;
        bool any = false;
        for (const auto& p : pts) {
            if (std::isnan(p[a])) continue;
            any = true;
            mn = std::min(mn, p[a]);
            mx = std::max(mx, p[a]);
        }
        // An axis holding nothing but NaN would otherwise report the starting infinities as its
        // bounds.
        lo[a] = any ? mn : std::nan("");
        hi[a] = any ? mx : std::nan("");
    }
    return corners_tuple(lo, hi);
}

namespace {

using core::Polylines;

// Part offsets are 32-bit vertex counts, so the total must stay below 2^32; 4294967295 vertices is
// the largest total whose final offset still fits.
constexpr std::uint64_t kMaxConstructorVertices = std::uint64_t{1} << 32;

// Converts the values only. Their count and order are checked in polylines_new, where the number
// of parts is known.
std::vector<std::uint64_t> features_arg(PyObject* obj) {
    std::vector<std::uint64_t> out;
    for (const Ref& item : arg_number_sequence(obj, "features")) out.push_back(to_u64(item.get(), "features", Reading::Converted));
    return out;
}

// The result holds either a single bool meant for all parts or a vector of flags; polylines_new
// tells the two apart.
Closed closed_arg(PyObject* obj) { return extract_closed(obj, "closed"); }

// Last step shared by the constructor and from_table. A null type means there is no type from
// Python to honour, so a plain Polylines object is made; otherwise the object is allocated with
// the type that tp_new received. The CRS and length unit passed here replace whatever the value
// held before.
Ref polylines_finish(PyTypeObject* type, Polylines&& p, std::optional<std::string> crs,
                     const std::optional<std::string>& unit) {
    p.crs = std::move(crs);
    p.length_unit = resolve_length_unit(unit);
    if (type) return Ref::steal(PolylinesClass::alloc_with(type, std::move(p)));
    return new_polylines_object(std::move(p));
}

// The whole body runs inside run_entry because the function is noexcept: an exception that left it
// would end the process.
PyObject* polylines_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return run_entry([&] {
        // Parsed from the docstring on the first call and kept. The order of parameters in doc()
        // therefore fixes the indices below: 0 parts, 1 closed, 2 features, 3 attributes, 4 crs, 5
        // length_unit. Changing one without the other would read the wrong argument.
        static const Signature sig = Signature::parse(PolylinesClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        const std::vector<Ref> parts = arg_sequence(a[0], "parts");
        // Leaving out closed makes all parts open lines.
        const Closed closed = a.given(1) ? closed_arg(a[1]) : Closed{false};
        std::optional<std::vector<std::uint64_t>> features;
        if (a.optional(2)) features = features_arg(a[2]);
        auto crs = optional_text_arg(a.optional(4), "crs");
        auto unit = optional_text_arg(a.optional(5), "length_unit");

        std::vector<core::Vec3> vertices;
        // Starts with 0 and gains one end offset per part, so part i covers the vertices from
        // part_offsets[i] up to, but not including, part_offsets[i + 1]. Parts of 4 and 3 vertices
        // give {0, 4, 7}.
        std::vector<std::uint32_t> part_offsets{0};
        for (const Ref& part : parts) {
            Points pts = extract_finite_coordinates(part.get());
            // Tested before the part is appended, so that the cast to 32 bits below cannot wrap
            // around.
            if (vertices.size() + pts.size() >= kMaxConstructorVertices) raise_invalid("too many vertices");
            for (const auto& p : pts) vertices.push_back({p[0], p[1], p[2]});
            part_offsets.push_back(static_cast<std::uint32_t>(vertices.size()));
        }
        const std::size_t n_parts = parts.size();
        std::vector<bool> flags;
        // A single bool is repeated for the parts, so closed=True with three parts gives three
        // true flags; a sequence of flags is used as given.
        if (const bool* all = std::get_if<bool>(&closed.value))
            flags.assign(n_parts, *all);
        else
            flags = std::get<std::vector<bool>>(closed.value);
        std::vector<std::uint64_t> feature;
        if (features) {
            // Features are given per part, not per vertex, so the length has to match the number
            // of parts.
            if (features->size() != n_parts)
                raise_invalid("features: expected " + std::to_string(n_parts) + " values, got " +
                              std::to_string(features->size()));
            feature = std::move(*features);
            // With a first value of 0 and no later decrease, the parts of a feature lie next to
            // each other, which the offsets built below depend on. {0, 0, 1} passes and {0, 1, 0}
            // is refused; a gap as in {0, 2} passes this check and leaves feature 1 without parts.
            if (!feature.empty() && feature[0] != 0) raise_invalid("features must be non-decreasing from 0");
            for (std::size_t i = 1; i < feature.size(); ++i)
                if (feature[i] < feature[i - 1]) raise_invalid("features must be non-decreasing from 0");
        } else {
            // By default part i is feature i, which satisfies the same ordering rule without a
            // check.
            for (std::size_t i = 0; i < n_parts; ++i) feature.push_back(i);
        }
        // The last value is the largest because the list is sorted, so {0, 0, 1} implies 2 rows;
        // no parts imply 0 rows.
        const std::uint64_t implied = feature.empty() ? 0 : feature.back() + 1;
        core::AttributeTable table = apply_default_column_units(
            extract_container_attributes(a.optional(3), static_cast<std::int64_t>(implied)), nullptr);
        // From here on the row count of the table, not the implied one, decides how many features
        // there are. Extra rows become features without parts.
        const auto rows = static_cast<std::uint64_t>(table.num_rows());
        // A feature index beyond the last row would have no attributes, and its parts would lie
        // past the final feature offset.
        if (!feature.empty() && feature.back() >= rows)
            raise_invalid("features must be below " + std::to_string(rows) + ", the attribute rows");
        // One more entry than there are features, so that the last feature also has an end offset.
        std::vector<std::uint32_t> feature_offsets(rows + 1);
        // Entry f is the index of the first part whose feature is at least f, found by binary
        // search in the sorted list. Features {0, 0, 1} with 2 rows give {0, 2, 3}; with 3 rows
        // they give {0, 2, 3, 3}, where feature 2 spans no parts.
        for (std::uint64_t f = 0; f <= rows; ++f)
            feature_offsets[f] =
                static_cast<std::uint32_t>(std::lower_bound(feature.begin(), feature.end(), f) - feature.begin());
        Polylines p = Polylines::make(std::move(vertices), std::move(part_offsets), std::move(feature_offsets),
                                      std::move(flags), std::move(table));
        return polylines_finish(type, std::move(p), std::move(crs), unit);
    });
}

// Registered as a static method, so the first parameter goes unused. The indices follow the
// signature in kPolylinesFromTable. Unlike in the constructor, closed is one flag for the whole
// table and cannot differ by part.
Ref polylines_from_table_body(PyObject*, const Args& a) {
    const std::string feature = a.given(1) ? text_arg(a[1], "feature") : "ID";
    const std::string x = a.given(2) ? text_arg(a[2], "x") : "X";
    const std::string y = a.given(3) ? text_arg(a[3], "y") : "Y";
    const auto z = optional_text_arg(a.optional(4), "z");
    const auto part = optional_text_arg(a.optional(5), "part");
    const bool closed = a.given(6) ? to_bool(a[6], "closed", Reading::Converted) : false;
    auto crs = optional_text_arg(a.optional(7), "crs");
    auto unit = optional_text_arg(a.optional(8), "length_unit");
    core::AttributeTable table = apply_default_column_units(extract_attribute_table(a[0]), nullptr);
    return polylines_finish(nullptr, Polylines::from_table(table, feature, x, y, z, part, closed),
                            std::move(crs), unit);
}

const Polylines& self_value(PyObject* self) { return PolylinesClass::value(self); }

Ref polylines_coords_get(PyObject* self) { return points_to_numpy_array(self_value(self).vertices()); }
Ref polylines_bounds_get(PyObject* self) { return points_bounds(self_value(self).vertices()); }
// Builds one array per part from a temporary copy of its vertices, so writing to a returned array
// does not change the polylines.
Ref parts_get(PyObject* self) {
    const Polylines& p = self_value(self);
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(p.part_count())));
    for (std::size_t i = 0; i < p.part_count(); ++i) {
        const auto v = p.part_vertices(i);
        Ref arr = points_to_numpy_array(std::vector<core::Vec3>(v.begin(), v.end()));
        // PyList_SetItem takes over the reference, hence release(); keeping ownership in arr as
        // well would drop the reference twice.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), arr.release());
    }
    return list;
}
// The flags are widened to 64-bit zeros and ones to build the array, then astype turns it into one
// with dtype bool.
Ref closed_get(PyObject* self) {
    const auto& flags = self_value(self).closed();
    std::vector<std::uint8_t> bytes(flags.begin(), flags.end());
    Ref arr = numpy_from_u64(std::vector<std::uint64_t>(bytes.begin(), bytes.end()));
    return check(PyObject_CallMethod(arr.get(), "astype", "s", "bool"));
}
// Turns the feature ranges back into one index per part: feature offsets {0, 2, 3} read as 0, 0,
// 1.
Ref feature_get(PyObject* self) {
    const auto idx = core::part_feature_indices(self_value(self));
    return numpy_from_i64(std::vector<std::int64_t>(idx.begin(), idx.end()));
}
Ref polylines_crs_get(PyObject* self) { return host_optional_text(self_value(self).crs); }
Ref polylines_length_unit_get(PyObject* self) { return host_optional_text(self_value(self).length_unit); }
Ref polylines_attributes_get(PyObject* self) { return new_table_object(self_value(self).attributes()); }

Ref to_points_body(PyObject* self, const Args&) { return new_point_set_object(self_value(self).to_points()); }

// Takes the same route as closed_get, but starts from the byte flags that the parallel loop in
// contains fills.
Ref to_numpy_bool(const std::vector<std::uint8_t>& flags) {
    Ref arr = numpy_from_u64(std::vector<std::uint64_t>(flags.begin(), flags.end()));
    return check(PyObject_CallMethod(arr.get(), "astype", "s", "bool"));
}

// The feature argument of the queries, checked against the feature count.
std::optional<std::size_t> feature_arg(PyObject* obj, const Polylines& p) {
    // No argument means that the query covers the features together instead of a single one.
    if (!obj) return std::nullopt;
    const std::int64_t f = to_i64(obj, "feature");
    // The sign is tested before the cast to unsigned. A negative index is an error and does not
    // count from the end as it would in a Python list.
    if (f < 0 || static_cast<unsigned long long>(f) >= p.feature_count())
        raise_invalid("feature " + std::to_string(f) + " out of range");
    return static_cast<std::size_t>(f);
}

// A point counts as inside when locate finds a feature for it; only x and y are passed on, so z
// has no influence. With a feature argument the query object is limited to that feature.
Ref polylines_contains_body(PyObject* self, const Args& a) {
    const Polylines& p = self_value(self);
    // Compared on the Python argument itself, before it is reduced to coordinates, so that a
    // mismatch stops the call before any query runs.
    check_same_length_unit_and_crs(p.length_unit, p.crs, a[0], "polyline vertices", "points");
    const auto feature = feature_arg(a.optional(1), p);
    const Points pts = extract_finite_coordinates(a[0]);
    // Bytes rather than std::vector<bool>, whose packed bits share storage: tasks writing
    // neighbouring flags at the same time would race.
    std::vector<std::uint8_t> out(pts.size());
    {
        // Holds until the end of the block, and no Python object may be touched meanwhile. The
        // points are already copied out, and the caller's reference to self keeps p alive.
        ReleaseGil unlocked;
        // Built once before the loop and shared by the tasks.
        const core::PlanQueries q(p, feature);
        // Ranges of 1024 points or fewer are not split further, so a small query runs as a single
        // task.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pts.size(), 1024), [&](const auto& r) {
            // Each range gets scratch space of its own, since the tasks run at the same time and
            // would overwrite a shared one.
            auto s = q.scratch();
            for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = q.locate(pts[i][0], pts[i][1], s).has_value();
        });
    }
    return to_numpy_bool(out);
}

// Works like contains but keeps the index that was found, and searches across the features because
// it takes no feature argument.
Ref locate_body(PyObject* self, const Args& a) {
    const Polylines& p = self_value(self);
    check_same_length_unit_and_crs(p.length_unit, p.crs, a[0], "polyline vertices", "points");
    const Points pts = extract_finite_coordinates(a[0]);
    std::vector<std::int64_t> out(pts.size());
    {
        ReleaseGil unlocked;
        const core::PlanQueries q(p, std::nullopt);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pts.size(), 1024), [&](const auto& r) {
            auto s = q.scratch();
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                const auto f = q.locate(pts[i][0], pts[i][1], s);
                // Feature indices start at 0, so -1 cannot be mistaken for one.
                out[i] = f ? static_cast<std::int64_t>(*f) : -1;
            }
        });
    }
    return numpy_from_i64(std::move(out));
}

Ref polylines_distance_body(PyObject* self, const Args& a) {
    const Polylines& p = self_value(self);
    const bool signed_ = a.given(2) ? to_bool(a[2], "signed", Reading::Converted) : false;
    check_same_length_unit_and_crs(p.length_unit, p.crs, a[0], "polyline vertices", "points");
    const auto feature = feature_arg(a.optional(1), p);
    const Points pts = extract_finite_coordinates(a[0]);
    // Only closed parts count as targets, so without one there is no distance to return. An empty
    // set of points skips the error and gives an empty array.
    if (!pts.empty() && !p.has_closed_part(feature)) raise_invalid("no closed parts to measure to");
    std::vector<double> out(pts.size());
    {
        ReleaseGil unlocked;
        const core::PlanQueries q(p, feature);
        // Ranges here can split down to 256 points, a quarter of the limit in contains and locate.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pts.size(), 256), [&](const auto& r) {
            auto s = q.scratch();
            for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = q.distance(pts[i][0], pts[i][1], signed_, s);
        });
    }
    // Read before the call below, because once out has been moved from, its size can no longer be
    // relied on.
    const auto n = static_cast<Py_ssize_t>(out.size());
    return numpy_from_f64(std::move(out), {n});
}

Ref length_body(PyObject* self, const Args&) { return numpy_from_f64_copy(self_value(self).length()); }
Ref area_body(PyObject* self, const Args&) { return numpy_from_f64_copy(self_value(self).area()); }

// Accepts nothing but a one-dimensional NumPy array of bool; a Python list or an integer array
// raises TypeError.
Ref polylines_filter_body(PyObject* self, const Args& a) {
    ArrayView view;
    if (!view.open(a[0]) || view.ndim() != 1 || view.kind() != '?')
        raise_host(PyExc_TypeError, "argument 'mask': '" + type_qualname(a[0]) +
                                        "' object is not a one-dimensional boolean NumPy array");
    // The loop below reads one byte after the other, so a view such as mask[::2], with a stride of
    // 2 bytes, must be refused. An empty array has no bytes to read, so its layout does not
    // matter.
    if (view.shape(0) > 0 && (!view.contiguous() || view.byte_stride(0) != 1))
        raise_invalid("The given array is not contiguous or is misaligned.");
    const auto* bytes = static_cast<const std::uint8_t*>(view.data());
    std::vector<bool> mask(static_cast<std::size_t>(view.shape(0)));
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = bytes[i] != 0;
    return new_polylines_object(self_value(self).filter(mask));
}

Ref polylines_to_crs_body(PyObject* self, const Args& a) {
    const std::string target = text_arg(a[0], "target");
    return new_polylines_object(self_value(self).to_crs(target));
}

// The optional crs is handed to the conversion along with the unit.
Ref polylines_to_length_unit_body(PyObject* self, const Args& a) {
    const std::string unit = text_arg(a[0], "unit");
    auto crs = optional_text_arg(a.optional(1), "crs");
    return new_polylines_object(self_value(self).to_length_unit(unit, std::move(crs)));
}

Ref polylines_to_table_body(PyObject* self, const Args&) {
    return new_table_object(self_value(self).to_table());
}

// Python's len() counts features, neither parts nor vertices, so a feature made of three rings
// adds 1.
Py_ssize_t polylines_len(PyObject* self) noexcept { return static_cast<Py_ssize_t>(self_value(self).feature_count()); }

// Two features with three parts and no CRS start as "Polylines(2 features, 3 parts, crs: none)",
// and the listing of the attribute columns follows.
PyObject* polylines_repr(PyObject* self) noexcept {
    return run_entry([&] {
        const Polylines& p = self_value(self);
        std::string text = "Polylines(" + std::to_string(p.feature_count()) + " features, " +
                           std::to_string(p.part_count()) + " parts, crs: " + p.crs.value_or("none") + ")" +
                           format_column_listing(p.attributes());
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// In this and the following entries, the text before the "--" line is the signature that CPython
// shows as the text signature. The index a body passes to its Args is the position of the
// parameter there, with $self left out, so reordering parameters means changing the body too.
constexpr EntryDef kPolylinesFromTable{
    "from_table(table, *, feature=\"ID\", x=\"X\", y=\"Y\", z=None, part=None, closed=False, crs=None, "
    "length_unit=None)\n--\n\nBuilds polylines from a long table with one row per vertex.",
    &polylines_from_table_body};
constexpr EntryDef kPolylinesToCrs{
    "to_crs($self, target)\n--\n\n" ORVANTA_TO_CRS_DOC
    "Returns\n-------\nPolylines\n    The lines in `target`.\n\n" ORVANTA_TO_CRS_RAISES,
    &polylines_to_crs_body};
constexpr EntryDef kPolylinesToLengthUnit{
    "to_length_unit($self, unit, *, crs=None)\n--\n\n" ORVANTA_TO_LENGTH_UNIT_DOC,
    &polylines_to_length_unit_body};
// The attribute operations, here and in the entries for units and columns below, use bodies
// templated on the binding class instead of functions written for polylines.
constexpr EntryDef kPolylinesWithColumn{
    "with_column($self, name, values, *, unit=None)\n--\n\n"
    "New polylines with the per-feature attribute `name` added or replaced,\nin `unit` or else the unit `values` "
    "carries.",
    &with_column_body<PolylinesClass>};
constexpr EntryDef kPolylinesWithUnits{
    "with_units($self, units)\n--\n\nNew polylines with the units of `units`, column name to unit; None removes one.",
    &with_units_body<PolylinesClass>};
constexpr EntryDef kPolylinesConvertUnits{
    "convert_units($self, column, *, to)\n--\n\nNew polylines with `column` converted to unit `to`; see "
    "`Table.convert_units`.",
    &convert_units_body<PolylinesClass>};
constexpr EntryDef kPolylinesWithAttributes{
    "with_attributes($self, table)\n--\n\nNew polylines with `table` as the attributes, one row per feature.",
    &with_attributes_body<PolylinesClass>};
constexpr EntryDef kPolylinesFilter{"filter($self, mask)\n--\n\nFeatures where `mask` is true.",
                                    &polylines_filter_body};
constexpr EntryDef kPolylinesWithColumns{
    "with_columns($self, data)\n--\n\nNew polylines with the per-feature columns of `data`, a dict or table,\nadded "
    "or replaced.",
    &with_columns_body<PolylinesClass>};
constexpr EntryDef kPolylinesContains{
    "contains($self, points, *, feature=None)\n--\n\nWhether each point is inside a feature "
    "in plan.",
    &polylines_contains_body};
constexpr EntryDef kLocate{"locate($self, points)\n--\n\nFeature holding each point in plan, as `contains`; the first "
                           "one where features overlap and -1 outside all of them.",
                           &locate_body};
constexpr EntryDef kPolylinesDistance{
    "distance($self, points, *, feature=None, signed=False)\n--\n\nPlan distance from each "
    "point to the nearest closed part.",
    &polylines_distance_body};
constexpr EntryDef kPolylinesArrowStream{"__arrow_c_stream__($self, requested_schema=None)\n--\n\n",
                                         &arrow_c_stream_body<PolylinesClass>};
constexpr EntryDef kToPoints{"to_points($self)\n--\n\nOne point per vertex with ``feature`` and ``part`` indices and "
                             "the feature's attributes.",
                             &to_points_body};
constexpr EntryDef kLength{"length($self)\n--\n\n3D length of each feature, closed parts with their closing segment.",
                           &length_body};
constexpr EntryDef kArea{"area($self)\n--\n\nPlan area of each feature: closed parts inside an odd number of the "
                         "feature's other closed parts are holes and subtract. Parts of a feature must not cross.",
                         &area_body};
constexpr EntryDef kPolylinesToTable{
    "to_table($self)\n--\n\nOne row per feature: the attributes, ``geometry`` as a list of parts,\neach a list "
    "of ``{x, y, z}`` structs, and ``closed`` as a list of flags.",
    &polylines_to_table_body};

// The entry of nulls marks the end for CPython, so new methods go before it. from_table alone is
// static, as it creates an object instead of working on one.
PyMethodDef polylines_methods[] = {
    method_def<kPolylinesFromTable>("from_table", METH_STATIC),
    method_def<kPolylinesToCrs>("to_crs"),
    method_def<kPolylinesToLengthUnit>("to_length_unit"),
    method_def<kPolylinesWithColumn>("with_column"),
    method_def<kPolylinesWithUnits>("with_units"),
    method_def<kPolylinesConvertUnits>("convert_units"),
    method_def<kPolylinesWithAttributes>("with_attributes"),
    method_def<kPolylinesFilter>("filter"),
    method_def<kPolylinesWithColumns>("with_columns"),
    method_def<kPolylinesContains>("contains"),
    method_def<kLocate>("locate"),
    method_def<kPolylinesDistance>("distance"),
    method_def<kPolylinesArrowStream>("__arrow_c_stream__"),
    method_def<kToPoints>("to_points"),
    method_def<kLength>("length"),
    method_def<kArea>("area"),
    method_def<kPolylinesToTable>("to_table"),
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the missing setter, which makes these properties read-only from
// Python.
PyGetSetDef polylines_getset[] = {
    {"coords", &getter<polylines_coords_get>, nullptr,
     "``(n, 3)`` vertices of all parts, one part after the other.", nullptr},
    {"parts", &getter<parts_get>, nullptr, "``(m, 3)`` vertices per part.", nullptr},
    {"closed", &getter<closed_get>, nullptr, "Whether each part is a ring.", nullptr},
    {"feature", &getter<feature_get>, nullptr, "Feature of each part.", nullptr},
    {"attributes", &getter<polylines_attributes_get>, nullptr, nullptr, nullptr},
    {"crs", &getter<polylines_crs_get>, nullptr, nullptr, nullptr},
    {"length_unit", &getter<polylines_length_unit_get>, nullptr,
     "Unit of the coordinates, such as ``m`` or ``ft``; None when not declared.", nullptr},
    {"units", &getter<units_get<PolylinesClass>>, nullptr,
     "Units of the attributes that have one; see `Table.units`.", nullptr},
    {"bounds", &getter<polylines_bounds_get>, nullptr,
     "`(min, max)` corners of the bounding box, `None` when empty.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// This text is also parsed by polylines_new to read the arguments, so its first line is part of
// the behaviour and has to agree with the indices used there.
const char* PolylinesClass::doc() {
    return "Polylines(parts, *, closed=..., features=None, attributes=None, crs=None, length_unit=None)\n--\n\n"
           "Lines and polygons with one attribute row per feature.\n\n"
           "Parameters\n----------\n"
           "parts\n    ``(m, 2)`` or ``(m, 3)`` vertices per part; 2D gets z = 0.\n"
           "closed\n    Whether each part is a ring. Rings do not repeat their first vertex and need 3 vertices; "
           "open parts need 2.\n"
           "features\n    Feature of each part, non-decreasing from 0. A feature with several parts is multipart; its "
           "rings bound an area by even-odd counting in plan, so a ring inside another is a hole. Defaults to one "
           "feature per part.\n"
           "attributes\n    One row per feature.";
}

// The length function fills both the sequence and the mapping slot, while subscripts go through
// the mapping slot only. CPython keeps pointers into the method and getset tables, so these must
// live as long as the type, as the static arrays do.
void PolylinesClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&polylines_new)});
    slots.push_back({Py_tp_methods, polylines_methods});
    slots.push_back({Py_tp_getset, polylines_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&polylines_repr)});
    slots.push_back({Py_sq_length, reinterpret_cast<void*>(&polylines_len)});
    slots.push_back({Py_mp_length, reinterpret_cast<void*>(&polylines_len)});
    slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&subscript<PolylinesClass>)});
}

}  // namespace orvanta::py
