/*
 * Answers nearest-surface distance queries on a triangle mesh by walking a tree of bounding boxes.
 * The constructor copies the corners, boxes each triangle and splits index ranges at the median
 * until a leaf holds at most four. Triangles stay in place: leaves name ranges of permutation_,
 * which in turn indexes triangles_. distance() then descends from node 0, nearer child first,
 * skips boxes that cannot beat the best squared distance so far, and runs the exact point-triangle
 * test in the leaves.
 */
#include "orvanta/blocks/mesh_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "orvanta/base/scaling.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Vec3 mesh_tree_sub(const Vec3& a, const Vec3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double mesh_tree_dot(const Vec3& a, const Vec3& b) noexcept {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec3 along(const Vec3& a, const Vec3& d, double t) noexcept { return {a[0] + d[0] * t, a[1] + d[1] * t, a[2] + d[2] * t}; }

// std::fmin/fmax skip a NaN operand, which is what box unions need.
Box empty_box() noexcept { return {kInf, kInf, kInf, -kInf, -kInf, -kInf}; }
// Starting from empty_box, the first real box replaces both infinite bounds, so a union needs no
// special first step.
void widen(Box& into, const Box& b) noexcept {
    for (int a = 0; a < 3; ++a) {
        into[a] = std::fmin(into[a], b[a]);
        into[a + 3] = std::fmax(into[a + 3], b[a + 3]);
    }
}

// On each axis at most one of the two differences is positive for a proper box. Both are negative
// inside the slab, which then adds nothing, so a point inside the box gets 0.
double box_distance(const Box& b, const Vec3& p) noexcept {
    double s = 0.0;
    for (int a = 0; a < 3; ++a) {
        double d = std::max(b[a] - p[a], p[a] - b[a + 3]);
        if (!(d > 0.0)) d = 0.0;  // NaN counts as 0
        s += d * d;
    }
    return std::sqrt(s);
}

}  // namespace

Box triangle_bounding_box(const Corners& triangle) {
    Box b = empty_box();
    for (const Vec3& c : triangle)
        for (int a = 0; a < 3; ++a) {
            b[a] = std::fmin(b[a], c[a]);
            b[a + 3] = std::fmax(b[a + 3], c[a]);
        }
    return b;
}

std::vector<Box> triangle_bounding_boxes(const std::vector<Corners>& triangles) {
    std::vector<Box> out(triangles.size());
    // Slot t belongs to triangle t; the constructor depends on this when it looks boxes up through
    // permutation_.
    for (std::size_t t = 0; t < triangles.size(); ++t) out[t] = triangle_bounding_box(triangles[t]);
    return out;
}

// Finds which corner, edge or face region holds the projection of p, testing corners before the
// edges that use them. With a=(0,0,0), b=(1,0,0), c=(0,1,0) and p=(0.5,-2,0): d1=0.5, d3=-0.5 and
// vc=-2, so edge ab is chosen at 0.5/(0.5+0.5)=0.5 and the result is 4.
double point_triangle_distance_squared(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) noexcept {
    const Vec3 ab = mesh_tree_sub(b, a), ac = mesh_tree_sub(c, a), ap = mesh_tree_sub(p, a),
               bp = mesh_tree_sub(p, b), cp = mesh_tree_sub(p, c);
    auto dist2 = [&](const Vec3& q) {
        const Vec3 d = mesh_tree_sub(p, q);
        return mesh_tree_dot(d, d);
    };
    const double d1 = mesh_tree_dot(ab, ap), d2 = mesh_tree_dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return dist2(a);
    const double d3 = mesh_tree_dot(ab, bp), d4 = mesh_tree_dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return dist2(b);
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return dist2(along(a, ab, d1 / (d1 - d3)));
    const double d5 = mesh_tree_dot(ab, cp), d6 = mesh_tree_dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return dist2(c);
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return dist2(along(a, ac, d2 / (d2 - d6)));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && d4 - d3 >= 0.0 && d5 - d6 >= 0.0)
        return dist2(along(b, mesh_tree_sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6))));
    // Only the face is left. va, vb and vc are unnormalised barycentric weights of a, b and c, so
    // dividing by their sum places q in the triangle's plane.
    const double s = 1.0 / (va + vb + vc);
    const Vec3 q = along(along(a, ab, vb * s), ac, vc * s);
    return dist2(q);
}

MeshDistanceTree::MeshDistanceTree(const core::Mesh& mesh) {
    const std::size_t n = mesh.triangles().size();
    // A count of 0 marks an inner node, so a root over no triangles would be read as having
    // children.
    if (n == 0) throw BlocksError::invalid_mesh("mesh has no triangles");
    triangles_.reserve(n);
    for (std::size_t t = 0; t < n; ++t) triangles_.push_back(mesh.triangle_corners(t));
    const std::vector<Box> boxes = triangle_bounding_boxes(triangles_);
    // scale_ starts at 1.0, so it never drops below 1; fmax passes over NaN.
    for (const Box& b : boxes)
        for (double v : b) scale_ = std::fmax(scale_, std::fabs(v));

    permutation_.resize(n);
    for (std::size_t i = 0; i < n; ++i) permutation_[i] = static_cast<std::uint32_t>(i);
    auto union_of = [&](std::uint32_t first, std::uint32_t count) {
        Box b = empty_box();
        for (std::uint32_t i = first; i < first + count; ++i) widen(b, boxes[permutation_[i]]);
        return b;
    };
    nodes_.reserve(n / 2 + 1);
    nodes_.push_back({union_of(0, static_cast<std::uint32_t>(n)), 0, static_cast<std::uint32_t>(n)});
    std::vector<std::uint32_t> work{0};
    while (!work.empty()) {
        const std::uint32_t t = work.back();
        work.pop_back();
        // Copied, not referenced: the push_backs below may reallocate nodes_, and the old first
        // and count are still needed after the split.
        const Node node = nodes_[t];
        if (node.count <= 4) continue;
        const double ex = node.box[3] - node.box[0], ey = node.box[4] - node.box[1], ez = node.box[5] - node.box[2];
        // Ties go to the later axis. Extents 2, 2, 1 choose y, since ey is not less than ex and ez
        // is less than 2; three equal extents choose z.
        int axis = total_order_less(ey, ex) ? 0 : 1;
        const double taken = axis == 0 ? ex : ey;
        if (!total_order_less(ez, taken)) axis = 2;
        // Min plus max is twice the box centre, which orders triangles just as the centre would.
        auto key = [&](std::uint32_t tri) { return boxes[tri][axis] + boxes[tri][axis + 3]; };
        const std::uint32_t half = node.count / 2;
        auto begin = permutation_.begin() + node.first;
        // The index breaks equal keys, so which triangles land in the lower half does not depend
        // on how nth_element works. Five triangles split into 2 and 3.
        std::nth_element(begin, begin + half, begin + node.count, [&](std::uint32_t a, std::uint32_t b) {
            const double ka = key(a), kb = key(b);
            if (total_order_less(ka, kb)) return true;
            if (total_order_less(kb, ka)) return false;
            return a < b;
        });
        const auto lower = static_cast<std::uint32_t>(nodes_.size());
        // The unions read permutation_, so they must come after the partition. The children are
        // pushed as a pair because the parent stores just the lower one's index.
        nodes_.push_back({union_of(node.first, half), node.first, half});
        nodes_.push_back({union_of(node.first + half, node.count - half), node.first + half, node.count - half});
        nodes_[t].first = lower;
        nodes_[t].count = 0;
        work.push_back(lower);
        work.push_back(lower + 1);
    }
}

double MeshDistanceTree::distance(const Vec3& p) const {
    const double big = std::fmax(std::fmax(scale_, std::fabs(p[0])), std::fmax(std::fabs(p[1]), std::fabs(p[2])));
    // Below 2^250 no product of the triangle test (of four coordinates' size) can overflow; above, the
    // point and the mesh are taken over 2^e, which keeps every comparison, so a far but representable
    // distance is not lost to inf or NaN.
    const bool huge = big >= 0x1p250 && std::isfinite(big);
    const int e = huge ? exponent_above(big) : 0;
    // The tag picks the variant at compile time, so ordinary queries pay nothing for the scaling.
    auto walk = [&](auto scaled) {
        constexpr bool kScaled = decltype(scaled)::value;
        auto down = [&](const Vec3& v) -> Vec3 { return {std::ldexp(v[0], -e), std::ldexp(v[1], -e), std::ldexp(v[2], -e)}; };
        auto box_gap = [&](const Box& b, const Vec3& q) {
            if constexpr (kScaled) {
                Box s;
                for (int i = 0; i < 6; ++i) s[i] = std::ldexp(b[i], -e);
                return box_distance(s, q);
            } else {
                return box_distance(b, q);
            }
        };
        const Vec3 q = kScaled ? down(p) : p;
        double best = kInf;
        const double eps = (kScaled ? std::ldexp(1e-8, -e) : 1e-8) * big;
        std::vector<std::uint32_t> stack{0};
        stack.reserve(64);
        while (!stack.empty()) {
            const Node& node = nodes_[stack.back()];
            stack.pop_back();
            // best is squared, the box gap is not. With best 9, a box 3.5 away is skipped; eps
            // keeps rounding from dropping a box that nearly ties. Tested on popping, when best
            // may have shrunk since the push.
            if (box_gap(node.box, q) > std::sqrt(best) + eps) continue;
            if (node.count > 0) {
                for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
                    const Corners& c = triangles_[permutation_[i]];
                    double d;
                    if constexpr (kScaled)
                        d = point_triangle_distance_squared(q, down(c[0]), down(c[1]), down(c[2]));
                    else
                        d = point_triangle_distance_squared(q, c[0], c[1], c[2]);
                    // A NaN distance fails this test, so a NaN point leaves best at infinity.
                    if (d < best) best = d;
                }
                continue;
            }
            const double dl = box_gap(nodes_[node.first].box, q);
            const double du = box_gap(nodes_[node.first + 1].box, q);
            // The nearer child is pushed last and so popped first, which lowers best early and
            // prunes more; on a tie the lower child goes first.
            if (du < dl) {
                stack.push_back(node.first);
                stack.push_back(node.first + 1);
            } else {
                stack.push_back(node.first + 1);
                stack.push_back(node.first);
            }
        }
        return std::sqrt(best);
    };
    if (huge) return std::ldexp(walk(std::true_type{}), e);
    return walk(std::false_type{});
}

}  // namespace orvanta::blocks
