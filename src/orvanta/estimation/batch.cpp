#include "orvanta/estimation/batch.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "orvanta/base/error.hpp"
#include "orvanta/estimation/kriging_solver.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Working lists of one worker thread, reused from target to target.
struct TargetScratch {
    SearchScratch search;
    std::vector<SampleRecord> records;
};

TargetScratch& scratch() {
    thread_local TargetScratch s;
    return s;
}

template <class F>
void for_each_parallel(std::size_t n, F&& f) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k < r.end(); ++k) f(k);
    });
}

// Runs f(k, solver) over [0, n) in parallel, each worker going through its ranges in order with its
// own solver (none without a variogram), then hands the results the solver finished to done(k, r).
// A range holds its worker's solver while it runs, so a task the worker might take up meanwhile
// starts a solver of its own.
template <class F, class D>
void for_each_with_solver(std::size_t n, const Variogram* variogram, F&& f, D&& done) {
    tbb::enumerable_thread_specific<std::optional<KrigingSolver>> solvers;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        std::optional<KrigingSolver> held = std::exchange(solvers.local(), std::nullopt);
        if (variogram && !held) held.emplace(*variogram);
        KrigingSolver* solver = held ? &*held : nullptr;
        for (std::size_t k = r.begin(); k < r.end(); ++k) f(k, solver);
        if (solver) {
            solver->flush();
            for (auto& [k, result] : solver->finished()) done(k, std::move(result));
            solver->finished().clear();
        }
        solvers.local() = std::move(held);
    });
}

std::optional<std::uint32_t> domain_of_listed(const std::vector<std::optional<std::uint32_t>>* domains,
                                              std::uint64_t index) {
    if (!domains) return std::nullopt;
    if (index >= domains->size() || !(*domains)[index])
        throw InternalFault("a listed target has no domain code");
    return (*domains)[index];
}

// A discretization too fine for memory fails every block alike, so it is refused once up front
// instead of leaving each target unestimated.
void check_method(const Method& method) {
    if (const auto* b = std::get_if<methods::Block>(&method))
        if (auto e = discretization_error(b->disc)) throw std::move(*e);
}

const std::optional<Anisotropy>& fallback_of(const Variogram* v) {
    static const std::optional<Anisotropy> none;
    return v ? v->anisotropy() : none;
}

}  // namespace

std::optional<TargetEstimate> predict_target(const SearchIndex& index, const Point3& t,
                                             std::optional<std::uint32_t> domain, std::span<const SampleRecord> samples,
                                             const Method& method, const Search& search, const Variogram* variogram,
                                             KrigingSolver* solver, std::optional<std::size_t> tag) {
    TargetScratch& s = scratch();
    if (index.find_neighbors_into(t, domain, std::nullopt, s.search)) return std::nullopt;
    index.order_by_distance_in_place(t, std::nullopt, s.search.out, s.search);
    index.neighbor_records_into(t, nullptr, s.search.out, samples, s.records);
    auto r = estimate_one_target(method, search, t, s.records, variogram, solver, tag);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<TargetEstimate> predict_target_external_drift(const SearchIndex& index, const Point3& t,
                                                            std::optional<std::uint32_t> domain,
                                                            std::span<const SampleRecord> samples,
                                                            std::span<const std::vector<double>> sample_covariates,
                                                            std::span<const double> target_covariates,
                                                            std::uint64_t degree, const Search& search,
                                                            const Variogram& variogram, KrigingSolver* solver,
                                                            std::optional<std::size_t> tag) {
    TargetScratch& s = scratch();
    if (index.find_neighbors_into(t, domain, std::nullopt, s.search)) return std::nullopt;
    index.order_by_distance_in_place(t, std::nullopt, s.search.out, s.search);
    index.neighbor_records_into(t, nullptr, s.search.out, samples, s.records);
    std::vector<std::vector<double>> rows;
    rows.reserve(s.search.out.size());
    for (std::uint32_t i : s.search.out) {
        if (i >= sample_covariates.size()) throw InternalFault("a sample has no covariate row");
        rows.push_back(sample_covariates[i]);
    }
    const methods::ExternalDrift method{degree, {}};
    const ExternalDriftValues external{rows, target_covariates};
    const auto [n, outcome] =
        calibrated_neighbor_count(Method(method), search, t, s.records, &variogram, &external);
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
    std::optional<KrigingResult> solved;
    bool queued = false;
    if (solver && tag) {
        queued = !used.empty() && solver->queue(*tag, request);
        if (queued) e.result.estimate = e.result.variance = std::numeric_limits<double>::quiet_NaN();
    } else if (solver && !used.empty()) {
        solved = solver->solve(request);
    }
    if (!queued && !solved) {
        DriftRows drift = build_polynomial_drift(points_of(used), t, degree);
        drift = append_covariates(std::move(drift), used_rows, target_covariates);
        auto r = krige_point_with_drift(t, used, drift, variogram);
        if (!r) return std::nullopt;
        solved = std::move(*r);
    }
    if (solved) e.result = std::move(*solved);
    e.stats = neighborhood_stats_at(t, used, n, kInf, nullptr);
    for (const SampleRecord& rec : used) e.domains.push_back(rec.domain);
    e.calibration = outcome;
    return e;
}

std::vector<std::optional<TargetResult>> estimator_predict_batch(
    std::span<const Search> passes, std::span<const std::uint64_t> order, std::span<const Point3> targets,
    const std::vector<std::optional<std::uint32_t>>* target_domains, const Method& method,
    std::span<const std::vector<double>> target_covariates, std::span<const std::vector<double>> sample_covariates,
    std::span<const SampleRecord> samples, const Variogram* variogram) {
    check_method(method);
    std::vector<std::optional<TargetResult>> results(order.size());
    for (std::uint64_t idx : order)
        if (idx >= targets.size()) throw InternalFault("a target index is out of range");
    const auto* external = std::get_if<methods::ExternalDrift>(&method);
    if (external && !variogram) throw InternalFault("external-drift kriging without a variogram");
    std::vector<std::size_t> pending;
    for (std::size_t p = 0; p < passes.size(); ++p) {
        pending.clear();
        for (std::size_t k = 0; k < order.size(); ++k)
            if (!results[k]) pending.push_back(k);
        if (pending.empty()) break;
        std::vector<std::optional<std::uint32_t>> domains(pending.size());
        for (std::size_t j = 0; j < pending.size(); ++j) domains[j] = domain_of_listed(target_domains, order[pending[j]]);
        const Search& search = passes[p];
        const SearchIndex index = SearchIndex::build(samples, search, fallback_of(variogram));
        std::vector<std::optional<TargetEstimate>> outcomes(pending.size());
        // A target whose step failed after its solve was queued (an allocation failure) stays unestimated.
        auto deliver = [&](std::size_t j, KrigingResult&& r) {
            if (outcomes[j]) outcomes[j]->result = std::move(r);
        };
        if (external) {
            std::vector<std::vector<double>> rows(pending.size());
            for (std::size_t j = 0; j < pending.size(); ++j) {
                const std::uint64_t ti = order[pending[j]];
                for (const auto& column : target_covariates) {
                    if (ti >= column.size()) throw InternalFault("a target has no covariate value");
                    rows[j].push_back(column[ti]);
                }
            }
            for_each_with_solver(
                pending.size(), variogram,
                [&](std::size_t j, KrigingSolver* solver) {
                    outcomes[j] = predict_target_external_drift(index, targets[order[pending[j]]], domains[j],
                                                                samples, sample_covariates, rows[j], external->degree,
                                                                search, *variogram, solver, j);
                },
                deliver);
        } else {
            for_each_with_solver(
                pending.size(), variogram,
                [&](std::size_t j, KrigingSolver* solver) {
                    outcomes[j] = predict_target(index, targets[order[pending[j]]], domains[j], samples, method,
                                                 search, variogram, solver, j);
                },
                deliver);
        }
        for (std::size_t j = 0; j < pending.size(); ++j)
            if (outcomes[j]) results[pending[j]] = TargetResult{p, std::move(*outcomes[j])};
    }
    return results;
}

std::vector<std::uint64_t> fold_of_samples(std::span<const SampleRecord> samples, std::uint64_t k) {
    if (k < 2) throw EstimationError::invalid_parameters("k must be \u2265 2");
    std::vector<std::uint32_t> codes;
    for (const SampleRecord& s : samples)
        if (s.hole) codes.push_back(*s.hole);
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    std::vector<std::uint64_t> fold(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].hole) {
            const auto pos = std::lower_bound(codes.begin(), codes.end(), *samples[i].hole) - codes.begin();
            fold[i] = static_cast<std::uint64_t>(pos) % k;
        } else {
            fold[i] = static_cast<std::uint64_t>(i) % k;
        }
    }
    return fold;
}

std::vector<std::optional<CrossValidationResult>> estimator_cross_validate_batch(
    std::span<const Search> passes, const Method& method, const Variogram* variogram,
    std::optional<std::uint64_t> folds, std::span<const SampleRecord> samples) {
    check_method(method);
    std::vector<std::optional<CrossValidationResult>> results(samples.size());
    std::vector<std::size_t> pending;
    for (std::size_t p = 0; p < passes.size(); ++p) {
        pending.clear();
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (!results[i]) pending.push_back(i);
        if (pending.empty()) break;
        const Search& search = passes[p];
        std::vector<std::optional<KrigingResult>> outcomes(pending.size());
        if (folds) {
            const std::uint64_t k = *folds;
            if (k < 2) throw EstimationError::invalid_parameters("k must be \u2265 2");
            const std::vector<std::uint64_t> fold = fold_of_samples(samples, k);
            // Only folds that hold pending samples are visited, in ascending fold order.
            std::map<std::uint64_t, std::vector<std::size_t>> tests;
            for (std::size_t j = 0; j < pending.size(); ++j) tests[fold[pending[j]]].push_back(j);
            for (const auto& test : tests) {
                // Named references rather than a structured binding: the lambda below captures them.
                const std::uint64_t f = test.first;
                const std::vector<std::size_t>& members = test.second;
                std::vector<std::optional<std::uint32_t>> fold_domains;
                bool all_have = true;
                for (std::size_t j : members) all_have = all_have && samples[pending[j]].domain.has_value();
                if (all_have)
                    for (std::size_t j : members) fold_domains.push_back(samples[pending[j]].domain);
                std::vector<SampleRecord> training;
                for (std::size_t i = 0; i < samples.size(); ++i)
                    if (fold[i] != f) training.push_back(samples[i]);
                const SearchIndex index = SearchIndex::build(training, search, fallback_of(variogram));
                for_each_parallel(members.size(), [&](std::size_t m) {
                    const std::size_t j = members[m];
                    const std::optional<std::uint32_t> domain = all_have ? fold_domains[m] : std::nullopt;
                    auto r = predict_target(index, samples[pending[j]].point(), domain, training, method, search,
                                            variogram);
                    if (r) outcomes[j] = std::move(r->result);
                });
            }
        } else {
            Search widened = search;
            // Room for the left-out sample itself, saturating at the largest count.
            if (widened.max_samples != std::numeric_limits<std::uint64_t>::max()) widened.max_samples += 1;
            const SearchIndex index = SearchIndex::build(samples, widened, fallback_of(variogram));
            for_each_parallel(pending.size(), [&](std::size_t j) {
                const std::uint32_t i = static_cast<std::uint32_t>(pending[j]);
                const Point3 t = samples[i].point();
                TargetScratch& s = scratch();
                if (index.find_neighbors_into(t, samples[i].domain, i, s.search)) s.search.out.clear();
                auto& list = s.search.out;
                list.erase(std::remove(list.begin(), list.end(), i), list.end());
                const std::uint64_t m = std::min<std::uint64_t>(search.max_samples, list.size());
                if (m < std::max<std::uint64_t>(search.min_samples, 1)) return;
                list.resize(static_cast<std::size_t>(m));
                index.order_by_distance_in_place(t, std::nullopt, list, s.search);
                index.neighbor_records_into(t, nullptr, list, samples, s.records);
                auto r = estimate_one_target(method, search, t, s.records, variogram);
                if (r) outcomes[j] = std::move(r->result);
            });
        }
        for (std::size_t j = 0; j < pending.size(); ++j)
            if (outcomes[j]) results[pending[j]] = CrossValidationResult{p, std::move(*outcomes[j])};
    }
    return results;
}

std::optional<std::pair<std::vector<std::uint64_t>, std::vector<double>>> declustering_target_weights(
    const SearchIndex& index, const Point3& t, std::span<const SampleRecord> samples, const Method& method,
    const Search& search, const Variogram* variogram) {
    TargetScratch& s = scratch();
    if (index.find_neighbors_into(t, std::nullopt, std::nullopt, s.search)) return std::nullopt;
    index.order_by_distance_in_place(t, std::nullopt, s.search.out, s.search);
    index.neighbor_records_into(t, nullptr, s.search.out, samples, s.records);
    const auto [n, outcome] = calibrated_neighbor_count(method, search, t, s.records, variogram, nullptr);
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
        w[static_cast<std::size_t>(*r)] = 1.0;
    } else if (std::holds_alternative<methods::MovingAverage>(method)) {
        if (kept.empty()) return std::nullopt;
        w.assign(kept.size(), 1.0 / static_cast<double>(kept.size()));
    } else {
        auto r = solve_estimator(method, t, kept, variogram);
        if (!r) return std::nullopt;
        w = std::move(r->weights);
    }
    w.resize(s.records.size(), 0.0);
    std::vector<std::uint64_t> neighbors(s.search.out.begin(), s.search.out.end());
    return std::make_pair(std::move(neighbors), std::move(w));
}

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
        const SearchIndex index = SearchIndex::build(samples, passes[p], fallback_of(variogram));
        std::vector<std::optional<std::pair<std::vector<std::uint64_t>, std::vector<double>>>> outcomes(pending.size());
        for_each_parallel(pending.size(), [&](std::size_t j) {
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

Expected<DeclusteringWeights> accumulate_declustering_weights(std::span<const std::optional<TargetWeights>> outcomes,
                                                              std::span<const double> values) {
    const std::size_t n = values.size();
    std::vector<double> total(n, 0.0);
    for (const auto& o : outcomes) {
        if (!o) continue;
        const std::size_t m = std::min(o->neighbors.size(), o->weights.size());
        for (std::size_t j = 0; j < m; ++j) {
            if (o->neighbors[j] >= n) throw InternalFault("a neighbour index is out of range");
            total[o->neighbors[j]] += o->weights[j];
        }
    }
    double sum = 0.0;
    for (double t : total) sum += t;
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
    d.second = std::numeric_limits<double>::quiet_NaN();
    return d;
}

}  // namespace orvanta::estimation
