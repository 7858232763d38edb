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

bool HullBuilder::make_fan(const std::vector<std::uint32_t>& to, std::uint32_t eye) {
    Fan& fan = fan_;
    const std::size_t n = to.size();
    fan.face.resize(n);
    fan.slot.resize(n);
    fan.ray.resize(n);
    // The faces in turn, each after the one it shares its second corner with: one cycle of all of them.
    owner_.resize(std::max(owner_.size(), faces_.size()));
    for (std::uint32_t j = 0; j < n; ++j) owner_[to[j]] = j;
    for (std::uint32_t i = 0, id = to[0]; i < n; ++i, id = faces_[id].nb[1]) {
        if (i > 0 && id == to[0]) return false;
        fan.face[i] = id;
        fan.slot[i] = owner_[id];
    }
    if (faces_[fan.face[n - 1]].nb[1] != to[0]) return false;
    // The axis runs from the eye to the mean of the fan's corners, which lies inside the hull; it is
    // used only where it lies strictly below every face.
    fan.eye = p_[eye];
    Vec3 sum{0, 0, 0};
    for (std::uint32_t id : fan.face) {
        const Vec3 d = hull_sub(p_[faces_[id].v[0]], fan.eye);
        for (int a = 0; a < 3; ++a) sum[a] += d[a];
    }
    for (int a = 0; a < 3; ++a) fan.axis[a] = fan.eye[a] + sum[a] / static_cast<double>(n);
    for (std::uint32_t id : fan.face) {
        const HullCorners& v = faces_[id].v;
        if (core::orient3d_sign(p_[v[0]].data(), p_[v[1]].data(), p_[v[2]].data(), fan.axis.data()) <= 0)
            return false;
    }
    for (std::size_t i = 0; i < n; ++i) fan.ray[i] = rounded_normal(fan.eye, fan.axis, p_[faces_[fan.face[i]].v[0]]);
    // Each face turns the same way about the axis by less than half a turn, and the corners from the
    // first to the last go once round it: more than none and less than half a turn from the first,
    // at most one at half a turn, then more than half.
    fan.turn = 1;
    const auto corner = [&](std::size_t i) -> const Vec3& { return p_[faces_[fan.face[i]].v[0]]; };
    fan.turn = fan_turn(0, corner(1));
    if (fan.turn == 0) return false;
    std::size_t doubted = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (fan_turn(i, corner(i + 1 == n ? 0 : i + 1), &doubted) <= 0) return false;
    // Where the rounded turns doubt (a thin fan), a point's turns cost the exact test each, as much as
    // some fifty plane tests: the fan pays only for many faces.
    if (doubted * 2 > n && n < kFanThinFaces) return false;
    fan.half = 0;
    int last = 1;
    for (std::size_t i = 1; i < n; ++i) {
        const int t = fan_turn(0, corner(i));
        if (t > last || (t == 0 && last == 0)) return false;
        if (t <= 0 && fan.half == 0) fan.half = i;
        last = t;
    }
    return fan.half >= 2 && last < 0;
}

int HullBuilder::fan_turn(std::size_t j, const Vec3& q, std::size_t* doubted) const {
    const Fan& fan = fan_;
    const RoundedNormal& r = fan.ray[j];
    double value;
    const double bound = rounded_height(r.n[0], r.n[1], r.n[2], r.spread, fan.eye, q, value);
    int s;
    if (value > bound) s = 1;
    else if (value < -bound) s = -1;
    else {
        if (doubted) ++*doubted;
        // det(axis - eye, corner - eye, q - eye), exactly.
        const Vec3& corner = p_[faces_[fan.face[j]].v[0]];
        s = core::orient3d_sign(fan.axis.data(), corner.data(), q.data(), fan.eye.data());
    }
    return fan.turn < 0 ? -s : s;
}

std::uint32_t HullBuilder::fan_place(const std::vector<std::uint32_t>& to, std::uint32_t k, double& value) {
    const Fan& fan = fan_;
    const std::size_t n = fan.face.size();
    const Vec3& q = p_[k];
    // The face whose turn about the axis holds the point's: by halves of the turn from the first corner.
    std::size_t at;
    if (const int s = fan_turn(0, q); s != 0) {
        std::size_t low = s > 0 ? 0 : fan.half - 1, high = s > 0 ? fan.half - 1 : n - 1;
        while (low < high) {
            const std::size_t middle = (low + high + 1) / 2;
            if (fan_turn(middle, q) >= 0) low = middle;
            else high = middle - 1;
        }
        at = low;
    } else {
        // On the plane of the first corner: next to it, or half a turn on (or on the axis: anywhere).
        at = fan_turn(1, q) > 0 ? fan.half - 1 : 0;
    }
    double height;
    if (side(faces_[fan.face[at]], k, height) <= 0) return kHullNone;
    // The run of faces the point lies above, both ways from that one. A long run (a point far out beside
    // the eye, above a good part of its fan) is walked only a few faces each way: the faces before the
    // least found are then tried in `to` order, which costs no more than trying every face would.
    constexpr std::size_t kWalk = 8;
    std::uint32_t first = fan.slot[at];
    value = height;
    int ends = 0;
    std::size_t forward = at, back = at;
    for (std::size_t step = 1; step <= kWalk; ++step) {
        forward = forward + 1 == n ? 0 : forward + 1;
        if (forward == at) return first;  // every face
        if (side(faces_[fan.face[forward]], k, height) <= 0) {
            ++ends;
            break;
        }
        if (fan.slot[forward] < first) first = fan.slot[forward], value = height;
    }
    for (std::size_t step = 1; step <= kWalk; ++step) {
        back = back == 0 ? n - 1 : back - 1;
        if (back == forward) return first;  // the walks met: every face tried
        if (side(faces_[fan.face[back]], k, height) <= 0) {
            ++ends;
            break;
        }
        if (fan.slot[back] < first) first = fan.slot[back], value = height;
    }
    if (ends == 2) return first;
    for (std::uint32_t j = 0; j < first; ++j)
        if (side(faces_[to[j]], k, height) > 0) {
            value = height;
            return j;
        }
    return first;
}

void HullBuilder::distribute(const std::vector<std::uint32_t>& pool, const std::vector<std::uint32_t>& to,
                             std::uint32_t eye) {
    // A few faces are tried in turn; many, for a pool that pays for it, as a fan.
    constexpr std::size_t kFanFaces = 48, kFanPool = 8;
    const bool fan = eye != kHullNone && to.size() >= kFanFaces && pool.size() >= kFanPool && make_fan(to, eye);
    const auto place = [&](std::uint32_t k, double& value) {
        if (fan) return fan_place(to, k, value);
        for (std::uint32_t j = 0; j < to.size(); ++j)
            if (side(faces_[to[j]], k, value) > 0) return j;
        return kHullNone;
    };
    constexpr std::size_t kParallel = 8192, kChunk = 1 << 16;
    if (pool.size() < kParallel) {
        for (std::uint32_t k : pool) {
            double value;
            if (const std::uint32_t j = place(k, value); j != kHullNone) append(faces_[to[j]], k, value);
        }
        return;
    }
    // A large pool is placed a chunk at a time in parallel and filed in order.
    // The threads only read the faces' accurate normals: they are made first.
    for (std::uint32_t id : to) (void)refined(id);
    owner_.resize(std::min(pool.size(), kChunk));
    height_.resize(owner_.size());
    for (std::size_t from = 0; from < pool.size(); from += kChunk) {
        const std::size_t count = std::min(kChunk, pool.size() - from);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1024), [&](const auto& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) owner_[i] = place(pool[from + i], height_[i]);
        });
        for (std::size_t i = 0; i < count; ++i)
            if (owner_[i] != kHullNone) append(faces_[to[owner_[i]]], pool[from + i], height_[i]);
    }
}

bool HullBuilder::within_tau(std::uint32_t top, std::uint32_t k) {
    {
        // More than tau above one face's plane is more than tau from the hull, which lies below it.
        const HullFace& f = faces_[top];
        double value;
        const double bound = rounded_height(f.nx, f.ny, f.nz, f.spread, p_[f.v[0]], p_[k], value);
        if (value - bound > tau_ * normal_length_floor({{f.nx, f.ny, f.nz}, f.spread})) return false;
    }
    // The nearest point of the hull lies on a face the point lies strictly above; those faces form one
    // patch about `top`.
    const std::uint32_t seen = next_search();
    walk_.assign(1, top);
    faces_[top].mark = seen;
    for (std::size_t at = 0; at < walk_.size(); ++at) {
        const HullFace& g = faces_[walk_[at]];
        if (distance_bound(p_[k], p_[g.v[0]], p_[g.v[1]], p_[g.v[2]]) <= tau_) return true;
        for (std::uint32_t b : g.nb) {
            HullFace& h = faces_[b];
            if (h.mark == seen || h.mark == seen + 1) continue;
            double value;
            h.mark = side(h, k, value) > 0 ? seen : seen + 1;
            if (h.mark == seen) walk_.push_back(b);
        }
    }
    return false;
}

void HullBuilder::drop_eye(std::uint32_t id) {
    HullFace& f = faces_[id];
    if (!f.sorted) {
        order_.clear();
        for (std::uint32_t k = f.head; k != kHullNone; k = next_[k]) {
            double value;
            (void)rounded_height(f.nx, f.ny, f.nz, f.spread, p_[f.v[0]], p_[k], value);
            order_.push_back({value, k});
        }
        std::sort(order_.begin(), order_.end(), [&](const auto& x, const auto& y) {
            return x.first > y.first || (x.first == y.first && hull_before(p_, x.second, y.second));
        });
        f.head = f.tail = f.far = kHullNone;
        for (const auto& [value, k] : order_) append(f, k, value);
        f.sorted = true;
    }
    // The eye is the head of a sorted list.
    f.head = next_[f.head];
    if (f.head == kHullNone) f.tail = kHullNone;
    f.far = f.head;
    if (f.far != kHullNone) (void)rounded_height(f.nx, f.ny, f.nz, f.spread, p_[f.v[0]], p_[f.far], f.far_value);
}

std::vector<HullCorners> HullBuilder::build(const std::array<std::uint32_t, 4>& start, const std::vector<std::uint8_t>& role) {
    const auto [f, e, d, l] = start;
    const std::size_t n = p_.size();
    role_ = &role;
    // The starting faces, each turned so that the fourth point lies below it.
    const std::array<HullCorners, 4> first{HullCorners{f, e, d}, HullCorners{f, d, l}, HullCorners{f, l, e}, HullCorners{e, l, d}};
    const std::array<std::uint32_t, 4> opposite{l, e, d, f};
    std::vector<std::uint32_t> to;
    for (std::size_t k = 0; k < 4; ++k) {
        HullCorners c = first[k];
        const Vec3& o = p_[opposite[k]];
        if (core::orient3d_sign(p_[c[0]].data(), p_[c[1]].data(), p_[c[2]].data(), o.data()) < 0)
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
                if (role[k] != kLeftOut && k != f && k != e && k != d && k != l) pool.push_back(static_cast<std::uint32_t>(k));
            distribute(pool, to, kHullNone);
        }
    }
    // The faces with points outside, the latest first (the hull is finished where it was last worked
    // on), and the same faces by the height of their farthest point above them. A face whose farthest
    // point is above it only within the rounding of the test (a part of the cloud flat to its last bits)
    // gives way to the face with the highest point: else a flat part is built to the end from points
    // above it by rounding alone while a point far above it waits, and that point then sees all of it,
    // and every point its faces held is tried on each of its new faces. The heap keeps stale entries
    // until they come to its top; ties go to the later face id, so the order is the same on every run.
    std::vector<std::uint32_t> pending;
    std::vector<std::pair<double, std::uint32_t>> highest;
    const auto height = [&](std::uint32_t id) {
        const HullFace& face = faces_[id];
        const double h = face.far_value / std::sqrt(face.nx * face.nx + face.ny * face.ny + face.nz * face.nz);
        return std::isnan(h) ? 0.0 : h;
    };
    const auto push = [&](std::uint32_t id) {
        pending.push_back(id);
        highest.push_back({height(id), id});
        std::push_heap(highest.begin(), highest.end());
    };
    for (std::uint32_t id : to)
        if (faces_[id].far != kHullNone) push(id);

    // Each new face by its first corner on the horizon, sorted by corner.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> starts_at;
    std::vector<std::uint32_t> visible, pool;
    std::vector<Edge> horizon;
    for (;;) {
        if (pending.empty()) {
            highest.clear();
            if (checking_) break;
            checking_ = true;
            for (std::uint32_t id = 0; id < faces_.size(); ++id) {
                HullFace& face = faces_[id];
                if (face.mark == kHullDead || face.head == kHullNone) continue;
                const std::uint32_t head = face.head;
                face.head = face.tail = face.far = kHullNone;
                for (std::uint32_t k = head, after; k != kHullNone; k = after) {
                    after = next_[k];
                    double value;
                    (void)rounded_height(face.nx, face.ny, face.nz, face.spread, p_[face.v[0]], p_[k], value);
                    append(face, k, value);
                }
                push(id);
            }
            continue;
        }
        std::uint32_t top = pending.back();
        pending.pop_back();
        if (faces_[top].mark == kHullDead || faces_[top].far == kHullNone) continue;
        if (double value; !(rounded_height(faces_[top].nx, faces_[top].ny, faces_[top].nz, faces_[top].spread,
                                           p_[faces_[top].v[0]], p_[faces_[top].far], value) < value)) {
            while (!highest.empty()) {
                const auto [h, id] = highest.front();
                std::pop_heap(highest.begin(), highest.end());
                highest.pop_back();
                if (faces_[id].mark == kHullDead || faces_[id].far == kHullNone || height(id) != h) continue;
                // Taken out of its turn: it stays in `pending`, where it is passed over once done.
                pending.push_back(top);
                top = id;
                break;
            }
        }
        const std::uint32_t eye = faces_[top].far;
        if (role[eye] == kCarried && within_tau(top, eye)) {
            drop_eye(top);
            if (faces_[top].far != kHullNone) push(top);
            continue;
        }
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
        distribute(pool, to, eye);
        for (std::uint32_t id : to)
            if (faces_[id].far != kHullNone) push(id);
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
    const auto worked = [&]() -> std::vector<Vec3>& { return scaled.empty() ? given : scaled; };

    // Only a cloud flat or straight within the tolerance is refused; tau enters nowhere else but the
    // simplification and its check.
    const std::vector<Vec3>& cloud = worked();
    const std::size_t count = cloud.size();
    std::vector<std::uint8_t> role(count, HullBuilder::kTake);
    const HullStart start = starting_tetrahedron(cloud, role);
    if (!start.spans) throw BlocksError::invalid_mesh("points are collinear or coplanar");
    const double tau = start.tau;

    // 1. The exact hull H0: every point inside it or on it.
    std::vector<HullCorners> faces = HullBuilder(cloud, tau).build(corner_start(cloud, role, start.corners, tau), role);

    // 2. The simplification: the vertices of H0 that lie within tau of the hull of their neighbours are
    // carried, not taken, by the next build; with them go the middle corners of needles. By convexity
    // every point lies within tau of the result exactly when every vertex of H0 does, so only they are
    // built on, and the points that are not vertices of H0 are left out.
    {
        const HullStars stars(faces, count);
        std::fill(role.begin(), role.end(), HullBuilder::kLeftOut);
        for (std::uint32_t k : stars.used) role[k] = HullBuilder::kTake;
    }
    // 3. The final check, on every call: the build takes a carried vertex back wherever it cannot prove
    // it within tau of the hull as it stands, and the hull only grows after, so each one left out stays
    // within tau. A needle (a face whose corners lie on one line within 1e-10 of its size, which the mesh
    // counts degenerate) has its middle corner within 2e-10 of the cloud's size of the segment of the
    // other two, a fifth of tau: it is carried in the next build, which measures it again with the rest.
    // A middle corner that was carried and taken back all the same is left out of the next build and
    // measured against its hull by itself, and taken again where it is beyond tau.
    //
    // Each round carries too the vertices that have become flat among their new neighbours.
    //
    // The rounds end: each changes some point's role, and the roles of flat vertices and of needles'
    // middles change only in the first kRounds; after those, only a middle left out and found beyond tau is taken, once each.
    // Every way out holds every point within tau: the carried vertices by the build, the middles left
    // out by the last round's measure, every other point inside H0, whose vertices are all of these.
    std::vector<std::uint32_t> unchecked;
    std::vector<Vec3> corners(3);
    const auto start_of = [&] {
        // Of the points taken where they span space, else of those built on.
        constexpr std::array<std::uint32_t, 4> kNoStart{kHullNone, kHullNone, kHullNone, kHullNone};
        std::vector<std::uint8_t> others(count);
        std::size_t in = 0;
        for (std::size_t k = 0; k < count; ++k) others[k] = role[k] != HullBuilder::kTake, in += !others[k];
        if (in >= 4)
            if (const auto s = corner_start(cloud, others, kNoStart, 0); s != kNoStart) return s;
        in = 0;
        for (std::size_t k = 0; k < count; ++k) others[k] = role[k] == HullBuilder::kLeftOut, in += !others[k];
        return in >= 4 ? corner_start(cloud, others, start.corners, 0) : start.corners;
    };
    constexpr int kRounds = 32;
    for (int round = 0;; ++round) {
        if (round > 0) faces = HullBuilder(cloud, tau).build(start_of(), role);
        // Faces start at their widest corner: the mesh's test of a needle looks at the first corner only.
        std::vector<std::uint32_t> middles;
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
            if (core::triangle_is_degenerate(corners, {0, 1, 2})) middles.push_back(fc[0]);
        }
        bool again = false;
        if (round + 1 < kRounds) {
            // Vertices that were not flat among their neighbours in H0 may be among their new ones.
            const HullStars stars(faces, count);
            const std::vector<std::uint8_t> flat = flat_vertices(cloud, stars, tau * (1 - 1e-3));
            for (std::size_t i = 0; i < stars.used.size(); ++i)
                if (flat[i] && role[stars.used[i]] == HullBuilder::kTake) role[stars.used[i]] = HullBuilder::kCarried, again = true;
            for (std::uint32_t m : middles) {
                if (role[m] == HullBuilder::kTake) role[m] = HullBuilder::kCarried, again = true;
                else if (role[m] == HullBuilder::kCarried) role[m] = HullBuilder::kLeftOut, unchecked.push_back(m), again = true;
            }
        }
        if (!again) {
            // The middle corners left out are measured against this hull; one beyond tau is taken. A
            // point within tau of a face is within tau of the hull, whichever side of it it lies; only
            // one within tau of none is tested for lying above a face, which it does where it is outside.
            // Faces whose plane lies farther than 2 tau (by the rounded test) are not measured: leaving
            // one out can only take the point back.
            std::vector<std::pair<Vec3, double>> planes;
            if (!unchecked.empty())
                for (const HullCorners& fc : faces) {
                    const Vec3 n = hull_cross(hull_sub(cloud[fc[1]], cloud[fc[0]]), hull_sub(cloud[fc[2]], cloud[fc[0]]));
                    planes.push_back({n, 2 * tau * norm(n)});
                }
            for (std::uint32_t m : unchecked) {
                if (role[m] != HullBuilder::kLeftOut) continue;
                bool near = false;
                for (std::size_t i = 0; i < faces.size() && !near; ++i) {
                    const HullCorners& fc = faces[i];
                    if (std::fabs(hull_dot(planes[i].first, hull_sub(cloud[m], cloud[fc[0]]))) > planes[i].second) continue;
                    near = distance_bound(cloud[m], cloud[fc[0]], cloud[fc[1]], cloud[fc[2]]) <= tau;
                }
                if (near) continue;
                const auto above = [&](const HullCorners& fc) {
                    return core::orient3d_sign(cloud[fc[0]].data(), cloud[fc[1]].data(), cloud[fc[2]].data(),
                                               cloud[m].data()) < 0;
                };
                if (std::any_of(faces.begin(), faces.end(), above)) role[m] = HullBuilder::kTake, again = true;
            }
            if (!again) break;
        }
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
