#include "orvanta/blocks/hull.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/hull_builder.hpp"
#include "orvanta/blocks/hull_detail.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/predicates.hpp"

namespace orvanta::blocks::hull_detail {

void HullBuilder::distribute(const std::vector<std::uint32_t>& pool, const std::vector<std::uint32_t>& to) {
    // The faces' planes side by side, so that the tests of a point read one run of memory.
    planes_.clear();
    corners_.clear();
    for (std::uint32_t id : to) {
        planes_.push_back(plane_of(faces_[id]));
        corners_.push_back(faces_[id].v);
    }
    // A point more than tau above a face is filed there to be taken; one that may lie above a face but
    // by no more than tau above any is settled where it lies within tau of such a face by distance, else
    // kept near the first such face; the others are inside. A near point may lie farther than tau from
    // every face (beside the edge of two nearly flat faces): the finished hull, which may have come
    // closer, tells.
    const auto place = [&](std::uint32_t k, double& value) {
        const bool deferred = (*deferred_)[k] == kDeferred;
        // The first few faces it lies surely within tau of the plane of, to be measured once no face
        // takes it.
        constexpr std::uint32_t kMeasured = 8;
        std::array<std::uint32_t, kMeasured> within;
        std::uint32_t near = kHullNone, count = 0;
        for (std::uint32_t j = 0; j < planes_.size(); ++j) {
            const int r = reach(planes_[j], corners_[j], k, value);
            if (r > 0 && !deferred) return j;
            if (r >= 0 && near == kHullNone) near = j;
            if (r == 0 && count < kMeasured) within[count++] = j;
        }
        if (near == kHullNone) return kHullNone;
        for (std::uint32_t i = 0; i < count; ++i)
            if (within_reach(k, corners_[within[i]])) return within[i] | kSettledBit;
        return near | kNearBit;
    };
    const auto file = [&](std::uint32_t k, std::uint32_t j, double value) {
        if (j & kSettledBit) {
            settled_.push_back(k);
        } else if (j & kNearBit) {
            state_[k] = kNear;
            append(faces_[to[j & ~kNearBit]], k, value);
        } else {
            append(faces_[to[j]], k, value, planes_[j].within);
        }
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

bool HullBuilder::settle_near(std::vector<std::uint32_t>& pending) {
    // Every listed point with its face; the lists are filled again below.
    listed_.clear();
    for (std::uint32_t id = 0; id < faces_.size(); ++id) {
        HullFace& f = faces_[id];
        if (f.mark == kHullDead) continue;
        for (std::uint32_t k = f.head; k != kHullNone; k = next_[k]) listed_.push_back({k, id});
        f.head = f.tail = f.far = kHullNone;
        sorted_[id] = 0;
    }
    bool filed = false;
    for (const auto& [k, id] : listed_) {
        double value = 0.0;  // set by the first height test of every path; the compiler cannot see it
        if (state_[k] != kNear) {
            const Plane own = plane_of(faces_[id]);
            (void)rounded_side(own, k, value);
            append(faces_[id], k, value, own.within);
            pending.push_back(id);
            continue;
        }
        // The faces the point may lie above form one patch about its own face: searched for one it may
        // lie more than tau above, and for one it lies within tau of. The nearest point of the hull is
        // on a face the point lies above, so where none is within tau the point is taken on a face it
        // lies strictly above.
        const std::uint32_t seen = next_search();
        walk_.assign(1, id);
        faces_[id].mark = seen;
        std::uint32_t to = kHullNone;
        double within = 0.0;
        bool settled = false;
        for (std::size_t at = 0; at < walk_.size(); ++at) {
            const HullFace& g = faces_[walk_[at]];
            const Plane plane = plane_of(g);
            const int r = reach(plane, g.v, k, value);
            if (r > 0) {
                to = walk_[at], within = plane.within;
                break;
            }
            if (r < 0 && at > 0) continue;
            if (r == 0 && within_reach(k, g.v)) {
                settled = true;
                break;
            }
            for (std::uint32_t b : g.nb)
                if (faces_[b].mark != seen) faces_[b].mark = seen, walk_.push_back(b);
        }
        // A point just below some faces (a hair below a turned side's nearly flat faces) may have its foot
        // in a face beyond them: the search goes on, a little way, through the faces whose planes it lies
        // within tau of on either side.
        const std::size_t walked = walk_.size();
        for (std::size_t at = 0; to == kHullNone && !settled && at < std::min(walk_.size(), walked + 64); ++at) {
            const HullFace& g = faces_[walk_[at]];
            const Plane plane = plane_of(g);
            const int r = reach(plane, g.v, k, value);
            if (r > 0) {
                to = walk_[at], within = plane.within;
                break;
            }
            if (r == 0 && at < walked) continue;  // measured above
            double depth;
            const double bound = rounded_side(plane, k, depth);
            if (depth - bound < -plane.within) continue;
            settled = within_reach(k, g.v);
            for (std::uint32_t b : g.nb)
                if (faces_[b].mark != seen) faces_[b].mark = seen, walk_.push_back(b);
        }
        if (settled) {
            settled_.push_back(k);
            continue;
        }
        // The exact tests, slow for points within rounding of a plane, only for a point none holds.
        for (std::size_t at = 0; to == kHullNone && at < walked; ++at) {
            const Plane plane = plane_of(faces_[walk_[at]]);
            if (reach(plane, faces_[walk_[at]].v, k, value) == 0 && side(plane, faces_[walk_[at]].v, k, value) > 0)
                to = walk_[at], within = plane.within;
        }
        if (to == kHullNone) {
            append(faces_[id], k, value);
            continue;
        }
        state_[k] = kTaken;
        append(faces_[to], k, value, within);
        pending.push_back(to);
        filed = true;
    }
    return filed;
}

std::vector<HullCorners> HullBuilder::build(const std::array<std::uint32_t, 4>& start,
                                        const std::vector<std::uint8_t>& excluded) {
    const auto [f, e, d, l] = start;
    const std::size_t n = p_.size();
    deferred_ = &excluded;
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
                if ((excluded[k] == 0 || excluded[k] == kDeferred) && k != f && k != e && k != d && k != l) pool.push_back(static_cast<std::uint32_t>(k));
            distribute(pool, to);
        }
    }
    std::vector<std::uint32_t> pending;
    for (std::uint32_t id : to)
        if (faces_[id].far != kHullNone) pending.push_back(id);
    bool finishing = false;

    // Each new face by its first corner on the horizon, sorted by corner.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> starts_at;
    std::vector<std::uint32_t> visible, pool;
    std::vector<Edge> horizon;
    for (;;) {
        if (pending.empty()) {
            if (finishing && !settle_near(pending)) break;
            if (!finishing) finish(pending, finishing);
            continue;
        }
        const std::uint32_t top = pending.back();
        pending.pop_back();
        if (faces_[top].mark == kHullDead || faces_[top].far == kHullNone) continue;
        const std::uint32_t eye = faces_[top].far;
        // The faces the eye lies strictly above form one patch about the face it was filed under; its
        // rim is the horizon, listed edge by edge as the patch is searched.
        const std::uint32_t seen = next_search(), unseen = seen + 1;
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
        // An eye so nearly between the two ends of a horizon edge that its face there would be flat at
        // every corner waits: the edge may yet be taken down by other points. Once the rest of the hull
        // is done, such an eye is left out: it lies within a twentieth of the tolerance of a segment
        // inside the hull.
        if (between_horizon_corners(eye, horizon)) {
            set_aside(top, finishing);
            if (faces_[top].far != kHullNone) pending.push_back(top);
            continue;
        }
        pool.clear();
        for (std::uint32_t id : visible) {
            for (std::uint32_t k = faces_[id].head; k != kHullNone; k = next_[k])
                if (k != eye) pool.push_back(k), state_[k] = kTaken;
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
            if (faces_[id].far != kHullNone) pending.push_back(id);
    }
    std::vector<HullCorners> out;
    out.reserve(faces_.size() - free_.size());
    for (const HullFace& face : faces_)
        if (face.mark != kHullDead) out.push_back(face.v);
    return out;
}

}  // namespace orvanta::blocks::hull_detail

namespace orvanta::blocks {

core::Mesh build_convex_hull(std::span<const core::Vec3> points) {
    return build_convex_hull(hull_candidates(
        {reinterpret_cast<const char*>(points.data()), points.size(), sizeof(core::Vec3), sizeof(double), 3}));
}

core::Mesh build_convex_hull(HullCloud candidates) {
    using namespace hull_detail;
    // The points as given, and as worked on.
    std::vector<Vec3> given = std::move(candidates.points), scaled;
    // A cloud made by hand is held to what hull_candidates checks.
    for (const Vec3& p : given)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            throw BlocksError::invalid_mesh("points must be finite");
    if (given.empty()) throw BlocksError::invalid_mesh("no points");
    Vec3 low = given[0], high = given[0];
    for (const Vec3& p : given)
        for (int a = 0; a < 3; ++a) low[a] = std::min(low[a], p[a]), high[a] = std::max(high[a], p[a]);
    // Vertices are the points as given; a cloud far from unit size is worked on scaled.
    if (const int power = hull_scale(low, high); power != 0) {
        scaled.resize(given.size());
        for (std::size_t k = 0; k < given.size(); ++k)
            for (int a = 0; a < 3; ++a) scaled[k][a] = std::ldexp(given[k][a], -power);
        for (int a = 0; a < 3; ++a) low[a] = std::ldexp(low[a], -power), high[a] = std::ldexp(high[a], -power);
    }
    const double extent = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
    const auto worked = [&]() -> std::vector<Vec3>& { return scaled.empty() ? given : scaled; };

    // Only a cloud flat or straight within the tolerance is refused. Which faces a new vertex sees is
    // decided by exact orientation tests, so no tolerance folds the hull; a point becomes a vertex only
    // where it lies more than the tolerance above the hull built so far.
    std::vector<std::uint8_t> excluded(given.size(), 0);
    HullStart start = starting_tetrahedron(worked(), excluded);
    if (!start.spans) throw BlocksError::invalid_mesh("points are collinear or coplanar");
    // Kept through the rebuilds below, whatever points they leave out.
    const double tau = start.tau;

    // A face whose three corners lie on one line within 1e-10 of its size at every corner is one the
    // mesh counts degenerate. Its middle corner lies within a twentieth of the tolerance of the segment
    // of the other two, so it is dropped from the cloud and the hull built again without it. Faces are
    // turned to start at their widest corner, so that a needle, thin at one corner only, is counted whole.
    std::vector<HullCorners> faces;
    std::vector<Vec3> corners(3);
    std::vector<HullPlane> planes;
    // Which points were deferred as flat vertices: never again.
    std::vector<std::uint8_t> flagged(given.size(), 0);
    int deferrals = 0;
    for (;;) {
        const std::vector<Vec3>& cloud = worked();
        // The builder's storage is let go before the hull's vertices are looked at.
        std::vector<std::uint32_t> surface;
        {
            HullBuilder builder(cloud, tau);
            faces = builder.build(corner_start(cloud, excluded, start.corners, tau), excluded);
            surface = builder.surface_points();
        }
        bool dropped = false;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> needles;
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
                excluded[fc[0]] = HullBuilder::kOut;
                needles.push_back({std::min(fc[1], fc[2]), std::max(fc[1], fc[2])});
                dropped = true;
            }
        }
        if (dropped) {
            // The points a needle's middle corner was one of, strictly between its ends and as flat with
            // them, would be taken in its place one build after another: they are dropped with it.
            std::sort(needles.begin(), needles.end());
            needles.erase(std::unique(needles.begin(), needles.end()), needles.end());
            if (needles.size() * cloud.size() <= (std::size_t{1} << 28)) {
                tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cloud.size(), 4096), [&](const auto& r) {
                    std::vector<Vec3> line(3);
                    for (std::size_t k = r.begin(); k != r.end(); ++k) {
                        if (excluded[k] != 0) continue;
                        for (const auto& [b, c] : needles) {
                            if (k == b || k == c) continue;
                            const Vec3 bc = hull_sub(cloud[c], cloud[b]), kb = hull_sub(cloud[b], cloud[k]), kc = hull_sub(cloud[c], cloud[k]);
                            const double span = hull_dot(bc, bc);
                            if (span <= hull_dot(kb, kb) || span <= hull_dot(kc, kc)) continue;
                            line[0] = cloud[k], line[1] = cloud[b], line[2] = cloud[c];
                            if (core::triangle_is_degenerate(line, {0, 1, 2})) {
                                excluded[k] = HullBuilder::kOut;
                                break;
                            }
                        }
                    }
                });
            }
        }
        if (!dropped) {
            // Flat vertices are deferred and the hull built again. Two rounds take nearly all: a cloud
            // crowding its edges would otherwise be built many times. A hull of many vertices, which the
            // build cannot make cheap to build again, has its flat vertices removed in place once.
            if (deferrals == 2) break;
            ++deferrals;
            const HullStars stars(faces, cloud.size());
            const std::vector<std::uint8_t> flat = flat_vertices(cloud, stars, tau, flagged);
            if (std::find(flat.begin(), flat.end(), 1) == flat.end()) break;
            const FlatGroups groups = flat_groups(cloud, faces, stars, flat);
            const std::size_t vertices = stars.used.size();
            if (vertices > 64 && vertices * cloud.size() > (std::size_t{1} << 28)) {
                for (std::uint32_t k = 0; k < cloud.size(); ++k)
                    if (excluded[k] == HullBuilder::kOut) surface.push_back(k);
                remove_flat_vertices(cloud, faces, stars, groups, surface, excluded, tau, start.corners);
                break;
            }
            if (!defer_flat_vertices(cloud, stars, flat, groups, surface, flagged, excluded)) break;
        } else {
            // Where few vertices are left (for the points to test), the points strictly inside their
            // hull are inside every hull built until a vertex is deferred, which tests them again: they
            // are left out of the next build, so that it, and the next drop, cost little.
            std::vector<std::uint32_t> left;
            for (const HullCorners& fc : faces)
                for (std::uint32_t k : fc)
                    if (excluded[k] == 0) left.push_back(k);
            std::sort(left.begin(), left.end());
            left.erase(std::unique(left.begin(), left.end()), left.end());
            std::vector<Vec3> kept_corners;
            for (std::uint32_t k : left) kept_corners.push_back(cloud[k]);
            if ((left.size() <= 64 || left.size() * cloud.size() <= (std::size_t{1} << 28)) &&
                inner_planes(kept_corners, low, extent, planes)) {
                tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cloud.size(), 256), [&](const auto& r) {
                    for (std::size_t k = r.begin(); k != r.end(); ++k)
                        if ((excluded[k] == 0 || excluded[k] == HullBuilder::kDeferred) && strictly_inside(planes, low, cloud[k]))
                            excluded[k] = HullBuilder::kInside;
                });
            }
        }
        start = starting_tetrahedron(worked(), excluded);
        if (!start.spans) throw BlocksError::invalid_mesh("points are collinear or coplanar");
    }
    const std::vector<Vec3>& points = given;
    const std::size_t n = points.size();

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
