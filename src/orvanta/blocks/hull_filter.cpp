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
    const Vec3 &a = points[low], &b = points[high], &c = points[third], &d = points[fourth];
    if (core::orient3d_sign(a.data(), b.data(), c.data(), d.data()) == 0) return fallback;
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
        const double at = hull_dot(nrm, hull_sub(a, origin));
        const double bound = 4e-15 * (spread + kSpreadFloor) * reach + kUnderflowBound;
        planes.push_back({nrm[0], nrm[1], nrm[2], at - bound});
    }
    return true;
}

bool strictly_inside(const std::vector<HullPlane>& planes, const Vec3& origin, const Vec3& p) {
    const Vec3 w = hull_sub(p, origin);
    for (const HullPlane& f : planes) {
        // A point within rounding of a face is kept for the build, which tells it cheaply by the
        // tolerance: an exact test here cost more than the rest of the hull on flat-sided clouds.
        if ((f.nx * w[0] + f.ny * w[1]) + f.nz * w[2] >= f.below) return false;
    }
    return true;
}
namespace {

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
    // A cell of the directions about the centre: a square of one of the six sides of a cube, in the
    // frame of the sample (its thin axis stretched).
    std::uint32_t cell_of(const Vec3& direction) const {
        const Vec3 d{hull_dot(frame_[0], direction), hull_dot(frame_[1], direction), hull_dot(frame_[2], direction)};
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
    // The rows of the frame of the cells: the axes, or for a thin plate two axes in its plane and its
    // normal stretched by its width over its thickness. A plate's directions from the centre lie in a
    // narrow band about its plane, where the cells of a cube would each hold a great many faces and the
    // walks from their faces would run long and fail; stretched, the band fills the cells. It chooses
    // only where a walk starts.
    std::array<Vec3, 3> frame_{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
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
    {
        // The starting corners span the sample: the first three its plane, the fourth its thickness.
        // Only a plate is framed: a rod's directions lie in two small patches, which the cube serves.
        const Vec3 u = hull_sub(p1, p0), v = hull_sub(p2, p0), normal = hull_cross(u, v);
        const double length = norm(u), area = norm(normal);
        const double width = area / length, thickness = std::fabs(hull_dot(normal, hull_sub(p3, p0))) / area;
        constexpr double kThin = 16, kMostStretch = 1e9;
        if (area > 0 && width * kThin > length && width > kThin * thickness) {
            const double stretch = std::min(width / thickness, kMostStretch);
            const Vec3 a{u[0] / length, u[1] / length, u[2] / length}, n{normal[0] / area, normal[1] / area, normal[2] / area};
            frame_ = {a, hull_cross(n, a), Vec3{n[0] * stretch, n[1] * stretch, n[2] * stretch}};
        }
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
                Vec3 c{};
                const int axis = side / 2;
                c[axis] = side % 2 ? -1.0 : 1.0;
                c[(axis + 1) % 3] = (i + 0.5) * 2 / grid_ - 1;
                c[(axis + 2) % 3] = (j + 0.5) * 2 / grid_ - 1;
                // The cell's middle direction back from the frame, whose rows are orthogonal.
                Vec3 d{};
                for (int r = 0; r < 3; ++r) {
                    const double t = c[r] / hull_dot(frame_[r], frame_[r]);
                    for (int a = 0; a < 3; ++a) d[a] += frame_[r][a] * t;
                }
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

}  // namespace orvanta::blocks::hull_detail

namespace orvanta::blocks {

HullCloud hull_candidates(const PointRows& rows) {
    using namespace hull_detail;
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

}  // namespace orvanta::blocks
