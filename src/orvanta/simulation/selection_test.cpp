#include "orvanta/simulation/selection.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;
using Rows = std::vector<std::vector<double>>;

TEST(Selection, EveryRowAndDuplicates) {
    const Rows distinct{{0.0}, {1.0}, {5.0}, {9.0}};
    EXPECT_EQ(select_realizations_kmedoids(distinct, 4, 3), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    // Two identical medoids: both rows count for the lower index, the other medoid's cluster is empty.
    const Rows twins{{2.0}, {2.0}, {7.0}};
    EXPECT_EQ(select_realizations_kmedoids(twins, 3, 0), (std::vector<std::uint64_t>{0, 2, 1}));
}

TEST(Selection, FindsTheClustersAndIgnoresNonFiniteTargets) {
    // Three tight groups; the NaN and infinite targets enter no distance.
    Rows rows;
    const double centres[] = {0.0, 10.0, 30.0};
    for (int g = 0; g < 3; ++g)
        for (int i = 0; i < 4 + g; ++i) rows.push_back({centres[g] + 0.1 * i, centres[g] - 0.1 * i, 0.0});
    rows[2][2] = NAN;
    rows[5][2] = INFINITY;
    const auto out = select_realizations_kmedoids(rows, 3, 11);
    ASSERT_EQ(out.size(), 3u);
    // Largest cluster first (rows 9 to 14, then 4 to 8, then 0 to 3); each medoid is a middle member of
    // its group (an even group has two of equal cost).
    EXPECT_TRUE(out[0] == 11 || out[0] == 12) << out[0];
    EXPECT_EQ(out[1], 6u);
    EXPECT_TRUE(out[2] == 1 || out[2] == 2) << out[2];
    const Rows shifted_nan = {{NAN, 1.0}, {2.0, NAN}};
    EXPECT_EQ(error_of([&] { select_realizations_kmedoids(shifted_nan, 1, 0); }),
              "insufficient data: no target is finite in every realization");
    EXPECT_EQ(finite_in_every_realization(rows), (std::vector<std::size_t>{0, 1}));
}

TEST(Selection, SameOnOneAndManyWorkers) {
    random::Rng rng(5);
    Rows rows(40, std::vector<double>(25));
    for (auto& r : rows)
        for (auto& v : r) v = rng.standard_normal();
    std::vector<std::uint64_t> one, many;
    tbb::task_arena(1).execute([&] { one = select_realizations_kmedoids(rows, 5, 21); });
    tbb::task_arena(4).execute([&] { many = select_realizations_kmedoids(rows, 5, 21); });
    EXPECT_EQ(one, many);
    // n = 1 moves the single medoid to the row of least total distance.
    const auto single = select_realizations_kmedoids(rows, 1, 7);
    const auto d = realization_distances(rows, finite_in_every_realization(rows));
    std::size_t best = 0;
    double best_cost = INFINITY;
    for (std::size_t c = 0; c < rows.size(); ++c) {
        double s = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) s += d[c * rows.size() + i];
        if (s < best_cost) best_cost = s, best = c;
    }
    EXPECT_EQ(single, std::vector<std::uint64_t>{best});
}

TEST(Selection, Errors) {
    const Rows two{{1.0, 2.0}, {3.0, 4.0}};
    EXPECT_EQ(error_of([&] { select_realizations_kmedoids(two, 0, 0); }),
              "invalid parameters: n must be in 1..=2, got 0");
    EXPECT_EQ(error_of([&] { select_realizations_kmedoids(two, 3, 0); }),
              "invalid parameters: n must be in 1..=2, got 3");
    EXPECT_EQ(error_of([&] { select_realizations_kmedoids(Rows{}, 1, 0); }),
              "invalid parameters: n must be in 1..=0, got 1");
    EXPECT_EQ(error_of([&] {
                  select_realizations_kmedoids(Rows{{1.0}, {1.0, 2.0}}, 1, 0);
              }),
              "invalid parameters: realizations differ in length");
    EXPECT_EQ(error_of([&] {
                  select_realizations_kmedoids(Rows{{1e200}, {-1e200}}, 1, 0);
              }),
              "invalid parameters: distances between realizations overflow; rescale the values");
}

}  // namespace
}  // namespace orvanta::simulation
