/*
 * Draws one conditional realization node by node in Gaussian score space and returns values in
 * original units. The public entry points gather their inputs and meet in run_random_path, which
 * validates them, fits the score transforms, checks memory and builds the path context.
 * detail::run_path then drives the walk through two callbacks of SgsStep: one kriges a node from
 * its neighbours, the other turns that outcome and a normal deviate into a score and a grade. The
 * optional secondary enters only in the second callback, so the kriging itself does not depend on
 * it.
 */
#include "orvanta/simulation/sgs.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "orvanta/base/number_text.hpp"
#include "orvanta/estimation/krige.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/passes.hpp"
#include "orvanta/simulation/random_path.hpp"

namespace orvanta::simulation {

using estimation::SampleRecord;
using estimation::SampleRecords;
using estimation::SearchIndex;
using variogram::Anisotropy;
using variogram::Point3;
using variogram::Variogram;

// The product of bytes and realizations is formed in 128 bits and capped at UINT64_MAX, so a huge
// request is compared as huge. In 64 bits, 2^63 bytes for each of 2 realizations would wrap to 0
// and pass as needing nothing.
void check_path_memory(std::uint64_t nodes, std::uint64_t bytes_each, std::uint64_t at_once) {
    if (nodes >= (std::uint64_t{1} << 32))
        throw SimulationError::invalid_parameters("a random path holds fewer than 4294967296 nodes");
    // Zero realizations at once count as one, so the need of a single path is still checked.
    at_once = std::max<std::uint64_t>(at_once, 1);
    const unsigned __int128 held = static_cast<unsigned __int128>(bytes_each) * at_once;
    check_working_memory(held >> 64 ? UINT64_MAX : static_cast<std::uint64_t>(held),
                         "a random path of " + std::to_string(nodes) + " nodes" +
                             (at_once > 1 ? " in each of " + std::to_string(at_once) + " realizations at once"
                                          : ""));
}

// The estimate is linear in nodes and passes. With a Point3 of three doubles, a pass adds 48 + 16
// + 8 = 72 bytes of lists plus 80 of grid, 152 a node, which is the step from 240 to 392 below. A
// result past 64 bits becomes UINT64_MAX, which check_path_memory can still multiply without
// wrapping.
std::uint64_t random_path_bytes(std::uint64_t nodes, std::uint64_t passes, std::uint64_t extra) {
    // A node's place on the path, its pass and its drawn value; its record, score and trend in the
    // conditioning set; in each pass's index its entry in the lists and its share of the grid (its
    // entry, about a cell's start and list header, and the points added since the last rebuild). Two
    // realizations of 10^6 nodes side by side held 237 bytes a node each more than one alone with one
    // pass, 374 with two: 224 and 360 counted below with a grid share of 64, 240 and 392 with 80.
    constexpr std::uint64_t kGrid = 80;
    const unsigned __int128 lists = 2 * sizeof(Point3) + 2 * sizeof(std::optional<std::uint32_t>) + sizeof(double);
    const unsigned __int128 per_node = 2 * sizeof(std::uint32_t) + sizeof(double) + sizeof(SampleRecord) +
                                       2 * sizeof(double) + static_cast<unsigned __int128>(passes) * (lists + kGrid) +
                                       extra;
    const unsigned __int128 bytes = per_node * nodes;
    return bytes >> 64 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

// Checks run in a fixed order and the first failure is the one reported. The later steps index
// nodes, trends and local anisotropies by node without checking sizes again, so this must come
// before them.
std::vector<std::optional<std::uint32_t>> validate_random_path_inputs(const RandomPathInputs& in) {
    if (in.coords.size() != in.grades.size())
        throw SimulationError::invalid_parameters("data length mismatch");
    if (in.grades.empty()) throw SimulationError::insufficient_data("no conditioning data");
    for (double g : in.grades)
        if (!std::isfinite(g))
            throw SimulationError::invalid_parameters("data value " + plain_number(g) + " is not finite");
    if (in.searches.empty()) throw SimulationError::invalid_parameters("need at least one search");
    auto holes = hole_ids_per_datum(in.holes, in.grades.size());
    check_node_domains(in.domains, in.node_domains ? *in.node_domains : std::span<const std::uint32_t>(),
                       in.grades.size(), in.nodes.size());
    // A missing node trend counts as length 0, so data with a trend are refused unless the nodes
    // have one too. A node trend given without a data trend is not checked here, and trend_of
    // ignores it.
    if (in.trend && (in.node_trend ? in.node_trend->size() : 0) != in.nodes.size())
        throw SimulationError::invalid_parameters("one trend value per node");
    if (in.field && in.field->size() != in.nodes.size())
        throw SimulationError::invalid_parameters("one local anisotropy per grid node");
    return holes;
}

namespace {

using detail::Neighbours;
using detail::Outcome;
using detail::PathContext;

// Collocated secondary as the draws use it. The scores are a view, so the vector behind them must
// outlive the whole run.
struct Secondary {
    double rho = 0;
    double sill = 0;
    std::span<const double> scores;  // per node
};

// Per-node arithmetic of the walk. It holds references only, so the context, the fitted transforms
// and the secondary must outlive it.
struct SgsStep {
    const PathContext& ctx;
    const ConditioningData& cond;
    const std::optional<Secondary>& secondary;

    double trend_of(std::size_t i) const { return ctx.in.trend ? (*ctx.in.node_trend)[i] : 0.0; }
    // A node without a domain uses the transform of domain 0.
    const DomainTransform& transform_of(std::size_t i) const {
        return cond.transform_of(ctx.domain_of(i).value_or(0));
    }

    // Simple kriging with mean 0 on scores. If the search already settles the node, its outcome is
    // returned as it is; otherwise the neighbours are rewritten as scores on this node's own scale
    // before the system is solved.
    Outcome krige(std::size_t i, std::span<const std::uint32_t> earlier) const {
        auto front = ctx.search_node(i, earlier);
        if (auto* o = std::get_if<Outcome>(&front)) return std::move(*o);
        const Neighbours& nb = std::get<Neighbours>(front);
        const Point3& loc = ctx.in.nodes[i];
        const std::optional<std::uint32_t> domain = ctx.domain_of(i);
        const auto& set = ctx.set;
        const DomainTransform& own = transform_of(i);
        // The scratch buffer is reused between nodes, so it must be emptied before neighbours are
        // added.
        SampleRecords& rec = detail::node_scratch().records;
        rec.clear();
        for (std::uint32_t n : nb.found) {
            // A copy, because its value is replaced below while the record in the shared set must
            // keep its original one.
            SampleRecord r = set.records[n];
            const auto [restricted, threshold] =
                nb.index->high_grade_cap(loc, nb.local ? &*nb.local : nullptr, n);
            // Three cases: a neighbour under a high-grade restriction enters at the score of the
            // threshold; one from the node's own domain already has a usable score; one from
            // another domain was scored by a different transform, so its raw value is scored again
            // with this node's.
            if (restricted)
                r.value = own.to_gaussian(set.trends[n], threshold);
            else if (r.domain == domain)
                r.value = set.scores[n];
            else
                r.value = own.to_gaussian(set.trends[n], r.value);
            rec.push_back(r);
        }
        // With a local anisotropy the variogram is turned to match the search; otherwise the
        // global one serves.
        const auto turned = PathContext::turned(*ctx.in.variogram, nb.local);
        auto res = estimation::krige_point(estimation::Kind::simple(0.0), loc, rec,
                                           turned ? *turned : *ctx.in.variogram);
        return Outcome::kriged(res);
    }

    // (y, grade) of a kriged node.
    std::pair<double, double> draw(double mu, double v, std::size_t i, double z) const {
        // Updates the kriged mean and variance with the collocated score. With sill 1, v = 0.5,
        // rho = 0.6, mu = 0 and a score of 1: d = 1 - 0.5 * 0.36 = 0.82, w = 0.3 / 0.82 = 0.366,
        // so mu becomes 0.366 and v becomes 0.78 * 0.5 = 0.39.
        if (secondary) {
            const double rho = secondary->rho, c0 = secondary->sill;
            const double d = c0 - (c0 - v) * rho * rho;
            // Reached for instance with v = 0 and rho = 1, where the division below would be 0 /
            // 0. The kriged mean is kept and the draw has no spread.
            if (d <= 0) {
                v = 0;
            } else {
                const double w = v * rho / d;
                mu = mu * (1 - rho * w) + w * secondary->scores[i];
                // Rounding could leave a tiny negative variance, and its square root would be NaN.
                v = std::max((1 - rho * w) * v, 0.0);
            }
        }
        const double y = mu + std::sqrt(v) * z;
        return {y, transform_of(i).back_transform(trend_of(i), y)};
    }

    // With a secondary this is what draw gives for mu = 0 and v = sill: mean rho * score, variance
    // sill * (1 - rho^2). For sill 1 and rho 0.6, y = 0.6 * score + 0.8 * z. A sill of 0 or less
    // gives y = 0.
    std::pair<double, double> draw_unconditional(std::size_t i, double z) const {
        double y = z;
        if (secondary) {
            const double rho = secondary->rho, c0 = secondary->sill;
            y = c0 <= 0 ? 0.0
                        : rho * secondary->scores[i] + std::sqrt(std::max(c0 * (1 - rho * rho), 0.0)) * z;
        }
        return {y, transform_of(i).back_transform(trend_of(i), y)};
    }
};

std::vector<double> run_random_path(const RandomPathInputs& in, const std::optional<Secondary>& secondary) {
    const auto holes = validate_random_path_inputs(in);
    const ConditioningData cond =
        fit_conditioning_data(in.grades, in.weights, in.domains, in.trend, in.classes);
    const std::size_t m = in.nodes.size();
    // Comes after validation and fitting, so bad data are refused even when there are no nodes to
    // simulate.
    if (m == 0) return {};
    if (!in.memory_checked) check_random_path_memory(m, in.searches.size(), secondary ? sizeof(double) : 0, 1);

    // Without a trend the data get zeros, so that to_gaussian can be called the same way in both
    // cases.
    PathContext ctx(in, conditioning_sample_records(in.coords, in.grades, holes, in.domains), cond.scores,
                    in.trend ? std::vector<double>(in.trend->begin(), in.trend->end())
                             : std::vector<double>(in.grades.size(), 0.0));
    const SgsStep step{ctx, cond, secondary};
    return detail::run_path(
        ctx, [&](std::size_t i, std::span<const std::uint32_t> earlier) { return step.krige(i, earlier); },
        [&](const Outcome& o, std::size_t i, double z) {
            // Any outcome other than a kriged one is drawn without neighbours.
            return o.tag == Outcome::Tag::Kriged ? step.draw(o.mean, o.variance, i, z)
                                                 : step.draw_unconditional(i, z);
        });
}

}  // namespace

std::vector<double> simulate_sgs_random_path(const RandomPathInputs& in) {
    return run_random_path(in, std::nullopt);
}

std::vector<double> simulate_sgs_random_path_collocated(const RandomPathInputs& in,
                                                        const CollocatedSecondary& secondary,
                                                        std::span<const double> node_secondary) {
    // Checked here because the shared validation never sees the secondary.
    if (node_secondary.size() != in.nodes.size())
        throw SimulationError::invalid_parameters("one secondary value per node");
    std::vector<double> scores(node_secondary.size());
    for (std::size_t i = 0; i < scores.size(); ++i)
        scores[i] = transforms::transform_normal_score(secondary.table, node_secondary[i]);
    // The secondary views the local scores vector, which stays alive until the run below returns.
    const std::optional<Secondary> s = Secondary{secondary.correlation, in.variogram->total_sill(), scores};
    return run_random_path(in, s);
}

std::vector<double> simulate_sgs_random_path_plain(std::span<const variogram::Point3> coords,
                                                   std::span<const double> grades,
                                                   std::span<const variogram::Point3> nodes,
                                                   const variogram::Variogram& variogram,
                                                   std::span<const estimation::Search> searches,
                                                   std::uint64_t seed) {
    // Fields left unset keep their defaults: no weights, holes, domains or trend, and the memory
    // check is still made.
    RandomPathInputs in;
    in.coords = coords;
    in.grades = grades;
    in.nodes = nodes;
    in.variogram = &variogram;
    in.searches = searches;
    in.seed = seed;
    return simulate_sgs_random_path(in);
}

}  // namespace orvanta::simulation
