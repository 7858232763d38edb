/*
 * Simulates categories by cutting latent Gaussian fields into regions. `prepare_plurigaussian`
 * does the work common to all realizations: it validates the input, turns each datum's code into a
 * box of intervals, checks the memory and builds the Gibbs precisions and, where they fit, the
 * kriging weights. Each realization then only reads that result: it draws latent values at the
 * data inside their boxes, carries them to the nodes with conditional turning bands and classifies
 * every node. Its seed comes from its own index, so the order in which realizations run does not
 * matter.
 */
#include "orvanta/simulation/pgs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "orvanta/base/number_text.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/tb_conditional.hpp"

namespace orvanta::simulation {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each realization running at once builds the bands of its latent fields over the box of the data and
// the targets, one field at a time, dropping each before the next: the peak is the largest field's
// bands in every realization at once. It is sized against the memory available before any is built,
// so that one datum far from the rest is refused at once instead of exhausting the machine. Gives
// that peak.
double check_latent_band_memory(const PlurigaussianInputs& in, std::uint64_t realizations) {
    const auto data_box = bounding_box_of_points(in.data);
    auto box = bounding_box_of_points(in.nodes);
    // Entries 0 to 2 of a box are the minima and 3 to 5 the maxima. With nodes from 0 to 100 along
    // x and one datum at 5000, the box runs from 0 to 5000.
    for (int a = 0; a < 3; ++a) {
        box[a] = std::min(box[a], data_box[a]);
        box[a + 3] = std::max(box[a + 3], data_box[a + 3]);
    }
    // At least 1, so that the division below is defined even for zero realizations.
    const std::uint64_t at_once = std::min(std::max<std::uint64_t>(realizations, 1), summary_batch_size());
    const double budget = working_memory_budget();
    const double share = budget / static_cast<double>(at_once);
    const TurningBandsParams params = latent_turning_bands_params();
    double peak = 0;
    for (const variogram::Variogram& v : in.model->variograms) {
        const BandMemory field = band_model_memory(box, v, params, 1, share);
        if (field.bytes > share)
            throw SimulationError::invalid_parameters(band_budget_message(
                field.step, field.bytes * static_cast<double>(at_once), at_once, params.n_bands, budget,
                "keep the data near the targets, or give latent variograms of longer range"));
        peak = std::max(peak, field.bytes * static_cast<double>(at_once));
    }
    return peak;
}
}  // namespace

// Throws at the first offence, variograms before regions; the numbers in the messages count from
// 0.
void check_plurigaussian_model(const PlurigaussianModel& model) {
    for (std::size_t j = 0; j < model.variograms.size(); ++j) {
        const variogram::Variogram& v = model.variograms[j];
        const double sill = v.total_sill();
        if (!v.has_finite_sill() || !std::isfinite(sill) || !(sill > 0))
            throw SimulationError::invalid_parameters("latent variogram " + std::to_string(j) +
                                                      " needs a finite positive sill");
    }
    // Infinite bounds are allowed, since open-ended regions need them. A NaN has to be caught here
    // because the min and max in `region_box_for_facies` would drop it silently.
    for (std::size_t i = 0; i < model.rule.regions.size(); ++i)
        for (const auto& [lo, hi] : model.rule.regions[i].bounds)
            if (std::isnan(lo) || std::isnan(hi))
                throw SimulationError::invalid_parameters("region " + std::to_string(i) + " has a NaN bound");
}

// More variograms than thresholded fields are accepted: the extra fields are simulated too, but
// the boxes leave them unbounded. No variogram at all is refused even when the rule uses no field.
void check_plurigaussian_inputs(std::size_t n_coords, std::size_t n_codes, std::size_t n_variograms,
                                std::size_t n_fields) {
    if (n_coords != n_codes) throw SimulationError::invalid_parameters("data length mismatch");
    if (n_coords == 0) throw SimulationError::insufficient_data("no conditioning data");
    if (n_variograms == 0 || n_variograms < n_fields)
        throw SimulationError::invalid_parameters("the rule thresholds " + std::to_string(n_fields) +
                                                  " fields but " + std::to_string(n_variograms) +
                                                  " variograms were given");
}

// Gives the smallest box that covers every region of the category, one interval per field. It also
// takes in any gap between regions: intervals (-1, 0) and (1, 2) on one field give (-1, 2).
std::vector<Interval> region_box_for_facies(std::span<const Region> regions, std::uint64_t code,
                                            std::size_t n) {
    // The intervals start inverted, so the first matching region replaces both ends whatever its
    // bounds are.
    std::vector<Interval> box(n, Interval{kInf, -kInf});
    bool any = false;
    for (const Region& r : regions) {
        if (r.facies != code) continue;
        any = true;
        for (std::size_t i = 0; i < n; ++i) {
            // A field that the region does not mention is free, which opens the box fully along
            // that axis.
            const Interval b = i < r.bounds.size() ? r.bounds[i] : Interval{-kInf, kInf};
            // std::min/max keep the box's own value when the region's bound is NaN.
            box[i].first = std::min(box[i].first, b.first);
            box[i].second = std::max(box[i].second, b.second);
        }
    }
    // A code with no region puts no constraint on its datum. Left inverted, the box would be
    // refused as having hi < lo during preparation.
    if (!any) box.assign(n, Interval{-kInf, kInf});
    return box;
}

// With one realization the weights would be used once, so keeping them saves nothing. Otherwise
// they may take a quarter of the budget, or what the bands leave if that is less: with a budget of
// 8 and bands of 7 the limit is min(2, 1) = 1.
bool keep_latent_weights(std::uint64_t realizations, double weight_bytes, double band_bytes, double budget) {
    return realizations > 1 && weight_bytes <= std::min(budget / 4, budget - band_bytes);
}

// The memory check, the kept weights and the simulation all take their settings from here, so they
// stay consistent when a value changes. The infinite radius leaves `max_samples` as the limit on
// the neighbourhood.
TurningBandsParams latent_turning_bands_params() {
    TurningBandsParams p;
    p.n_bands = 300;
    p.step = std::nullopt;
    p.search.radius = kInf;
    p.search.min_samples = 1;
    p.search.max_samples = 32;
    return p;
}

// The order runs from cheap to costly: model and counts, boxes, memory estimates, then the
// matrices. Bad input or a run that is too large therefore fails before the large allocations.
PreparedPlurigaussian prepare_plurigaussian(const PlurigaussianInputs& in, std::uint64_t realizations) {
    const PlurigaussianModel& model = *in.model;
    check_plurigaussian_model(model);
    PreparedPlurigaussian run;
    run.inputs = in;
    // A hierarchy without any rows of proportions falls back on the model's fixed rule. Rows on
    // one side are enough to choose this path, so that the missing side is reported below and not
    // ignored.
    run.hierarchy_path =
        model.hierarchy.has_value() && (in.data_rows.has_value() || in.node_rows.has_value());
    const std::size_t nv = model.variograms.size();
    if (run.hierarchy_path) {
        check_plurigaussian_inputs(in.data.size(), in.codes.size(), nv,
                                   hierarchy_field_count(*model.hierarchy));
        // Rows given for one side only are as wrong as rows of the wrong count.
        const std::size_t data_rows = in.data_rows ? in.data_rows->size() : 0;
        const std::size_t node_rows = in.node_rows ? in.node_rows->size() : 0;
        if (data_rows != in.data.size() || node_rows != in.nodes.size() || !in.data_rows || !in.node_rows)
            throw SimulationError::invalid_parameters("one row of proportions per datum and per node");
        run.boxes.reserve(in.data.size());
        for (std::size_t i = 0; i < in.data.size(); ++i) {
            // The thresholds depend on the datum's own proportions, so two data with the same code
            // can get different boxes.
            const TruncationRule local = compute_truncation_thresholds(*model.hierarchy, (*in.data_rows)[i]);
            run.boxes.push_back(region_box_for_facies(local.regions, in.codes[i], nv));
        }
    } else {
        check_plurigaussian_inputs(in.data.size(), in.codes.size(), nv, rule_field_count(model.rule));
        run.boxes.reserve(in.data.size());
        for (std::size_t i = 0; i < in.data.size(); ++i)
            run.boxes.push_back(region_box_for_facies(model.rule.regions, in.codes[i], nv));
    }
    // Without nodes there is nothing to simulate, and the precisions stay empty.
    // `simulate_latent_fields` returns on the same condition before it would index them.
    if (in.nodes.empty()) return run;
    const double band_bytes = check_latent_band_memory(in, realizations);
    // Every field's precision lives for the whole run, and building one takes three matrices.
    const std::uint64_t one = gibbs_precision_bytes(in.data.size());
    // One matrix, a third of `one`, stays for each field, and the last build needs two more beside
    // them. With `one` = 300 and 4 fields that is 400 + 200 = 600. The 128-bit type keeps the
    // product from wrapping before the comparison below.
    const unsigned __int128 total = static_cast<unsigned __int128>(one / 3) * nv + (one - one / 3);
    const std::string what = "the Gibbs precisions of " + std::to_string(nv) + " fields over " +
                             std::to_string(in.data.size()) + " data";
    if (total > UINT64_MAX) throw SimulationError::invalid_parameters(what + " are too large to allocate");
    check_working_memory(static_cast<std::uint64_t>(total), what);
    // A datum box without room for its value fails before any realization, not in a worker.
    for (std::size_t j = 0; j < nv; ++j) {
        // The boxes are stored per datum; here interval j of each is gathered to get the bounds of
        // one field over all data.
        std::vector<Interval> intervals;
        intervals.reserve(run.boxes.size());
        for (const auto& b : run.boxes) intervals.push_back(b[j]);
        // Equal bounds pass; only an inverted interval is refused.
        for (const auto& [lo, hi] : intervals)
            if (lo > hi) throw SimulationError::invalid_parameters("bound hi < lo");
        run.precisions.push_back(
            std::make_shared<const GibbsPrecision>(gibbs_precision(in.data, model.variograms[j])));
    }
    // The weights stay for the run beside the realizations' bands.
    const TurningBandsParams params = latent_turning_bands_params();
    const double weight_bytes =
        static_cast<double>(latent_weights_bytes(in.data.size(), in.nodes.size(), params)) *
        static_cast<double>(nv);
    if (keep_latent_weights(realizations, weight_bytes, band_bytes, working_memory_budget()))
        for (std::size_t j = 0; j < nv; ++j)
            if (auto w = latent_kriging_weights(in.data, in.nodes, model.variograms[j], params))
                run.weights.push_back(std::make_shared<const LatentWeights>(std::move(*w)));
    // Weights are looked up by field number, so a partial list would pair fields with the wrong
    // weights. If any field yields none, all are dropped and the simulation gets a null pointer
    // instead.
    if (run.weights.size() != nv) run.weights.clear();
    return run;
}

// Gives one vector per node with one value per variogram, in the order of the model. The generator
// `g` is passed on from field to field, so that order is part of what makes a seed reproducible.
std::vector<std::vector<double>> simulate_latent_fields(const PreparedPlurigaussian& run,
                                                        std::uint64_t seed_r) {
    const PlurigaussianInputs& in = run.inputs;
    if (in.nodes.empty()) return {};
    const auto& variograms = in.model->variograms;
    Rng g(seed_r);
    std::vector<std::vector<double>> latent(in.nodes.size());
    for (auto& v : latent) v.reserve(variograms.size());
    const TurningBandsParams base = latent_turning_bands_params();
    std::vector<Interval> intervals(run.boxes.size());
    for (std::size_t j = 0; j < variograms.size(); ++j) {
        for (std::size_t i = 0; i < run.boxes.size(); ++i) intervals[i] = run.boxes[i][j];
        // Field j takes item 2j for the Gibbs draw and 2j + 1 for the turning bands: field 0 uses
        // 0 and 1, field 1 uses 2 and 3. No two steps of a realization share an item number.
        const GibbsOptions gibbs{200, 50, random::item_seed(seed_r, 2 * j)};
        const std::vector<double> at_data = gibbs_sample_with_precision(*run.precisions[j], intervals, gibbs);
        TurningBandsParams params = base;
        params.seed = random::item_seed(seed_r, 2 * j + 1);
        const std::vector<double> field =
            simulate_turning_bands_latent(in.data, at_data, in.nodes, variograms[j], params, g,
                                          run.weights.empty() ? nullptr : run.weights[j].get());
        // Appending field by field puts field j at position j of every node's vector, as the
        // classification expects.
        for (std::size_t i = 0; i < field.size(); ++i) latent[i].push_back(field[i]);
    }
    return latent;
}

std::vector<std::uint64_t> simulate_plurigaussian_realization(const PreparedPlurigaussian& run,
                                                              std::uint64_t r) {
    const PlurigaussianInputs& in = run.inputs;
    const std::uint64_t seed_r = realization_seed(in.seed, r);
    const auto latent = simulate_latent_fields(run, seed_r);
    std::vector<std::uint64_t> codes;
    codes.reserve(latent.size());
    // On the hierarchy path each node is classified with its own row of proportions, otherwise all
    // nodes share the model's regions.
    for (std::size_t i = 0; i < latent.size(); ++i)
        codes.push_back(run.hierarchy_path
                            ? classify_by_hierarchy(*in.model->hierarchy, latent[i], (*in.node_rows)[i])
                            : classify_by_regions(in.model->rule, latent[i]));
    // When `rows` is set, the result has one code per row instead of one per node.
    if (in.rows != nullptr) return majority_category_per_row(*in.rows, codes, in.model->n_facies);
    return codes;
}

CategoricalSummaryData run_categorical_simulation_pgs(const PlurigaussianInputs& inputs, std::uint64_t n,
                                                      const KeepSelection& keep) {
    const std::uint64_t k = inputs.model->n_facies;
    // The run's own checks come first, as they would without the preparation.
    if (k == 0 || n == 0) return run_categorical_summary(n, k, keep, {});
    // Done ahead of the preparation, so that a bad index does not cost the building of the
    // matrices first.
    validate_keep_indices(keep, n);
    const PreparedPlurigaussian run = prepare_plurigaussian(inputs, n);
    // The callback refers to `run` without copying it, so all realizations share one set of
    // precisions and weights.
    return run_categorical_summary(
        n, k, keep, [&](std::uint64_t r) { return simulate_plurigaussian_realization(run, r); });
}

}  // namespace orvanta::simulation
