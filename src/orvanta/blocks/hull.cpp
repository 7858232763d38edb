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
#include "orvanta/core/error.hpp"
#include "orvanta/core/predicates.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;
using core::orient3d;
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
// What products that underflow can lose, far more than a few of them: below it the exact test decides.
constexpr double kUnderflowBound = 0x1p-1060;

// The normal (b - a) x (c - a) of the rounded differences, and its spread: the sum of the absolute
// products that form it, which bounds the rounding of every test made with it.
struct RoundedNormal {
    Vec3 n;
    double spread;
};

RoundedNormal rounded_normal(const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 u = hull_sub(b, a), w = hull_sub(c, a);
    return {hull_cross(u, w), (std::fabs(u[1] * w[2]) + std::fabs(u[2] * w[1])) +
                                  (std::fabs(u[2] * w[0]) + std::fabs(u[0] * w[2])) +
                                  (std::fabs(u[0] * w[1]) + std::fabs(u[1] * w[0]))};
}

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

// The rounded test n . (q - a) of a point q against a plane through a, and the bound of its rounding.
double rounded_height(double nx, double ny, double nz, double spread, const Vec3& a, const Vec3& q, double& value) {
    const double wx = q[0] - a[0], wy = q[1] - a[1], wz = q[2] - a[2];
    value = (nx * wx + ny * wy) + nz * wz;
    return kSideBound * spread * std::max(std::max(std::fabs(wx), std::fabs(wy)), std::fabs(wz)) + kUnderflowBound;
}

// The least the length of a face's exact normal can be, from the rounded normal and its spread: the
// rounding of every component is within a few units of the last place of the spread.
double normal_length_floor(const RoundedNormal& r) {
    return std::max(0.0, norm(r.n) * (1 - 0x1p-50) - 1e-15 * r.spread);
}

// The distance from p to the triangle a, b, c, worked on differences to p.
double distance_to_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c);

class HullBuilder {
public:
    // A point becomes an eye only where it lies more than `tau` above a face; with tau 0, wherever it
    // lies above one at all.
    HullBuilder(std::span<const Vec3> points, double tau)
        : p_(points), tau_(tau), next_(points.size(), kHullNone), state_(points.size(), kTaken) {}

    // The faces of the hull of the points not excluded (kOut, kInside), in face order; f, e, d, l span
    // space. A deferred point (kDeferred) is never taken while the hull grows, only where it lies more
    // than tau above the finished hull.
    std::vector<HullCorners> build(const std::array<std::uint32_t, 4>& start, const std::vector<std::uint8_t>& excluded);
    // The points left within tau of the finished hull and not inside it, once built: those kept near a
    // face, those settled within tau of one, and those left out beside a segment while finishing.
    std::vector<std::uint32_t> surface_points() const {
        std::vector<std::uint32_t> out = left_out_;
        out.insert(out.end(), settled_.begin(), settled_.end());
        for (const HullFace& f : faces_)
            if (f.mark != kHullDead)
                for (std::uint32_t k = f.head; k != kHullNone; k = next_[k]) out.push_back(k);
        return out;
    }
    // Left out beside a segment (kOut) or inside a hull built before (kInside).
    static constexpr std::uint8_t kOut = 1, kDeferred = 2, kInside = 3;

private:
    // Above the face's plane (> 0), on it (0) or below (< 0), exactly; `value` gets the rounded test,
    // which orders points by their height above one face.
    int side(const HullFace& f, std::uint32_t k, double& value) const {
        return side({f.nx, f.ny, f.nz, f.spread, 0.0, p_[f.v[0]]}, f.v, k, value);
    }
    // The same from a copy of the face's plane and first corner. `within` is tau times the least length
    // of the exact normal: a determinant at most that is a height at most tau.
    struct Plane {
        double nx, ny, nz, spread, within;
        Vec3 a;
    };
    int side(const Plane& f, const HullCorners& v, std::uint32_t k, double& value) const {
        const double bound = rounded_side(f, k, value);
        if (value > bound) return 1;
        if (value < -bound) return -1;
        return exact_side(v, k);
    }
    // The rounded test, and the bound of its rounding.
    double rounded_side(const Plane& f, std::uint32_t k, double& value) const {
        return rounded_height(f.nx, f.ny, f.nz, f.spread, f.a, p_[k], value);
    }
    int exact_side(const HullCorners& v, std::uint32_t k) const {
        // The exact predicate is positive for a point below the face.
        const double o = orient3d(p_[v[0]].data(), p_[v[1]].data(), p_[v[2]].data(), p_[k].data());
        return (o < 0) - (o > 0);
    }
    // 1 where the point lies above the face and may lie more than tau above it, 0 where it may lie
    // above it but surely by no more than tau, -1 where it lies on or below it. A point surely no more
    // than tau above is never taken, and no exact test is needed to tell it; with tau 0 this is the
    // exact test of lying above. A test that rounds to exactly zero, as it does for the points of a
    // side parallel to two axes, is told exactly, so that such points are settled as on the hull rather
    // than carried from face to face.
    int reach(const Plane& f, const HullCorners& v, std::uint32_t k, double& value) const {
        const double bound = rounded_side(f, k, value);
        if (value + bound <= f.within) {
            if (value <= -bound) return -1;
            return value == 0.0 && exact_side(v, k) <= 0 ? -1 : 0;
        }
        return value > bound || exact_side(v, k) > 0 ? 1 : -1;
    }

    // Whether the point lies within tau of the face by distance, with room for the rounding of it.
    bool within_reach(std::uint32_t k, const HullCorners& v) const {
        return tau_ > 0 && distance_to_triangle(p_[k], p_[v[0]], p_[v[1]], p_[v[2]]) <= tau_ * (1 - 1e-3);
    }

    // Two fresh marks for a search of the faces.
    std::uint32_t next_search() {
        if (search_ >= kHullDead - 2) {
            // The marks start again before they would reach the dead one.
            for (HullFace& face : faces_)
                if (face.mark != kHullDead) face.mark = 0;
            search_ = 0;
        }
        search_ += 2;
        return search_;
    }

    Plane plane_of(const HullFace& f) const {
        return {f.nx, f.ny, f.nz, f.spread, tau_ * normal_length_floor({{f.nx, f.ny, f.nz}, f.spread}), p_[f.v[0]]};
    }

    void set_plane(HullFace& f) const {
        const RoundedNormal r = rounded_normal(p_[f.v[0]], p_[f.v[1]], p_[f.v[2]]);
        f.nx = r.n[0], f.ny = r.n[1], f.nz = r.n[2], f.spread = r.spread;
    }

    std::uint32_t new_face(const HullCorners& v) {
        std::uint32_t id;
        if (!free_.empty()) {
            id = free_.back();
            free_.pop_back();
        } else {
            id = static_cast<std::uint32_t>(faces_.size());
            faces_.emplace_back();
            sorted_.push_back(0);
        }
        HullFace& f = faces_[id];
        f.v = v;
        f.nb = {kHullNone, kHullNone, kHullNone};
        f.far = kHullNone;
        f.far_value = 0;
        f.head = f.tail = kHullNone;
        f.mark = 0;
        sorted_[id] = 0;
        set_plane(f);
        return id;
    }

    struct Edge {
        std::uint32_t p, q, across;
    };
    // Whether the eye is the widest corner of a face it would make with a horizon edge, and that face
    // flat at every corner by the mesh's own measure.
    bool between_horizon_corners(std::uint32_t eye, const std::vector<Edge>& horizon) {
        for (const Edge& h : horizon) {
            const Vec3 pq = hull_sub(p_[h.q], p_[h.p]), pe = hull_sub(p_[eye], p_[h.p]), qe = hull_sub(p_[eye], p_[h.q]);
            const double span = hull_dot(pq, pq);
            if (span <= hull_dot(pe, pe) || span <= hull_dot(qe, qe)) continue;
            corners3_[0] = p_[eye], corners3_[1] = p_[h.p], corners3_[2] = p_[h.q];
            if (core::triangle_is_degenerate(corners3_, {0, 1, 2})) return true;
        }
        return false;
    }

    // Puts the point last on the face's list, and keeps the farthest of those that may be taken next.
    // Heights within `tie` of each other are one height: of points on a flat part of the cloud that
    // faces the face (an edge or a side of a box, seen square on), the least is taken, which is a
    // corner of that part, not whichever rounding puts highest.
    void append(HullFace& f, std::uint32_t k, double value, double tie = 0) {
        next_[k] = kHullNone;
        if (f.head == kHullNone) f.head = k;
        else next_[f.tail] = k;
        f.tail = k;
        if (state_[k] != kTaken) return;
        if (f.far == kHullNone || value > f.far_value + tie || (value >= f.far_value - tie && hull_before(p_, k, f.far)))
            f.far = k, f.far_value = value;
    }

    // Puts the face's list in the order its points would be taken, farthest first, once a point of it
    // has to wait: the next is then found by walking on, not by testing the whole list again.
    void sort_list(std::uint32_t id) {
        HullFace& f = faces_[id];
        order_.clear();
        for (std::uint32_t k = f.head; k != kHullNone; k = next_[k]) {
            double value;
            (void)rounded_side({f.nx, f.ny, f.nz, f.spread, 0.0, p_[f.v[0]]}, k, value);
            order_.push_back({value, k});
        }
        std::sort(order_.begin(), order_.end(), [&](const auto& x, const auto& y) {
            return x.first > y.first || (x.first == y.first && hull_before(p_, x.second, y.second));
        });
        f.head = f.tail = f.far = kHullNone;
        for (const auto& [value, k] : order_) append(f, k, value);
        sorted_[id] = 1;
    }

    // The first point of a sorted list from `from` on that is not waiting.
    std::uint32_t first_taken(std::uint32_t from) const {
        while (from != kHullNone && state_[from] != kTaken) from = next_[from];
        return from;
    }

    // The eye of the face would make a flat face: it waits, or while finishing it is left out.
    void set_aside(std::uint32_t id, bool finishing) {
        if (!sorted_[id]) sort_list(id);
        HullFace& f = faces_[id];
        const std::uint32_t eye = f.far;
        if (finishing) {
            // The eye alone leaves the list: a point kept near the face may sort ahead of it (its rounded
            // height higher, its bound smaller) and must still be tested against the finished hull.
            std::uint32_t before = kHullNone;
            for (std::uint32_t k = f.head; k != eye; k = next_[k]) before = k;
            (before == kHullNone ? f.head : next_[before]) = next_[eye];
            if (f.tail == eye) f.tail = before;
            left_out_.push_back(eye);
        } else {
            state_[eye] = kWaiting;
        }
        f.far = first_taken(next_[eye]);
    }

    // The last round: every waiting point may be taken again, and is left out if it still would make a
    // flat face. Its list is sorted, the points near the face last.
    void finish(std::vector<std::uint32_t>& pending, bool& finishing) {
        finishing = true;
        for (std::uint32_t id = 0; id < faces_.size(); ++id) {
            HullFace& f = faces_[id];
            if (f.mark == kHullDead) continue;
            bool any = false;
            for (std::uint32_t k = f.head; k != kHullNone; k = next_[k])
                if (state_[k] == kWaiting) state_[k] = kTaken, any = true;
            if (!any) continue;
            f.far = first_taken(f.head);
            pending.push_back(id);
        }
    }

    // Files every point kept near a face whose height above some face of the finished hull may exceed
    // tau as a point to take on that face, and drops the others. Returns whether any was filed.
    bool settle_near(std::vector<std::uint32_t>& pending);

    // Gives each point of the pool to the first of the faces it lies strictly above, or drops it.
    // Each point's face depends on the point alone, so the lists come out the same on any number of
    // threads: they are filled in pool order.
    void distribute(const std::vector<std::uint32_t>& pool, const std::vector<std::uint32_t>& to);

    std::span<const Vec3> p_;
    double tau_;
    std::vector<std::uint32_t> next_;
    // What a point on a face's list is: one to take (kTaken), one that would have made a face flat at
    // every corner, left on the list until the face is taken down or the rest of the hull is done
    // (kWaiting), or one no more than tau above every face it was given to (kNear): never taken, it
    // goes with its face and is tested again against the finished hull.
    static constexpr std::uint8_t kTaken = 0, kWaiting = 1, kNear = 2;
    static constexpr std::uint32_t kNearBit = std::uint32_t{1} << 31, kSettledBit = std::uint32_t{1} << 30;
    std::vector<std::uint8_t> state_;
    std::uint32_t search_ = 0;
    const std::vector<std::uint8_t>* deferred_ = nullptr;
    std::vector<std::uint32_t> walk_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> listed_;
    std::vector<HullFace> faces_;
    // Whether a face's list is in the order of taking (see sort_list); apart, to keep faces small.
    std::vector<std::uint8_t> sorted_;
    std::vector<std::uint32_t> free_;
    std::vector<std::uint32_t> left_out_;
    // Near points within tau of a face by distance: the hull only grows while it is built, so they stay
    // within tau of it and are not carried from face to face or tested again.
    std::vector<std::uint32_t> settled_;
    // Scratch of distribute.
    std::vector<Plane> planes_;
    std::vector<HullCorners> corners_;
    std::vector<std::uint32_t> owner_;
    std::vector<double> height_;
    std::vector<std::pair<double, std::uint32_t>> order_;
    std::vector<Vec3> corners3_ = std::vector<Vec3>(3);
};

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
        double value;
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

// The starting tetrahedron over the points not excluded; every search keeps the later point on ties.
// Returns f, e, d, l, the tolerance (1e-9 of the distance from f to e) and its test of flatness: whether
// they span space by more than it.
struct HullStart {
    std::array<std::uint32_t, 4> corners;
    bool spans;
    double tau;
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
    HullStart out{{u32(f), u32(e), u32(d), u32(l)}, true, tau};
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
// three, ties broken by coordinates; distances within `tau` of each other are ties. The refusal's
// tetrahedron when these do not span space exactly.
std::array<std::uint32_t, 4> corner_start(std::span<const Vec3> points, const std::vector<std::uint8_t>& excluded,
                                          const std::array<std::uint32_t, 4>& fallback, double tau) {
    const std::size_t n = points.size();
    std::uint32_t low = kHullNone, high = kHullNone;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (excluded[i]) continue;
        if (low == kHullNone || hull_before(points, i, low)) low = i;
        if (high == kHullNone || points[i] > points[high]) high = i;
    }
    const Vec3 axis = hull_sub(points[high], points[low]);
    const auto farthest = [&](double tie, auto&& measure) {
        std::uint32_t at = kHullNone;
        double best = -1.0;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (excluded[i]) continue;
            const double v = measure(hull_sub(points[i], points[low]));
            if (at == kHullNone || v > best + tie || (v >= best - tie && hull_before(points, i, at))) best = v, at = i;
        }
        return at;
    };
    const std::uint32_t third = farthest(tau * norm(axis), [&](const Vec3& w) { return norm(hull_cross(w, axis)); });
    const Vec3 m = hull_cross(axis, hull_sub(points[third], points[low]));
    const std::uint32_t fourth = farthest(tau * norm(m), [&](const Vec3& w) { return std::fabs(hull_dot(w, m)); });
    if (orient3d(points[low].data(), points[high].data(), points[third].data(), points[fourth].data()) == 0)
        return fallback;
    return {low, high, third, fourth};
}

// The power of two by which a cloud is worked on, 0 for one of ordinary size. The hull's tests multiply
// three differences of coordinates and its test of flatness four, so a cloud far smaller or larger than
// 1, or one whose differences overflow, would underflow or overflow them; a power of two keeps every sign
// and ratio. The extent is measured in halves, which cannot overflow. An exact translate has the same
// extent, so the same scale.
int hull_scale(const Vec3& low, const Vec3& high) {
    const double half = std::max(
        {high[0] * 0.5 - low[0] * 0.5, high[1] * 0.5 - low[1] * 0.5, high[2] * 0.5 - low[2] * 0.5});
    if (!(half > 0) || !std::isfinite(half)) return 0;
    int power = 0;
    std::frexp(half, &power);
    ++power;
    return power < -200 || power > 200 ? power : 0;
}

// A face of a polytope of the cloud's points as a test from a common origin: n . (p - origin) against
// its value at the face's first corner, n the rounded normal, within a bound of every rounding (of the
// normal against the exact one, of both differences to the origin and of both products: about 12 units
// of the last place times the normal's spread times the reach of the differences, taken three times
// over). Points within the bound go to the exact test.
struct HullPlane {
    double nx, ny, nz, below, above;
    Vec3 a, b, c;
};

// The tests of the hull of the corners, every point of which lies within `reach` of `origin` in each
// coordinate; false where the corners do not span space.
bool inner_planes(const std::vector<Vec3>& corners, const Vec3& origin, double reach, std::vector<HullPlane>& planes) {
    const std::vector<std::uint8_t> none(corners.size(), 0);
    constexpr std::array<std::uint32_t, 4> kNoStart{kHullNone, kHullNone, kHullNone, kHullNone};
    const std::array<std::uint32_t, 4> start = corners.size() < 4 ? kNoStart : corner_start(corners, none, kNoStart, 0);
    if (start == kNoStart) return false;
    const std::vector<HullCorners> faces = HullBuilder(corners, 0).build(start, none);
    reach *= 1 + 1e-12;
    planes.clear();
    for (const HullCorners& fc : faces) {
        const Vec3& a = corners[fc[0]];
        const auto [nrm, spread] = rounded_normal(a, corners[fc[1]], corners[fc[2]]);
        const double at = hull_dot(nrm, hull_sub(a, origin)), bound = 4e-15 * spread * reach + kUnderflowBound;
        planes.push_back({nrm[0], nrm[1], nrm[2], at - bound, at + bound, a, corners[fc[1]], corners[fc[2]]});
    }
    return true;
}

bool strictly_inside(const std::vector<HullPlane>& planes, const Vec3& origin, const Vec3& p) {
    const Vec3 w = hull_sub(p, origin);
    for (const HullPlane& f : planes) {
        const double value = (f.nx * w[0] + f.ny * w[1]) + f.nz * w[2];
        if (value < f.below) continue;
        // The exact predicate is positive for a point below the face.
        if (value > f.above || orient3d(f.a.data(), f.b.data(), f.c.data(), p.data()) <= 0) return false;
    }
    return true;
}

// The hull of a sample of the cloud, as a finer test than the extreme points' polytope where that leaves
// out little (a thin noisy shell, whose extreme points' polytope lies far inside it). Every test is made
// on differences to `origin` (the least corner of the cloud's box), so a cloud and its exact translate
// keep the same points, and each point's answer depends on the point alone.
//
// A point p is strictly inside when, for some face (a0, a1, a2), p - c lies in the cone (a_k - c) from a
// centre c strictly inside a tetrahedron of cloud points, and p lies strictly on c's side of the face: p
// is then c plus a sum of the a_k - c with weights below 1 in all, a point strictly inside the cloud's
// hull. That holds for any face found, so the faces' order or the sample's hull being exact matters only
// to how often a point is settled: each test is taken only where it clears the bound of its rounding,
// and any doubt, or a walk too long, keeps the point.
class InnerSample {
public:
    // From the sample's points as the hull works on them, each of whose differences to `origin` lies
    // within `reach` in every coordinate, as does every point tested. False where it cannot test.
    bool build(const std::vector<Vec3>& sample, const Vec3& origin, double reach);
    // Whether the point, given by its difference to the origin, surely lies strictly inside the hull of
    // the sample.
    bool surely_inside(const Vec3& w) const {
        const Vec3 d = hull_sub(w, centre_);
        const auto [id, certain] = walk(d, cell_[cell_of(d)], kSteps);
        if (!certain) return false;
        const Face& f = faces_[id];
        return f.holds && hull_dot(f.n, hull_sub(w, f.a)) < -bound_;
    }

private:
    struct Face {
        Vec3 a, n;               // the first corner and the normal (a1 - a0) x (a2 - a0)
        std::array<Vec3, 3> e;   // (a_k - c) x (a_k+1 - c): the cone's sides, inward
        HullCorners nb;          // the face across the side of corners k and k + 1
        bool holds;              // whether c surely lies strictly below the face
    };
    static constexpr int kSteps = 64;

    // Walks from face `from` to the face whose cone holds the direction d, across the side the
    // direction lies farthest outside of. Whether the last face's cone surely holds it.
    std::pair<std::uint32_t, bool> walk(const Vec3& d, std::uint32_t from, int steps) const {
        for (int step = 0; step < steps; ++step) {
            const Face& f = faces_[from];
            const double s0 = hull_dot(d, f.e[0]), s1 = hull_dot(d, f.e[1]), s2 = hull_dot(d, f.e[2]);
            const int k = s0 <= s1 ? (s0 <= s2 ? 0 : 2) : (s1 <= s2 ? 1 : 2);
            const double least = std::min({s0, s1, s2});
            if (least >= 0) return {from, least > bound_};
            if (f.nb[k] == kHullNone) break;
            from = f.nb[k];
        }
        return {from, false};
    }
    // A cell of the directions about the centre: a square of one of the six sides of a cube.
    std::uint32_t cell_of(const Vec3& d) const {
        const double x = std::fabs(d[0]), y = std::fabs(d[1]), z = std::fabs(d[2]);
        const int axis = x >= y ? (x >= z ? 0 : 2) : (y >= z ? 1 : 2);
        const double top = std::fabs(d[axis]);
        if (!(top > 0)) return 0;
        const auto index = [&](double t) { return std::min(grid_ - 1, static_cast<int>((t / top + 1) * 0.5 * grid_)); };
        const int side = 2 * axis + (d[axis] < 0);
        return static_cast<std::uint32_t>((side * grid_ + index(d[(axis + 1) % 3])) * grid_ + index(d[(axis + 2) % 3]));
    }

    std::vector<Face> faces_;
    Vec3 centre_{};
    double bound_ = 0;
    int grid_ = 1;
    std::vector<std::uint32_t> cell_;
};

bool InnerSample::build(const std::vector<Vec3>& sample, const Vec3& origin, double reach) {
    const std::size_t m = sample.size();
    if (m < 4) return false;
    const std::vector<std::uint8_t> none(m, 0);
    constexpr std::array<std::uint32_t, 4> kNoStart{kHullNone, kHullNone, kHullNone, kHullNone};
    const std::array<std::uint32_t, 4> start = corner_start(sample, none, kNoStart, 0);
    if (start == kNoStart) return false;
    const std::vector<HullCorners> corners = HullBuilder(sample, 0).build(start, none);
    std::vector<Vec3> rel(m);
    for (std::size_t k = 0; k < m; ++k) rel[k] = hull_sub(sample[k], origin);
    // Every difference to the origin, and every difference of two, lies within r in each coordinate, and
    // is rounded by less than 4e-16 r: a cross product of two and its dot product with a third then err by
    // less than 1e-14 r^3; the bound is more than twice that.
    const double r = reach * (1 + 1e-9);
    bound_ = 2.5e-14 * r * r * r + kUnderflowBound;
    // The sign of n . (q - a), n = (b - a) x (c - a), where it clears the bound; 0 in doubt.
    const auto sure_side = [&](const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& q) {
        const double v = hull_dot(hull_cross(hull_sub(b, a), hull_sub(c, a)), hull_sub(q, a));
        return (v > bound_) - (v < -bound_);
    };
    // The centre: the mean of the starting corners, surely strictly inside their tetrahedron.
    const Vec3 &p0 = rel[start[0]], &p1 = rel[start[1]], &p2 = rel[start[2]], &p3 = rel[start[3]];
    for (int a = 0; a < 3; ++a) centre_[a] = ((p0[a] + p1[a]) + (p2[a] + p3[a])) * 0.25;
    const std::array<std::array<const Vec3*, 4>, 4> tetra{{{&p0, &p1, &p2, &p3}, {&p0, &p1, &p3, &p2},
                                                           {&p0, &p2, &p3, &p1}, {&p1, &p2, &p3, &p0}}};
    for (const auto& t : tetra) {
        const int opposite = sure_side(*t[0], *t[1], *t[2], *t[3]);
        if (opposite == 0 || sure_side(*t[0], *t[1], *t[2], centre_) != opposite) return false;
    }
    // The faces with their neighbours: the face holding the reverse of each side.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sides;
    sides.reserve(corners.size() * 3);
    const auto key = [](std::uint32_t a, std::uint32_t b) { return std::uint64_t{a} << 32 | b; };
    for (std::uint32_t id = 0; id < corners.size(); ++id)
        for (int k = 0; k < 3; ++k) sides.push_back({key(corners[id][k], corners[id][(k + 1) % 3]), id});
    std::sort(sides.begin(), sides.end());
    faces_.resize(corners.size());
    for (std::uint32_t id = 0; id < corners.size(); ++id) {
        const HullCorners& v = corners[id];
        Face& f = faces_[id];
        f.a = rel[v[0]];
        f.n = hull_cross(hull_sub(rel[v[1]], f.a), hull_sub(rel[v[2]], f.a));
        f.holds = hull_dot(f.n, hull_sub(f.a, centre_)) > bound_;
        for (int k = 0; k < 3; ++k) {
            f.e[k] = hull_cross(hull_sub(rel[v[k]], centre_), hull_sub(rel[v[(k + 1) % 3]], centre_));
            const std::uint64_t back = key(v[(k + 1) % 3], v[k]);
            const auto it = std::lower_bound(sides.begin(), sides.end(), std::pair{back, std::uint32_t{0}});
            f.nb[k] = it != sides.end() && it->first == back ? it->second : kHullNone;
        }
    }
    // A face to start from for each cell of directions, about two cells to a face, so that a walk is
    // short: found by walking from the last cell's face to the cell's middle direction.
    grid_ = std::clamp(static_cast<int>(std::sqrt(static_cast<double>(faces_.size()) / 2)) + 1, 1, 512);
    cell_.assign(static_cast<std::size_t>(6) * grid_ * grid_, 0);
    std::uint32_t from = 0;
    for (int side = 0; side < 6; ++side)
        for (int i = 0; i < grid_; ++i)
            for (int j = 0; j < grid_; ++j) {
                Vec3 d{};
                const int axis = side / 2;
                d[axis] = side % 2 ? -1.0 : 1.0;
                d[(axis + 1) % 3] = (i + 0.5) * 2 / grid_ - 1;
                d[(axis + 2) % 3] = (j + 0.5) * 2 / grid_ - 1;
                from = walk(d, from, 1024).first;
                cell_[(static_cast<std::size_t>(side) * grid_ + i) * grid_ + j] = from;
            }
    return true;
}

// Where the extreme points' polytope keeps at least this many points, and a quarter of the cloud or
// more, the hull of a sample is tried as well.
constexpr std::size_t kFinerFrom = std::size_t{1} << 17;

// Drops the kept points that surely lie strictly inside the hull of a sample of them: every k-th by input
// index, with the extreme points `chosen`. The sample is used only where the points halfway between its
// own show that it would leave out a quarter or more (a sphere's points are all on its hull: it would
// leave out none), first from a sample of about 2^11 points, which costs little, then from one of about
// 2^16, which leaves out more.
template <class At>
void drop_inside_sample(std::size_t n, std::size_t kept, const std::vector<std::size_t>& chosen, const Vec3& low,
                        double extent, const At& at, std::vector<std::uint8_t>& keep) {
    InnerSample inner;
    for (const int bits : {11, 16}) {
        const std::size_t step = std::max<std::size_t>(2, kept >> bits);
        std::vector<Vec3> sample;
        sample.reserve((n + step - 1) / step + chosen.size());
        for (std::size_t i = 0, c = 0; i < n; ++i) {
            const bool extreme = c < chosen.size() && chosen[c] == i;
            c += extreme;
            if (keep[i] && (extreme || i % step == 0)) sample.push_back(at(i));
        }
        if (!inner.build(sample, low, extent)) return;
        std::size_t probed = 0, inside = 0;
        for (std::size_t i = step / 2; i < n; i += step)
            if (keep[i]) ++probed, inside += inner.surely_inside(hull_sub(at(i), low));
        if (inside * 4 < probed) return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 14), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i)
            if (keep[i] && inner.surely_inside(hull_sub(at(i), low))) keep[i] = 0;
    });
}

}  // namespace

HullCloud hull_candidates(const PointRows& rows) {
    const std::size_t n = rows.count;
    constexpr std::size_t kGrain = 1 << 14;
    struct Box {
        Vec3 low{}, high{};
        bool any = false, finite = true;
    };
    const Box box = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n, kGrain), Box{},
        [&](const auto& r, Box b) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                const Vec3 p = rows[i];
                if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
                    b.finite = false;
                    break;
                }
                if (!b.any) b.low = b.high = p, b.any = true;
                for (int a = 0; a < 3; ++a) b.low[a] = std::min(b.low[a], p[a]), b.high[a] = std::max(b.high[a], p[a]);
            }
            return b;
        },
        [](Box x, const Box& y) {
            x.finite = x.finite && y.finite;
            if (!y.any) return x;
            if (!x.any) return Box{y.low, y.high, true, x.finite};
            for (int a = 0; a < 3; ++a) x.low[a] = std::min(x.low[a], y.low[a]), x.high[a] = std::max(x.high[a], y.high[a]);
            return x;
        });
    if (!box.finite) throw BlocksError::invalid_mesh("points must be finite");
    if (n == 0) throw BlocksError::invalid_mesh("no points");
    if (n > std::numeric_limits<std::uint32_t>::max()) throw BlocksError::invalid_mesh("too many points for one mesh");

    HullCloud out;
    const auto keep_all = [&] {
        out.points.resize(n);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const auto& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) out.points[i] = rows[i];
        });
        return std::move(out);
    };
    // Points strictly inside the hull of the extreme points along 13 axes, scaled to the cloud's box,
    // cannot be on the hull: where few points are on it (a box, a slab, a dented body) that leaves out
    // nearly all of them before the hull is begun. Where it keeps most of a large cloud (a thin shell),
    // the hull of a sample of the points kept is tried as well. Everything is taken from differences to
    // the box's least corner, so a cloud and its exact translate keep the same points.
    // Scaled as the hull will be, so that a tiny or huge cloud keeps the points it would keep at unit size.
    const int power = hull_scale(box.low, box.high);
    const auto at = [&](std::size_t i) {
        Vec3 p = rows[i];
        if (power != 0) p = {std::ldexp(p[0], -power), std::ldexp(p[1], -power), std::ldexp(p[2], -power)};
        return p;
    };
    Vec3 low = box.low, high = box.high;
    if (power != 0)
        for (int a = 0; a < 3; ++a) low[a] = std::ldexp(low[a], -power), high[a] = std::ldexp(high[a], -power);
    const Vec3 size{high[0] - low[0], high[1] - low[1], high[2] - low[2]};
    const double extent = std::max({size[0], size[1], size[2]});
    if (n < 64 || !std::isfinite(extent) || !(size[0] > 0 && size[1] > 0 && size[2] > 0)) return keep_all();
    constexpr int kAxes = 13;
    std::array<Vec3, kAxes> axes{};
    {
        int k = 0;
        for (int x = -1; x <= 1; ++x)
            for (int y = -1; y <= 1; ++y)
                for (int z = -1; z <= 1; ++z) {
                    // One of each pair of opposite directions: the first nonzero component positive.
                    const int first = x != 0 ? x : (y != 0 ? y : z);
                    if (first != 1) continue;
                    axes[k++] = {x / size[0], y / size[1], z / size[2]};
                }
    }
    struct Extremes {
        std::array<double, 2 * kAxes> value;
        std::array<std::size_t, 2 * kAxes> at;
        bool any = false;
    };
    const auto better = [](double v, std::size_t i, double w, std::size_t j) { return v > w || (v == w && i < j); };
    const Extremes ends = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n, kGrain), Extremes{},
        [&](const auto& r, Extremes e) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                const Vec3 w = hull_sub(at(i), low);
                for (int k = 0; k < kAxes; ++k) {
                    const double v = hull_dot(axes[k], w);
                    if (!e.any || better(v, i, e.value[2 * k], e.at[2 * k])) e.value[2 * k] = v, e.at[2 * k] = i;
                    if (!e.any || better(-v, i, e.value[2 * k + 1], e.at[2 * k + 1]))
                        e.value[2 * k + 1] = -v, e.at[2 * k + 1] = i;
                }
                e.any = true;
            }
            return e;
        },
        [&](Extremes x, const Extremes& y) {
            if (!x.any) return y;
            if (!y.any) return x;
            for (int k = 0; k < 2 * kAxes; ++k)
                if (better(y.value[k], y.at[k], x.value[k], x.at[k])) x.value[k] = y.value[k], x.at[k] = y.at[k];
            return x;
        });
    std::vector<std::size_t> chosen(ends.at.begin(), ends.at.end());
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    std::vector<Vec3> corners;
    for (std::size_t i : chosen) corners.push_back(at(i));
    std::vector<HullPlane> planes;
    if (!inner_planes(corners, low, extent, planes)) return keep_all();
    // Marked in parallel, counted, then gathered in input order into storage of the exact size.
    std::vector<std::uint8_t> keep(n);
    constexpr std::size_t kBlock = 1 << 16;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<std::size_t> first(blocks + 1, 0);
    const auto count_kept = [&] {
        tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
            std::size_t count = 0;
            for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) count += keep[i];
            first[b + 1] = count;
        });
        for (std::size_t b = 0; b < blocks; ++b) first[b + 1] += first[b];
        return first[blocks];
    };
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
        for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i)
            keep[i] = !strictly_inside(planes, low, at(i));
    });
    if (const std::size_t kept = count_kept(); kept >= kFinerFrom && kept >= n / 4) {
        drop_inside_sample(n, kept, chosen, low, extent, at, keep);
        count_kept();
    }
    out.points.resize(first[blocks]);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
        std::size_t to = first[b];
        for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i)
            if (keep[i]) out.points[to++] = rows[i];
    });
    return out;
}

namespace {

// The point of the segment or triangle spanned by the first `size` corners nearest the origin; the
// corners are cut to those of the nearest point's part (a corner, an edge or the whole).
struct NearSimplex {
    std::array<Vec3, 3> w;
    int size;
};

Vec3 hull_along(const Vec3& a, const Vec3& d, double t) { return {a[0] + t * d[0], a[1] + t * d[1], a[2] + t * d[2]}; }

Vec3 nearest_on_segment(NearSimplex& s) {
    const Vec3 a = s.w[0], ab = hull_sub(s.w[1], a);
    const double len = hull_dot(ab, ab), t = -hull_dot(a, ab);
    if (!(len > 0) || t <= 0) return s.size = 1, a;
    if (t >= len) return s.w[0] = s.w[1], s.size = 1, s.w[0];
    return hull_along(a, ab, t / len);
}

Vec3 nearest_on_triangle(NearSimplex& s) {
    const Vec3 a = s.w[0], b = s.w[1], c = s.w[2];
    const Vec3 ab = hull_sub(b, a), ac = hull_sub(c, a);
    const double d1 = -hull_dot(ab, a), d2 = -hull_dot(ac, a);
    if (d1 <= 0 && d2 <= 0) return s.size = 1, a;
    const double d3 = -hull_dot(ab, b), d4 = -hull_dot(ac, b);
    if (d3 >= 0 && d4 <= d3) return s.w[0] = b, s.size = 1, b;
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return s.size = 2, hull_along(a, ab, d1 / (d1 - d3));
    const double d5 = -hull_dot(ab, c), d6 = -hull_dot(ac, c);
    if (d6 >= 0 && d5 <= d6) return s.w[0] = c, s.size = 1, c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return s.w[1] = c, s.size = 2, hull_along(a, ac, d2 / (d2 - d6));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0)
        return s.w[0] = b, s.w[1] = c, s.size = 2, hull_along(b, hull_sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6)));
    const double sum = va + vb + vc;
    if (!(sum > 0) || !std::isfinite(sum)) {
        // A triangle too thin for its plane: the nearest of its edges.
        Vec3 best{};
        double best_len = std::numeric_limits<double>::infinity();
        NearSimplex out{};
        for (int k = 0; k < 3; ++k) {
            NearSimplex e{{s.w[k], s.w[(k + 1) % 3], {}}, 2};
            const Vec3 x = nearest_on_segment(e);
            if (hull_dot(x, x) < best_len) best_len = hull_dot(x, x), best = x, out = e;
        }
        s = out;
        return best;
    }
    const Vec3 x = hull_along(a, ab, vb / sum);
    return hull_along(x, ac, vc / sum);
}

double distance_to_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    NearSimplex s{{hull_sub(a, p), hull_sub(b, p), hull_sub(c, p)}, 3};
    return norm(nearest_on_triangle(s));
}

// Whether the origin lies within `reach` of the hull of the points: a search for the nearest point of
// that hull that moves through segments and triangles of the points (each a part of the hull, so each
// distance found bounds the hull's from above) and stops once one is within reach, once no point of
// the hull can be (a lower bound from the support plane), or once it stops gaining. Where it cannot
// tell it says no, which only keeps a vertex.
bool origin_within_hull(const std::vector<Vec3>& w, double reach) {
    if (w.empty()) return false;
    const double reach2 = reach * reach;
    NearSimplex s{{w[0], {}, {}}, 1};
    Vec3 x = w[0];
    for (int step = 0; step < 64; ++step) {
        const double xx = hull_dot(x, x);
        if (xx <= reach2) return true;
        std::size_t best = 0;
        double low = hull_dot(x, w[0]);
        for (std::size_t i = 1; i < w.size(); ++i)
            if (const double v = hull_dot(x, w[i]); v < low) low = v, best = i;
        if (low > 0 && low * low > reach2 * xx) return false;
        if (xx - low <= 1e-12 * xx) return false;
        Vec3 next;
        if (s.size < 3) {
            s.w[s.size++] = w[best];
            next = s.size == 2 ? nearest_on_segment(s) : nearest_on_triangle(s);
        } else {
            // Of the faces of the tetrahedron with the new point, the one nearest the origin.
            double best_len = std::numeric_limits<double>::infinity();
            NearSimplex kept{};
            for (int k = 0; k < 3; ++k) {
                NearSimplex f{{s.w[k], s.w[(k + 1) % 3], w[best]}, 3};
                const Vec3 y = nearest_on_triangle(f);
                if (hull_dot(y, y) < best_len) best_len = hull_dot(y, y), next = y, kept = f;
            }
            s = kept;
        }
        if (!(hull_dot(next, next) < xx)) return false;
        x = next;
    }
    return false;
}

// The vertices of a hull in ascending order and the faces about each: for corner s of face f, the
// next two corners and f, listed under the corner's vertex, so that a vertex's are read in one run.
struct HullStars {
    struct Corner {
        std::uint32_t next, after, face;
    };
    std::vector<std::uint32_t> used, place, first;
    std::vector<Corner> link;

    HullStars(const std::vector<HullCorners>& faces, std::size_t n) : place(n, kHullNone) {
        for (const HullCorners& fc : faces)
            for (std::uint32_t k : fc) place[k] = 0;
        for (std::uint32_t k = 0; k < n; ++k)
            if (place[k] == 0) place[k] = static_cast<std::uint32_t>(used.size()), used.push_back(k);
        first.assign(used.size() + 1, 0);
        for (const HullCorners& fc : faces)
            for (std::uint32_t k : fc) ++first[place[k] + 1];
        for (std::size_t i = 0; i < used.size(); ++i) first[i + 1] += first[i];
        link.resize(first.back());
        std::vector<std::uint32_t> at(first.begin(), first.end() - 1);
        for (std::uint32_t f = 0; f < faces.size(); ++f)
            for (int s = 0; s < 3; ++s) link[at[place[faces[f][s]]]++] = {faces[f][(s + 1) % 3], faces[f][(s + 2) % 3], f};
    }
    // The face holding the directed edge a -> b.
    std::uint32_t face_with(std::uint32_t a, std::uint32_t b) const {
        for (std::uint32_t j = first[place[a]]; j < first[place[a] + 1]; ++j)
            if (link[j].next == b) return link[j].face;
        return kHullNone;
    }
};

// Which vertices lie within the tolerance of the hull of their neighbours (each neighbour follows the
// vertex in one face about it, so is listed once), leaving out those in `flagged`.
std::vector<std::uint8_t> flat_vertices(const std::vector<Vec3>& cloud, const HullStars& stars, double tau,
                                        const std::vector<std::uint8_t>& flagged) {
    // Within the tolerance, with room for the rounding of the distance.
    const double reach = tau * (1 - 1e-3);
    std::vector<std::uint8_t> flat(stars.used.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, stars.used.size(), 256), [&](const auto& r) {
        std::vector<Vec3> ring;
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const std::uint32_t v = stars.used[i];
            if (flagged[v]) continue;
            ring.clear();
            Vec3 normal{};
            for (std::uint32_t j = stars.first[i]; j < stars.first[i + 1]; ++j) {
                const HullStars::Corner& at = stars.link[j];
                const Vec3 a = hull_sub(cloud[at.next], cloud[v]), b = hull_sub(cloud[at.after], cloud[v]);
                const Vec3 c = hull_cross(a, b);
                for (int k = 0; k < 3; ++k) normal[k] += c[k];
                ring.push_back(a);
            }
            // Most vertices have every neighbour well below the plane the faces about them lean to.
            double low = std::numeric_limits<double>::infinity();
            for (const Vec3& w : ring) low = std::min(low, -hull_dot(normal, w));
            if (low > 0 && low * low > reach * reach * hull_dot(normal, normal)) continue;
            flat[i] = origin_within_hull(ring, reach);
        }
    });
    return flat;
}

// The connected sets of flat vertices, and the box of each with its neighbours: removing such a set
// uncovers only what lies in the hull of the set and its neighbours, so inside that box; a point of
// the hull outside every box is inside the hull of the other vertices.
struct FlatGroups {
    std::vector<std::uint32_t> of;  // each vertex's set, kHullNone where it is not flat
    std::vector<std::pair<Vec3, Vec3>> boxes;
    // The boxes by cells of a grid over the cloud's box, so that a point is tested against few.
    Vec3 low{}, cell{};
    int cells = 1;
    std::vector<std::uint32_t> start, listed;

    bool contains(std::uint32_t b, const Vec3& p) const {
        const auto& [lo, hi] = boxes[b];
        return p[0] >= lo[0] && p[0] <= hi[0] && p[1] >= lo[1] && p[1] <= hi[1] && p[2] >= lo[2] && p[2] <= hi[2];
    }
    int index(double x, int a) const {
        const double t = (x - low[a]) / cell[a];
        return t >= 0 ? static_cast<int>(std::min<double>(t, cells - 1)) : 0;
    }
    // Calls visit with every box holding p, in order of sets.
    template <class Visit>
    void boxes_holding(const Vec3& p, Visit&& visit) const {
        const std::size_t c = (std::size_t(index(p[0], 0)) * cells + index(p[1], 1)) * cells + index(p[2], 2);
        for (std::uint32_t j = start[c]; j < start[c + 1]; ++j)
            if (contains(listed[j], p)) visit(listed[j]);
    }
};

FlatGroups flat_groups(const std::vector<Vec3>& cloud, const std::vector<HullCorners>& faces, const HullStars& stars,
                       const std::vector<std::uint8_t>& flat) {
    const std::size_t m = stars.used.size();
    std::vector<std::uint32_t> up(m);
    for (std::size_t i = 0; i < m; ++i) up[i] = static_cast<std::uint32_t>(i);
    const auto root = [&](std::uint32_t i) {
        while (up[i] != i) i = up[i] = up[up[i]];
        return i;
    };
    // Flat vertices joined by an edge, or facing each other across one, are in one set: the faces about
    // each set then meet the rest of the hull only.
    for (std::uint32_t i = 0; i < m; ++i)
        if (flat[i])
            for (std::uint32_t j = stars.first[i]; j < stars.first[i + 1]; ++j) {
                const HullStars::Corner& c = stars.link[j];
                if (const std::uint32_t o = stars.place[c.next]; flat[o]) up[root(i)] = root(o);
                const std::uint32_t across = stars.face_with(c.after, c.next);
                for (std::uint32_t k : faces[across])
                    if (const std::uint32_t o = stars.place[k]; flat[o]) up[root(i)] = root(o);
            }
    FlatGroups g;
    g.of.assign(m, kHullNone);
    std::vector<std::uint32_t> named(m, kHullNone);
    const auto widen = [](std::pair<Vec3, Vec3>& b, const Vec3& p) {
        for (int a = 0; a < 3; ++a) b.first[a] = std::min(b.first[a], p[a]), b.second[a] = std::max(b.second[a], p[a]);
    };
    for (std::uint32_t i = 0; i < m; ++i) {
        if (!flat[i]) continue;
        const std::uint32_t r = root(i);
        const Vec3& v = cloud[stars.used[i]];
        if (named[r] == kHullNone) named[r] = static_cast<std::uint32_t>(g.boxes.size()), g.boxes.push_back({v, v});
        g.of[i] = named[r];
        widen(g.boxes[named[r]], v);
        for (std::uint32_t j = stars.first[i]; j < stars.first[i + 1]; ++j) widen(g.boxes[named[r]], cloud[stars.link[j].next]);
    }
    if (g.boxes.empty()) return g;
    Vec3 high = g.boxes[0].second;
    g.low = g.boxes[0].first;
    for (const auto& [lo, hi] : g.boxes)
        for (int a = 0; a < 3; ++a) g.low[a] = std::min(g.low[a], lo[a]), high[a] = std::max(high[a], hi[a]);
    g.cells = static_cast<int>(std::clamp(std::cbrt(double(g.boxes.size())), 1.0, 64.0));
    for (int a = 0; a < 3; ++a) g.cell[a] = high[a] > g.low[a] ? (high[a] - g.low[a]) / g.cells : 1.0;
    const std::size_t count = std::size_t(g.cells) * g.cells * g.cells;
    std::vector<std::vector<std::uint32_t>> in(count);
    for (std::uint32_t b = 0; b < g.boxes.size(); ++b) {
        const auto& [lo, hi] = g.boxes[b];
        for (int x = g.index(lo[0], 0); x <= g.index(hi[0], 0); ++x)
            for (int y = g.index(lo[1], 1); y <= g.index(hi[1], 1); ++y)
                for (int z = g.index(lo[2], 2); z <= g.index(hi[2], 2); ++z)
                    in[(std::size_t(x) * g.cells + y) * g.cells + z].push_back(b);
    }
    g.start.assign(count + 1, 0);
    for (std::size_t c = 0; c < count; ++c) {
        g.start[c + 1] = g.start[c] + static_cast<std::uint32_t>(in[c].size());
        g.listed.insert(g.listed.end(), in[c].begin(), in[c].end());
    }
    return g;
}

// Defers the flat vertices for the next build to take its points from the others, and returns
// whether it can begin. The next build takes only the other vertices as it grows; every other point
// is deferred, taken only where it lies more than the tolerance above the hull that build finishes, or
// left out (kInside) where it is inside the hull of this build and outside every box of flat vertices.
bool defer_flat_vertices(const std::vector<Vec3>& cloud, const HullStars& stars, const std::vector<std::uint8_t>& flat,
                         const FlatGroups& groups, const std::vector<std::uint32_t>& surface,
                         std::vector<std::uint8_t>& flagged, std::vector<std::uint8_t>& excluded) {
    const std::size_t n = cloud.size();
    std::vector<std::uint8_t> role(n, 0);
    constexpr std::uint8_t kEye = 1, kFlat = 2, kSurface = 3;
    for (std::uint32_t k : surface) role[k] = kSurface;
    for (std::size_t i = 0; i < stars.used.size(); ++i) role[stars.used[i]] = flat[i] ? kFlat : kEye;
    {
        // The other vertices must span space for the next build to begin.
        std::vector<std::uint8_t> others(n);
        for (std::size_t k = 0; k < n; ++k) others[k] = role[k] != kEye;
        if (!starting_tetrahedron(cloud, others).spans) return false;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const auto& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) {
            switch (role[k]) {
                case kEye: excluded[k] = 0; break;
                case kFlat: excluded[k] = HullBuilder::kDeferred, flagged[k] = 1; break;
                case kSurface: excluded[k] = HullBuilder::kDeferred; break;
                default: {
                    // A point dropped beside a segment is deferred; every other lies inside this hull.
                    bool boxed = excluded[k] == HullBuilder::kOut;
                    if (!boxed) groups.boxes_holding(cloud[k], [&](std::uint32_t) { boxed = true; });
                    excluded[k] = boxed ? HullBuilder::kDeferred : HullBuilder::kInside;
                }
            }
        }
    });
    return true;
}

// The face a, b, c with its plane, for testing whether points lie within tau of it.
struct TauPlane {
    Vec3 a, b, c;
    RoundedNormal r;
    double within;  // tau times the least length of the exact normal
};

TauPlane tau_plane(const Vec3& a, const Vec3& b, const Vec3& c, double tau) {
    const RoundedNormal r = rounded_normal(a, b, c);
    return {a, b, c, r, tau * normal_length_floor(r)};
}

// Whether a point may lie within tau of the face: where not, its nearest part of a hull is elsewhere.
bool may_be_near(const TauPlane& f, const Vec3& p, double tau) {
    double value;
    const double bound = rounded_height(f.r.n[0], f.r.n[1], f.r.n[2], f.r.spread, f.a, p, value);
    if (value - bound > f.within || value + bound < -f.within) return false;
    // With room for the rounding of the distance.
    return distance_to_triangle(p, f.a, f.b, f.c) <= tau * (1 + 1e-3);
}

// Whether a point within tau of a hull surely stays within tau of it once the faces `gone` are replaced
// by a patch, `kept` being the patch (its first `patch` faces) and the faces kept about its rim. More
// than tau above a face of the patch leaves it out (no face kept can have it so). A point that may lie
// within tau of a face gone (so within `box` widened by tau) stays where it lies above none of `kept`,
// or within tau of one; any other has its nearest part of the hull elsewhere.
bool surely_held(const std::vector<TauPlane>& kept, std::size_t patch, const std::vector<TauPlane>& gone,
                 const std::pair<Vec3, Vec3>& box, const Vec3& p, double tau) {
    for (std::size_t j = 0; j < patch; ++j) {
        const TauPlane& f = kept[j];
        double value;
        const double bound = rounded_height(f.r.n[0], f.r.n[1], f.r.n[2], f.r.spread, f.a, p, value);
        if (value + bound > f.within) return false;
    }
    const double reach = 2 * tau;
    for (int a = 0; a < 3; ++a)
        if (p[a] < box.first[a] - reach || p[a] > box.second[a] + reach) return true;
    if (std::none_of(gone.begin(), gone.end(), [&](const TauPlane& f) { return may_be_near(f, p, tau); })) return true;
    bool above = false;
    for (const TauPlane& f : kept) {
        double value;
        const double bound = rounded_height(f.r.n[0], f.r.n[1], f.r.n[2], f.r.spread, f.a, p, value);
        if (value + bound <= 0) continue;
        above = true;
        if (distance_to_triangle(p, f.a, f.b, f.c) <= tau * (1 - 1e-3)) return true;
    }
    return !above;
}

// Removes each set of flat vertices from a hull of many vertices where that can be done in place: the
// faces about the set are replaced by the faces, facing the same way, of the hull built from their
// neighbours, with the points in the set's box deferred. A set is kept where that patch does not
// meet the rest of the hull edge to edge and convex across every edge, or would share a new vertex
// with another set's patch, or may leave a point near the hull more than tau above it.
void remove_flat_vertices(const std::vector<Vec3>& cloud, std::vector<HullCorners>& faces, const HullStars& stars,
                          const FlatGroups& groups, const std::vector<std::uint32_t>& surface,
                          const std::vector<std::uint8_t>& excluded, double tau, const std::array<std::uint32_t, 4>& anchors) {
    const std::size_t sets = groups.boxes.size();
    std::vector<std::uint32_t> star_of(faces.size(), kHullNone);
    std::vector<std::vector<std::uint32_t>> members(sets), boxed(sets);
    for (std::uint32_t i = 0; i < stars.used.size(); ++i) {
        if (groups.of[i] == kHullNone) continue;
        members[groups.of[i]].push_back(stars.used[i]);
        for (std::uint32_t j = stars.first[i]; j < stars.first[i + 1]; ++j) star_of[stars.link[j].face] = groups.of[i];
    }
    // The points that are not vertices in each box, in input order.
    for (std::uint32_t k = 0; k < cloud.size(); ++k)
        if (stars.place[k] == kHullNone && excluded[k] != HullBuilder::kInside)
            groups.boxes_holding(cloud[k], [&](std::uint32_t b) { boxed[b].push_back(k); });
    struct Patch {
        bool ok = false;
        // The patch's faces, and the faces kept about its rim's vertices.
        std::vector<HullCorners> faces, beside;
        std::vector<std::uint32_t> stars, fresh;
    };
    std::vector<Patch> patches(sets);
    tbb::parallel_for(std::size_t{0}, sets, [&](std::size_t set) {
        Patch& out = patches[set];
        for (std::uint32_t v : members[set])
            for (std::uint32_t j = stars.first[stars.place[v]]; j < stars.first[stars.place[v] + 1]; ++j)
                out.stars.push_back(stars.link[j].face);
        std::sort(out.stars.begin(), out.stars.end());
        out.stars.erase(std::unique(out.stars.begin(), out.stars.end()), out.stars.end());
        // The rim: edges of the faces about the set whose other face is not about it, with the far corner
        // of that face. The neighbours are the corners of those faces that are not in the set.
        struct Rim {
            std::uint32_t a, b, far;
        };
        std::vector<Rim> rim;
        std::vector<std::uint32_t> local;
        for (std::uint32_t f : out.stars)
            for (int s = 0; s < 3; ++s) {
                const std::uint32_t a = faces[f][s], b = faces[f][(s + 1) % 3];
                if (groups.of[stars.place[a]] != set) local.push_back(a);
                const std::uint32_t across = stars.face_with(b, a);
                if (star_of[across] == set) continue;
                if (star_of[across] != kHullNone) return;  // beside another set
                std::uint32_t far = faces[across][0];
                for (std::uint32_t k : faces[across])
                    if (k != a && k != b) far = k;
                rim.push_back({a, b, far});
            }
        {
            // The faces kept about the rim: a point beside a rim edge, where the patch may meet the rest
            // nearly flat, is measured against both sides.
            std::vector<std::uint32_t> kept;
            for (const Rim& e : rim)
                for (std::uint32_t j = stars.first[stars.place[e.a]]; j < stars.first[stars.place[e.a] + 1]; ++j)
                    if (star_of[stars.link[j].face] != set) kept.push_back(stars.link[j].face);
            std::sort(kept.begin(), kept.end());
            kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
            for (std::uint32_t f : kept) out.beside.push_back(faces[f]);
        }
        // The neighbours of a flat vertex may lie in one plane: a vertex of the hull away from them, which
        // lies below every face the patch can have, makes theirs a solid hull.
        // Of the starting corners that are vertices outside the set, one that is not a neighbour: where
        // the neighbours lie in one plane, one of the four lies off it.
        std::sort(local.begin(), local.end());
        std::uint32_t anchor = kHullNone;
        bool any = false;
        for (std::uint32_t k : anchors) {
            if (stars.place[k] == kHullNone || groups.of[stars.place[k]] == set) continue;
            any = true;
            if (anchor == kHullNone && !std::binary_search(local.begin(), local.end(), k)) anchor = k;
        }
        if (!any) return;
        if (anchor != kHullNone) local.push_back(anchor);
        std::sort(local.begin(), local.end());
        local.erase(std::unique(local.begin(), local.end()), local.end());
        const std::size_t eyes = local.size();
        for (std::uint32_t v : members[set]) local.push_back(v);
        local.insert(local.end(), boxed[set].begin(), boxed[set].end());
        std::vector<Vec3> pts(local.size());
        for (std::size_t k = 0; k < local.size(); ++k) pts[k] = cloud[local[k]];
        std::vector<std::uint8_t> deferred(local.size(), HullBuilder::kDeferred);
        std::fill(deferred.begin(), deferred.begin() + static_cast<std::ptrdiff_t>(eyes), 0);
        const HullStart start = starting_tetrahedron(pts, deferred);
        if (eyes < 4 || !start.spans) return;
        HullBuilder builder(pts, tau);
        const std::vector<HullCorners> hull = builder.build(corner_start(pts, deferred, start.corners, tau), deferred);
        // Each rim edge by its local corners, and the hull's directed edges.
        const auto at = [&](std::uint32_t k) {
            return static_cast<std::uint32_t>(std::lower_bound(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(eyes), k) - local.begin());
        };
        std::vector<std::array<std::uint32_t, 3>> edges;
        for (std::uint32_t f = 0; f < hull.size(); ++f)
            for (int s = 0; s < 3; ++s) edges.push_back({hull[f][s], hull[f][(s + 1) % 3], f});
        std::sort(edges.begin(), edges.end());
        const auto face_of = [&](std::uint32_t a, std::uint32_t b) {
            const auto it = std::lower_bound(edges.begin(), edges.end(), std::array<std::uint32_t, 3>{a, b, 0});
            return it != edges.end() && (*it)[0] == a && (*it)[1] == b ? (*it)[2] : kHullNone;
        };
        std::vector<std::pair<std::uint32_t, std::uint32_t>> rim_edges;
        for (const Rim& e : rim) rim_edges.push_back({at(e.a), at(e.b)});
        std::sort(rim_edges.begin(), rim_edges.end());
        const auto on_rim = [&](std::uint32_t a, std::uint32_t b) {
            return std::binary_search(rim_edges.begin(), rim_edges.end(), std::pair{a, b});
        };
        // The patch: the faces reached from the rim's own faces without crossing the rim.
        std::vector<std::uint8_t> in(hull.size(), 0);
        std::vector<std::uint32_t> walk;
        for (const Rim& e : rim) {
            const Vec3 &a = cloud[e.a], &b = cloud[e.b];
            const std::uint32_t f = face_of(at(e.a), at(e.b));
            if (f == kHullNone) return;
            // Convex across the rim: the far corner of the face outside on or below the patch's face.
            std::uint32_t third = hull[f][0];
            for (std::uint32_t k : hull[f])
                if (k != at(e.a) && k != at(e.b)) third = k;
            if (orient3d(a.data(), b.data(), pts[third].data(), cloud[e.far].data()) < 0) return;
            if (!in[f]) in[f] = 1, walk.push_back(f);
        }
        for (std::size_t w = 0; w < walk.size(); ++w) {
            const HullCorners& f = hull[walk[w]];
            for (int s = 0; s < 3; ++s) {
                const std::uint32_t a = f[s], b = f[(s + 1) % 3];
                if (on_rim(b, a)) return;  // the rim does not bound the patch
                if (on_rim(a, b)) continue;
                const std::uint32_t g = face_of(b, a);
                if (g != kHullNone && !in[g]) in[g] = 1, walk.push_back(g);
            }
        }
        std::vector<Vec3> corners(3);
        for (std::uint32_t f = 0; f < hull.size(); ++f) {
            if (!in[f]) continue;
            HullCorners fc{local[hull[f][0]], local[hull[f][1]], local[hull[f][2]]};
            if (anchor != kHullNone && std::find(fc.begin(), fc.end(), anchor) != fc.end()) return;
            for (int s = 0; s < 3; ++s) corners[s] = cloud[fc[s]];
            if (core::triangle_is_degenerate(corners, {0, 1, 2}) || core::triangle_is_degenerate(corners, {1, 2, 0}) ||
                core::triangle_is_degenerate(corners, {2, 0, 1}))
                return;
            out.faces.push_back(fc);
            for (std::uint32_t s = 0; s < 3; ++s)
                if (hull[f][s] >= eyes) out.fresh.push_back(fc[s]);
        }
        std::sort(out.fresh.begin(), out.fresh.end());
        out.fresh.erase(std::unique(out.fresh.begin(), out.fresh.end()), out.fresh.end());
        out.ok = true;
    });
    // Taken in order of sets: a new vertex is in one patch only, and the points near the hull outside
    // the patch's box are tested against it.
    std::vector<std::uint8_t> claimed(cloud.size(), 0), gone(faces.size(), 0);
    std::vector<HullCorners> added;
    for (std::size_t set = 0; set < sets; ++set) {
        Patch& patch = patches[set];
        if (!patch.ok) continue;
        if (std::any_of(patch.fresh.begin(), patch.fresh.end(), [&](std::uint32_t k) { return claimed[k] != 0; })) continue;
        if (surface.size() * patch.faces.size() > (std::size_t{1} << 24)) continue;
        // The patch with the faces kept about its rim.
        std::vector<TauPlane> planes;
        planes.reserve(patch.faces.size() + patch.beside.size());
        for (const auto* list : {&patch.faces, &patch.beside})
            for (const HullCorners& fc : *list) planes.push_back(tau_plane(cloud[fc[0]], cloud[fc[1]], cloud[fc[2]], tau));
        std::vector<TauPlane> replaced;
        for (std::uint32_t f : patch.stars) replaced.push_back(tau_plane(cloud[faces[f][0]], cloud[faces[f][1]], cloud[faces[f][2]], tau));
        // Whether any point may be left farther than tau out: the answer does not depend on how it is split.
        const bool near = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, surface.size(), 4096), false,
            [&](const auto& r, bool any) {
                for (std::size_t i = r.begin(); i != r.end() && !any; ++i) any = !surely_held(planes, patch.faces.size(), replaced, groups.boxes[set], cloud[surface[i]], tau);
                return any;
            },
            [](bool x, bool y) { return x || y; });
        if (near) continue;
        for (std::uint32_t k : patch.fresh) claimed[k] = 1;
        for (std::uint32_t f : patch.stars) gone[f] = 1;
        added.insert(added.end(), patch.faces.begin(), patch.faces.end());
    }
    std::size_t to = 0;
    for (std::size_t f = 0; f < faces.size(); ++f)
        if (!gone[f]) faces[to++] = faces[f];
    faces.resize(to);
    faces.insert(faces.end(), added.begin(), added.end());
}

}  // namespace

core::Mesh build_convex_hull(std::span<const Vec3> points) {
    return build_convex_hull(hull_candidates(
        {reinterpret_cast<const char*>(points.data()), points.size(), sizeof(Vec3), sizeof(double), 3}));
}

core::Mesh build_convex_hull(HullCloud candidates) {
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
