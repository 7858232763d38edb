/*
 * Exposes triangulated meshes and their validation reports to Python. A mesh object holds a
 * payload: the mesh, a solid where one could be built, and a shared cell that gets a distance tree
 * on first use. Method bodies read their arguments with the interpreter held, run the longer
 * geometry work with it released, and wrap the outcome in new objects, leaving the mesh itself
 * unchanged. Results with new geometry get a fresh payload, while those that differ only in
 * columns share the solid and a finished tree. The last function registers the classes and related
 * geometry functions.
 */
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/args/host_values.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <mutex>

#include "orvanta/blocks/mesh_boolean.hpp"
#include "orvanta/blocks/solid.hpp"
#include "orvanta/blocks/plan_surface.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/py/containers/block_classes.hpp"
#include "orvanta/py/containers/block_surfaces.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/elements.hpp"
#include "orvanta/py/args/enums.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/docs.hpp"
#include "orvanta/py/containers/polygon_selector.hpp"
#include "orvanta/py/containers/polylines.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/containers/surfaces.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

#define ORVANTA_MESH_BOOLEAN_DOC                                                                                      \
    "Both meshes must be closed and agree in CRS and length unit where both declare one. Points closer than 1e-9 of " \
    "the size of both meshes weld together. The result is a closed mesh with the union of both meshes' face and "    \
    "vertex columns (nulls where a mesh lacks one and on vertices made where the surfaces cross); where faces lie "  \
    "in one plane facing the same way the first mesh's face is kept. Empty when nothing is kept. "

// A write-once cell: the first caller builds while later ones wait on the once flag; none of them
// holds the interpreter meanwhile, so a build never waits on Python.
struct MeshDistanceCache {
    std::once_flag once;
    // Lets wrap_mesh_result ask whether the cell is finished without waiting, which a once flag
    // alone can't tell.
    std::atomic<bool> filled{false};
    std::shared_ptr<const blocks::MeshDistanceTree> tree;
    // Has a meaning only while `tree` is null after a fill: it is then the reason why the build
    // failed.
    std::string error;

    // Returns once the cell is filled, whichever thread did the work. Calling it again is cheap,
    // as the once flag is already spent.
    void fill(const core::Mesh& mesh) {
        std::call_once(once, [&] {
            try {
                tree = std::make_shared<const blocks::MeshDistanceTree>(mesh);
            } catch (const Error& e) {
                // The failure is stored, not thrown: an exception leaving call_once would keep the
                // flag unspent, and each later call would build and fail again. An exception of
                // another type does leave, and the next caller then tries anew.
                error = e.display();
            }
            // Pairs with the acquire load in wrap_mesh_result: a reader that sees true also sees
            // the finished tree and error text.
            filled.store(true, std::memory_order_release);
        });
    }
};

// Makes the payload for new geometry. The solid is built at once, the distance tree only when a
// distance is first asked for.
MeshPayload mesh_payload_from_mesh(core::Mesh&& mesh) {
    std::shared_ptr<const blocks::Solid> solid;
    // An open mesh skips the attempt and keeps a null solid, which solid_of later turns into an
    // error.
    if (mesh.closed()) {
        try {
            solid = std::make_shared<const blocks::Solid>(blocks::Solid::from_mesh(mesh));
        } catch (const Error&) {
            // A mesh without a solid simply refuses the questions that need one.
        }
    }
    return MeshPayload{std::move(mesh), std::move(solid), std::make_shared<MeshDistanceCache>()};
}

// For results with the same vertices and triangles as `source`, such as a mesh with one more
// column. The solid and a finished tree, or its stored error, are shared instead of rebuilt. With
// other geometry, `contains` and `distance` would go on answering for the old shape.
MeshPayload wrap_mesh_result(const MeshPayload& source, core::Mesh&& mesh) {
    // A cell still being filled is not waited for: the copy starts empty and builds on its own.
    auto cache = std::make_shared<MeshDistanceCache>();
    const MeshDistanceCache& from = *source.distance;
    if (from.filled.load(std::memory_order_acquire)) {
        cache->tree = from.tree;
        cache->error = from.error;
        // No other thread can reach the new cell yet, so no ordering is needed here.
        cache->filled.store(true, std::memory_order_relaxed);
        // Spends the once flag on an empty build. Without it, the first `fill` on the copy would
        // build the tree a second time.
        std::call_once(cache->once, [] {});
    }
    return MeshPayload{std::move(mesh), source.solid, std::move(cache)};
}

namespace {

using core::Mesh;

// The reference points into the Python object and is good only while that object lives.
const Mesh& mesh_of(PyObject* self) { return MeshClass::value(self).mesh; }

PyObject* mesh_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return run_entry([&] {
        // The indexes below follow the docstring's signature: vertices 0, triangles 1, crs 2,
        // length_unit 3.
        static const Signature sig = Signature::parse(MeshClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        auto crs = optional_text_arg(a.optional(2), "crs");
        auto unit = optional_text_arg(a.optional(3), "length_unit");
        std::vector<core::Vec3> vertices = to_vec3(extract_finite_coordinates(a[0]));
        std::vector<core::Triangle> triangles = collect_triangle_index_rows(a[1], "triangles");
        Mesh mesh = Mesh::make(std::move(vertices), std::move(triangles));
        mesh.crs = std::move(crs);
        mesh.length_unit = resolve_length_unit(unit);
        // For a closed mesh the solid is built here, so its cost falls on construction and not on
        // the first `contains`.
        return Ref::steal(MeshClass::alloc_with(type, mesh_payload_from_mesh(std::move(mesh))));
    });
}

Ref mesh_coords_get(PyObject* self) { return points_to_numpy_array(mesh_of(self).vertices()); }
Ref triangles_get(PyObject* self) {
    const auto& t = mesh_of(self).triangles();
    std::vector<std::int64_t> flat;
    flat.reserve(t.size() * 3);
    // Triangles (0, 1, 2) and (0, 2, 3) become 0, 1, 2, 0, 2, 3, which the reshape turns into two
    // rows of three.
    for (const auto& tri : t) flat.insert(flat.end(), tri.begin(), tri.end());
    Ref arr = numpy_from_i64(std::move(flat));
    // The row count is given outright, so a mesh without triangles yields shape (0, 3).
    return check(PyObject_CallMethod(arr.get(), "reshape", "(ii)", static_cast<int>(t.size()), 3));
}
Ref mesh_bounds_get(PyObject* self) { return points_bounds(mesh_of(self).vertices()); }
Ref mesh_crs_get(PyObject* self) { return host_optional_text(mesh_of(self).crs); }
Ref mesh_length_unit_get(PyObject* self) { return host_optional_text(mesh_of(self).length_unit); }
Ref is_closed_get(PyObject* self) { return Ref::borrow(mesh_of(self).closed() ? Py_True : Py_False); }
Ref area_get(PyObject* self) { return check(PyFloat_FromDouble(mesh_of(self).area())); }
Ref volume_get(PyObject* self) { return check(PyFloat_FromDouble(mesh_of(self).volume())); }
Ref vertex_attributes_get(PyObject* self) { return new_table_object(mesh_of(self).vertex_attributes()); }
Ref face_attributes_get(PyObject* self) { return new_table_object(mesh_of(self).face_attributes()); }

Ref with_vertex_column_body(PyObject* self, const Args& a) {
    const std::string name = text_arg(a[0], "name");
    const Mesh& m = mesh_of(self);
    // The vertex count goes along because a vertex column needs one value per vertex.
    auto values = extract_column_values(a[1], m.vertices().size());
    // Adding a column moves nothing, so the source's solid and distance tree stay right for the
    // result.
    return MeshClass::new_object(wrap_mesh_result(MeshClass::value(self), m.with_vertex_column(name, std::move(values))));
}

Ref with_face_column_body(PyObject* self, const Args& a) {
    const std::string name = text_arg(a[0], "name");
    const Mesh& m = mesh_of(self);
    // Counted by triangles here, where the vertex variant counts vertices.
    auto values = extract_column_values(a[1], m.triangles().size());
    return MeshClass::new_object(wrap_mesh_result(MeshClass::value(self), m.with_face_column(name, std::move(values))));
}

Ref mesh_to_crs_body(PyObject* self, const Args& a) {
    const std::string target = text_arg(a[0], "target");
    // The vertices move, so the result goes through new_mesh_object and takes neither solid nor
    // tree from this mesh.
    return new_mesh_object(mesh_of(self).to_crs(target));
}

Ref mesh_to_length_unit_body(PyObject* self, const Args& a) {
    const std::string unit = text_arg(a[0], "unit");
    auto crs = optional_text_arg(a.optional(1), "crs");
    return new_mesh_object(mesh_of(self).to_length_unit(unit, std::move(crs)));
}

// Shared by `validate` and `repair`; the 0.0 for a missing argument has to agree with the default
// in both signatures.
double tolerance_arg(const Args& a, std::size_t i) { return a.given(i) ? to_f64(a[i], "tolerance", Reading::Converted) : 0.0; }

Ref validate_body(PyObject* self, const Args& a) {
    const double tolerance = tolerance_arg(a, 0);
    const Mesh& m = mesh_of(self);
    // The optional lets the report be made inside the unlocked scope and still be there after it.
    // The bodies that return a Mesh or Polylines from such a scope do the same.
    std::optional<core::MeshReport> report;
    {
        ReleaseGil unlocked;
        report.emplace(m.validate(tolerance));
    }
    // Creates a Python object, so it has to wait until the interpreter is held again.
    return new_mesh_report_object(std::move(*report));
}

Ref repair_body(PyObject* self, const Args& a) {
    const double tolerance = tolerance_arg(a, 0);
    const Mesh& m = mesh_of(self);
    std::optional<Mesh> out;
    {
        ReleaseGil unlocked;
        out.emplace(m.repair(tolerance));
    }
    return new_mesh_object(std::move(*out));
}

// Takes no tolerance: holes are closed on the mesh as it stands, and the filled copy gets a
// payload of its own, with a solid if it is now closed.
Ref fill_holes_body(PyObject* self, const Args&) {
    const Mesh& m = mesh_of(self);
    std::optional<Mesh> out;
    {
        ReleaseGil unlocked;
        out.emplace(m.fill_holes());
    }
    return new_mesh_object(std::move(*out));
}

// Reads exactly three numbers, for points, normals and block sizes. `name` is the argument's name
// for the error text: (1, 2) given as `origin` is refused for its length 2 before an item is
// converted.
core::Vec3 triple_arg(PyObject* obj, std::string_view name) {
    check_real_numbers(obj, name);
    auto wrong_length = [&](Py_ssize_t n) {
        raise_argument_error(name, "expected a sequence of length 3, but got one of length " + std::to_string(n));
    };
    // The length is compared before any item is read; a claimed one before it is weighed against memory.
    if (const Py_ssize_t claimed = claimed_length(obj); claimed >= 0 && claimed != 3) wrong_length(claimed);
    // A negative claim passes the test above, so the length is settled here, still before the
    // first item is read.
    const Py_ssize_t n = checked_sequence_length(obj, name);
    if (n != 3) wrong_length(n);
    core::Vec3 out;
    for (int i = 0; i < 3; ++i) out[i] = to_f64(sequence_item(obj, i, name).get(), name, Reading::Converted);
    return out;
}

constexpr const char* kNeedsSolid = "mesh is not closed; this needs a solid";

// The gate for bodies that need an inside: `contains`, `proportion` and signed `distance`. The
// solid is null for an open mesh and also for a closed one whose solid could not be built. Callers
// fetch the reference before they release the interpreter, so the refusal is raised while it is
// held.
const blocks::Solid& solid_of(PyObject* self) {
    const auto& solid = MeshClass::value(self).solid;
    if (!solid) raise_invalid(kNeedsSolid);
    return *solid;
}

// Runs item(i) for every i in [0, n) on the worker pool; each item writes only its own slot.
template <class F>
void for_each_point(std::size_t n, std::size_t grain, F&& item) {
    // A range is split only while it is longer than `grain`. A small grain, such as 16 for winding
    // numbers, spreads costly items evenly; a large one, such as 1024 for `contains`, keeps the
    // scheduling cost low for cheap items.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) item(i);
    });
}

// Goes through 64-bit integers and lets NumPy convert: 0 becomes False, anything else True.
Ref bool_array(const std::vector<std::uint8_t>& flags) {
    Ref arr = numpy_from_u64(std::vector<std::uint64_t>(flags.begin(), flags.end()));
    return check(PyObject_CallMethod(arr.get(), "astype", "s", "bool"));
}

Ref f64_array(std::vector<double>&& out) {
    // Taken before the move, which leaves the vector without its size.
    const auto n = static_cast<Py_ssize_t>(out.size());
    return numpy_from_f64(std::move(out), {n});
}

Ref contains_body(PyObject* self, const Args& a) {
    const Mesh& m = mesh_of(self);
    check_same_length_unit_and_crs(m.length_unit, m.crs, a[0], "mesh vertices", "points");
    const Points pts = extract_finite_coordinates(a[0]);
    const blocks::Solid& solid = solid_of(self);
    // One byte per point and not std::vector<bool>, whose packed bits would make neighbouring
    // results share memory between threads.
    std::vector<std::uint8_t> out(pts.size());
    {
        ReleaseGil unlocked;
        for_each_point(pts.size(), 1024, [&](std::size_t i) { out[i] = solid.contains(pts[i]); });
    }
    return bool_array(out);
}

Ref winding_number_body(PyObject* self, const Args& a) {
    const Mesh& m = mesh_of(self);
    const Points pts = extract_finite_coordinates(a[0]);
    std::vector<double> out(pts.size());
    {
        ReleaseGil unlocked;
        // Works on the mesh and not on its solid, so an open mesh gets an answer as well.
        for_each_point(pts.size(), 16, [&](std::size_t i) { out[i] = blocks::mesh_winding_number(m, pts[i]); });
    }
    return f64_array(std::move(out));
}

// Fills the shared cell on the first call for this mesh and reads the tree from it later. The sign
// comes from a separate inside test against the solid, as the tree only gives the length.
Ref distance_body(PyObject* self, const Args& a) {
    const bool signed_ = a.given(1) ? to_bool(a[1], "signed", Reading::Converted) : false;
    const MeshPayload& payload = MeshClass::value(self);
    const Mesh& m = payload.mesh;
    check_same_length_unit_and_crs(m.length_unit, m.crs, a[0], "mesh vertices", "points");
    const Points pts = extract_finite_coordinates(a[0]);
    // Held across the unlocked build, so the cell outlives this call whatever the object does.
    const std::shared_ptr<MeshDistanceCache> cache = payload.distance;
    {
        ReleaseGil unlocked;
        cache->fill(m);
    }
    // Needs no lock: once `fill` has returned, the tree and the error are complete and are not
    // written again.
    const std::shared_ptr<const blocks::MeshDistanceTree> tree = cache->tree;
    const std::string& error = cache->error;
    // A build that failed once is reported with its stored text on every call.
    if (!tree) raise_invalid(error);
    // An open mesh is refused only when a sign is asked for; plain distances work without a solid.
    const blocks::Solid* solid = signed_ ? &solid_of(self) : nullptr;
    std::vector<double> out(pts.size());
    {
        ReleaseGil unlocked;
        for_each_point(pts.size(), 256, [&](std::size_t i) {
            const double d = tree->distance(pts[i]);
            // A point 2 units under the top of a large closed box has d = 2: it gives -2 with
            // `signed`, since the solid contains it, and 2 without.
            out[i] = solid && solid->contains(pts[i]) ? -d : d;
        });
    }
    return f64_array(std::move(out));
}

Ref vertical_distance_body(PyObject* self, const Args& a) {
    const Mesh& m = mesh_of(self);
    check_same_length_unit_and_crs(m.length_unit, m.crs, a[0], "mesh vertices", "points");
    // Not the finite reader used by `contains` and `distance`, since a NaN coordinate is allowed
    // here and comes out as NaN.
    const Points pts = coordinates_from_object(a[0]);
    std::vector<double> out;
    {
        ReleaseGil unlocked;
        out = blocks::vertical_distance_to_surface(m, pts);
    }
    return f64_array(std::move(out));
}

// Has two routes: a block model without `size` is measured block by block by the solid itself, and
// everything else as axis-aligned boxes of one size around the target points. Both need a closed
// mesh and use the same sample counts.
Ref proportion_body(PyObject* self, const Args& a) {
    std::optional<core::Vec3> size;
    if (a.optional(1)) {
        size = triple_arg(a[1], "size");
        check_finite_size(*size, "size");
    }
    // Used when no discretization is given: 4 * 4 * 4 = 64 sample points per block, so 16 of them
    // inside the mesh make a share of 0.25.
    blocks::Counts counts{4, 4, 4};
    if (a.given(2)) counts = extract_mesh_discretization(a[2], "discretization").counts;
    counts = blocks::checked_sample_counts(counts);
    const Mesh& m = mesh_of(self);
    check_same_length_unit_and_crs(m.length_unit, m.crs, a[0], "mesh vertices", "targets");
    const blocks::Solid& solid = solid_of(self);
    // With an explicit `size` a block model skips this branch, and only its centres count, each
    // with a box of that size.
    if (BlockModelClass::is_instance(a[0]) && !size) {
        const core::BlockModel& model = downcast_block_model(a[0], "targets");
        std::vector<double> out;
        {
            ReleaseGil unlocked;
            out = solid.block_model_proportions(model, counts);
        }
        return f64_array(std::move(out));
    }
    // Plain points say nothing about the extent of a block, so without `size` there is no box to
    // measure.
    if (!size) raise_invalid("give size for plain centroids");
    const Points centres = extract_target_coordinates(a[0]);
    std::vector<double> out(centres.size());
    {
        ReleaseGil unlocked;
        for_each_point(centres.size(), 16,
                       [&](std::size_t i) { out[i] = solid.box_proportion(centres[i], *size, counts); });
    }
    return f64_array(std::move(out));
}

Ref section_body(PyObject* self, const Args& a) {
    const core::Vec3 origin = triple_arg(a[0], "origin");
    const core::Vec3 normal = triple_arg(a[1], "normal");
    // A single zero offset stands for the plane through `origin` itself.
    std::vector<double> offsets{0.0};
    if (a.optional(2)) {
        // Drops the default, so that only the offsets given are cut. With origin (0, 0, 0) and
        // normal (0, 0, 1), offsets 5 and 10 cut at z = 5 and z = 10, not also at z = 0. An empty
        // sequence leaves no plane.
        offsets.clear();
        for (const Ref& item : arg_number_sequence(a[2], "offsets")) offsets.push_back(to_f64(item.get(), "offsets", Reading::Converted));
    }
    const Mesh& m = mesh_of(self);
    std::optional<core::Polylines> out;
    {
        ReleaseGil unlocked;
        out.emplace(m.section(origin, normal, offsets));
    }
    return new_polylines_object(std::move(*out));
}

// The shared body of `merge`, `overlap` and `subtract`, which differ only in `op`. The order
// matters for `subtract`: this mesh is the one that is kept, `other` the one taken away.
Ref boolean_body(PyObject* self, const Args& a, blocks::BooleanOp op) {
    if (!MeshClass::is_instance(a[0]))
        raise_argument_type("other", a[0], "Mesh");
    const MeshPayload& mine = MeshClass::value(self);
    const MeshPayload& theirs = MeshClass::downcast(a[0], "other");
    std::optional<Mesh> out;
    {
        ReleaseGil unlocked;
        // The solids already built are lent as plain pointers, null where a payload has none. The
        // payloads own them and outlive the call, as both Python objects stay referenced by the
        // caller.
        out.emplace(blocks::mesh_boolean(mine.mesh, theirs.mesh, op, {mine.solid.get(), theirs.solid.get()}));
    }
    return new_mesh_object(std::move(*out));
}

Ref merge_body(PyObject* self, const Args& a) { return boolean_body(self, a, blocks::BooleanOp::Merge); }
Ref overlap_body(PyObject* self, const Args& a) { return boolean_body(self, a, blocks::BooleanOp::Overlap); }
Ref subtract_body(PyObject* self, const Args& a) { return boolean_body(self, a, blocks::BooleanOp::Subtract); }

Ref cut_body(PyObject* self, const Args& a) {
    const core::Vec3 origin = triple_arg(a[0], "origin");
    const core::Vec3 normal = triple_arg(a[1], "normal");
    const Mesh& m = mesh_of(self);
    std::optional<Mesh> out;
    {
        ReleaseGil unlocked;
        // With origin (0, 0, 10) and normal (0, 0, 1), a vertex at z = 8 gives (8 - 10) * 1 = -2
        // and is kept, while one at z = 10 gives 0 and is cut away. No solid is asked for, because
        // open surfaces may be cut too.
        out.emplace(blocks::cut_mesh(m, origin, normal));
    }
    return new_mesh_object(std::move(*out));
}

// The length is the number of vertices, so a mesh without vertices counts as false in a Python
// condition.
Py_ssize_t mesh_len(PyObject* self) noexcept { return static_cast<Py_ssize_t>(mesh_of(self).vertices().size()); }

PyObject* mesh_subscript(PyObject* self, PyObject* key) noexcept {
    return run_entry([&] {
        // Declared outside the call so that whatever key_as_read puts in it lives until the name
        // has been copied.
        Ref held;
        const std::string name = text_arg(key_as_read(key, held), "name");
        const Mesh& m = mesh_of(self);
        const bool in_vertices = m.vertex_attributes().index_of(name).has_value();
        const bool in_faces = m.face_attributes().index_of(name).has_value();
        // The same name may stand in both tables; choosing one silently could return an array of
        // the wrong length, so the caller has to say which.
        if (in_vertices && in_faces)
            raise_invalid(name + " is both a vertex and a face column; use vertex_attributes or face_attributes");
        // A name found in neither table is looked up among the vertex columns, which leaves the
        // answer for an unknown name to column_to_numpy.
        return column_to_numpy(in_faces ? m.face_attributes() : m.vertex_attributes(), name);
    });
}

PyObject* mesh_repr(PyObject* self) noexcept {
    return run_entry([&] {
        const Mesh& m = mesh_of(self);
        // A square of two triangles starts as `Mesh(4 vertices, 2 triangles, open, 4 boundary
        // edges)`: of its five edges only the diagonal has two faces. The column listings follow
        // after the bracket.
        std::string text = "Mesh(" + std::to_string(m.vertices().size()) + " vertices, " +
                           std::to_string(m.triangles().size()) + " triangles, " +
                           (m.closed() ? std::string("closed")
                                       : "open, " + std::to_string(m.boundary_edges()) + " boundary edges") +
                           ")" + format_column_listing(m.vertex_attributes()) +
                           format_column_listing(m.face_attributes());
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// The literals join into one docstring, so this Returns section has to stand between the two
// shared halves.
constexpr EntryDef kMeshToCrs{"to_crs($self, target)\n--\n\n" ORVANTA_TO_CRS_DOC
                              "Returns\n-------\nMesh\n    The mesh in `target`.\n\n" ORVANTA_TO_CRS_RAISES,
                              &mesh_to_crs_body};
constexpr EntryDef kMeshToLengthUnit{
    "to_length_unit($self, unit, *, crs=None)\n--\n\n" ORVANTA_TO_LENGTH_UNIT_DOC, &mesh_to_length_unit_body};
// `$self` takes no index, so `tolerance` is a[0] in the body; `repair` has the same layout, and
// both read it through tolerance_arg.
constexpr EntryDef kValidate{"validate($self, *, tolerance=0.0)\n--\n\nEverything that keeps the mesh from being a "
                             "clean closed solid.\n\nVertices within `tolerance` of an earlier vertex are reported as "
                             "duplicates, never merged.",
                             &validate_body};
constexpr EntryDef kWithVertexColumn{"with_vertex_column($self, name, values)\n--\n\nNew mesh with the vertex column "
                                     "`name` added or replaced: numbers (NaN is null) or text (None is null).",
                                     &with_vertex_column_body};
constexpr EntryDef kWithFaceColumn{"with_face_column($self, name, values)\n--\n\nNew mesh with the face column `name` "
                                   "added or replaced: numbers (NaN is null) or text (None is null).",
                                   &with_face_column_body};
constexpr EntryDef kRepair{
    "repair($self, *, tolerance=0.0)\n--\n\nA clean copy: vertices within `tolerance` of an earlier vertex welded into "
    "it (0 welds exact duplicates only), degenerate and duplicate triangles and unused vertices dropped, and each "
    "connected piece wound one way: a closed piece inside an even number of other closed pieces outward, inside an "
    "odd number inward (a cavity). Kept vertices and triangles keep their order and attributes; crossing faces stay.",
    &repair_body};
constexpr EntryDef kSection{
    "section($self, origin, normal, *, offsets=None)\n--\n\nLines where planes cut the mesh, one feature per line.\n\n"
    "Each plane passes through `origin` moved by an offset (default 0) along the unit `normal`. A line's attributes "
    "are the face columns of the faces it crosses and `offset`; a closed mesh gives closed loops, an open surface "
    "open lines, and a line splits where the face columns change.",
    &section_body};
constexpr EntryDef kMerge{"merge($self, other)\n--\n\nThe solid inside this mesh or `other`.\n\n" ORVANTA_MESH_BOOLEAN_DOC,
                          &merge_body};
constexpr EntryDef kOverlap{"overlap($self, other)\n--\n\nThe solid inside both this mesh and `other`.\n\n"
                            ORVANTA_MESH_BOOLEAN_DOC,
                            &overlap_body};
// The extra sentence follows the shared text directly, which works because that macro ends with a
// space.
constexpr EntryDef kSubtract{"subtract($self, other)\n--\n\nThe solid inside this mesh and outside `other`.\n\n"
                             ORVANTA_MESH_BOOLEAN_DOC "Faces taken from `other` are turned over; a solid inside this "
                             "mesh leaves a cavity wound inward.",
                             &subtract_body};
constexpr EntryDef kCut{
    "cut($self, origin, normal)\n--\n\nThe part of the mesh behind the plane through `origin`: where (p - origin) . "
    "normal < 0, a vertex on the plane counting as cut away.\n\nA closed mesh is capped over the cut so that it "
    "stays closed (the cap has holes where the plane passes through cavities); an open surface is trimmed. Kept "
    "faces and vertices keep their columns; cap faces and new vertices get nulls.",
    &cut_body};
constexpr EntryDef kFillHoles{"fill_holes($self)\n--\n\nCloses each hole with a fan of triangles from its first "
                              "vertex.\n\nThe fans follow the existing triangles, wound like the faces around each "
                              "hole, with null face attributes. A fan suits small, nearly planar, convex holes; "
                              "validate the result.",
                              &fill_holes_body};

constexpr EntryDef kContains{"contains($self, points)\n--\n\nWhether each point lies inside the closed mesh.",
                             &contains_body};
constexpr EntryDef kWindingNumber{
    "winding_number($self, points)\n--\n\nGeneralized winding number of each point: near 1 inside a closed mesh "
    "wound outward, near 0 outside; any mesh, open or closed.",
    &winding_number_body};
// In distance_body `points` is a[0] and `signed` a[1].
constexpr EntryDef kDistance{"distance($self, points, *, signed=False)\n--\n\nDistance from each point to the "
                             "nearest point of the surface; with `signed`, negative inside the closed mesh.",
                             &distance_body};
constexpr EntryDef kVerticalDistance{
    "vertical_distance($self, points)\n--\n\nElevation of each point above the surface at its (x, y): negative "
    "below, NaN outside the surface in plan or for a NaN coordinate; where the surface overlaps itself in plan the "
    "highest sheet counts.",
    &vertical_distance_body};
// The signature shows `...` for `discretization`, so the actual default is the one set in
// proportion_body and the text here has to follow it.
constexpr EntryDef kProportion{
    "proportion($self, targets, *, size=None, discretization=...)\n--\n\nShare of each block inside the closed "
    "mesh, from the inside points of a grid of `discretization` points per axis (default 4; 0 acts as 1).\n\nA "
    "`BlockModel` without `size` is measured over its true blocks (rotation and sub-blocks included); otherwise "
    "`size` gives axis-aligned boxes at the centres.",
    &proportion_body};

// Ties each Python name to an entry; a method is visible to Python only once it has a row here.
// The null row ends the table.
PyMethodDef mesh_methods[] = {
    method_def<kMeshToCrs>("to_crs"),
    method_def<kMeshToLengthUnit>("to_length_unit"),
    method_def<kValidate>("validate"),
    method_def<kWithVertexColumn>("with_vertex_column"),
    method_def<kWithFaceColumn>("with_face_column"),
    method_def<kContains>("contains"),
    method_def<kWindingNumber>("winding_number"),
    method_def<kDistance>("distance"),
    method_def<kVerticalDistance>("vertical_distance"),
    method_def<kRepair>("repair"),
    method_def<kMerge>("merge"),
    method_def<kOverlap>("overlap"),
    method_def<kSubtract>("subtract"),
    method_def<kCut>("cut"),
    method_def<kSection>("section"),
    method_def<kProportion>("proportion"),
    method_def<kFillHoles>("fill_holes"),
    {nullptr, nullptr, 0, nullptr},
};

// Without setters Python can't replace the vertices or triangles of a mesh, and that is what
// allows several objects to share one solid and one distance tree.
PyGetSetDef mesh_getset[] = {
    {"coords", &getter<mesh_coords_get>, nullptr, "``(n, 3)`` vertices.", nullptr},
    {"triangles", &getter<triangles_get>, nullptr, nullptr, nullptr},
    {"bounds", &getter<mesh_bounds_get>, nullptr,
     "`(min, max)` corners of the bounding box, `None` when empty.", nullptr},
    {"crs", &getter<mesh_crs_get>, nullptr, nullptr, nullptr},
    {"length_unit", &getter<mesh_length_unit_get>, nullptr,
     "Unit of the coordinates, such as ``m`` or ``ft``; None when not declared.", nullptr},
    {"is_closed", &getter<is_closed_get>, nullptr,
     "Every edge shared by exactly two non-degenerate triangles.", nullptr},
    {"area", &getter<area_get>, nullptr, nullptr, nullptr},
    {"volume", &getter<volume_get>, nullptr, "Enclosed volume of a closed mesh, positive when wound outward.",
     nullptr},
    {"vertex_attributes", &getter<vertex_attributes_get>, nullptr, nullptr, nullptr},
    {"face_attributes", &getter<face_attributes_get>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- MeshReport ----

const core::MeshReport& report_of(PyObject* self) { return MeshReportClass::value(self); }

// Builds a new dict on each access, so changing the returned one does not touch the report.
Ref summary_get(PyObject* self) {
    const auto& r = report_of(self);
    Ref d = check(PyDict_New());
    auto put = [&](const char* key, std::uint64_t v) {
        Ref x = check(PyLong_FromUnsignedLongLong(v));
        // The dict takes its own reference, so `x` can drop its one when the lambda returns.
        check_status(PyDict_SetItemString(d.get(), key, x.get()));
    };
    put("degenerate_faces", r.degenerate_faces);
    put("duplicate_faces", r.duplicate_faces);
    put("duplicate_vertices", r.duplicate_vertices);
    put("boundary_edges", r.boundary_edges);
    put("non_manifold_edges", r.non_manifold_edges);
    put("non_manifold_vertices", r.non_manifold_vertices);
    put("inconsistent_edges", r.inconsistent_edges);
    put("shells", r.shells);
    put("inward_shells", r.inward_shells);
    put("self_intersections", r.self_intersections);
    check_status(PyDict_SetItemString(d.get(), "is_closed", r.is_closed ? Py_True : Py_False));
    return d;
}

// Turns the list of problems into a table by way of five parallel lists. Each problem adds one
// entry to every list, which keeps the columns equally long and the rows lined up.
Ref problems_get(PyObject* self) {
    const auto& r = report_of(self);
    std::vector<std::string> kinds;
    std::vector<std::optional<std::int64_t>> face, vertex, edge, other;
    for (const auto& p : r.problems) {
        kinds.emplace_back(core::mesh_problem_name(p.kind));
        // Keeps an absent index absent, so that it becomes a null in the table; a 0 would name the
        // first face or vertex instead.
        auto widen = [](const auto& o) { return o ? std::optional<std::int64_t>(*o) : std::nullopt; };
        face.push_back(widen(p.face));
        vertex.push_back(widen(p.vertex));
        edge.push_back(widen(p.edge));
        other.push_back(widen(p.other));
    }
    columnar::RecordBatch table;
    try {
        table = columnar::RecordBatch::from_columns({{"kind", columnar::make_utf8_array(kinds)},
                                                     {"face", columnar::make_int64_optional_array(face)},
                                                     {"vertex", columnar::make_int64_optional_array(vertex)},
                                                     {"edge", columnar::make_int64_optional_array(edge)},
                                                     {"other", columnar::make_int64_optional_array(other)}});
    } catch (const columnar::ArrowError& e) {
        // Passes an Arrow failure on as the same kind of error the other bodies raise, with its
        // text kept.
        raise_invalid(e.what());
    }
    return new_table_object(std::move(table));
}

PyObject* report_repr(PyObject* self) noexcept {
    return run_entry([&] {
        const auto& r = report_of(self);
        // A closed box without problems prints as `MeshReport(0 problems, 1 shells, closed)`.
        std::string text = "MeshReport(" + std::to_string(r.problems.size()) + " problems, " +
                           std::to_string(r.shells) + " shells, " + (r.is_closed ? "closed" : "open") + ")";
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// The getters compute their result from the stored report on each access; validation is not run
// again.
PyGetSetDef report_getset[] = {
    {"summary", &getter<summary_get>, nullptr,
     "Counts by kind: ``degenerate_faces`` (no area or a repeated corner), ``duplicate_faces`` (the corners of an "
     "earlier face), ``duplicate_vertices`` (within the tolerance of an earlier vertex), ``boundary_edges`` (one "
     "face), ``non_manifold_edges`` (three or more faces), ``non_manifold_vertices`` (faces in separate fans), "
     "``inconsistent_edges`` (two faces running the edge the same way), ``shells`` (pieces connected through edges), "
     "``inward_shells`` (closed shells wound against their nesting), ``self_intersections`` (crossing face pairs), and "
     "``is_closed``.",
     nullptr},
    {"problems", &getter<problems_get>, nullptr,
     "One row per problem, sorted by kind, face, vertex, edge and other (null first). ``kind`` is the problem's name; "
     "``face`` the face it concerns, ``edge`` the local edge from corner ``edge`` to the next of that face, "
     "``vertex`` the vertex (for edges, the edge's first vertex) and ``other`` the second face or vertex; null where "
     "a field does not apply.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Also the text mesh_new parses for its arguments, so the order of parameters here decides what
// a[0] to a[3] mean there.
const char* MeshClass::doc() {
    return "Mesh(vertices, triangles, *, crs=None, length_unit=None)\n--\n\n"
           "Triangulated surface or solid with per-vertex and per-face attributes.";
}

// The length function fills both the sequence and the mapping slot, so either protocol reports the
// vertex count. There is no item slot for sequences: square brackets go to mesh_subscript, which
// takes a column name and not a position.
void MeshClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&mesh_new)});
    slots.push_back({Py_tp_methods, mesh_methods});
    slots.push_back({Py_tp_getset, mesh_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&mesh_repr)});
    slots.push_back({Py_sq_length, reinterpret_cast<void*>(&mesh_len)});
    slots.push_back({Py_mp_length, reinterpret_cast<void*>(&mesh_len)});
    slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&mesh_subscript)});
}

const char* MeshReportClass::doc() { return "Problems found by `Mesh.validate`."; }

// Adds no Py_tp_new slot, as the report objects are made by `validate`.
void MeshReportClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_getset, report_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&report_repr)});
}

// Brings the mesh classes into the module together with the polygon selector, UnfoldClass and the
// free geometry functions, several of which are defined elsewhere. A function of this group stays
// out of Python's reach until it is added here.
void register_geometry_api(PyObject* module) {
    add_point_surface_functions(module);
    add_block_class_functions(module);
    MeshClass::add_to(module);
    MeshReportClass::add_to(module);
    PolygonSelectorClass::add_to(module);
    UnfoldClass::add_to(module);
    add_module_function(module, &point_in_polygon_function);
    add_module_function(module, &polygon_distance_function);
    add_module_function(module, &assign_domain_function);
    add_block_shell_function(module);
    add_convex_hull_function(module);
    add_grid_surface_function(module);
}

}  // namespace orvanta::py
