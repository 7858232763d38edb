/*
 * Estimates many targets from samples, cross-validates the samples and derives declustering
 * weights. A target goes through the same steps in each case: search, sort by distance, turn the
 * neighbours into records, then estimate. These steps pass their data through the scratch from
 * target_scratch, so their order matters. Searches come as a list of passes. With a solver and a
 * tag, an estimate may only be queued, and its numbers are then filled in later. Targets that
 * cannot be estimated are returned empty, so one failure does not end the batch.
 */
#include "orvanta/estimation/batch.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "orvanta/base/error.hpp"
#include "orvanta/estimation/kriging_solver.hpp"
#include "orvanta/estimation/pass_driver.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TargetScratch& scratch() { return target_scratch(); }

// A discretization too fine for memory fails every block alike, so it is refused once up front
// instead of leaving each target unestimated.
void check_method(const Method& method) {
    // Only block estimation carries a discretization; the other methods pass without a check.
    if (const auto* b = std::get_if<methods::Block>(&method))
        if (auto e = discretization_error(b->disc)) throw std::move(*e);
}

// The result is a reference, so the case without a variogram needs an object that outlives the
// call.
const std::optional<Anisotropy>& fallback_of(const Variogram* v) {
    static const std::optional<Anisotropy> none;
    return v ? v->anisotropy() : none;
}

}  // namespace

// Estimates one target. With a tag the solver may only queue the system; the estimate returned is
// then incomplete until the solver's result is written into it. Nothing is returned when the
// search finds no usable neighbourhood or the method gives no estimate.
std::optional<TargetEstimate> predict_target(const SearchIndex& index, const Point3& t,
                                             std::optional<std::uint32_t> domain, std::span<const SampleRecord> samples,
                                             const Method& method, const Search& search, const Variogram* variogram,
                                             KrigingSolver* solver, std::optional<std::size_t> tag,
                                             bool with_neighborhood) {
    TargetScratch& s = scratch();
    // A target that reads only its estimate and variance from a search taking every sample (a unique
    // neighbourhood) needs no distance order: the solver puts the samples in an order of its own, the
    // same for every target, so it meets them as it left them and nothing is sorted or matched anew.
    // Should the solver decline the system, the target is searched and solved the ordinary way.
    if (solver && tag && variogram && !with_neighborhood && !search.calibration &&
        index.every_sample_into(t, domain, s.search)) {
        std::span<const SampleRecord> all = samples;
        const auto& hg = index.search.high_grade;
        // The full sample list can be handed over directly only if the search took all of it. A
        // domain that leaves samples out, or the Clamp mode for high grades, needs records built
        // for this target.
        if (s.search.out.size() != samples.size() || (hg && hg->mode == HighGradeMode::Clamp)) {
            index.neighbor_records_into(t, nullptr, s.search.out, samples, s.records);
            all = s.records;
        }
        try {
            // An empty result means the solver declined, and control falls through to the ordinary
            // search below.
            if (auto e = queue_estimate(method, t, all, *variogram, *solver, *tag)) return e;
        } catch (const std::bad_alloc&) {
            // An allocation failure gives up this target only. The ordinary path is not tried, and
            // the exception does not reach the other targets.
            return std::nullopt;
        }
    }
    if (index.find_neighbors_into(t, domain, std::nullopt, s.search)) return std::nullopt;
    // Sorting has to come before the records are built: records and indices then match position by
    // position, and a calibration that keeps the first n records keeps the nearest ones.
    index.order_by_distance_in_place(t, std::nullopt, s.search.out, s.search);
    index.neighbor_records_into(t, nullptr, s.search.out, samples, s.records);
    auto r = estimate_one_target(method, search, t, s.records, variogram, solver, tag, with_neighborhood);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The counterpart of predict_target for external drift. With a solver and a tag the system is
// queued, with a solver alone it is solved at once, and without a solver, or when either attempt
// fails, it is solved directly further down.
std::optional<TargetEstimate> predict_target_external_drift(const SearchIndex& index, const Point3& t,
                                                            std::optional<std::uint32_t> domain,
                                                            std::span<const SampleRecord> samples,
                                                            std::span<const std::vector<double>> sample_covariates,
                                                            std::span<const double> target_covariates,
                                                            std::uint64_t degree, const Search& search,
                                                            const Variogram& variogram, KrigingSolver* solver,
                                                            std::optional<std::size_t> tag, bool with_neighborhood) {
    TargetScratch& s = scratch();
    if (index.find_neighbors_into(t, domain, std::nullopt, s.search)) return std::nullopt;
    index.order_by_distance_in_place(t, std::nullopt, s.search.out, s.search);
    index.neighbor_records_into(t, nullptr, s.search.out, samples, s.records);
    std::vector<std::vector<double>> rows;
    rows.reserve(s.search.out.size());
    // Collects the covariate rows in the sorted order of the neighbours, so rows[i] belongs to
    // s.records[i]. An index past the rows is an inconsistency in the caller's data, not a failed
    // estimate, and is therefore thrown.
    for (std::uint32_t i : s.search.out) {
        if (i >= sample_covariates.size()) throw InternalFault("a sample has no covariate row");
        rows.push_back(sample_covariates[i]);
    }
    // The covariate values reach the calibration through external, so the method's second member
    // is left empty.
    const methods::ExternalDrift method{degree, {}};
    const ExternalDriftValues external{rows, target_covariates};
    const auto [n, outcome] =
        calibrated_neighbor_count(Method(method), search, t, s.records, &variogram, &external);
    // Records and rows are cut to the same length, which keeps each record paired with its
    // covariates.
    const auto used = std::span<const SampleRecord>(s.records).first(static_cast<std::size_t>(n));
    const auto used_rows = std::span<const std::vector<double>>(rows).first(used.size());
    TargetEstimate e;
    KrigingRequest request;
    request.target = t;
    request.neighbors = used;
    request.drift = DriftKind::Polynomial;
    request.degree = degree;
    request.covariates = used_rows;
    request.target_covariates = target_covariates;
    request.weights = with_neighborhood;
    std::optional<KrigingResult> solved;
    bool queued = false;
    if (solver && tag) {
        queued = !used.empty() && solver->queue(*tag, request);
        // NaN holds the place until the queued result is written over the whole of e.result.
        if (queued) e.result.estimate = e.result.variance = std::numeric_limits<double>::quiet_NaN();
    } else if (solver && !used.empty()) {
        solved = solver->solve(request);
    }
    // Reached without a solver, with no neighbours left, or after the solver refused or failed. A
    // queued system must not get here, or it would be solved twice.
    if (!queued && !solved) {
        // The polynomial terms come first and the covariates are appended to them. Both calls need
        // the same target and the same n neighbours.
        DriftRows drift = build_polynomial_drift(points_of(used), t, degree);
        drift = append_covariates(std::move(drift), used_rows, target_covariates);
        auto r = krige_point_with_drift(t, used, drift, variogram);
        if (!r) return std::nullopt;
        solved = std::move(*r);
    }
    if (solved) e.result = std::move(*solved);
    // The statistics depend on the chosen neighbours and not on the solution, so they can be
    // filled in while the result is still queued.
    if (with_neighborhood) {
        e.stats = neighborhood_stats_at(t, used, n, kInf, nullptr);
        for (const SampleRecord& rec : used) e.domains.push_back(rec.domain);
    }
    e.calibration = outcome;
    return e;
}

// Estimates one target with the anisotropy of field entry k, which the caller must have matched to
// t. That anisotropy shapes the search, the distance order, the records and the variogram alike,
// so the nearest samples are also the best correlated ones.
std::optional<TargetEstimate> krige_target_local_anisotropy(const SearchIndex& index, const LocalAnisotropy& located,
                                                            std::size_t k, const Point3& t,
                                                            std::optional<std::uint32_t> domain,
                                                            std::span<const SampleRecord> samples,
                                                            const Method& method, const Search& search,
                                                            const Variogram* variogram) {
    // A placeholder that is overwritten in the try block; it is declared here so that local stays
    // in scope afterwards.
    Anisotropy local = Anisotropy::make(0, 0, 0, 1, 1, 1);
    try {
        local = located.anisotropy_at(k);
    } catch (const Error&) {
        // An entry whose anisotropy cannot be made leaves only this target without an estimate.
        return std::nullopt;
    }
    TargetScratch& s = scratch();
    if (index.find_neighbors_local_anisotropy_into(t, domain, local, s.search)) return std::nullopt;
    index.order_by_distance_in_place(t, located.angles[k], s.search.out, s.search);
    index.neighbor_records_into(t, &local, s.search.out, samples, s.records);
    // Keeps the nugget and structures but replaces the variogram's own anisotropy. Without a
    // variogram an empty one is made, just to carry the local anisotropy into the estimate.
    const Variogram turned = variogram ? Variogram(variogram->nugget(), variogram->structures(), local)
                                       : Variogram(0, {}, local);
    auto r = estimate_one_target(method, search, t, s.records, &turned);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Runs the passes over the targets and hands each finished estimate to keep with its position k
// and its pass. A local field takes precedence, then external drift, and other methods use
// predict_target. Nothing is collected here, so the caller decides what stays in memory.
void estimator_predict_each(std::span<const Search> passes, std::span<const std::uint64_t> order,
                            const TargetPoints& targets,
                            const std::vector<std::optional<std::uint32_t>>* target_domains, const Method& method,
                            std::span<const std::vector<double>> target_covariates,
                            std::span<const std::vector<double>> sample_covariates,
                            std::span<const SampleRecord> samples, const Variogram* variogram,
                            const LocalAnisotropy* field, bool with_neighborhood, const KeepTargetResult& keep,
                            std::size_t chunk) {
    // Refuses an impossible method before the passes start.
    check_method(method);
    // With a field this is null even for external drift, because the branch for local anisotropy
    // is taken first and receives the method as it stands.
    const auto* external = field ? nullptr : std::get_if<methods::ExternalDrift>(&method);
    if (external && !variogram) throw InternalFault("external-drift kriging without a variogram");
    // A local field turns the variogram at every target, so its targets cannot share a solver made
    // for the model's own variogram.
    predict_passes_with_solver_each<TargetEstimate>(
        passes, order, targets, target_domains, field, samples, fallback_of(variogram), field ? nullptr : variogram,
        [&](const PassContext& c, std::size_t j, const Point3& t,
            KrigingSolver* solver) -> std::optional<TargetEstimate> {
            if (c.located)
                return krige_target_local_anisotropy(c.index, *c.located, j, t, c.domain(j), samples, method,
                                                       c.search, variogram);
            if (!external)
                return predict_target(c.index, t, c.domain(j), samples, method, c.search, variogram, solver, j,
                                      with_neighborhood);
            // The target's row: its entry of every covariate.
            std::vector<double> row;
            row.reserve(target_covariates.size());
            // Covariates are stored by column, while the kriging wants a row per target.
            // target_indices maps the pass's position j to the column entry: if it is 7, columns a
            // and b give the row {a[7], b[7]}.
            for (const auto& column : target_covariates) {
                const std::uint64_t ti = c.target_indices[j];
                if (ti >= column.size()) throw InternalFault("a target has no covariate value");
                row.push_back(column[ti]);
            }
            return predict_target_external_drift(c.index, t, c.domain(j), samples, sample_covariates, row,
                                                 external->degree, c.search, *variogram, solver, j,
                                                 with_neighborhood);
        },
        // A target whose step failed after its solve was queued (an allocation failure) stays unestimated.
        [](TargetEstimate& e, KrigingResult&& r) { e.result = std::move(r); },
        [&](std::size_t k, std::size_t p, TargetEstimate&& e) { keep(k, TargetResult{p, std::move(e)}); }, chunk);
}

// Collects the results of estimator_predict_each in memory. Slot k belongs to order[k], not to
// targets[k], and stays empty when no pass estimated that target.
std::vector<std::optional<TargetResult>> estimator_predict_batch(
    std::span<const Search> passes, std::span<const std::uint64_t> order, std::span<const Point3> targets,
    const std::vector<std::optional<std::uint32_t>>* target_domains, const Method& method,
    std::span<const std::vector<double>> target_covariates, std::span<const std::vector<double>> sample_covariates,
    std::span<const SampleRecord> samples, const Variogram* variogram, const LocalAnisotropy* field,
    bool with_neighborhood) {
    std::vector<std::optional<TargetResult>> results(order.size());
    estimator_predict_each(passes, order, targets, target_domains, method, target_covariates, sample_covariates,
                           samples, variogram, field, with_neighborhood,
                           [&](std::size_t k, TargetResult&& r) { results[k] = std::move(r); });
    return results;
}

// Assigns samples to k folds so that samples of one hole share a fold and a hole never helps to
// predict itself. The fold is the rank of the hole's code among the distinct codes, modulo k:
// holes 5, 9 and 12 with k = 2 get folds 0, 1 and 0. A sample without a hole uses its own index,
// so index 3 gets fold 1.
std::vector<std::uint64_t> fold_of_samples(std::span<const SampleRecord> samples, std::uint64_t k) {
    if (k < 2) throw EstimationError::invalid_parameters("k must be \u2265 2");
    std::vector<std::uint32_t> codes;
    for (const SampleRecord& s : samples)
        if (s.hole) codes.push_back(*s.hole);
    // Sorting serves both steps that follow: unique only removes neighbouring duplicates, and
    // lower_bound needs ascending codes.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    std::vector<std::uint64_t> fold(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].hole) {
            // The code is certain to be found, since the list was made from these same samples.
            // Using its rank and not the code itself spreads the holes evenly, even when the codes
            // have gaps.
            const auto pos = std::lower_bound(codes.begin(), codes.end(), *samples[i].hole) - codes.begin();
            fold[i] = static_cast<std::uint64_t>(pos) % k;
        } else {
            fold[i] = static_cast<std::uint64_t>(i) % k;
        }
    }
    return fold;
}

// cross_validate_passes runs the folds and passes and prepares the records; the function given to
// it estimates one left-out sample. No solver is passed, so each result is complete when it
// returns.
std::vector<std::optional<CrossValidationResult>> estimator_cross_validate_batch(
    std::span<const Search> passes, const Method& method, const Variogram* variogram,
    std::optional<std::uint64_t> folds, std::span<const SampleRecord> samples) {
    check_method(method);
    return cross_validate_passes<KrigingResult>(
        passes, folds, samples, fallback_of(variogram),
        [&](const Point3& t, std::span<const SampleRecord> records,
            const Search& search) -> std::optional<KrigingResult> {
            auto r = estimate_one_target(method, search, t, records, variogram);
            if (!r) return std::nullopt;
            r->result.weights = std::vector<double>();  // a list per sample outweighs its results
            return std::move(r->result);
        });
}

// Returns the weights that the neighbours get in the estimate of t, paired with their sample
// indices. The search and calibration are those of an ordinary estimate, so the weights describe
// the neighbourhood such an estimate would use.
std::optional<std::pair<std::vector<std::uint64_t>, std::vector<double>>> declustering_target_weights(
    const SearchIndex& index, const Point3& t, std::span<const SampleRecord> samples, const Method& method,
    const Search& search, const Variogram* variogram) {
    TargetScratch& s = scratch();
    if (index.find_neighbors_into(t, std::nullopt, std::nullopt, s.search)) return std::nullopt;
    index.order_by_distance_in_place(t, std::nullopt, s.search.out, s.search);
    index.neighbor_records_into(t, nullptr, s.search.out, samples, s.records);
    const auto [n, outcome] = calibrated_neighbor_count(method, search, t, s.records, variogram, nullptr);
    // Calibration may keep fewer neighbours than the search found. The weights are computed for
    // these only and padded at the end.
    const auto kept = std::span<const SampleRecord>(s.records).first(static_cast<std::size_t>(n));
    std::vector<double> w;
    if (const auto* idw = std::get_if<methods::InverseDistance>(&method)) {
        auto r = inverse_distance_weights(t, kept, idw->power, interpolation_options(variogram));
        if (!r) return std::nullopt;
        w = std::move(*r);
    } else if (std::holds_alternative<methods::Nearest>(method)) {
        auto r = nearest_neighbor_index(t, kept, interpolation_options(variogram));
        if (!r) return std::nullopt;
        w.assign(kept.size(), 0.0);
        // The index counts within kept, which follows the sorted neighbour list, so it needs no
        // translation.
        w[static_cast<std::size_t>(*r)] = 1.0;
    } else if (std::holds_alternative<methods::MovingAverage>(method)) {
        if (kept.empty()) return std::nullopt;
        // Equal shares that add up to 1: four neighbours get 0.25 each. The empty case has
        // returned already, which keeps the division valid.
        w.assign(kept.size(), 1.0 / static_cast<double>(kept.size()));
    } else {
        // The remaining methods take their weights from solving the system.
        auto r = solve_estimator(method, t, kept, variogram);
        if (!r) return std::nullopt;
        w = std::move(r->weights);
    }
    // Neighbours dropped by calibration get weight 0, so both lists have the same length: with 8
    // found and 5 kept, three zeros follow the five weights.
    w.resize(s.records.size(), 0.0);
    std::vector<std::uint64_t> neighbors(s.search.out.begin(), s.search.out.end());
    return std::make_pair(std::move(neighbors), std::move(w));
}

// Works through the passes in order, giving each one only the targets that are still empty. The
// first pass that succeeds therefore decides a target's weights, and its number is stored with
// them.
std::vector<std::optional<TargetWeights>> declustering_weights_batch(std::span<const Point3> targets,
                                                                     std::span<const Search> passes,
                                                                     std::span<const SampleRecord> samples,
                                                                     const Variogram* variogram, const Method& method) {
    check_method(method);
    std::vector<std::optional<TargetWeights>> results(targets.size());
    std::vector<std::size_t> pending;
    for (std::size_t p = 0; p < passes.size(); ++p) {
        pending.clear();
        for (std::size_t k = 0; k < targets.size(); ++k)
            if (!results[k]) pending.push_back(k);
        if (pending.empty()) break;
        // Each pass has its own search settings, so the index is built again for it.
        const SearchIndex index = SearchIndex::build(samples, passes[p], fallback_of(variogram));
        // Each parallel task writes only to its own slot, so no lock is needed. The slots are
        // moved into results after the loop has finished.
        std::vector<std::optional<std::pair<std::vector<std::uint64_t>, std::vector<double>>>> outcomes(pending.size());
        for_each_parallel(pending.size(), [&](std::size_t j) {
            // An EstimationError leaves the slot empty and the target pending for the next pass.
            // Other exceptions are not caught here.
            try {
                outcomes[j] =
                    declustering_target_weights(index, targets[pending[j]], samples, method, passes[p], variogram);
            } catch (const EstimationError&) {
            }
        });
        for (std::size_t j = 0; j < pending.size(); ++j)
            if (outcomes[j])
                results[pending[j]] = TargetWeights{p, std::move(outcomes[j]->first), std::move(outcomes[j]->second)};
    }
    return results;
}

// Adds up what each sample contributed over the targets and scales the totals to an average of 1.
// Totals 1, 3 and 0 sum to 4, so the scale is 3/4 and the weights are 0.75, 2.25 and 0. With
// values 2, 4 and 6 the mean is 10.5 / 3 = 3.5.
Expected<DeclusteringWeights> accumulate_declustering_weights(std::span<const std::optional<TargetWeights>> outcomes,
                                                              std::span<const double> values) {
    const std::size_t n = values.size();
    std::vector<double> total(n, 0.0);
    for (const auto& o : outcomes) {
        if (!o) continue;
        const std::size_t m = std::min(o->neighbors.size(), o->weights.size());
        for (std::size_t j = 0; j < m; ++j) {
            // Neighbour indices must refer to the same samples, in the same order, as values. The
            // check comes before the write into total.
            if (o->neighbors[j] >= n) throw InternalFault("a neighbour index is out of range");
            total[o->neighbors[j]] += o->weights[j];
        }
    }
    double sum = 0.0;
    for (double t : total) sum += t;
    // The negated test stops a NaN sum as well as zero or a negative one, before the division
    // below.
    if (!(sum > 0)) return EstimationError::insufficient_data("no target was estimated");
    const double scale = static_cast<double>(n) / sum;
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        total[i] *= scale;
        mean += total[i] * values[i];
    }
    DeclusteringWeights d;
    d.weights = std::move(total);
    d.mean = mean / static_cast<double>(n);
    // No second figure is computed here, and NaN marks it as missing.
    d.second = std::numeric_limits<double>::quiet_NaN();
    return d;
}

}  // namespace orvanta::estimation
