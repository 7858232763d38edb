/*
 * Exposes drill holes to Python: collar, survey and interval tables become one C++ value, holding
 * the stations of each hole and the optional interval table, inside a Python object. The
 * attributes and views read that value and return new objects. The longer computations run with
 * the interpreter lock released, between argument conversion and the wrapping of results, so
 * Python objects are touched only while the lock is held. Two functions at the end let other
 * bindings read station points or move holes through a local grid.
 */
#include "orvanta/py/drillholes/drillholes.hpp"
#include "orvanta/py/containers/drillhole_stations.hpp"
#include "orvanta/drillholes/local_grid_copy.hpp"

#include <cmath>
#include <limits>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/point_set.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/drillholes/hole_tables.hpp"
#include "orvanta/drillholes/mesh_intervals.hpp"
#include "orvanta/blocks/solid.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/drillholes/functions.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"

namespace orvanta::py::dh {
namespace {

namespace d = orvanta::drillholes;
using d::Drillholes;

std::vector<std::string> text_list_arg(PyObject* obj, std::string_view name) {
    std::vector<std::string> out;
    for (const Ref& item : arg_sequence(obj, name)) out.push_back(text_arg(item.get(), name));
    return out;
}

double float_arg(PyObject* obj, std::string_view name) {
    double v = 0;
    if (!try_as_f64(obj, v))
        raise_wrong_kind(name, obj, "a number");
    return v;
}

// A length rule: a number or a text with a unit (None refused by the binding layer), in `unit`.
double length_rule_arg(PyObject* obj, const std::optional<std::string>& unit, std::string_view name) {
    return quantity_in_unit(Quantity::extract(obj, name), unit, name);
}

std::vector<core::Vec3> to_core_points(std::vector<std::array<double, 3>>&& p) {
    return std::vector<core::Vec3>(p.begin(), p.end());
}

// Row i of `table` must describe point i. The coordinate system and length unit are copied from
// the holes afterwards, because make receives only points and table and the result would otherwise
// lose them.
Ref point_set_result(const Drillholes& dh, std::vector<std::array<double, 3>>&& points, columnar::RecordBatch table) {
    core::PointSet ps = core::PointSet::make(to_core_points(std::move(points)), std::move(table));
    ps.crs = dh.crs;
    ps.length_unit = dh.length_unit;
    return new_point_set_object(std::move(ps));
}

// ---- construction ----

PyObject* drillholes_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // An exception leaving a noexcept function ends the process, so the whole body, including
    // argument errors, runs inside run_entry.
    return run_entry([&] {
        // Parsed on the first call and kept for later ones. The numbers used with `a` below are
        // positions in this signature: collar 0, survey 1, intervals 2, hole 3, up to length_unit
        // 14.
        static const Signature sig = Signature::parse(DrillholesClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        // The fallback applies only when the argument was left out. These fallbacks repeat the
        // defaults shown in doc(), so the two have to change together.
        auto text_or = [&](std::size_t i, const char* name, const char* fallback) {
            return a.given(i) ? text_arg(a[i], name) : std::string(fallback);
        };
        const std::string hole = text_or(3, "hole", "HOLE_ID");
        const d::CollarColumns collar_names{hole, text_or(4, "x", "X"), text_or(5, "y", "Y"), text_or(6, "z", "Z")};
        // An omitted dip and an explicit None differ: the first selects the column DIP, the second
        // leaves the dip column unset, as when the table has only inclinations. That is why the
        // signature shows `dip=...` without a default.
        d::SurveyColumns survey_names{hole, text_or(7, "at", "DEPTH"), text_or(8, "azimuth", "AZIMUTH"),
                                      a.given(9) ? optional_text_arg(a[9], "dip") : std::optional<std::string>("DIP"),
                                      optional_text_arg(a.optional(10), "inclination")};
        const std::string from = text_or(11, "from_", "FROM");
        const std::string to = text_or(12, "to", "TO");
        const std::string method_text = text_or(13, "method", "minimum_curvature");
        const auto length_unit = optional_text_arg(a.optional(14), "length_unit");

        // The name is resolved before the tables are read, so a misspelt method fails without the
        // cost of extracting them.
        const auto method = d::desurvey_method_from_name(method_text);
        if (!method)
            raise_invalid("method must be minimum_curvature, tangential or balanced_tangential, got " + method_text);
        const columnar::RecordBatch collar = extract_attribute_table(a[0]);
        const columnar::RecordBatch survey = extract_attribute_table(a[1]);
        const std::vector<d::Collar> collars = d::read_collars(collar, collar_names);
        const d::SurveyMap surveys = d::read_surveys(survey, survey_names);
        Drillholes value;
        d::DeepestEndMap deepest;
        // Without intervals the map of deepest ends stays empty and the desurvey works from
        // collars and surveys alone. With them, it also learns how deep each hole's intervals
        // reach.
        if (a.optional(2)) {
            value.intervals = d::IntervalTable{extract_attribute_table(a[2]), hole, from, to};
            deepest = d::read_deepest_ends(value.intervals->table, hole, to);
        }
        {
            // Everything used in this block is already a C++ value. The braces take the lock back
            // before alloc_with creates a Python object, which needs it.
            ReleaseGil unlocked;
            value.stations = d::desurvey_collars(collars, surveys, deepest, *method);
        }
        value.id_column = hole;
        value.length_unit = resolve_length_unit(length_unit);
        // Allocation goes through the `type` that Python passed in, so calling a subclass gives an
        // instance of that subclass.
        return Ref::steal(DrillholesClass::alloc_with(type, std::move(value)));
    });
}

// ---- attributes ----

Ref length_unit_get(PyObject* self) { return host_optional_text(DrillholesClass::value(self).length_unit); }
Ref crs_get(PyObject* self) { return host_optional_text(DrillholesClass::value(self).crs); }
// Names come out in the iteration order of `stations`, the same order drillhole_station_points
// uses. PyList_SetItem takes over the reference it is given, hence release(): keeping the Ref as
// owner would free the text twice.
Ref holes_get(PyObject* self) {
    const auto& stations = DrillholesClass::value(self).stations;
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(stations.size())));
    Py_ssize_t i = 0;
    for (const auto& entry : stations) PyList_SetItem(list.get(), i++, host_text(entry.first).release());
    return list;
}
Ref interval_columns_get(PyObject* self) {
    const auto& iv = DrillholesClass::value(self).intervals;
    if (!iv) return Ref::borrow(Py_None);
    Ref h = host_text(iv->hole), f = host_text(iv->from), t = host_text(iv->to);
    return check(PyTuple_Pack(3, h.get(), f.get(), t.get()));
}

Py_ssize_t drillholes_len(PyObject* self) noexcept {
    return static_cast<Py_ssize_t>(DrillholesClass::value(self).stations.size());
}

PyObject* drillholes_repr(PyObject* self) noexcept {
    return run_entry([&] {
        const Drillholes& dh = DrillholesClass::value(self);
        std::string text = d::drillholes_repr(dh);
        if (dh.intervals) text += format_column_listing(dh.intervals->table);
        return host_text(text);
    });
}

// ---- views ----

Ref paths_body(PyObject* self, const Args&) { return new_table_object(d::paths_table(DrillholesClass::value(self))); }

Ref at_body(PyObject* self, const Args& a) {
    const std::vector<std::string> holes = text_list_arg(a[0], "holes");
    const std::vector<double> depths = extract_finite_f64_vector(a[1], "depths");
    // Names and depths are paired by position: holes A, B with depths 10, 25 ask for A at 10 and B
    // at 25, giving a 2 by 3 matrix. Unequal counts are refused before the lookup.
    check_value_count(holes.size(), depths.size(), "depths");
    const auto points = d::locate_hole_depth(DrillholesClass::value(self).stations, holes, depths);
    RowMatrix rows;
    rows.reserve(points.size());
    for (const auto& p : points) rows.push_back({p[0], p[1], p[2]});
    return rows_to_numpy_matrix_from_slice(rows);
}

Ref samples_body(PyObject* self, const Args&) {
    const Drillholes& dh = DrillholesClass::value(self);
    d::IntervalSamples s = d::interval_midpoints(dh);
    // s.rows holds the row numbers of the intervals that got a midpoint, in the order of s.points.
    // Taking just these rows keeps table and points aligned: if row 1 has no collar, rows 0 and 2
    // are taken.
    columnar::RecordBatch table = columnar::take(dh.intervals->table, s.rows);
    return point_set_result(dh, std::move(s.points), std::move(table));
}

// Positions follow the signature in kComposite, from length 0 to categories 6. Inserting an
// argument in the middle there shifts the later numbers here.
Ref composite_body(PyObject* self, const Args& a) {
    const Drillholes& dh = DrillholesClass::value(self);
    d::CompositeRequest rq;
    rq.grades = text_list_arg(a[1], "grades");
    if (a.optional(2)) rq.domain = text_arg(a[2], "domain");
    const std::string residual = a.given(4) ? text_arg(a[4], "residual") : "keep";
    if (a.given(5)) rq.min_fraction = float_arg(a[5], "min_fraction");
    if (a.given(6)) rq.categories = text_list_arg(a[6], "categories");
    // None becomes an infinite length, so no composite fills up before its domain run ends and
    // each run gives one composite. A text length is converted into the holes' own unit.
    rq.length = a.optional(0) ? extract_quantity_in_unit(a[0], dh.length_unit, "length")
                              : std::numeric_limits<double>::infinity();
    rq.residual = d::residual_rule_from_name(residual);
    // The interval table's columns are read before the targets are converted, so a missing column
    // is reported before a target table that cannot be read.
    const d::CompositeColumns columns = d::read_composite_columns(dh, rq);
    if (a.optional(3)) rq.targets = extract_attribute_table(a[3]);
    // A small length can ask for far more rows than the interval table has, so the memory need is
    // estimated before the work starts. With targets this estimate is skipped.
    if (!rq.targets) {
        // Each composite carries its hole, domain and per-grade sums while it is built, then a row.
        const double count = d::composite_count_bound(columns, rq.length);
        // With two grades and one category this gives 320 + 24 x 3 = 392 per composite, so a bound
        // of 1,000,000 composites asks for 392,000,000. Working in double keeps a huge count from
        // overflowing an integer.
        const double per = 320.0 + 24.0 * static_cast<double>(rq.grades.size() + rq.categories.size());
        check_available_memory(count * per, "compositing at length " + plain_number(rq.length) + " (up to " +
                                                plain_number(std::ceil(count)) + " composites)");
    }
    d::PointTable out;
    {
        ReleaseGil unlocked;
        out = d::composite_table(dh, rq, columns);
    }
    return point_set_result(dh, std::move(out.points), std::move(out.table));
}

// Positions follow kRuns, from grade 0 to edge 6. The cutoff is converted last because its unit
// depends on the grade column, which has to be known first.
Ref runs_body(PyObject* self, const Args& a) {
    const Drillholes& dh = DrillholesClass::value(self);
    d::RunRequest rq;
    if (a.optional(0)) rq.grade = text_arg(a[0], "grade");
    if (a.optional(2)) rq.category = text_arg(a[2], "category");
    if (a.given(3)) rq.ore = text_list_arg(a[3], "ore");
    if (a.given(4)) rq.min_length = length_rule_arg(a[4], dh.length_unit, "min_length");
    if (a.given(5)) rq.max_dilution = length_rule_arg(a[5], dh.length_unit, "max_dilution");
    if (a.given(6)) rq.edge = length_rule_arg(a[6], dh.length_unit, "edge");
    if (a.optional(1)) {
        std::optional<std::string> grade_unit;
        if (rq.grade && dh.intervals && dh.intervals->table.index_of(*rq.grade))
            grade_unit = column_unit(dh.intervals->table, *rq.grade);
        const double cutoff = extract_quantity_in_unit(a[1], grade_unit, "cutoff");
        // A NaN cutoff would compare false with every grade and an infinite one would put all
        // finite grades on one side, so neither can separate ore from waste.
        if (!std::isfinite(cutoff)) raise_invalid("cutoff must be a finite number");
        rq.cutoff = cutoff;
    }
    columnar::RecordBatch table;
    {
        ReleaseGil unlocked;
        table = d::runs_table(dh, rq);
    }
    return new_table_object(std::move(table));
}

Ref mesh_intervals_body(PyObject* self, const Args& a) {
    if (!MeshClass::is_instance(a[0])) raise_argument_type("mesh", a[0], "Mesh");
    const double step = a.given(1) ? float_arg(a[1], "step") : 1.0;
    // The defaults repeat the signature in kMeshIntervals. With them, a crossing bracketed by one
    // step of 1.0 needs seven halvings to get within 0.01, since 1/64 is about 0.016 and 1/128
    // about 0.008.
    const double tolerance = a.given(2) ? float_arg(a[2], "tolerance") : 0.01;
    const Drillholes& dh = DrillholesClass::value(self);
    const MeshPayload& mesh = MeshClass::value(a[0]);
    // Inside and outside mean something only when holes and mesh share coordinates, so a mismatch
    // is refused before any path is sampled.
    core::check_same_crs("drill holes", dh.crs, "the mesh", mesh.mesh.crs);
    // Held for the whole run, so the solid outlives the workers whatever happens to the mesh object.
    const std::shared_ptr<const blocks::Solid> solid = mesh.solid;
    if (!solid) raise_invalid("mesh is not closed; this needs a solid");
    columnar::RecordBatch table;
    {
        ReleaseGil unlocked;
        // The test runs without the interpreter lock, so it may call only C++ code. Capturing
        // `solid` by reference is enough because this frame holds it until the table is done.
        table = d::mesh_intervals_table(dh, step, tolerance,
                                        [&solid](const std::array<double, 3>& p) { return solid->contains(p); });
    }
    return new_table_object(std::move(table));
}

// `$self` is not counted in the argument positions a body uses, so in kAt below `holes` is 0 and
// `depths` is 1.
constexpr EntryDef kPaths{"paths($self)\n--\n\nDesurveyed stations: hole (named as in the constructor), depth, x, y, z.",
                          &paths_body};
constexpr EntryDef kAt{"at($self, holes, depths)\n--\n\n`(n, 3)` positions at measured `depths` down `holes`, e.g. contacts.",
                       &at_body};
constexpr EntryDef kSamples{"samples($self)\n--\n\nInterval midpoints with every interval column; intervals of holes\n"
                            "without a collar are dropped.",
                            &samples_body};
constexpr EntryDef kComposite{
    "composite($self, length, grades, *, domain=None, intervals=None, residual=\"keep\", min_fraction=0.5, "
    "categories=...)\n--\n\n"
    "Length-weighted composites located at their midpoints. They never cross a\n"
    "change of `domain`; composites with none of the grades sampled are dropped.\n"
    "Each grade comes with its sampled length `<grade>_length`, so the sum of\n"
    "grade x `<grade>_length` equals the input metal; `length` also counts\n"
    "unsampled ground. The hole column keeps its constructor name and is followed\n"
    "by `from`, `to` and `length`.\n\n"
    "Parameters\n----------\n"
    "length : float, str or None\n    Composite length in the holes' unit, or a text such as \"2 m\"; None gives\n"
    "    one composite per run of `domain`.\n"
    "grades : sequence of str\n    Numeric columns averaged over the length that carries a value.\n"
    "domain : str, optional\n    Column whose changes composites never cross.\n"
    "intervals : table, optional\n    Target intervals (hole, from and to named as in the constructor); ground\n"
    "    outside them is left out.\n"
    "residual : {\"keep\", \"drop\", \"merge\"}\n    What happens to a run's tail shorter than `min_fraction` x `length`.\n"
    "min_fraction : float\n    The tail length, as a fraction of `length`, below which `residual` applies.\n"
    "categories : sequence of str\n    Categorical columns composited to the label covering the most length.",
    &composite_body};
// `...` marks defaults that RunRequest supplies: runs_body sets those fields only when the
// argument is given.
constexpr EntryDef kRuns{
    "runs($self, grade, *, cutoff=None, category=None, ore=..., min_length=..., max_dilution=..., edge=...)\n--\n\n"
    "Ore and waste runs down each hole. The runs partition the samples: the sum\n"
    "of grade x length equals the sample metal. The rules apply in the order\n"
    "internal dilution, edge dilution, minimum length. Samples missing the grade\n"
    "are left out as unsampled ground and samples missing the category are waste;\n"
    "gaps are skipped, not bridged.\n\n"
    "Parameters\n----------\n"
    "grade : str or None\n    Numeric grade column; None only together with `category`.\n"
    "cutoff : float or str, optional\n    In the grade's unit: ore at or above it without `category`; always the\n"
    "    grade a run must keep when it takes in internal dilution.\n"
    "category : str, optional\n    Column whose values flag ore samples.\n"
    "ore : sequence of str\n    The values of `category` that mean ore.\n"
    "min_length, max_dilution, edge : float or str\n    Minimum run span, largest waste span taken into ore, and waste taken into\n"
    "    ore at each edge, in the holes' length unit (default 0).\n\n"
    "Returns\n-------\nTable\n    hole, from, to, length (sampled), the grade (when given) and ore.",
    &runs_body};
constexpr EntryDef kMeshIntervals{
    "mesh_intervals($self, mesh, *, step=1.0, tolerance=0.01)\n--\n\n"
    "Splits each hole's path against a closed `mesh`, wherever it crosses\n"
    "the surface.\n\n"
    "The path is sampled every `step` of depth and a crossing between two\n"
    "samples is bisected down to `tolerance`; a boundary crossed more than\n"
    "once within one `step` is missed. Every depth down every hole falls in\n"
    "exactly one row, so piping the result through `merge_intervals` splits\n"
    "assays exactly at the mesh instead of at a logged contact.\n\n"
    "Parameters\n----------\n"
    "mesh : Mesh\n    A closed mesh, such as an ore-body solid.\n"
    "step : float\n    Sampling step down each hole, in the holes' depth unit.\n"
    "tolerance : float\n    Depth to which each crossing is refined.\n\n"
    "Returns\n-------\nTable\n"
    "    The hole (named as in the constructor), FROM, TO and INSIDE, one row\n"
    "    per run, holes in order and each hole's runs from the collar down to\n"
    "    its last station.",
    &mesh_intervals_body};

// Python keeps pointers into this table for as long as the type lives, so it has static storage.
// The row of nulls marks the end.
PyMethodDef methods[] = {
    method_def<kPaths>("paths"),   method_def<kAt>("at"),     method_def<kSamples>("samples"),
    method_def<kComposite>("composite"), method_def<kRuns>("runs"),
    method_def<kMeshIntervals>("mesh_intervals"), {nullptr, nullptr, 0, nullptr},
};

// The null in the setter position makes each attribute read-only, so assigning to it from Python
// raises an error.
PyGetSetDef getset[] = {
    {"length_unit", &getter<length_unit_get>, nullptr,
     "Unit of the coordinates and depths, such as ``m`` or ``ft``; None\nwhen not declared.", nullptr},
    {"crs", &getter<crs_get>, nullptr, nullptr, nullptr},
    {"holes", &getter<holes_get>, nullptr, nullptr, nullptr},
    {"interval_columns", &getter<interval_columns_get>, nullptr,
     "Hole, from and to column names of the interval table, if one was given.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The first line is more than help: drillholes_new parses it as its signature. Keep the order of
// names in step with the numbers used there, and keep the `--` line that closes the signature.
const char* DrillholesClass::doc() {
    return "Drillholes(collar, survey, intervals=None, *, hole=\"HOLE_ID\", x=\"X\", y=\"Y\", z=\"Z\", at=\"DEPTH\", "
           "azimuth=\"AZIMUTH\", dip=..., inclination=None, from_=\"FROM\", to=\"TO\", method=\"minimum_curvature\", "
           "length_unit=None)\n--\n\n"
           "Collar, survey and interval tables desurveyed by `method`:\n"
           "`\"minimum_curvature\"` (circular arcs), `\"tangential\"` (each survey's\n"
           "direction holds down to the next) or `\"balanced_tangential\"` (half of\n"
           "each segment along each end's direction). Survey angles are `azimuth`\n"
           "(clockwise from north) and either `dip` (degrees below horizontal) or\n"
           "`inclination` (degrees from vertical); holes without survey are vertical.";
}

// The length slot gives len() and also decides truth tests when no boolean slot is set, so an
// object without holes then counts as false.
void DrillholesClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&drillholes_new)});
    slots.push_back({Py_tp_methods, methods});
    slots.push_back({Py_tp_getset, getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&drillholes_repr)});
    slots.push_back({Py_sq_length, reinterpret_cast<void*>(&drillholes_len)});
}

void add_drillhole_api(PyObject* module) {
    add_module_function(module, planned_drillholes_function());
    add_module_function(module, snap_to_surface_function());
    DrillholesClass::add_to(module);
    add_module_function(module, merge_intervals_function());
    add_module_function(module, check_drillholes_function());
    add_module_function(module, fix_drillholes_function());
}

}  // namespace orvanta::py::dh

namespace orvanta::py {

// nullopt means the object is not a Drillholes, which lets a caller try other kinds; an empty
// vector means it is one but has no stations. Points run hole by hole, without the hole names.
std::optional<std::vector<core::Vec3>> drillhole_station_points(PyObject* obj) {
    if (!dh::DrillholesClass::is_instance(obj)) return std::nullopt;
    std::vector<core::Vec3> out;
    for (const auto& [hole, stations] : dh::DrillholesClass::value(obj).stations)
        for (const auto& s : stations) out.push_back({s.x, s.y, s.z});
    return out;
}

// Returns nullopt for other objects. The coordinate system is checked before any coordinate
// changes, and the source object stays as it was since the moved holes go into a new one. Going
// forward the grid's crs is handed to the result; going back none is passed.
std::optional<Ref> move_drillholes_through_grid(PyObject* obj, const core::LocalGrid& grid, bool forward) {
    if (!dh::DrillholesClass::is_instance(obj)) return std::nullopt;
    const drillholes::Drillholes& holes = dh::DrillholesClass::value(obj);
    grid.check_crs(holes.crs, forward);
    return dh::new_drillholes_object(
        drillholes::apply_to_drillholes(holes, grid, forward, forward ? grid.crs : std::nullopt));
}

}  // namespace orvanta::py
