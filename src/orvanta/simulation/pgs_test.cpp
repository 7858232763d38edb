/*
 * Tests plurigaussian simulation from its input checks to whole summary runs. Most tests build the
 * same three-facies model, prepare a run from inputs that only point at local vectors, and then
 * simulate realizations from that shared preparation. Results are compared exactly, since a
 * realization must depend on the seed and its index and not on the worker count or on whether
 * kriging weights were kept. The last tests cover sizes that have to be refused while preparing,
 * before any realization starts.
 */
#include "orvanta/simulation/pgs.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>

#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;
using testing::unit_spherical;
using variogram::Point3;

// Field 0 separates facies 2 from the other two, and field 1 then separates facies 0 from facies
// 1. Both the rule and the tree are set, so one model serves runs with global proportions and runs
// with local rows. The tree must be assigned first, because the rule is computed from it.
PlurigaussianModel three_facies_model() {
    PlurigaussianModel m;
    m.variograms = {unit_spherical(30.0), unit_spherical(15.0)};
    m.hierarchy = Hierarchy::split(
        0, {Hierarchy::leaf(2), Hierarchy::split(1, {Hierarchy::leaf(0), Hierarchy::leaf(1)})});
    const double p[] = {0.3, 0.3, 0.4};
    m.rule = compute_truncation_thresholds(*m.hierarchy, p);
    m.n_facies = 3;
    return m;
}

// The arguments are coordinates, codes, variograms and fields. The second call also has mismatched
// field counts, which shows that empty data is reported first. In the third the counts agree at 0,
// yet a rule without fields is still refused.
TEST(Plurigaussian, InputChecksInOrder) {
    EXPECT_EQ(error_of([] { check_plurigaussian_inputs(2, 1, 1, 1); }),
              "invalid parameters: data length mismatch");
    EXPECT_EQ(error_of([] { check_plurigaussian_inputs(0, 0, 0, 1); }),
              "insufficient data: no conditioning data");
    EXPECT_EQ(error_of([] { check_plurigaussian_inputs(1, 1, 0, 0); }),
              "invalid parameters: the rule thresholds 0 fields but 0 variograms were given");
    EXPECT_EQ(error_of([] { check_plurigaussian_inputs(1, 1, 1, 2); }),
              "invalid parameters: the rule thresholds 2 fields but 1 variograms were given");
}

TEST(Plurigaussian, ModelRefusesNaNBoundsAndSillsThatAreNotFinitePositive) {
    PlurigaussianModel m = three_facies_model();
    EXPECT_EQ(error_of([&] { check_plurigaussian_model(m); }), "");
    // Only one side of one interval is NaN, which is enough for the whole region to be refused.
    m.rule.regions[1].bounds[0].second = NAN;
    EXPECT_EQ(error_of([&] { check_plurigaussian_model(m); }),
              "invalid parameters: region 1 has a NaN bound");
    using variogram::Model;
    using variogram::ModelKind;
    // The first variogram has a total sill of 0; the second uses a power model, which grows
    // without bound and so has no finite sill.
    const variogram::Variogram flat(0.0, {variogram::Structure{Model::of(ModelKind::Spherical), 0.0, 10.0}});
    const variogram::Variogram power(0.0, {variogram::Structure{Model::power(1.0), 1.0, 10.0}});
    for (const auto& v : {flat, power}) {
        // Starts from a fresh model, so the NaN bound set above cannot be what gets reported.
        m = three_facies_model();
        m.variograms[1] = v;
        EXPECT_EQ(error_of([&] { check_plurigaussian_model(m); }),
                  "invalid parameters: latent variogram 1 needs a finite positive sill");
    }
}

TEST(Plurigaussian, DatumBoxIsTheBoundingBoxOfItsRegions) {
    const double inf = INFINITY;
    const std::vector<Region> regions{Region{{{-inf, -1.0}, {0.0, 1.0}}, 0}, Region{{{-1.0, 1.0}}, 1},
                                      Region{{{1.0, inf}, {NAN, 2.0}}, 0}};
    // Facies 0 owns two regions, so its box on field 0 spans the gap between them, which belongs
    // to facies 1. On field 1 the NaN lower bound is ignored, leaving 0 as the minimum and 2 as
    // the maximum. A datum box can therefore be wider than the facies' own regions.
    EXPECT_EQ(region_box_for_facies(regions, 0, 2), (std::vector<Interval>{{-inf, inf}, {0.0, 2.0}}));
    // A region that lists one bound leaves the second field unbounded.
    EXPECT_EQ(region_box_for_facies(regions, 1, 2), (std::vector<Interval>{{-1.0, 1.0}, {-inf, inf}}));
    // A code without any region gets an unbounded box.
    EXPECT_EQ(region_box_for_facies(regions, 9, 1), (std::vector<Interval>{{-inf, inf}}));
}

TEST(Plurigaussian, HonoursDataAndRepeatsBySeed) {
    const PlurigaussianModel model = three_facies_model();
    std::vector<Point3> data;
    std::vector<std::uint64_t> codes;
    for (int i = 0; i < 12; ++i) {
        data.push_back({i * 7.0, (i % 4) * 9.0, 0.0});
        codes.push_back(static_cast<std::uint64_t>((i * 5) % 3));
    }
    // The nodes begin with the data locations in the same order, so out[i] can be compared with
    // codes[i]. The 40 free nodes lie on y = 13, where there is no datum.
    std::vector<Point3> nodes(data);
    for (int i = 0; i < 40; ++i) nodes.push_back({i * 2.0 + 0.5, 13.0, 0.0});
    PlurigaussianInputs in{.model = &model, .data = data, .codes = codes, .nodes = nodes};
    in.seed = 42;
    const PreparedPlurigaussian run = prepare_plurigaussian(in);
    EXPECT_EQ(run.precisions.size(), 2u);
    // One preparation serves several realizations, and the data must be honoured in each of them.
    for (std::uint64_t r = 0; r < 3; ++r) {
        const auto out = simulate_plurigaussian_realization(run, r);
        ASSERT_EQ(out.size(), nodes.size());
        for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(out[i], codes[i]) << "realization " << r;
        for (auto c : out) EXPECT_LT(c, 3u);
    }
    EXPECT_EQ(simulate_plurigaussian_realization(run, 1), simulate_plurigaussian_realization(run, 1));
    EXPECT_NE(simulate_plurigaussian_realization(run, 1), simulate_plurigaussian_realization(run, 2));

    // With local proportions the tree classifies each node with its own row: a node row that gives
    // facies 2 everything makes every free node facies 2.
    const std::vector<std::vector<double>> data_rows(data.size(), std::vector<double>{0.3, 0.3, 0.4});
    std::vector<std::vector<double>> node_rows(nodes.size(), std::vector<double>{0.0, 0.0, 1.0});
    // A node on a datum needs the datum's own proportions. The latent values there were drawn
    // inside a box built from the datum row, and truncating them by a different row could give
    // another facies.
    for (std::size_t i = 0; i < data.size(); ++i) node_rows[i] = data_rows[i];
    in.data_rows = data_rows;
    in.node_rows = node_rows;
    const PreparedPlurigaussian local = prepare_plurigaussian(in);
    EXPECT_TRUE(local.hierarchy_path);
    const auto out = simulate_plurigaussian_realization(local, 0);
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(out[i], codes[i]);
    // These nodes must be facies 2 whatever their latent values are, since the other two have no
    // share.
    for (std::size_t i = data.size(); i < nodes.size(); ++i) EXPECT_EQ(out[i], 2u);

    // Summary rows reduce the codes by majority.
    const SummaryRows rows =
        group_summary_rows(std::vector<std::optional<std::uint64_t>>(nodes.size(), 0), std::nullopt);
    // All 52 nodes belong to row 0. The 12 data hold four of each facies and the 40 free nodes are
    // facies 2, so it wins with 44 of 52.
    in.rows = &rows;
    EXPECT_EQ(simulate_plurigaussian_realization(prepare_plurigaussian(in), 0),
              std::vector<std::uint64_t>{2});

    node_rows.pop_back();
    // The span still has the old length after the pop, so it has to be taken again for the
    // mismatch to be seen.
    in.node_rows = node_rows;
    EXPECT_EQ(error_of([&] { prepare_plurigaussian(in); }),
              "invalid parameters: one row of proportions per datum and per node");
    // Rows for the data without rows for the nodes are refused as well.
    in.node_rows = std::nullopt;
    EXPECT_EQ(error_of([&] { prepare_plurigaussian(in); }),
              "invalid parameters: one row of proportions per datum and per node");
}

// Runs the same six realizations in arenas of one and eight threads and demands identical
// probabilities, so the folding must not depend on the order in which realizations finish.
TEST(Plurigaussian, SummaryRunDoesNotDependOnWorkers) {
    const PlurigaussianModel model = three_facies_model();
    const std::vector<Point3> data{{0, 0, 0}, {20, 0, 0}, {40, 5, 0}};
    const std::vector<std::uint64_t> codes{0, 2, 1};
    std::vector<Point3> nodes;
    for (int i = 0; i < 30; ++i) nodes.push_back({i * 1.5, 2.0, 0.0});
    const PlurigaussianInputs in{.model = &model, .data = data, .codes = codes, .nodes = nodes, .seed = 9};
    const KeepSelection keep{KeepSelection::Kind::Indices, {3}};
    CategoricalSummaryData one, many;
    tbb::task_arena(1).execute([&] { one = run_categorical_simulation_pgs(in, 6, keep); });
    tbb::task_arena(8).execute([&] { many = run_categorical_simulation_pgs(in, 6, keep); });
    EXPECT_EQ(one.probabilities, many.probabilities);
    EXPECT_EQ(one.realizations, many.realizations);
    ASSERT_EQ(one.realizations.size(), 1u);
    PreparedPlurigaussian run = prepare_plurigaussian(in);
    // Index 3 kept from the run equals realization 3 simulated directly, even though this
    // preparation was made for one realization and not for six.
    EXPECT_EQ(one.realizations[0], simulate_plurigaussian_realization(run, 3));
    // The run's checks come before the inputs'.
    const PlurigaussianInputs bad{.model = &model, .data = data, .codes = {}, .nodes = nodes};
    // The empty codes are wrong in both calls, but with n = 0 the realization count is reported
    // first.
    EXPECT_EQ(error_of([&] { run_categorical_simulation_pgs(bad, 0, {}); }),
              "invalid parameters: need at least one realization");
    EXPECT_EQ(error_of([&] { run_categorical_simulation_pgs(bad, 2, {}); }),
              "invalid parameters: data length mismatch");
}

// Prepares the same inputs for one realization and for five. The first keeps no weights and kriges
// its targets in each realization; the second reads the stored ones. The latent fields are
// compared as exact doubles, so both routes must do the same arithmetic in the same order.
TEST(Plurigaussian, KrigingWeightsKeptForTheRunLeaveTheLatentFieldsUnchanged) {
    const PlurigaussianModel model = three_facies_model();
    std::vector<Point3> data;
    std::vector<std::uint64_t> codes;
    for (int i = 0; i < 40; ++i) {  // more data than a target's 32 neighbours
        data.push_back({(i % 8) * 6.0, (i / 8) * 7.0, 0.0});
        codes.push_back(static_cast<std::uint64_t>(i % 3));
    }
    std::vector<Point3> nodes;
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 20; ++j) nodes.push_back({i * 2.0 - 3.0, j * 2.0 - 1.0, 0.0});
    const PlurigaussianInputs in{.model = &model, .data = data, .codes = codes, .nodes = nodes, .seed = 17};
    const PreparedPlurigaussian alone = prepare_plurigaussian(in, 1);
    const PreparedPlurigaussian kept = prepare_plurigaussian(in, 5);
    EXPECT_TRUE(alone.weights.empty());
    ASSERT_EQ(kept.weights.size(), 2u);
    // With 40 data available, each target's weights take 32 slots, the neighbour limit, and not
    // one per datum.
    EXPECT_EQ(kept.weights[0]->slots, 32u);
    for (std::uint64_t r = 0; r < 3; ++r) {
        const std::uint64_t seed_r = realization_seed(in.seed, r);
        EXPECT_EQ(simulate_latent_fields(kept, seed_r), simulate_latent_fields(alone, seed_r)) << r;
    }
}

TEST(Plurigaussian, KrigingWeightsKeptWithinTheirShareOfWhatTheBandsLeave) {
    // One realization kriges its targets itself; several keep the weights within a quarter of the budget
    // and within what the bands running at once leave of it, so weights and bands never exceed it.
    struct Case {
        std::uint64_t realizations;
        double weights, bands;
        bool kept;
    };
    // The budget is 1000, so the weights may take 250 at most. Bands of 700 leave 300, enough for
    // 250, while bands of 760 leave only 240. Both limits are inclusive: weights of 0 still pass
    // when the bands take everything.
    const std::vector<Case> cases{{1, 10, 0, false},  {2, 10, 0, true},   {5, 250, 0, true},
                                  {5, 251, 0, false}, {5, 250, 700, true}, {5, 250, 760, false},
                                  {5, 0, 1000, true}, {5, 1, 1000, false}};
    for (const Case& c : cases)
        EXPECT_EQ(keep_latent_weights(c.realizations, c.weights, c.bands, 1000), c.kept)
            << c.realizations << " " << c.weights << " " << c.bands;
}

TEST(Plurigaussian, TreeOnTheLastFieldIndexIsRefused) {
    // A tree as read from a state, unchecked: its field count must not wrap round to 0.
    PlurigaussianModel model = three_facies_model();
    model.hierarchy = Hierarchy::split(UINT64_MAX, {Hierarchy::leaf(0), Hierarchy::leaf(1), Hierarchy::leaf(2)});
    // The count is the highest field index plus one, which here must stop at the largest value
    // instead of overflowing.
    EXPECT_EQ(hierarchy_field_count(*model.hierarchy), SIZE_MAX);
    const std::vector<Point3> data{{0, 0, 0}}, nodes{{1, 1, 1}};
    const std::vector<std::uint64_t> codes{0};
    // Local rows make the run classify through the tree. The field count in the error therefore
    // comes from the tree, although the model's rule still thresholds two fields.
    const std::vector<std::vector<double>> data_rows{{0.3, 0.3, 0.4}}, node_rows{{0.3, 0.3, 0.4}};
    const PlurigaussianInputs in{.model = &model,
                                 .data = data,
                                 .codes = codes,
                                 .nodes = nodes,
                                 .data_rows = std::span<const std::vector<double>>(data_rows),
                                 .node_rows = std::span<const std::vector<double>>(node_rows)};
    EXPECT_EQ(error_of([&] { prepare_plurigaussian(in); }),
              "invalid parameters: the rule thresholds 18446744073709551615 fields but 2 variograms were given");
}

TEST(Plurigaussian, PrecisionTooLargeIsRefusedBeforeTheRun) {
    // A million data would need terabytes of precision: refused while preparing, not in a worker.
    const PlurigaussianModel model = three_facies_model();
    // Every datum sits at the same point, because the refusal depends on how many there are and
    // not on where they lie.
    const std::vector<Point3> data(1'000'000, Point3{0, 0, 0});
    const std::vector<std::uint64_t> codes(data.size(), 0);
    const std::vector<Point3> nodes{{1, 1, 1}};
    const PlurigaussianInputs in{.model = &model, .data = data, .codes = codes, .nodes = nodes};
    const std::string e = error_of([&] { prepare_plurigaussian(in); });
    // Matches only the part of the message that names the fields and the data.
    EXPECT_NE(e.find("Gibbs precisions of 2 fields over 1000000 data"), std::string::npos) << e;
}

TEST(Plurigaussian, BandsOfTheLargestFieldInEveryRealizationRunningAtOnceAreSized) {
    // One datum far along x stretches the bands' lines (steps 0.6 and 0.3, about 352 values a point
    // with the lags): `far(f)` makes both fields of one realization take the fraction f of the budget,
    // the finer field two thirds of it. A realization builds its fields one after the other, so eight
    // at once need eight times the finer field, not eight times the sum.
    const PlurigaussianModel model = three_facies_model();
    // Inverts the memory estimate: a distance x costs x(1/0.6 + 1/0.3) points of 352 eight-byte
    // values. The step of 0.3 accounts for 3.33 of the 5 points per unit, hence two thirds.
    auto far = [](double f) { return f * working_memory_budget() / (352.0 * 8 * (1 / 0.6 + 1 / 0.3)); };
    const std::vector<std::uint64_t> codes{0, 1, 2};
    const std::vector<Point3> nodes{{1, 1, 0}, {4, 2, 0}};
    // The returned inputs refer to the vector passed in, so it must be a named one that outlives
    // the preparation.
    auto inputs_with = [&](const std::vector<Point3>& data) {
        return PlurigaussianInputs{.model = &model, .data = data, .codes = codes, .nodes = nodes};
    };
    // Eight at once: the finer field alone takes 8 x 0.2 of the budget.
    const std::vector<Point3> too_far{{-far(0.3), 0, 0}, {0, 0, 0}, {5, 5, 0}};
    // Eight at once: both fields would take 8 x 0.15, the finer field alone 8 x 0.1.
    const std::vector<Point3> fits{{-far(0.15), 0, 0}, {0, 0, 0}, {5, 5, 0}};
    // Twenty realizations are requested below, but the arena lets only eight run at once, and that
    // is the number the estimate has to use.
    tbb::task_arena(8).execute([&] {
        // A single realization needs at most 0.3 of the budget, so the same distant datum is
        // accepted.
        EXPECT_EQ(error_of([&] { prepare_plurigaussian(inputs_with(too_far), 1); }), "");
        const std::string e = error_of([&] { prepare_plurigaussian(inputs_with(too_far), 20); });
        // Finding the text at position 0 checks that the message starts with it, and so that the
        // finer field is the one reported.
        EXPECT_EQ(e.rfind("invalid parameters: turning bands with a step of 0.3 ", 0), 0u) << e;
        EXPECT_NE(e.find(" for 8 realizations of 300 bands, above the "), std::string::npos) << e;
        EXPECT_EQ(error_of([&] { prepare_plurigaussian(inputs_with(fits), 20); }), "");
    });
}

}  // namespace
}  // namespace orvanta::simulation
