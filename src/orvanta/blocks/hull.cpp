#include "orvanta/blocks/hull.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/predicates.hpp"
#include "orvanta/core/error.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;
using HullCorners = std::array<std::uint32_t, 3>;

constexpr std::uint32_t kHullNone = std::numeric_limits<std::uint32_t>::max();

Vec3 hull_sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 hull_cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double hull_dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(hull_dot(a, a)); }

// Ties between points are broken by their coordinates, least first, then by input index. Of points tied
// on a flat part of the hull the least is a corner of that part, so that points within a flat face or
// along a straight edge do not become vertices where a corner will do.
bool hull_before(std::span<const Vec3> p, std::uint32_t a, std::uint32_t b) {
    return p[a] < p[b] || (p[a] == p[b] && a < b);
}

// The rounding bound of the orientation determinant evaluated as a dot product with a cross product of
// rounded differences: the bound of the exact predicates' filter, a little wider.
constexpr double kSideBound = 8e-16;

// A face of the hull, wound counter-clockwise seen from outside. Its plane test is the orientation
// determinant with the first corner as pivot: the normal is (b - a) x (c - a) of the rounded
// differences, so every number here is the same for a cloud and its exact translate.
struct HullFace {
    HullCorners v;
    HullCorners nb;  // the face across the edge v[k] -> v[k + 1]
    double nx, ny, nz;
    // Bounds the rounding of a test: the sum over the normal's components of the absolute products
    // that form it, times the largest component of p - a.
    double spread;
    double far_value;
    std::uint32_t far;         // the outside point farthest above, the smallest index on ties
    std::uint32_t head, tail;  // the face's outside points, a list through HullBuilder::next_
    std::uint32_t mark;        // which search last met the face; kHullDead once it is gone
};

constexpr std::uint32_t kHullDead = kHullNone;

class HullBuilder {
public:
    explicit HullBuilder(std::span<const Vec3> points) : p_(points), next_(points.size(), kHullNone) {}

    // The faces of the hull of the points not excluded, in face order; f, e, d, l span space.
    std::vector<HullCorners> build(const std::array<std::uint32_t, 4>& start, const std::vector<std::uint8_t>& excluded);

private:
    // Above the face's plane (> 0), on it (0) or below (< 0), exactly; `value` gets the rounded test,
    // which orders points by their height above one face.
    int side(const HullFace& f, std::uint32_t k, double& value) const {
        return side({f.nx, f.ny, f.nz, f.spread, p_[f.v[0]]}, f.v, k, value);
    }
    // The same from a copy of the face's plane and first corner.
    struct Plane {
        double nx, ny, nz, spread;
        Vec3 a;
    };
    int side(const Plane& f, const HullCorners& v, std::uint32_t k, double& value) const {
        const Vec3& q = p_[k];
        const double wx = q[0] - f.a[0], wy = q[1] - f.a[1], wz = q[2] - f.a[2];
        value = (f.nx * wx + f.ny * wy) + f.nz * wz;
        const double bound =
            kSideBound * f.spread * std::max(std::max(std::fabs(wx), std::fabs(wy)), std::fabs(wz));
        if (value > bound) return 1;
        if (value < -bound) return -1;
        // The exact predicate is positive for a point below the face.
        const double o = orient3d(p_[v[0]].data(), p_[v[1]].data(), p_[v[2]].data(), q.data());
        return (o < 0) - (o > 0);
    }

    void set_plane(HullFace& f) const {
        const Vec3& a = p_[f.v[0]];
        const Vec3 u = hull_sub(p_[f.v[1]], a), w = hull_sub(p_[f.v[2]], a);
        f.nx = u[1] * w[2] - u[2] * w[1];
        f.ny = u[2] * w[0] - u[0] * w[2];
        f.nz = u[0] * w[1] - u[1] * w[0];
        f.spread = (std::fabs(u[1] * w[2]) + std::fabs(u[2] * w[1])) + (std::fabs(u[2] * w[0]) + std::fabs(u[0] * w[2])) +
                   (std::fabs(u[0] * w[1]) + std::fabs(u[1] * w[0]));
    }

    std::uint32_t new_face(const HullCorners& v) {
        std::uint32_t id;
        if (!free_.empty()) {
            id = free_.back();
            free_.pop_back();
        } else {
            id = static_cast<std::uint32_t>(faces_.size());
            faces_.emplace_back();
        }
        HullFace& f = faces_[id];
        f.v = v;
        f.nb = {kHullNone, kHullNone, kHullNone};
        f.far = kHullNone;
        f.far_value = 0;
        f.head = f.tail = kHullNone;
        f.mark = 0;
        set_plane(f);
        return id;
    }

    // Gives each point of the pool to the first of the faces it lies strictly above, or drops it.
    // Each point's face depends on the point alone, so the lists come out the same on any number of
    // threads: they are filled in pool order.
    void distribute(const std::vector<std::uint32_t>& pool, const std::vector<std::uint32_t>& to);

    std::span<const Vec3> p_;
    std::vector<std::uint32_t> next_;
    std::vector<HullFace> faces_;
    std::vector<std::uint32_t> free_;
    // Scratch of distribute.
    std::vector<Plane> planes_;
    std::vector<HullCorners> corners_;
    std::vector<std::uint32_t> owner_;
    std::vector<double> height_;
};

void HullBuilder::distribute(const std::vector<std::uint32_t>& pool, const std::vector<std::uint32_t>& to) {
    // The faces' planes side by side, so that the tests of a point read one run of memory.
    planes_.clear();
    corners_.clear();
    for (std::uint32_t id : to) {
        const HullFace& f = faces_[id];
        planes_.push_back({f.nx, f.ny, f.nz, f.spread, p_[f.v[0]]});
        corners_.push_back(f.v);
    }
    const auto place = [&](std::uint32_t k, double& value) {
        for (std::uint32_t j = 0; j < planes_.size(); ++j)
            if (side(planes_[j], corners_[j], k, value) > 0) return j;
        return kHullNone;
    };
    const auto file = [&](std::uint32_t k, std::uint32_t j, double value) {
        HullFace& f = faces_[to[j]];
        next_[k] = kHullNone;
        if (f.head == kHullNone) f.head = k;
        else next_[f.tail] = k;
        f.tail = k;
        if (f.far == kHullNone || value > f.far_value || (value == f.far_value && hull_before(p_, k, f.far)))
            f.far = k, f.far_value = value;
    };
    constexpr std::size_t kParallel = 8192, kChunk = 1 << 16;
    if (pool.size() < kParallel) {
        for (std::uint32_t k : pool) {
            double value;
            if (const std::uint32_t j = place(k, value); j != kHullNone) file(k, j, value);
        }
        return;
    }
    // A large pool is placed a chunk at a time in parallel and filed in order.
    owner_.resize(std::min(pool.size(), kChunk));
    height_.resize(owner_.size());
    for (std::size_t from = 0; from < pool.size(); from += kChunk) {
        const std::size_t count = std::min(kChunk, pool.size() - from);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1024), [&](const auto& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) owner_[i] = place(pool[from + i], height_[i]);
        });
        for (std::size_t i = 0; i < count; ++i)
            if (owner_[i] != kHullNone) file(pool[from + i], owner_[i], height_[i]);
    }
}

std::vector<HullCorners> HullBuilder::build(const std::array<std::uint32_t, 4>& start,
                                        const std::vector<std::uint8_t>& excluded) {
    const auto [f, e, d, l] = start;
    const std::size_t n = p_.size();
    // The starting faces, each turned so that the fourth point lies below it.
    const std::array<HullCorners, 4> first{HullCorners{f, e, d}, HullCorners{f, d, l}, HullCorners{f, l, e}, HullCorners{e, l, d}};
    const std::array<std::uint32_t, 4> opposite{l, e, d, f};
    std::vector<std::uint32_t> to;
    for (std::size_t k = 0; k < 4; ++k) {
        HullCorners c = first[k];
        if (orient3d(p_[c[0]].data(), p_[c[1]].data(), p_[c[2]].data(), p_[opposite[k]].data()) < 0)
            std::swap(c[1], c[2]);
        to.push_back(new_face(c));
    }
    // Neighbours of the four: the face holding the reverse of each edge.
    for (std::uint32_t a : to)
        for (int s = 0; s < 3; ++s)
            for (std::uint32_t b : to)
                for (int t = 0; t < 3; ++t)
                    if (faces_[b].v[t] == faces_[a].v[(s + 1) % 3] && faces_[b].v[(t + 1) % 3] == faces_[a].v[s])
                        faces_[a].nb[s] = b;
    {
        // Every other point, a run at a time: filed in input order all the same.
        std::vector<std::uint32_t> pool;
        constexpr std::size_t kRun = 1 << 18;
        for (std::size_t from = 0; from < n; from += kRun) {
            pool.clear();
            for (std::size_t k = from; k < std::min(n, from + kRun); ++k)
                if (!excluded[k] && k != f && k != e && k != d && k != l) pool.push_back(static_cast<std::uint32_t>(k));
            distribute(pool, to);
        }
    }
    std::vector<std::uint32_t> pending;
    for (std::uint32_t id : to)
        if (faces_[id].head != kHullNone) pending.push_back(id);

    // Each new face by its first corner on the horizon, sorted by corner.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> starts_at;
    std::vector<std::uint32_t> visible, pool;
    struct Edge {
        std::uint32_t p, q, across;
    };
    std::vector<Edge> horizon;
    std::uint32_t search = 0;
    while (!pending.empty()) {
        const std::uint32_t top = pending.back();
        pending.pop_back();
        if (faces_[top].mark == kHullDead || faces_[top].head == kHullNone) continue;
        const std::uint32_t eye = faces_[top].far;
        // The faces the eye lies strictly above form one patch about the face it was filed under; its
        // rim is the horizon, listed edge by edge as the patch is searched.
        if (search >= kHullDead - 2) {
            // The marks start again before they would reach the dead one.
            for (HullFace& face : faces_)
                if (face.mark != kHullDead) face.mark = 0;
            search = 0;
        }
        search += 2;
        const std::uint32_t seen = search, unseen = search + 1;
        visible.assign(1, top);
        horizon.clear();
        faces_[top].mark = seen;
        for (std::size_t at = 0; at < visible.size(); ++at) {
            const std::uint32_t id = visible[at];
            for (int s = 0; s < 3; ++s) {
                const std::uint32_t g = faces_[id].nb[s];
                HullFace& other = faces_[g];
                if (other.mark != seen && other.mark != unseen) {
                    double value;
                    other.mark = side(other, eye, value) > 0 ? seen : unseen;
                    if (other.mark == seen) visible.push_back(g);
                }
                if (other.mark == unseen) horizon.push_back({faces_[id].v[s], faces_[id].v[(s + 1) % 3], g});
            }
        }
        pool.clear();
        for (std::uint32_t id : visible) {
            for (std::uint32_t k = faces_[id].head; k != kHullNone; k = next_[k])
                if (k != eye) pool.push_back(k);
            faces_[id].mark = kHullDead;
            free_.push_back(id);
        }
        to.clear();
        starts_at.clear();
        for (const Edge& h : horizon) {
            const std::uint32_t id = new_face({h.p, h.q, eye});
            to.push_back(id);
            starts_at.push_back({h.p, id});
            HullFace& other = faces_[h.across];
            for (int t = 0; t < 3; ++t)
                if (other.v[t] == h.q) other.nb[t] = id;
            faces_[id].nb[0] = h.across;
        }
        std::sort(starts_at.begin(), starts_at.end());
        for (std::uint32_t id : to) {
            const std::uint32_t q = faces_[id].v[1];
            const std::uint32_t after =
                std::lower_bound(starts_at.begin(), starts_at.end(), std::pair{q, std::uint32_t{0}})->second;
            faces_[id].nb[1] = after;
            faces_[after].nb[2] = id;
        }
        distribute(pool, to);
        for (std::uint32_t id : to)
            if (faces_[id].head != kHullNone) pending.push_back(id);
    }
    std::vector<HullCorners> out;
    out.reserve(faces_.size() - free_.size());
    for (const HullFace& face : faces_)
        if (face.mark != kHullDead) out.push_back(face.v);
    return out;
}

// The starting tetrahedron over the points not excluded; every search keeps the later point on ties.
// Returns f, e, d, l and the tolerance's test of flatness: whether they span space by more than it.
struct HullStart {
    std::array<std::uint32_t, 4> corners;
    bool spans;
};

HullStart starting_tetrahedron(std::span<const Vec3> points, const std::vector<std::uint8_t>& excluded) {
    const std::size_t n = points.size();
    std::size_t f = n;
    for (std::size_t i = 0; i < n; ++i)
        if (!excluded[i] && (f == n || points[i][0] <= points[f][0])) f = i;
    const Vec3& pf = points[f];
    const auto farthest = [&](auto&& measure) {
        std::size_t at = f;
        double best = -1.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (excluded[i]) continue;
            const double v = measure(hull_sub(points[i], pf));
            if (v >= best) best = v, at = i;
        }
        return at;
    };
    const std::size_t e = farthest([](const Vec3& w) { return norm(w); });
    const Vec3 fe = hull_sub(points[e], pf);
    const std::size_t d = farthest([&](const Vec3& w) { return norm(hull_cross(w, fe)); });
    const Vec3 m = hull_cross(fe, hull_sub(points[d], pf));
    const std::size_t l = farthest([&](const Vec3& w) { return std::fabs(hull_dot(w, m)); });
    const double length = norm(fe);
    const double tau = 1e-9 * length;
    const double m_len = norm(m);
    const auto u32 = [](std::size_t i) { return static_cast<std::uint32_t>(i); };
    HullStart out{{u32(f), u32(e), u32(d), u32(l)}, true};
    if (length * tau >= m_len) {
        out.spans = false;
        return out;
    }
    const Vec3 unit_m{m[0] / m_len, m[1] / m_len, m[2] / m_len};
    out.spans = std::fabs(hull_dot(unit_m, hull_sub(points[l], pf))) > tau;
    return out;
}

// A starting tetrahedron of the build whose corners are corners of the hull wherever the cloud's ties
// allow: the least and the greatest point, then the farthest from their line and from the plane of the
// three, ties broken by coordinates. The refusal's tetrahedron when these do not span space exactly.
std::array<std::uint32_t, 4> corner_start(std::span<const Vec3> points, const std::vector<std::uint8_t>& excluded,
                                          const std::array<std::uint32_t, 4>& fallback) {
    const std::size_t n = points.size();
    std::uint32_t low = kHullNone, high = kHullNone;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (excluded[i]) continue;
        if (low == kHullNone || hull_before(points, i, low)) low = i;
        if (high == kHullNone || points[i] > points[high]) high = i;
    }
    const Vec3 axis = hull_sub(points[high], points[low]);
    const auto farthest = [&](auto&& measure) {
        std::uint32_t at = kHullNone;
        double best = -1.0;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (excluded[i]) continue;
            const double v = measure(hull_sub(points[i], points[low]));
            if (v > best || (v == best && hull_before(points, i, at))) best = v, at = i;
        }
        return at;
    };
    const std::uint32_t third = farthest([&](const Vec3& w) { return hull_dot(hull_cross(w, axis), hull_cross(w, axis)); });
    const Vec3 m = hull_cross(axis, hull_sub(points[third], points[low]));
    const std::uint32_t fourth = farthest([&](const Vec3& w) { return std::fabs(hull_dot(w, m)); });
    if (orient3d(points[low].data(), points[high].data(), points[third].data(), points[fourth].data()) == 0)
        return fallback;
    return {low, high, third, fourth};
}

}  // namespace

core::Mesh build_convex_hull(std::span<const Vec3> points) {
    for (const Vec3& p : points)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            throw BlocksError::invalid_mesh("points must be finite");
    if (points.empty()) throw BlocksError::invalid_mesh("no points");
    if (points.size() > std::numeric_limits<std::uint32_t>::max())
        throw BlocksError::invalid_mesh("too many points for one mesh");
    const std::size_t n = points.size();

    // The hull's tests multiply three differences of coordinates and its test of flatness four, so a
    // cloud far smaller or larger than 1 would underflow or overflow them: such a cloud is worked on
    // scaled by a power of two chosen from its extent, which keeps every sign and ratio. Vertices are
    // the points as given. An exact translate has the same extent, so the same scale.
    std::vector<Vec3> scaled;
    {
        Vec3 low = points[0], high = points[0];
        for (const Vec3& p : points)
            for (int a = 0; a < 3; ++a) low[a] = std::min(low[a], p[a]), high[a] = std::max(high[a], p[a]);
        const double extent = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
        int power = 0;
        std::frexp(extent, &power);
        if (std::isfinite(extent) && extent > 0 && (power < -200 || power > 200)) {
            scaled.resize(n);
            for (std::size_t k = 0; k < n; ++k)
                for (int a = 0; a < 3; ++a) scaled[k][a] = std::ldexp(points[k][a], -power);
        }
    }
    const std::span<const Vec3> cloud = scaled.empty() ? points : std::span<const Vec3>(scaled);

    // Only a cloud flat or straight within the tolerance is refused; the hull itself is decided by
    // exact orientation tests, so every point lies inside it or on it and no tolerance folds it.
    std::vector<std::uint8_t> excluded(n, 0);
    HullStart start = starting_tetrahedron(cloud, excluded);
    if (!start.spans) throw BlocksError::invalid_mesh("points are collinear or coplanar");

    // A face whose three corners lie on one line within 1e-10 of its size at every corner is one the
    // mesh counts degenerate. Its middle corner lies within a fifth of the tolerance of the segment of
    // the other two, so it is dropped from the cloud and the hull built again without it. Faces are
    // turned to start at their widest corner, so that a needle, thin at one corner only, is counted whole.
    std::vector<HullCorners> faces;
    for (;;) {
        faces = HullBuilder(cloud).build(corner_start(cloud, excluded, start.corners), excluded);
        bool dropped = false;
        std::vector<Vec3> corners(3);
        for (HullCorners& fc : faces) {
            double longest = -1;
            int widest = 0;
            for (int s = 0; s < 3; ++s) {
                const Vec3 edge = hull_sub(cloud[fc[(s + 2) % 3]], cloud[fc[(s + 1) % 3]]);
                const double len = hull_dot(edge, edge);
                if (len > longest) longest = len, widest = s;
            }
            std::rotate(fc.begin(), fc.begin() + widest, fc.end());
            for (int s = 0; s < 3; ++s) corners[s] = cloud[fc[s]];
            if (core::triangle_is_degenerate(corners, {0, 1, 2})) {
                excluded[fc[0]] = 1;
                dropped = true;
            }
        }
        if (!dropped) break;
        start = starting_tetrahedron(cloud, excluded);
        if (!start.spans) throw BlocksError::invalid_mesh("points are collinear or coplanar");
    }

    // The used points in ascending input order: marked in one pass over a table of all points when most
    // points are on the hull, else sorted from the faces (a few faces of a large cloud).
    std::vector<Vec3> vertices;
    std::vector<core::Triangle> triangles;
    triangles.reserve(faces.size());
    if (faces.size() * 3 >= n / 4) {
        std::vector<std::uint32_t> position(n, kHullNone);
        std::size_t used = 0;
        for (const HullCorners& fc : faces)
            for (std::uint32_t k : fc) used += position[k] == kHullNone, position[k] = 0;
        vertices.reserve(used);
        for (std::size_t k = 0; k < n; ++k)
            if (position[k] != kHullNone) {
                position[k] = static_cast<std::uint32_t>(vertices.size());
                vertices.push_back(points[k]);
            }
        for (const HullCorners& fc : faces) triangles.push_back({position[fc[0]], position[fc[1]], position[fc[2]]});
    } else {
        std::vector<std::uint32_t> used;
        used.reserve(faces.size() * 3);
        for (const HullCorners& fc : faces) used.insert(used.end(), fc.begin(), fc.end());
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        vertices.reserve(used.size());
        for (std::uint32_t k : used) vertices.push_back(points[k]);
        const auto position = [&](std::uint32_t k) {
            return static_cast<std::uint32_t>(std::lower_bound(used.begin(), used.end(), k) - used.begin());
        };
        for (const HullCorners& fc : faces) triangles.push_back({position(fc[0]), position(fc[1]), position(fc[2])});
    }
    faces = {};
    core::Mesh mesh = [&] {
        try {
            return core::Mesh::make(std::move(vertices), std::move(triangles));
        } catch (const core::CoreError& err) {
            throw BlocksError::invalid_mesh(err.display());
        }
    }();
    return mesh;
}

}  // namespace orvanta::blocks
