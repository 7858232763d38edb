#include "orvanta/blocks/hull.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "orvanta/base/system_memory.hpp"
#include "orvanta/blocks/error.hpp"
#include "orvanta/core/error.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;
using Face = std::array<std::uint32_t, 3>;

Vec3 hull_sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 hull_cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double hull_dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(hull_dot(a, a)); }

// The points as the hull works on them: less a point of the cloud, so that planes and their tests round
// at the cloud's size rather than at the size of its coordinates (a small cloud far from the origin, as
// projected coordinates give, would otherwise round more than the tolerance). Worked out alike at every
// use, so a point's coordinates are the same numbers wherever they are read.
struct Shifted {
    std::span<const Vec3> points;
    Vec3 origin;

    Vec3 operator[](std::size_t k) const { return hull_sub(points[k], origin); }
};

// Planes side by side, one column a coordinate: the live faces' planes at a screening.
struct Planes {
    std::vector<double> nx, ny, nz, off;

    // Unit normal and offset; a zero length gives a NaN plane, which no point sees.
    static std::array<double, 4> of(const Face& face, const Shifted& p) {
        const Vec3 a = p[face[0]];
        Vec3 n = hull_cross(hull_sub(p[face[1]], a), hull_sub(p[face[2]], a));
        const double len = norm(n);
        n = {n[0] / len, n[1] / len, n[2] / len};
        return {n[0], n[1], n[2], hull_dot(n, a)};
    }
    void push(const std::array<double, 4>& plane) {
        nx.push_back(plane[0]);
        ny.push_back(plane[1]);
        nz.push_back(plane[2]);
        off.push_back(plane[3]);
    }
};

// A live face as the index files it: its plane next to its corners, so that a point's search reads
// one run of memory per cell and a visible face needs no further look-up. This is the face's only
// copy: nothing else keeps its plane or corners.
struct Filed {
    double nx, ny, nz, off;
    std::uint32_t face;
    Face corners;

    double test(const Vec3& p) const { return nx * p[0] + ny * p[1] + nz * p[2] - off; }
    bool sees(const Vec3& p, double tau) const { return test(p) > tau; }
    bool has(std::size_t k) const { return corners[0] == k || corners[1] == k || corners[2] == k; }
    // Offset from c: worked out alike at filing and at removal, so a cell's least offset is matched.
    double from(const Vec3& c) const { return off - (nx * c[0] + ny * c[1] + nz * c[2]); }
};

// The live faces filed by the direction of their normal: six cube faces, each a quadtree of cells.
// Every cell knows the cone holding the normals that fall in it and the smallest offset of its faces
// from a centre c, which bounds n.(p - c) - offset over its faces from above. A point only looks at the
// faces of cells whose bound exceeds the tolerance; the bound errs high by more than rounding can
// account for, so every face the point sees is among those looked at.
class NormalIndex {
    struct Where {
        std::uint32_t leaf, slot;
    };

public:
    static constexpr int kDeepest = 7;
    // What a face takes here: its filed copy and, for each of its numbers, where that lies.
    static constexpr std::uint64_t kFaceBytes = sizeof(Filed) + sizeof(Where);

    // Cells point into the leaves' lists: a copy would share them.
    NormalIndex(const NormalIndex&) = delete;
    NormalIndex& operator=(const NormalIndex&) = delete;
    NormalIndex(int depth, const Vec3& centre, const Shifted& at, double slack)
        : depth_(depth), centre_(centre), at_(at), slack_(slack) {
        // The search's fixed stack holds 6 + 3 x depth cells.
        assert(depth >= 0 && depth <= kDeepest);
        for (int level = 0, count = 6; level <= depth; ++level, count *= 4) {
            first_.push_back(cells_.size());
            const int side = 1 << level;
            for (int c = 0; c < count; ++c) {
                const int cube = c / (side * side);
                int ix = 0, iy = 0;
                for (int b = 0; b < level; ++b) {
                    ix |= ((c >> (2 * b)) & 1) << b;
                    iy |= ((c >> (2 * b + 1)) & 1) << b;
                }
                const double size = 2.0 / side, u0 = -1 + ix * size, v0 = -1 + iy * size;
                const Vec3 mid = unit(direction(cube, u0 + size / 2, v0 + size / 2));
                double widest = 0;
                for (int k = 0; k < 4; ++k) {
                    const Vec3 corner = unit(direction(cube, u0 + (k & 1) * size, v0 + (k >> 1) * size));
                    widest = std::max(widest, std::acos(std::clamp(hull_dot(corner, mid), -1.0, 1.0)));
                }
                widest += 1e-9;  // normals rounded across a cell's edge
                cells_.push_back(
                    {mid, std::cos(widest), std::sin(widest), kNone, nullptr, nullptr, kNowhere, kNone});
            }
        }
        leaves_.resize(cells_.size() - first_.back());
    }

    // Faces are numbered in the order they are filed, from 0; a dead face keeps its number until the
    // faces are numbered anew.
    std::size_t count() const { return where_.size(); }

    // Files a face under the next number.
    void add(const std::array<double, 4>& plane, const Face& corners) {
        file({plane[0], plane[1], plane[2], plane[3], static_cast<std::uint32_t>(where_.size()), corners});
    }

    void remove(std::uint32_t face) {
        const Where w = where_[face];
        where_[face].leaf = kDead;
        std::vector<Filed>& list = w.leaf == kLoose ? loose_ : leaves_[w.leaf];
        std::size_t c = first_.back() + w.leaf;
        const double s = list[w.slot].from(centre_);
        const double s_near = w.leaf == kLoose ? 0.0 : list[w.slot].from(cells_[c].anchor);
        list[w.slot] = list.back();
        where_[list[w.slot].face].slot = w.slot;
        list.pop_back();
        if (w.leaf == kLoose) return;
        mirror(w.leaf);
        // A leaf's bound about its anchor is made exact again; the cells above keep theirs, which stay
        // below their faces' offsets as faces leave, until the bounds are drawn anew.
        if (!(s_near > cells_[c].near_least)) {
            double least = kNone;
            for (const Filed& f : list) least = std::min(least, f.from(cells_[c].anchor));
            cells_[c].near_least = least;
        }
        if (s > cells_[c].least) return;
        double least = kNone;
        for (const Filed& f : list) least = std::min(least, f.from(centre_));
        cells_[c].least = least;
        for (std::size_t level = depth_; level > 0; --level) {
            c = parent(c, level);
            const std::size_t child = child_of(c, level - 1);
            const double now = std::min(std::min(cells_[child].least, cells_[child + 1].least),
                                        std::min(cells_[child + 2].least, cells_[child + 3].least));
            if (now == cells_[c].least) break;
            cells_[c].least = now;
        }
    }

    // Every cell's bound drawn anew about a corner of one of its faces: a leaf's exactly, a parent's
    // from its children's, each child's bound moved to the parent's anchor by the most its cone allows.
    void redraw() {
        for (std::size_t leaf = 0; leaf < leaves_.size(); ++leaf) {
            Cell& cell = cells_[first_.back() + leaf];
            const std::vector<Filed>& list = leaves_[leaf];
            cell.near_least = kNone;
            if (list.empty()) continue;
            cell.anchor = at_[list[0].corners[0]];
            for (const Filed& f : list) cell.near_least = std::min(cell.near_least, f.from(cell.anchor));
        }
        for (std::size_t level = depth_; level-- > 0;) {
            for (std::size_t c = first_[level]; c < first_[level + 1]; ++c) {
                Cell& cell = cells_[c];
                const std::size_t child = child_of(c, level);
                cell.near_least = kNone;
                for (std::size_t k = 0; k < 4; ++k)
                    if (cells_[child + k].near_least != kNone) {
                        cell.anchor = cells_[child + k].anchor;
                        break;
                    }
                for (std::size_t k = 0; k < 4; ++k) {
                    const Cell& below = cells_[child + k];
                    if (below.near_least == kNone) continue;
                    // n.(x - below) over the child's cone is at most its reach towards x - below.
                    const double moved = reach(below, hull_sub(cell.anchor, below.anchor));
                    cell.near_least = std::min(cell.near_least, below.near_least - moved);
                }
            }
        }
    }

    // A face by its number; null once it has died.
    const Filed* find(std::size_t face) const {
        const Where w = where_[face];
        if (w.leaf == kDead) return nullptr;
        return &(w.leaf == kLoose ? loose_ : leaves_[w.leaf])[w.slot];
    }

    // The live faces numbered anew in their order, the dead dropped, each keeping its place here; the
    // numbers get room for as many again.
    void renumber(std::size_t living) {
        std::vector<Where> where;
        where.reserve(2 * living);
        for (const Where w : where_) {
            if (w.leaf == kDead) continue;
            (w.leaf == kLoose ? loose_ : leaves_[w.leaf])[w.slot].face = static_cast<std::uint32_t>(where.size());
            where.push_back(w);
        }
        where_ = std::move(where);
    }

    // The live faces in number order, numbered anew from 0.
    std::vector<Filed> ordered(std::size_t living) {
        renumber(living);
        std::vector<Filed> out;
        out.reserve(where_.size());
        for (const Where w : where_) out.push_back((w.leaf == kLoose ? loose_ : leaves_[w.leaf])[w.slot]);
        return out;
    }

    // The corners of the live faces in number order.
    std::vector<Face> corners(std::size_t living) const {
        std::vector<Face> out;
        out.reserve(living);
        for (const Where w : where_)
            if (w.leaf != kDead) out.push_back((w.leaf == kLoose ? loose_ : leaves_[w.leaf])[w.slot].corners);
        return out;
    }

    // Files faces numbered from 0 in order, as ordered() gives them.
    void add_all(const std::vector<Filed>& faces) {
        where_.reserve(2 * faces.size());
        for (const Filed& f : faces) file(f);
    }

    // Calls look(filed) for every face that sees p (the plane test of the face list, on the same
    // numbers), until look returns true; returns whether it did.
    template <class Look>
    bool visit(const Vec3& p, double tau, Look&& look) const {
        for (const Filed& f : loose_)
            if (f.sees(p, tau) && look(f)) return true;
        // Worked out in full, without branches: the four cells of a parent are tested side by side. A
        // cell without faces has an infinite least offset, which no reach passes.
        const Vec3 w = hull_sub(p, centre_);
        const double ww = hull_dot(w, w), length = std::sqrt(ww);
        const auto passes = [&](const Cell& cell) {
            return (reach(cell, w, ww, length) - cell.least + slack_ > tau) &
                   (reach(cell, hull_sub(p, cell.anchor)) - cell.near_least + slack_ > tau);
        };
        // Cells are tested as their parent is opened, four neighbours in a row, and the memory of those
        // that pass is fetched ahead while the search goes on elsewhere. The level rides in the top bits.
        // Each cell opened leaves at most three siblings waiting, one level down from it.
        std::array<std::uint32_t, 6 + 3 * kDeepest> stack;
        std::size_t waiting = 0;
        const std::uint32_t depth = static_cast<std::uint32_t>(depth_);
        for (std::uint32_t c = 0; c < 6; ++c)
            if (passes(cells_[c])) stack[waiting++] = push(c, 0);
        while (waiting) {
            const std::uint32_t top = stack[--waiting];
            const std::uint32_t level = top >> kLevelShift, c = top & kCellMask;
            if (level == depth) {
                for (const Filed* f = cells_[c].begin; f != cells_[c].end; ++f)
                    if (f->sees(p, tau) && look(*f)) return true;
                continue;
            }
            const std::uint32_t child = static_cast<std::uint32_t>(child_of(c, level));
            bool pass[4];
            for (std::uint32_t k = 0; k < 4; ++k) pass[k] = passes(cells_[child + k]);
            for (std::uint32_t k = 0; k < 4; ++k)
                if (pass[k]) stack[waiting++] = push(child + k, level + 1);
        }
        return false;
    }

private:
    static constexpr double kNone = std::numeric_limits<double>::infinity();
    static constexpr std::uint32_t kLoose = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t kDead = kLoose - 1;
    // Two cache lines, a leaf's list of faces in it as well. A cell's faces are bounded about one centre
    // for all and about a corner of one of them. On a body that is not round, faces whose normals lie
    // close together lie far apart, and their offsets from a common centre spread so that a point near
    // one of them passed the bounds of cells all around it; about a corner of their own they do not
    // spread. The common centre bounds the wide cells near the root, whose anchored bounds are loose.
    struct alignas(64) Cell {
        Vec3 axis;
        double cos, sin;
        double least;  // smallest offset from the centre of the faces below; infinite when none
        const Filed *begin, *end;
        Vec3 anchor;
        double near_least;  // no more than the smallest offset from the anchor of the faces below
    };
    static constexpr Vec3 kNowhere{std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};
    // The most n.w over the normals n of the cell's cone; ww and length are w's square and length.
    static double reach(const Cell& cell, const Vec3& w) {
        const double ww = hull_dot(w, w);
        return reach(cell, w, ww, std::sqrt(ww));
    }
    static double reach(const Cell& cell, const Vec3& w, double ww, double length) {
        const double a = hull_dot(cell.axis, w);
        const double root = std::sqrt(std::max(0.0, ww - a * a));
        return a >= length * cell.cos ? length : a * cell.cos + root * cell.sin;
    }
    static constexpr std::uint32_t kLevelShift = 28, kCellMask = (1u << kLevelShift) - 1;

    // A cell that passed, to be opened later: what it will read is fetched now.
    std::uint32_t push(std::uint32_t c, std::uint32_t level) const {
        const Cell& cell = cells_[c];
        if (static_cast<int>(level) == depth_) {
            __builtin_prefetch(cell.begin);
            // The second line only when the list reaches it: an address past a list's end is not formed.
            if (cell.end - cell.begin > 1) __builtin_prefetch(reinterpret_cast<const char*>(cell.begin + 2) - 1);
        } else {
            const Cell* child = &cells_[child_of(c, level)];
            for (int k = 0; k < 4; ++k) __builtin_prefetch(child + k);
        }
        return c | (level << kLevelShift);
    }
    // Files a face numbered next.
    void file(const Filed& filed) {
        const std::uint32_t face = filed.face;
        where_.emplace_back();
        const double s = filed.from(centre_);
        if (!std::isfinite(filed.nx + filed.ny + filed.nz + s)) {
            where_[face] = {kLoose, static_cast<std::uint32_t>(loose_.size())};
            loose_.push_back(filed);
            return;
        }
        const std::uint32_t leaf = leaf_of({filed.nx, filed.ny, filed.nz});
        std::vector<Filed>& list = leaves_[leaf];
        where_[face] = {leaf, static_cast<std::uint32_t>(list.size())};
        // Grown by half, not doubled: a leaf's count wavers about its mean as faces come and go.
        if (list.size() == list.capacity()) list.reserve(list.size() + list.size() / 2 + 2);
        list.push_back(filed);
        mirror(leaf);
        for (std::size_t c = first_.back() + leaf, level = depth_;; c = parent(c, level--)) {
            Cell& cell = cells_[c];
            cell.least = std::min(cell.least, s);
            if (cell.near_least == kNone) cell.anchor = at_[filed.corners[0]];
            const double s_near = filed.from(cell.anchor);
            // A face not finite about the anchor is looked at by every point that reaches the cell.
            cell.near_least = std::isfinite(s_near) ? std::min(cell.near_least, s_near) : -kNone;
            if (level == 0) break;
        }
    }
    void mirror(std::uint32_t leaf) {
        Cell& cell = cells_[first_.back() + leaf];
        cell.begin = leaves_[leaf].data();
        cell.end = cell.begin + leaves_[leaf].size();
    }

    static Vec3 direction(int cube, double u, double v) {
        const int k = cube / 2;
        Vec3 d{};
        d[k] = cube % 2 ? -1.0 : 1.0;
        d[(k + 1) % 3] = u;
        d[(k + 2) % 3] = v;
        return d;
    }
    static Vec3 unit(const Vec3& d) {
        const double l = norm(d);
        return {d[0] / l, d[1] / l, d[2] / l};
    }
    std::uint32_t leaf_of(const Vec3& n) const {
        int k = 0;
        for (int a = 1; a < 3; ++a)
            if (std::fabs(n[a]) > std::fabs(n[k])) k = a;
        const double big = std::fabs(n[k]);
        const int side = 1 << depth_;
        const auto index = [&](double t) {
            const double x = (t / big + 1.0) * 0.5 * side;
            return x <= 0 ? 0 : x >= side - 1 ? side - 1 : static_cast<int>(x);
        };
        const int cube = 2 * k + (n[k] < 0), ix = index(n[(k + 1) % 3]), iy = index(n[(k + 2) % 3]);
        std::uint32_t code = 0;
        for (int b = 0; b < depth_; ++b) code |= (((ix >> b) & 1) << (2 * b)) | (((iy >> b) & 1) << (2 * b + 1));
        return (static_cast<std::uint32_t>(cube) << (2 * depth_)) | code;
    }
    // Cells of a level are numbered cube face first, then in Morton order, so the four children of a
    // cell are consecutive.
    std::size_t child_of(std::size_t c, std::size_t level) const {
        return first_[level + 1] + 4 * (c - first_[level]);
    }
    std::size_t parent(std::size_t c, std::size_t level) const {
        return first_[level - 1] + (c - first_[level]) / 4;
    }

    int depth_;
    Vec3 centre_;
    Shifted at_;
    double slack_;
    std::vector<std::size_t> first_;  // first cell of each level
    std::vector<Cell> cells_;
    std::vector<std::vector<Filed>> leaves_;
    std::vector<Filed> loose_;  // faces without a finite plane: looked at by every point
    std::vector<Where> where_;
};

// Sorts the faces a point sees, and their corners alike, by face number: insertion into a few.
void sort_by_face(std::vector<std::uint32_t>& face, std::vector<Face>& corners) {
    const std::size_t n = face.size();
    if (n <= 32) {
        for (std::size_t k = 1; k < n; ++k)
            for (std::size_t j = k; j > 0 && face[j - 1] > face[j]; --j) {
                std::swap(face[j - 1], face[j]);
                std::swap(corners[j - 1], corners[j]);
            }
        return;
    }
    std::vector<std::pair<std::uint32_t, Face>> both(n);
    for (std::size_t k = 0; k < n; ++k) both[k] = {face[k], corners[k]};
    std::sort(both.begin(), both.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < n; ++k) face[k] = both[k].first, corners[k] = both[k].second;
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

    // Starting tetrahedron; every search keeps the later point on ties.
    std::size_t f = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (points[i][0] <= points[f][0]) f = i;
    const Vec3& pf = points[f];
    std::size_t e = 0;
    double best = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = norm(hull_sub(points[i], pf));
        if (d >= best) best = d, e = i;
    }
    const Vec3 fe = hull_sub(points[e], pf);
    std::size_t d = 0;
    best = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dist = norm(hull_cross(hull_sub(points[i], pf), fe));
        if (dist >= best) best = dist, d = i;
    }
    const Vec3 m = hull_cross(fe, hull_sub(points[d], pf));
    std::size_t l = 0;
    best = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dist = std::fabs(hull_dot(hull_sub(points[i], pf), m));
        if (dist >= best) best = dist, l = i;
    }
    const double length = norm(fe);
    const double tau = 1e-9 * length;
    const double m_len = norm(m);
    if (length * tau >= m_len) throw BlocksError::invalid_mesh("points are collinear or coplanar");
    const Vec3 unit_m{m[0] / m_len, m[1] / m_len, m[2] / m_len};
    if (std::fabs(hull_dot(unit_m, hull_sub(points[l], pf))) <= tau)
        throw BlocksError::invalid_mesh("points are collinear or coplanar");

    Vec3 low = points[0], high = points[0];
    for (const Vec3& p : points)
        for (int a = 0; a < 3; ++a) low[a] = std::min(low[a], p[a]), high[a] = std::max(high[a], p[a]);
    const Shifted at{points, {(low[0] + high[0]) / 2, (low[1] + high[1]) / 2, (low[2] + high[2]) / 2}};
    for (int a = 0; a < 3; ++a) low[a] -= at.origin[a], high[a] -= at.origin[a];

    const auto u32 = [](std::size_t i) { return static_cast<std::uint32_t>(i); };
    std::vector<Face> faces{{u32(f), u32(e), u32(d)}, {u32(f), u32(d), u32(l)}, {u32(f), u32(l), u32(e)},
                            {u32(e), u32(l), u32(d)}};
    Vec3 centre{};
    for (std::size_t k : {f, e, d, l})
        for (int a = 0; a < 3; ++a) centre[a] += at[k][a];
    for (int a = 0; a < 3; ++a) centre[a] /= 4.0;
    std::array<std::array<double, 4>, 4> first_planes;
    for (std::size_t k = 0; k < 4; ++k) {
        Face& face = faces[k];
        std::array<double, 4> plane = Planes::of(face, at);
        if (plane[0] * centre[0] + plane[1] * centre[1] + plane[2] * centre[2] > plane[3]) {
            std::swap(face[1], face[2]);
            plane = Planes::of(face, at);
        }
        first_planes[k] = plane;
    }

    // Faces are never moved while they live: a visible face dies in place and new faces take the next
    // number, so the live faces in number order are the face list, survivors ahead of the faces added
    // after them. The index holds each live face's one copy.
    std::size_t living = 4;
    double magnitude = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Vec3 p = at[k];
        magnitude = std::max(magnitude, std::fabs(p[0]) + std::fabs(p[1]) + std::fabs(p[2]));
    }
    // The slack dwarfs the rounding of a plane test and of the cells' bounds, both a few ulps of the
    // largest coordinate sum. The cells' bounds are tightest about the middle of the cloud.
    const Vec3 middle{(low[0] + high[0]) / 2, (low[1] + high[1]) / 2, (low[2] + high[2]) / 2};
    const double slack = 1e-12 * magnitude;
    // About eight live faces a cell: the index is made finer, and the dead faces dropped, as the hull grows.
    const auto depth_for = [](std::size_t faces) {
        int depth = 1;
        while (depth < NormalIndex::kDeepest && (std::size_t{6} << (2 * depth)) * 8 < faces) ++depth;
        return depth;
    };
    int depth = depth_for(4);
    auto index = std::make_unique<NormalIndex>(depth, middle, at, slack);
    for (std::size_t k = 0; k < 4; ++k) index->add(first_planes[k], faces[k]);
    faces = {};

    // A hull of n points has at most 2n - 4 faces. Within the tolerance the faces a point sees need not
    // form one patch, and on a cloud too close to a plane or line the horizon rule then multiplies the
    // faces without end. Past that count the live faces are held to what memory holds and to a limit
    // loose enough that a nearly flat cloud which stops short of running away keeps its faces.
    const std::size_t face_limit = 128 * n + 65536;
    std::size_t next_look = 2 * n;
    constexpr std::uint64_t kFaceBytes = NormalIndex::kFaceBytes;

    std::vector<Face> visible;  // the corners of the faces a point sees, in face order
    std::vector<std::uint32_t> visible_faces;
    std::vector<Face> near;  // the faces a point lies above within the tolerance, and their numbers
    std::vector<std::uint32_t> near_faces;
    std::vector<std::uint64_t> edges, sorted;
    constexpr std::size_t kFewEdges = 48;
    // Each batch of points is first screened in parallel against the faces at its start; a point that
    // sees none of them can only see a face added since. Screening is dropped for a batch after one
    // where most points were inserted, as it then rarely spares a search.
    constexpr std::size_t kBatch = 4096, kFewNew = 256, kScanFaces = 2048, kBlock = 8;
    Planes live;  // the live faces' planes at a screening, when they are few
    Vec3 inner_low{}, inner_high{};
    bool inner = false;
    std::vector<std::uint8_t> sees(kBatch);
    std::size_t screened = 0, inserted = 0, filed_since = 0;
    bool screening = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kBatch == 0) {
            const bool finer = depth_for(living) > depth;
            if (finer) {
                const std::vector<Filed> all = index->ordered(living);
                depth = depth_for(living);
                index.reset();
                index = std::make_unique<NormalIndex>(depth, middle, at, slack);
                index->add_all(all);
            } else if (2 * index->count() > 3 * living + 8192) {
                index->renumber(living);
            }
            // The anchors drift behind a growing hull and the bounds above the leaves only loosen as faces
            // leave: both are drawn anew once a quarter of the live faces are new.
            if (4 * filed_since > living) {
                index->redraw();
                filed_since = 0;
            }
            screening = i == 0 || 2 * inserted < kBatch;
            inserted = 0;
            if (screening) {
                const std::size_t end = std::min(n, i + kBatch);
                screened = index->count();
                // Few faces are tested fastest in one run, the first that sees a point ending its test.
                const bool few = living <= kScanFaces;
                if (few) {
                    live.nx.clear(), live.ny.clear(), live.nz.clear(), live.off.clear();
                    for (std::size_t k = 0; k < screened; ++k)
                        if (const Filed* f = index->find(k)) live.push({f->nx, f->ny, f->nz, f->off});
                    const std::size_t planes = live.nx.size();
                    // Padded with planes no point sees, so the test runs in whole blocks.
                    const double nan = std::numeric_limits<double>::quiet_NaN();
                    while (live.nx.size() % kBlock) live.push({nan, nan, nan, nan});
                    // A box about the middle whose corners all lie inside every plane by a margin holds only
                    // points no face sees: a plane's test value is affine in the point, so over the box it
                    // peaks at a corner, and the margin covers the rounding at the corners and at the point.
                    inner = false;
                    for (double shrink : {0.99, 0.97, 0.9, 0.75, 0.5, 0.25}) {
                        for (int a = 0; a < 3; ++a) {
                            inner_low[a] = middle[a] - shrink * (middle[a] - low[a]);
                            inner_high[a] = middle[a] + shrink * (high[a] - middle[a]);
                        }
                        bool inside = true;
                        for (int c = 0; c < 8 && inside; ++c) {
                            const Vec3 corner{(c & 1 ? inner_high : inner_low)[0], (c & 2 ? inner_high : inner_low)[1],
                                              (c & 4 ? inner_high : inner_low)[2]};
                            for (std::size_t k = 0; k < planes; ++k)
                                if (!(live.nx[k] * corner[0] + live.ny[k] * corner[1] + live.nz[k] * corner[2] -
                                          live.off[k] <=
                                      -2 * slack)) {
                                    inside = false;
                                    break;
                                }
                        }
                        if (inside) {
                            inner = true;
                            break;
                        }
                    }
                }
                tbb::parallel_for(tbb::blocked_range<std::size_t>(i, end, 256), [&](const auto& r) {
                    for (std::size_t k = r.begin(); k != r.end(); ++k) {
                        const Vec3 q = at[k];
                        if (few && inner && q[0] >= inner_low[0] && q[0] <= inner_high[0] && q[1] >= inner_low[1] &&
                            q[1] <= inner_high[1] && q[2] >= inner_low[2] && q[2] <= inner_high[2]) {
                            sees[k - i] = false;
                        } else if (few) {
                            bool any = false;
                            const double *nx = live.nx.data(), *ny = live.ny.data(), *nz = live.nz.data(),
                                         *off = live.off.data();
                            for (std::size_t f = 0; f < live.nx.size() && !any; f += kBlock) {
                                // The plane test of Filed::sees, written so that a block runs side by side.
                                double d[kBlock];
                                for (std::size_t b = 0; b < kBlock; ++b)
                                    d[b] = nx[f + b] * q[0] + ny[f + b] * q[1] + nz[f + b] * q[2] - off[f + b];
                                // The largest test value, NaN (a plane no point sees) passed over.
                                double top = -std::numeric_limits<double>::infinity();
                                for (std::size_t b = 0; b < kBlock; ++b) top = d[b] > top ? d[b] : top;
                                any = top > tau;
                            }
                            sees[k - i] = any;
                        } else {
                            sees[k - i] = index->visit(q, tau, [](const Filed&) { return true; });
                        }
                    }
                });
            }
        }
        const Vec3 p = at[i];
        visible_faces.clear();
        visible.clear();
        const std::size_t count = index->count();
        bool searched = !(screening && !sees[i % kBatch] && count - screened <= kFewNew);
        if (!searched) {
            for (std::size_t k = screened; k < count && visible.empty(); ++k)
                if (const Filed* f = index->find(k); f && !f->has(i) && f->sees(p, tau)) {
                    visible_faces.push_back(static_cast<std::uint32_t>(k));
                    visible.push_back(f->corners);
                }
            // A point that sees a face is looked up in full, for the faces it lies just above as well.
            searched = !visible.empty();
            visible_faces.clear();
            visible.clear();
        }
        if (!searched) continue;
        // The faces the point sees, and those it lies above by no more than the tolerance. A point lies on
        // the faces it is a corner of, whatever the rounding of their planes says.
        near_faces.clear();
        near.clear();
        index->visit(p, 0.0, [&](const Filed& f) {
            if (f.has(i)) return false;
            if (f.sees(p, tau)) {
                visible_faces.push_back(f.face);
                visible.push_back(f.corners);
                // The corners of the new faces are among these; they are loaded while the search goes on.
                for (std::uint32_t k : f.corners) __builtin_prefetch(&points[k]);
            } else {
                near_faces.push_back(f.face);
                near.push_back(f.corners);
            }
            return false;
        });
        if (visible_faces.empty()) continue;
        sort_by_face(visible_faces, visible);
        // Whether `sorted` holds the edges of the visible faces as they stand.
        bool edges_sorted = false;
        // A face the point does not see, across the horizon, would meet the new face there in a fold whose
        // far corner stands above the new face by more than the tolerance when the new face is much
        // narrower than it (a point just above a wide face, beside a sliver): folds like that add up until
        // later points see faces apart from one another, and the horizon rule then makes faces without
        // end. Such a face is taken among the visible ones, until no fold of that depth is left; only a
        // face the point lies above can fold so.
        while (!near.empty()) {
            sorted.clear();
            for (const Face& fc : visible)
                for (int s = 0; s < 3; ++s) sorted.push_back((std::uint64_t{fc[s]} << 32) | fc[(s + 1) % 3]);
            std::sort(sorted.begin(), sorted.end());
            const auto listed = [&](std::uint32_t a, std::uint32_t b) {
                return std::binary_search(sorted.begin(), sorted.end(), (std::uint64_t{a} << 32) | b);
            };
            bool grew = false;
            for (std::size_t c = 0; c < near.size();) {
                const Face& fc = near[c];
                bool folds = false;
                for (int s = 0; s < 3 && !folds; ++s) {
                    const std::uint32_t a = fc[s], b = fc[(s + 1) % 3], r = fc[(s + 2) % 3];
                    if (!listed(b, a) || listed(a, b)) continue;
                    const std::array<double, 4> plane = Planes::of({b, a, u32(i)}, at);
                    const Vec3 q = at[r];
                    folds = plane[0] * q[0] + plane[1] * q[1] + plane[2] * q[2] - plane[3] > tau;
                }
                if (!folds) {
                    ++c;
                    continue;
                }
                visible_faces.push_back(near_faces[c]);
                visible.push_back(fc);
                near_faces[c] = near_faces.back(), near_faces.pop_back();
                near[c] = near.back(), near.pop_back();
                grew = true;
            }
            if (!grew) {
                edges_sorted = true;
                break;
            }
            sort_by_face(visible_faces, visible);
        }
        ++inserted;
        edges.clear();
        for (std::size_t v = 0; v < visible.size(); ++v) {
            const Face& fc = visible[v];
            for (int s = 0; s < 3; ++s) edges.push_back((std::uint64_t{fc[s]} << 32) | fc[(s + 1) % 3]);
            index->remove(visible_faces[v]);
        }
        living -= visible.size();
        // Reverse look-ups go through a sorted copy when the edges are many, else along the list; the
        // listing order alone decides the new faces.
        const bool few_edges = edges.size() <= kFewEdges;
        if (!few_edges && !edges_sorted) {
            sorted = edges;
            std::sort(sorted.begin(), sorted.end());
        }
        for (std::uint64_t edge : edges) {
            const std::uint64_t reverse = (edge << 32) | (edge >> 32);
            if (few_edges ? std::find(edges.begin(), edges.end(), reverse) != edges.end()
                          : std::binary_search(sorted.begin(), sorted.end(), reverse))
                continue;
            const Face face{static_cast<std::uint32_t>(edge >> 32), static_cast<std::uint32_t>(edge), u32(i)};
            index->add(Planes::of(face, at), face);
            ++living;
            ++filed_since;
        }
        if (living > next_look) {
            // The lists may yet double in capacity.
            const std::uint64_t needed = 2 * kFaceBytes * index->count();
            // More faces than a hull of n points has: the faces are running away. The cloud spans space by
            // more than the tolerance, or the starting tetrahedron would have failed; it is its thinness
            // that the tolerance cannot resolve.
            if (living > face_limit || needed > system_available_memory().value_or(UINT64_MAX))
                throw BlocksError::invalid_mesh("the cloud is too thin for the hull's tolerance");
            next_look = std::min(2 * living, face_limit);
        }
    }
    // The working lists are let go before the mesh is made.
    edges = {}, sorted = {}, visible = {}, visible_faces = {}, near = {}, near_faces = {}, live = {};
    faces = index->corners(living);
    index.reset();

    // The used points in ascending input order: marked in one pass over a table of all points when most
    // points are on the hull, else sorted from the faces (a few faces of a large cloud).
    std::vector<Vec3> vertices;
    std::vector<core::Triangle> triangles;
    triangles.reserve(faces.size());
    if (faces.size() * 3 >= n / 4) {
        constexpr std::uint32_t kUnused = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::uint32_t> position(n, kUnused);
        std::size_t used = 0;
        for (const Face& fc : faces)
            for (std::uint32_t k : fc) used += position[k] == kUnused, position[k] = 0;
        vertices.reserve(used);
        for (std::size_t k = 0; k < n; ++k)
            if (position[k] != kUnused) {
                position[k] = static_cast<std::uint32_t>(vertices.size());
                vertices.push_back(points[k]);
            }
        for (const Face& fc : faces) triangles.push_back({position[fc[0]], position[fc[1]], position[fc[2]]});
    } else {
        std::vector<std::uint32_t> used;
        used.reserve(faces.size() * 3);
        for (const Face& fc : faces) used.insert(used.end(), fc.begin(), fc.end());
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        vertices.reserve(used.size());
        for (std::uint32_t k : used) vertices.push_back(points[k]);
        const auto position = [&](std::uint32_t k) {
            return static_cast<std::uint32_t>(std::lower_bound(used.begin(), used.end(), k) - used.begin());
        };
        for (const Face& fc : faces) triangles.push_back({position(fc[0]), position(fc[1]), position(fc[2])});
    }
    faces = {};
    core::Mesh mesh = [&] {
        try {
            return core::Mesh::make(std::move(vertices), std::move(triangles));
        } catch (const core::CoreError& err) {
            throw BlocksError::invalid_mesh(err.display());
        }
    }();
    // A hull is closed. The faces of a slab far thinner than its extent, or of a cloud so small that
    // face normals underflow, can be left open where the tolerance cannot tell them apart: refused
    // rather than returned as a hull.
    if (!mesh.closed())
        throw BlocksError::invalid_mesh("the cloud is too thin or too small for the hull's tolerance");
    return mesh;
}

}  // namespace orvanta::blocks
