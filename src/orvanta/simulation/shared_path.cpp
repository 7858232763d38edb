/*
 * Simulates a batch of Gaussian realizations along one shared node path, chooses how many fit a
 * memory budget, and turns stored scores back into grades. Data that fall on nodes are fixed
 * first; then, chunk by chunk, each path node gets one plan of neighbours and weights, which
 * serves the whole batch. Plans use positions and data scores but no simulated values, so a chunk
 * can be planned before it is drawn. Drawing goes in waves that respect dependencies, and its
 * noise is hashed from realization seed and node, so scheduling and batch limits do not alter a
 * value. Back-transformation happens later, one realization at a time.
 */
#include "orvanta/simulation/shared_path.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/passes.hpp"
#include "orvanta/simulation/plans.hpp"

namespace orvanta::simulation {

namespace {

// Positions match the case numbers in has_feature and also set the priority in which blockers are
// reported, so both must change together.
const char* const kFeatures[] = {"octant or sector searches", "high-grade restrictions", "soft boundaries",
                                 "min_holes"};

bool has_feature(const estimation::Search& s, int f) {
    switch (f) {
        case 0:
            return s.octant || s.sectors.has_value();
        case 1:
            return s.high_grade.has_value();
        case 2:
            return s.soft.has_value();
        default:
            // A minimum of zero holes asks for nothing and counts as not set.
            return s.min_holes.has_value() && *s.min_holes > 0;
    }
}

std::optional<std::string> pass_blocker(std::span<const estimation::Search> passes) {
    // Features form the outer loop, so priority follows the feature list and not the pass order: a
    // soft-boundary pass followed by an octant pass reports the octant search.
    for (int f = 0; f < 4; ++f)
        for (const auto& s : passes)
            if (has_feature(s, f)) return kFeatures[f];
    return std::nullopt;
}

}  // namespace

std::optional<std::string> find_shared_path_blocker(std::span<const estimation::Search> passes,
                                                    bool local_anisotropy, bool simulated_domains) {
    if (local_anisotropy) return "local anisotropy";
    if (simulated_domains) return "simulated domains";
    return pass_blocker(passes);
}

// Splits the budget into a fixed part per node and 4 bytes per node for each realization in
// flight. For 1000 nodes, 3 kept realizations, no cutoffs and no quantiles, a node costs 32 + 24 =
// 56 bytes; a budget of 100000 leaves 44000, and 44000 / 4000 gives 11, then capped at n.
std::uint64_t shared_path_batch_size(std::uint64_t nodes, std::uint64_t n, std::uint64_t cutoffs,
                                     bool quantiles_or_tolerances, std::uint64_t kept, std::uint64_t budget) {
    using u128 = unsigned __int128;
    const u128 per_node =
        u128{32} + u128{12} * cutoffs + u128{8} * kept + (quantiles_or_tolerances ? u128{8} * n : 0);
    const u128 f = u128{nodes} * per_node;
    // Counting at least one node keeps the divisor above zero for an empty grid.
    const u128 p = u128{4} * std::max<std::uint64_t>(nodes, 1);
    // The budget must hold the fixed part plus one realization, so the subtraction below cannot go
    // under zero and the quotient is at least 1.
    if (u128{budget} >= f + p) {
        const u128 b = (u128{budget} - f) / p;
        return static_cast<std::uint64_t>(
            std::max<u128>(std::min<u128>(b, std::max<std::uint64_t>(n, 1)), 1));
    }
    const MemoryFigures figures = memory_figures(static_cast<double>(f + p), static_cast<double>(budget));
    throw SimulationError::invalid_parameters(
        "this run needs about " + figures.need + " for " + std::to_string(nodes) +
        " nodes with one realization in flight, above the " + figures.limit + " budget; drop quantiles and tolerances, keep fewer realizations or simulate fewer nodes");
}

// Takes the smallest template reach among axes with two or more cells, halves it, and uses the
// floor of its base-2 logarithm. A reach of 12 gives 6 and then 2 levels; from a reach of 128 the
// cap of 6 applies. Axes with one cell are ignored because there is nothing to refine along them,
// and a lattice of such axes gets 0.
std::uint64_t default_multigrid_levels(const TargetLattice& lattice, const CellTemplate& first) {
    std::optional<std::uint64_t> m;
    for (int a = 0; a < 3; ++a)
        if (lattice.grid.count[a] >= 2) m = m ? std::min(*m, first.reach[a]) : first.reach[a];
    if (!m) return 0;
    const std::uint64_t half = std::max<std::uint64_t>(*m / 2, 1);
    const std::uint64_t levels = static_cast<std::uint64_t>(std::bit_width(half) - 1);
    return std::min<std::uint64_t>(levels, 6);
}

// Chains hashes from the seed and node, then applies the Box-Muller formula and keeps its cosine
// value. Having no generator state, it can be called from any thread in any order.
double shared_path_normal(std::uint64_t realization_seed, std::uint64_t node) noexcept {
    const std::uint64_t h1 = random::splitmix64(realization_seed) ^ node;
    const std::uint64_t h2 = random::splitmix64(h1);
    const std::uint64_t h3 = random::splitmix64(h2);
    const std::uint64_t h4 = random::splitmix64(h3);
    // The shift keeps 53 bits, which a double holds exactly. The added half step keeps u1 above
    // zero, so the logarithm stays finite.
    const double u1 = static_cast<double>(h3 >> 11) * 0x1p-53 + 0x1p-54;
    const double u2 = static_cast<double>(h4 >> 11) * 0x1p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// The lattice and variogram pointers must be set, as both are dereferenced without a null check.
// The checks run in a fixed order, which decides the message when several inputs are wrong.
SharedPathBatch simulate_sgs_shared_path(const SharedPathInputs& in) {
    if (const auto b = pass_blocker(in.passes))
        throw SimulationError::invalid_parameters("a shared path does not support " + *b);
    if (in.grades.size() != in.coords.size())
        throw SimulationError::invalid_parameters("data length mismatch");
    if (in.grades.empty()) throw SimulationError::insufficient_data("no conditioning data");
    if (in.passes.empty()) throw SimulationError::invalid_parameters("need at least one search");
    if (in.start >= in.end) throw SimulationError::invalid_parameters("need at least one realization");
    const TargetLattice& lat = *in.lattice;
    const std::uint64_t n_nodes = count_grid_targets(lat);
    const std::span<const std::uint32_t> nd =
        in.node_domains ? *in.node_domains : std::span<const std::uint32_t>();
    check_node_domains(in.domains, nd, in.grades.size(), n_nodes);
    if (in.trend && in.node_trend && in.node_trend->size() != n_nodes)
        throw SimulationError::invalid_parameters("one trend value per node");
    // Data trends need node trends unless the grid is empty. Node trends given without data trends
    // are ignored.
    if (in.trend && !in.node_trend && n_nodes != 0)
        throw SimulationError::invalid_parameters("one trend value per node");
    for (const auto& row : in.secondary_rows)
        if (row.size() != n_nodes) throw SimulationError::invalid_parameters("one secondary value per node");
    const auto hole_ids = hole_ids_per_datum(in.holes, in.grades.size());

    SharedPathBatch out;
    out.conditioning = fit_conditioning_data(in.grades, in.weights, in.domains, in.trend, in.classes);
    if (in.domains) out.node_domains.assign(nd.begin(), nd.end());
    if (in.trend && in.node_trend) out.node_trend.assign(in.node_trend->begin(), in.node_trend->end());
    out.batch = in.end - in.start;

    const auto records = conditioning_sample_records(in.coords, in.grades, hole_ids, in.domains);
    std::vector<estimation::SearchIndex> indexes;
    std::vector<CellTemplate> templates;
    for (const auto& s : in.passes) {
        // The index goes in first because the template is built from its frame. Both lists stay in
        // pass order, one entry per pass.
        indexes.push_back(build_pass_search_index(records, s, *in.variogram, false));
        templates.push_back(build_cell_template(lat, indexes.back().frame, s.radius));
    }
    const std::uint64_t levels = in.levels ? *in.levels : default_multigrid_levels(lat, templates.front());

    // Nodes on data: the lowest datum index wins a node.
    const std::span<const std::uint32_t> dd = in.domains ? *in.domains : std::span<const std::uint32_t>();
    std::vector<std::uint8_t> skip(n_nodes, 0);
    std::vector<std::pair<std::uint64_t, std::size_t>> on_node;
    for (std::size_t d = 0; d < in.grades.size(); ++d)
        if (const auto hit = datum_on_node(lat, dd, nd, d, in.coords[d])) on_node.push_back(*hit);
    // Pairs sort by node and then datum, so the loop below only compares with the last pair kept.
    // For example (39, 2), (7, 5), (39, 0) leaves (7, 5) and (39, 0), and the fixed list comes out
    // in increasing node order.
    std::sort(on_node.begin(), on_node.end());
    std::vector<std::pair<std::uint64_t, std::size_t>> fixed;
    for (const auto& p : on_node)
        if (fixed.empty() || fixed.back().first != p.first) fixed.push_back(p);
    for (const auto& [node, d] : fixed) {
        skip[node] = 1;
        out.fixed.emplace_back(node, in.grades[d]);
    }

    // The path depends on the run's seed and not on the realization range, so batches of one run
    // that differ only in range follow the same path.
    const SharedPath path = build_shared_path(lat, levels, in.seed, skip);
    // The values (4 bytes per node and realization) and one seed per realization, checked before either.
    std::uint64_t cells = 0;
    // The tests run left to right: the product must fit, then four times it, then the sum with 8
    // bytes per seed. That order keeps the bounds themselves, and the sum passed on below, from
    // wrapping.
    if (__builtin_mul_overflow(n_nodes, out.batch, &cells) || cells > (UINT64_MAX / 4) ||
        out.batch > (UINT64_MAX - cells * 4) / 8)
        throw SimulationError::invalid_parameters("a batch of " + std::to_string(out.batch) +
                                                  " realizations of " + std::to_string(n_nodes) +
                                                  " nodes is too large");
    check_working_memory(cells * 4 + out.batch * 8,
                         "a batch of " + std::to_string(out.batch) + " realizations");
    std::vector<std::uint64_t> seeds(out.batch);
    // Seeds use the index within the whole run, so realization 7 gets the same seed alone or in a
    // batch starting at 0.
    for (std::uint64_t j = 0; j < out.batch; ++j) seeds[j] = random::item_seed(in.seed, in.start + j);
    out.values.assign(cells, 0.0f);
    const std::uint64_t B = out.batch;
    for (const auto& [node, d] : fixed) {
        const float s = static_cast<float>(out.conditioning.scores[d]);
        // Fixed nodes get their datum's score in each realization before any drawing, so that
        // nodes conditioned on them read a finished value.
        std::fill_n(out.values.begin() + node * B, B, s);
    }

    const bool secondary = !in.secondary_rows.empty();
    const double sill = in.variogram->total_sill();
    // The context refers to the path, indexes, templates and scores held by this function, so
    // these must stay in place until the last plan is made.
    SharedPathContext ctx;
    ctx.lattice = &lat;
    ctx.rank = path.rank;
    ctx.node_domains = in.domains ? nd : std::span<const std::uint32_t>();
    ctx.passes = indexes;
    ctx.templates = templates;
    ctx.data_points = in.coords;
    ctx.values = out.conditioning.scores;
    ctx.model = in.variogram;
    // Without a secondary, a node with no neighbours is drawn with variance 1, whatever the sill.
    // The collocated update works in covariance units and needs the sill.
    ctx.prior_variance = secondary ? sill : 1.0;

    const std::size_t rows = in.secondary_rows.size();
    const double rho = in.correlation;
    // Draws one node for the whole batch. The plan's variance is shared, but the mean is summed
    // per realization from column j of each neighbour, so those neighbours must already be drawn.
    auto simulate_node = [&](std::uint32_t node, const NodePlan& plan) {
        float* dst = out.values.data() + std::uint64_t{node} * B;
        for (std::uint64_t j = 0; j < B; ++j) {
            double mean = plan.data_part;
            for (const auto& [other, w] : plan.node_weights)
                mean += w * static_cast<double>(out.values[std::uint64_t{other} * B + j]);
            double v = plan.variance;
            if (secondary) {
                // Rows rotate by the index within the run, so a realization meets the same row
                // however the run is split. With two rows, realization 7 uses row 1.
                const double y = in.secondary_rows[(in.start + j) % rows][node];
                // Merges the collocated secondary into the kriged mean and variance. With sill 1,
                // v 0.5 and rho 0.5, D is 0.875 and b about 0.857; the secondary then weighs about
                // 0.286 and the variance falls to about 0.429.
                const double D = sill - (sill - v) * rho * rho;
                // This happens, for instance, when v is 0 and the correlation is 1. The kriged
                // mean is kept without noise, and the divisions by D are avoided.
                if (D <= 0) {
                    v = 0;
                } else {
                    const double b = 1 - rho * rho * v / D;
                    mean = mean * b + (v * rho / D) * y;
                    v = std::max(b * v, 0.0);
                }
            }
            const double z = shared_path_normal(seeds[j], node);
            dst[j] = static_cast<float>(mean + z * std::sqrt(v));
        }
    };

    const std::size_t total = path.path.size();
    std::vector<NodePlan> plans;
    std::vector<std::uint32_t> wave;
    std::vector<std::uint32_t> order;
    // Chunks run in path order and each is finished before the next, so dependencies on earlier
    // chunks need no tracking and only one chunk of plans is in memory.
    for (std::size_t s = 0; s < total; s += kPlanChunk) {
        const std::size_t e = std::min<std::size_t>(s + kPlanChunk, total);
        const std::size_t len = e - s;
        plans.assign(len, NodePlan{});
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, len, 64), [&](const auto& r) {
            for (std::size_t k = r.begin(); k != r.end(); ++k)
                plans[k] = plan_shared_path_node(ctx, path.path[s + k]);
        });
        // A node's wave is one more than the highest wave among its neighbours in this chunk, or 0
        // if it has none there. If position 1 uses 0 and position 2 uses 1, the waves are 0, 1, 2.
        // The single pass works because neighbours come earlier on the path.
        wave.assign(len, 0);
        std::uint32_t top = 0;
        for (std::size_t k = 0; k < len; ++k) {
            std::uint32_t w = 0;
            for (const auto& [other, weight] : plans[k].node_weights) {
                const std::uint32_t rk = path.rank[other];
                if (rk >= s) w = std::max(w, wave[rk - s] + 1);
            }
            wave[k] = w;
            top = std::max(top, w);
        }
        // Positions grouped by wave, path order within each.
        std::vector<std::size_t> start(top + 2, 0);
        // Counting sort: waves 0, 1, 0, 1 give bounds 0, 2, 4 and the order 0, 2, 1, 3. A separate
        // fill cursor advances, so the bounds survive for the loops below.
        for (std::size_t k = 0; k < len; ++k) ++start[wave[k] + 1];
        for (std::size_t w = 1; w < start.size(); ++w) start[w] += start[w - 1];
        order.assign(len, 0);
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t k = 0; k < len; ++k) order[fill[wave[k]]++] = static_cast<std::uint32_t>(k);
        // Each parallel loop returns only when its wave is done, and that is the barrier the next
        // wave relies on. Nodes of one wave do not read each other, so they may run together.
        for (std::uint32_t w = 0; w <= top; ++w)
            tbb::parallel_for(tbb::blocked_range<std::size_t>(start[w], start[w + 1], 16),
                              [&](const auto& r) {
                                  for (std::size_t q = r.begin(); q != r.end(); ++q) {
                                      const std::size_t k = order[q];
                                      simulate_node(path.path[s + k], plans[k]);
                                  }
                              });
    }
    return out;
}

// Here j is the column within the batch, standing for realization start + j of the run. A column
// beyond the batch raises an internal fault.
std::vector<double> shared_path_realization(const SharedPathBatch& batch, std::uint64_t j) {
    if (j >= batch.batch) throw InternalFault("realization beyond the batch");
    const std::uint64_t n = batch.batch == 0 ? 0 : batch.values.size() / batch.batch;
    std::vector<double> out(n);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 1024), [&](const auto& r) {
        for (std::uint64_t node = r.begin(); node != r.end(); ++node) {
            // An empty domain or trend list means code 0 and trend 0 for each node.
            const std::uint32_t code = batch.node_domains.empty() ? 0 : batch.node_domains[node];
            const double t = batch.node_trend.empty() ? 0.0 : batch.node_trend[node];
            const double y = static_cast<double>(batch.values[node * batch.batch + j]);
            out[node] = batch.conditioning.transform_of(code).back_transform(t, y);
        }
    });
    // Runs last so that nodes on data return the stored grade exactly, replacing a value that went
    // through a float score and the back-transform.
    for (const auto& [node, grade] : batch.fixed) out[node] = grade;
    return out;
}

}  // namespace orvanta::simulation
