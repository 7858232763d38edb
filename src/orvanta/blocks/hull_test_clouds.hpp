#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/hull.hpp"
#include "orvanta/core/predicates.hpp"

// Clouds and the checks every hull must pass, for the tests of the hull's stages.
namespace orvanta::blocks::hull_testing {

using core::Vec3;
using core::orient3d;

inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

inline void expect_invalid(const std::vector<Vec3>& pts, const std::string& text) {
    try {
        build_convex_hull(pts);
        FAIL() << "no error";
    } catch (const BlocksError& e) {
        EXPECT_EQ(e.kind(), BlocksError::Kind::InvalidMesh);
        EXPECT_EQ(std::string(e.what()), "Invalid mesh: " + text);
    }
}

// Every face's normal points away from the centroid of the vertices.
inline void expect_outward(const core::Mesh& m) {
    Vec3 c{};
    for (const Vec3& v : m.vertices())
        for (int a = 0; a < 3; ++a) c[a] += v[a] / static_cast<double>(m.vertices().size());
    for (std::size_t t = 0; t < m.triangles().size(); ++t) {
        const auto k = m.triangle_corners(t);
        const Vec3 e1{k[1][0] - k[0][0], k[1][1] - k[0][1], k[1][2] - k[0][2]};
        const Vec3 e2{k[2][0] - k[0][0], k[2][1] - k[0][1], k[2][2] - k[0][2]};
        const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        EXPECT_GT(n[0] * (k[0][0] - c[0]) + n[1] * (k[0][1] - c[1]) + n[2] * (k[0][2] - c[2]), 0.0) << t;
    }
}


inline void expect_no_repeated_corner(const core::Mesh& m) {
    for (const core::Triangle& t : m.triangles())
        ASSERT_TRUE(t[0] != t[1] && t[1] != t[2] && t[2] != t[0]) << t[0] << " " << t[1] << " " << t[2];
}

// The hull's tolerance: 1e-9 of the distance from the point of least x (the last of ties) to the
// farthest point.
inline double tolerance_of(const std::vector<Vec3>& pts) {
    std::size_t f = 0;
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (pts[i][0] <= pts[f][0]) f = i;
    double far = 0;
    for (const Vec3& p : pts) far = std::max(far, norm(Vec3{p[0] - pts[f][0], p[1] - pts[f][1], p[2] - pts[f][2]}));
    return 1e-9 * far;
}

// Points in nested boxes, so that a face's check passes over the boxes its plane surely leaves at or
// below a height, and tests only the points near or above it exactly.
class BoxTree {
public:
    BoxTree(const std::vector<Vec3>& pts, std::vector<std::size_t> order) : pts_(pts), order_(std::move(order)) {
        if (!order_.empty()) split(0, order_.size());
    }

    // How many points `counts` accepts among those in boxes not surely at or below `height` above the
    // face, measured as the exact determinant measures it (the doubled area times the distance).
    template <class Counts>
    std::size_t count_above(const std::array<Vec3, 3>& k, double height, Counts&& counts) const {
        if (nodes_.empty()) return 0;
        const Vec3 e1{k[1][0] - k[0][0], k[1][1] - k[0][1], k[1][2] - k[0][2]};
        const Vec3 e2{k[2][0] - k[0][0], k[2][1] - k[0][1], k[2][2] - k[0][2]};
        const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        // Each component's absolute products bound its rounding, and with it the rounding of a height;
        // where they round in the subnormal range, a component loses up to 2^-1074, which a far box's
        // reach multiplies.
        const Vec3 size{std::abs(e1[1] * e2[2]) + std::abs(e1[2] * e2[1]), std::abs(e1[2] * e2[0]) + std::abs(e1[0] * e2[2]),
                        std::abs(e1[0] * e2[1]) + std::abs(e1[1] * e2[0])};
        std::size_t count = 0;
        std::vector<std::size_t> stack{0};
        while (!stack.empty()) {
            const Node& node = nodes_[stack.back()];
            stack.pop_back();
            double highest = 0.0, margin = 0x1p-1000;
            for (int a = 0; a < 3; ++a) {
                const double lo = node.lo[a] - k[0][a], hi = node.hi[a] - k[0][a];
                highest += std::max(n[a] * lo, n[a] * hi);
                margin += (1e-12 * size[a] + 0x1p-1020) * std::max(std::abs(lo), std::abs(hi));
            }
            // A term that overflows leaves nothing sure: -inf may stand for a sum above the height.
            if (std::isfinite(highest) && highest + margin < height - 1e-9 * std::abs(height)) continue;
            if (node.first_child == 0) {
                for (std::size_t i = node.begin; i < node.end; ++i) count += counts(pts_[order_[i]]);
            } else {
                stack.push_back(node.first_child);
                stack.push_back(node.first_child + 1);
            }
        }
        return count;
    }

private:
    struct Node {
        Vec3 lo, hi;
        std::size_t begin, end, first_child;
    };

    void split(std::size_t begin, std::size_t end) {
        std::vector<std::size_t> pending{nodes_.size()};
        nodes_.push_back({{}, {}, begin, end, 0});
        while (!pending.empty()) {
            const std::size_t at = pending.back();
            pending.pop_back();
            Node node = nodes_[at];
            node.lo = node.hi = pts_[order_[node.begin]];
            for (std::size_t i = node.begin; i < node.end; ++i)
                for (int a = 0; a < 3; ++a) {
                    node.lo[a] = std::min(node.lo[a], pts_[order_[i]][a]);
                    node.hi[a] = std::max(node.hi[a], pts_[order_[i]][a]);
                }
            if (node.end - node.begin > 16) {
                int axis = 0;
                for (int a = 1; a < 3; ++a)
                    if (node.hi[a] - node.lo[a] > node.hi[axis] - node.lo[axis]) axis = a;
                const std::size_t mid = node.begin + (node.end - node.begin) / 2;
                std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(node.begin),
                                 order_.begin() + static_cast<std::ptrdiff_t>(mid),
                                 order_.begin() + static_cast<std::ptrdiff_t>(node.end),
                                 [&](std::size_t x, std::size_t y) { return pts_[x][axis] < pts_[y][axis]; });
                node.first_child = nodes_.size();
                nodes_.push_back({{}, {}, node.begin, mid, 0});
                nodes_.push_back({{}, {}, mid, node.end, 0});
                pending.push_back(node.first_child);
                pending.push_back(node.first_child + 1);
            }
            nodes_[at] = node;
        }
    }

    const std::vector<Vec3>& pts_;
    std::vector<std::size_t> order_;
    std::vector<Node> nodes_;
};

// What every hull must be: closed, without a repeated corner, its vertices points of the cloud in
// ascending input order, every vertex on or below every face, decided exactly (so every face is
// outward and the surface convex), and every point tested (all, or every `step`-th) no more than the
// tolerance above any face, its height worked from the exact determinant.
inline void expect_hull_of(const std::vector<Vec3>& pts, const core::Mesh& m, std::size_t step = 1) {
    ASSERT_TRUE(m.closed());
    expect_no_repeated_corner(m);
    std::size_t at = 0;
    for (const Vec3& v : m.vertices()) {
        while (at < pts.size() && pts[at] != v) ++at;
        ASSERT_LT(at, pts.size()) << "a vertex out of input order";
        ++at;
    }
    const double tau = tolerance_of(pts);
    std::atomic<std::size_t> above{0}, beyond{0};
    const auto& tri = m.triangles();
    // Points well within the ball about the vertices' mean that every face's plane leaves outside are
    // inside: only the others are tested.
    Vec3 centre{};
    for (const Vec3& v : m.vertices())
        for (int a = 0; a < 3; ++a) centre[a] += v[a] / static_cast<double>(m.vertices().size());
    double inner = std::numeric_limits<double>::infinity();
    for (std::size_t t = 0; t < tri.size(); ++t) {
        const auto k = m.triangle_corners(t);
        const Vec3 e1{k[1][0] - k[0][0], k[1][1] - k[0][1], k[1][2] - k[0][2]};
        const Vec3 e2{k[2][0] - k[0][0], k[2][1] - k[0][1], k[2][2] - k[0][2]};
        const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const double away = dot(n, Vec3{k[0][0] - centre[0], k[0][1] - centre[1], k[0][2] - centre[2]}) / norm(n);
        inner = away >= 0 ? std::min(inner, away) : -1.0;  // NaN (a face of no area) too: every point tested
    }
    std::vector<std::size_t> tested, vertices;
    for (std::size_t i = 0; i < pts.size(); i += step)
        if (!(norm(Vec3{pts[i][0] - centre[0], pts[i][1] - centre[1], pts[i][2] - centre[2]}) < inner * (1 - 1e-6)))
            tested.push_back(i);
    for (std::size_t i = 0; i < m.vertices().size(); i += step) vertices.push_back(i);
    const BoxTree points_tree(pts, std::move(tested)), vertices_tree(m.vertices(), std::move(vertices));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tri.size(), 64), [&](const auto& r) {
        std::size_t vertices_above = 0, points = 0;
        for (std::size_t t = r.begin(); t != r.end(); ++t) {
            const auto k = m.triangle_corners(t);
            vertices_above += vertices_tree.count_above(k, 0.0, [&](const Vec3& v) {
                return orient3d(k[0].data(), k[1].data(), k[2].data(), v.data()) < 0;
            });
            const Vec3 e1{k[1][0] - k[0][0], k[1][1] - k[0][1], k[1][2] - k[0][2]};
            const Vec3 e2{k[2][0] - k[0][0], k[2][1] - k[0][1], k[2][2] - k[0][2]};
            const double area2 = norm({e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]});
            const double limit = tau * area2 * (1 + 1e-12);
            points += points_tree.count_above(k, limit, [&](const Vec3& p) {
                return -orient3d(k[0].data(), k[1].data(), k[2].data(), p.data()) > limit;
            });
        }
        above += vertices_above;
        beyond += points;
    });
    EXPECT_EQ(above.load(), 0u) << "vertices above a face";
    EXPECT_EQ(beyond.load(), 0u) << "points more than the tolerance above a face";
    EXPECT_GT(m.volume(), 0.0);
}

inline std::vector<Vec3> on_sphere(std::size_t n, std::uint64_t seed, double noise = 0.0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    std::vector<Vec3> pts(n);
    for (auto& p : pts) {
        const Vec3 d{g(rng), g(rng), g(rng)};
        const double r = (1.0 + noise * g(rng)) / norm(d);
        p = {d[0] * r, d[1] * r, d[2] * r};
    }
    return pts;
}

inline std::vector<Vec3> on_dented_body(std::size_t n, std::uint64_t seed) {
    std::vector<Vec3> pts = on_sphere(n, seed);
    for (auto& p : pts) {
        const double r = 10 * (1 + 0.2 * std::sin(3 * p[0]) * std::sin(3 * p[1]) * std::sin(3 * p[2]));
        p = {p[0] * r, p[1] * r, p[2] * r};
    }
    return pts;
}

inline std::vector<Vec3> slab(std::size_t n, std::uint64_t seed, double thickness) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Vec3> pts(n);
    for (auto& p : pts) p = {u(rng), u(rng), thickness * u(rng)};
    return pts;
}

// A box's corners and points on its edges or faces pushed out by up to 1e-13, far less than the
// tolerance: `edges` puts them on the 12 edges, else on the faces (`open_top` leaves the top face bare).
inline std::vector<Vec3> noisy_box(std::size_t n, std::uint64_t seed, bool edges, bool open_top = false) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0), push(0.0, 1e-13);
    const Vec3 size{3, 2, 1};
    std::vector<Vec3> pts;
    for (int i = 0; i < 8; ++i) pts.push_back({(i & 1) * size[0], ((i >> 1) & 1) * size[1], ((i >> 2) & 1) * size[2]});
    // Out of the side at 0 or at size along axis a.
    const auto out = [&](int a, bool high) { return high ? size[a] + push(rng) : -push(rng); };
    while (pts.size() < n + 8) {
        const int a = static_cast<int>(rng() % 3);
        const bool high = rng() & 1, other = rng() & 2;
        Vec3 p{u(rng) * size[0], u(rng) * size[1], u(rng) * size[2]};
        if (open_top && a == 2 && high) continue;
        p[a] = out(a, high);
        if (edges) p[(a + 1) % 3] = out((a + 1) % 3, other);
        pts.push_back(p);
    }
    return pts;
}

inline Vec3 turned(const Vec3& p) {
    // Turned about z by 20 degrees, then about y by 10 degrees.
    const double c = std::cos(0.349066), s = std::sin(0.349066), c2 = std::cos(0.174533), s2 = std::sin(0.174533);
    const Vec3 q{c * p[0] - s * p[1], s * p[0] + c * p[1], p[2]};
    return {c2 * q[0] + s2 * q[2], q[1], -s2 * q[0] + c2 * q[2]};
}

// A hull of many vertices: a dome on a box whose sides carry points within the tolerance. Its flat
// vertices are removed from the hull in place, which leaves the box's eight corners below the dome.
inline std::vector<Vec3> dome_on_box(std::uint64_t seed) {
    std::vector<Vec3> pts = noisy_box(100000, seed, false, true);
    std::mt19937_64 rng(seed + 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 100000; ++i) {
        const double r = 0.9 * std::sqrt(u(rng)), t = 6.283185307179586 * u(rng);
        pts.push_back({1.5 + r * std::cos(t), 1 + r * std::sin(t), 1 + 1e-3 + std::sqrt(1 - r * r) - std::sqrt(1 - 0.81)});
    }
    return pts;
}

inline HullCloud candidates_of(const std::vector<Vec3>& pts) {
    return hull_candidates({reinterpret_cast<const char*>(pts.data()), pts.size(), 24, 8, 3});
}

}  // namespace orvanta::blocks::hull_testing
