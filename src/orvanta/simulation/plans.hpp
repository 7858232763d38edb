#pragma once

// The kriging plan of one node of the shared path: its data and earlier-node neighbours, and the
// simple-kriging result split into a fixed data part and weights on earlier nodes.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/estimation/search.hpp"
#include "orvanta/simulation/lattice.hpp"

namespace orvanta::simulation {

struct SharedPathContext {
    const TargetLattice* lattice = nullptr;
    std::span<const std::uint32_t> rank;
    std::span<const std::uint32_t> node_domains;  // empty without domains
    std::span<const estimation::SearchIndex> passes;
    std::span<const CellTemplate> templates;  // one per pass
    std::span<const Point3> data_points;
    std::span<const double> values;  // what each datum contributes (its score)
    const variogram::Variogram* model = nullptr;
    double prior_variance = 1;
};

struct NodePlan {
    std::vector<std::pair<std::uint32_t, double>> node_weights;
    double data_part = 0;
    double variance = 0;
};

// Throws SimulationError::estimation when the kriging system cannot be solved.
NodePlan plan_shared_path_node(const SharedPathContext& ctx, std::uint32_t node);

}  // namespace orvanta::simulation
