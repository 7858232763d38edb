// Planned holes over targets and holes moved onto a surface.
#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/blocks/shell.hpp"
#include "orvanta/blocks/surface_grid.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/drillholes/plan.hpp"
#include "orvanta/drillholes/snap.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/elements.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/drillholes/drillholes.hpp"
#include "orvanta/py/drillholes/functions.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/quantity.hpp"

namespace orvanta::py::dh {
namespace {

namespace d = orvanta::drillholes;

// The returned lookup holds a reference, so the grid has to outlive it; both callers keep the grid
// in a local variable for the whole call. Where the surface does not cover (x, y) the result is
// empty.
d::SurfaceLookup lookup_on(const blocks::SurfaceGrid& grid) {
    return [&grid](double x, double y) { return grid.elevation_at(x, y); };
}

// One number for both directions, or exactly two numbers (along, across).
std::pair<double, double> spacing_arg(PyObject* obj) {
    // Bytes are a sequence of character codes, not a pair of spacings.
    check_real_numbers(obj, "spacing");
    double s = 0;
    // A single number serves both directions: 25 gives (25, 25).
    if (try_as_f64(obj, s)) return {s, s};
    if (PySequence_Check(obj)) {
        const Py_ssize_t n = PySequence_Size(obj);
        // A failed size call leaves a Python error set. It is cleared so that the one message at
        // the end is what the caller sees; n is then -1 and skips the pair branch.
        if (n < 0) PyErr_Clear();
        if (n == 2) {
            double pair[2];
            bool ok = true;
            for (Py_ssize_t i = 0; i < 2 && ok; ++i) {
                Ref item = Ref::steal(PySequence_GetItem(obj, i));
                if (!item) {
                    PyErr_Clear();
                    ok = false;
                } else {
                    // Text is refused even if it would read as a number. (50, 25) gives 50 along
                    // and 25 across, while (50, "25") and triples fall through to the error below.
                    ok = !PyUnicode_Check(item.get()) && try_as_f64(item.get(), pair[i]);
                }
            }
            if (ok) return {pair[0], pair[1]};
        }
    }
    raise_invalid("spacing must be a number or (along, across)");
}

// The warning text goes to the host as a C string: a NUL (from a hole name) would silently cut it short.
void warn(const std::string& text) {
    if (text.find('\0') != std::string::npos) raise_host(PyExc_ValueError, "embedded null character");
    // When the host's warning filter turns warnings into errors, PyErr_WarnEx reports failure and
    // check_status passes it on, so callers may not get past this call.
    check_status(PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1));
}

// Converts the plain arguments first, then the targets, finds their height range, has plan_holes
// lay out the holes, and wraps each as a path of two stations, collar and end, with one interval
// along it. Positions follow kPlanned: targets 0, spacing 1, up to offset 6.
Ref planned_drillholes_body(PyObject*, const Args& a) {
    PyObject* topography = a.optional(5);
    if (topography && !MeshClass::is_instance(topography)) raise_argument_type("topography", topography, "Mesh");
    const auto offset = a.given(6) ? to_tuple<2>(a[6], "offset", Reading::Converted) : std::array<double, 2>{0.0, 0.0};
    d::PlanParams p;
    p.rotation = a.given(2) ? to_f64(a[2], "rotation", Reading::Converted) : 0.0;
    p.azimuth = a.given(3) ? to_f64(a[3], "azimuth", Reading::Converted) : 0.0;
    p.dip = a.given(4) ? to_f64(a[4], "dip", Reading::Converted) : 90.0;
    p.offset_along = offset[0];
    p.offset_across = offset[1];
    std::tie(p.spacing_along, p.spacing_across) = spacing_arg(a[1]);

    const Points points = extract_finite_coordinates(a[0]);
    std::vector<std::array<double, 3>> targets(points.begin(), points.end());
    // A block model spans its blocks' full height, not just their centres.
    std::vector<double> elevations;
    // A block 10 high centred at 100 adds corner heights 95 and 105, so the range reaches down to
    // 95; a point at 100 adds just 100.
    if (BlockModelClass::is_instance(a[0])) {
        for (const auto& box : downcast_block_model(a[0], "targets").corners())
            for (const auto& c : box) elevations.push_back(c[2]);
    } else {
        for (const auto& t : targets) elevations.push_back(t[2]);
    }
    // Checked before the scan, which would otherwise leave `top` and `bottom` at their infinite
    // starting values.
    if (elevations.empty()) raise_invalid("targets are empty");
    double top = -std::numeric_limits<double>::infinity(), bottom = std::numeric_limits<double>::infinity();
    for (double z : elevations) {
        if (z > top) top = z;
        if (z < bottom) bottom = z;
    }

    // Lives in this frame because the lookup given to plan_holes refers to it. Without topography
    // `grid` stays empty and plan_holes gets an empty lookup.
    std::optional<blocks::SurfaceGrid> grid;
    if (topography) grid.emplace(downcast_mesh(topography, "topography"));
    const std::vector<d::PlannedHole> holes =
        d::plan_holes(targets, top, bottom, p, grid ? lookup_on(*grid) : d::SurfaceLookup{});
    // Points all at one level have equal top and bottom, so a hole collared there has no length;
    // such targets need a topography above them.
    if (holes.empty()) raise_invalid("no hole reaches below its collar; targets need height or topography above them");
    if (grid) {
        std::size_t off = 0;
        // The surface is asked again at each collar's position to count those it does not cover.
        // These holes are kept and only reported.
        for (const auto& h : holes)
            if (!grid->elevation_at(h.stations[0].x, h.stations[0].y)) ++off;
        if (off > 0) warn(std::to_string(off) + " collars lie off the topography and stay at the targets' top");
    }

    std::vector<std::string> names;
    std::vector<double> from, to;
    d::Drillholes value;
    // The vectors grow together, so row i of the interval table describes hole i: a hole P0001 of
    // length 120 gives FROM 0 and TO 120, the depth of its second station.
    for (const auto& h : holes) {
        names.push_back(h.name);
        from.push_back(0.0);
        to.push_back(h.stations[1].depth);
        value.stations.emplace(h.name, std::vector<d::Station>(h.stations.begin(), h.stations.end()));
    }
    std::vector<columnar::Field> fields{{"HOLE_ID", columnar::utf8(), false},
                                        {"FROM", columnar::float64(), false},
                                        {"TO", columnar::float64(), false}};
    std::vector<columnar::ArrayPtr> columns{columnar::make_utf8_array(names), columnar::make_float64_array(std::move(from)),
                                            columnar::make_float64_array(std::move(to))};
    value.intervals = d::IntervalTable{
        columnar::RecordBatch::make(columnar::make_schema(std::move(fields)), std::move(columns),
                                    static_cast<std::int64_t>(holes.size())),
        "HOLE_ID", "FROM", "TO"};
    value.id_column = "HOLE_ID";
    value.length_unit = resolve_length_unit(std::nullopt);
    return new_drillholes_object(std::move(value));
}

Ref snap_to_surface_body(PyObject*, const Args& a) {
    if (!DrillholesClass::is_instance(a[0])) raise_argument_type("drillholes", a[0], "Drillholes");
    const d::Drillholes& holes = DrillholesClass::value(a[0]);
    const auto column = optional_text_arg(a.optional(2), "column");
    PyObject* surface = a[1];
    // Its kind is checked before any attribute of it is read.
    const bool is_mesh = MeshClass::is_instance(surface);
    if (!is_mesh && !BlockModelClass::is_instance(surface))
        raise_argument_error("surface",
                             "must be a Mesh or a 2D BlockModel, not '" + type_qualname(surface) + "'");

    // Read through the Python attribute so that meshes and block models share one path. A value
    // that is not text, such as None, leaves surface_crs empty.
    Ref crs_attr = check(PyObject_GetAttrString(surface, "crs"));
    std::optional<std::string> surface_crs;
    if (std::string text; try_as_text(crs_attr.get(), text)) surface_crs = std::move(text);
    core::check_same_crs("drill holes", holes.crs, "the surface", surface_crs);

    // `mesh` points either at the caller's mesh or at `built`, which owns the triangulated block
    // model. `built` is declared outside the branch because SurfaceGrid is made from it after the
    // branch ends.
    std::optional<core::Mesh> built;
    const core::Mesh* mesh = nullptr;
    if (is_mesh) {
        mesh = &downcast_mesh(surface, "surface");
    } else {
        if (!column) raise_invalid("a block model surface needs column=");
        const core::BlockModel& model = downcast_block_model(surface, "surface");
        Ref array = column_to_numpy(model.attributes(), *column);
        // NaN marks a cell without an elevation; as null it reaches build_grid_surface as missing,
        // not as a number to triangulate.
        const auto elevations = convert_nan_to_null(extract_f64_vector(array.get(), "column"));
        built.emplace(blocks::build_grid_surface(model, elevations));
        mesh = &*built;
    }
    const blocks::SurfaceGrid grid(*mesh);
    d::SnapResult snapped = d::snap_to_surface(holes.stations, lookup_on(grid));
    if (!snapped.off_surface.empty()) {
        std::string names;
        for (const auto& h : snapped.off_surface) names += (names.empty() ? "" : ", ") + h;
        // Issued before the results are built: if warnings are errors, the call stops here and
        // returns nothing.
        warn(std::to_string(snapped.off_surface.size()) + " holes lie off the surface and keep their elevation: " +
             names);
    }
    Ref report = new_table_object(d::snap_report_table(snapped.report));
    // The values follow the member order of Drillholes. Intervals are carried over unchanged,
    // since a vertical move leaves every depth as it was.
    d::Drillholes moved{holes.id_column, holes.intervals, holes.length_unit, holes.crs, std::move(snapped.stations)};
    Ref result = new_drillholes_object(std::move(moved));
    // PyTuple_Pack takes its own references; the two Refs release theirs on return.
    return check(PyTuple_Pack(2, result.get(), report.get()));
}

constexpr EntryDef kPlanned{
    "planned_drillholes(targets, spacing, *, rotation=0.0, azimuth=0.0, dip=90.0, topography=None, offset=...)\n"
    "--\n\n"
    "Straight holes on a regular collar grid over `targets`, for drilling\n"
    "plans and spacing studies.\n\n"
    "Grid nodes start at the footprint's lowest (along, across) corner, shifted\n"
    "by `offset`. A node becomes a collar when a target lies within half a\n"
    "cell of the hole collared there at the top of the targets; collars then\n"
    "slide along their hole to `topography`, so inclined holes keep their\n"
    "targets. Each hole runs down to the bottom of the targets.\n\n"
    "Parameters\n----------\n"
    "targets : BlockModel, PointSet or array of shape (n, 3)\n"
    "    Ground to drill; a block model spans its blocks' full height.\n"
    "spacing : float or (float, float)\n"
    "    Collar spacing, or (along, across) spacing.\n"
    "rotation : float\n"
    "    Azimuth of the along axis, degrees clockwise from north.\n"
    "azimuth, dip : float\n"
    "    Hole direction in degrees; dip is positive down, 90 vertical.\n"
    "topography : Mesh, optional\n"
    "    Surface the collars sit on; collars off it stay at the targets' top,\n"
    "    with a ``UserWarning``.\n"
    "offset : (float, float)\n"
    "    (along, across) shift of the grid, in meters.\n\n"
    "Returns\n-------\n"
    "Drillholes\n"
    "    Holes ``P0001``, ``P0002``, ... with one interval each, ``FROM`` 0 to\n"
    "    ``TO`` the hole length, so ``composite(length, [])`` cuts them into\n"
    "    composites. Holes collared at or below the bottom are left out.",
    &planned_drillholes_body};

constexpr EntryDef kSnap{
    "snap_to_surface(drillholes, surface, *, column=None)\n--\n\n"
    "Every hole moved vertically with its collar onto `surface`; depths, plan\n"
    "positions and the shape of each path stay the same.\n\n"
    "Parameters\n----------\n"
    "drillholes : Drillholes\n    The holes to move.\n"
    "surface : Mesh or BlockModel\n"
    "    Topography; a 2D block model is triangulated through its cell centres.\n"
    "column : str, optional\n    Elevation column of a block-model surface; ignored for a mesh.\n\n"
    "Returns\n-------\n(Drillholes, Table)\n"
    "    The moved holes and one report row per hole (hole, z_before, z_after,\n"
    "    shift). Holes off the surface keep their elevation, with a\n"
    "    ``UserWarning`` naming them.",
    &snap_to_surface_body};

// Python function objects keep a pointer to their definition, so these have static storage instead
// of being built per call.
PyMethodDef planned_def = method_def<kPlanned>("planned_drillholes");
PyMethodDef snap_def = method_def<kSnap>("snap_to_surface");

}  // namespace

// The definitions have internal linkage, so these accessors are how add_drillhole_api reaches
// them.
PyMethodDef* planned_drillholes_function() { return &planned_def; }
PyMethodDef* snap_to_surface_function() { return &snap_def; }

}  // namespace orvanta::py::dh
