#include "orvanta/blocks/corefine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "orvanta/blocks/predicates.hpp"
#include "orvanta/blocks/retriangulate.hpp"

namespace orvanta::blocks {
namespace {

using Tri = std::array<Vec3, 3>;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
bool is_zero(const Vec3& a) { return a[0] == 0 && a[1] == 0 && a[2] == 0; }
Vec3 lerp(const Vec3& p, const Vec3& q, double t) {
    return {p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]), p[2] + t * (q[2] - p[2])};
}

struct CorefineBox {
    Vec3 lo, hi;
};

// NaN coordinates are passed over by the comparisons.
CorefineBox face_box(const Tri& t, double tol) {
    CorefineBox b{t[0], t[0]};
    for (int k = 1; k < 3; ++k)
        for (int d = 0; d < 3; ++d) {
            if (t[k][d] < b.lo[d] || std::isnan(b.lo[d])) b.lo[d] = t[k][d];
            if (t[k][d] > b.hi[d] || std::isnan(b.hi[d])) b.hi[d] = t[k][d];
        }
    for (int d = 0; d < 3; ++d) {
        b.lo[d] -= tol;
        b.hi[d] += tol;
    }
    return b;
}

bool overlap(const CorefineBox& a, const CorefineBox& b) {
    for (int d = 0; d < 3; ++d)
        if (!(a.lo[d] <= b.hi[d] && a.hi[d] >= b.lo[d])) return false;
    return true;
}

std::int64_t cell_of(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

using CellKey = std::array<std::int64_t, 3>;
struct CellHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        std::uint64_t h = 0x243F6A8885A308D3ull;
        for (std::int64_t c : k) h = (h ^ static_cast<std::uint64_t>(c)) * 0x100000001B3ull + (h >> 29);
        return static_cast<std::size_t>(h);
    }
};

std::vector<Tri> corners_of(const CorefineMesh& m, const VertexWelder& w) {
    std::vector<Tri> out;
    out.reserve(m.faces.size());
    for (const auto& f : m.faces) out.push_back({w.position(f[0]), w.position(f[1]), w.position(f[2])});
    return out;
}

// Dropped axis d and the two projected coordinates (d + 1, d + 2) of each point.
int dropped_axis(const Vec3& n) {
    if (std::fabs(n[2]) >= std::max(std::fabs(n[0]), std::fabs(n[1]))) return 2;
    if (std::fabs(n[1]) >= std::fabs(n[0])) return 1;
    return 0;
}

}  // namespace

std::pair<Vec3, Vec3> line_interval(const Tri& c, const std::array<double, 3>& s, const Vec3& dir) {
    Vec3 first{}, last{};
    bool any = false;
    auto take = [&](const Vec3& p) {
        if (!any) first = p;
        last = p;
        any = true;
    };
    for (int j = 0; j < 3; ++j) {
        const int k = (j + 1) % 3;
        if (s[j] == 0) {
            take(c[j]);
        } else if (s[k] != 0 && ((s[j] > 0) != (s[k] > 0))) {
            const double t = std::clamp(s[j] / (s[j] - s[k]), 0.0, 1.0);
            take(lerp(c[j], c[k], t));
        }
    }
    if (dot(dir, last) >= dot(dir, first)) return {first, last};
    return {last, first};
}

std::optional<std::pair<Vec3, Vec3>> clip_edge_to_triangle(const Vec3& p, const Vec3& q, const Tri& t) {
    const int d = dropped_axis(cross(sub(t[1], t[0]), sub(t[2], t[0])));
    const int a0 = (d + 1) % 3, a1 = (d + 2) % 3;
    auto proj = [&](const Vec3& v) { return std::array<double, 2>{v[a0], v[a1]}; };
    const std::array<std::array<double, 2>, 3> T{proj(t[0]), proj(t[1]), proj(t[2])};
    const auto P = proj(p), Q = proj(q);
    const double sigma = orient2d(T[0].data(), T[1].data(), T[2].data()) < 0 ? -1.0 : 1.0;
    double lo = 0, hi = 1;
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        const double e = sigma * orient2d(T[i].data(), T[j].data(), P.data());
        const double f = sigma * orient2d(T[i].data(), T[j].data(), Q.data());
        const double s = e / (e - f);
        if (e < 0 && f < 0) return std::nullopt;
        if (e < 0) {
            if (s > lo) lo = s;
        } else if (f < 0) {
            if (s < hi) hi = s;
        }
    }
    if (lo < hi) return std::pair{lerp(p, q, lo), lerp(p, q, hi)};
    return std::nullopt;
}

void find_intersections(CorefineMesh& A, CorefineMesh& B, VertexWelder& welder, double tol) {
    const std::vector<Tri> ta = corners_of(A, welder), tb = corners_of(B, welder);
    if (ta.empty() || tb.empty()) return;
    std::vector<CorefineBox> ba, bb;
    ba.reserve(ta.size());
    bb.reserve(tb.size());
    for (const Tri& t : ta) ba.push_back(face_box(t, tol));
    for (const Tri& t : tb) bb.push_back(face_box(t, tol));
    CorefineBox global = bb[0];
    double mean = 0;
    for (const CorefineBox& b : bb) {
        for (int d = 0; d < 3; ++d) {
            global.lo[d] = std::min(global.lo[d], b.lo[d]);
            global.hi[d] = std::max(global.hi[d], b.hi[d]);
        }
        mean += std::max({b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2], 0.0});
    }
    mean /= static_cast<double>(std::max<std::size_t>(bb.size(), 1));
    const Vec3 ext = sub(global.hi, global.lo);
    const double diag = std::sqrt(dot(ext, ext));
    double cell = std::max(mean, diag / 100);
    if (std::isnan(cell)) cell = mean;
    const double with_tol = std::max(cell, tol);
    if (!std::isnan(with_tol)) cell = with_tol;

    auto range = [&](const CorefineBox& b, CellKey& lo, CellKey& hi) {
        for (int d = 0; d < 3; ++d) {
            lo[d] = cell_of(std::floor(std::max(b.lo[d], global.lo[d]) / cell));
            hi[d] = cell_of(std::floor(std::min(b.hi[d], global.hi[d]) / cell));
        }
    };
    std::unordered_map<CellKey, std::vector<std::uint32_t>, CellHash> grid;
    for (std::uint32_t f = 0; f < bb.size(); ++f) {
        CellKey lo, hi;
        range(bb[f], lo, hi);
        for (std::int64_t i = lo[0]; i <= hi[0]; ++i)
            for (std::int64_t j = lo[1]; j <= hi[1]; ++j)
                for (std::int64_t k = lo[2]; k <= hi[2]; ++k) {
                    grid[{i, j, k}].push_back(f);
                    if (k == hi[2]) break;
                }
    }
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t fa = 0; fa < ba.size(); ++fa) {
        if (!overlap(ba[fa], global)) continue;
        CellKey lo, hi;
        range(ba[fa], lo, hi);
        candidates.clear();
        for (std::int64_t i = lo[0]; i <= hi[0]; ++i)
            for (std::int64_t j = lo[1]; j <= hi[1]; ++j)
                for (std::int64_t k = lo[2]; k <= hi[2]; ++k) {
                    const auto it = grid.find({i, j, k});
                    if (it != grid.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
                    if (k == hi[2]) break;
                }
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        for (std::uint32_t fb : candidates) {
            if (!overlap(ba[fa], bb[fb])) continue;
            const Tri& a = ta[fa];
            const Tri& b = tb[fb];
            if (is_zero(cross(sub(a[1], a[0]), sub(a[2], a[0]))) || is_zero(cross(sub(b[1], b[0]), sub(b[2], b[0]))))
                continue;
            const Vec3 nA = cross(sub(a[1], a[0]), sub(a[2], a[0]));
            const Vec3 nB = cross(sub(b[1], b[0]), sub(b[2], b[0]));
            std::array<double, 3> sB, sA;
            for (int k = 0; k < 3; ++k) sB[k] = orient3d(a[0].data(), a[1].data(), a[2].data(), b[k].data());
            if ((sB[0] > 0 && sB[1] > 0 && sB[2] > 0) || (sB[0] < 0 && sB[1] < 0 && sB[2] < 0)) continue;
            std::vector<std::pair<Vec3, Vec3>> segs;
            if (sB[0] == 0 && sB[1] == 0 && sB[2] == 0) {
                A.coplanar[fa].push_back(fb);
                B.coplanar[fb].push_back(fa);
                for (int k = 0; k < 3; ++k) {
                    if (auto s = clip_edge_to_triangle(b[k], b[(k + 1) % 3], a)) segs.push_back(*s);
                    if (auto s = clip_edge_to_triangle(a[k], a[(k + 1) % 3], b)) segs.push_back(*s);
                }
            } else {
                for (int k = 0; k < 3; ++k) sA[k] = orient3d(b[0].data(), b[1].data(), b[2].data(), a[k].data());
                if ((sA[0] > 0 && sA[1] > 0 && sA[2] > 0) || (sA[0] < 0 && sA[1] < 0 && sA[2] < 0)) continue;
                const Vec3 D = cross(nA, nB);
                const auto [sa, ea] = line_interval(a, sA, D);
                const auto [sb, eb] = line_interval(b, sB, D);
                const Vec3 start = dot(D, sb) > dot(D, sa) ? sb : sa;
                const Vec3 end = dot(D, ea) > dot(D, eb) ? eb : ea;
                if (dot(D, end) >= dot(D, start)) segs.push_back({start, end});
            }
            for (const auto& [s, e] : segs) {
                const std::uint32_t i = welder.insert(s);
                const std::uint32_t j = welder.insert(e);
                if (i == j) continue;
                A.segments[fa].push_back({i, j});
                B.segments[fb].push_back({i, j});
            }
        }
    }
}

std::vector<Piece> split_faces(const CorefineMesh& mesh, VertexWelder& welder) {
    const double tol = welder.tolerance();
    std::unordered_map<core::EdgeKey, std::vector<std::uint32_t>, core::EdgeKeyHash> edge_points;
    std::vector<std::vector<std::uint32_t>> interior(mesh.faces.size());
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        const auto& c = mesh.faces[f];
        for (const auto& [s, e] : mesh.segments[f]) {
            for (std::uint32_t w : {s, e}) {
                if (w == c[0] || w == c[1] || w == c[2]) continue;
                const Vec3& P = welder.position(w);
                int best = -1;
                double best_dist = 0;
                for (int i = 0; i < 3; ++i) {
                    const Vec3& a = welder.position(c[i]);
                    const Vec3& b = welder.position(c[(i + 1) % 3]);
                    const Vec3 ab = sub(b, a);
                    const double t = dot(sub(P, a), ab) / dot(ab, ab);
                    if (!(t > 0 && t < 1)) continue;
                    const Vec3 off = sub(P, lerp(a, b, t));
                    const double dist = std::sqrt(dot(off, off));
                    if (dist <= tol && (best < 0 || dist < best_dist)) {
                        best = i;
                        best_dist = dist;
                    }
                }
                if (best >= 0)
                    edge_points[core::edge_key(c[best], c[(best + 1) % 3])].push_back(w);
                else
                    interior[f].push_back(w);
            }
        }
    }
    for (auto& [k, list] : edge_points) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    for (auto& list : interior) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    std::vector<Piece> pieces;
    pieces.reserve(mesh.faces.size());
    std::vector<std::uint32_t> ring;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> constraints;
    for (std::uint32_t f = 0; f < mesh.faces.size(); ++f) {
        const auto& c = mesh.faces[f];
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        bool split = !mesh.segments[f].empty();
        for (int i = 0; i < 3 && !split; ++i) split = edge_points.count(core::edge_key(c[i], c[(i + 1) % 3])) > 0;
        if (!split) {
            pieces.push_back({f, c});
            continue;
        }
        ring.clear();
        for (int i = 0; i < 3; ++i) {
            ring.push_back(c[i]);
            const auto it = edge_points.find(core::edge_key(c[i], c[(i + 1) % 3]));
            if (it == edge_points.end()) continue;
            const Vec3& a = welder.position(c[i]);
            const Vec3 ab = sub(welder.position(c[(i + 1) % 3]), a);
            std::vector<std::pair<double, std::uint32_t>> along;
            for (std::uint32_t w : it->second) along.push_back({dot(sub(welder.position(w), a), ab), w});
            std::stable_sort(along.begin(), along.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            for (const auto& [key, w] : along) ring.push_back(w);
        }
        constraints.clear();
        for (std::size_t k = 0; k < ring.size(); ++k) constraints.push_back({ring[k], ring[(k + 1) % ring.size()]});
        constraints.insert(constraints.end(), mesh.segments[f].begin(), mesh.segments[f].end());
        const Vec3& p0 = welder.position(c[0]);
        Vec3 n = cross(sub(welder.position(c[1]), p0), sub(welder.position(c[2]), p0));
        const double len = std::sqrt(dot(n, n));
        n = {n[0] / len, n[1] / len, n[2] / len};
        const Vec3 origin = p0;
        const auto tris = retriangulate_in_plane(origin, plane_frame(n), constraints, interior[f], welder, false);
        for (const auto& t : tris) pieces.push_back({f, t});
    }
    return pieces;
}

}  // namespace orvanta::blocks
