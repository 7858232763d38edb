// Mesh validation, repair and hole filling.

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/mesh.hpp"

namespace orvanta::core {

namespace {

void check_tolerance(double tolerance) {
    if (!(std::isfinite(tolerance) && tolerance >= 0.0))
        throw CoreError::invalid_geometry("tolerance must be finite and >= 0");
}

// Union-find whose roots are always the smallest member.
struct UnionFind {
    std::vector<std::uint32_t> parent;
    explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
    std::uint32_t find(std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    void join(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (a < b)
            parent[b] = a;
        else
            parent[a] = b;
    }
};

struct TripleHash {
    std::size_t operator()(const Triangle& t) const noexcept {
        std::size_t h = t[0];
        h = h * 1000003u ^ t[1];
        return h * 1000003u ^ t[2];
    }
};

Triangle sorted(Triangle t) noexcept {
    std::sort(t.begin(), t.end());
    return t;
}

// IEEE 754 total order key of a double.
std::int64_t total_order_key(double d) noexcept {
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

using Box = std::array<double, 6>;
Box triangle_box(const std::array<Vec3, 3>& c) noexcept {
    Box b{};
    for (int a = 0; a < 3; ++a) {
        b[a] = std::min({c[0][a], c[1][a], c[2][a]});
        b[a + 3] = std::max({c[0][a], c[1][a], c[2][a]});
    }
    return b;
}

}  // namespace

MeshReport Mesh::validate(double tolerance) const {
    check_tolerance(tolerance);
    MeshReport report;
    auto& rows = report.problems;
    const std::size_t nf = triangles_.size();
    std::vector<bool> degenerate(nf);
    for (std::size_t f = 0; f < nf; ++f) {
        degenerate[f] = triangle_is_degenerate(vertices_, triangles_[f]);
        if (degenerate[f])
            rows.push_back({MeshProblemKind::DegenerateFace, static_cast<std::uint32_t>(f), {}, {}, {}});
    }
    std::unordered_map<Triangle, std::uint32_t, TripleHash> first_face;
    for (std::size_t f = 0; f < nf; ++f) {
        if (degenerate[f]) continue;
        auto [it, inserted] = first_face.try_emplace(sorted(triangles_[f]), static_cast<std::uint32_t>(f));
        if (!inserted) rows.push_back({MeshProblemKind::DuplicateFace, static_cast<std::uint32_t>(f), {}, {}, it->second});
    }
    const auto weld = weld_vertices(vertices_, tolerance);
    for (std::size_t j = 0; j < weld.size(); ++j)
        if (weld[j] != j) rows.push_back({MeshProblemKind::DuplicateVertex, {}, static_cast<std::uint32_t>(j), {}, weld[j]});

    std::map<EdgeKey, std::vector<std::pair<std::uint32_t, std::uint8_t>>> edges;
    for (std::size_t f = 0; f < nf; ++f) {
        if (degenerate[f]) continue;
        const Triangle& t = triangles_[f];
        for (std::uint8_t k = 0; k < 3; ++k)
            edges[edge_key(t[k], t[(k + 1) % 3])].emplace_back(static_cast<std::uint32_t>(f), k);
    }
    UnionFind shells_uf(nf);
    std::vector<bool> inconsistent(nf);
    for (const auto& [key, list] : edges) {
        const auto [f0, e0] = list[0];
        for (std::size_t i = 1; i < list.size(); ++i) shells_uf.join(f0, list[i].first);
        const std::uint32_t s = triangles_[f0][e0];
        if (list.size() == 2) {
            const auto [f1, e1] = list[1];
            if (triangles_[f1][e1] == s) {
                inconsistent[f0] = inconsistent[f1] = true;
                rows.push_back({MeshProblemKind::InconsistentWinding, f1, s, e1, f0});
            }
        } else if (list.size() == 1) {
            rows.push_back({MeshProblemKind::BoundaryEdge, f0, s, e0, {}});
        } else {
            rows.push_back({MeshProblemKind::NonManifoldEdge, f0, s, e0, {}});
        }
    }

    std::vector<std::vector<std::uint32_t>> incident(vertices_.size());
    for (std::size_t f = 0; f < nf; ++f)
        if (!degenerate[f])
            for (std::uint32_t v : triangles_[f]) incident[v].push_back(static_cast<std::uint32_t>(f));
    for (std::size_t v = 0; v < incident.size(); ++v) {
        const auto& list = incident[v];
        if (list.empty()) continue;
        UnionFind fans(list.size());
        auto position = [&](std::uint32_t face) {
            return static_cast<std::uint32_t>(std::lower_bound(list.begin(), list.end(), face) - list.begin());
        };
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::uint32_t p : triangles_[list[i]]) {
                if (p == v) continue;
                for (const auto& [face, k] : edges.at(edge_key(static_cast<std::uint32_t>(v), p)))
                    fans.join(static_cast<std::uint32_t>(i), position(face));
            }
        std::size_t sets = 0;
        for (std::size_t i = 0; i < list.size(); ++i)
            if (fans.find(static_cast<std::uint32_t>(i)) == i) ++sets;
        if (sets > 1) rows.push_back({MeshProblemKind::NonManifoldVertex, {}, static_cast<std::uint32_t>(v), {}, {}});
    }

    std::map<std::uint32_t, std::vector<std::uint32_t>> shells;
    for (std::size_t f = 0; f < nf; ++f)
        if (!degenerate[f]) shells[shells_uf.find(static_cast<std::uint32_t>(f))].push_back(static_cast<std::uint32_t>(f));
    report.shells = shells.size();
    std::vector<std::vector<Triangle>> closed_shells;
    std::vector<std::uint32_t> closed_first;
    for (const auto& [root, faces] : shells) {
        bool closed = true;
        for (std::uint32_t f : faces) {
            if (inconsistent[f]) {
                closed = false;
                break;
            }
            const Triangle& t = triangles_[f];
            for (int k = 0; k < 3 && closed; ++k)
                if (edges.at(edge_key(t[k], t[(k + 1) % 3])).size() != 2) closed = false;
            if (!closed) break;
        }
        if (!closed) continue;
        auto& tris = closed_shells.emplace_back();
        for (std::uint32_t f : faces) tris.push_back(triangles_[f]);
        closed_first.push_back(faces.front());
    }
    const auto flips = shells_needing_flip(vertices_, closed_shells);
    for (std::size_t i = 0; i < flips.size(); ++i)
        if (flips[i]) rows.push_back({MeshProblemKind::InwardShell, closed_first[i], {}, {}, {}});

    std::vector<Box> boxes(nf);
    std::vector<std::uint32_t> candidates;
    for (std::size_t f = 0; f < nf; ++f) {
        if (degenerate[f]) continue;
        boxes[f] = triangle_box(triangle_corners(f));
        candidates.push_back(static_cast<std::uint32_t>(f));
    }
    std::sort(candidates.begin(), candidates.end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto ka = total_order_key(boxes[a][0]), kb = total_order_key(boxes[b][0]);
        return ka != kb ? ka < kb : a < b;
    });
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::uint32_t a = candidates[i];
        const Box& ba = boxes[a];
        for (std::size_t j = i + 1; j < candidates.size(); ++j) {
            const std::uint32_t b = candidates[j];
            const Box& bb = boxes[b];
            if (bb[0] > ba[3]) break;
            if (bb[1] > ba[4] || ba[1] > bb[4] || bb[2] > ba[5] || ba[2] > bb[5]) continue;
            int shared = 0;
            for (std::uint32_t va : triangles_[a])
                for (std::uint32_t vb : triangles_[b])
                    if (va == vb) ++shared;
            if (shared >= 2) continue;
            const auto ca = triangle_corners(a), cb = triangle_corners(b);
            if (edge_crosses_triangle(ca, cb) || edge_crosses_triangle(cb, ca))
                rows.push_back({MeshProblemKind::SelfIntersection, std::max(a, b), {}, {}, std::min(a, b)});
        }
    }

    std::stable_sort(rows.begin(), rows.end());
    for (const MeshProblem& p : rows) {
        switch (p.kind) {
            case MeshProblemKind::DegenerateFace: ++report.degenerate_faces; break;
            case MeshProblemKind::DuplicateFace: ++report.duplicate_faces; break;
            case MeshProblemKind::DuplicateVertex: ++report.duplicate_vertices; break;
            case MeshProblemKind::BoundaryEdge: ++report.boundary_edges; break;
            case MeshProblemKind::NonManifoldEdge: ++report.non_manifold_edges; break;
            case MeshProblemKind::NonManifoldVertex: ++report.non_manifold_vertices; break;
            case MeshProblemKind::InconsistentWinding: ++report.inconsistent_edges; break;
            case MeshProblemKind::InwardShell: ++report.inward_shells; break;
            case MeshProblemKind::SelfIntersection: ++report.self_intersections; break;
        }
    }
    const bool any_face = std::find(degenerate.begin(), degenerate.end(), false) != degenerate.end();
    report.is_closed = any_face && report.boundary_edges == 0 && report.non_manifold_edges == 0;
    return report;
}

Mesh Mesh::repair(double tolerance) const {
    check_tolerance(tolerance);
    const auto weld = weld_vertices(vertices_, tolerance);
    std::unordered_set<Triangle, TripleHash> seen;
    std::vector<std::uint32_t> kept_faces;
    std::vector<Triangle> kept;
    for (std::size_t i = 0; i < triangles_.size(); ++i) {
        const Triangle& t0 = triangles_[i];
        const Triangle t{weld[t0[0]], weld[t0[1]], weld[t0[2]]};
        if (triangle_is_degenerate(vertices_, t)) continue;
        if (!seen.insert(sorted(t)).second) continue;
        kept_faces.push_back(static_cast<std::uint32_t>(i));
        kept.push_back(t);
    }
    std::unordered_map<EdgeKey, std::vector<std::uint32_t>, EdgeKeyHash> edge_map;
    for (std::size_t p = 0; p < kept.size(); ++p) {
        const Triangle& t = kept[p];
        for (int k = 0; k < 3; ++k) edge_map[edge_key(t[k], t[(k + 1) % 3])].push_back(static_cast<std::uint32_t>(p));
    }
    std::vector<std::uint8_t> state(kept.size(), 2);
    std::vector<std::vector<std::uint32_t>> closed_pieces;
    for (std::size_t s = 0; s < kept.size(); ++s) {
        if (state[s] != 2) continue;
        state[s] = 0;
        std::vector<std::uint32_t> queue{static_cast<std::uint32_t>(s)};
        bool closed = true;
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::uint32_t f = queue[q];
            const Triangle& t = kept[f];
            const Triangle cur = state[f] == 0 ? t : Triangle{t[0], t[2], t[1]};
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t x = cur[k], y = cur[(k + 1) % 3];
                const auto& list = edge_map.at(edge_key(x, y));
                if (list.size() != 2) {
                    closed = false;
                    continue;
                }
                const std::uint32_t g = list[0] == f ? list[1] : list[0];
                if (state[g] != 2) continue;
                const Triangle& tg = kept[g];
                bool same = false;
                for (int m = 0; m < 3; ++m)
                    if (tg[m] == x && tg[(m + 1) % 3] == y) same = true;
                state[g] = same ? 1 : 0;
                queue.push_back(g);
            }
        }
        if (closed) closed_pieces.push_back(std::move(queue));
    }
    for (std::size_t p = 0; p < kept.size(); ++p)
        if (state[p] == 1) std::swap(kept[p][1], kept[p][2]);
    std::vector<std::vector<Triangle>> shells;
    for (const auto& piece : closed_pieces) {
        auto& tris = shells.emplace_back();
        for (std::uint32_t p : piece) tris.push_back(kept[p]);
    }
    const auto flips = shells_needing_flip(vertices_, shells);
    for (std::size_t i = 0; i < flips.size(); ++i)
        if (flips[i])
            for (std::uint32_t p : closed_pieces[i]) std::swap(kept[p][1], kept[p][2]);
    std::vector<std::uint32_t> used;
    for (const Triangle& t : kept) used.insert(used.end(), t.begin(), t.end());
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    for (Triangle& t : kept)
        for (std::uint32_t& c : t)
            c = static_cast<std::uint32_t>(std::lower_bound(used.begin(), used.end(), c) - used.begin());
    std::vector<Vec3> vertices;
    vertices.reserve(used.size());
    for (std::uint32_t v : used) vertices.push_back(vertices_[v]);
    Mesh out = make(std::move(vertices), std::move(kept));
    out.vertex_attributes_ = take_rows(vertex_attributes_, used);
    out.face_attributes_ = take_rows(face_attributes_, kept_faces);
    out.crs = crs;
    out.length_unit = length_unit;
    return out;
}

Mesh Mesh::fill_holes() const {
    std::unordered_map<EdgeKey, std::uint32_t, EdgeKeyHash> counts;
    std::vector<std::size_t> live;
    for (std::size_t f = 0; f < triangles_.size(); ++f) {
        const Triangle& t = triangles_[f];
        if (triangle_is_degenerate(vertices_, t)) continue;
        live.push_back(f);
        for (int k = 0; k < 3; ++k) ++counts[edge_key(t[k], t[(k + 1) % 3])];
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> boundary;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> successors;
    for (std::size_t f : live) {
        const Triangle& t = triangles_[f];
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = t[k], b = t[(k + 1) % 3];
            if (counts.at(edge_key(a, b)) == 1) {
                boundary.emplace_back(a, b);
                successors[a].push_back(b);
            }
        }
    }
    std::vector<Triangle> triangles = triangles_;
    std::unordered_set<std::uint32_t> visited;
    for (const auto& [s, unused] : boundary) {
        if (!visited.insert(s).second) continue;
        std::vector<std::uint32_t> ring{s};
        while (true) {
            const auto it = successors.find(ring.back());
            if (it == successors.end() || it->second.size() != 1) break;
            const std::uint32_t w = it->second[0];
            if (w == s) {
                if (ring.size() >= 3)
                    for (std::size_t k = 1; k + 1 < ring.size(); ++k) triangles.push_back({ring[0], ring[k + 1], ring[k]});
                break;
            }
            if (!visited.insert(w).second) break;
            if (successors.find(w) == successors.end()) break;
            ring.push_back(w);
        }
    }
    const std::size_t m = triangles_.size();
    AttributeTable faces;
    if (face_attributes_.num_columns() > 0) {
        std::vector<std::uint32_t> index(triangles.size());
        std::vector<bool> valid(triangles.size(), false);
        for (std::size_t i = 0; i < m; ++i) {
            index[i] = static_cast<std::uint32_t>(i);
            valid[i] = true;
        }
        try {
            faces = columnar::take(face_attributes_, *columnar::make_uint32_array(std::move(index), &valid));
        } catch (const columnar::ArrowError& e) {
            throw CoreError::invalid_geometry(e.display());
        }
    } else {
        faces = empty_table(static_cast<std::int64_t>(triangles.size()), face_attributes_.schema()->metadata);
    }
    Mesh out = make(vertices_, std::move(triangles));
    out.vertex_attributes_ = vertex_attributes_;
    out.face_attributes_ = std::move(faces);
    out.crs = crs;
    out.length_unit = length_unit;
    return out;
}

}  // namespace orvanta::core
