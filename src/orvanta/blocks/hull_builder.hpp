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
// determinant with the first corner as pivot: the normal is (b - a) x (c - a) to a few units of its own
// last place (accurate_normal), from the differences alone, so every number here is the same for a cloud
// and its exact translate.
struct HullFace {
    HullCorners v;
    HullCorners nb;  // the face across the edge v[k] -> v[k + 1]
    double nx, ny, nz;
    // Bounds the rounding of a test: the sum over the normal's components of the absolute products
    // that form it, times the largest component of p - a.
    double spread;
    double far_value;
    std::uint32_t far;         // the outside point farthest above, the least by hull_before on ties
    std::uint32_t head, tail;  // the face's outside points, a list through HullBuilder::next_
    std::uint32_t mark;        // which search last met the face; kHullDead once it is gone
    bool sorted;               // whether the list is in the order of taking, farthest first
    bool refined;              // whether HullBuilder::refined_ holds the face's accurate normal
};

inline constexpr std::uint32_t kHullDead = kHullNone;

// The exact hull by quickhull: a point is an eye only where it lies strictly above a face, told by the
// orientation determinant (rounded where that is sure, exact where it is not). No tolerance folds the
// hull, so every point given lies inside it or on it.
//
// A point may instead be carried (kCarried): it is given to faces as any other, but it comes up as a
// face's eye only once no other point is outside, and then it is taken only if the rounded test shows it more than tau above that face, or no
// face it lies above holds a point within tau of it by the proved bound of distance_bound. Otherwise it
// is within tau of the hull, and stays so as the hull only grows: it leaves the lists. So once built,
// every carried point lies within tau of the hull, and every other point inside or on it.
class HullBuilder {
public:
    HullBuilder(std::span<const Vec3> points, double tau) : p_(points), tau_(tau), next_(points.size(), kHullNone) {}

    // The faces of the hull of the points whose role is kTake or kCarried, in face order; the four
    // starting points span space exactly and are taken whatever their role.
    std::vector<HullCorners> build(const std::array<std::uint32_t, 4>& start, const std::vector<std::uint8_t>& role);

    static constexpr std::uint8_t kTake = 0, kCarried = 1, kLeftOut = 2;

private:
    // Above the face's plane (> 0), on it (0) or below (< 0), exactly; `value` gets the rounded test,
    // which orders points by their height above one face.
    int side(const HullFace& f, std::uint32_t k, double& value) {
        const double bound = rounded_height(f.nx, f.ny, f.nz, f.spread, p_[f.v[0]], p_[k], value);
        if (value > bound) return 1;
        if (value < -bound) return -1;
        return near_side(f, k);
    }
    // A point near the plane: the compensated test, and the exact one where that doubts too.
    [[gnu::noinline]] int near_side(const HullFace& f, std::uint32_t k) {
        if (const int s = axis_plane_side(p_[f.v[0]], p_[f.v[1]], p_[f.v[2]], {f.nx, f.ny, f.nz}, f.spread, p_[k]);
            s != kSideUntold)
            return s;
        const AccurateNormal& r = refined(static_cast<std::uint32_t>(&f - faces_.data()));
        if (const int s = refined_height_sign(r.n, r.low, r.low_err, p_[f.v[0]], p_[k]); s != 0) return s;
        return exact_side(f.v, k);
    }
    // The face's accurate normal for the compensated test: made on its first point near the plane and
    // kept while the face lives (a flat part of the cloud brings many), not on every face, which most
    // clouds never ask for. Its corners do not change, so the kept one is what it would be made again.
    const AccurateNormal& refined(std::uint32_t id) {
        HullFace& f = faces_[id];
        if (!f.refined) {
            if (refined_.size() < faces_.size()) refined_.resize(faces_.size());
            refined_[id] = accurate_normal(p_[f.v[0]], p_[f.v[1]], p_[f.v[2]]);
            f.refined = true;
        }
        return refined_[id];
    }
    int exact_side(const HullCorners& v, std::uint32_t k) const {
        // The exact predicate is positive for a point below the face.
        return -core::orient3d_sign(p_[v[0]].data(), p_[v[1]].data(), p_[v[2]].data(), p_[k].data());
    }

    // Whether the carried eye of face `top` lies within tau of the hull as it stands: surely not where
    // the rounded test puts it more than tau above the face's plane, else by the least bound over the
    // faces it lies strictly above, a connected patch about `top` that holds its nearest point.
    [[gnu::noinline]] bool within_tau(std::uint32_t top, std::uint32_t k);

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

    void set_plane(HullFace& f) const {
        // A face whose products cancel far below their size (a long thin one) takes the accurate normal,
        // which tells many more points without the exact test; any other gains little by it.
        RoundedNormal r = rounded_normal(p_[f.v[0]], p_[f.v[1]], p_[f.v[2]]);
        if (r.spread > 64 * (std::fabs(r.n[0]) + std::fabs(r.n[1]) + std::fabs(r.n[2]))) {
            const AccurateNormal a = accurate_normal(p_[f.v[0]], p_[f.v[1]], p_[f.v[2]]);
            r = {a.n, a.spread};
        }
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
        }
        HullFace& f = faces_[id];
        f.v = v;
        f.nb = {kHullNone, kHullNone, kHullNone};
        f.far = kHullNone;
        f.far_value = 0;
        f.head = f.tail = kHullNone;
        f.mark = 0;
        f.sorted = false;
        f.refined = false;
        set_plane(f);
        return id;
    }

    struct Edge {
        std::uint32_t p, q, across;
    };

    // Puts the point last on the face's list and keeps the farthest: of points at one height (a flat
    // part of the cloud facing the face square on), the least by coordinates, a corner of that part.
    void append(HullFace& f, std::uint32_t k, double value) {
        next_[k] = kHullNone;
        if (f.head == kHullNone) f.head = k;
        else next_[f.tail] = k;
        f.tail = k;
        if (!checking_ && (*role_)[k] == kCarried) return;
        if (f.far == kHullNone || value > f.far_value || (value == f.far_value && hull_before(p_, k, f.far)))
            f.far = k, f.far_value = value;
    }

    // Takes the eye off the face's list once it is known within tau: the list is put in the order of
    // taking once, so that the next eye is its head.
    void drop_eye(std::uint32_t id);

    // Gives each point of the pool to the first of the faces it lies strictly above, or drops it (it is
    // inside or on the hull). Each point's face depends on the point alone, so the lists come out the
    // same on any number of threads: they are filled in pool order. `eye` is the point the faces `to`
    // were made for, kHullNone for the starting ones.
    void distribute(const std::vector<std::uint32_t>& pool, const std::vector<std::uint32_t>& to, std::uint32_t eye);

    // The new faces about an eye, as a fan for placing many points against many faces. Each point of the
    // pool lay above a face the eye saw, so it is outside the new hull exactly when it lies above one of
    // the new faces, and then above the one whose angle about an axis from the eye into the hull holds it:
    // there the hull is bounded by that face alone. The points above a fan's faces, if any, lie above a
    // run of faces next to each other, which is searched from that one for the first by `to` (a long run
    // only in part, then the faces before the least found are tried in turn). The axis
    // and the order of the faces about it are checked exactly before the fan is used (else every face is
    // tried in turn), and only which face is tried first depends on them, not where a point goes.
    struct Fan {
        std::vector<std::uint32_t> face, slot;  // the faces in turn about the eye, and each one's place in `to`
        std::vector<RoundedNormal> ray;         // the plane through the axis and each face's first corner
        Vec3 eye, axis;                         // the axis from the eye to a point strictly below every face
        std::size_t half = 0;                   // the first ray at least half a turn from the first
        double turn = 0;                        // the sign of a turn from one ray to the next
    };
    static constexpr std::size_t kFanThinFaces = 512;
    bool make_fan(const std::vector<std::uint32_t>& to, std::uint32_t eye);
    // The sign of the turn about the axis from the plane of ray j to point q, in the fan's sense; counts
    // in `doubted` the turns the rounded test left to the exact one.
    int fan_turn(std::size_t j, const Vec3& q, std::size_t* doubted = nullptr) const;
    std::uint32_t fan_place(const std::vector<std::uint32_t>& to, std::uint32_t k, double& value);

    std::span<const Vec3> p_;
    double tau_;
    std::vector<std::uint32_t> next_;
    const std::vector<std::uint8_t>* role_ = nullptr;
    // Whether the carried points are eyes: only once every other point is taken, so that each is
    // measured against a hull that holds all of those.
    bool checking_ = false;
    std::uint32_t search_ = 0;
    std::vector<HullFace> faces_;
    std::vector<std::uint32_t> free_;
    std::vector<AccurateNormal> refined_;  // by face id, where the face's `refined` says so
    Fan fan_;
    // Scratch.
    std::vector<std::uint32_t> owner_, walk_;
    std::vector<double> height_;
    std::vector<std::pair<double, std::uint32_t>> order_;
};

}  // namespace orvanta::blocks::hull_detail
