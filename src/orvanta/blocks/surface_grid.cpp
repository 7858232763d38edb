/*
 * Answers the elevation of a triangle mesh at plan points. The constructor drops triangles that
 * have no plan area, picks a square grid of buckets, and lists in each bucket the triangles whose
 * plan box touches it, using two flat arrays. A query finds the bucket of its point, tests the
 * triangles listed there and keeps the highest hit. Both sides go through index(), so a point and
 * the boxes that hold it agree on the bucket.
 */
#include "orvanta/blocks/surface_grid.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {

SurfaceGrid::SurfaceGrid(const core::Mesh& mesh) {
    const auto box = mesh.bounding_box();
    if (!box || mesh.triangles().empty()) throw BlocksError::invalid_mesh("mesh has no triangles");
    min_ = box->first;
    max_ = box->second;
    for (std::size_t t = 0; t < mesh.triangles().size(); ++t) {
        const Corners c = mesh.triangle_corners(t);
        // A vertical wall has no single elevation at a plan point and would give a zero
        // determinant later. The bounds taken above still include it, so a point within them may
        // hit nothing.
        if ((c[1][0] - c[0][0]) * (c[2][1] - c[0][1]) == (c[1][1] - c[0][1]) * (c[2][0] - c[0][0])) continue;
        triangles_.push_back(c);
    }
    const double root = std::ceil(std::sqrt(static_cast<double>(triangles_.size())));
    // About one bucket per kept triangle, capped at 2048 a side: 1200 triangles give ceil(34.64) =
    // 35.
    m_ = root >= 2048.0 ? 2048u : static_cast<std::uint32_t>(root);
    if (m_ == 0) m_ = 1;

    // Two passes (count, then fill) lay the buckets out flat with their triangles in increasing order.
    struct Span {
        std::uint32_t c0, c1, r0, r1;
    };
    std::vector<Span> spans(triangles_.size());
    std::vector<std::array<double, 4>> plan(triangles_.size());
    for (std::size_t t = 0; t < triangles_.size(); ++t) {
        double lo_x = std::numeric_limits<double>::infinity(), hi_x = -lo_x, lo_y = lo_x, hi_y = -lo_x;
        for (const Vec3& v : triangles_[t]) {
            lo_x = std::fmin(lo_x, v[0]);
            hi_x = std::fmax(hi_x, v[0]);
            lo_y = std::fmin(lo_y, v[1]);
            hi_y = std::fmax(hi_y, v[1]);
        }
        plan[t] = {lo_x, hi_x, lo_y, hi_y};
    }
    // A point's bucket still lists every triangle whose box holds it.
    const std::uint64_t budget = plan_grid_entry_budget(triangles_.size());
    for (;;) {
        dx_ = (max_[0] - min_[0]) / m_;
        dy_ = (max_[1] - min_[1]) / m_;
        std::uint64_t entries = 0;
        for (std::size_t t = 0; t < triangles_.size(); ++t) {
            const auto& b = plan[t];
            // index() reads m_, so the spans hold for one grid size and are computed again after
            // each halving.
            spans[t] = {index(b[0], min_[0], dx_), index(b[1], min_[0], dx_), index(b[2], min_[1], dy_),
                        index(b[3], min_[1], dy_)};
            entries += std::uint64_t{spans[t].c1 - spans[t].c0 + 1} * (spans[t].r1 - spans[t].r0 + 1);
        }
        if (m_ == 1 || entries <= budget) break;
        m_ /= 2;
    }
    plan = {};
    const std::size_t buckets = static_cast<std::size_t>(m_) * m_;
    // Counts are stored one place up, so the running sum turns counts[b] into the start of bucket
    // b and counts[buckets] into the total.
    std::vector<std::uint64_t> counts(buckets + 1, 0);
    for (std::size_t t = 0; t < triangles_.size(); ++t) {
        for (std::uint32_t r = spans[t].r0; r <= spans[t].r1; ++r)
            for (std::uint32_t col = spans[t].c0; col <= spans[t].c1; ++col) ++counts[std::size_t{r} * m_ + col + 1];
    }
    for (std::size_t b = 0; b < buckets; ++b) counts[b + 1] += counts[b];
    offsets_ = std::move(counts);
    entries_.resize(offsets_[buckets]);
    std::vector<std::uint64_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t t = 0; t < triangles_.size(); ++t)
        for (std::uint32_t r = spans[t].r0; r <= spans[t].r1; ++r)
            for (std::uint32_t col = spans[t].c0; col <= spans[t].c1; ++col)
                entries_[fill[std::size_t{r} * m_ + col]++] = static_cast<std::uint32_t>(t);
}

// Clamps to 0..m_ - 1. With lo 0, width 0.5 and m_ 4, v = 1.2 gives 2, and v = 2.0 on the upper
// bound gives 3, not 4. A zero width, from a mesh flat along that axis, puts everything in bucket
// 0.
std::uint32_t SurfaceGrid::index(double v, double lo, double width) const noexcept {
    if (!(width > 0.0)) return 0;
    const double q = (v - lo) / width;
    if (!(q > 0.0)) return 0;
    const double top = static_cast<double>(m_ - 1);
    return q >= top ? m_ - 1 : static_cast<std::uint32_t>(q);
}

std::optional<double> SurfaceGrid::elevation_at(double x, double y) const noexcept {
    if (!(x >= min_[0] && x <= max_[0] && y >= min_[1] && y <= max_[1])) return std::nullopt;
    const std::size_t bucket = std::size_t{index(y, min_[1], dy_)} * m_ + index(x, min_[0], dx_);
    std::optional<double> best;
    for (std::uint64_t e = offsets_[bucket]; e < offsets_[bucket + 1]; ++e) {
        const Corners& c = triangles_[entries_[e]];
        const double x0 = c[0][0], y0 = c[0][1], x1 = c[1][0], y1 = c[1][1], x2 = c[2][0], y2 = c[2][1];
        // Barycentric weights; the sign of det cancels, so either winding works. For corners
        // (0,0,1), (1,0,2), (0,1,3) at (0.25, 0.25) they are 0.5, 0.25, 0.25 and z is 1.75.
        const double det = (y1 - y2) * (x0 - x2) + (x2 - x1) * (y0 - y2);
        const double l0 = ((y1 - y2) * (x - x2) + (x2 - x1) * (y - y2)) / det;
        const double l1 = ((y2 - y0) * (x - x2) + (x0 - x2) * (y - y2)) / det;
        const double l2 = 1.0 - l0 - l1;
        const double lowest = std::fmin(std::fmin(l0, l1), l2);
        if (!(lowest >= -1e-12)) continue;  // also when all three are NaN
        const double z = l0 * c[0][2] + l1 * c[1][2] + l2 * c[2][2];
        best = best ? std::fmax(*best, z) : z;  // a NaN never replaces a number
    }
    return best;
}

}  // namespace orvanta::blocks
