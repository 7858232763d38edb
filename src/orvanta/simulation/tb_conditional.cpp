/*
 * Simulates values at target points by turning bands and conditions them on data through simple
 * kriging of residuals. Preparation fits the data transforms, draws one band set per realization
 * and projects it onto the data. Conditioning then projects the same band sets onto the targets,
 * adds the kriged difference between data scores and simulated data values, and transforms back.
 * Targets are handled in parallel chunks, and failures are chosen by target order, so neither
 * values nor errors depend on the thread count. A second path works on latent values without
 * transforms and can reuse kriging weights across realizations.
 */
#include "orvanta/simulation/tb_conditional.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvanta/base/ordered_parallel.hpp"
#include "orvanta/estimation/krige.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/passes.hpp"

namespace orvanta::simulation {

using estimation::SampleRecord;
using estimation::SampleRecords;
using estimation::SearchIndex;
using variogram::Point3;
using variogram::Variogram;

namespace {

// Targets per parallel chunk; condition_targets divides a chunk's offset by it to find the chunk's
// slot in its results.
constexpr std::size_t kChunk = 1024;

// Widens the bounding box of the data until it also holds the target box. Entries 0 to 2 are the
// minima and 3 to 5 the maxima, so data spanning 0..10 on an axis and targets spanning 5..20 give
// 0..20. The bands are built for this box, and they are projected onto both data and targets.
std::array<double, 6> run_box(std::span<const Point3> coords, const std::array<double, 6>& targets) {
    std::array<double, 6> b = bounding_box_of_points(coords);
    // NaN never replaces a bound: comparisons with NaN are false.
    for (int a = 0; a < 3; ++a) {
        if (targets[a] < b[a]) b[a] = targets[a];
        if (targets[a + 3] > b[a + 3]) b[a + 3] = targets[a + 3];
    }
    return b;
}

SearchIndex build_search(std::span<const SampleRecord> samples, const TurningBandsParams& params,
                         const Variogram& v) {
    // Search errors are turned into SimulationError so that callers deal with one error type.
    try {
        return SearchIndex::build(samples, params.search, v.anisotropy());
    } catch (const estimation::EstimationError& e) {
        throw SimulationError::invalid_parameters(e.message());
    }
}

// Draws the bands of every realization and their values at the data points. Both vectors are sized
// before the parallel loop, and each iteration writes only its own element, so no lock is needed.
void draw_all(PreparedTurningBands& run, const BandModel& model, const TurningBandsParams& params,
              std::span<const std::uint64_t> seeds, std::span<const Point3> coords) {
    const std::size_t r = seeds.size();
    run.band_sets.resize(r);
    run.data_values.resize(r);
    tbb::parallel_for(std::size_t{0}, r, [&](std::size_t k) {
        // One generator per realization, seeded from its own entry, keeps realization k the same
        // whatever thread runs it and in whatever order.
        Rng g(seeds[k]);
        run.band_sets[k] = draw_band_set(model, params.n_bands, g);
        run.data_values[k] = project_band_set(run.band_sets[k], coords);
    });
}

}  // namespace

// Prepares realizations that all share one set of data values. Inputs are checked and transforms
// fitted before the bands are drawn, so bad input fails before the costly part.
PreparedTurningBands prepare_turning_bands(std::span<const Point3> coords, std::span<const double> grades,
                                           OptSpan<double> weights, OptSpan<std::uint32_t> holes,
                                           OptSpan<std::uint32_t> domains, OptSpan<double> trend,
                                           std::uint64_t classes, const std::array<double, 6>& target_box,
                                           const Variogram& variogram, const TurningBandsParams& params,
                                           std::uint64_t realizations) {
    if (coords.size() != grades.size()) throw SimulationError::invalid_parameters("data length mismatch");
    if (grades.empty()) throw SimulationError::insufficient_data("no conditioning data");
    const auto hole_ids = hole_ids_per_datum(holes, grades.size());
    ConditioningData cond = fit_conditioning_data(grades, weights, domains, trend, classes);
    const BandModel model = build_band_model(run_box(coords, target_box), variogram, params, realizations);
    const auto seeds = turning_bands_seeds(params.seed, 0, realizations);
    PreparedTurningBands run;
    draw_all(run, model, params, seeds, coords);
    run.samples = conditioning_sample_records(coords, grades, hole_ids, domains);
    run.search = build_search(run.samples, params, variogram);
    // A single entry marks the data as shared: conditioning_data_of_realization returns it for
    // every index, and kriged_residual_correction then computes a sample's score once for the
    // batch.
    run.conditioning.push_back(std::move(cond));
    // The trend is stored only when given, because its presence is what later decides whether
    // targets must bring a trend too.
    if (trend) run.data_trend.emplace(trend->begin(), trend->end());
    run.variogram = variogram;
    return run;
}

// Prepares realizations that may each have their own data values at common locations. There are no
// domains and no trend here, and each realization's bands come from its own seed value.
PreparedTurningBands prepare_turning_bands_multi_data(
    std::span<const Point3> coords, std::span<const std::vector<double>> values, OptSpan<double> weights,
    OptSpan<std::uint32_t> holes, const std::array<double, 6>& target_box, const Variogram& variogram,
    const TurningBandsParams& params, std::span<const std::uint64_t> seed_values) {
    const std::size_t v = values.size(), r = seed_values.size();
    // One vector serves all realizations; otherwise there must be exactly one per realization.
    // Three vectors for five realizations are refused.
    if (!(v == 1 || (v == r && r > 0)))
        throw SimulationError::invalid_parameters("one values vector, or one per realization");
    for (const auto& vec : values)
        if (vec.size() != coords.size()) throw SimulationError::invalid_parameters("data length mismatch");
    if (coords.empty()) throw SimulationError::insufficient_data("no conditioning data");
    // The samples and the search are built from the first vector alone, so a grade-dependent
    // search rule would judge every realization by the values of realization 0.
    if (v >= 2 && params.search.high_grade)
        throw SimulationError::invalid_parameters(
            "a high-grade restriction needs the same data values in every realization");
    const auto hole_ids = hole_ids_per_datum(holes, coords.size());
    PreparedTurningBands run;
    for (const auto& vec : values)
        run.conditioning.push_back(fit_conditioning_data(vec, weights, std::nullopt, std::nullopt, 10));
    const BandModel model = build_band_model(run_box(coords, target_box), variogram, params, r);
    const auto seeds = turning_bands_seeds_from_values(seed_values);
    draw_all(run, model, params, seeds, coords);
    // The records carry the values of the first vector. Other realizations stay correct because a
    // sample in the target's own domain takes its score from the realization's conditioning data,
    // not from the record.
    run.samples = conditioning_sample_records(coords, values[0], hole_ids, std::nullopt);
    run.search = build_search(run.samples, params, variogram);
    run.variogram = variogram;
    return run;
}

const ConditioningData& conditioning_data_of_realization(const PreparedTurningBands& run, std::size_t k) {
    // Without this check, size() - 1 would wrap around for an empty vector and the index below
    // would be out of range.
    if (run.conditioning.empty()) throw InternalFault("a prepared run without conditioning data");
    // With one entry every k maps to 0; with one per realization k maps to itself, so k = 3 of 5
    // reads entry 3.
    return run.conditioning[std::min(k, run.conditioning.size() - 1)];
}

namespace {

// The weights of the targets in order, up to the first whose kriging fails: its error is kept in
// `error`, and the weights stop before it (that target's index is the number of targets weighted).
ConditioningWeights weights_until_failure(std::span<const Point3> targets,
                                          OptSpan<std::uint32_t> target_domains, const SearchIndex& search,
                                          std::span<const SampleRecord> samples, const Variogram& variogram,
                                          std::exception_ptr& error) {
    ConditioningWeights w;
    SampleRecords rec;
    // Targets that see the same data at the same lags (all of them, often) share one factored system.
    estimation::SearchScratch scratch;
    const auto kept = std::make_unique<estimation::SmallKrigingFactor>();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::optional<std::uint32_t> domain;
        if (target_domains) domain = (*target_domains)[i];
        // A true return means there is no usable neighbourhood. Such a target is not an error: it
        // gets an empty range of weights and later keeps its unconditional value.
        const bool found = !search.find_neighbors_into(targets[i], domain, std::nullopt, scratch);
        const std::vector<std::uint32_t>& selected = scratch.out;
        if (found && !selected.empty()) {
            // Only coordinates are copied. Simple kriging weights depend on positions and the
            // variogram, not on values, which is what lets one set of weights serve many
            // realizations.
            rec.assign(selected.size(), SampleRecord{});
            for (std::size_t k = 0; k < selected.size(); ++k) {
                const SampleRecord& s = samples[selected[k]];
                rec[k].x = s.x;
                rec[k].y = s.y;
                rec[k].z = s.z;
            }
            auto res =
                estimation::krige_point(estimation::Kind::simple(0.0), targets[i], rec, variogram, kept.get());
            // Returning before the offset is pushed keeps the weights to whole targets: a failure
            // at target 12 leaves 13 offsets, for targets 0 to 11.
            if (!res.has_value()) {
                error = std::make_exception_ptr(SimulationError::estimation(res.error().display()));
                return w;
            }
            for (std::size_t k = 0; k < selected.size(); ++k) {
                const std::uint32_t s = selected[k];
                // The cap depends on the target as well as the sample, so it is stored with each
                // weight instead of once per sample.
                const auto [restricted, threshold] = search.high_grade_cap(targets[i], nullptr, s);
                w.entries.push_back({restricted, threshold, res->weights[k], s});
            }
        }
        // Pushed even when nothing was found, so offsets stay aligned with targets. Neighbour
        // counts 3, 0, 2 give offsets 0, 3, 3, 5, and target 1 reads the empty range 3..3.
        w.offsets.push_back(w.entries.size());
    }
    return w;
}

}  // namespace

ConditioningWeights build_conditioning_weights(std::span<const Point3> targets,
                                               OptSpan<std::uint32_t> target_domains,
                                               const SearchIndex& search,
                                               std::span<const SampleRecord> samples,
                                               const Variogram& variogram) {
    std::exception_ptr error;
    ConditioningWeights w = weights_until_failure(targets, target_domains, search, samples, variogram, error);
    // A failure discards the weights gathered before it; condition_target_chunk calls the helper
    // directly because it needs to know where the failure happened.
    if (error) std::rethrow_exception(error);
    return w;
}

// Returns a view into w, which must outlive it. Offsets hold one more element than there are
// targets, so the last valid i is offsets.size() - 2.
std::span<const WeightedNeighbour> conditioning_weights_of(const ConditioningWeights& w, std::size_t i) {
    if (i + 1 >= w.offsets.size()) throw InternalFault("a target beyond the weights");
    return std::span<const WeightedNeighbour>(w.entries).subspan(w.offsets[i],
                                                                 w.offsets[i + 1] - w.offsets[i]);
}

// Gives the Gaussian score that sample s contributes to a target in target_domain. The fitted
// score is valid only for an unrestricted sample of the same domain; otherwise the raw value, or
// the threshold in its place, goes through the transform of the target's domain.
double sample_score_for_target(const PreparedTurningBands& run, std::size_t r, std::uint32_t s,
                               std::optional<std::uint32_t> target_domain, bool restricted,
                               double threshold) {
    const SampleRecord& sample = run.samples.at(s);
    const ConditioningData& cond = conditioning_data_of_realization(run, r);
    if (!restricted && sample.domain == target_domain) return cond.scores.at(s);
    // The trend is the one at the sample, not at the target, because it is the sample's value that
    // is being transformed.
    const double t = run.data_trend ? (*run.data_trend)[s] : 0.0;
    const double a = restricted ? threshold : sample.value;
    return cond.transform_of(target_domain.value_or(0)).to_gaussian(t, a);
}

// Adds up weight times residual for one target over all realizations in ctx.positions, where a
// residual is the data score minus the simulated value at that sample. Weights 0.5 and 0.25 with
// residuals 0.4 and 0.8 give 0.4. With no neighbours it returns false and leaves out untouched, so
// the caller must not read it then.
bool kriged_residual_correction(const ConditioningWeights& w, std::size_t i, const ResidualContext& ctx,
                                std::span<double> scratch, std::span<double> out) {
    const auto entries = conditioning_weights_of(w, i);
    if (entries.empty()) return false;
    std::fill(out.begin(), out.end(), 0.0);
    const PreparedTurningBands& run = *ctx.run;
    const std::size_t m = std::min(ctx.positions.size(), scratch.size());
    // With shared data the score of a sample is the same in every realization and only the
    // simulated value subtracted from it changes.
    const bool shared = run.conditioning.size() == 1;
    for (const WeightedNeighbour& e : entries) {
        // Own samples can use the residual table, which was filled with fitted scores; restricted
        // samples or those of another domain need a score made for this target.
        const bool own = !e.restricted && run.samples.at(e.sample).domain == ctx.target_domain;
        double g = 0;
        // The first position stands for all of them here, since shared data give the same score
        // for each.
        if (!own && shared && m > 0)
            g = sample_score_for_target(run, ctx.first + ctx.positions[0], e.sample, ctx.target_domain,
                                        e.restricted, e.threshold);
        for (std::size_t k = 0; k < m; ++k) {
            if (own) {
                // Positions count from the start of the batch and index the table directly;
                // data_values below is indexed by the absolute realization number, hence the added
                // ctx.first.
                scratch[k] = ctx.residuals[e.sample * ctx.stride + ctx.positions[k]];
            } else {
                const std::size_t r = ctx.first + ctx.positions[k];
                const double gk = shared ? g
                                         : sample_score_for_target(run, r, e.sample, ctx.target_domain,
                                                                   e.restricted, e.threshold);
                scratch[k] = gk - run.data_values.at(r).at(e.sample);
            }
        }
        const std::size_t n = std::min(scratch.size(), out.size());
        for (std::size_t k = 0; k < std::min(n, m); ++k) out[k] += e.weight * scratch[k];
    }
    return true;
}

// Refuses targets whose domains or trend don't match what the data were prepared with, in both
// directions: missing where the data have them, or given where the data have none. It runs before
// conditioning, which indexes these lists without checking their length.
void check_realization_targets(const PreparedTurningBands& run, std::size_t r, std::size_t n,
                               OptSpan<std::uint32_t> target_domains, OptSpan<double> target_trend) {
    // The first sample speaks for all of them.
    const bool data_domains = !run.samples.empty() && run.samples[0].domain.has_value();
    if (data_domains) {
        if (!target_domains)
            throw SimulationError::invalid_parameters("the data have domains; give the targets' domains");
        if (target_domains->size() != n) throw SimulationError::invalid_parameters("one domain per node");
    } else if (target_domains) {
        throw SimulationError::invalid_parameters("target domains need data domains");
    }
    if (run.data_trend) {
        if (!target_trend)
            throw SimulationError::invalid_parameters("the data have a trend; give it at the targets");
        if (target_trend->size() != n) throw SimulationError::invalid_parameters("one trend value per node");
    } else if (target_trend) {
        throw SimulationError::invalid_parameters("a trend at the targets needs one at the data");
    }
    const ConditioningData& cond = conditioning_data_of_realization(run, r);
    for (std::size_t i = 0; i < n; ++i) {
        // Without domains all data belong to domain 0, the same default that the transforms are
        // looked up with later.
        const std::uint32_t c = target_domains ? (*target_domains)[i] : 0;
        // A domain needs a fitted transform even if its targets find neighbours elsewhere, because
        // the result is transformed back through it.
        if (c >= cond.transforms.size() || !cond.transforms[c])
            throw SimulationError::invalid_parameters("domain " + std::to_string(c) + " has no samples");
    }
}

// Tabulates score minus simulated value, one row per sample and b columns per row. With b = 4,
// sample 2 of batch position 1 sits at 2 * 4 + 1 = 9; kriged_residual_correction relies on this
// layout through ctx.stride.
std::vector<double> residual_table(const PreparedTurningBands& run, std::size_t first, std::size_t b) {
    const std::size_t n = run.samples.size();
    std::vector<double> t(n * b);
    for (std::size_t s = 0; s < n; ++s)
        for (std::size_t k = 0; k < b; ++k)
            t[s * b + k] =
                conditioning_data_of_realization(run, first + k).scores[s] - run.data_values[first + k][s];
    return t;
}

// Conditions one chunk of targets for b realizations. Realizations with equal domain codes over
// this chunk are grouped, so kriging weights are computed once per group and not once per
// realization. Points are local to the chunk, while domain lists and trend cover all targets and
// are read from offset on.
std::vector<std::vector<double>> condition_target_chunk(
    const PreparedTurningBands& run, std::size_t offset, std::span<const Point3> points, std::size_t first,
    std::size_t b, std::span<const double> residuals,
    std::span<const std::vector<std::uint32_t>> domain_lists, OptSpan<double> target_trend) {
    const std::size_t len = points.size();
    struct Group {
        std::optional<std::span<const std::uint32_t>> codes;
        std::vector<std::size_t> positions;
    };
    std::vector<Group> groups;
    for (std::size_t k = 0; k < b; ++k) {
        std::optional<std::span<const std::uint32_t>> codes;
        if (!domain_lists.empty()) {
            // Lists are reused in turn: with 3 lists, realization 7 reads list 1, and a single
            // list serves every realization.
            const auto& list = domain_lists[(first + k) % domain_lists.size()];
            codes = std::span<const std::uint32_t>(list).subspan(offset, len);
        }
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            // Two realizations without codes match each other, but never one that has codes.
            if (!g.codes || !codes) return !g.codes && !codes;
            return std::equal(g.codes->begin(), g.codes->end(), codes->begin(), codes->end());
        });
        if (it == groups.end()) {
            groups.push_back({codes, {}});
            // The iterator is taken again because push_back may have moved the groups.
            it = groups.end() - 1;
        }
        it->positions.push_back(k);
    }
    std::vector<std::vector<double>> out(b);
    for (auto& o : out) o.reserve(len);
    std::vector<double> scratch, corr;
    // The first target whose weights fail in any group decides the error (at one target, the first
    // group's), as for targets in different chunks; once one has failed, later groups only weigh the
    // targets before it.
    std::size_t failed_at = len;
    std::exception_ptr failure;
    for (const Group& g : groups) {
        std::exception_ptr error;
        // The codes are cut to the same length as the points, so that both describe the targets
        // before the earliest failure so far.
        const OptSpan<std::uint32_t> codes =
            g.codes ? OptSpan<std::uint32_t>(g.codes->first(failed_at)) : std::nullopt;
        const ConditioningWeights w = weights_until_failure(points.first(failed_at), codes, run.search,
                                                            run.samples, run.variogram, error);
        if (error) {
            // Later groups see only earlier targets, so any new error replaces the old one
            // rightly. If one group fails at target 40, the next weighs 0 to 39, and a failure at
            // 12 becomes the one reported.
            failed_at = w.offsets.size() - 1;
            failure = error;
        }
        // Once a target has failed the chunk will throw, so remaining groups are weighed for an
        // earlier failure but simulate nothing.
        if (failure) continue;
        std::vector<std::vector<double>> uncond;
        for (std::size_t p : g.positions)
            uncond.push_back(project_band_set(run.band_sets[first + p], points));
        scratch.assign(g.positions.size(), 0.0);
        corr.assign(g.positions.size(), 0.0);
        // Targets are taken in order and each batch position belongs to exactly one group, so
        // appending to out[p] yields one value per target in target order.
        for (std::size_t i = 0; i < len; ++i) {
            std::optional<std::uint32_t> c;
            if (g.codes) c = (*g.codes)[i];
            const ResidualContext ctx{&run, c, g.positions, residuals, b, first};
            const bool has = kriged_residual_correction(w, i, ctx, scratch, corr);
            const double u = target_trend ? (*target_trend)[offset + i] : 0.0;
            for (std::size_t q = 0; q < g.positions.size(); ++q) {
                const std::size_t p = g.positions[q];
                // corr holds values from an earlier target when the correction reported no
                // neighbours, so it is read only if has is true.
                const double v = uncond[q][i] + (has ? corr[q] : 0.0);
                out[p].push_back(conditioning_data_of_realization(run, first + p)
                                     .transform_of(c.value_or(0))
                                     .back_transform(u, v));
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
    return out;
}

// Conditions realizations first to first + b - 1 at all targets and returns one vector per
// realization. The residual table is computed once and only read by the chunks.
std::vector<std::vector<double>> condition_targets(const PreparedTurningBands& run, std::size_t first,
                                                   std::size_t b, std::span<const Point3> targets,
                                                   std::span<const std::vector<std::uint32_t>> domain_lists,
                                                   OptSpan<double> target_trend) {
    const std::vector<double> residuals = residual_table(run, first, b);
    // Rounds up: 2500 targets make (2500 + 1023) / 1024 = 3 chunks, the last with 452 targets.
    const std::size_t chunks = (targets.size() + kChunk - 1) / kChunk;
    std::vector<std::vector<std::vector<double>>> parts(chunks);
    // The first failing chunk in target order decides the error, as a sequential run would.
    for_each_chunk_in_order(targets.size(), kChunk, [&](std::size_t off, std::size_t end) {
        // Each chunk fills its own slot, found from its offset: the one starting at 2048 writes
        // part 2.
        parts[off / kChunk] = condition_target_chunk(run, off, targets.subspan(off, end - off), first, b,
                                                     residuals, domain_lists, target_trend);
    });
    std::vector<std::vector<double>> out(b);
    for (auto& o : out) o.reserve(targets.size());
    // Parts are joined in chunk order, which restores target order whatever order they finished
    // in.
    for (const auto& part : parts)
        for (std::size_t k = 0; k < b; ++k) out[k].insert(out[k].end(), part[k].begin(), part[k].end());
    return out;
}

namespace {

// The range is half open, so end may equal the number of realizations, and an empty range is
// refused.
void check_range(const PreparedTurningBands& run, std::size_t first, std::size_t end) {
    if (first >= end || end > run.realizations())
        throw SimulationError::invalid_parameters("no realizations " + std::to_string(first) + ".." +
                                                  std::to_string(end) + " among " +
                                                  std::to_string(run.realizations()));
}

}  // namespace

std::vector<std::vector<double>> turning_bands_realization_batch(const PreparedTurningBands& run,
                                                                 std::size_t first, std::size_t end,
                                                                 std::span<const Point3> targets,
                                                                 OptSpan<double> target_trend) {
    check_range(run, first, end);
    // Every realization is checked because each may have its own transforms.
    for (std::size_t r = first; r < end; ++r)
        check_realization_targets(run, r, targets.size(), std::nullopt, target_trend);
    return condition_targets(run, first, end - first, targets, {}, target_trend);
}

// Conditions a single realization, with domains if the data have them. The checks on k and the
// targets come first because condition_targets makes none of its own.
std::vector<double> turning_bands_one_realization(const PreparedTurningBands& run, std::size_t k,
                                                  std::span<const Point3> targets,
                                                  OptSpan<std::uint32_t> target_domains,
                                                  OptSpan<double> target_trend) {
    check_range(run, k, k + 1);
    check_realization_targets(run, k, targets.size(), target_domains, target_trend);
    std::vector<std::vector<std::uint32_t>> lists;
    // The list is added only when domains were given; an empty collection is how
    // condition_target_chunk recognises targets without domains.
    if (target_domains) lists.emplace_back(target_domains->begin(), target_domains->end());
    // One list serves every realization index, so realization k reads it whatever k is.
    return std::move(condition_targets(run, k, 1, targets, lists, target_trend)[0]);
}

std::vector<double> turning_bands_at_points(std::span<const Point3> coords, std::span<const double> grades,
                                            OptSpan<double> weights, OptSpan<std::uint32_t> holes,
                                            OptSpan<std::uint32_t> domains, OptSpan<double> trend,
                                            std::uint64_t classes, std::span<const Point3> targets,
                                            OptSpan<std::uint32_t> target_domains,
                                            OptSpan<double> target_trend, const Variogram& variogram,
                                            const TurningBandsParams& params) {
    // No targets means an empty result, even if the data would have been refused; a bounding box
    // also needs at least one point to describe.
    if (targets.empty()) return {};
    const PreparedTurningBands run =
        prepare_turning_bands(coords, grades, weights, holes, domains, trend, classes,
                              bounding_box_of_points(targets), variogram, params, 1);
    return turning_bands_one_realization(run, 0, targets, target_domains, target_trend);
}

namespace {

SampleRecords latent_samples(std::span<const Point3> data, std::span<const double> values) {
    SampleRecords samples(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        samples[i].x = data[i][0];
        samples[i].y = data[i][1];
        samples[i].z = data[i][2];
        // An empty span stands for values that don't matter, as when only weights are wanted; the
        // records then hold 0.
        samples[i].value = values.empty() ? 0.0 : values[i];
    }
    return samples;
}

// y plus the kriging estimate of the residuals, as a simple-kriging estimate around 0 adds them up.
double add_kriged_residuals(double y, std::span<const double> w, auto&& residual) {
    double s = 0.0;
    // residual takes the position among the neighbours, not a sample index. The terms are summed
    // apart from y, because adding them to y one by one could round differently from adding a
    // finished estimate.
    for (std::size_t k = 0; k < w.size(); ++k) s += w[k] * (residual(k) - 0.0);
    return y + (0.0 + s);
}

// Kriges every target from its neighbours among `samples`, whose values are `value(i, s)` for target
// i, and hands the results to `use(i, neighbours, result)`. A failure stops the targets after it, and
// the one reported is that of the first failing target in target order, so the text is the same for
// any number of threads.
template <class Value, class Use>
std::exception_ptr krige_targets(const SearchIndex& search, const SampleRecords& samples,
                                 std::span<const Point3> targets, const Variogram& variogram, Value&& value,
                                 Use&& use) {
    // Starts one past the last target, which means no failure yet and lets every target through
    // the check below.
    std::atomic<std::size_t> first_failed{targets.size()};
    std::exception_ptr error;
    std::mutex m;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size(), 64), [&](const auto& r) {
        // Search scratch and records belong to one block of targets, so threads never share them.
        // Calls to value and use do run concurrently and may write only what belongs to target i.
        estimation::SearchScratch scratch;
        SampleRecords rec;
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            // A relaxed read is enough: a stale, larger value only costs extra work, since the
            // decision is made again under the lock. Targets before the known failure must still
            // run, as one of them may fail too.
            if (i > first_failed.load(std::memory_order_relaxed)) return;
            // Targets without neighbours are skipped without a call to use, so callers have to
            // start from a result that is right for no neighbours.
            if (search.find_neighbors_into(targets[i], std::nullopt, std::nullopt, scratch) ||
                scratch.out.empty())
                continue;
            const std::vector<std::uint32_t>& found = scratch.out;
            rec.assign(found.size(), SampleRecord{});
            for (std::size_t k = 0; k < found.size(); ++k) {
                const std::uint32_t s = found[k];
                rec[k].x = samples[s].x;
                rec[k].y = samples[s].y;
                rec[k].z = samples[s].z;
                rec[k].value = value(i, s);
            }
            auto res = estimation::krige_point(estimation::Kind::simple(0.0), targets[i], rec, variogram);
            if (res.has_value()) {
                use(i, found, *res);
                continue;
            }
            std::lock_guard<std::mutex> lock(m);
            // Compared again under the lock because another thread may have recorded an earlier
            // target meanwhile. If 90 fails first and 20 afterwards, the error of 20 replaces it;
            // in the reverse order 90 is ignored.
            if (i < first_failed) {
                first_failed = i;
                error = std::make_exception_ptr(SimulationError::estimation(res.error().display()));
            }
            return;
        }
    });
    return error;
}

}  // namespace

std::optional<LatentWeights> latent_kriging_weights(std::span<const Point3> data,
                                                    std::span<const Point3> targets,
                                                    const Variogram& variogram,
                                                    const TurningBandsParams& params) {
    // A high-grade rule reads the latent values, which change from realization to realization.
    if (params.search.high_grade) return std::nullopt;
    LatentWeights w;
    // Each target gets a fixed row of this many slots, so rows can be filled in parallel without
    // knowing the other counts. With max_samples 24 and 10 data points there are 10 slots, and
    // target 3 starts at 30.
    w.slots = static_cast<std::size_t>(std::min<std::uint64_t>(params.search.max_samples, data.size()));
    const SampleRecords samples = latent_samples(data, {});
    SearchIndex search;
    try {
        search = build_search(samples, params, variogram);
    } catch (...) {
        // The error is stored, not thrown; simulate_turning_bands_latent rethrows it after its own
        // input checks and draws, where the direct path would raise it as well.
        w.error = std::current_exception();
        return w;
    }
    // Zero is the right count for targets that krige_targets skips; their slots are never read.
    w.counts.assign(targets.size(), 0);
    w.samples.resize(targets.size() * w.slots);
    w.weights.resize(targets.size() * w.slots);
    // The weights do not depend on the values.
    w.error = krige_targets(
        search, samples, targets, variogram, [](std::size_t, std::uint32_t) { return 0.0; },
        [&](std::size_t i, const std::vector<std::uint32_t>& found, const estimation::KrigingResult& res) {
            // Only the first counts[i] slots of the row are filled, so readers must stop there.
            w.counts[i] = static_cast<std::uint32_t>(found.size());
            std::copy(found.begin(), found.end(),
                      w.samples.begin() + static_cast<std::ptrdiff_t>(i * w.slots));
            std::copy(res.weights.begin(), res.weights.end(),
                      w.weights.begin() + static_cast<std::ptrdiff_t>(i * w.slots));
        });
    return w;
}

// Estimates the memory of LatentWeights: per target 4 bytes for the count and 12 per slot for a
// sample index and a double weight. 1000 targets with 10 slots need 1000 * (4 + 120) = 124000
// bytes. The product is formed in 128 bits and capped at the 64-bit maximum, so a huge request
// can't wrap round to a small number.
std::uint64_t latent_weights_bytes(std::size_t n_data, std::size_t n_targets,
                                   const TurningBandsParams& params) {
    const auto slots =
        static_cast<unsigned __int128>(std::min<std::uint64_t>(params.search.max_samples, n_data));
    const unsigned __int128 bytes = static_cast<unsigned __int128>(n_targets) * (4 + slots * 12);
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

// Simulates one realization of latent values, which need no transform in or out, and conditions it
// on values. With weights it only applies them; with a null pointer it searches and kriges itself.
// Given weights must have been built for the same data, targets, variogram and params, because
// rows are read by target index and entries by data index.
std::vector<double> simulate_turning_bands_latent(std::span<const Point3> data,
                                                  std::span<const double> values,
                                                  std::span<const Point3> targets, const Variogram& variogram,
                                                  const TurningBandsParams& params, Rng& rng,
                                                  const LatentWeights* weights) {
    if (data.size() != values.size()) throw SimulationError::invalid_parameters("data length mismatch");
    if (data.empty()) throw SimulationError::insufficient_data("no conditioning data");
    // Returning here leaves the caller's generator untouched, so an empty target list does not
    // shift later draws.
    if (targets.empty()) return {};
    std::vector<Point3> all(data.begin(), data.end());
    all.insert(all.end(), targets.begin(), targets.end());
    // The box covers data and targets together, since one band set is projected onto both and the
    // residuals make sense only within the same field.
    const BandModel model = build_band_model(bounding_box_of_points(all), variogram, params, 1);
    const BandSet set = draw_band_set(model, params.n_bands, rng);
    const std::vector<double> at_data = project_band_set(set, data);
    if (weights) {
        if (weights->error) std::rethrow_exception(weights->error);
        std::vector<double> out = project_band_set(set, targets);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size(), 1024), [&](const auto& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                const std::size_t n = weights->counts[i];
                // No neighbours: the unconditional value stands.
                if (n == 0) continue;
                const std::uint32_t* near = weights->samples.data() + i * weights->slots;
                const std::span<const double> w(weights->weights.data() + i * weights->slots, n);
                // The residual is formed anew from this realization's values; only indices and
                // weights are reused.
                out[i] = add_kriged_residuals(
                    out[i], w, [&](std::size_t k) { return values[near[k]] - at_data[near[k]]; });
            }
        });
        return out;
    }
    const SampleRecords samples = latent_samples(data, values);
    const SearchIndex search = build_search(samples, params, variogram);
    std::vector<double> out = project_band_set(set, targets);
    // The kriged value is the residual itself, so the estimate can be added directly to the
    // unconditional value.
    const std::exception_ptr error = krige_targets(
        search, samples, targets, variogram,
        [&](std::size_t i, std::uint32_t s) {
            const auto [restricted, threshold] = search.high_grade_cap(targets[i], nullptr, s);
            // A capped sample enters with its threshold, while the simulated value subtracted from
            // it stays as drawn.
            return (restricted ? threshold : values[s]) - at_data[s];
        },
        [&](std::size_t i, const std::vector<std::uint32_t>&, const estimation::KrigingResult& res) {
            // Each call writes only its own target, which is what makes the concurrent calls from
            // krige_targets free of races.
            out[i] += res.estimate;
        });
    // Some targets may already be conditioned at this point; throwing drops the partial result.
    if (error) std::rethrow_exception(error);
    return out;
}

// Returns the size of the longest list, or 0 if there are none: lists of 2, 5 and 3 pairs give 5.
// The pairs themselves are not looked at.
std::size_t rule_field_count(std::span<const std::vector<std::pair<double, double>>> boxes) {
    std::size_t most = 0;
    for (const auto& b : boxes) most = std::max(most, b.size());
    return most;
}

}  // namespace orvanta::simulation
