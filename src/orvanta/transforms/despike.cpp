/*
 * Separates equal values within each variable by tiny offsets, ordering the tied samples by how
 * high their surroundings rank. Ranks are averaged over all variables, then averaged again within
 * each search radius around a tied sample, and these averages followed by a seeded random draw
 * form its sort key. One set of keys serves every variable, so ties are ordered consistently
 * between them. A separate function proposes search radii from the typical distance between
 * neighbouring samples.
 */
#include "orvanta/transforms/despike.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/numeric.hpp"
#include "orvanta/transforms/tree.hpp"

namespace orvanta::transforms {
namespace {

std::vector<double> flatten(std::span<const Point3> coords) {
    std::vector<double> xyz;
    xyz.reserve(3 * coords.size());
    for (const auto& p : coords) xyz.insert(xyz.end(), p.begin(), p.end());
    return xyz;
}

std::vector<std::uint32_t> total_order(std::span<const double> v) {
    std::vector<std::uint32_t> order(v.size());
    std::iota(order.begin(), order.end(), 0u);
    // The stable sort leaves equal values in sample order, which keeps the result repeatable.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return total_less(v[a], v[b]); });
    return order;
}

}  // namespace

std::vector<std::vector<double>> despike_values(std::span<const Point3> coords,
                                                std::span<const std::vector<double>> variables,
                                                std::span<const double> radii, std::uint64_t seed) {
    const std::size_t n = coords.size(), m = variables.size();
    if (n == 0 || m == 0) throw TransformError::insufficient_data("no samples");
    for (const auto& v : variables)
        if (v.size() != n) throw TransformError::invalid_parameters("every variable needs one value per sample");
    for (const auto& v : variables)
        for (double x : v)
            if (!std::isfinite(x)) throw TransformError::invalid_parameters("values must be finite");
    for (double r : radii)
        if (!std::isfinite(r) || r < 0.0) throw TransformError::invalid_parameters("radii must be finite and non-negative");

    // Sorting makes the smallest neighbourhood decide first, whatever order the radii were given
    // in.
    std::vector<double> sorted_radii(radii.begin(), radii.end());
    std::stable_sort(sorted_radii.begin(), sorted_radii.end(), total_less);

    std::vector<double> rank(n, 0.0);
    std::vector<char> tied(n, 0);
    std::vector<std::vector<std::uint32_t>> orders(m);
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> groups(m);
    for (std::size_t v = 0; v < m; ++v) {
        const auto& x = variables[v];
        orders[v] = total_order(x);
        const auto& ord = orders[v];
        for (std::size_t start = 0; start < n;) {
            std::size_t end = start + 1;
            while (end < n && x[ord[end]] == x[ord[start]]) ++end;
            groups[v].push_back({start, end});
            // Tied samples share the average of their positions, scaled by n and divided among the
            // variables. With n = 4 and one variable, a pair at positions 1 and 2 gets 1.5 / 4 =
            // 0.375 each.
            const double share = (static_cast<double>(start + end - 1) * 0.5 / static_cast<double>(n)) /
                                 static_cast<double>(m);
            for (std::size_t p = start; p < end; ++p) {
                rank[ord[p]] += share;
                if (end - start >= 2) tied[ord[p]] = 1;
            }
            start = end;
        }
    }

    const std::vector<double> xyz = flatten(coords);
    const KdTree tree = build_tree(xyz);
    random::Rng rng(seed);
    std::vector<double> draw(n);
    // Every sample draws, tied or not, and does so before the parallel part, so a draw depends
    // only on the seed and the sample's position.
    for (auto& d : draw) d = rng.unit53();

    const std::size_t k = sorted_radii.size();
    std::vector<std::vector<double>> keys(n);
    try {
        tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
            // Untied samples keep an empty key, which is never compared because only groups of two
            // or more get sorted.
            if (!tied[i]) return;
            std::vector<double> key;
            key.reserve(k + 1);
            std::vector<KdHit> hits;
            std::vector<std::uint32_t> ids;
            const double p[3] = {coords[i][0], coords[i][1], coords[i][2]};
            for (double r : sorted_radii) {
                // The slight widening of the squared radius keeps a neighbour at exactly distance
                // r from being lost to rounding.
                tree.within(p, (r * r) * 1.000000000001, hits);
                ids.clear();
                for (const auto& h : hits) ids.push_back(h.index);
                // Floating-point sums depend on their order, so summing by ascending index makes
                // the mean independent of the order in which the tree reports hits.
                std::sort(ids.begin(), ids.end());
                double sum = 0.0;
                for (auto j : ids) sum += rank[j];
                key.push_back(sum / static_cast<double>(ids.size()));
            }
            key.push_back(draw[i]);
            keys[i] = std::move(key);
        });
    } catch (const KdTreeReach&) {
        refuse_far_points("coords");  // only a radius whose square overflows reaches that far
    }

    // All tied samples have keys of the same length, one entry per radius plus the draw. The index
    // settles a full match, so no two different samples compare as equal.
    auto key_less = [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t e = 0; e < keys[a].size(); ++e) {
            const auto ka = total_key(keys[a][e]), kb = total_key(keys[b][e]);
            if (ka != kb) return ka < kb;
        }
        return a < b;
    };

    std::vector<std::vector<double>> out(m);
    for (std::size_t v = 0; v < m; ++v) {
        const auto& x = variables[v];
        const auto& ord = orders[v];
        const auto& gs = groups[v];
        std::vector<double> y(x.begin(), x.end());
        for (std::size_t g = 0; g < gs.size(); ++g) {
            const auto [start, end] = gs[g];
            const std::size_t c = end - start;
            if (c < 2) continue;
            const double t = x[ord[start]];
            // The gap reaches up to the next distinct value, or down to the previous one for the
            // highest group. If all values are equal, the size of the value itself is used, but at
            // least 1.
            double gap;
            if (g + 1 < gs.size())
                gap = x[ord[gs[g + 1].first]] - t;
            else if (g > 0)
                gap = t - x[ord[gs[g - 1].first]];
            else
                gap = std::max(std::fabs(t), 1.0);
            // The first member keeps the value t and the rest rise by less than a ten-thousandth
            // of the gap, so they stay below the next group. Three samples at 2 with 3 next become
            // 2, about 2.000033 and about 2.000067.
            std::vector<std::uint32_t> members(ord.begin() + start, ord.begin() + end);
            std::sort(members.begin(), members.end(), key_less);
            for (std::size_t j = 0; j < c; ++j)
                y[members[j]] = ((gap * 0.0001) * static_cast<double>(j)) / static_cast<double>(c) + t;
        }
        // Offsets can vanish in rounding: two samples at 1e16 with the next value 1e16 + 2 would
        // need a shift of 0.0001, far below the spacing of doubles there. Such input is refused,
        // so returned values are all distinct.
        std::vector<double> check = y;
        std::sort(check.begin(), check.end(), total_less);
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (!(check[i] < check[i + 1]))
                throw TransformError::invalid_parameters("too many ties to separate in floating point");
        out[v] = std::move(y);
    }
    return out;
}

std::vector<double> default_despike_radii(std::span<const Point3> coords) {
    const std::size_t n = coords.size();
    if (n == 0 || n >= (std::size_t{1} << 32)) return {};
    const std::vector<double> xyz = flatten(coords);
    const KdTree tree(xyz);
    const std::size_t q = std::min<std::size_t>(n, 8);
    // The value −1 marks a sample that found no neighbour at a positive distance; such samples are
    // left out of the median.
    std::vector<double> nearest(n, -1.0);
    try {
        tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
            std::vector<KdHit> hits;
            const double p[3] = {coords[i][0], coords[i][1], coords[i][2]};
            tree.nearest(p, q, hits);
            // Zero distances, meaning the sample itself and any duplicates, are skipped. Up to 8
            // hits are requested to see past them.
            for (const auto& h : hits)
                if (h.d2 > 0.0) {
                    nearest[i] = std::sqrt(h.d2);
                    break;
                }
        });
    } catch (const KdTreeReach&) {
        refuse_far_points("coords");
    }
    std::vector<double> d;
    for (double x : nearest)
        if (x >= 0.0) d.push_back(x);
    if (d.empty()) return {};
    std::sort(d.begin(), d.end(), total_less);
    // For an even count this takes the upper of the two middle distances: index 2 of 4.
    const double med = d[d.size() / 2];
    return {med, 2 * med, 4 * med, 8 * med};
}

}  // namespace orvanta::transforms
