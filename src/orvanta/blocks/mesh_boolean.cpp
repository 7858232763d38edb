/*
 * Joins, intersects or subtracts two closed meshes, and cuts one mesh by a plane. A boolean welds
 * the vertices of both inputs into one table, so that faces and pieces of either mesh name a point
 * by the same index. Faces are then split where the meshes cross, each piece is classed by its
 * centroid against the other solid, and the class and the operation together decide which pieces
 * stay. An attempt that throws is repeated once with a wider weld distance. The cut clips triangle
 * by triangle and closes the opening with a cap when the input was closed. Both record the source
 * row of vertices and faces for the assembly of the result.
 */
#include "orvanta/blocks/mesh_boolean.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvanta/blocks/assemble.hpp"
#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/retriangulate.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/predicates.hpp"
#include "orvanta/core/units.hpp"

namespace orvanta::blocks {

using core::orient2d;

namespace {

Vec3 mesh_boolean_sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 mesh_boolean_cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double mesh_boolean_dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Runs over the pieces in parallel without a lock, since each index writes its own slot of `out`.
// The welder is read from several threads here, so no vertex may be inserted meanwhile.
std::vector<PieceClass> classify_all(const std::vector<Piece>& pieces, const CorefineMesh& own,
                                     const CorefineMesh& other, const VertexWelder& welder, const Solid& solid) {
    std::vector<PieceClass> out(pieces.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i < r.end(); ++i)
                              out[i] = classify_piece(pieces[i], own, other, welder, solid);
                      });
    return out;
}

// Where the surfaces coincide, both meshes hold a piece of the same area, so at most one may stay
// or the result would carry it twice: `first` picks the first mesh's copy.
bool kept(BooleanOp op, bool first, PieceClass c) {
    switch (op) {
        // Coincident pieces with opposite normals have one solid on either side, so in a merge
        // they would be a wall inside the result and both go.
        case BooleanOp::Merge: return c == PieceClass::Outside || (first && c == PieceClass::CoplanarSame);
        case BooleanOp::Overlap: return c == PieceClass::Inside || (first && c == PieceClass::CoplanarSame);
        case BooleanOp::Subtract:
            // A first-mesh face that the second solid only touches from the other side loses
            // nothing behind it and stays. The second mesh's inside pieces become the walls of the
            // hollow, and are turned over when they are collected.
            return first ? (c == PieceClass::Outside || c == PieceClass::CoplanarOpposite) : c == PieceClass::Inside;
    }
    // Reached only by an operation without a case above, for which nothing is kept.
    return false;
}

// The mesh as the solid it bounds: each closed shell wound outward (a cavity inward), so that a
// solid exported with the other winding means the same solid. Empty when it is wound so already.
std::optional<core::Mesh> wound_as_solid(const core::Mesh& mesh, const std::string& name) {
    // A copy, because wind_pieces turns triangles over in place and the untouched list is needed
    // for the comparison below.
    std::vector<core::Triangle> triangles = mesh.triangles();
    if (!core::wind_pieces(mesh.vertices(), triangles))
        throw BlocksError::invalid_mesh(
            name + " has a one-sided shell, so it bounds no solid; check it with validate");
    // Lets the caller go on with its own mesh, and with any inside test given for it, instead of a
    // copy.
    if (triangles == mesh.triangles()) return std::nullopt;
    // The attributes are carried over row by row, which holds only as long as winding changes the
    // order of corners within a triangle and not the order of the triangles.
    core::Mesh out = core::Mesh::make(mesh.vertices(), std::move(triangles))
                         .with_attributes(mesh.vertex_attributes(), mesh.face_attributes());
    out.crs = mesh.crs;
    out.length_unit = mesh.length_unit;
    return out;
}

// The weld distance of a first attempt: 1e-9 of the size of both meshes' bounds, or 2^-46 of their
// largest coordinate when that is more.
double first_tolerance(const core::Mesh& first, const core::Mesh& second) {
    // The box is taken over both meshes together, so two small solids far apart get a distance set
    // by their separation, not by their own size.
    const auto ba = first.bounding_box();
    const auto bb = second.bounding_box();
    Vec3 lo = ba->first, hi = ba->second;
    for (int d = 0; d < 3; ++d) {
        lo[d] = std::min(lo[d], bb->first[d]);
        hi[d] = std::max(hi[d], bb->second[d]);
    }
    const Vec3 ext = mesh_boolean_sub(hi, lo);
    double m = 0;
    for (int d = 0; d < 3; ++d) m = std::max({m, std::fabs(lo[d]), std::fabs(hi[d])});
    // Beyond the triangulation's limit the orientation tests overflow and lose their sign, so
    // crossings would go unseen and overlapping solids come back as if apart.
    if (m > 0x1p201) throw BlocksError::invalid_mesh("triangulation failed: TooLarge");
    // With extents of 2, 3 and 6 the diagonal is 7 and this gives 7e-9. If the coordinates reach
    // 5e6, 2^-46 of that is about 7.1e-8 and wins, since doubles that large are spaced too widely
    // for the smaller distance.
    const double by_size = 1e-9 * std::sqrt(mesh_boolean_dot(ext, ext));
    const double by_magnitude = 0x1p-46 * m;
    double tol = std::max(by_size, by_magnitude);
    if (std::isnan(by_size)) tol = by_magnitude;
    if (std::isnan(by_magnitude)) tol = by_size;
    return tol;
}

// Both inputs' vertices in one table, the first mesh's inserted first: where a boolean starts.
struct WeldedVertices {
    // `first_map` and `second_map` lead from a mesh's own vertex row to its index in `welder`. Two
    // rows with the same index have been welded into one.
    VertexWelder welder;
    std::vector<std::uint32_t> first_map, second_map;
};

// `one_by_one` for a welding beside other work, which keeps the other workers busy.
WeldedVertices weld_vertices_of(const core::Mesh& first, const core::Mesh& second, double tol,
                                bool one_by_one = false) {
    WeldedVertices out{VertexWelder(tol), {}, {}};
    // Sized for both meshes at once: growing it between them would hash the first one's cells again.
    out.welder.reserve(first.vertices().size() + second.vertices().size());
    const auto weld = [&](const core::Mesh& mesh) {
        return one_by_one ? out.welder.insert_each(mesh.vertices()) : out.welder.insert_all(mesh.vertices());
    };
    out.first_map = weld(first);
    out.second_map = weld(second);
    return out;
}

// Declared ahead because the retry below calls it, while its body follows classify_piece. It takes
// the welding by value and uses it up, so each attempt needs its own.
core::Mesh boolean_of_welded(const core::Mesh& first, const core::Mesh& second, BooleanOp op, WeldedVertices welded,
                             const std::array<const Solid*, 2>& solids);

// `welded`, when given, is the first attempt's welding, done already.
core::Mesh boolean_with_retry(const core::Mesh& first, const core::Mesh& second, BooleanOp op,
                              const std::array<const Solid*, 2>& solids, std::optional<WeldedVertices> welded) {
    // Worked out before the try, so coordinates beyond the limit are reported at once and earn no
    // retry.
    const double tol = first_tolerance(first, second);
    try {
        return boolean_of_welded(first, second, op,
                                 welded ? std::move(*welded) : weld_vertices_of(first, second, tol), solids);
    } catch (...) {
        // Any failure of an attempt earns the one retry; the first attempt's error is the one reported.
        std::exception_ptr first_error = std::current_exception();
        try {
            // Welds from scratch, since the first welding has been consumed and was made at the
            // narrower distance: 7e-9 becomes 7e-6 here.
            return boolean_at_tolerance(first, second, op, 1000 * tol, solids);
        } catch (...) {
            std::rethrow_exception(first_error);
        }
    }
}

}  // namespace

// One point can answer for the whole piece because the faces were split along the other mesh
// beforehand. Coplanar faces are tried before the inside test, as a centroid lying on the other
// surface has no dependable inside or outside.
PieceClass classify_piece(const Piece& piece, const CorefineMesh& own, const CorefineMesh& other,
                          const VertexWelder& welder, const Solid& other_solid) {
    const Vec3& p0 = welder.position(piece.corners[0]);
    const Vec3& p1 = welder.position(piece.corners[1]);
    const Vec3& p2 = welder.position(piece.corners[2]);
    const Vec3 c{(p0[0] + p1[0] + p2[0]) / 3, (p0[1] + p1[1] + p2[1]) / 3, (p0[2] + p1[2] + p2[2]) / 3};
    const auto& F = own.faces[piece.face];
    // Taken from the whole face, which is larger than a thin piece of it and so gives a steadier
    // direction. Only the sign of its dot product with `nG` is used, so neither is scaled to unit
    // length.
    const Vec3 nF = mesh_boolean_cross(mesh_boolean_sub(welder.position(F[1]), welder.position(F[0])),
                                       mesh_boolean_sub(welder.position(F[2]), welder.position(F[0])));
    for (std::uint32_t g : own.coplanar[piece.face]) {
        const auto& G = other.faces[g];
        const Vec3 &g0 = welder.position(G[0]), &g1 = welder.position(G[1]), &g2 = welder.position(G[2]);
        const Vec3 nG = mesh_boolean_cross(mesh_boolean_sub(g1, g0), mesh_boolean_sub(g2, g0));
        // Drops the axis along which G's normal is largest, so that the projected triangle does
        // not collapse to a line. A normal of (0, -5, 2) gives d = 1 and leaves axes 2 and 0; ties
        // go to z before y, and y before x.
        int d = 0;
        if (std::fabs(nG[2]) >= std::max(std::fabs(nG[0]), std::fabs(nG[1])))
            d = 2;
        else if (std::fabs(nG[1]) >= std::fabs(nG[0]))
            d = 1;
        const int a0 = (d + 1) % 3, a1 = (d + 2) % 3;
        const double q0[2] = {g0[a0], g0[a1]}, q1[2] = {g1[a0], g1[a1]}, q2[2] = {g2[a0], g2[a1]};
        const double qc[2] = {c[a0], c[a1]};
        // Makes the three tests below work for either winding of the projected triangle.
        const double sigma = orient2d(q0, q1, q2) < 0 ? -1.0 : 1.0;
        // Strict, so a centroid exactly on an edge of G is not in G and goes on to the next
        // coplanar face.
        if (sigma * orient2d(q0, q1, qc) > 0 && sigma * orient2d(q1, q2, qc) > 0 && sigma * orient2d(q2, q0, qc) > 0)
            return mesh_boolean_dot(nF, nG) > 0 ? PieceClass::CoplanarSame : PieceClass::CoplanarOpposite;
    }
    return other_solid.contains(c) ? PieceClass::Inside : PieceClass::Outside;
}

// A single attempt at the given distance, without a retry. It does not check winding, closedness,
// crs or units of the inputs; mesh_boolean does that before its attempts.
core::Mesh boolean_at_tolerance(const core::Mesh& first, const core::Mesh& second, BooleanOp op, double tol,
                                const std::array<const Solid*, 2>& solids) {
    return boolean_of_welded(first, second, op, weld_vertices_of(first, second, tol), solids);
}

namespace {

// A null entry in `solids` has its inside test built here from the mesh. Whatever this throws, the
// final check included, is what sends boolean_with_retry to its wider distance.
core::Mesh boolean_of_welded(const core::Mesh& first, const core::Mesh& second, BooleanOp op, WeldedVertices welded,
                             const std::array<const Solid*, 2>& solids) {
    VertexWelder& welder = welded.welder;
    const double tol = welder.tolerance();
    CorefineMesh A, B;
    std::vector<RowOrigin> vertex_origins;
    // Each welded vertex's first source row, beside the faces put through the welding.
    tbb::parallel_invoke(
        [&] {
            // Sized before the crossings are worked out, so vertices inserted later lie past its
            // end and have no source row.
            vertex_origins.resize(welder.size());
            // The lowest row wins: if rows 2 and 7 of the first mesh weld to vertex 5, its origin
            // is row 2. The second mesh fills only what the first left empty, so a shared vertex
            // is credited to the first.
            for (std::uint32_t i = 0; i < welded.first_map.size(); ++i)
                if (!vertex_origins[welded.first_map[i]]) vertex_origins[welded.first_map[i]] = RowSource{0, i};
            for (std::uint32_t i = 0; i < welded.second_map.size(); ++i)
                if (!vertex_origins[welded.second_map[i]]) vertex_origins[welded.second_map[i]] = RowSource{1, i};
        },
        [&] { A = corefine_mesh(first, welded.first_map); }, [&] { B = corefine_mesh(second, welded.second_map); });
    welded.first_map = {};
    welded.second_map = {};
    // Returns nothing: what it finds travels to split_faces through A, B and the welder, so the
    // order of these calls is fixed.
    find_intersections(A, B, welder, tol);
    // Named, not bound: the classifying lambdas below capture them.
    std::array<std::vector<Piece>, 2> pieces = split_faces(A, B, welder);
    std::vector<Piece>& pieces_a = pieces[0];
    std::vector<Piece>& pieces_b = pieces[1];
    // Must come after the last insertion by the splitting and before the classification, which
    // reads positions from several threads.
    welder.finish_inserting();
    // These hold the inside tests built here for as long as the pointers below refer to them. They
    // are built from the mesh as passed in, not from its welded faces.
    std::optional<Solid> built_first, built_second;
    const Solid* solid_first = solids[0];
    const Solid* solid_second = solids[1];
    if (!solid_first) solid_first = &built_first.emplace(Solid::from_mesh(first));
    if (!solid_second) solid_second = &built_second.emplace(Solid::from_mesh(second));
    // Side by side, so that neither waits on the other's last pieces.
    std::vector<PieceClass> class_a, class_b;
    // Each mesh's pieces are tested against the other's solid, so A and B change places as well as
    // the solids.
    tbb::parallel_invoke([&] { class_a = classify_all(pieces_a, A, B, welder, *solid_second); },
                         [&] { class_b = classify_all(pieces_b, B, A, welder, *solid_first); });
    // Sized to the kept pieces: growing by doubling would hold up to twice the result's faces.
    std::size_t kept_count = 0;
    for (const PieceClass c : class_a) kept_count += kept(op, true, c);
    for (const PieceClass c : class_b) kept_count += kept(op, false, c);
    std::vector<core::Triangle> triangles;
    std::vector<RowOrigin> face_origins;
    triangles.reserve(kept_count);
    face_origins.reserve(kept_count);
    // `triangles` and `face_origins` grow together, one origin per triangle, and must skip the
    // same pieces.
    for (std::size_t i = 0; i < pieces_a.size(); ++i) {
        if (!kept(op, true, class_a[i])) continue;
        triangles.push_back(pieces_a[i].corners);
        face_origins.push_back(RowSource{0, pieces_a[i].face});
    }
    for (std::size_t i = 0; i < pieces_b.size(); ++i) {
        if (!kept(op, false, class_b[i])) continue;
        const auto& c = pieces_b[i].corners;
        // Swapping two corners reverses the normal, (4, 7, 9) becoming (4, 9, 7), so the hollow's
        // walls face out of the remaining solid.
        triangles.push_back(op == BooleanOp::Subtract ? core::Triangle{c[0], c[2], c[1]} : c);
        face_origins.push_back(RowSource{1, pieces_b[i].face});
    }
    // Gone before the result is made, which is when the most is held.
    pieces_a = {};
    pieces_b = {};
    class_a = {};
    class_b = {};
    A = {};
    B = {};
    // The order matches the mesh number in the row sources: 0 for the first, 1 for the second.
    const core::Mesh* sources[] = {&first, &second};
    core::Mesh result = assemble_result_mesh(welder.vertices(), std::move(triangles), sources, vertex_origins, face_origins);
    result.crs = first.crs ? first.crs : second.crs;
    result.length_unit = first.length_unit ? first.length_unit : second.length_unit;
    check_result_closed(result, "result");
    return result;
}

}  // namespace

// Errors are met in a fixed order: an open mesh, then crs, then units, then the winding of the
// first and of the second, and last the boolean itself. Entries of `solids` may be null; one that
// is given is dropped when its mesh had to be rewound.
core::Mesh mesh_boolean(const core::Mesh& first, const core::Mesh& second, BooleanOp op,
                        const std::array<const Solid*, 2>& solids) {
    if (!first.closed() || !second.closed()) throw BlocksError::invalid_mesh("mesh is not closed; this needs a solid");
    try {
        core::check_same_crs("the first mesh", first.crs, "the second", second.crs);
        core::check_same_length_unit("the first mesh", first.length_unit, "the second", second.length_unit);
    } catch (const core::CoreError& e) {
        throw BlocksError::core(e);
    }
    // Both winds at once; the first mesh's failure is the one reported.
    std::optional<core::Mesh> first_wound, second_wound;
    std::exception_ptr first_error, second_error;
    // Stores the error instead of letting it out, because parallel_invoke passes on only one
    // exception and which one would depend on timing.
    const auto wind = [](const core::Mesh& mesh, const char* name, std::optional<core::Mesh>& out,
                         std::exception_ptr& error) {
        try {
            out = wound_as_solid(mesh, name);
        } catch (...) {
            error = std::current_exception();
        }
    };
    // With more than one worker the first attempt's vertices are welded meanwhile: winding turns faces
    // over and moves no vertex. (One worker would only hold both at once.) A failure there is left for
    // that attempt to meet again, after any winding error.
    std::optional<WeldedVertices> welded;
    const bool weld_meanwhile = tbb::this_task_arena::max_concurrency() > 1;
    tbb::parallel_invoke([&] { wind(first, "the first mesh", first_wound, first_error); },
                         [&] { wind(second, "the second mesh", second_wound, second_error); },
                         [&] {
                             if (!weld_meanwhile) return;
                             try {
                                 welded.emplace(weld_vertices_of(first, second, first_tolerance(first, second), true));
                             } catch (...) {
                                 // Left empty: the attempt welds again and meets the failure itself.
                             }
                         });
    if (first_error) std::rethrow_exception(first_error);
    if (second_error) std::rethrow_exception(second_error);
    // A given inside test belongs to the mesh as it came.
    return boolean_with_retry(first_wound ? *first_wound : first, second_wound ? *second_wound : second, op,
                              {first_wound ? nullptr : solids[0], second_wound ? nullptr : solids[1]},
                              std::move(welded));
}

// Keeps the side the normal points away from, where the signed distance is negative. A closed mesh
// gets a cap over the opening; an open one is clipped and left open.
core::Mesh cut_mesh(const core::Mesh& mesh, const Vec3& origin, const Vec3& normal) {
    const double s = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
    const double len = std::sqrt(s);
    // Written as `!(s > 0)` so that a NaN is refused along with zero.
    if (!(s > 0) || !std::isfinite(len) || !std::isfinite(origin[0]) || !std::isfinite(origin[1]) ||
        !std::isfinite(origin[2]))
        throw BlocksError::invalid_mesh("origin must be finite and normal finite and non-zero");
    const Vec3 n{normal[0] / len, normal[1] / len, normal[2] / len};
    const auto& verts = mesh.vertices();
    std::vector<double> d(verts.size());
    for (std::size_t i = 0; i < verts.size(); ++i)
        d[i] = (verts[i][0] - origin[0]) * n[0] + (verts[i][1] - origin[1]) * n[1] + (verts[i][2] - origin[2]) * n[2];
    // Starts as a copy, so original indices stay valid and crossing points are appended behind
    // them.
    std::vector<Vec3> work = verts;
    // Two faces sharing a cut edge must get the same new vertex, or the clipped surface would be
    // open along that edge.
    std::unordered_map<core::EdgeKey, std::uint32_t, core::EdgeKeyHash> cache;
    // `p` must be the kept end, with d < 0, and `q` the other, with d >= 0, so the divisor below
    // is never zero. Both must be original vertices, since `d` has no entry for added ones.
    auto split = [&](std::uint32_t p, std::uint32_t q) -> std::uint32_t {
        // An end exactly on the plane serves as the crossing itself, which avoids a second vertex
        // at the same place.
        if (d[q] == 0) return q;
        const core::EdgeKey key = core::edge_key(p, q);
        const auto it = cache.find(key);
        if (it != cache.end()) return it->second;
        // The share of the way from p to q: distances of -1 and 3 give -1 / -4 = 0.25.
        const double t = d[p] / (d[p] - d[q]);
        const Vec3 &a = work[p], &b = work[q];
        // Computed before the push_back, which may move the storage that `a` and `b` refer to.
        const Vec3 point{a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
        const auto index = static_cast<std::uint32_t>(work.size());
        work.push_back(point);
        cache.emplace(key, index);
        return index;
    };
    std::vector<core::Triangle> out;
    std::vector<RowOrigin> face_origins;
    std::vector<std::uint32_t> poly;
    const auto& tris = mesh.triangles();
    for (std::uint32_t f = 0; f < tris.size(); ++f) {
        const auto& c = tris[f];
        poly.clear();
        // Walks the triangle's edges in order, so the clipped polygon keeps its winding. One kept
        // corner gives three points, two give four, and three give the triangle unchanged.
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t a = c[i], b = c[(i + 1) % 3];
            const bool ka = d[a] < 0, kb = d[b] < 0;
            if (ka) poly.push_back(a);
            if (ka && !kb) poly.push_back(split(a, b));
            if (!ka && kb) poly.push_back(split(b, a));
        }
        // A corner on the plane can be reached from both its edges: distances (-1, -1, 0) give 0,
        // 1, 2, 2. With (0, -1, -1) the repeat falls at the ends, 0, 1, 2, 0, which only the next
        // line removes.
        poly.erase(std::unique(poly.begin(), poly.end()), poly.end());
        if (poly.size() > 1 && poly.front() == poly.back()) poly.pop_back();
        // A fan from the first point covers the polygon because a clipped triangle is convex.
        // Fewer than three points yield nothing.
        for (std::size_t j = 1; j + 1 < poly.size(); ++j) {
            const core::Triangle t{poly[0], poly[j], poly[j + 1]};
            if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
            out.push_back(t);
            face_origins.push_back(RowSource{0, f});
        }
    }
    if (mesh.closed()) {
        // In a closed surface each edge is also run in reverse by a neighbour, so an edge without
        // its reverse borders the cut. The ordered map leaves `boundary` sorted, which the binary
        // search below depends on.
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> directed;
        for (const auto& t : out)
            for (int i = 0; i < 3; ++i) ++directed[{t[i], t[(i + 1) % 3]}];
        std::vector<std::pair<std::uint32_t, std::uint32_t>> boundary;
        for (const auto& [e, count] : directed)
            if (!directed.count({e.second, e.first})) boundary.push_back(e);
        if (!boundary.empty()) {
            const auto box = mesh.bounding_box();
            double tol = 1e-9;
            if (box) {
                const Vec3 ext = mesh_boolean_sub(box->second, box->first);
                tol = 1e-9 * std::sqrt(mesh_boolean_dot(ext, ext));
            }
            // Takes over the vertex table, and the triangles already in `out` rely on their
            // indices holding through it.
            VertexWelder welder(std::move(work), tol);
            const double nl = std::sqrt(mesh_boolean_dot(n, n));
            const Vec3 N{n[0] / nl, n[1] / nl, n[2] / nl};
            const auto cap = retriangulate_in_plane(origin, plane_frame(N), boundary, {}, welder, true);
            // The cap should run each boundary edge against the kept triangles, so an edge found
            // in the same direction speaks for a wrong winding. With 4 boundary edges, a cap that
            // matches all 4 gives 8 > 4 and is turned over; one that matches none stays.
            std::size_t same = 0;
            for (const auto& t : cap)
                for (int i = 0; i < 3; ++i)
                    same += std::binary_search(boundary.begin(), boundary.end(), std::pair{t[i], t[(i + 1) % 3]});
            const bool flip = 2 * same > boundary.size();
            for (const auto& t : cap) {
                out.push_back(flip ? core::Triangle{t[0], t[2], t[1]} : t);
                // Cap faces come from no input face, so they have no source row.
                face_origins.push_back(std::nullopt);
            }
            // Takes the table back, now with any vertices the cap added, since `work` was moved
            // from and the assembly reads it.
            work = std::move(welder).take_vertices();
        }
    }
    // Covers the original vertices only; crossing points and cap vertices lie past its end.
    std::vector<RowOrigin> vertex_origins(verts.size());
    for (std::uint32_t i = 0; i < verts.size(); ++i) vertex_origins[i] = RowSource{0, i};
    const core::Mesh* sources[] = {&mesh};
    core::Mesh result = assemble_result_mesh(work, std::move(out), sources, vertex_origins, face_origins);
    result.crs = mesh.crs;
    result.length_unit = mesh.length_unit;
    // An open input may rightly give an open result, so only a closed one is held to this.
    if (mesh.closed()) check_result_closed(result, "cut");
    return result;
}

}  // namespace orvanta::blocks
