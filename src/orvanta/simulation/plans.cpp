/*
 * Turns one node of a simulation path into a plan that does not depend on the values simulated at
 * earlier nodes: a kriging weight for each such neighbour, one number for the data and a variance.
 * Data come from the first search pass that finds any, earlier nodes from the same pass's
 * template, and a sort by distance cuts both to one sample limit before kriging.
 */
#include "orvanta/simulation/plans.hpp"

#include <algorithm>

#include "orvanta/base/total_order.hpp"
#include "orvanta/estimation/krige.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

namespace {

struct PlanNeighbour {
    double key;
    bool node;  // datums sort first
    std::uint32_t index;
};

// Ties go to data, then to the lower index, so the cut to the sample limit does not hang on
// gathering order. With room for one and both at distance 1, the datum stays.
bool plan_less(const PlanNeighbour& a, const PlanNeighbour& b) {
    if (total_order_less(a.key, b.key)) return true;
    if (total_order_less(b.key, a.key)) return false;
    if (a.node != b.node) return !a.node;
    return a.index < b.index;
}

}  // namespace

NodePlan plan_shared_path_node(const SharedPathContext& ctx, std::uint32_t node) {
    const TargetLattice& lat = *ctx.lattice;
    const core::Vec3 c = lat.grid.cell_center(node_cell(lat, node));
    const Point3 target{c[0], c[1], c[2]};
    std::optional<std::uint32_t> domain;
    if (!ctx.node_domains.empty()) domain = ctx.node_domains[node];
    const std::uint32_t r = ctx.rank[node];

    std::vector<PlanNeighbour> nb;
    // If no pass finds a datum, the last pass still supplies the template and limit for earlier
    // nodes.
    std::size_t pass = ctx.passes.size() - 1;
    for (std::size_t p = 0; p < ctx.passes.size(); ++p) {
        auto found = ctx.passes[p].find_neighbors_in_domain(target, domain);
        if (!found.has_value() || found->empty()) continue;
        pass = p;
        for (std::uint32_t d : *found)
            nb.push_back({ctx.passes[p].search_distance(target, ctx.data_points[d]), false, d});
        break;
    }
    const std::uint64_t m = ctx.passes[pass].search.max_samples;
    std::uint64_t taken = 0;
    for (const TemplateOffset& o : ctx.templates[pass].offsets) {
        if (taken >= m) break;
        const auto other = node_at_offset(lat, node, o.di, o.dj, o.dk);
        // Only a lower rank has a value by the time this node is simulated.
        if (!other || ctx.rank[*other] >= r) continue;
        if (domain && ctx.node_domains[*other] != *domain) continue;
        nb.push_back({o.distance, true, static_cast<std::uint32_t>(*other)});
        ++taken;
    }
    std::sort(nb.begin(), nb.end(), plan_less);
    if (nb.size() > m) nb.resize(m);

    NodePlan plan;
    if (nb.empty()) {
        plan.variance = ctx.prior_variance;
        return plan;
    }
    estimation::SampleRecords rec(nb.size());
    // Nodes keep the default value in their record, since simple-kriging weights and variance
    // depend on positions and the model, not on values.
    for (std::size_t k = 0; k < nb.size(); ++k) {
        Point3 p;
        if (nb[k].node) {
            const core::Vec3 q = lat.grid.cell_center(node_cell(lat, nb[k].index));
            p = {q[0], q[1], q[2]};
        } else {
            p = ctx.data_points[nb[k].index];
            rec[k].value = ctx.values[nb[k].index];
        }
        rec[k].x = p[0];
        rec[k].y = p[1];
        rec[k].z = p[2];
    }
    auto res = estimation::krige_point(estimation::Kind::simple(0.0), target, rec, *ctx.model);
    if (!res.has_value()) throw SimulationError::estimation(res.error().display());
    const auto& w = res->weights;
    double data_part = 0;
    for (std::size_t k = 0; k < nb.size(); ++k) {
        if (nb[k].node)
            plan.node_weights.emplace_back(nb[k].index, w[k]);
        else
            data_part += w[k] * ctx.values[nb[k].index];
    }
    plan.data_part = data_part;
    // Rounding can leave a tiny negative variance, which becomes 0.
    plan.variance = res->variance > 0 ? res->variance : 0.0;
    return plan;
}

}  // namespace orvanta::simulation
