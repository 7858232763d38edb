#include "orvanta/transforms/decluster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using testing::numbers;

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

TEST(CellDeclustering, AgainstPandasGroupBy) {
    const json::Value c = testing::load_fixture("declustering.json");
    std::vector<Point3> xyz;
    for (const auto& p : c.find("coords")->items()) {
        auto v = json::read_number_list(p);
        xyz.push_back({v[0], v[1], v[2]});
    }
    auto values = numbers(c, "values");
    const auto offsets = static_cast<std::uint64_t>(json::read_number(*c.find("n_offsets")));
    std::vector<double> sizes, means;
    for (const auto& run : c.find("runs")->items()) {
        const double size = json::read_number(*run.find("size"));
        auto r = cell_declustering_weights(xyz, values, size, offsets);
        auto want = numbers(run, "weights");
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(r.weights[i], want[i], 1e-12) << size << " " << i;
        EXPECT_NEAR(r.mean, json::read_number(*run.find("mean")), 1e-12);
        EXPECT_NEAR(sum(r.weights), static_cast<double>(xyz.size()), 1e-9);
        sizes.push_back(size);
        means.push_back(r.mean);
    }
    EXPECT_EQ(collect_cell_declustering_runs(xyz, values, sizes, offsets), means);
    auto low = scan_cell_declustering_sizes(xyz, values, sizes, offsets, false);
    auto high = scan_cell_declustering_sizes(xyz, values, sizes, offsets, true);
    EXPECT_EQ(low.second, *std::min_element(means.begin(), means.end()));
    EXPECT_EQ(high.second, *std::max_element(means.begin(), means.end()));
}

TEST(CellDeclustering, WorkedCaseOriginsAndErrors) {
    std::vector<Point3> xyz = {{1, 0, 0}, {2, 0, 0}, {15, 0, 0}};
    std::vector<double> z = {1, 2, 6};
    auto r = cell_declustering_weights(xyz, z, 10, 1);
    EXPECT_EQ(r.weights, (std::vector<double>{0.75, 0.75, 1.5}));
    EXPECT_EQ(r.mean, (0.75 * 1 + 0.75 * 2 + 1.5 * 6) / 3);
    // Origins 0, 2.5, 5, 7.5: the point at 2 shares a cell with 1 only at origin 0.
    std::vector<Point3> pair = {{1, 0, 0}, {2.6, 0, 0}};
    std::vector<double> z2 = {0, 0};
    auto four = cell_declustering_weights(pair, z2, 10, 4);
    EXPECT_EQ(four.weights, (std::vector<double>{1.0, 1.0}));  // always one cell: both weigh 1
    std::vector<Point3> spread = {{1, 0, 0}, {4, 0, 0}};
    auto split = cell_declustering_weights(spread, z2, 10, 4);  // apart only at origin 2.5
    EXPECT_DOUBLE_EQ(split.weights[0], 1.0);

    std::vector<double> same = {5, 5};
    EXPECT_EQ(scan_cell_declustering_sizes(xyz, z, std::vector<double>{10, 10}, 1, false).first, 10);
    EXPECT_TRUE(collect_cell_declustering_runs(xyz, z, {}, 3).empty());
    expect_error([&] { scan_cell_declustering_sizes(xyz, z, {}, 3, false); }, "invalid parameters: no candidate sizes");
    for (double bad : {0.0, -1.0, double(NAN)})
        expect_error([&] { cell_declustering_weights(xyz, z, bad, 2); }, "invalid parameters: cell_size must be > 0");
    expect_error([&] { cell_declustering_weights({}, {}, 1, 0); }, "invalid parameters: n_offsets must be > 0");
    expect_error([&] { cell_declustering_weights({}, {}, 1, 1); }, "insufficient data: no samples");
    expect_error([&] { cell_declustering_weights(xyz, same, 1, 1); }, "invalid parameters: length mismatch");
}

TEST(PolygonDeclustering, WorkedCases) {
    std::vector<Point3> two = {{0, 0, 0}, {10, 0, 0}};
    std::vector<double> z = {1, 3};
    auto r = polygon_declustering_weights(two, z, 10);
    EXPECT_EQ(r.weights, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(r.cell_size, 0.0);

    std::vector<Point3> square = {{0, 0, 0}, {10, 10, 0}, {5, 5, 0}, {1, 9, 0}};
    std::vector<double> z4 = {1, 2, 3, 4};
    auto one = polygon_declustering_weights(square, z4, 0);  // one node, at the box centre
    EXPECT_EQ(one.weights, (std::vector<double>{0, 0, 4, 0}));
    EXPECT_EQ(one.mean, 3.0);

    std::vector<Point3> same = {{2, 2, 2}, {2, 2, 2}};
    auto flat = polygon_declustering_weights(same, z, 100);
    EXPECT_EQ(flat.weights, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(flat.mean, 2.0);

    // Each node is as near to sample 2 as to sample 0 or 1: the lower index wins.
    std::vector<Point3> tie = {{0, 0, 0}, {2, 0, 0}, {1, 0, 0}};
    std::vector<double> z3 = {0, 0, 0};
    auto t = polygon_declustering_weights(tie, z3, 2);  // nodes at 0.5 and 1.5
    EXPECT_EQ(t.weights, (std::vector<double>{1.5, 1.5, 0.0}));

    // Samples with a non-finite coordinate neither stretch the box nor own nodes.
    std::vector<Point3> odd = {{0, 0, 0}, {INFINITY, 0, 0}, {NAN, NAN, 0}, {10, 0, 0}};
    std::vector<double> z5 = {1, 2, 3, 3};
    auto o = polygon_declustering_weights(odd, z5, 10);
    EXPECT_EQ(o.weights, (std::vector<double>{2.0, 0.0, 0.0, 2.0}));
    EXPECT_EQ(o.mean, 2.0);
}

TEST(PolygonDeclustering, ThinAxisDoesNotMultiplyNodes) {
    // A plane slab 1e-8 thick and 1e6 wide: the thin axis is treated as flat, so the node count
    // stays near the request instead of reaching 1e9.
    std::vector<Point3> xyz = {{0, 0, 0}, {1e6, 0, 1e-8}, {0, 1e6, 0}, {1e6, 1e6, 1e-8}, {3e5, 4e5, 5e-9}};
    std::vector<double> z = {1, 2, 3, 4, 5};
    auto r = polygon_declustering_weights(xyz, z, 10000);
    EXPECT_NEAR(sum(r.weights), 5.0, 1e-9);
    // 100 × 100 nodes: every weight is a whole number of nodes times 5/10000.
    for (double w : r.weights) EXPECT_NEAR(std::round(w / 5e-4) * 5e-4, w, 1e-12);
    // Same nodes as the plain rule when every active extent is at least the spacing.
    std::vector<Point3> box = {{0, 0, 0}, {10, 5, 2}, {3, 1, 1}};
    std::vector<double> z3 = {1, 2, 3};
    auto b = polygon_declustering_weights(box, z3, 100);
    // s = (100 / 100)^(1/3) = 1: nodes 10 × 5 × 2.
    double hits0 = b.weights[0] / (3.0 / 100.0);
    EXPECT_NEAR(hits0, std::round(hits0), 1e-9);
}

}  // namespace
}  // namespace orvanta::transforms
