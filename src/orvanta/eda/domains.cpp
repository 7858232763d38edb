/*
 * Groups samples into domains and scores the grouping. Samples with a value in every column are
 * standardised and given neighbour lists, then clustered either by one k-means search or by an
 * ensemble of randomised runs that a consensus k-means merges. Clusters are renumbered by the mean
 * of the first column, and the results are written back in the order of the input samples. Random
 * draws come from streams keyed by the seed and the realization number, so they do not depend on
 * how threads share the work.
 */
#include "orvanta/eda/domains.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvanta/base/random.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void domains_fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both helpers test before computing, so the test itself cannot wrap. A wrapped size would look
// small and slip under the memory limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// floor(u n) as an unsigned integer, saturated.
std::uint64_t floor_scaled(double u, std::uint64_t n) {
    const double v = std::floor(u * static_cast<double>(n));
    // The negated test sends NaN to zero as well as negative values.
    if (!(v > 0)) return 0;
    // Converting a double at or above this bound, one more than kMax, to a 64-bit integer is
    // undefined, hence the test first.
    return v >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(v);
}

// The neighbour lists (m0 per sample for the clustering, up to N more for the spatial entropy), the
// E x R labels and the k centres of R k shares are all sized by user numbers; refuse, before anything
// is allocated, sizes beyond the 70 % of the machine's memory that memory-hungry runs may take.
void check_memory(std::uint64_t e, std::uint64_t neighbors, std::uint64_t m0, bool ensemble, std::uint64_t r,
                  std::uint64_t k) {
    // Dividing before multiplying cannot overflow.
    const std::uint64_t limit = core::physical_memory_bytes() / 10 * 7;
    // Labels take 4 bytes and shares 8. For e = 1000, r = 100 and k = 5 that is 400,000 bytes of
    // labels and 20,000 bytes of centres.
    const std::uint64_t ensemble_bytes =
        ensemble ? sat_add(sat_mul(sat_mul(e, r), 4), sat_mul(sat_mul(sat_mul(r, k), k), 8)) : 0;
    if (ensemble_bytes > limit)
        domains_fail("the ensemble of " + std::to_string(r) + " clusterings of " + std::to_string(e) +
                     " samples needs more memory than the machine has");
    // The caller has already required e of at least 2, so e - 1 does not wrap.
    const std::uint64_t entropy_lists = std::min(e - 1, neighbors);
    const std::uint64_t list_bytes = sat_mul(sat_mul(e, sat_add(m0, entropy_lists)), 4);
    if (sat_add(list_bytes, ensemble_bytes) > limit)
        domains_fail("neighbors = " + std::to_string(neighbors) + " for " + std::to_string(e) +
                     " samples needs more memory than the machine has");
}

// Clusters the samples once with randomly drawn columns and neighbour count. It depends only on
// its arguments, so realizations can run in any order.
std::vector<std::uint32_t> run_realization(const Matrix& z, const std::vector<std::vector<std::uint32_t>>& lists,
                                           std::size_t k, DomainMethod method, std::uint64_t n_base,
                                           std::uint64_t r, std::uint64_t seed) {
    CounterStream stream(random::item_seed(seed, r));
    // The plan takes the first draws of the stream and k-means continues from there, so changing
    // the number or order of draws in the plan changes the labels.
    const RealizationPlan plan = plan_realization(stream, n_base, z.cols);
    // Consensus alternates between the features: even realizations use autocorrelation, odd ones
    // dual. Another ensemble method uses dual features throughout.
    const Matrix features = method == DomainMethod::Consensus && r % 2 == 0
                                ? autocorrelation_features(z, lists, plan.columns, plan.neighbors)
                                : dual_features(z, lists, plan.columns, plan.neighbors);
    return kmeans_once(features, k, stream).labels;
}

}  // namespace

// Draws a neighbour count from half of n_base, rounded up, to twice n_base, and a subset of at
// least half the columns. It consumes two draws plus one per chosen column.
RealizationPlan plan_realization(CounterStream& stream, std::uint64_t n_base, std::size_t c) {
    RealizationPlan plan;
    const std::uint64_t half_up = n_base / 2 + n_base % 2;
    const std::uint64_t span_m = sat_add(n_base, n_base / 2);
    // For n_base = 10 and a draw of 0.5, span_m is 15, t_m is floor(0.5 * 16) = 8 and the count is
    // 5 + 8 = 13. The min guards against rounding up to span_m + 1.
    const std::uint64_t t_m = std::min(span_m, floor_scaled(stream.draw(), sat_add(span_m, 1)));
    plan.neighbors = sat_add(half_up, t_m);
    const std::size_t t_s = std::min<std::uint64_t>(c / 2, floor_scaled(stream.draw(), c / 2 + 1));
    const std::size_t s = (c / 2 + c % 2) + t_s;
    std::vector<std::size_t> perm(c);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    // A partial Fisher-Yates shuffle: after step j the first j + 1 places hold distinct columns.
    // With c = 4 and a first draw of 0.6, w is 2 and 0 1 2 3 becomes 2 1 0 3.
    for (std::size_t j = 0; j < s; ++j) {
        const std::size_t w = std::min<std::uint64_t>(c - 1 - j, floor_scaled(stream.draw(), c - j));
        std::swap(perm[j], perm[j + w]);
    }
    plan.columns.assign(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(s));
    // Sorting makes the features follow column order, whatever order the columns were drawn in.
    std::sort(plan.columns.begin(), plan.columns.end());
    return plan;
}

// Labels have one entry per input sample, empty where a column is NaN. Agreement is filled in for
// the ensemble methods and stays unset for the autocorrelation method.
DomainClustering cluster_domains(std::span<const double> xyz, std::span<const std::vector<double>> columns,
                                 std::uint64_t k, DomainMethod method, std::uint64_t neighbors,
                                 std::uint64_t realizations, std::uint64_t seed) {
    const std::size_t n = xyz.size() / 3;
    if (columns.empty()) domains_fail("give at least one column");
    for (const auto& col : columns)
        if (col.size() != n) domains_fail("expected " + std::to_string(n) + " values in every column");
    for (double v : xyz)
        if (!std::isfinite(v)) domains_fail("coordinates must be finite");
    // NaN is allowed because it marks a missing value and only excludes that sample; infinity is
    // refused.
    for (const auto& col : columns)
        for (double v : col)
            if (std::isinf(v)) domains_fail("values must be finite or NaN");
    const bool ensemble = method != DomainMethod::Autocorrelation;
    if (neighbors < 1 || (ensemble && realizations < 1))
        domains_fail("neighbors and realizations must be positive");
    // Maps a position p among the complete samples to its input index. The rows of z, the points,
    // the neighbour lists and the clusters all use p.
    std::vector<std::size_t> complete;
    for (std::size_t i = 0; i < n; ++i) {
        bool ok = true;
        for (const auto& col : columns) ok = ok && !std::isnan(col[i]);
        if (ok) complete.push_back(i);
    }
    const std::size_t e = complete.size();
    if (k < 1 || k > e || e < 2)
        domains_fail("k must be between 1 and the " + std::to_string(e) +
                     " samples without NaN, and there must be two");
    // A realization asks for at most twice neighbors, which lies within the four times kept here;
    // small data sets cap the list at all the other samples.
    const std::uint64_t m0 = std::min<std::uint64_t>(e - 1, sat_mul(neighbors, 4));
    check_memory(e, neighbors, m0, ensemble, realizations, k);

    const Matrix z = standardize_columns(columns, complete);
    std::vector<double> points(3 * e);
    for (std::size_t p = 0; p < e; ++p)
        for (int a = 0; a < 3; ++a) points[3 * p + a] = xyz[3 * complete[p] + a];
    const auto lists = spatial_neighbor_lists(points, m0);
    // Realization numbers stay below kMax, so this item number is not shared with any of them.
    CounterStream main_stream(random::item_seed(seed, kMax));

    std::vector<std::uint32_t> clusters;
    std::optional<std::vector<double>> agreement;
    if (!ensemble) {
        std::vector<std::size_t> all(columns.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        clusters = kmeans_best_of_ten(autocorrelation_features(z, lists, all, neighbors), k, main_stream);
    } else {
        LabelMatrix l;
        l.positions = e;
        l.realizations = realizations;
        l.k = k;
        l.labels.resize(e * realizations);
        // Realization r writes only the entries p * realizations + r, so tasks never touch the
        // same element.
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, realizations, 1),
                          [&](const tbb::blocked_range<std::uint64_t>& range) {
                              for (std::uint64_t r = range.begin(); r != range.end(); ++r) {
                                  const auto labels = run_realization(z, lists, k, method, neighbors, r, seed);
                                  for (std::size_t p = 0; p < e; ++p) l.labels[p * realizations + r] = labels[p];
                              }
                          });
        clusters = consensus_kmeans(l, k, main_stream);
        std::vector<std::vector<std::uint32_t>> members(k);
        for (std::size_t p = 0; p < e; ++p) members[clusters[p]].push_back(static_cast<std::uint32_t>(p));
        std::vector<ConsensusCentre> centroids;
        centroids.reserve(k);
        // An empty cluster gets a blank centre to keep the numbering aligned. No sample refers to
        // it, so its missing entries are never read.
        for (const auto& m : members) centroids.push_back(m.empty() ? ConsensusCentre{} : one_hot_centroid(l, m));
        agreement = agreement_by_sample(clusters, members, centroids, l);
    }

    // Codes by increasing mean of the first standardised column; empty clusters last.
    std::vector<double> sum(k, 0.0);
    std::vector<std::size_t> count(k, 0);
    for (std::size_t p = 0; p < e; ++p) {
        sum[clusters[p]] += z.at(p, 0);
        ++count[clusters[p]];
    }
    std::vector<std::pair<double, std::uint32_t>> keys(k);
    // Infinity sorts empty clusters last and avoids dividing by zero.
    for (std::size_t c = 0; c < k; ++c)
        keys[c] = {count[c] ? sum[c] / static_cast<double>(count[c]) : std::numeric_limits<double>::infinity(),
                   static_cast<std::uint32_t>(c)};
    // Equal means fall back to the cluster number, so the order is fully determined.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        if (total_order_less(a.first, b.first)) return true;
        if (total_order_less(b.first, a.first)) return false;
        return a.second < b.second;
    });
    std::vector<std::uint32_t> code(k);
    // Inverts the sorted order: means 0.8, -0.3 and an empty cluster get codes 1, 0 and 2.
    for (std::size_t rank = 0; rank < k; ++rank) code[keys[rank].second] = static_cast<std::uint32_t>(rank);

    DomainClustering out;
    out.labels.assign(n, std::nullopt);
    for (std::size_t p = 0; p < e; ++p) out.labels[complete[p]] = code[clusters[p]];
    if (agreement) {
        out.agreement.emplace(n, std::nullopt);
        for (std::size_t p = 0; p < e; ++p) (*out.agreement)[complete[p]] = (*agreement)[p];
    }
    // Both scores are computed from the final labels and skip unlabelled samples, as they would
    // for labels from elsewhere.
    out.wcss = domain_wcss(columns, out.labels);
    out.spatial_entropy = domain_spatial_entropy(xyz, out.labels, neighbors);
    return out;
}

// For each sample, gives the mean share of the other members of its cluster that carry the same
// label as it does, averaged over the realizations.
std::vector<double> agreement_by_sample(std::span<const std::uint32_t> clusters,
                                        const std::vector<std::vector<std::uint32_t>>& members,
                                        const std::vector<ConsensusCentre>& centroids, const LabelMatrix& l) {
    std::vector<double> out(clusters.size());
    const double r_count = static_cast<double>(l.realizations);
    for (std::size_t p = 0; p < clusters.size(); ++p) {
        const std::uint32_t a = clusters[p];
        const std::size_t b = members[a].size();
        // A cluster of one has no other member to compare with, and the formula would divide by
        // zero.
        if (b < 2) {
            out[p] = 1.0;
            continue;
        }
        double t = 0;
        for (std::size_t r = 0; r < l.realizations; ++r) t += centroids[a].entries[r * l.k + l.at(p, r)];
        const double bd = static_cast<double>(b);
        // t * b / R is the mean number of members sharing the label, the sample itself included,
        // hence the - 1. With b = 4 and shares 1 and 0.5 over two realizations, that is (3 - 1) /
        // 3, about 0.67.
        out[p] = ((t * bd) / r_count - 1) / (bd - 1);
    }
    return out;
}

// Mean squared distance of the labelled samples to their domain's centroid, in columns
// standardised over those samples. Values 0, 0, 2, 2 become -1, -1, 1, 1: codes 0, 0, 1, 1 give 0
// and codes 0, 1, 0, 1 give 1.
double domain_wcss(std::span<const std::vector<double>> columns, std::span<const std::optional<std::uint32_t>> codes) {
    for (const auto& col : columns)
        if (col.size() != codes.size())
            domains_fail("expected " + std::to_string(codes.size()) + " values in every column");
    std::vector<std::size_t> labelled;
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i]) labelled.push_back(i);
    if (labelled.empty()) domains_fail("labelled samples need finite values");
    for (std::size_t i : labelled)
        for (const auto& col : columns)
            if (!std::isfinite(col[i])) domains_fail("labelled samples need finite values");
    if (columns.empty()) return 0.0;
    const Matrix z = standardize_columns(columns, labelled);
    std::uint32_t largest = 0;
    for (std::size_t i : labelled) largest = std::max(largest, *codes[i]);
    // The arrays are indexed by code, so gaps in the codes cost memory but do no harm: a code
    // without samples is never divided by.
    const std::size_t d = static_cast<std::size_t>(largest) + 1;
    std::vector<std::size_t> count(d, 0);
    std::vector<double> sums(d * z.cols, 0.0);
    for (std::size_t p = 0; p < labelled.size(); ++p) {
        const std::uint32_t c = *codes[labelled[p]];
        ++count[c];
        for (std::size_t j = 0; j < z.cols; ++j) sums[c * z.cols + j] += z.at(p, j);
    }
    double total = 0;
    for (std::size_t p = 0; p < labelled.size(); ++p) {
        const std::uint32_t c = *codes[labelled[p]];
        for (std::size_t j = 0; j < z.cols; ++j) {
            const double t = z.at(p, j) - sums[c * z.cols + j] / static_cast<double>(count[c]);
            total += t * t;
        }
    }
    return total / static_cast<double>(labelled.size());
}

// Averages over the labelled samples the entropy of the codes found in each one's neighbourhood,
// scaled so that an even mix of all codes gives 1 and a uniform neighbourhood 0.
double domain_spatial_entropy(std::span<const double> xyz, std::span<const std::optional<std::uint32_t>> codes,
                              std::uint64_t neighbors) {
    const std::size_t n = xyz.size() / 3;
    if (codes.size() != n) domains_fail("expected " + std::to_string(n) + " labels");
    std::vector<std::size_t> labelled;
    for (std::size_t i = 0; i < n; ++i)
        if (codes[i]) labelled.push_back(i);
    const std::size_t d = labelled.size();
    if (neighbors < 1 || d < 2) domains_fail("needs two labelled samples and neighbors > 0");
    std::uint32_t largest = 0;
    for (std::size_t i : labelled) largest = std::max(largest, *codes[i]);
    // With code 0 alone the norm would be log(1) = 0 and the division below would fail.
    if (largest == 0) return 0.0;
    const std::size_t x = static_cast<std::size_t>(largest) + 1;
    std::vector<double> points(3 * d);
    std::vector<std::uint32_t> code(d);
    for (std::size_t p = 0; p < d; ++p) {
        for (int a = 0; a < 3; ++a) points[3 * p + a] = xyz[3 * labelled[p] + a];
        code[p] = *codes[labelled[p]];
    }
    const auto lists = spatial_neighbor_lists(points, std::min<std::uint64_t>(d - 1, neighbors));
    std::vector<double> entropy(d);
    const double norm = std::log(static_cast<double>(x));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, d, 256), [&](const tbb::blocked_range<std::size_t>& r) {
        // One buffer serves the whole range, so it is cleared for each sample.
        std::vector<std::size_t> counts(x);
        for (std::size_t p = r.begin(); p != r.end(); ++p) {
            std::fill(counts.begin(), counts.end(), 0);
            // The sample counts as part of its own neighbourhood, which is why h adds 1.
            ++counts[code[p]];
            for (std::uint32_t q : lists[p]) ++counts[code[q]];
            const double h = static_cast<double>(lists[p].size() + 1);
            double s = 0;
            // Absent codes are skipped because log(0) is infinite. With two codes, counts of 2 and
            // 2 give 1, while 3 and 1 give about 0.81.
            for (std::size_t c = 0; c < x; ++c)
                if (counts[c] > 0) {
                    const double f = static_cast<double>(counts[c]) / h;
                    s += f * std::log(f);
                }
            // Avoids returning negative zero for a uniform neighbourhood.
            entropy[p] = s == 0 ? 0.0 : -s / norm;
        }
    });
    // Adding up in sample order after the parallel loop keeps rounding independent of how the work
    // was split.
    double total = 0;
    for (double v : entropy) total += v;
    return total / static_cast<double>(d);
}

}  // namespace orvanta::eda
