#include "orvanta/eda/pairs.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvanta/base/kdtree.hpp"
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

void check_side(std::size_t expected, std::span<const double> values) {
    if (values.size() != expected)
        fail("expected " + std::to_string(expected) + " values, got " + std::to_string(values.size()));
    for (double v : values)
        if (std::isinf(v)) fail("values must be finite or NaN");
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

// The candidates of row i sorted by (d, j); with `all` false only the first of them.
std::vector<Candidate> pair_candidates_of_sample(const Search& s, std::size_t i, std::vector<KdHit>& hits, bool all) {
    std::vector<Candidate> out;
    if (s.values && std::isnan(s.values->first[i])) return out;
    const double p[3] = {s.a[i][0], s.a[i][1], s.a[i][2]};
    hits.clear();
    s.tree.within(p, s.r2, hits);
    auto before = [](const Candidate& x, const Candidate& y) { return x.d != y.d ? x.d < y.d : x.j < y.j; };
    for (const KdHit& h : hits) {
        const std::uint64_t j = s.searchable[h.index];
        if (s.holes && s.holes->first[i] == s.holes->second[j]) continue;
        const double d = distance(s.a[i], s.b[j]);
        if (!(d <= s.max_distance)) continue;
        const Candidate c{d, i, j};
        if (all) out.push_back(c);
        else if (out.empty()) out.push_back(c);
        else if (before(c, out.front())) out.front() = c;
    }
    if (all) std::sort(out.begin(), out.end(), before);
    return out;
}

}  // namespace

std::vector<SamplePair> find_sample_pairs(std::span<const Point3> a, std::span<const Point3> b,
                                          double max_distance, const std::optional<PairValues>& values,
                                          const std::optional<PairHoles>& holes, bool unique) {
    if (!std::isfinite(max_distance) || max_distance < 0) fail("max_distance must be finite and >= 0");
    if (values) {
        check_side(a.size(), values->first);
        check_side(b.size(), values->second);
    }
    if (holes && (holes->first.size() != a.size() || holes->second.size() != b.size()))
        fail("holes need one code per sample of a and of b");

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
        fail(e.display());
    }
    xyz = {};

    const double r = max_distance * 1.000000001;
    const Search search{a, b, searchable, *tree, max_distance, r * r, values, holes};
    std::vector<SamplePair> pairs;
    if (!unique) {
        // Only the head of each sorted candidate list is taken: the smallest (d, j), found without
        // keeping the list.
        constexpr std::uint64_t kNone = ~std::uint64_t{0};
        std::vector<SamplePair> best(a.size(), SamplePair{0, kNone, 0});
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, a.size(), 256), [&](const tbb::blocked_range<std::size_t>& rg) {
            std::vector<KdHit> hits;
            for (std::size_t i = rg.begin(); i != rg.end(); ++i)
                for (const Candidate& c : pair_candidates_of_sample(search, i, hits, false))
                    best[i] = {c.i, c.j, c.d};
        });
        for (const SamplePair& p : best)
            if (p.b != kNone) pairs.push_back(p);
        return pairs;
    }
    std::vector<std::vector<Candidate>> lists(a.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, a.size(), 256), [&](const tbb::blocked_range<std::size_t>& rg) {
        std::vector<KdHit> hits;
        for (std::size_t i = rg.begin(); i != rg.end(); ++i) lists[i] = pair_candidates_of_sample(search, i, hits, true);
    });

    std::vector<Candidate> all;
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    all.reserve(total);
    for (auto& list : lists) {
        all.insert(all.end(), list.begin(), list.end());
        list = {};
    }
    std::stable_sort(all.begin(), all.end(), [](const Candidate& x, const Candidate& y) {
        if (x.d != y.d) return x.d < y.d;
        if (x.i != y.i) return x.i < y.i;
        return x.j < y.j;
    });
    std::vector<unsigned char> used_a(a.size(), 0), used_b(b.size(), 0);
    for (const Candidate& c : all) {
        if (used_a[c.i] || used_b[c.j]) continue;
        used_a[c.i] = used_b[c.j] = 1;
        pairs.push_back({c.i, c.j, c.d});
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const SamplePair& x, const SamplePair& y) { return x.a < y.a; });
    return pairs;
}

}  // namespace orvanta::eda
