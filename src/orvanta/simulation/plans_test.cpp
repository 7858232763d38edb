#include "orvanta/simulation/plans.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvanta/simulation/passes.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

Search plans_search_of(double radius, std::uint64_t max_samples) {
    Search s;
    s.radius = radius;
    s.max_samples = max_samples;
    return s;
}

double spherical_cov(double h, double range) {
    const double x = h / range;
    return x >= 1 ? 0 : 1 - 1.5 * x + 0.5 * x * x * x;
}

// A row of 5 unit cells, data given, passes given; every node gets the rank given.
struct PlanSetup {
    TargetLattice lat;
    std::vector<Point3> data;
    std::vector<double> values;
    std::vector<std::uint32_t> rank;
    std::vector<std::uint32_t> domains;
    std::vector<SearchIndex> idx;
    std::vector<CellTemplate> templates;
    Variogram v = testing::unit_spherical(10);

    PlanSetup(std::vector<Point3> pts, std::vector<double> vals, std::vector<std::uint32_t> ranks,
              const std::vector<Search>& passes)
        : data(std::move(pts)), values(std::move(vals)), rank(std::move(ranks)) {
        lat.grid.count = {5, 1, 1};
        const auto rec = conditioning_sample_records(
            data, values, hole_ids_per_datum(std::nullopt, data.size()), std::nullopt);
        for (const auto& s : passes) {
            idx.push_back(build_pass_search_index(rec, s, v, false));
            templates.push_back(build_cell_template(lat, idx.back().frame, s.radius));
        }
    }
    SharedPathContext context(double prior = 1.0) const {
        SharedPathContext c;
        c.lattice = &lat;
        c.rank = rank;
        c.node_domains = domains;
        c.passes = idx;
        c.templates = templates;
        c.data_points = data;
        c.values = values;
        c.model = &v;
        c.prior_variance = prior;
        return c;
    }
};

TEST(NodePlan, OneDatumMatchesClosedForm) {
    // Node 1 (centre x = 1.5) is first on the path; the datum lies 3 away.
    PlanSetup s({{4.5, 0.5, 0.5}}, {0.8}, {kNoRank, 0, 1, 2, 3}, {plans_search_of(10, 8)});
    const NodePlan p = plan_shared_path_node(s.context(), 1);
    const double c = spherical_cov(3, 10);
    EXPECT_TRUE(p.node_weights.empty());
    EXPECT_NEAR(p.data_part, c * 0.8, 1e-14);
    EXPECT_NEAR(p.variance, 1 - c * c, 1e-14);
    // Node 3 comes after nodes 1 and 2: both are its neighbours, node 0 (no rank) never is.
    const NodePlan q = plan_shared_path_node(s.context(), 3);
    ASSERT_EQ(q.node_weights.size(), 2u);
    EXPECT_EQ(q.node_weights[0].first, 2u);  // nearer first
    EXPECT_EQ(q.node_weights[1].first, 1u);
}

TEST(NodePlan, DatumBeforeNodeAtEqualKey) {
    // Node 1's earlier neighbour node 0 and the datum at x = 2.5 are both 1 away; room for one.
    PlanSetup s({{2.5, 0.5, 0.5}}, {1.5}, {0, 1, 2, 3, 4}, {plans_search_of(10, 1)});
    const NodePlan p = plan_shared_path_node(s.context(), 1);
    EXPECT_TRUE(p.node_weights.empty());
    EXPECT_NEAR(p.data_part, spherical_cov(1, 10) * 1.5, 1e-14);
}

TEST(NodePlan, EmptyPlansAndLaterPasses) {
    // Nothing within reach: prior variance.
    PlanSetup far({{100.5, 0.5, 0.5}}, {1.0}, {0, 1, 2, 3, 4}, {plans_search_of(2, 4)});
    const NodePlan e = plan_shared_path_node(far.context(2.5), 0);
    EXPECT_TRUE(e.node_weights.empty());
    EXPECT_EQ(e.data_part, 0.0);
    EXPECT_EQ(e.variance, 2.5);

    // Pass 0 finds no datum; pass 1 does and its max_samples (2) bounds the plan.
    PlanSetup two({{6.5, 0.5, 0.5}}, {1.0}, {0, 1, 2, 3, 4}, {plans_search_of(1, 8), plans_search_of(10, 2)});
    const NodePlan p = plan_shared_path_node(two.context(), 4);
    EXPECT_EQ(p.node_weights.size(), 1u);
    EXPECT_EQ(p.node_weights[0].first, 3u);
    EXPECT_NE(p.data_part, 0.0);

    // With domains, an earlier node of another domain is no neighbour.
    PlanSetup dom({{100.5, 0.5, 0.5}}, {1.0}, {0, 1, 2, 3, 4}, {plans_search_of(3, 8)});
    dom.domains = {0, 1, 0, 1, 0};
    const NodePlan d = plan_shared_path_node(dom.context(), 2);
    ASSERT_EQ(d.node_weights.size(), 1u);
    EXPECT_EQ(d.node_weights[0].first, 0u);
}

}  // namespace
}  // namespace orvanta::simulation
