/*
 * Finds groups of points that lie close together and reduces the values of each group to one.
 * Grouping sorts the points into grid cells, compares each point with earlier ones in nearby cells
 * and joins close pairs in a union-find forest whose roots are the smallest rows. Merging takes
 * such groups, writes one value to the first row of each and drops the other rows. Both refuse bad
 * input by throwing EdaError.
 */
#include "orvanta/eda/duplicates.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>

#include "orvanta/base/scaling.hpp"
#include "orvanta/eda/error.hpp"
#include "orvanta/eda/profiles.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void duplicates_fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

using CellKey = std::array<std::int64_t, 3>;

// Mixes the three indices in turn, so their order matters, and folds high bits into the low ones
// at the end. A collision costs only time, because the map still compares whole keys.
struct CellHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        std::uint64_t h = 0x9E3779B97F4A7C15ull;
        for (auto c : k) {
            h ^= static_cast<std::uint64_t>(c) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
            h *= 0xBF58476D1CE4E5B9ull;
        }
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

// Signed overflow would be undefined. It can occur only when both terms have the same sign, so the
// sign of b tells which limit applies. A clamped neighbour index may name the same cell twice,
// which merely repeats a join.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// With a positive tolerance the key is the grid cell: at t = 1, 2.5 falls in cell 2 and -0.5 in
// cell -1, since floor keeps the cells around zero as wide as the rest. At tolerance 0 it is the
// bit pattern of the coordinate, and adding 0.0 first turns -0.0 into +0.0 so that both share a
// key.
CellKey cell_key(const Point3& p, double t) {
    CellKey key;
    for (int a = 0; a < 3; ++a)
        key[a] = t > 0 ? saturating_index(std::floor(p[a] / t)) : std::bit_cast<std::int64_t>(p[a] + 0.0);
    return key;
}

// Follows parents to the root and points visited rows at their grandparents on the way, which
// shortens later searches. A parent is never larger than its child, so the walk ends.
std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

}  // namespace

// Cells are one tolerance wide, so partners are sought in the point's own cell and the 26 around
// it. Joins are transitive: the ends of a chain may be further apart than the tolerance.
std::vector<PointGroup> group_close_points(std::span<const Point3> points, double tolerance) {
    // Written as a negation so that a NaN tolerance is refused too.
    if (!(tolerance >= 0)) duplicates_fail("tolerance must be >= 0");
    const double t = tolerance;
    const std::size_t n = points.size();
    std::unordered_map<CellKey, std::vector<std::uint64_t>, CellHash> cells;
    cells.reserve(n);
    std::vector<CellKey> keys(n);
    // Rows are added in increasing order, which the early break in the scan below relies on.
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = cell_key(points[i], t);
        cells[keys[i]].push_back(i);
    }
    std::vector<std::uint64_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
    const int reach = t > 0 ? 1 : 0;
    const double t2 = t * t;
    for (std::size_t i = 0; i < n; ++i) {
        for (int dx = -reach; dx <= reach; ++dx)
            for (int dy = -reach; dy <= reach; ++dy)
                for (int dz = -reach; dz <= reach; ++dz) {
                    const CellKey k{saturating_add(keys[i][0], dx), saturating_add(keys[i][1], dy),
                                    saturating_add(keys[i][2], dz)};
                    const auto cell = cells.find(k);
                    if (cell == cells.end()) continue;
                    // At tolerance 0 a cell holds bit-identical points, which either all join or
                    // never do (a NaN or infinite coordinate); the cell's first row already carries
                    // every earlier join, so it alone is compared and many copies of one location
                    // cost linear time.
                    const std::size_t scan = reach == 0 ? 1 : cell->second.size();
                    for (std::size_t s = 0; s < scan; ++s) {
                        const std::uint64_t j = cell->second[s];
                        if (j >= i) break;  // each list is ascending
                        const double ex = points[i][0] - points[j][0], ey = points[i][1] - points[j][1],
                                     ez = points[i][2] - points[j][2];
                        const double d2 = ex * ex + ey * ey + ez * ez;
                        // A NaN distance, such as from two equal infinite coordinates, fails this
                        // comparison and joins nothing.
                        if (!(t2 >= d2)) continue;
                        const std::uint64_t ri = find_root(parent, i), rj = find_root(parent, j);
                        // The smaller root wins, so a group's root is its first row. If both roots
                        // are equal, the assignment changes nothing.
                        parent[std::max(ri, rj)] = std::min(ri, rj);
                    }
                }
    }
    // The ordered map sorts the groups by first row, and the increasing loop sorts the rows within
    // each.
    std::map<std::uint64_t, PointGroup> by_root;
    for (std::size_t i = 0; i < n; ++i) by_root[find_root(parent, i)].push_back(i);
    std::vector<PointGroup> groups;
    for (auto& [root, members] : by_root)
        if (members.size() > 1) groups.push_back(std::move(members));
    return groups;
}

std::vector<double> merge_duplicate_groups(std::span<const double> values, std::span<const PointGroup> groups,
                                           MergeMode mode, OptWeights weights) {
    check_values_and_weights(values.size(), values, weights);
    std::vector<double> merged(values.begin(), values.end());
    // in_group catches a row listed twice, whether in one group or in two; away marks the rows to
    // be dropped.
    std::vector<unsigned char> in_group(values.size(), 0), away(values.size(), 0);
    for (const PointGroup& g : groups) {
        if (g.empty()) duplicates_fail("groups must be disjoint, non-empty and within the rows");
        for (std::uint64_t r : g) {
            if (r >= values.size() || in_group[r])
                duplicates_fail("groups must be disjoint, non-empty and within the rows");
            in_group[r] = 1;
        }
        double value = std::numeric_limits<double>::quiet_NaN();
        switch (mode) {
        case MergeMode::Mean: {
            // The group's weights over the power of two that brings its largest near 1: the mean is a
            // ratio of sums in which the power cancels exactly, and sums of weights near the top of the
            // range would overflow, products with weights near the bottom round in the subnormals.
            double largest = 0;
            // Weights of rows with NaN values are left out, since those rows do not enter the sums
            // either.
            if (weights)
                for (std::uint64_t r : g)
                    if (!std::isnan(values[r])) largest = std::max(largest, (*weights)[r]);
            const int e = exponent_above(largest);
            double num = 0, den = 0;
            bool any = false;
            for (std::uint64_t r : g) {
                if (std::isnan(values[r])) continue;
                // For values 1, NaN, 3 with weights 1, 5, 3 the mean is (1 + 9) / (1 + 3) = 2.5;
                // the common scaling cancels.
                const double w = weights ? std::ldexp((*weights)[r], -e) : 1.0;
                num += values[r] * w;
                den += w;
                any = true;
            }
            // A group with only NaN values keeps the NaN set above.
            if (any) value = num / den;
            break;
        }
        case MergeMode::First:
            // The first row's value is taken even when it is NaN.
            value = values[g.front()];
            break;
        case MergeMode::Max:
            // The NaN start value stands for nothing found yet, so the first valid value is
            // accepted whatever its sign.
            for (std::uint64_t r : g)
                if (!std::isnan(values[r]) && (std::isnan(value) || values[r] > value)) value = values[r];
            break;
        }
        merged[g.front()] = value;
        for (std::size_t m = 1; m < g.size(); ++m) away[g[m]] = 1;
    }
    std::vector<double> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!away[i]) out.push_back(merged[i]);
    return out;
}

}  // namespace orvanta::eda
