#pragma once

// The multi-pass scheme shared by every prediction and cross-validation driver: each pass works on the
// targets no earlier pass estimated, over a fresh index, one target per task; outcomes are collected
// in a fixed order, so results do not depend on the number of workers.

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvanta/base/error.hpp"
#include "orvanta/columnar/memory.hpp"
#include "orvanta/estimation/kriging_solver.hpp"
#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/estimation/pass_result.hpp"

namespace orvanta::estimation {

// Working lists of one worker thread, reused from target to target.
struct TargetScratch {
    SearchScratch search;
    SampleRecords records;
};

inline TargetScratch& target_scratch() {
    thread_local TargetScratch s;
    return s;
}

template <class F>
void for_each_parallel(std::size_t n, F&& f) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k < r.end(); ++k) f(k);
    });
}

// Runs f(k, solvers) over [0, n) in parallel, each worker going through its ranges in order with its
// own set of solvers, one per variogram (an empty set without any), then hands the results each
// solver finished to done(k, s, r), s the solver's position in the set. A range holds its worker's set
// while it runs, so a task the worker might take up meanwhile starts a set of its own. A solver's queue
// carries over from one range of its worker to the next, so that its batches stay full however finely
// the ranges are split; the queues left at the end are flushed together. The solvers of one variogram
// share the factors of large systems, kept in `kept` (one per variogram) when given, else for this call.
template <class F, class D>
void for_each_with_solvers(std::size_t n, std::span<const Variogram> variograms, F&& f, D&& done,
                           SharedFactors* kept = nullptr) {
    const std::size_t m = variograms.size();
    const auto own = kept ? nullptr : std::make_unique<SharedFactors[]>(m);
    SharedFactors* const shared = kept ? kept : own.get();
    using Set = std::vector<KrigingSolver>;
    tbb::enumerable_thread_specific<std::vector<Set>> idle;
    const auto deliver = [&](Set& set) {
        for (std::size_t s = 0; s < set.size(); ++s) {
            for (auto& [k, result] : set[s].finished()) done(k, s, std::move(result));
            set[s].finished().clear();
        }
    };
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        Set held;
        if (m) {
            auto& mine = idle.local();
            if (mine.empty()) {
                held.reserve(m);
                for (std::size_t s = 0; s < m; ++s) held.emplace_back(variograms[s], &shared[s]);
            } else {
                held = std::move(mine.back());
                mine.pop_back();
            }
        }
        const std::span<KrigingSolver> solvers(held);
        for (std::size_t k = r.begin(); k < r.end(); ++k) f(k, solvers);
        if (m) {
            deliver(held);
            idle.local().push_back(std::move(held));
        }
    });
    std::vector<Set*> left;
    for (auto& mine : idle)
        for (Set& set : mine) left.push_back(&set);
    tbb::parallel_for(std::size_t{0}, left.size(), [&](std::size_t i) {
        for (KrigingSolver& solver : *left[i]) solver.flush();
        deliver(*left[i]);
    });
}

// The same with one solver made for `variogram` (none when null): f(k, solver), done(k, r).
template <class F, class D>
void for_each_with_solver(std::size_t n, const Variogram* variogram, F&& f, D&& done,
                          SharedFactors* kept = nullptr) {
    const std::span<const Variogram> one = variogram ? std::span<const Variogram>(variogram, 1)
                                                     : std::span<const Variogram>();
    for_each_with_solvers(
        n, one, [&](std::size_t k, std::span<KrigingSolver> solvers) { f(k, solvers.empty() ? nullptr : solvers.data()); },
        [&](std::size_t k, std::size_t, KrigingResult&& r) { done(k, std::move(r)); }, kept);
}

// The shared factors of one pass's solvers, kept from chunk to chunk of the pass, so that a large
// neighbour set (a unique neighbourhood) is factored once a pass however many chunks the pass takes.
class PassFactors {
public:
    SharedFactors* of(std::size_t pass, std::size_t variograms) {
        if (!factors_ || pass != pass_) {
            factors_ = std::make_unique<SharedFactors[]>(variograms);
            pass_ = pass;
        }
        return factors_.get();
    }

private:
    std::unique_ptr<SharedFactors[]> factors_;
    std::size_t pass_ = 0;
};

template <class Slot>
std::vector<std::size_t> pending_positions(const std::vector<std::optional<Slot>>& results) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < results.size(); ++k)
        if (!results[k]) out.push_back(k);
    return out;
}

// The outcomes of one pass, one slot per pending target, in the columnar layer's large blocks: a list
// as long as the targets would otherwise cost a page fault per small page as its slots are first set.
template <class T>
class OutcomeSlots {
public:
    explicit OutcomeSlots(std::size_t n)
        : memory_(columnar::allocate_column_memory(bytes_for(n))),
          data_(reinterpret_cast<T*>(memory_.get())),
          n_(n) {
        static_assert(std::is_nothrow_default_constructible_v<T> &&
                      alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        for (std::size_t k = 0; k < n; ++k) new (data_ + k) T();
    }
    ~OutcomeSlots() {
        for (std::size_t k = 0; k < n_; ++k) data_[k].~T();
    }
    OutcomeSlots(const OutcomeSlots&) = delete;
    OutcomeSlots& operator=(const OutcomeSlots&) = delete;

    std::span<T> slots() { return {data_, n_}; }
    T& operator[](std::size_t k) { return data_[k]; }

private:
    static std::size_t bytes_for(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return n * sizeof(T);
    }

    std::shared_ptr<std::uint8_t[]> memory_;
    T* data_;
    std::size_t n_;
};

// What a per-target step of a prediction pass is given.
struct PassContext {
    const SearchIndex& index;
    const Search& search;
    std::span<const std::optional<std::uint32_t>> domains;  // per pending target; empty without domains
    std::span<const std::uint64_t> target_indices;         // per pending target
    // The field located at the pending targets, with a local anisotropy field only.
    const LocalAnisotropy* located = nullptr;
    std::size_t pass = 0;  // 0-based

    std::optional<std::uint32_t> domain(std::size_t j) const {
        if (domains.empty()) return std::nullopt;
        return domains[j];
    }
};

// Fills the thread's scratch records with the ordered neighbours of target t for pending position j
// (in the local ellipsoid of the located field when there is one). Nothing when the search fails or
// the field's anisotropy there is unusable; otherwise the local anisotropy, if any.
inline std::optional<std::optional<Anisotropy>> gather_neighbors(const PassContext& c, std::size_t j, const Point3& t,
                                                                  std::span<const SampleRecord> samples) {
    TargetScratch& s = target_scratch();
    if (!c.located) {
        if (c.index.find_neighbors_into(t, c.domain(j), std::nullopt, s.search)) return std::nullopt;
        c.index.order_by_distance_in_place(t, std::nullopt, s.search.out, s.search);
        c.index.neighbor_records_into(t, nullptr, s.search.out, samples, s.records);
        return std::optional<Anisotropy>{};
    }
    std::optional<Anisotropy> local;
    try {
        local = c.located->anisotropy_at(j);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (c.index.find_neighbors_local_anisotropy_into(t, c.domain(j), *local, s.search)) return std::nullopt;
    c.index.order_by_distance_in_place(t, c.located->angles[j], s.search.out, s.search);
    c.index.neighbor_records_into(t, &*local, s.search.out, samples, s.records);
    return local;
}

// Estimates the targets named by `order`; `step(context, j, t)` gives the outcome of pending position j
// at t, or nothing. With a field, each pass locates it at its pending targets and searches them in
// their own ellipsoids over an index without an orientation of its own.
//
// The runner `run(context, points, outcomes)` fills the outcomes of pending targets, `chunk` of them at
// a time, and `keep(k, pass, outcome)` takes each outcome as it comes, k the target's position in
// `order`: each target is kept once, by the first pass that estimates it, so the caller writes its
// results straight into its own output. Every target's outcome depends only on the target and the
// pass, so the chunk size changes nothing but the memory.
template <class R, class Run, class Keep>
void run_passes_each(std::span<const Search> passes, std::span<const std::uint64_t> order,
                     const TargetPoints& targets, const std::vector<std::optional<std::uint32_t>>* target_domains,
                     const LocalAnisotropy* field, std::span<const SampleRecord> samples,
                     const std::optional<Anisotropy>& fallback, Run&& run, Keep&& keep,
                     std::size_t chunk = kTargetChunk) {
    for (std::uint64_t idx : order)
        if (idx >= targets.count) throw InternalFault("a target index is out of range");
    chunk = std::max<std::size_t>(chunk, 1);
    std::vector<bool> done(order.size(), false);
    std::size_t left = order.size();
    std::vector<std::size_t> pending;
    std::vector<std::uint64_t> indices;
    std::vector<Point3> points;
    std::vector<std::optional<std::uint32_t>> domains;
    // One set of slots serves every chunk: a fresh one would be paged in anew each time.
    OutcomeSlots<std::optional<R>> outcomes(std::min(chunk, order.size()));
    for (std::size_t p = 0; p < passes.size() && left > 0; ++p) {
        const Search& search = passes[p];
        // The index does not depend on the targets: one serves every chunk of the pass.
        const SearchIndex index = field ? local_anisotropy_index(samples, search)
                                        : SearchIndex::build(samples, search, fallback);
        for (std::size_t next = 0; next < order.size();) {
            pending.clear();
            for (; next < order.size() && pending.size() < chunk; ++next)
                if (!done[next]) pending.push_back(next);
            if (pending.empty()) break;
            indices.resize(pending.size());
            points.resize(pending.size());
            for (std::size_t j = 0; j < pending.size(); ++j) indices[j] = order[pending[j]];
            targets.points_of(indices, points);
            domains.clear();
            if (target_domains) {
                domains.reserve(pending.size());
                for (std::uint64_t ti : indices) {
                    if (ti >= target_domains->size() || !(*target_domains)[ti])
                        throw InternalFault("a listed target has no domain code");
                    domains.push_back((*target_domains)[ti]);
                }
            }
            std::optional<LocalAnisotropy> located;
            if (field) located = field->at(points);
            const PassContext context{index, search, domains, indices, located ? &*located : nullptr, p};
            run(context, std::span<const Point3>(points), outcomes.slots().first(pending.size()));
            for (std::size_t j = 0; j < pending.size(); ++j) {
                if (!outcomes[j]) continue;
                done[pending[j]] = true;
                --left;
                keep(pending[j], p, std::move(*outcomes[j]));
                outcomes[j].reset();
            }
        }
    }
}

// The same, the results gathered in one list: a result is kept as `Slot{pass, outcome}`, the
// caller's own record of it, so that the caller need not copy the results into another list of the
// same length.
template <class R, class Slot = PassResult<R>, class Run>
std::vector<std::optional<Slot>> run_passes(std::span<const Search> passes, std::span<const std::uint64_t> order,
                                            std::span<const Point3> targets,
                                            const std::vector<std::optional<std::uint32_t>>* target_domains,
                                            const LocalAnisotropy* field, std::span<const SampleRecord> samples,
                                            const std::optional<Anisotropy>& fallback, Run&& run,
                                            std::size_t chunk = kTargetChunk) {
    std::vector<std::optional<Slot>> results(order.size());
    run_passes_each<R>(passes, order, targets, target_domains, field, samples, fallback, std::forward<Run>(run),
                       [&](std::size_t k, std::size_t p, R&& r) { results[k] = Slot{p, std::move(r)}; }, chunk);
    return results;
}

template <class R, class Step>
PassResults<R> predict_passes(std::span<const Search> passes, std::span<const std::uint64_t> order,
                              std::span<const Point3> targets,
                              const std::vector<std::optional<std::uint32_t>>* target_domains,
                              const LocalAnisotropy* field, std::span<const SampleRecord> samples,
                              const std::optional<Anisotropy>& fallback, Step&& step) {
    return run_passes<R>(passes, order, targets, target_domains, field, samples, fallback,
                         [&](const PassContext& c, std::span<const Point3> points, std::span<std::optional<R>> out) {
                             for_each_parallel(points.size(), [&](std::size_t j) { out[j] = step(c, j, points[j]); });
                         });
}

// The same with a kriging solver per worker, made for `variogram` (none when null):
// `step(context, j, t, solver)` may queue its solve on the solver under tag j, and
// `deliver(outcome, result)` puts the result into the outcome once the solver has it.
template <class R, class Step, class Deliver, class Keep>
void predict_passes_with_solver_each(std::span<const Search> passes, std::span<const std::uint64_t> order,
                                     const TargetPoints& targets,
                                     const std::vector<std::optional<std::uint32_t>>* target_domains,
                                     const LocalAnisotropy* field, std::span<const SampleRecord> samples,
                                     const std::optional<Anisotropy>& fallback, const Variogram* variogram,
                                     Step&& step, Deliver&& deliver, Keep&& keep, std::size_t chunk = kTargetChunk) {
    PassFactors factors;
    run_passes_each<R>(
        passes, order, targets, target_domains, field, samples, fallback,
        [&](const PassContext& c, std::span<const Point3> points, std::span<std::optional<R>> out) {
            for_each_with_solver(
                points.size(), variogram,
                [&](std::size_t j, KrigingSolver* solver) { out[j] = step(c, j, points[j], solver); },
                [&](std::size_t j, KrigingResult&& r) {
                    if (out[j]) deliver(*out[j], std::move(r));
                },
                factors.of(c.pass, 1));
        },
        std::forward<Keep>(keep), chunk);
}

template <class R, class Slot = PassResult<R>, class Step, class Deliver>
std::vector<std::optional<Slot>> predict_passes_with_solver(
    std::span<const Search> passes, std::span<const std::uint64_t> order, std::span<const Point3> targets,
    const std::vector<std::optional<std::uint32_t>>* target_domains, const LocalAnisotropy* field,
    std::span<const SampleRecord> samples, const std::optional<Anisotropy>& fallback, const Variogram* variogram,
    Step&& step, Deliver&& deliver) {
    std::vector<std::optional<Slot>> results(order.size());
    predict_passes_with_solver_each<R>(
        passes, order, targets, target_domains, field, samples, fallback, variogram, std::forward<Step>(step),
        std::forward<Deliver>(deliver),
        [&](std::size_t k, std::size_t p, R&& r) { results[k] = Slot{p, std::move(r)}; });
    return results;
}

// The fold of every sample: whole holes share a fold. Throws InvalidParameters "k must be ≥ 2".
std::vector<std::uint64_t> fold_of_samples(std::span<const SampleRecord> samples, std::uint64_t k);

// Re-estimates every sample from the others: leave-one-out without `folds`, else k-fold. `krige(t,
// records, search)` gives the outcome at t from its ordered neighbour records, or nothing.
template <class R, class Krige>
PassResults<R> cross_validate_passes(std::span<const Search> passes, std::optional<std::uint64_t> folds,
                                     std::span<const SampleRecord> samples, const std::optional<Anisotropy>& fallback,
                                     Krige&& krige) {
    PassResults<R> results(samples.size());
    for (std::size_t p = 0; p < passes.size(); ++p) {
        const std::vector<std::size_t> pending = pending_positions(results);
        if (pending.empty()) break;
        const Search& search = passes[p];
        std::vector<std::optional<R>> outcomes(pending.size());
        if (folds) {
            const std::vector<std::uint64_t> fold = fold_of_samples(samples, *folds);
            // Only folds that hold pending samples are visited, in ascending fold order.
            std::map<std::uint64_t, std::vector<std::size_t>> tests;
            for (std::size_t j = 0; j < pending.size(); ++j) tests[fold[pending[j]]].push_back(j);
            for (const auto& test : tests) {
                // Named references rather than a structured binding: the lambda below captures them.
                const std::uint64_t f = test.first;
                const std::vector<std::size_t>& members = test.second;
                bool all_have = true;
                for (std::size_t j : members) all_have = all_have && samples[pending[j]].domain.has_value();
                SampleRecords training;
                for (std::size_t i = 0; i < samples.size(); ++i)
                    if (fold[i] != f) training.push_back(samples[i]);
                const SearchIndex index = SearchIndex::build(training, search, fallback);
                for_each_parallel(members.size(), [&](std::size_t m) {
                    const std::size_t j = members[m];
                    const SampleRecord& test = samples[pending[j]];
                    const Point3 t = test.point();
                    const std::optional<std::uint32_t> domain = all_have ? test.domain : std::nullopt;
                    TargetScratch& s = target_scratch();
                    if (index.find_neighbors_into(t, domain, std::nullopt, s.search)) return;
                    index.order_by_distance_in_place(t, std::nullopt, s.search.out, s.search);
                    index.neighbor_records_into(t, nullptr, s.search.out, training, s.records);
                    outcomes[j] = krige(t, std::span<const SampleRecord>(s.records), search);
                });
            }
        } else {
            Search widened = search;
            // Room for the left-out sample itself, saturating at the largest count.
            if (widened.max_samples != std::numeric_limits<std::uint64_t>::max()) widened.max_samples += 1;
            const SearchIndex index = SearchIndex::build(samples, widened, fallback);
            for_each_parallel(pending.size(), [&](std::size_t j) {
                const std::uint32_t i = static_cast<std::uint32_t>(pending[j]);
                const Point3 t = samples[i].point();
                TargetScratch& s = target_scratch();
                if (index.find_neighbors_into(t, samples[i].domain, i, s.search)) s.search.out.clear();
                auto& list = s.search.out;
                list.erase(std::remove(list.begin(), list.end(), i), list.end());
                const std::uint64_t m = std::min<std::uint64_t>(search.max_samples, list.size());
                if (m < std::max<std::uint64_t>(search.min_samples, 1)) return;
                list.resize(static_cast<std::size_t>(m));
                index.order_by_distance_in_place(t, std::nullopt, list, s.search);
                index.neighbor_records_into(t, nullptr, list, samples, s.records);
                outcomes[j] = krige(t, std::span<const SampleRecord>(s.records), search);
            });
        }
        for (std::size_t j = 0; j < pending.size(); ++j)
            if (outcomes[j]) results[pending[j]] = PassResult<R>{p, std::move(*outcomes[j])};
    }
    return results;
}

}  // namespace orvanta::estimation
