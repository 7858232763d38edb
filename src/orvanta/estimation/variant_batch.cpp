/*
 * Estimates indicator, Gaussian and categorical distributions at many targets, and cross-validates
 * the same models. A target goes through one path: gather its neighbours into the thread's
 * scratch, krige them, then summarise or correct the raw values into an outcome. The *_each
 * functions hand outcomes to a callback as they come, and the *_batch forms beside them collect
 * those into a vector. Indicator models with several variograms take a separate route that queues
 * systems on one solver per threshold and summarises once the answers are in. A target that cannot
 * be estimated yields an empty optional.
 */
#include "orvanta/estimation/variant_batch.hpp"

#include <algorithm>
#include <limits>

#include "orvanta/estimation/pass_driver.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kVariantBatchInf = std::numeric_limits<double>::infinity();

// Returns a reference, so the empty case needs a static object that outlives the call. For a
// non-null variogram the reference is tied to that variogram.
const std::optional<Anisotropy>& variant_batch_fallback_of(const Variogram* v) {
    static const std::optional<Anisotropy> none;
    return v ? v->anisotropy() : none;
}

// The records are already the chosen neighbours, so their full count and an infinite distance are
// passed to keep from narrowing them again.
NeighborhoodStats stats_of(const Point3& t, std::span<const SampleRecord> records) {
    return neighborhood_stats_at(t, records, records.size(), kVariantBatchInf, nullptr);
}

// Runs `step(context, j, t, solver)` over the targets. Steps that solve one system per target solve
// it on their worker's solver, made for `solving` (none when null, as under a local field, whose
// variogram turns at every target); the solves are immediate, so nothing is delivered later.
template <class R, class Step>
VariantResults<R> run(const VariantTargets& r, const Variogram* solving, Step&& step) {
    return predict_passes_with_solver<R>(r.passes, r.order, r.targets, r.domains, r.field, r.samples,
                                         variant_batch_fallback_of(r.orienting), r.field ? nullptr : solving,
                                         std::forward<Step>(step), [](R&, KrigingResult&&) {});
}
// The same, each outcome handed to `keep` as it comes.
template <class R, class Step>
void run_each(const VariantTargets& r, const Variogram* solving, Step&& step, const KeepOutcome<R>& keep) {
    predict_passes_with_solver_each<R>(r.passes, r.order, r.targets, r.domains, r.field, r.samples,
                                       variant_batch_fallback_of(r.orienting), r.field ? nullptr : solving,
                                       std::forward<Step>(step), [](R&, KrigingResult&&) {}, keep, r.chunk);
}

// Collects a streaming run into a vector. `k` is the position in the result and `p` the pass that
// produced the outcome. The vector has its full size beforehand, so outcomes may come in any
// order, and a position never handed over stays as constructed. `n` must exceed every `k`, which
// is why callers pass the length of the target order.
template <class R>
VariantResults<R> gathered(std::size_t n, const std::function<void(const KeepOutcome<R>&)>& each) {
    VariantResults<R> results(n);
    each([&](std::size_t k, std::uint64_t p, R&& o) { results[k] = PassResult<R>{p, std::move(o)}; });
    return results;
}

// A view, not a copy: the vector must outlive the span. No offsets stays distinct from an empty
// list of them.
std::optional<std::span<const Point3>> offsets_of(const std::optional<std::vector<Point3>>& o) {
    if (!o) return std::nullopt;
    return std::span<const Point3>(*o);
}

}  // namespace

// The middle entry by position, not by any property of the variograms; with 4 entries it is index
// 2. The pointer refers into the caller's span and is null when that is empty.
const Variogram* median_variogram(std::span<const Variogram> variograms) {
    return variograms.empty() ? nullptr : &variograms[variograms.size() / 2];
}

namespace {

// The positions of `chosen` (distinct sample indices below `total`) in ascending sample order: by a
// scan of all samples when the neighbours are a large share of them, else by sorting.
void sample_order(std::span<const std::uint32_t> chosen, std::size_t total, std::vector<std::uint32_t>& out) {
    const std::size_t n = chosen.size();
    out.resize(n);
    // The scan costs time in proportion to `total`, so it is taken only up to four samples per
    // neighbour. For chosen {7, 2, 5} and total 10, 10 <= 12 holds; slots 7, 2 and 5 get 1, 2 and
    // 3, and reading the slots upwards gives out = {1, 2, 0}.
    if (n > 0 && total <= 4 * n) {
        thread_local std::vector<std::uint32_t> slot;  // position + 1 of each sample chosen, else 0
        // The buffer keeps its memory between calls on a thread, so marks of the previous target
        // must be cleared.
        slot.assign(total, 0);
        bool inside = true;
        for (std::size_t i = 0; i < n && inside; ++i) {
            // An index at or past `total` has no slot; the loop stops and the sort below takes
            // over.
            inside = chosen[i] < total;
            if (inside) slot[chosen[i]] = static_cast<std::uint32_t>(i + 1);
        }
        std::size_t k = 0;
        for (std::uint32_t p : slot)
            if (p && k < n) out[k++] = p - 1;
        // A duplicate index overwrites its own slot, so fewer than n positions come out and the
        // scan result is discarded for the sort.
        if (inside && k == n) return;
    }
    thread_local std::vector<std::uint64_t> keyed;  // sample << 32 | position
    keyed.resize(n);
    // With the sample in the high half, plain integer order sorts by sample first and by position
    // among equals. For {7, 2, 5} the sorted keys carry positions 1, 2, 0 in their low halves.
    for (std::size_t i = 0; i < n; ++i) keyed[i] = std::uint64_t{chosen[i]} << 32 | i;
    std::sort(keyed.begin(), keyed.end());
    // The narrowing cast drops the sample and keeps the position.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(keyed[i]);
}

// Below this many neighbours a fresh solve of each threshold costs less than a solver meeting a new
// set, which is what a moving neighbourhood mostly gives it; such targets keep the fresh solve.
constexpr std::size_t kSolversFrom = 24;

// A target's kriged indicators while the solvers of its thresholds still hold some of them.
struct KrigedIndicators {
    // One value per threshold, in threshold order; filled as answers arrive, or all at once when
    // solved the general way.
    std::vector<double> raw;
    NeighborhoodStats stats;
    std::size_t delivered = 0;  // thresholds the solvers have answered
    bool general = false;       // solved the general way: what the solvers deliver for it is passed over
};

// One variogram per threshold at point targets without a local field: each threshold's systems go to
// a solver of its own variogram, which factors a neighbour set once and solves the targets meeting it
// in batches, the estimate formed from the solved data rather than from weights. A target with few
// neighbours, or one any solver declines, is solved the general way, which reports its error.
void indicator_predict_per_threshold(const VariantTargets& r, const IndicatorContext& c,
                                     const KeepOutcome<DistributionOutcome>& keep) {
    const std::span<const Variogram> variograms = c.model.variograms;
    const std::size_t count = variograms.size();
    const bool simple = c.model.simple;
    // Lives outside the callback so that what it holds for a pass outlasts a single call of it.
    PassFactors factors;
    run_passes_each<DistributionOutcome>(
        r.passes, r.order, r.targets, r.domains, nullptr, r.samples, variant_batch_fallback_of(r.orienting),
        [&](const PassContext& pc, std::span<const Point3> points,
            std::span<std::optional<DistributionOutcome>> out) {
            // One slot per point of this call. A slot stays empty when no neighbours were gathered
            // or the general solve failed, and the later steps skip it.
            std::vector<std::optional<KrigedIndicators>> kriged(points.size());
            for_each_with_solvers(
                points.size(), variograms,
                [&](std::size_t j, std::span<KrigingSolver> solvers) {
                    const Point3& t = points[j];
                    // Must come first: it fills the thread's scratch, from which the records and
                    // their sample indices are read below.
                    if (!gather_neighbors(pc, j, t, r.samples)) return;
                    const auto& records = target_scratch().records;
                    KrigedIndicators k;
                    k.stats = stats_of(t, records);
                    // 23 neighbours go straight to the general solve, 24 are offered to the
                    // solvers.
                    bool queued = records.size() >= kSolversFrom;
                    if (queued) {
                        // The neighbours carry the threshold's indicators as their values. They go
                        // in sample order rather than by distance: a set met again then comes in the
                        // order the solvers saw last, which they match without looking each one up
                        // (no result depends on the order).
                        thread_local SampleRecords coded;
                        thread_local std::vector<std::uint32_t> rank;  // positions in sample order
                        thread_local std::vector<double> z;
                        const std::size_t n = records.size();
                        const auto& chosen = target_scratch().search.out;
                        // The indices describe the records one to one only when the counts agree.
                        // Otherwise the records keep the order they came in, which is just as
                        // valid.
                        if (chosen.size() == n) {
                            sample_order(chosen, r.samples.size(), rank);
                        } else {
                            rank.resize(n);
                            for (std::size_t i = 0; i < n; ++i) rank[i] = static_cast<std::uint32_t>(i);
                        }
                        coded.resize(n);
                        z.resize(n);
                        for (std::size_t i = 0; i < n; ++i) {
                            coded[i] = records[rank[i]];
                            // The loop over thresholds overwrites coded[i].value, so the measured
                            // value is kept apart; coding an already coded value would spoil every
                            // threshold after the first.
                            z[i] = coded[i].value;
                        }
                        k.raw.assign(count, 0.0);
                        // Stops at the first solver that declines. Earlier thresholds may already
                        // be queued by then and will still be answered, which is why the target is
                        // then marked general.
                        for (std::size_t s = 0; s < count && queued; ++s) {
                            const double threshold = c.model.thresholds[s];
                            for (std::size_t i = 0; i < n; ++i) coded[i].value = indicator_of(z[i], threshold);
                            KrigingRequest request;
                            request.target = t;
                            request.neighbors = coded;
                            // Simple kriging takes the threshold's global proportion as its known
                            // mean and so needs no drift; ordinary kriging treats the mean as an
                            // unknown constant, hence the constant drift.
                            request.kind = simple ? Kind::simple(c.global.global_cdf[s]) : Kind::ordinary();
                            request.drift = simple ? DriftKind::None : DriftKind::Constant;
                            // Only the estimate is read on delivery, so the weights are not asked
                            // for.
                            request.weights = false;
                            queued = solvers[s].queue(j, request);
                        }
                    }
                    if (!queued) {
                        // Solves all thresholds of the target at once from the original records,
                        // not the coded copies. This also replaces the zeros set up for queued
                        // answers.
                        auto raw = krige_indicators_at_target(c.model, t, records, c.global.global_cdf,
                                                              std::nullopt, std::nullopt);
                        if (!raw) return;
                        k.raw = std::move(*raw);
                        k.general = true;
                    }
                    // Answers that find an empty slot are dropped, so the answers for j must be
                    // delivered after this assignment.
                    kriged[j] = std::move(k);
                },
                [&](std::size_t j, std::size_t s, KrigingResult&& result) {
                    if (!kriged[j] || kriged[j]->general) return;
                    // Stored by threshold index, so the solvers may answer in any order.
                    kriged[j]->raw[s] = result.estimate;
                    ++kriged[j]->delivered;
                },
                factors.of(pc.pass, count));
            // A second sweep, because a distribution needs the values of all thresholds together,
            // and those come from different solvers. With 5 thresholds a queued target is
            // summarised only when delivered has reached 5; a general one is complete from the
            // start. Each j writes its own slot of out.
            for_each_parallel(points.size(), [&](std::size_t j) {
                // A target some solver lost (a failed allocation) reads as unestimated.
                if (!kriged[j] || (!kriged[j]->general && kriged[j]->delivered != count)) return;
                DistributionOutcome o;
                o.stats = kriged[j]->stats;
                o.distribution = summarize_distribution(kriged[j]->raw, c.model, c.global, c.cutoffs, c.quantiles);
                out[j] = std::move(o);
            });
        },
        keep, r.chunk);
}

}  // namespace

void indicator_predict_each(const VariantTargets& r, const IndicatorContext& c,
                            const KeepOutcome<DistributionOutcome>& keep) {
    // The per-threshold route handles neither offsets nor a local field, and gains nothing with
    // one variogram, so each of these cases stays with the target-by-target path below.
    if (c.model.variograms.size() > 1 && !c.offsets && !r.field) return indicator_predict_per_threshold(r, c, keep);
    // With offsets no solver is made, and the kriging call receives a null one.
    const Variogram* solving = c.offsets ? nullptr : single_variogram(c.model.variograms);
    run_each<DistributionOutcome>(r, solving, [&](const PassContext& pc, std::size_t j, const Point3& t,
                                                  KrigingSolver* solver) -> std::optional<DistributionOutcome> {
        const auto local = gather_neighbors(pc, j, t, r.samples);
        if (!local) return std::nullopt;
        const auto& records = target_scratch().records;
        // The local result of the gathering is passed on, so the kriging uses the same local
        // setting as the neighbour search did.
        const auto raw = krige_indicators_at_target(c.model, t, records, c.global.global_cdf, *local,
                                                    offsets_of(c.offsets), solver);
        if (!raw) return std::nullopt;
        DistributionOutcome out;
        out.stats = stats_of(t, records);
        out.distribution = summarize_distribution(*raw, c.model, c.global, c.cutoffs, c.quantiles);
        return out;
    }, keep);
}

VariantResults<DistributionOutcome> indicator_predict_batch(const VariantTargets& r, const IndicatorContext& c) {
    return gathered<DistributionOutcome>(r.order.size(), [&](const auto& keep) { indicator_predict_each(r, c, keep); });
}

// Kriges the Gaussian scores once per target and derives cutoffs and quantiles from the result
// through the score table. With a single variogram there is one system per target, or one per
// offset set, so no per-threshold route is needed.
void multigaussian_predict_each(const VariantTargets& r, const MultigaussianContext& c,
                                const KeepOutcome<DistributionOutcome>& keep) {
    const Variogram* solving = c.offsets ? nullptr : &c.variogram;
    run_each<DistributionOutcome>(r, solving, [&](const PassContext& pc, std::size_t j, const Point3& t,
                                                  KrigingSolver* solver) -> std::optional<DistributionOutcome> {
        const auto local = gather_neighbors(pc, j, t, r.samples);
        if (!local) return std::nullopt;
        const auto& records = target_scratch().records;
        DistributionOutcome out;
        out.stats = stats_of(t, records);
        const auto pairs = krige_gaussian_at_target(c.variogram, t, records, offsets_of(c.offsets), *local, solver);
        // A failed solve discards the statistics already taken, so an outcome never holds
        // statistics without a distribution.
        if (!pairs) return std::nullopt;
        out.distribution = summarize_multigaussian_target(c.table, *pairs, c.cutoffs, c.quantiles);
        return out;
    }, keep);
}

VariantResults<DistributionOutcome> multigaussian_predict_batch(const VariantTargets& r,
                                                                const MultigaussianContext& c) {
    return gathered<DistributionOutcome>(r.order.size(),
                                         [&](const auto& keep) { multigaussian_predict_each(r, c, keep); });
}

// Returns the kriged indicator values as they are, with no summary, order correction or
// neighbourhood statistics. Callers must therefore expect values outside 0 to 1, which kriging can
// produce.
VariantResults<std::vector<double>> indicator_panel_batch(const VariantTargets& r, const PanelContext& c) {
    const Variogram* solving = c.offsets ? nullptr : single_variogram(c.model.variograms);
    return run<std::vector<double>>(
        r, solving,
        [&](const PassContext& pc, std::size_t j, const Point3& t,
            KrigingSolver* solver) -> std::optional<std::vector<double>> {
            const auto local = gather_neighbors(pc, j, t, r.samples);
            if (!local) return std::nullopt;
            auto v = krige_indicators_at_target(c.model, t, target_scratch().records, c.proportions, *local,
                                                offsets_of(c.offsets), solver);
            if (!v) return std::nullopt;
            return std::move(*v);
        });
}

// Passes no offsets to the kriging, unlike the indicator and Gaussian runs, so the choice of
// solver depends on the variograms and the local field alone.
void categorical_predict_each(const VariantTargets& r, const CategoricalContext& c,
                              const KeepOutcome<CategoricalOutcome>& keep) {
    run_each<CategoricalOutcome>(r, single_variogram(c.model.variograms),
                                 [&](const PassContext& pc, std::size_t j, const Point3& t,
                                     KrigingSolver* solver) -> std::optional<CategoricalOutcome> {
        const auto local = gather_neighbors(pc, j, t, r.samples);
        if (!local) return std::nullopt;
        const auto& records = target_scratch().records;
        const auto v =
            krige_categories_at_target(c.model, t, records, *local, std::nullopt, c.proportions, solver);
        if (!v) return std::nullopt;
        CategoricalOutcome out;
        out.stats = stats_of(t, records);
        // Counts raw values outside 0 to 1 before they are corrected; {-0.1, 0.4, 1.2} adds 2. The
        // negated test also counts NaN, which x < 0 || x > 1 would miss.
        for (double x : *v) out.n_order_violations += !(x >= 0 && x <= 1);
        // Works from the raw values and the global proportions, and reports the size of the
        // correction beside the probabilities.
        auto [p, correction] = correct_category_probabilities(*v, c.proportions);
        out.probabilities = std::move(p);
        out.correction = correction;
        return out;
    }, keep);
}

VariantResults<CategoricalOutcome> categorical_predict_batch(const VariantTargets& r, const CategoricalContext& c) {
    return gathered<CategoricalOutcome>(r.order.size(), [&](const auto& keep) { categorical_predict_each(r, c, keep); });
}

// Kriges each held-out sample from the records the cross-validation driver supplies, without
// offsets, local field or solver. There is no orienting variogram in the arguments, so the middle
// one of the model lends its anisotropy to searches as the fallback.
VariantResults<std::vector<double>> indicator_cross_validate_batch(std::span<const Search> passes,
                                                                   std::optional<std::uint64_t> folds,
                                                                   std::span<const SampleRecord> samples,
                                                                   const IndicatorModel& model,
                                                                   std::span<const double> proportions) {
    return cross_validate_passes<std::vector<double>>(
        passes, folds, samples, variant_batch_fallback_of(median_variogram(model.variograms)),
        [&](const Point3& t, std::span<const SampleRecord> records,
            const Search&) -> std::optional<std::vector<double>> {
            auto v = krige_indicators_at_target(model, t, records, proportions, std::nullopt, std::nullopt);
            if (!v) return std::nullopt;
            return std::move(*v);
        });
}

// The variogram is a reference and cannot be null, so its anisotropy is passed directly. The
// kriged pairs are returned as they are, without the score table, which leaves any back-transform
// to the caller.
VariantResults<std::vector<std::pair<double, double>>> multigaussian_cross_validate_batch(
    std::span<const Search> passes, std::optional<std::uint64_t> folds, std::span<const SampleRecord> samples,
    const Variogram& variogram) {
    return cross_validate_passes<std::vector<std::pair<double, double>>>(
        passes, folds, samples, variogram.anisotropy(),
        [&](const Point3& t, std::span<const SampleRecord> records,
            const Search&) -> std::optional<std::vector<std::pair<double, double>>> {
            auto v = krige_gaussian_at_target(variogram, t, records, std::nullopt);
            if (!v) return std::nullopt;
            return std::move(*v);
        });
}

// Returns the raw kriged categories: unlike categorical_predict_each it neither corrects them nor
// counts those outside 0 to 1.
VariantResults<std::vector<double>> categorical_cross_validate_batch(std::span<const Search> passes,
                                                                     std::optional<std::uint64_t> folds,
                                                                     std::span<const SampleRecord> samples,
                                                                     const CategoricalModel& model,
                                                                     std::span<const double> proportions) {
    return cross_validate_passes<std::vector<double>>(
        passes, folds, samples, variant_batch_fallback_of(median_variogram(model.variograms)),
        [&](const Point3& t, std::span<const SampleRecord> records,
            const Search&) -> std::optional<std::vector<double>> {
            auto v = krige_categories_at_target(model, t, records, std::nullopt, std::nullopt, proportions);
            if (!v) return std::nullopt;
            return std::move(*v);
        });
}

}  // namespace orvanta::estimation
