#include "orvanta/eda/pairs.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvanta/base/kdtree.hpp"
#include "orvanta/base/number_text.hpp"
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void pairs_fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

void check_side(std::size_t expected, std::span<const double> values) {
    if (values.size() != expected)
        pairs_fail("expected " + std::to_string(expected) + " values, got " + std::to_string(values.size()));
    for (double v : values)
        if (std::isinf(v)) pairs_fail("values must be finite or NaN");
}

double distance(const Point3& p, const Point3& q) {
    const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

struct Candidate {
    double d;
    std::uint64_t i;
    std::uint64_t j;
};

struct Search {
    std::span<const Point3> a, b;
    const std::vector<std::uint64_t>& searchable;
    const KdTree& tree;
    double max_distance;
    double r2;
    const std::optional<PairValues>& values;
    const std::optional<PairHoles>& holes;
};

// The nearest candidate of row i: the smallest (d, j) within max_distance, other holes only, and
// rows of b not yet used when `used_b` is given.
std::optional<Candidate> nearest_candidate_in_radius(const Search& s, std::size_t i, std::vector<KdHit>& hits,
                                                     const std::vector<unsigned char>* used_b = nullptr) {
    if (s.values && std::isnan(s.values->first[i])) return std::nullopt;
    const double p[3] = {s.a[i][0], s.a[i][1], s.a[i][2]};
    hits.clear();
    s.tree.within(p, s.r2, hits);
    std::optional<Candidate> best;
    for (const KdHit& h : hits) {
        const std::uint64_t j = s.searchable[h.index];
        if ((used_b && (*used_b)[j]) || (s.holes && s.holes->first[i] == s.holes->second[j])) continue;
        const double d = distance(s.a[i], s.b[j]);
        if (!(d <= s.max_distance)) continue;
        if (!best || d < best->d || (d == best->d && j < best->j)) best = Candidate{d, i, j};
    }
    return best;
}

// The smallest (d, j) of row i among the rows of b not yet used, within max_distance and of other
// holes. Nearest-neighbour queries grow until the points not fetched are surely farther than the
// answer, so memory stays with the neighbours actually looked at. `k` is the count to start from; it
// keeps the count that settled the answer, since the next query of that row can only reach farther.
std::optional<Candidate> nearest_free_candidate(const Search& s, std::size_t i,
                                                const std::vector<unsigned char>& used_b, std::size_t& k,
                                                std::vector<KdHit>& hits) {
    if (s.values && std::isnan(s.values->first[i])) return std::nullopt;
    const double p[3] = {s.a[i][0], s.a[i][1], s.a[i][2]};
    const std::size_t n = s.tree.size();
    for (;;) {
        k = std::min(k, n);
        try {
            s.tree.nearest(p, k, hits);
        } catch (const KdTreeReach&) {
            // Some of the k nearest lie beyond any finite squared distance, so beyond a radius whose
            // square is finite: the radius search holds every candidate.
            return nearest_candidate_in_radius(s, i, hits, &used_b);
        }
        std::optional<Candidate> best;
        for (const KdHit& h : hits) {
            const std::uint64_t j = s.searchable[h.index];
            if (used_b[j] || (s.holes && s.holes->first[i] == s.holes->second[j])) continue;
            const double d = distance(s.a[i], s.b[j]);
            if (!(d <= s.max_distance)) continue;
            if (!best || d < best->d || (d == best->d && j < best->j)) best = Candidate{d, i, j};
        }
        if (k >= n || hits.empty()) return best;
        // Points not fetched are at least as far as the last one by the tree's squared distance,
        // which differs from ours by rounding only: a margin far above it keeps equal distances,
        // whose lower row of b wins, from hiding beyond the fetched ones.
        const double reach = best ? best->d : s.max_distance;
        if (reach * reach * (1 + 1e-8) < hits.back().d2) return best;
        k *= 2;
    }
}

// Rows of a in Morton (Z-curve) order of their cells, so that consecutive queries walk the same parts
// of the tree; each row's result does not depend on the order of the queries.
std::vector<std::size_t> query_order(std::span<const Point3> a) {
    std::vector<std::size_t> order(a.size());
    if (a.size() < 1024) {
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        return order;
    }
    Point3 lo = a[0], hi = a[0];
    for (const auto& p : a)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    auto spread = [](std::uint64_t v) {
        v &= 0x1fffff;
        v = (v | v << 32) & 0x1f00000000ffffull;
        v = (v | v << 16) & 0x1f0000ff0000ffull;
        v = (v | v << 8) & 0x100f00f00f00f00full;
        v = (v | v << 4) & 0x10c30c30c30c30c3ull;
        v = (v | v << 2) & 0x1249249249249249ull;
        return v;
    };
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::uint64_t code = 0;
        for (int k = 0; k < 3; ++k) {
            const double extent = hi[k] - lo[k];
            const double t = extent > 0 ? (a[i][k] - lo[k]) / extent : 0.0;
            code |= spread(static_cast<std::uint64_t>(std::clamp(t, 0.0, 1.0) * 2097151.0)) << k;
        }
        keyed[i] = {code, i};
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < a.size(); ++i) order[i] = keyed[i].second;
    return order;
}

}  // namespace

std::vector<SamplePair> find_sample_pairs(std::span<const Point3> a, std::span<const Point3> b,
                                          double max_distance, const std::optional<PairValues>& values,
                                          const std::optional<PairHoles>& holes, bool unique) try {
    if (!std::isfinite(max_distance) || max_distance < 0) pairs_fail("max_distance must be finite and >= 0");
    if (values) {
        check_side(a.size(), values->first);
        check_side(b.size(), values->second);
    }
    if (holes && (holes->first.size() != a.size() || holes->second.size() != b.size()))
        pairs_fail("holes need one code per sample of a and of b");

    std::vector<std::uint64_t> searchable;
    searchable.reserve(b.size());
    for (std::size_t j = 0; j < b.size(); ++j)
        if (!values || !std::isnan(values->second[j])) searchable.push_back(j);
    if (searchable.empty() || a.empty()) return {};

    std::vector<double> xyz;
    xyz.reserve(searchable.size() * 3);
    for (std::uint64_t j : searchable) xyz.insert(xyz.end(), b[j].begin(), b[j].end());
    std::optional<KdTree> tree;
    try {
        tree.emplace(xyz);
    } catch (const Error& e) {
        pairs_fail(e.display());
    }
    xyz = {};

    const double r = max_distance * 1.000000001;
    const Search search{a, b, searchable, *tree, max_distance, r * r, values, holes};
    const std::vector<std::size_t> order = query_order(a);
    std::vector<SamplePair> pairs;
    if (!unique) {
        // Only the head of each sorted candidate list is taken: the smallest (d, j), found without
        // keeping the list.
        constexpr std::uint64_t kNone = ~std::uint64_t{0};
        std::vector<SamplePair> best(a.size(), SamplePair{0, kNone, 0});
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, a.size(), 256), [&](const tbb::blocked_range<std::size_t>& rg) {
            std::vector<KdHit> hits;
            for (std::size_t q = rg.begin(); q != rg.end(); ++q) {
                const std::size_t i = order[q];
                if (!holes && !(values && std::isnan(values->first[i]))) {
                    // The two nearest points settle the head unless they are about equally near:
                    // distances further apart than rounding cannot swap their order.
                    const double p[3] = {a[i][0], a[i][1], a[i][2]};
                    hits.clear();
                    bool near = true;
                    try {
                        search.tree.nearest(p, 2, hits);
                    } catch (const KdTreeReach&) {
                        near = false;  // the radius search below answers within its finite radius
                    }
                    if (near && (hits.empty() || hits[0].d2 > search.r2)) continue;
                    if (near && (hits.size() == 1 || hits[1].d2 > hits[0].d2 * (1 + 1e-8))) {
                        const std::uint64_t j = searchable[hits[0].index];
                        const double d = distance(a[i], b[j]);
                        if (d <= max_distance) best[i] = {i, j, d};
                        continue;
                    }
                }
                if (auto c = nearest_candidate_in_radius(search, i, hits)) best[i] = {c->i, c->j, c->d};
            }
        });
        for (const SamplePair& p : best)
            if (p.b != kNone) pairs.push_back(p);
        return pairs;
    }
    // Closest pairs first, without listing every candidate: each row of a holds one entry, its
    // nearest free row of b. The smallest entry whose row of b is still free is the smallest
    // candidate between free rows (every other entry is at most as small as its row's current
    // nearest), so taking it is the step of the greedy matching over all candidates sorted by
    // (d, i, j); an entry whose row of b was taken is replaced by the row's next nearest free one.
    std::vector<unsigned char> used_b(b.size(), 0);
    std::vector<std::size_t> neighbours(a.size(), 4);
    std::vector<std::optional<Candidate>> first(a.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, a.size(), 256), [&](const tbb::blocked_range<std::size_t>& rg) {
        std::vector<KdHit> hits;
        for (std::size_t q = rg.begin(); q != rg.end(); ++q) {
            const std::size_t i = order[q];
            first[i] = nearest_free_candidate(search, i, used_b, neighbours[i], hits);
        }
    });
    auto later = [](const Candidate& x, const Candidate& y) {
        if (x.d != y.d) return x.d > y.d;
        if (x.i != y.i) return x.i > y.i;
        return x.j > y.j;
    };
    std::vector<Candidate> heap;
    for (const auto& c : first)
        if (c) heap.push_back(*c);
    first = {};
    std::make_heap(heap.begin(), heap.end(), later);
    std::vector<KdHit> hits;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const Candidate c = heap.back();
        heap.pop_back();
        if (used_b[c.j]) {
            if (auto next = nearest_free_candidate(search, c.i, used_b, neighbours[c.i], hits)) {
                heap.push_back(*next);
                std::push_heap(heap.begin(), heap.end(), later);
            }
            continue;
        }
        used_b[c.j] = 1;
        pairs.push_back({c.i, c.j, c.d});
        // Every searchable row of b taken: the rows of a left can find no free one.
        if (pairs.size() == searchable.size()) break;
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const SamplePair& x, const SamplePair& y) { return x.a < y.a; });
    return pairs;
} catch (const KdTreeReach&) {
    // Only a radius whose square overflows reaches that far.
    pairs_fail("a and b lie too far apart for max_distance " + plain_number(max_distance) +
               ": their squared distances overflow");
}

}  // namespace orvanta::eda
