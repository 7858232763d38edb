#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/blocks/hull_detail.hpp"
#include "orvanta/core/predicates.hpp"

namespace orvanta::blocks::hull_detail {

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

inline constexpr std::uint32_t kHullDead = kHullNone;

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
        if (value - bound > f.within) return 1;
        return doubtful_reach(v, k, value, bound);
    }
    // The rare cases of reach, kept out of its loops.
    [[gnu::noinline]] int doubtful_reach(const HullCorners& v, std::uint32_t k, double value, double bound) const {
        if (value <= bound && exact_side(v, k) <= 0) return -1;
        // Where the rounding cannot tell whether it lies more than tau above (a needle face's bound is
        // many times tau), a point within tau of the face by distance is surely not.
        return within_reach(k, v) ? 0 : 1;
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

}  // namespace orvanta::blocks::hull_detail
