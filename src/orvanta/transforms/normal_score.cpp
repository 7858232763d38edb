/*
 * Maps values to standard normal scores through their ranks, and maps between the two scales
 * afterwards. A fit sorts the values, gives each the cumulative weight up to the middle of its own
 * share, and turns that probability into a score; the sorted values and scores form the table.
 * Lookups search that table, interpolate inside it and spread the remaining probability out to the
 * tails beyond it, so both columns must stay in ascending order. Large inputs are sorted by a
 * parallel radix sort whose result does not depend on the thread count. A reference distribution
 * can supply the table instead of the sample.
 */
#include "orvanta/transforms/normal_score.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/numeric.hpp"

namespace orvanta::transforms {

// Φ(x) = erfc(−x/√2)/2. Going through erfc keeps small lower-tail probabilities accurate in
// relative terms, where one minus a number near 1 would lose their digits.
double standard_normal_cdf(double x) noexcept { return 0.5 * std::erfc(x / -1.4142135623730951); }

namespace {

// Acklam's rational approximation of the normal quantile, on the open unit interval.
double acklam_quantile(double p) noexcept {
    // The ratio of a to b serves the middle range and that of c to d both tails. The coefficients
    // belong together as sets, with the leading 1 of each denominator left implicit.
    static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                   1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                   6.680131188771972e+01,  -1.328068155288572e+01};
    static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                   -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                   3.754408661907416e+00};
    // Tail formula in r = √(−2 ln q) for a small lower probability q; its result is negative.
    auto lower = [&](double q) {
        double r = std::sqrt(-2.0 * std::log(q));
        return (((((c[0] * r + c[1]) * r + c[2]) * r + c[3]) * r + c[4]) * r + c[5]) /
               ((((d[0] * r + d[1]) * r + d[2]) * r + d[3]) * r + 1.0);
    };
    if (p < 0.02425) return lower(p);
    if (p <= 0.97575) {
        // Here the result is q times a ratio in q², so it is odd around the middle and exactly 0
        // at p = 0.5.
        double q = p - 0.5;
        double r = q * q;
        return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
               (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    // The upper tail mirrors the lower one: the quantile of p is minus that of 1 − p.
    return -lower(1.0 - p);
}

}  // namespace

double standard_normal_quantile(double p) noexcept {
    // Without the refinement step.
    if (std::isnan(p)) return p;
    // The clamp keeps the logarithm away from 0, so probabilities 0 and 1 give finite scores near
    // −7.94 and 7.94. The code below uses this for values at or beyond the tails.
    return acklam_quantile(std::clamp(p, 1e-15, 0.999999999999999));
}

double standard_normal_quantile_refined(double p) noexcept {
    if (std::isnan(p)) return p;
    // Recurses at most once, since 1 − p is then below one half. For p = 1 the inner call gets 0
    // and returns −infinity, so the result is +infinity.
    if (p > 0.5) return -standard_normal_quantile_refined(1.0 - p);
    if (p <= 0.0) return -std::numeric_limits<double>::infinity();
    const double x = acklam_quantile(p);
    // In the lower half the distribution function keeps full relative precision through erfc.
    const double e = 0.5 * std::erfc(x / -1.4142135623730951) - p;
    // 2.5066282746310002 is √(2π), so u is the error in probability divided by the normal density
    // at x, which is the Newton step.
    const double u = e * 2.5066282746310002 * std::exp(0.5 * x * x);
    // The denominator adds the curvature term that makes this a Halley step.
    const double step = u / (1.0 + 0.5 * x * u);
    // For x below about −37.7 the exponential overflows and the step is no longer finite; the
    // approximation is then returned as it is.
    return std::isfinite(step) ? x - step : x;
}

namespace {

// Key and position travel together through the passes. The position has 32 bits, so an input may
// have at most 2^32 values.
struct KeyedIndex {
    std::uint64_t key;
    std::uint32_t index;
};

// Sorts a[0..m) by (key, index), using tmp[0..m) as scratch: an LSD radix sort in passes of at most
// 11 bits over the bits in which the keys differ, or a comparison sort for short runs. The pairs are
// unique, so either gives the one stable order of the keys.
void sort_run(KeyedIndex* a, KeyedIndex* tmp, std::size_t m) {
    const auto less = [](const KeyedIndex& x, const KeyedIndex& y) {
        return x.key < y.key || (x.key == y.key && x.index < y.index);
    };
    // A run this short is not worth clearing and summing a bucket table; empty runs also end here,
    // before a[0] is read.
    if (m < 256) {
        std::sort(a, a + m, less);
        return;
    }
    std::uint64_t lo = a[0].key, hi = a[0].key;
    for (std::size_t i = 1; i < m; ++i) {
        lo = std::min(lo, a[i].key);
        hi = std::max(hi, a[i].key);
    }
    // Equal keys need no work, because the caller's scatter left them in index order. Going on
    // would give 0 bits, hence 0 passes and a division by zero in the width.
    if (lo == hi) return;
    const unsigned bits = 64 - static_cast<unsigned>(std::countl_zero(hi - lo));
    // Rounds up to the fewest passes of 11 bits, then shares the bits evenly. A range of 30 bits
    // gives 40/11 = 3 passes of 10 bits; 12 bits give 2 passes of 6.
    const unsigned passes = (bits + 10) / 11;
    const unsigned width = (bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t{1} << width;
    const std::uint64_t mask = buckets - 1;
    std::vector<std::size_t> pos(buckets);
    KeyedIndex* src = a;
    KeyedIndex* dst = tmp;
    for (unsigned shift = 0; shift < bits; shift += width) {
        std::fill(pos.begin(), pos.end(), std::size_t{0});
        for (std::size_t i = 0; i < m; ++i) ++pos[((src[i].key - lo) >> shift) & mask];
        // Turns the counts into the first slot of each bucket: counts 2, 0, 3 become 0, 2, 2.
        std::size_t offset = 0;
        for (std::size_t& p : pos) {
            const std::size_t c = p;
            p = offset;
            offset += c;
        }
        // Reading in order and advancing the slot keeps equal digits in their earlier order, which
        // later passes depend on.
        for (std::size_t i = 0; i < m; ++i) dst[pos[((src[i].key - lo) >> shift) & mask]++] = src[i];
        std::swap(src, dst);
    }
    // After an odd number of passes the result is in tmp and has to go back to a.
    if (src != a) std::copy(src, src + m, a);
}

// Stable radix sort of (key, index) pairs by key: one pass over the whole array by the top 11 of
// the bits in which the keys differ, in fixed chunks that count and scatter side by side, then each
// bucket sorted on its own while it sits in cache. A stable sort has one result, so the thread count
// cannot change it.
void radix_sort_stable(std::vector<KeyedIndex>& a) {
    const std::size_t n = a.size();
    // One chunk per 65536 entries, between 1 and 64. The split depends on n alone: 150000 entries
    // give 2 chunks of 75000.
    const std::size_t chunks = std::clamp<std::size_t>(n >> 16, 1, 64);
    const std::size_t step = (n + chunks - 1) / chunks;
    // The starting values are neutral for min and max, so a chunk contributes just the keys it has
    // seen.
    std::vector<std::uint64_t> lo(chunks, ~std::uint64_t{0}), hi(chunks, 0);
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
        const std::size_t end = std::min(n, (c + 1) * step);
        for (std::size_t i = c * step; i < end; ++i) {
            lo[c] = std::min(lo[c], a[i].key);
            hi[c] = std::max(hi[c], a[i].key);
        }
    });
    const std::uint64_t base = *std::min_element(lo.begin(), lo.end());
    const std::uint64_t span = *std::max_element(hi.begin(), hi.end()) - base;
    // With one distinct key the input order is already the stable order.
    if (span == 0) return;
    const unsigned bits = 64 - static_cast<unsigned>(std::countl_zero(span));
    const unsigned width = std::min(bits, 11u);
    // Drops the low bits the first pass does not look at. A span of 21 bits gives width 11 and
    // shift 10; up to 11 bits the shift is 0.
    const unsigned shift = bits - width;
    const std::size_t buckets = std::size_t{1} << width;
    // One row of bucket counts per chunk, so the chunks count without sharing a slot.
    std::vector<std::size_t> counts(chunks * buckets);
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
        std::size_t* h = &counts[c * buckets];
        const std::size_t end = std::min(n, (c + 1) * step);
        for (std::size_t i = c * step; i < end; ++i) ++h[(a[i].key - base) >> shift];
    });
    std::vector<std::size_t> starts(buckets + 1);
    std::size_t offset = 0;
    // Walks bucket by bucket and, within a bucket, chunk by chunk. Each count becomes the place
    // where that chunk starts writing that bucket. Earlier chunks come first, which keeps the sort
    // stable, and the ranges do not overlap, so the chunks can scatter at the same time.
    for (std::size_t d = 0; d < buckets; ++d) {
        starts[d] = offset;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t m = counts[c * buckets + d];
            counts[c * buckets + d] = offset;
            offset += m;
        }
    }
    starts[buckets] = n;
    std::vector<KeyedIndex> b(n);
    // The chunk bounds must equal those of the counting pass, or the write positions would no
    // longer fit the entries.
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
        std::size_t* pos = &counts[c * buckets];
        const std::size_t end = std::min(n, (c + 1) * step);
        for (std::size_t i = c * step; i < end; ++i) b[pos[(a[i].key - base) >> shift]++] = a[i];
    });
    // With shift 0 the first pass has used the whole key, so the buckets need no further sorting.
    if (shift > 0)
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, buckets, 8), [&](const tbb::blocked_range<std::size_t>& r) {
            // Buckets cover separate ranges of both arrays. The entries now live in b, so the same
            // range of a is free to act as scratch.
            for (std::size_t d = r.begin(); d < r.end(); ++d)
                sort_run(&b[starts[d]], &a[starts[d]], starts[d + 1] - starts[d]);
        });
    a.swap(b);
}

// The stable ascending order of `values`, and the values in that order with −0 read as +0 (callers
// that keep the sign of zero read those entries back from `values`).
std::vector<std::uint32_t> sorted_order(std::span<const double> values, std::vector<double>& sorted) {
    const std::size_t n = values.size();
    std::vector<std::uint32_t> order(n);
    sorted.resize(n);
    const bool has_nan = std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
    // Without NaN both branches give the same order, so the size limit affects speed and not
    // results.
    if (n < 4096 || has_nan) {
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t i, std::uint32_t j) { return values[i] < values[j]; });
        for (std::size_t k = 0; k < n; ++k) sorted[k] = values[order[k]] + 0.0;
        return order;
    }
    // Without NaN, `<` is the total order once −0 is folded into +0 (v + 0.0), so sorting the
    // unsigned total-order keys stably gives the same order.
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    // total_key gives a signed integer. Flipping its top bit makes unsigned order match signed
    // order: −1 becomes 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000.
    std::vector<KeyedIndex> keyed(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 14), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i)
            keyed[i] = {static_cast<std::uint64_t>(total_key(values[i] + 0.0)) ^ kSign, static_cast<std::uint32_t>(i)};
    });
    radix_sort_stable(keyed);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 14), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
            order[i] = keyed[i].index;
            // total_key is its own inverse.
            const std::int64_t b = total_key(std::bit_cast<double>(keyed[i].key ^ kSign));
            // The value is rebuilt from its key, which avoids jumping around in the input by
            // index.
            sorted[i] = std::bit_cast<double>(b);
        }
    });
    return order;
}

}  // namespace

std::vector<std::uint32_t> stable_order(std::span<const double> values) {
    std::vector<double> sorted;
    return sorted_order(values, sorted);
}

// Works in rank order: sort, shuffle runs of tied censored values, form midpoint probabilities,
// then take quantiles and write the scores back at their input positions. Without weights, and
// with no censored ties, the seed has no effect.
NormalScore fit_normal_score_censored(std::span<const double> values, std::span<const bool> censored,
                                      std::optional<std::span<const double>> weights, std::uint64_t seed) {
    const std::size_t n = values.size();
    if (n == 0) throw TransformError::insufficient_data("no values");
    if (censored.size() != n) throw TransformError::invalid_parameters("censored length mismatch");
    if (weights && weights->size() != n) throw TransformError::invalid_parameters("weights length mismatch");
    for (double v : values)
        if (std::isnan(v)) throw TransformError::invalid_parameters("values must be finite");

    NormalScore out;
    std::vector<std::uint32_t> order = sorted_order(values, out.table.values);

    // Censored ties take a seeded random order; the generator is made only when a run needs it.
    std::optional<random::Rng> rng;
    const bool any_censored = std::find(censored.begin(), censored.end(), true) != censored.end();
    // A run is a stretch of the order with equal value and equal flag. Shuffling it changes which
    // sample gets which score, but not the sorted values. Later runs continue the same generator.
    for (std::size_t start = 0; any_censored && start < n;) {
        std::size_t end = start + 1;
        const double v = values[order[start]];
        const bool c = censored[order[start]];
        while (end < n && values[order[end]] == v && censored[order[end]] == c) ++end;
        if (c && end - start >= 2) {
            if (!rng) rng.emplace(seed);
            random::shuffle(std::span<std::uint32_t>(order.data() + start, end - start), *rng);
        }
        start = end;
    }

    // Without weights every value weighs 1/n, the entry normalized_weights would repeat n times.
    const std::vector<double> w = weights ? normalized_weights(n, weights) : std::vector<double>{};
    const double equal = 1.0 / static_cast<double>(n);

    out.scores.resize(n);
    out.table.scores.resize(n);
    // The cumulative weights run in rank order; the gathers and quantiles around them run side by side.
    std::vector<double>& p = out.table.scores;
    // The scores column serves as working space: it holds weights first, then probabilities, then
    // scores.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 14), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k < r.end(); ++k) p[k] = weights ? w[order[k]] : equal;
    });
    // This sum stays sequential because adding in another order could change the last bits. Four
    // equal weights give 0.125, 0.375, 0.625 and 0.875; weights 1, 1, 2 give 0.125, 0.375 and
    // 0.75.
    double cum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double wk = p[k];
        p[k] = wk * 0.5 + cum;
        cum += wk;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 14), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k < r.end(); ++k) {
            const std::uint32_t i = order[k];
            const double s = standard_normal_quantile(p[k]);
            // The order is a permutation, so parallel iterations write different entries.
            out.scores[i] = s;
            // The sort stored −0 as +0; the original sign is read back here, after any shuffle, so
            // it matches the final order.
            if (out.table.values[k] == 0.0) out.table.values[k] = values[i];
            p[k] = s;
        }
    });
    // By default the tails equal the smallest and largest value, so a back-transform does not
    // leave the data range.
    out.table.tails = {out.table.values.front(), out.table.values.back()};
    return out;
}

NormalScore fit_normal_score(std::span<const double> values, std::optional<std::span<const double>> weights) {
    // make_unique sets the flags to false, so nothing is shuffled and the seed 0 goes unused. The
    // plain array is needed because std::vector<bool> cannot be viewed as a span of bool.
    auto none = std::make_unique<bool[]>(values.size());
    return fit_normal_score_censored(values, std::span<const bool>(none.get(), values.size()), weights, 0);
}

// Tails can widen the range but not cut into it: with a smallest value of 1, a lower tail of 5
// stays at 1.
NormalScoreTable set_normal_score_tails(NormalScoreTable table, double lower, double upper) {
    if (table.values.empty()) throw InternalFault("normal-score table is empty");
    // fmin/fmax ignore a NaN argument.
    table.tails.first = std::fmin(lower, table.values.front());
    table.tails.second = std::fmax(upper, table.values.back());
    return table;
}

double interpolate_sorted_table(std::span<const double> xs, std::span<const double> ys, double x) noexcept {
    const std::size_t n = xs.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    if (n == 1) return ys[0];
    std::size_t k = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), x) - xs.begin());
    // Limits the segment to a real pair of entries, so an x outside the table continues the first
    // or last segment.
    std::size_t i = std::clamp<std::size_t>(k, 1, n - 1);
    const double dx = xs[i] - xs[i - 1];
    // Tied or almost equal neighbours would divide by zero; the left entry is used instead.
    if (std::fabs(dx) < std::numeric_limits<double>::min()) return ys[i - 1];
    return ys[i - 1] + (x - xs[i - 1]) * (ys[i] - ys[i - 1]) / dx;
}

double transform_normal_score(const NormalScoreTable& t, double x) noexcept {
    const std::size_t n = t.values.size();
    // NaN is below no value and at most no value; the binary searches would instead take it for a
    // tie with every entry.
    if (n == 0 || std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
    auto lo = std::lower_bound(t.values.begin(), t.values.end(), x) - t.values.begin();
    auto hi = std::upper_bound(t.values.begin(), t.values.end(), x) - t.values.begin();
    // On an exact match, tied entries answer with the mean of their scores.
    if (lo < hi) {
        double sum = 0.0;
        for (auto k = lo; k < hi; ++k) sum += t.scores[k];
        return sum / static_cast<double>(hi - lo);
    }
    if (n >= 2 && x < t.values.front()) {
        // u is how far x lies from the lower tail towards the first value. For first value 1, tail
        // 0 and x = 0.5 it is 0.5, which halves the first probability. With the default tail the
        // quotient is −infinity and clamps to 0.
        double u = std::clamp((x - t.tails.first) / (t.values.front() - t.tails.first), 0.0, 1.0);
        if (std::isnan(u)) u = 0.0;  // a tail equal to the end value
        return standard_normal_quantile(standard_normal_cdf(t.scores.front()) * u);
    }
    if (n >= 2 && x > t.values.back()) {
        double u = std::clamp((x - t.values.back()) / (t.tails.second - t.values.back()), 0.0, 1.0);
        // x and the tail both at +infinity give no number; x then counts as having reached the
        // tail.
        if (std::isnan(u)) u = 1.0;
        const double p = standard_normal_cdf(t.scores.back());
        return standard_normal_quantile(p + (1.0 - p) * u);
    }
    return interpolate_sorted_table(t.values, t.scores, x);
}

// Inverts the transform. Beyond the end scores the value moves linearly in probability towards the
// tail, and inside them the table is read with its columns swapped. A single entry has no tails
// and gives its value for any score.
double back_transform_normal_score(const NormalScoreTable& t, double y) noexcept {
    const std::size_t n = t.values.size();
    if (n >= 2 && y < t.scores.front())
        return t.tails.first + (t.values.front() - t.tails.first) * standard_normal_cdf(y) /
                                   standard_normal_cdf(t.scores.front());
    if (n >= 2 && y > t.scores.back()) {
        const double p = standard_normal_cdf(t.scores.back());
        return t.values.back() + (t.tails.second - t.values.back()) * (standard_normal_cdf(y) - p) / (1.0 - p);
    }
    return interpolate_sorted_table(t.scores, t.values, y);
}

std::vector<double> reference_score_grid() {
    std::vector<double> grid(401);
    // Each point is computed from i, so rounding does not build up along the grid; i = 200 gives
    // 0.
    for (int i = 0; i <= 400; ++i) grid[i] = static_cast<double>(i) * 0.025 + -5.0;
    return grid;
}

NormalScore fit_normal_score_from_reference(std::span<const double> values, const ReferenceDistribution& ref) {
    NormalScore out;
    out.table.scores = reference_score_grid();
    out.table.values.resize(401);
    // The quantile operation is called from several threads at once, so it must allow concurrent
    // calls on the same self.
    tbb::parallel_for(0, 401, [&](int i) {
        out.table.values[i] = ref.quantile(ref.self, standard_normal_cdf(out.table.scores[i]));
    });
    auto [lo, hi] = ref.bounds(ref.self);
    // An infinite bound is replaced by the quantile at score −5 or 5, which keeps the
    // interpolation towards the tails finite.
    if (!std::isfinite(lo)) lo = out.table.values.front();
    if (!std::isfinite(hi)) hi = out.table.values.back();
    out.table.tails = {lo, hi};
    out.scores.reserve(values.size());
    for (double x : values) out.scores.push_back(transform_normal_score(out.table, x));
    return out;
}

}  // namespace orvanta::transforms
