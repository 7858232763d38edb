/*
 * Numbers the simulation nodes of a block grid and derives from that numbering the neighbour
 * offsets, data placement and visiting order of a simulation. On a regular lattice a node is its
 * cell index; on a masked one it is the position of the cell in the active list. node_cell and
 * node_of_cell translate between the two, and the other functions go through them. node_of_cell
 * searches by bisection, so the active list must stay strictly increasing. The template's offsets
 * are cell steps of the kind node_at_offset applies to a node.
 */
#include "orvanta/simulation/lattice.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <variant>

#include "orvanta/base/random.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

// A regular layout leaves active unset, which the rest of the code takes as node equals cell. A
// masked layout passes on its cell index list, and any other layout yields nothing.
std::optional<TargetLattice> extract_regular_grid(const core::BlockModel& model) {
    if (std::holds_alternative<core::RegularLayout>(model.layout()))
        return TargetLattice{model.grid(), std::nullopt};
    if (const auto* m = std::get_if<core::MaskedLayout>(&model.layout()))
        return TargetLattice{model.grid(), m->index};
    return std::nullopt;
}

std::array<double, 6> bounding_box_of_points(std::span<const Point3> points) {
    const double inf = INFINITY;
    // Starts as an inverted box so that the first number on an axis replaces both bounds. With no
    // points it is returned inverted, minima at +inf and maxima at -inf.
    std::array<double, 6> b{inf, inf, inf, -inf, -inf, -inf};
    for (const Point3& p : points)
        for (int a = 0; a < 3; ++a) {
            if (p[a] < b[a]) b[a] = p[a];
            // Not an else branch: the first coordinate seen has to set the minimum and the
            // maximum.
            if (p[a] > b[a + 3]) b[a + 3] = p[a];
        }
    return b;
}

namespace {

double norm3(double a, double b, double c) { return std::sqrt(a * a + b * b + c * c); }

// Cells in a box reaching r either way on each axis, the product of 2r + 1: reaches of 3, 3, 3
// give 343. Overflow saturates to the largest value, so the caller's size limit still sees the box
// as too big.
std::uint64_t box_cells(const std::array<std::uint64_t, 3>& reach) {
    std::uint64_t total = 1;
    for (std::uint64_t r : reach) {
        std::uint64_t side = 0;
        if (__builtin_mul_overflow(r, std::uint64_t{2}, &side) || __builtin_add_overflow(side, 1u, &side) ||
            __builtin_mul_overflow(total, side, &total))
            return UINT64_MAX;
    }
    return total;
}

}  // namespace

// Builds the matrix that takes a step in cells to search space, inverts it to bound the steps
// worth trying on each axis, then keeps the steps of that box whose length is within the radius.
// Requires an invertible, finite frame and cell size.
CellTemplate build_cell_template(const TargetLattice& lattice, const Matrix3& frame, double radius) {
    const core::BlockGrid& g = lattice.grid;
    const core::Mat3 rot = g.rotation_matrix();
    // m[r][c]: row r of the search-space step of grid axis c.
    double m[3][3];
    for (int c = 0; c < 3; ++c) {
        // World-space step of one cell along axis c: the rotated axis direction scaled by the cell
        // size.
        const double w[3] = {rot[0 * 3 + c] * g.size[c], rot[1 * 3 + c] * g.size[c],
                             rot[2 * 3 + c] * g.size[c]};
        for (int r = 0; r < 3; ++r) m[r][c] = frame[r][0] * w[0] + frame[r][1] * w[1] + frame[r][2] * w[2];
    }
    // Cofactors of the first row, used for the determinant and again as the first column of the
    // inverse.
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    // A NaN or infinite determinant would feed the reach's ceiling and integer conversion below.
    if (det == 0.0 || !std::isfinite(det))
        throw SimulationError::invalid_parameters("degenerate search frame");
    // Inverse by cofactors: inv[a][b] = cofactor(b, a) / det.
    const double inv[3][3] = {{c00 / det, (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det,
                               (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det},
                              {c01 / det, (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det,
                               (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det},
                              {c02 / det, (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det,
                               (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det}};

    // A radius that is not finite is replaced by the summed lengths of the grid's full extents. By
    // the triangle inequality no offset inside the grid is longer, so nothing is lost at this
    // point.
    double r = radius;
    if (!std::isfinite(r)) {
        r = 0;
        for (int a = 0; a < 3; ++a) r += norm3(m[0][a], m[1][a], m[2][a]) * static_cast<double>(g.count[a]);
    }
    // A vector of length rr can move axis a by at most rr times the length of row a of the
    // inverse, hence the ceiling of that product. A unit grid with radius 2.5 gives 3.
    auto reaches = [&](double rr) {
        std::array<std::uint64_t, 3> out{0, 0, 0};
        for (int a = 0; a < 3; ++a) {
            // An axis with a single cell has no neighbours; the test also keeps count - 1 from
            // wrapping when the count is 0.
            if (g.count[a] <= 1) continue;
            const std::uint64_t c = saturating_u64(std::ceil(rr * norm3(inv[a][0], inv[a][1], inv[a][2])));
            // Two cells of one grid are at most count - 1 apart, so longer steps could never land.
            out[a] = std::min(g.count[a] - 1, c);
        }
        return out;
    };
    CellTemplate t;
    t.reach = reaches(r);
    // Caps the scan at 2^24 cells. The radius shrinks along with the box, so the distance test
    // below drops offsets beyond the reduced radius even if the caller asked for more.
    while (box_cells(t.reach) > (std::uint64_t{1} << 24)) {
        r *= 0.8;
        t.reach = reaches(r);
    }
    // The cap above bounds each side by 2^24, so the reaches fit 32 bits.
    const auto ri = static_cast<std::int32_t>(t.reach[0]), rj = static_cast<std::int32_t>(t.reach[1]),
               rk = static_cast<std::int32_t>(t.reach[2]);
    for (std::int32_t dk = -rk; dk <= rk; ++dk)
        for (std::int32_t dj = -rj; dj <= rj; ++dj)
            for (std::int32_t di = -ri; di <= ri; ++di) {
                if (di == 0 && dj == 0 && dk == 0) continue;
                const double d = norm3(m[0][0] * di + m[0][1] * dj + m[0][2] * dk,
                                       m[1][0] * di + m[1][1] * dj + m[1][2] * dk,
                                       m[2][0] * di + m[2][1] * dj + m[2][2] * dk);
                // The box has corners outside the ellipsoid; this removes them. An offset exactly
                // at the radius is kept.
                if (d <= r) t.offsets.push_back({di, dj, dk, d});
            }
    // Equal distances are ordered by di, dj, dk, so no two offsets tie and the result does not
    // depend on how std::sort treats equal elements.
    std::sort(t.offsets.begin(), t.offsets.end(), [](const TemplateOffset& a, const TemplateOffset& b) {
        if (total_order_less(a.distance, b.distance)) return true;
        if (total_order_less(b.distance, a.distance)) return false;
        if (a.di != b.di) return a.di < b.di;
        if (a.dj != b.dj) return a.dj < b.dj;
        return a.dk < b.dk;
    });
    return t;
}

std::uint64_t count_grid_targets(const TargetLattice& lattice) {
    return lattice.active ? lattice.active->size() : lattice.grid.cell_count();
}

std::uint64_t node_cell(const TargetLattice& lattice, std::uint64_t node) {
    // Checked before the active list is indexed; on a regular lattice it also stops a node past
    // the last cell.
    if (node >= count_grid_targets(lattice)) throw InternalFault("node beyond the lattice");
    return lattice.active ? (*lattice.active)[node] : node;
}

namespace {

// Inverse of node_cell. Nothing is returned for a cell the mask leaves out; on a regular lattice
// the cell is returned unchecked, so it must lie in the grid.
std::optional<std::uint64_t> node_of_cell(const TargetLattice& lattice, std::uint64_t cell) {
    if (!lattice.active) return cell;
    const auto& a = *lattice.active;
    const auto it = std::lower_bound(a.begin(), a.end(), cell);
    if (it == a.end() || *it != cell) return std::nullopt;
    return static_cast<std::uint64_t>(it - a.begin());
}

}  // namespace

// Works in cell indices, since neighbouring cells of a masked model need not be neighbouring
// nodes. In a 4 x 3 x 2 grid node 5 is cell (1, 1, 0); the offset (1, 1, 1) leads to (2, 2, 1),
// which is node 22.
std::optional<std::uint64_t> node_at_offset(const TargetLattice& lattice, std::uint64_t node, std::int32_t di,
                                            std::int32_t dj, std::int32_t dk) {
    const core::BlockGrid& g = lattice.grid;
    const auto ijk = g.cell_ijk(node_cell(lattice, node));
    const std::int32_t d[3] = {di, dj, dk};
    std::uint64_t at[3];
    for (int a = 0; a < 3; ++a) {
        // Offsets are 32-bit and counts fit a node index, so the sum cannot wrap once it is signed.
        const __int128 v = static_cast<__int128>(ijk[a]) + d[a];
        // Tested per axis, because a linear index would run on into the next row: one step right
        // of cell 3 in a row of four is outside, not cell 4.
        if (v < 0 || v >= static_cast<__int128>(g.count[a])) return std::nullopt;
        at[a] = static_cast<std::uint64_t>(v);
    }
    return node_of_cell(lattice, g.linear_index(at[0], at[1], at[2]));
}

std::optional<std::pair<std::uint64_t, std::size_t>> datum_on_node(
    const TargetLattice& lattice, std::span<const std::uint32_t> data_domains,
    std::span<const std::uint32_t> node_domains, std::size_t datum, const Point3& point) {
    const auto located = lattice.grid.locate(point);
    if (!located) return std::nullopt;
    const auto node = node_of_cell(lattice, located->cell);
    if (!node) return std::nullopt;
    // Empty data_domains switches the domain check off. Otherwise data_domains is indexed by datum
    // and node_domains by node, not by cell.
    if (!data_domains.empty() && data_domains[datum] != node_domains[*node]) return std::nullopt;
    const core::Vec3 c = lattice.grid.cell_center(located->cell);
    // Exact comparison without tolerance; written as a negated equality, it also rejects NaN.
    if (!(c[0] == point[0] && c[1] == point[1] && c[2] == point[2])) return std::nullopt;
    return std::pair{*node, datum};
}

// Largest level l up to top for which i, j and k are all multiples of 2^l. For (4, 8, 0) with top
// 6 the combined bits are 12: the masks down to 7 still hit a set bit, the mask 3 does not, so the
// level is 2.
std::uint8_t multigrid_level(std::uint64_t i, std::uint64_t j, std::uint64_t k, std::uint64_t top) {
    std::uint64_t l = top;
    const std::uint64_t any = i | j | k;
    // Cells at index 0 on every axis sit on every level; a level beyond 63 bits is never lower.
    while (l > 0 && (l >= 64 ? any != 0 : (any & ((std::uint64_t{1} << l) - 1)) != 0)) --l;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(l, 255));
}

SharedPath build_shared_path(const TargetLattice& lattice, std::uint64_t top, std::uint64_t seed,
                             std::span<const std::uint8_t> skip) {
    const std::uint64_t n = count_grid_targets(lattice);
    // Keeps every rank below kNoRank and every node within 32 bits. It comes before the
    // allocations, so an oversized lattice is refused cheaply.
    if (n > 4294967294u)
        throw SimulationError::invalid_parameters("a shared path holds fewer than 4294967295 nodes, got " +
                                                  std::to_string(n));
    if (skip.size() != n) throw SimulationError::invalid_parameters("one skip flag per node");
    check_working_memory(n * 9, "a shared path of " + std::to_string(n) + " nodes");
    std::vector<std::uint8_t> level(n);
    // Each node writes its own byte, so the outcome does not depend on how the range is split.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 4096), [&](const auto& r) {
        for (std::uint64_t node = r.begin(); node != r.end(); ++node) {
            const auto ijk = lattice.grid.cell_ijk(node_cell(lattice, node));
            level[node] = multigrid_level(ijk[0], ijk[1], ijk[2], top);
        }
    });
    // Levels are stored in a byte, so a top level beyond 255 behaves as 255 here.
    const std::uint64_t highest = std::min<std::uint64_t>(top, 255);
    // One generator serves the levels in turn, so changing the order in which they are shuffled
    // changes the path for a given seed.
    random::Rng rng(random::splitmix64(seed));
    SharedPath out;
    out.path.reserve(n);
    // Counts are stored one slot up so that the running sum turns them into start positions: level
    // l occupies first[l] to first[l + 1]. A 4 x 4 x 1 lattice with top 2 holds 12, 3 and 1 nodes,
    // giving 0, 12, 15, 16.
    std::vector<std::uint64_t> first(highest + 2, 0);
    for (std::uint64_t node = 0; node < n; ++node)
        if (skip[node] != 1) ++first[level[node] + 1];
    for (std::size_t l = 1; l < first.size(); ++l) first[l] += first[l - 1];
    // Levels stacked by increasing level, nodes ascending within each.
    std::vector<std::uint32_t> by_level(first.back());
    // Separate write cursors, because first is still needed intact to slice the levels below.
    std::vector<std::uint64_t> fill(first.begin(), first.end() - 1);
    for (std::uint64_t node = 0; node < n; ++node)
        if (skip[node] != 1) by_level[fill[level[node]]++] = static_cast<std::uint32_t>(node);
    // Runs from the highest level down to 0; testing before the decrement keeps the unsigned
    // counter from wrapping.
    for (std::uint64_t l = highest + 1; l-- > 0;) {
        const std::size_t s = out.path.size();
        out.path.insert(out.path.end(), by_level.begin() + first[l], by_level.begin() + first[l + 1]);
        // Shuffles just the part appended for this level, so coarser levels stay in front.
        random::shuffle(std::span<std::uint32_t>(out.path).subspan(s), rng);
    }
    // Inverse of the path; skipped nodes are never visited by the loop and keep kNoRank.
    out.rank.assign(n, kNoRank);
    for (std::size_t p = 0; p < out.path.size(); ++p) out.rank[out.path[p]] = static_cast<std::uint32_t>(p);
    return out;
}

std::vector<double> gather_node_values(const TargetLattice& lattice, std::span<const float> cell_values,
                                       std::uint64_t start, std::uint64_t end) {
    std::vector<double> out;
    // Also keeps end - start from wrapping in the reserve below.
    if (end <= start) return out;
    out.reserve(end - start);
    // cell_values is indexed by cell, also for a masked lattice, so it must cover the cells of the
    // whole grid.
    for (std::uint64_t node = start; node < end; ++node) out.push_back(cell_values[node_cell(lattice, node)]);
    return out;
}

}  // namespace orvanta::simulation
