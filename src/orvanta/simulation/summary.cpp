/*
 * Reduces a run of realizations, handed over one at a time, to per-row and per-realization
 * statistics. Construction checks the options, the first realization fixes the row count and
 * allocates the per-row sums, and finishing turns those sums into means, variances and
 * exceedances. Values are held whole just for quantiles, precision and kept realizations.
 * Finishing demands the promised number of realizations and moves the result out, so an
 * accumulator serves one run.
 */
#include "orvanta/simulation/summary.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "orvanta/base/error.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

namespace {

// Room reserved ahead for per-realization lists: n comes from the user, so it only guides the
// reservation up to a bounded size and never forces it.
std::size_t reserve_for(std::uint64_t n) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 17));
}

}  // namespace

bool KeepSelection::contains(std::uint64_t index) const {
    switch (kind) {
        case Kind::None:
            return false;
        case Kind::All:
            return true;
        case Kind::Indices:
            return std::find(indices.begin(), indices.end(), index) != indices.end();
    }
    return false;
}

// Reports the first offending index in the user's order. With n = 6 and the list {5, 2, 5}, seen
// grows to {5}, then {2, 5}, and the second 5 is found there by binary search.
void validate_keep_indices(const KeepSelection& keep, std::uint64_t n) {
    if (keep.kind != KeepSelection::Kind::Indices) return;
    std::vector<std::uint64_t> seen;
    for (std::uint64_t k : keep.indices) {
        if (k >= n)
            throw SimulationError::invalid_parameters("keep lists realization " + std::to_string(k) +
                                                      ", but there are " + std::to_string(n) +
                                                      "; indices start at 0");
        const auto at = std::lower_bound(seen.begin(), seen.end(), k);
        if (at != seen.end() && *at == k)
            throw SimulationError::invalid_parameters("keep lists realization " + std::to_string(k) +
                                                      " twice");
        seen.insert(at, k);
    }
}

// Gives the kept indices in the half-open range [start, end), ascending whatever the order listed:
// {7, 2, 4} over [2, 7) gives {2, 4}.
std::vector<std::uint64_t> select_kept_realization_indices(const KeepSelection& keep, std::uint64_t start,
                                                           std::uint64_t end) {
    std::vector<std::uint64_t> out;
    switch (keep.kind) {
        case KeepSelection::Kind::None:
            break;
        case KeepSelection::Kind::All:
            if (end > start) {
                // One index per realization of the range, checked before the list grows to it.
                const std::uint64_t count = end - start;
                // The byte count saturates instead of wrapping, so a huge range cannot reach the
                // memory check as a small number.
                check_working_memory(count > UINT64_MAX / 8 ? UINT64_MAX : count * 8,
                                     "keeping all " + std::to_string(count) + " realizations");
                out.reserve(static_cast<std::size_t>(count));
                for (std::uint64_t i = start; i < end; ++i) out.push_back(i);
            }
            break;
        case KeepSelection::Kind::Indices:
            // Walking the listed indices rather than the range keeps a huge range cheap.
            for (std::uint64_t k : keep.indices)
                if (k >= start && k < end) out.push_back(k);
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
            break;
    }
    return out;
}

std::vector<std::uint64_t> kept_realization_indices(const KeepSelection& keep, std::uint64_t n) {
    return select_kept_realization_indices(keep, 0, n);
}

// Interpolates at position h = (n - 1)·p. For {10, 20, 40} and p = 0.75, h is 1.5, so the result
// lies halfway between 20 and 40, at 30. An empty sample gives NaN, and p is clamped to [0, 1].
double sorted_sample_quantile(const std::vector<double>& s, double p) {
    const std::size_t n = s.size();
    if (n == 0) return std::nan("");
    if (n == 1) return s[0];
    const double q = std::clamp(p, 0.0, 1.0);
    const double h = static_cast<double>(n - 1) * q;
    const double lo = std::floor(h), hi = std::ceil(h);
    const auto l = static_cast<std::size_t>(lo), u = static_cast<std::size_t>(hi);
    // A whole position returns its element untouched; interpolating with f = 0 would turn an
    // infinite value into NaN through 0 times infinity.
    if (l == u) return s[l];
    const double f = h - lo;
    return f * s[u] + (1 - f) * s[l];
}

void check_grade_tonnage_inputs(std::span<const double> cutoffs, std::span<const double> tonnes) {
    const bool nan_cutoff =
        std::any_of(cutoffs.begin(), cutoffs.end(), [](double g) { return std::isnan(g); });
    // Written as a negation so that NaN, which fails the comparison, is refused along with
    // negative tonnes.
    const bool bad_tonnes = std::any_of(tonnes.begin(), tonnes.end(), [](double t) { return !(t >= 0); });
    if (nan_cutoff || bad_tonnes)
        throw SimulationError::invalid_parameters("cutoffs must not be NaN and tonnes must be non-negative");
}

void check_summary_options(const SummaryOptions& options, std::uint64_t n) {
    validate_keep_indices(options.keep, n);
    for (double q : options.quantiles)
        if (!(q >= 0 && q <= 1)) throw SimulationError::invalid_parameters("quantiles must be in [0, 1]");
    for (double r : options.tolerances)
        if (!std::isfinite(r) || r < 0)
            throw SimulationError::invalid_parameters("tolerances must be finite and non-negative");
    // No value is at or above a NaN cutoff: its probability would read 0 whatever was simulated.
    check_grade_tonnage_inputs(options.cutoffs, {});
    if (options.grade_tonnage_cutoffs) {
        check_grade_tonnage_inputs(*options.grade_tonnage_cutoffs, options.tonnes);
        if (options.categories && options.categories->size() != options.tonnes.size())
            throw SimulationError::invalid_parameters("one category per target");
    }
}

// Moves options into options_ last, since the lines before still read its lists. The levels are
// copied into the result so that it names what its values belong to.
SummaryAccumulator::SummaryAccumulator(std::uint64_t n, SummaryOptions options) : n_(n) {
    check_summary_options(options, n);
    if (options.grade_tonnage_cutoffs) {
        TonnageMeta meta;
        if (options.categories) {
            for (const auto& c : *options.categories)
                if (c) meta.groups.push_back(*c);
            std::sort(meta.groups.begin(), meta.groups.end());
            meta.groups.erase(std::unique(meta.groups.begin(), meta.groups.end()), meta.groups.end());
        }
        // Appended after the sort, because an empty optional compares less than a code and would
        // move to the front. Categories {3, none, 1, 3} thus give groups {1, 3, none}.
        meta.groups.push_back(std::nullopt);
        meta.names = options.category_names;
        meta.cutoffs = *options.grade_tonnage_cutoffs;
        const std::size_t g = meta.cutoffs.size();
        meta.tonnage.assign(meta.groups.size(), std::vector<std::vector<double>>(g));
        meta.metal.assign(meta.groups.size(), std::vector<std::vector<double>>(g));
        for (auto* side : {&meta.tonnage, &meta.metal})
            for (auto& curve : *side)
                for (auto& list : curve) list.reserve(reserve_for(n));
        out_.grade_tonnage = std::move(meta);
    }
    out_.cutoffs = options.cutoffs;
    out_.quantiles = options.quantiles;
    out_.tolerances = options.tolerances;
    out_.realization_mean.reserve(reserve_for(n));
    out_.realization_above.assign(options.cutoffs.size(), {});
    for (auto& list : out_.realization_above) list.reserve(reserve_for(n));
    // Ascending, like the order in which add_realization stores whole realizations, so entry i of
    // kept names entry i of realizations.
    out_.kept = kept_realization_indices(options.keep, n);
    out_.n = n;
    count_above_.assign(options.cutoffs.size(), {});
    sum_above_.assign(options.cutoffs.size(), {});
    options_ = std::move(options);
}

// Folds one realization into the running figures. Taking x by value lets a kept realization be
// moved into the result at the end.
void SummaryAccumulator::add_realization(std::vector<double> x) {
    const std::uint64_t t = x.size();
    if (targets_ && *targets_ != t)
        throw SimulationError::invalid_parameters("realizations differ in length");
    // Quantiles and precision need a row's values together, the latter because the final mean is
    // not known earlier.
    const bool store = !options_.quantiles.empty() || !options_.tolerances.empty();
    if (!targets_) {
        if (store) {
            // Every value of the run is held until the end: n x T doubles, checked before the first.
            std::uint64_t bytes = 0;
            if (__builtin_mul_overflow(n_, t, &bytes) ||
                __builtin_mul_overflow(bytes, std::uint64_t{8}, &bytes))
                throw SimulationError::invalid_parameters(
                    "quantiles and tolerances of " + std::to_string(n_) + " realizations of " +
                    std::to_string(t) + " rows need more memory than exists");
            check_working_memory(bytes, "keeping " + std::to_string(n_) + " realizations of " +
                                            std::to_string(t) + " rows for quantiles and tolerances");
            store_.reserve(static_cast<std::size_t>(bytes / 8));
        }
        targets_ = t;
        mean_.assign(t, 0.0);
        sq_.assign(t, 0.0);
        for (auto& c : count_above_) c.assign(t, 0);
        for (auto& s : sum_above_) s.assign(t, 0.0);
    }
    const double m = count_ + 1;
    count_ = m;
    // Running mean and sum of squared deviations; the second factor must use the mean just
    // updated. For values 2, 4, 9 the mean goes 2, 3, 5 and sq_ goes 0, 2, 26, the last step
    // adding 6·4.
    for (std::size_t i = 0; i < t; ++i) {
        const double d = x[i] - mean_[i];
        mean_[i] = mean_[i] + d / m;
        sq_[i] = sq_[i] + d * (x[i] - mean_[i]);
    }
    // With no rows the divisor is 1, so the mean and shares come out 0 rather than 0/0.
    const double per = static_cast<double>(std::max<std::uint64_t>(t, 1));
    for (std::size_t c = 0; c < options_.cutoffs.size(); ++c) {
        const double cut = options_.cutoffs[c];
        std::uint64_t above = 0;
        // A value equal to the cutoff counts as above. NaN fails the comparison, yet its row stays
        // in the divisor.
        for (std::size_t i = 0; i < t; ++i)
            if (x[i] >= cut) {
                ++count_above_[c][i];
                sum_above_[c][i] += x[i];
                ++above;
            }
        out_.realization_above[c].push_back(static_cast<double>(above) / per);
    }
    if (out_.grade_tonnage) {
        TonnageMeta& meta = *out_.grade_tonnage;
        if (options_.tonnes.size() != t)
            throw SimulationError::invalid_parameters(std::to_string(options_.tonnes.size()) +
                                                      " tonnes for " + std::to_string(t) + " targets");
        // Both sums are flat tables with g cutoffs per curve. With groups {1, 3, none} and g = 2,
        // a row of category 3 adds to entries 2 and 3 of its own curve and to 4 and 5 of the
        // all-rows curve.
        const std::size_t curves = meta.groups.size(), g = meta.cutoffs.size();
        std::vector<double> tonnage(curves * g, 0.0), metal(curves * g, 0.0);
        const std::size_t all = curves - 1;
        for (std::size_t j = 0; j < t; ++j) {
            std::optional<std::size_t> own;
            if (options_.categories && (*options_.categories)[j]) {
                // The search stops short of the final all-rows entry, whose empty value would
                // break the ascending order. The code is certain to be found, as the groups were
                // built from these same categories.
                const auto it =
                    std::lower_bound(meta.groups.begin(), meta.groups.end() - 1, (*options_.categories)[j]);
                own = static_cast<std::size_t>(it - meta.groups.begin());
            }
            const double tj = options_.tonnes[j];
            for (std::size_t k = 0; k < g; ++k)
                if (x[j] >= meta.cutoffs[k]) {
                    tonnage[all * g + k] += tj;
                    metal[all * g + k] += tj * x[j];
                    if (own) {
                        tonnage[*own * g + k] += tj;
                        metal[*own * g + k] += tj * x[j];
                    }
                }
        }
        for (std::size_t c = 0; c < curves; ++c)
            for (std::size_t k = 0; k < g; ++k) {
                meta.tonnage[c][k].push_back(tonnage[c * g + k]);
                meta.metal[c][k].push_back(metal[c * g + k]);
            }
    }
    double sum = 0.0;
    for (double v : x) sum += v;
    out_.realization_mean.push_back(sum / per);
    // Row i of realization k lands at k·t + i, where finish looks for it.
    if (store) store_.insert(store_.end(), x.begin(), x.end());
    const std::uint64_t index = added_++;
    if (options_.keep.contains(index)) out_.realizations.push_back(std::move(x));
}

ContinuousSummaryData SummaryAccumulator::finish() && {
    // The quantiles read realizations 0 to n - 1 and the precision divides by n.
    if (added_ != n_)
        throw InternalFault("a summary finished after " + std::to_string(added_) + " of " +
                            std::to_string(n_) + " realizations");
    const std::uint64_t t = targets_.value_or(0);
    const double m = count_;
    out_.variance.resize(t);
    // Divides by n, not n - 1: the values 2, 4, 9 give 26 / 3.
    for (std::size_t i = 0; i < t; ++i) out_.variance[i] = sq_[i] / m;
    out_.mean = std::move(mean_);
    for (std::size_t c = 0; c < options_.cutoffs.size(); ++c) {
        std::vector<double> p(t), a(t);
        for (std::size_t i = 0; i < t; ++i) {
            p[i] = count_above_[c][i] / m;
            // A row that no realization lifted to the cutoff has no mean above it, so it gets NaN
            // while its probability is 0.
            a[i] = count_above_[c][i] == 0 ? std::nan("") : sum_above_[c][i] / count_above_[c][i];
        }
        out_.probability_above.push_back(std::move(p));
        out_.mean_above.push_back(std::move(a));
    }
    const std::size_t nq = options_.quantiles.size(), nt = options_.tolerances.size();
    if (nq + nt > 0) {
        out_.quantile_values.assign(nq, std::vector<double>(t));
        out_.precision.assign(nt, std::vector<double>(t));
        // Tasks share store_ for reading and write just the entries of their own rows, so no lock
        // is needed.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, t, 256), [&](const auto& r) {
            std::vector<double> s(n_);
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                // Gathers one row by stepping t values at a time: with t = 3, row 1 comes from
                // entries 1, 4, 7.
                for (std::uint64_t k = 0; k < n_; ++k) s[k] = store_[k * t + i];
                // Plain < is no valid sort order once NaN is among the values, hence the total
                // order.
                std::stable_sort(s.begin(), s.end(), total_order_less);
                for (std::size_t q = 0; q < nq; ++q)
                    out_.quantile_values[q][i] = sorted_sample_quantile(s, options_.quantiles[q]);
                const double mu = out_.mean[i];
                for (std::size_t k = 0; k < nt; ++k) {
                    // The tolerance is relative to the mean, so a mean of 0 would leave a band of
                    // no width and gets NaN instead.
                    if (mu == 0 || std::isnan(mu)) {
                        out_.precision[k][i] = std::nan("");
                        continue;
                    }
                    // Values 16, 18, 22, 24 have mean 20; a tolerance of 0.15 accepts 17 to 23, so
                    // 2 of 4 lie within and the precision is 0.5.
                    const double tol = std::fabs(mu) * options_.tolerances[k];
                    std::uint64_t within = 0;
                    for (double v : s)
                        if (std::fabs(v - mu) <= tol) ++within;
                    out_.precision[k][i] = static_cast<double>(within) / static_cast<double>(n_);
                }
            }
        });
    }
    return std::move(out_);
}

}  // namespace orvanta::simulation
