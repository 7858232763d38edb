#include "orvanta/estimation/neighborhood.hpp"

#include "orvanta/base/error.hpp"
#include "orvanta/base/scaling.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvanta::estimation {

namespace {

constexpr double kNeighborhoodInf = std::numeric_limits<double>::infinity();
constexpr double kNeighborhoodNaN = std::numeric_limits<double>::quiet_NaN();

// A far pair's squares may overflow where its distance does not: then the offset is taken over a power of
// two, so the distance keeps every bit the plain sum gives wherever that is finite.
double distance(const Point3& t, const Point3& p, const Anisotropy* a) {
    const double dx = p[0] - t[0], dy = p[1] - t[1], dz = p[2] - t[2];
    if (!a) return length3(dx, dy, dz);
    const double d = a->scaled_distance(t, p);
    if (d != kNeighborhoodInf || !std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(dz)) return d;
    const int e = exponent_above(std::fmax(std::fabs(dx), std::fmax(std::fabs(dy), std::fabs(dz))));
    return std::ldexp(std::sqrt(a->scaled_lag2(std::ldexp(dx, -e), std::ldexp(dy, -e), std::ldexp(dz, -e))), e);
}

// Ascending with NaN after every number; used with stable sorts.
bool distance_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Counts distinct codes in a small open-addressed set, for the usual few dozen (at most kRoom).
struct SmallCodeSet {
    static constexpr std::size_t kSlots = 128, kRoom = kSlots / 2;
    std::uint32_t slot[kSlots];
    bool used[kSlots] = {};
    std::uint64_t distinct = 0;

    void add(std::uint32_t c) {
        std::size_t h = (c * 0x9e3779b1u) >> 25;  // the top 7 bits
        while (used[h] && slot[h] != c) h = (h + 1) & (kSlots - 1);
        distinct += !used[h];
        used[h] = true;
        slot[h] = c;
    }
};

// The number of distinct codes: through the small set, else by sorting (which reorders `codes`).
std::uint64_t distinct_count(std::vector<std::uint32_t>& codes) {
    if (codes.size() > SmallCodeSet::kRoom) {
        std::sort(codes.begin(), codes.end());
        return static_cast<std::uint64_t>(std::unique(codes.begin(), codes.end()) - codes.begin());
    }
    SmallCodeSet set;
    for (const std::uint32_t c : codes) set.add(c);
    return set.distinct;
}

struct Pair {
    double d;
    double value;
    std::optional<std::uint32_t> hole;
};

// n_within and n_holes over m neighbours: d[i] the i-th one's distance, r[i] its record (or a copy of
// its value and hole).
template <class Record>
[[gnu::always_inline]] inline void count_within(const double* d, const Record* r, std::size_t m, double radius,
                                                std::vector<std::uint32_t>& codes, NeighborhoodStats& st) {
    std::uint64_t within = 0, holes = 0;
    // The samples within the radius, their hole codes to `add`; a sample without a hole counts as a
    // hole of its own.
    const auto count = [&](auto&& add) {
        for (std::size_t i = 0; i < m; ++i) {
            if (!(d[i] <= radius)) continue;
            ++within;
            if (r[i].hole)
                add(*r[i].hole);
            else
                ++holes;
        }
    };
    if (m <= SmallCodeSet::kRoom) {
        SmallCodeSet set;
        count([&](std::uint32_t h) { set.add(h); });
        holes += set.distinct;
    } else {
        codes.clear();
        count([&](std::uint32_t h) { codes.push_back(h); });
        holes += distinct_count(codes);
    }
    st.n_within = within;
    st.n_holes = holes;
}

// The distance and value fields of the c nearest, d[0..c) ascending.
template <class Record>
[[gnu::always_inline]] inline void nearest_stats(const double* d, const Record* r, std::size_t c,
                                                 std::vector<double>& inverse, NeighborhoodStats& st) {
    st.nearest_dist = d[0];
    st.max_dist_knn = d[c - 1];
    // Every inverse square at once (on vectors), though the sums stop counting at the first sample
    // on the target, as below.
    inverse.resize(c);
    double* const w = inverse.data();
    for (std::size_t i = 0; i < c; ++i) w[i] = 1.0 / (d[i] * d[i]);
    double sd = 0.0, sv = 0.0, sw = 0.0, swv = 0.0;
    std::size_t exact = c;
    for (std::size_t i = 0; i < c; ++i) {
        const double v = r[i].value;
        sd += d[i];
        sv += v;
        if (exact == c) {
            if (d[i] < 1e-12) {
                exact = i;
            } else {
                swv += w[i] * v;
                sw += w[i];
            }
        }
    }
    st.mean_dist_knn = sd / static_cast<double>(c);
    st.value_mean = sv / static_cast<double>(c);
    double ss = 0.0;
    st.value_min = kNeighborhoodNaN;
    st.value_max = kNeighborhoodNaN;
    for (std::size_t i = 0; i < c; ++i) {
        const double v = r[i].value;
        const double dv = v - st.value_mean;
        ss += dv * dv;
        if (!std::isnan(v)) {
            if (std::isnan(st.value_min) || v < st.value_min) st.value_min = v;
            if (std::isnan(st.value_max) || v > st.value_max) st.value_max = v;
        }
    }
    st.value_var = ss / static_cast<double>(c);
    if (exact < c)
        st.value_idw = r[exact].value;
    else
        st.value_idw = sw > 0 ? swv / sw : st.value_mean;
}

// The statistics of m neighbours in ascending distance. Inlined: the in-place call is most of a
// target's statistics.
template <class Record>
[[gnu::always_inline]] inline NeighborhoodStats ordered_stats(const double* d, const Record* r, std::size_t m,
                                                              std::uint64_t k, double radius,
                                                              std::vector<std::uint32_t>& codes,
                                                              std::vector<double>& inverse) {
    NeighborhoodStats st;
    count_within(d, r, m, radius, codes, st);
    nearest_stats(d, r, static_cast<std::size_t>(std::min<std::uint64_t>(k, m)), inverse, st);
    return st;
}

NeighborhoodStats empty_stats() {
    NeighborhoodStats st;
    st.nearest_dist = st.mean_dist_knn = st.max_dist_knn = kNeighborhoodInf;
    st.value_mean = st.value_var = st.value_min = st.value_max = st.value_idw = kNeighborhoodNaN;
    return st;
}

double neighborhood_max_abs(const Point3& p) { return std::max({std::abs(p[0]), std::abs(p[1]), std::abs(p[2])}); }

double neighborhood_norm_inf(const Matrix3& m) {
    double n = 0;
    for (const auto& row : m) n = std::max(n, std::abs(row[0]) + std::abs(row[1]) + std::abs(row[2]));
    return n;
}

// A squared bound for the tree, rounded up past the rounding of the square.
double square_up(double r) { return r * r * (1 + 1e-12); }

// A tree candidate with its distance measured as neighborhood_stats_at measures it.
struct NeighborCandidate {
    double d;
    std::uint32_t index;
};

// The order of the full stable sort by distance: ascending, NaN last, ties by sample index.
bool candidate_before(const NeighborCandidate& a, const NeighborCandidate& b) {
    if (distance_before(a.d, b.d)) return true;
    if (distance_before(b.d, a.d)) return false;
    return a.index < b.index;
}

}  // namespace

NeighborhoodStats neighborhood_stats_at(const Point3& target, std::span<const SampleRecord> samples, std::uint64_t k,
                                        double radius, const Anisotropy* anisotropy) {
    if (samples.empty() || k == 0) return empty_stats();
    thread_local std::vector<double> dist, inverse;
    thread_local std::vector<std::uint32_t> codes;
    const std::size_t m = samples.size();
    dist.resize(m);
    double* const d = dist.data();
    if (anisotropy) {
        for (std::size_t i = 0; i < m; ++i) d[i] = anisotropy->scaled_distance(target, samples[i].point());
    } else {
        // distance() two at a time: the square root is rounded exactly and nothing is fused, so the
        // bits are the scalar ones.
        const double tx = target[0], ty = target[1], tz = target[2];
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128d vx = _mm_set1_pd(tx), vy = _mm_set1_pd(ty), vz = _mm_set1_pd(tz);
        for (; i + 2 <= m; i += 2) {
            const SampleRecord &a = samples[i], &b = samples[i + 1];
            const __m128d dx = _mm_sub_pd(_mm_set_pd(b.x, a.x), vx);
            const __m128d dy = _mm_sub_pd(_mm_set_pd(b.y, a.y), vy);
            const __m128d dz = _mm_sub_pd(_mm_set_pd(b.z, a.z), vz);
            const __m128d q = _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz));
            _mm_storeu_pd(d + i, _mm_sqrt_pd(q));
        }
#endif
        for (; i < m; ++i) {
            const double dx = samples[i].x - tx, dy = samples[i].y - ty, dz = samples[i].z - tz;
            d[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
        }
    }
    // From a finite target, a distance that overflowed among the k nearest makes them undecidable: every
    // such distance ties, so the lowest rows would be taken, not the nearest.
    bool overflowed = false;
    if (std::isfinite(target[0]) && std::isfinite(target[1]) && std::isfinite(target[2]))
        for (std::size_t i = 0; i < m && !overflowed; ++i)
            overflowed = std::isinf(d[i]) && std::isfinite(samples[i].x) && std::isfinite(samples[i].y) &&
                         std::isfinite(samples[i].z);
    const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(k, m));
    const auto check_reach = [&] {
        if (overflowed && d[c - 1] == std::numeric_limits<double>::infinity())
            throw EstimationError::invalid_parameters("targets lie too far from coords: their squared distances overflow");
    };
    bool sorted = true;
    for (std::size_t i = 1; i < m && sorted; ++i) sorted = !distance_before(d[i], d[i - 1]);
    // Neighbours mostly come nearest first already: then the records are read in place, and nothing is
    // copied or sorted.
    if (sorted) {
        check_reach();
        return ordered_stats(d, samples.data(), m, k, radius, codes, inverse);
    }
    thread_local std::vector<Pair> pairs;
    pairs.clear();
    for (std::size_t i = 0; i < m; ++i) pairs.push_back({d[i], samples[i].value, samples[i].hole});
    const auto before = [](const Pair& a, const Pair& b) { return distance_before(a.d, b.d); };
    std::stable_sort(pairs.begin(), pairs.end(), before);
    for (std::size_t i = 0; i < m; ++i) d[i] = pairs[i].d;
    check_reach();
    return ordered_stats(d, pairs.data(), m, k, radius, codes, inverse);
}

std::vector<NeighborhoodStats> collect_neighborhood_stats(std::span<const Point3> targets,
                                                          std::span<const SampleRecord> samples, std::uint64_t k,
                                                          double radius, const Anisotropy* anisotropy) {
    std::vector<NeighborhoodStats> out(targets.size());
    NeighborhoodIndex(samples, anisotropy).stats(targets, k, radius, out);
    return out;
}

struct NeighborhoodIndex::Scratch {
    std::vector<KdHit> hits;
    std::vector<NeighborCandidate> candidates;
    std::vector<std::uint32_t> codes;
    std::vector<double> dist, inverse;
    std::vector<Pair> pairs;
};

Point3 NeighborhoodIndex::to_frame(const Point3& p) const {
    if (!anisotropy_) return p;
    return mat_vec(frame_, sub(p, origin_));
}

NeighborhoodIndex::NeighborhoodIndex(std::span<const SampleRecord> samples, const Anisotropy* anisotropy)
    : samples_(samples), anisotropy_(anisotropy) {
    {
        std::vector<std::uint32_t> codes;
        for (const SampleRecord& s : samples)
            if (s.hole)
                codes.push_back(*s.hole);
            else
                ++all_holes_;
        all_holes_ += distinct_count(codes);
    }
    if (samples.empty()) return;
    if (anisotropy) {
        frame_ = anisotropy->scaled_rotation();
        origin_ = samples[0].point();
        frame_norm_ = neighborhood_norm_inf(frame_);
    }
    std::vector<double> xyz;
    xyz.reserve(3 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Point3 p = samples[i].point();
        const Point3 f = to_frame(p);
        if (!all_finite(p) || !all_finite(f)) return;
        reach_ = std::max(reach_, neighborhood_max_abs(sub(p, origin_)));
        for (int a = 0; a < 3; ++a) {
            box_lo_[a] = i == 0 ? f[a] : std::min(box_lo_[a], f[a]);
            box_hi_[a] = i == 0 ? f[a] : std::max(box_hi_[a], f[a]);
            xyz.push_back(f[a]);
        }
    }
    // The margins below are relative to this scale; far outside a sane range the plain scan is kept.
    const double scale = frame_norm_ * reach_;
    if (!(scale >= 1e-100 && scale <= 1e100)) return;
    tree_.emplace(xyz);
}

void NeighborhoodIndex::stats(std::span<const Point3> targets, std::uint64_t k, double radius,
                              std::span<NeighborhoodStats> out) const {
    if (!(radius >= 0)) throw EstimationError::invalid_parameters("radius must not be negative or NaN");
    if (out.size() != targets.size()) throw InternalFault("one record per target");
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size(), 64), [&](const auto& range) {
        Scratch scratch;
        for (std::size_t i = range.begin(); i < range.end(); ++i) out[i] = stats_at(targets[i], k, radius, scratch);
    });
}

NeighborhoodStats NeighborhoodIndex::stats_at(const Point3& target, std::uint64_t k, double radius,
                                              Scratch& s) const {
    if (samples_.empty() || k == 0) return empty_stats();
    const Point3 ft = to_frame(target);
    if (!tree_ || !all_finite(target) || !all_finite(ft))
        return neighborhood_stats_at(target, samples_, k, radius, anisotropy_);
    // The tree's frame distance and the measured one differ by rounding of a few units in the last
    // place of the coordinates' scale; delta bounds that with a wide margin.
    const double delta = 1e-12 * frame_norm_ * (reach_ + neighborhood_max_abs(sub(target, origin_)));
    // So far away that distances could overflow: measured one by one, as they always were.
    if (!(delta <= 1e88)) return neighborhood_stats_at(target, samples_, k, radius, anisotropy_);
    const std::size_t n = samples_.size();
    const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
    const double q[3] = {ft[0], ft[1], ft[2]};
    tree_->nearest(q, c, s.hits);
    // Any c samples bound the c-th measured distance: every sample of the c nearest lies within
    // that bound plus delta, in the tree's frame within one more delta.
    const double knn_reach = std::sqrt(s.hits.back().d2) + 2 * delta;
    double far = 0;
    for (int a = 0; a < 3; ++a) {
        const double m = std::max(std::abs(ft[a] - box_lo_[a]), std::abs(ft[a] - box_hi_[a]));
        far += m * m;
    }
    const bool all_within = std::sqrt(far) * (1 + 1e-12) + delta <= radius;
    const double reach = all_within ? knn_reach : std::max(knn_reach, radius + delta);
    // In any order: the order below is a total one.
    tree_->within_unordered(q, square_up(reach), s.hits);
    auto& cand = s.candidates;
    cand.clear();
    for (const KdHit& h : s.hits) cand.push_back({distance(target, samples_[h.index].point(), anisotropy_), h.index});

    NeighborhoodStats st;
    if (all_within) {
        st.n_within = n;
        st.n_holes = all_holes_;
    } else {
        s.codes.clear();
        std::uint64_t within = 0, without = 0;
        for (const NeighborCandidate& e : cand) {
            if (!(e.d <= radius)) continue;
            ++within;
            if (const auto& h = samples_[e.index].hole)
                s.codes.push_back(*h);
            else
                ++without;
        }
        st.n_within = within;
        st.n_holes = without + distinct_count(s.codes);
    }
    const std::size_t m = std::min(c, cand.size());
    std::partial_sort(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(m), cand.end(), candidate_before);
    s.dist.resize(m);
    s.pairs.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        const SampleRecord& r = samples_[cand[i].index];
        s.dist[i] = cand[i].d;
        s.pairs[i] = {cand[i].d, r.value, r.hole};
    }
    nearest_stats(s.dist.data(), s.pairs.data(), m, s.inverse, st);
    return st;
}

std::vector<double> hole_distance(std::span<const Point3> targets, std::span<const Point3> samples,
                                  std::span<const std::uint32_t> holes, std::span<const std::uint64_t> counts,
                                  double radius, const Anisotropy* anisotropy) {
    if (holes.size() != samples.size()) throw EstimationError::invalid_parameters("one hole per sample");
    for (std::uint64_t n : counts)
        if (n == 0) throw EstimationError::invalid_parameters("n must be at least 1");
    if (!(radius > 0)) throw EstimationError::invalid_parameters("radius must be positive");
    std::vector<std::uint32_t> distinct(holes.begin(), holes.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::uint32_t> hole_number(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        hole_number[i] = static_cast<std::uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), holes[i]) -
                                                    distinct.begin());
    const std::uint64_t largest = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    const std::size_t k = counts.size();
    std::vector<double> rows(targets.size() * k);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size()), [&](const auto& range) {
        std::vector<double> best(distinct.size());
        std::vector<double> reach;
        // sums[q]: the first q distances added in order, so that every count's mean is one division
        // and the same sum a loop over them would give.
        std::vector<double> sums;
        for (std::size_t t = range.begin(); t < range.end(); ++t) {
            std::fill(best.begin(), best.end(), kNeighborhoodInf);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const double d = distance(targets[t], samples[i], anisotropy);
                if (d <= radius && d < best[hole_number[i]]) best[hole_number[i]] = d;
            }
            reach.clear();
            for (double d : best)
                if (std::isfinite(d)) reach.push_back(d);
            if (reach.size() > largest) {
                std::nth_element(reach.begin(), reach.begin() + static_cast<std::ptrdiff_t>(largest), reach.end());
                reach.resize(largest);
            }
            std::sort(reach.begin(), reach.end());
            sums.assign(1, 0.0);
            for (double d : reach) sums.push_back(sums.back() + d);
            double* row = rows.data() + t * k;
            for (std::size_t j = 0; j < k; ++j) {
                const std::uint64_t n = counts[j];
                row[j] = reach.size() < n ? kNeighborhoodInf : sums[n] / static_cast<double>(n);
            }
        }
    });
    return rows;
}

}  // namespace orvanta::estimation
