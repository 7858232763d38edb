/*
 * Checks that conditional turning-bands simulation honours its data, rejects inconsistent input
 * with exact messages, and gives results that depend on neither batch size, thread count nor reuse
 * of kriging weights. The prepared-run tests go from preparation through conditioning weights and
 * residuals to realizations at targets, while the latent tests pass a generator in and also
 * compare its state afterwards. A shared fixture supplies small data and a grid of targets, and
 * the failure tests swap in geometries whose kriging systems are singular or nearly so. Those
 * tests tell targets apart by the system size in the error text, so moving a point or changing a
 * radius can alter what they prove. The last test compares an ensemble mean with one worked out by
 * hand from simple kriging.
 */
#include "orvanta/simulation/tb_conditional.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <string>
#include <vector>

#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using estimation::Search;
using testing::error_of;
using variogram::Point3;
using variogram::Variogram;

// Six data and 1602 targets: a 40 by 40 grid at spacing 0.5, then two special targets that tests
// address from the end. The members are plain and mutable, so a test adjusts them before preparing
// its run.
struct TbSetup {
    std::vector<Point3> coords{{0, 0, 0}, {10, 0, 0}, {0, 12, 0}, {14, 9, 0}, {5, 5, 0}, {20, 20, 0}};
    std::vector<double> grades{1.0, 2.5, 0.7, 4.0, 1.8, 3.1};
    std::vector<Point3> targets;
    Variogram v = testing::unit_spherical(15, 0.05);
    TurningBandsParams params;
    TbSetup() {
        params.n_bands = 100;
        params.seed = 42;
        // With radius 12 the corner target (0, 0) sees data 0, 1, 2 and 4, at distances 0, 10, 12
        // and 7.07, while datum 3 is 16.6 away. Tests below rely on these neighbourhoods.
        params.search.radius = 12;
        params.search.max_samples = 4;
        for (int j = 0; j < 40; ++j)
            for (int i = 0; i < 40; ++i) targets.push_back({i * 0.5, j * 0.5, 0});
        // Index size() - 2 must stay the target on datum 4, and the last index the one out of
        // reach of the data. Appending another target here would break the tests that look them up
        // by position.
        targets.push_back(coords[4]);
        targets.push_back({500, 500, 0});
    }
    // Uses the bounding box of the fixture's own targets, so it suits tests that simulate at
    // those. Tests with other targets call prepare_turning_bands themselves with a box around
    // their own points.
    PreparedTurningBands prepare(std::uint64_t r) const {
        return prepare_turning_bands(coords, grades, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     10, bounding_box_of_points(targets), v, params, r);
    }
};

TEST(TurningBandsConditional, PreparationChecks) {
    TbSetup s;
    const std::vector<double> five(5, 1.0);
    const auto box = bounding_box_of_points(s.targets);
    // Five grades for six coordinates.
    EXPECT_EQ(error_of([&] {
                  prepare_turning_bands(s.coords, five, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, 10, box, s.v, s.params, 2);
              }),
              "invalid parameters: data length mismatch");
    EXPECT_EQ(error_of([&] {
                  prepare_turning_bands({}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10,
                                        box, s.v, s.params, 2);
              }),
              "insufficient data: no conditioning data");
    // With five seeds, three value vectors are neither one shared vector nor one per realization.
    // Five vectors pass that count check, so the later call with them reaches the high-grade rule
    // instead.
    const std::vector<std::vector<double>> three(3, s.grades), one(1, s.grades), five_vectors(5, s.grades);
    const std::vector<std::uint64_t> seeds{1, 2, 3, 4, 5};
    EXPECT_EQ(error_of([&] {
                  prepare_turning_bands_multi_data(s.coords, three, std::nullopt, std::nullopt, box, s.v,
                                                   s.params, seeds);
              }),
              "invalid parameters: one values vector, or one per realization");
    TurningBandsParams hg = s.params;
    hg.search.high_grade = estimation::HighGrade{3.0, 5.0, std::nullopt, estimation::HighGradeMode::Clamp};
    EXPECT_EQ(error_of([&] {
                  prepare_turning_bands_multi_data(s.coords, five_vectors, std::nullopt, std::nullopt, box,
                                                   s.v, hg, seeds);
              }),
              "invalid parameters: a high-grade restriction needs the same data values in every realization");
    // The same high-grade restriction is accepted once a single vector serves all five
    // realizations.
    const auto multi =
        prepare_turning_bands_multi_data(s.coords, one, std::nullopt, std::nullopt, box, s.v, hg, seeds);
    EXPECT_EQ(multi.realizations(), 5u);
    // Compares addresses, not contents: realization 4 must refer to the one shared conditioning
    // entry rather than to an entry at its own index.
    EXPECT_EQ(&conditioning_data_of_realization(multi, 4), &multi.conditioning[0]);
}

TEST(TurningBandsConditional, RealizationsDependOnIndexAlone) {
    TbSetup s;
    const auto small = s.prepare(3), large = s.prepare(8);
    // The first three realizations must have the same values at the data whether 3 or 8 were
    // prepared, so asking for more realizations never changes the earlier ones.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(small.data_values[k], large.data_values[k]);
    // The range is half open and the result is numbered from its start: realizations 2, 3 and 4
    // come back as batch[0] to batch[2], hence the k - 2 below.
    const auto batch = turning_bands_realization_batch(large, 2, 5, s.targets, std::nullopt);
    for (std::size_t k = 2; k < 5; ++k)
        EXPECT_EQ(batch[k - 2],
                  turning_bands_one_realization(large, k, s.targets, std::nullopt, std::nullopt))
            << k;
    // One worker gives the same run and the same values, over two chunks of targets.
    std::vector<std::vector<double>> alone;
    tbb::task_arena arena(1);
    arena.execute([&] {
        alone = turning_bands_realization_batch(s.prepare(8), 2, 5, s.targets, std::nullopt);
    });
    EXPECT_EQ(alone, batch);
    // Realization 0 at points equals realization 0 of a prepared run over the same box.
    EXPECT_EQ(turning_bands_at_points(s.coords, s.grades, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, 10, s.targets, std::nullopt, std::nullopt, s.v, s.params),
              turning_bands_one_realization(s.prepare(1), 0, s.targets, std::nullopt, std::nullopt));
    // With no targets the result is empty even though there are no data either, so the absence of
    // data is not reported here. The latent simulation differs: it reports missing data for the
    // same empty input.
    EXPECT_TRUE(turning_bands_at_points({}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10,
                                        {}, std::nullopt, std::nullopt, s.v, s.params)
                    .empty());
    // A target on a datum returns its grade; one out of reach keeps its unconditional value.
    const auto g = batch[0];
    // The fixture's second-last target lies on datum 4, whose grade is 1.8. The residual
    // correction has to cancel the unconditional value there, and the tolerance leaves room for
    // rounding in the kriging and the back-transform.
    EXPECT_NEAR(g[s.targets.size() - 2], 1.8, 1e-9);
    // An empty range is an error rather than an empty result, and so is a range that runs past the
    // last prepared realization.
    EXPECT_EQ(error_of([&] { turning_bands_realization_batch(large, 3, 3, s.targets, std::nullopt); }),
              "invalid parameters: no realizations 3..3 among 8");
    EXPECT_EQ(error_of([&] { turning_bands_realization_batch(large, 6, 9, s.targets, std::nullopt); }),
              "invalid parameters: no realizations 6..9 among 8");
}

// Domains and trend must be given on both sides or on neither. The plain run has neither, so
// supplying either at the targets fails; the run with domains then fails without target domains,
// with too few of them, and with an unknown code.
TEST(TurningBandsConditional, TargetChecks) {
    TbSetup s;
    const auto plain = s.prepare(1);
    const std::vector<std::uint32_t> codes(3, 0);
    const std::vector<double> tr(3, 0.0);
    EXPECT_EQ(error_of([&] {
                  check_realization_targets(plain, 0, 3, std::span<const std::uint32_t>(codes), std::nullopt);
              }),
              "invalid parameters: target domains need data domains");
    EXPECT_EQ(
        error_of([&] { check_realization_targets(plain, 0, 3, std::nullopt, std::span<const double>(tr)); }),
        "invalid parameters: a trend at the targets needs one at the data");
    const std::vector<std::uint32_t> dd{0, 0, 1, 1, 0, 1};
    const auto dom =
        prepare_turning_bands(s.coords, s.grades, std::nullopt, std::nullopt, std::span(dd), std::nullopt, 10,
                              bounding_box_of_points(s.targets), s.v, s.params, 1);
    EXPECT_EQ(error_of([&] { check_realization_targets(dom, 0, 3, std::nullopt, std::nullopt); }),
              "invalid parameters: the data have domains; give the targets' domains");
    // Three codes for four targets.
    EXPECT_EQ(error_of([&] {
                  check_realization_targets(dom, 0, 4, std::span<const std::uint32_t>(codes), std::nullopt);
              }),
              "invalid parameters: one domain per node");
    // The data use domains 0 and 1 only, so the third target's code 2 has nothing to be
    // conditioned on.
    const std::vector<std::uint32_t> bad{0, 1, 2};
    EXPECT_EQ(error_of([&] {
                  check_realization_targets(dom, 0, 3, std::span<const std::uint32_t>(bad), std::nullopt);
              }),
              "invalid parameters: domain 2 has no samples");
}

TEST(TurningBandsConditional, Weights) {
    TbSetup s;
    const auto run = s.prepare(2);
    // Without targets the offsets still hold their leading 0, which keeps their length at one more
    // than the number of targets.
    EXPECT_EQ(build_conditioning_weights({}, std::nullopt, run.search, run.samples, run.variogram).offsets,
              std::vector<std::uint64_t>{0});
    // One target near datum 5 alone, one out of reach.
    const std::vector<Point3> t{{20, 24, 0}, {500, 500, 0}};
    const ConditioningWeights w =
        build_conditioning_weights(t, std::nullopt, run.search, run.samples, run.variogram);
    // Target i owns the entries from offsets[i] up to offsets[i + 1]. The first target has entry 0
    // and the second has the empty range from 1 to 1.
    ASSERT_EQ(w.offsets, (std::vector<std::uint64_t>{0, 1, 1}));
    // The target (20, 24) is 4 from datum 5 and the range is 15. With one neighbour the weight is
    // the covariance at that lag over a sill of 1: 0.95 * (1 - 0.4 + 0.0095), about 0.579.
    const double x = 4.0 / 15;
    EXPECT_NEAR(w.entries[0].weight, 0.95 * (1 - 1.5 * x + 0.5 * x * x * x), 1e-12);
    EXPECT_EQ(w.entries[0].sample, 5u);
    std::vector<double> scratch(2), out(2, 7.0);
    const std::vector<std::size_t> pos{0, 1};
    const auto res = residual_table(run, 0, 2);
    // Two realizations make the stride 2, so in the sample-major table the residual of sample 5
    // for realization 1 is at 5 * 2 + 1 = 11.
    const ResidualContext ctx{&run, std::nullopt, pos, res, 2, 0};
    // A target without neighbours returns false and leaves the output as it was, which the preset
    // 7.0 reveals. The caller must therefore look at the result before using the output.
    EXPECT_FALSE(kriged_residual_correction(w, 1, ctx, scratch, out));
    EXPECT_EQ(out[0], 7.0);
    ASSERT_TRUE(kriged_residual_correction(w, 0, ctx, scratch, out));
    // Both realizations share conditioning entry 0 because they have the same data, but each
    // subtracts its own unconditional value at the datum. Checking realization 1 also catches a
    // mix-up of the two columns.
    EXPECT_EQ(out[1], w.entries[0].weight * (run.conditioning[0].scores[5] - run.data_values[1][5]));
}

}  // namespace
}  // namespace orvanta::simulation

namespace orvanta::simulation {
namespace {

TEST(TurningBandsLatent, ConditionedOnTheDataAndTheCallersStream) {
    TbSetup s;
    const std::vector<double> latent{0.3, -1.2, 0.8, 1.5, -0.4, 0.0};
    const std::vector<double> four(4, 0.0);
    Rng g(9);
    // Four values for six data.
    EXPECT_EQ(error_of([&] { simulate_turning_bands_latent(s.coords, four, s.targets, s.v, s.params, g); }),
              "invalid parameters: data length mismatch");
    EXPECT_EQ(error_of([&] { simulate_turning_bands_latent({}, {}, {}, s.v, s.params, g); }),
              "insufficient data: no conditioning data");
    // Two generators with one seed: only the first is passed in, so equal next draws show that the
    // call consumed nothing.
    Rng a(9), b(9);
    EXPECT_TRUE(simulate_turning_bands_latent(s.coords, latent, {}, s.v, s.params, a).empty());
    EXPECT_EQ(a.next_u64(), b.next_u64());  // no targets: the stream is untouched

    Rng c(9), d(9);
    const auto first = simulate_turning_bands_latent(s.coords, latent, s.targets, s.v, s.params, c);
    EXPECT_EQ(simulate_turning_bands_latent(s.coords, latent, s.targets, s.v, s.params, d), first);
    // Generator c has already been advanced by the first call, so the same arguments now draw
    // other bands. A caller gets independent fields by passing one generator repeatedly, and a
    // repeated field by seeding it again.
    EXPECT_NE(simulate_turning_bands_latent(s.coords, latent, s.targets, s.v, s.params, c), first);
    // Latent values are conditioned on as they are, so the target returns the datum's own -0.4.
    EXPECT_NEAR(first[s.targets.size() - 2], -0.4, 1e-9);  // the target on datum 4
    for (double x : first) EXPECT_TRUE(std::isfinite(x));

    // The boxes bound 2, 3 and 2 fields, so the rule needs 3; a rule without boxes needs 0.
    const std::vector<std::vector<std::pair<double, double>>> boxes{
        {{0, 1}, {0, 1}}, {{0, 1}, {0, 1}, {0, 1}}, {{0, 1}, {0, 1}}};
    EXPECT_EQ(rule_field_count(boxes), 3u);
    EXPECT_EQ(rule_field_count({}), 0u);
}

TEST(TurningBandsLatent, WeightsKeptForTheRunGiveTheSameField) {
    TbSetup s;
    const std::vector<double> latent{0.3, -1.2, 0.8, 1.5, -0.4, 0.0};
    const auto w = latent_kriging_weights(s.coords, s.targets, s.v, s.params);
    ASSERT_TRUE(w.has_value());
    EXPECT_FALSE(w->error);
    EXPECT_EQ(w->counts.back(), 0u);  // out of reach: keeps its unconditional value
    // The first target is the grid corner. Its count of 4 includes datum 2 at exactly the radius
    // of 12, so the search limit has to be inclusive.
    EXPECT_EQ(w->counts[0], 4u);
    // One set of weights serves two seeds, since the weights depend on positions and not on the
    // simulated field.
    for (std::uint64_t seed : {9u, 10u}) {
        Rng c(seed), d(seed);
        const auto fresh = simulate_turning_bands_latent(s.coords, latent, s.targets, s.v, s.params, c);
        EXPECT_EQ(simulate_turning_bands_latent(s.coords, latent, s.targets, s.v, s.params, d, &*w), fresh);
        // Keeping the weights must not change how many numbers are drawn, or fields simulated
        // later from the same generator would differ.
        EXPECT_EQ(c.next_u64(), d.next_u64());
    }
    TurningBandsParams capped = s.params;
    capped.search.high_grade =
        estimation::HighGrade{1.0, 5.0, std::nullopt, estimation::HighGradeMode::Clamp};
    EXPECT_FALSE(latent_kriging_weights(s.coords, s.targets, s.v, capped).has_value());

    // Two data at one place without a nugget: the one target that sees both fails, with the same
    // error whether its weights were kept or not.
    const std::vector<Point3> twice{{0, 0, 0}, {0, 0, 0}, {10, 0, 0}};
    const std::vector<double> values{0.5, -0.5, 1.0};
    // Within radius 3 the first target sees only datum 2, the second sees both coincident data,
    // and the third sees nothing. The coincident pair gives two equal rows in the covariance
    // matrix, which makes it singular.
    const std::vector<Point3> targets{{10, 0, 0}, {1, 0, 0}, {500, 500, 0}};
    TurningBandsParams near = s.params;
    near.search.radius = 3;
    const Variogram sharp = testing::unit_spherical(15);
    const auto failing = latent_kriging_weights(twice, targets, sharp, near);
    // Computing the weights does not throw on a kriging failure. It returns them with the
    // exception stored, and the simulation that is handed these weights raises it.
    ASSERT_TRUE(failing.has_value() && failing->error);
    Rng e(3), f(3);
    const std::string message =
        error_of([&] { simulate_turning_bands_latent(twice, values, targets, sharp, near, e); });
    EXPECT_NE(message.find("not positive definite"), std::string::npos) << message;
    EXPECT_EQ(
        error_of([&] { simulate_turning_bands_latent(twice, values, targets, sharp, near, f, &*failing); }),
        message);
}

}  // namespace
}  // namespace orvanta::simulation

namespace orvanta::simulation {
namespace {

TEST(TurningBandsLatent, KrigingFailureReportedIsTheFirstTargetsWhateverTheThreads) {
    // Two pairs of data at one place without a nugget. Target 1999, after many that krige, sees the
    // first pair and a third datum; every target from 2000 on sees only the second pair, so a thread
    // starting there fails first in time, with a system of 2 samples instead of 3.
    const std::vector<Point3> data{{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {100, 0, 0}, {100, 0, 0}, {50, 0, 0}};
    const std::vector<double> values{0.5, -0.5, 1.0, 0.2, -0.2, 0.0};
    std::vector<Point3> targets;
    for (int i = 0; i < 1999; ++i) targets.push_back({50, (i % 20) * 0.1, 0});
    targets.push_back({0.5, 0, 0});
    for (int i = 0; i < 2000; ++i) targets.push_back({100, 0.5, 0});
    TbSetup s;
    s.params.search.radius = 3;
    const Variogram sharp = testing::unit_spherical(15);
    // A single thread and eight are both tried, because with eight a later target can fail before
    // target 1999 is reached.
    for (int threads : {1, 8})
        tbb::task_arena(threads).execute([&] {
            Rng e(3), f(3);
            const std::string fresh =
                error_of([&] { simulate_turning_bands_latent(data, values, targets, sharp, s.params, e); });
            // The size 3 identifies target 1999, since any target after it would report a system
            // of 2.
            EXPECT_NE(fresh.find("not positive definite at sample 1 of 3 "), std::string::npos)
                << threads << ": " << fresh;
            const auto kept = latent_kriging_weights(data, targets, sharp, s.params);
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(error_of([&] {
                          simulate_turning_bands_latent(data, values, targets, sharp, s.params, f, &*kept);
                      }),
                      fresh)
                << threads;
        });
}

TEST(TurningBandsConditional, KrigingFailureReportedIsTheFirstChunksWhateverTheThreads) {
    // As for the latent fields: target 1023, the last of the first chunk, sees the first pair of data
    // at one place and a third datum; every later target sees only the second pair, so later chunks
    // fail first in time with a system of 2 samples instead of 3.
    TbSetup s;
    s.coords = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {100, 0, 0}, {100, 0, 0}, {50, 0, 0}};
    s.grades = {0.5, 1.5, 1.0, 0.2, 0.8, 0.0};
    s.params.search.radius = 3;
    s.v = testing::unit_spherical(15);
    std::vector<Point3> targets;
    for (int i = 0; i < 1023; ++i) targets.push_back({50, (i % 20) * 0.1, 0});
    targets.push_back({0.5, 0, 0});
    for (int i = 0; i < 6000; ++i) targets.push_back({100, 0.5, 0});
    // Prepared once outside the arenas, so both thread counts condition the very same run and only
    // the order of work differs.
    const auto run = prepare_turning_bands(s.coords, s.grades, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, 10, bounding_box_of_points(targets), s.v, s.params, 2);
    for (int threads : {1, 8})
        tbb::task_arena(threads).execute([&] {
            const std::string e =
                error_of([&] { turning_bands_realization_batch(run, 0, 2, targets, std::nullopt); });
            EXPECT_NE(e.find("not positive definite at sample 1 of 3 "), std::string::npos) << threads << ": " << e;
        });
}

TEST(TurningBandsConditional, KrigingFailureReportedIsTheFirstTargetsAcrossDomainGroups) {
    // Two realizations with different target domains form two groups in one chunk. Realization 0's
    // domains fail first at target 900 (two domain-0 data a hair apart and a third datum), and
    // realization 1's at target 5 (the domain-1 pair alone): target 5 comes first, though its group
    // comes second. (Data at one place in one domain count once, so the pairs are not quite at one place.)
    TbSetup s;
    // At a separation of 1e-13 the covariance is about 1 - 1e-14, leaving a second pivot near
    // 2e-14; for the other pair it is near 2e-13. The solver has to reject both as not positive
    // definite. Doubles near 100 are about 1.4e-14 apart, so adding 1e-12 does give a distinct
    // point.
    s.coords = {{0, 0, 0}, {1e-13, 0, 0}, {1, 0, 0}, {100, 0, 0}, {100 + 1e-12, 0, 0}};
    s.grades = {0.5, 1.5, 1.0, 0.2, 0.8};
    const std::vector<std::uint32_t> data_domains{0, 0, 0, 1, 1};
    s.params.search.radius = 3;
    s.v = testing::unit_spherical(15);
    // The filler targets at 500 have no neighbours and cannot fail, so only targets 5 and 900 can.
    // Both indices are below 1024, which puts them in the first chunk.
    std::vector<Point3> targets(2000, Point3{500, 0, 0});
    targets[5] = {100, 0.5, 0};
    targets[900] = {0.5, 0, 0};
    // One list per realization: every target is in domain 0 for realization 0 and in domain 1 for
    // realization 1.
    const std::vector<std::vector<std::uint32_t>> lists{std::vector<std::uint32_t>(targets.size(), 0),
                                                        std::vector<std::uint32_t>(targets.size(), 1)};
    const auto run = prepare_turning_bands(s.coords, s.grades, std::nullopt, std::nullopt,
                                           std::span<const std::uint32_t>(data_domains), std::nullopt, 10,
                                           bounding_box_of_points(targets), s.v, s.params, 2);
    for (int threads : {1, 8})
        tbb::task_arena(threads).execute([&] {
            // The third argument is a number of realizations, not an end index as in
            // turning_bands_realization_batch.
            const std::string e =
                error_of([&] { condition_targets(run, 0, 2, targets, lists, std::nullopt); });
            // Size 2 is the domain-1 pair at target 5; size 3 would mean that target 900 of the
            // first group had been reported.
            EXPECT_NE(e.find("not positive definite at sample 1 of 2 "), std::string::npos)
                << threads << ": " << e;
            // Each realization alone fails at its own first target.
            const std::string alone = error_of([&] {
                turning_bands_one_realization(run, 0, targets, std::span<const std::uint32_t>(lists[0]),
                                              std::nullopt);
            });
            EXPECT_NE(alone.find("not positive definite at sample 1 of 3 "), std::string::npos) << alone;
        });
}

TEST(TurningBandsConditional, EnsembleFollowsSimpleKrigingOfTheScores) {
    // One target 1 from a datum and 2 from another: its grades follow the back-transform of the
    // simple-kriging distribution of the scores.
    TbSetup s;
    s.coords = {{0, 0, 0}, {3, 0, 0}, {20, 0, 0}, {-20, 0, 0}, {0, 20, 0}};
    s.grades = {1.0, 3.0, 2.0, 5.0, 2.5};
    // Radius 5 leaves just the data at distances 1 and 2 from the target. The other three still
    // shape the score transform but take no part in the kriging.
    s.params.search.radius = 5;
    const std::vector<Point3> target{{1, 0, 0}};
    const std::uint64_t n = 3000;
    const auto run =
        prepare_turning_bands(s.coords, s.grades, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10,
                              bounding_box_of_points(target), s.v, s.params, n);
    const auto values = turning_bands_realization_batch(run, 0, n, target, std::nullopt);
    const auto& sc = run.conditioning[0].scores;
    auto cov = [&](double h) { return s.v.covariance_at_lag(h); };
    const double c0 = cov(0), c12 = cov(3), c1 = cov(1), c2 = cov(2), det = c0 * c0 - c12 * c12;
    // Solves the two-by-two simple-kriging system by Cramer's rule. Here c1 = 0.855, c2 = 0.761
    // and c12 = 0.669 with c0 = 1, which gives weights of about 0.626 and 0.342 and a standard
    // deviation of about 0.45.
    const double w1 = (c1 * c0 - c2 * c12) / det, w2 = (c2 * c0 - c1 * c12) / det;
    const double mu = w1 * sc[0] + w2 * sc[1], sd = std::sqrt(c0 - w1 * c1 - w2 * c2);
    double e1 = 0, e2 = 0;
    // The back-transform is not linear, so the mean grade is not the back-transform of the mean
    // score. It is integrated numerically over the normal density from -8 to 8 in steps of 0.001,
    // together with the second moment.
    for (int k = -8000; k <= 8000; ++k) {
        const double z = k / 1000.0, w = std::exp(-z * z / 2) / std::sqrt(2 * M_PI) / 1000.0;
        const double g = run.conditioning[0].transform_of(0).back_transform(0, mu + sd * z);
        e1 += w * g;
        e2 += w * g * g;
    }
    double sum = 0;
    for (const auto& r : values) sum += r[0];
    // The tolerance is three standard errors of a mean over 3000 independent draws, using the
    // variance e2 - e1 * e1. The seed is fixed, so the outcome does not vary from run to run.
    EXPECT_NEAR(sum / n, e1, 3 * std::sqrt((e2 - e1 * e1) / n));
}

}  // namespace
}  // namespace orvanta::simulation
