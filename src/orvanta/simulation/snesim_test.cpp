/*
 * Tests SNESIM simulation on small made-up training images, where the right outcome is known from
 * how the image was built. Smoothed noise is cut into three facies or kept as values, and stripes
 * and layers are written directly. Most tests follow one path: image, model, lattice, inputs,
 * simulation, then statistics of the realizations set against the image. Others check the servo
 * arithmetic, the placing of hard data and the error messages by exact comparison. The fixed image
 * seeds keep the statistical limits repeatable.
 */
#include "orvanta/simulation/snesim.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

// A smooth random field on nx x ny cells (moving average of white noise over a 7 x 7 window).
std::vector<double> smooth_field(std::uint64_t nx, std::uint64_t ny, std::uint64_t seed) {
    // Equal seeds and sizes give the same field, so the tests can rebuild an image and expect the
    // same cells.
    random::Rng g(seed);
    std::vector<double> noise(nx * ny), out(nx * ny, 0.0);
    for (double& v : noise) v = g.standard_normal();
    for (std::uint64_t y = 0; y < ny; ++y)
        for (std::uint64_t x = 0; x < nx; ++x)
            for (int dy = -3; dy <= 3; ++dy)
                for (int dx = -3; dx <= 3; ++dx) {
                    // The coordinates are made signed before the offset is added; unsigned ones
                    // would wrap round at the lower edges instead of going below zero.
                    const auto u = static_cast<std::int64_t>(x) + dx, v = static_cast<std::int64_t>(y) + dy;
                    if (u >= 0 && v >= 0 && u < static_cast<std::int64_t>(nx) &&
                        v < static_cast<std::int64_t>(ny))
                        out[y * nx + x] +=
                            noise[static_cast<std::uint64_t>(v) * nx + static_cast<std::uint64_t>(u)];
                }
    return out;
}

// Blobs of three facies at roughly 50, 30 and 20 %.
TrainingImage facies_image(std::uint64_t nx, std::uint64_t ny) {
    // The field is cut at its own quantiles, so the shares hold whatever its scale. For 80 x 80
    // there are 6400 values and the cuts are at sorted indices 3200 and 5120.
    const std::vector<double> f = smooth_field(nx, ny, 3);
    std::vector<double> sorted = f;
    std::sort(sorted.begin(), sorted.end());
    const double a = sorted[sorted.size() / 2], b = sorted[sorted.size() * 8 / 10];
    TrainingImage t;
    t.dims = {nx, ny, 1};
    std::vector<std::uint8_t> codes(f.size());
    t.proportions.assign(3, 0.0);
    for (std::size_t c = 0; c < f.size(); ++c) {
        // A value equal to a cut goes to the upper class, so indices 0 to 3199 of the sorted 80 x
        // 80 field get code 0 when there are no ties.
        codes[c] = f[c] < a ? 0 : f[c] < b ? 1 : 2;
        t.data_cells.push_back(static_cast<std::uint32_t>(c));
        t.proportions[codes[c]] += 1.0 / static_cast<double>(f.size());
    }
    t.cells = std::move(codes);
    return t;
}

// The uncut field as a continuous image. It sets no proportions, but a range of values instead.
TrainingImage value_image(std::uint64_t nx, std::uint64_t ny) {
    const std::vector<double> f = smooth_field(nx, ny, 8);
    TrainingImage t;
    t.dims = {nx, ny, 1};
    // Narrowed to float before the range is taken, so the minimum and maximum are values the image
    // really holds.
    std::vector<float> v(f.begin(), f.end());
    // Starting from the infinities lets the first cell set both ends of the range.
    t.min_value = INFINITY;
    t.max_value = -INFINITY;
    for (std::size_t c = 0; c < v.size(); ++c) {
        t.data_cells.push_back(static_cast<std::uint32_t>(c));
        t.min_value = std::min<double>(t.min_value, v[c]);
        t.max_value = std::max<double>(t.max_value, v[c]);
    }
    t.cells = std::move(v);
    return t;
}

// A single layer of n x n cells with the grid's other settings left at their defaults. The tests
// put the centre of cell (x, y) at (x + 0.5, y + 0.5, 0.5) and its index at y * n + x.
TargetLattice square(std::uint64_t n) {
    TargetLattice l;
    l.grid.count = {n, n, 1};
    return l;
}

// A small template and two levels for the images and lattices used here.
SnesimOptions small_options() {
    SnesimOptions o;
    o.template_size = 20;
    o.n_levels = 2;
    return o;
}

// Averages each category's share over the realizations. The first row sets the number of
// categories, so the summary must hold at least one realization.
std::vector<double> mean_proportions(const CategoricalSummaryData& s) {
    std::vector<double> m(s.proportions[0].size(), 0.0);
    for (const auto& p : s.proportions)
        for (std::size_t c = 0; c < p.size(); ++c) m[c] += p[c] / static_cast<double>(s.proportions.size());
    return m;
}

// Checks the two basic promises together: data are kept exactly in every realization, while the
// shares only have to match on average.
TEST(Snesim, ReproducesProportionsAndHonoursHardData) {
    const TrainingImage ti = facies_image(80, 80);
    const SnesimModel model = build_snesim_model({ti}, small_options());
    const TargetLattice l = square(40);
    // Hard data at cell centres (codes 2, 0, 1) and one outside the lattice, which is ignored.
    const std::vector<variogram::Point3> points = {
        {3.5, 4.5, 0.5}, {20.5, 20.5, 0.5}, {39.5, 0.5, 0.5}, {-5, 1, 0.5}};
    const std::vector<std::uint64_t> codes = {2, 0, 1, 2};
    SnesimInputs in;
    in.points = points;
    in.codes = codes;
    in.n = 12;
    in.seed = 42;
    const CategoricalSummaryData s =
        simulate_snesim_categorical(model, l, in, {KeepSelection::Kind::All, {}});
    ASSERT_EQ(s.realizations.size(), 12u);
    for (const auto& r : s.realizations) {
        // The point (3.5, 4.5) lies in column 3 of row 4, so its node is 4 * 40 + 3 = 163. The
        // last point inside, (39.5, 0.5), gives node 39 in the same way.
        EXPECT_EQ(r[4 * 40 + 3], 2u);
        EXPECT_EQ(r[20 * 40 + 20], 0u);
        EXPECT_EQ(r[39], 1u);
    }
    const auto m = mean_proportions(s);
    // Compared as a mean over twelve realizations, because a single one may stray further from the
    // image's shares.
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(m[c], ti.proportions[c], 0.03) << c;
    // Realizations differ from one another.
    EXPECT_NE(s.realizations[0], s.realizations[1]);
}

// The comparisons are exact, with no tolerance: a result that depended on which thread took which
// realization, or on the order of summing, could fail here.
TEST(Snesim, SameOnOneAndEightThreads) {
    const SnesimModel model = build_snesim_model({facies_image(60, 60)}, small_options());
    const TargetLattice l = square(30);
    SnesimInputs in;
    in.n = 10;
    in.seed = 7;
    CategoricalSummaryData one, eight;
    tbb::task_arena(1).execute([&] {
        one = simulate_snesim_categorical(model, l, in, {KeepSelection::Kind::All, {}});
    });
    tbb::task_arena(8).execute([&] {
        eight = simulate_snesim_categorical(model, l, in, {KeepSelection::Kind::All, {}});
    });
    EXPECT_EQ(one.realizations, eight.realizations);
    EXPECT_EQ(one.probabilities, eight.probabilities);
    EXPECT_EQ(one.entropy, eight.entropy);

    // The same check for values, whose mean is a floating-point sum and would show a change in the
    // order of adding.
    const SnesimModel values = build_snesim_model({value_image(60, 60)}, small_options());
    SummaryOptions o;
    o.keep = {KeepSelection::Kind::All, {}};
    ContinuousSummaryData a, b;
    tbb::task_arena(1).execute([&] { a = simulate_snesim_continuous(values, l, in, o); });
    tbb::task_arena(8).execute([&] { b = simulate_snesim_continuous(values, l, in, o); });
    EXPECT_EQ(a.realizations, b.realizations);
    EXPECT_EQ(a.mean, b.mean);
}

// The target reverses the image's order of shares, so the test can pass only if the correction
// outweighs what the patterns alone would give.
TEST(Snesim, ServoPullsTowardsTargetProportions) {
    SnesimOptions o = small_options();
    o.target_proportions = std::vector<double>{0.2, 0.3, 0.5};
    o.servo = 0.9;
    const SnesimModel model = build_snesim_model({facies_image(60, 60)}, o);
    SnesimInputs in;
    in.n = 6;
    // The default selection is enough here, as only the proportions in the summary are read.
    const auto m = mean_proportions(simulate_snesim_categorical(model, square(30), in, {}));
    // The image holds about 50, 30 and 20 %; a strong servo brings the result to the target.
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(m[c], (*o.target_proportions)[c], 0.03) << c;
}

TEST(Snesim, ServoWorkedExample) {
    // The second member is the factor 0.5 / (1 - 0.5) = 1, so a correction is simply the target
    // less the current share.
    const SnesimServo servo{{0.3, 0.7}, 0.5 / (1 - 0.5)};
    const std::vector<std::uint64_t> counts = {5, 5};
    // Filled with 9 so that a write would show. With no nodes counted there is no share to
    // compare, and the call returns false and leaves the vector alone.
    std::vector<double> corr(2, 9.0);
    const std::vector<std::uint64_t> none = {0, 0};
    EXPECT_FALSE(servo_corrections(servo, none, corr));
    EXPECT_EQ(corr, (std::vector<double>{9, 9}));
    ASSERT_TRUE(servo_corrections(servo, counts, corr));
    // Counts of 5 and 5 are shares of 0.5 each, so the corrections are 0.3 - 0.5 = -0.2 and 0.7 -
    // 0.5 = 0.2.
    EXPECT_NEAR(corr[0], -0.2, 1e-15);
    EXPECT_NEAR(corr[1], 0.2, 1e-15);
    std::vector<double> p = {0.6, 0.4};
    apply_servo_correction(p, corr);
    EXPECT_NEAR(p[0], 0.4, 1e-15);
    EXPECT_NEAR(p[1], 0.6, 1e-15);
    // Here 0.1 - 0.2 falls below zero and is cut to 0, while 0.9 + 0.2 stays at 1.1. The result is
    // not scaled back to a sum of one, so its sum must not be taken for granted.
    p = {0.1, 0.9};
    apply_servo_correction(p, corr);
    EXPECT_EQ(p[0], 0.0);
    EXPECT_NEAR(p[1], 1.1, 1e-15);
    // An event that allows one category only keeps it.
    p = {0.0, 1.0};
    // Added plainly, these would turn {0, 1} into {0.5, 0.5} and let in a category that the event
    // rules out.
    const std::vector<double> against = {0.5, -0.5};
    apply_servo_correction(p, against);
    EXPECT_EQ(p, (std::vector<double>{0.0, 1.0}));
}

// Share of node pairs one step apart along x (first) and along y that hold the same code, all
// realizations together.
std::array<double, 2> continuity(const std::vector<std::vector<std::uint64_t>>& reals, std::uint64_t side,
                                 std::uint64_t y_from, std::uint64_t y_to) {
    // Rows run from y_from up to, but not including, y_to. The last row serves only as the upper
    // partner of a y pair, so rows 0 to 12 use y = 0 to 10, and both directions count equally many
    // pairs.
    double same[2] = {0, 0}, pairs[2] = {0, 0};
    for (const auto& r : reals)
        for (std::uint64_t y = y_from; y + 1 < y_to; ++y)
            for (std::uint64_t x = 0; x + 1 < side; ++x) {
                same[0] += r[y * side + x] == r[y * side + x + 1];
                same[1] += r[y * side + x] == r[(y + 1) * side + x];
                pairs[0] += 1;
                pairs[1] += 1;
            }
    return {same[0] / pairs[0], same[1] / pairs[1]};
}

TEST(Snesim, ZonesAndLocalAnisotropyTurnThePatterns) {
    // Stripes four cells wide, running along y; image 1 is the same turned a quarter.
    std::vector<std::uint8_t> a(40 * 40), b(40 * 40);
    for (std::uint64_t y = 0; y < 40; ++y)
        for (std::uint64_t x = 0; x < 40; ++x) {
            // Columns 0 to 3 get code 0, columns 4 to 7 code 1, and so on: ten stripes, five of
            // each code.
            a[y * 40 + x] = static_cast<std::uint8_t>((x / 4) % 2);
            b[y * 40 + x] = static_cast<std::uint8_t>((y / 4) % 2);
        }
    // The cell list is filled before the codes are moved into the image, since the loop needs
    // their size.
    const auto image = [](std::vector<std::uint8_t> codes) {
        TrainingImage t;
        t.dims = {40, 40, 1};
        t.proportions = {0.5, 0.5};
        for (std::uint32_t c = 0; c < codes.size(); ++c) t.data_cells.push_back(c);
        t.cells = std::move(codes);
        return t;
    };
    // The order of the images matters: the zone numbers below are positions in this list.
    const SnesimModel model = build_snesim_model({image(a), image(b)}, small_options());
    const std::uint64_t side = 24;
    const TargetLattice l = square(side);
    // Rows below 12 take image 0, the others image 1.
    std::vector<std::uint32_t> zones(side * side);
    // i / side is the row of node i, so nodes 0 to 287 belong to zone 0 and the remaining 288 to
    // zone 1.
    for (std::uint64_t i = 0; i < zones.size(); ++i) zones[i] = i / side < 12 ? 0 : 1;
    SnesimInputs in;
    in.zones = zones;
    in.n = 4;
    const KeepSelection all{KeepSelection::Kind::All, {}};
    const auto z = simulate_snesim_categorical(model, l, in, all).realizations;
    // The bands are measured apart, which leaves out the pairs between rows 11 and 12, where the
    // two stripe directions meet.
    const auto low = continuity(z, side, 0, 12), high = continuity(z, side, 12, side);
    EXPECT_GT(low[1], 0.9);
    EXPECT_LT(low[0], 0.85);
    EXPECT_GT(high[0], 0.9);
    EXPECT_LT(high[1], 0.85);
    // Image 0 everywhere, turned a quarter by the local azimuth of 90 degrees: stripes along x.
    std::vector<SnesimAnisotropy> turn(side * side);
    for (auto& t : turn) t.angles = {90, 0, 0};
    // New inputs without zones, so the turned stripes can come only from the anisotropy.
    SnesimInputs rotated;
    rotated.anisotropy = turn;
    rotated.n = 4;
    const auto r =
        continuity(simulate_snesim_categorical(model, l, rotated, all).realizations, side, 0, side);
    EXPECT_GT(r[0], 0.9);
    EXPECT_LT(r[1], 0.85);
    EXPECT_EQ(template_class_count(model), 1u);
}

// Covers three dimensions and masks together, and fixes how a masked result is laid out.
TEST(Snesim, MaskedThreeDimensionalLattice) {
    // A 3-D image of layers two cells thick (code by z).
    std::vector<std::uint8_t> codes(12 * 12 * 8);
    // A layer has 12 * 12 = 144 cells, so c / 144 is z. Cell 720 is in layer 5 and gets code 5 / 2
    // % 3 = 2.
    for (std::size_t c = 0; c < codes.size(); ++c) codes[c] = static_cast<std::uint8_t>((c / 144) / 2 % 3);
    TrainingImage t;
    t.dims = {12, 12, 8};
    t.proportions = {3.0 / 8, 3.0 / 8, 2.0 / 8};
    for (std::uint32_t c = 0; c < codes.size(); ++c) t.data_cells.push_back(c);
    t.cells = std::move(codes);
    const SnesimModel model = build_snesim_model({t}, small_options());
    TargetLattice regular;
    regular.grid.count = {8, 8, 6};
    TargetLattice full = regular, holes = regular;
    // An engaged but empty list of active cells, to be filled in the loop below; without emplace
    // there would be no list to push to.
    full.active.emplace();
    holes.active.emplace();
    for (std::uint64_t c = 0; c < 8 * 8 * 6; ++c) {
        full.active->push_back(c);
        // Drops cells 3, 8, 13 and so on, which leaves 307 of the 384 cells.
        if (c % 5 != 3) holes.active->push_back(c);
    }
    SnesimInputs in;
    in.n = 3;
    const KeepSelection all{KeepSelection::Kind::All, {}};
    const auto plain = simulate_snesim_categorical(model, regular, in, all).realizations;
    // A mask that leaves every cell in gives the regular lattice's realizations.
    EXPECT_EQ(simulate_snesim_categorical(model, full, in, all).realizations, plain);
    const auto layered = [](const std::vector<std::vector<std::uint64_t>>& reals,
                            const std::vector<std::uint64_t>& cells) {
        // Compares entries that follow one another in the realization, not strict neighbours in
        // space. A layer of the lattice has 64 cells, so equal cells / 64 means the same layer;
        // cells 63 and 64 are not compared, while 2 and 4 are once cell 3 is masked.
        std::uint64_t same = 0, pairs = 0;
        for (const auto& r : reals)
            for (std::size_t i = 0; i + 1 < r.size(); ++i)
                if (cells[i + 1] / 64 == cells[i] / 64) {
                    same += r[i] == r[i + 1];
                    ++pairs;
                }
        return static_cast<double>(same) / static_cast<double>(pairs);
    };
    // Within one layer of the lattice the codes agree far more often than chance (about 1/3).
    EXPECT_GT(layered(plain, *full.active), 0.8);
    const auto masked = simulate_snesim_categorical(model, holes, in, all).realizations;
    // A masked realization has one entry per active cell, so the list of active cells is needed to
    // find where an entry lies.
    ASSERT_EQ(masked[0].size(), holes.active->size());
    EXPECT_GT(layered(masked, *holes.active), 0.6);
}

// Soft rows are weights per category, one optional row per node. The test covers their effect on
// the shares, a node without a row, and the rejection of malformed rows.
TEST(Snesim, SoftRowsAndTheirFallback) {
    const SnesimModel model = build_snesim_model({facies_image(60, 60)}, small_options());
    const TargetLattice l = square(20);
    // Every node told it is facies 2: permanence of ratios leaves only that category wherever the
    // event allows it, and the fallback to the image's proportions elsewhere.
    std::vector<std::optional<std::vector<double>>> soft(400, std::vector<double>{0, 0, 5});
    // A node may go without a soft row; the run has to accept the gap.
    soft[0].reset();
    SnesimInputs in;
    in.soft = soft;
    in.n = 2;
    const auto m = mean_proportions(simulate_snesim_categorical(model, l, in, {}));
    EXPECT_GT(m[2], 0.9);

    const std::string p = "invalid parameters: ";
    // The inputs refer to this vector rather than hold a copy, so the changed row reaches the next
    // call without setting in.soft again.
    soft[5] = std::vector<double>{0, 0, 0};
    EXPECT_EQ(error_of([&] { simulate_snesim_categorical(model, l, in, {}); }),
              p + "soft probabilities must be 3 finite, non-negative values, not all zero");
    soft[5] = std::vector<double>{1, 1};
    EXPECT_EQ(error_of([&] { simulate_snesim_categorical(model, l, in, {}); }),
              p + "soft probabilities must be 3 finite, non-negative values, not all zero");
    // Changing the vector's length does not change the length the inputs already hold, so in.soft
    // has to be set again for the count of 399 to be seen.
    soft.pop_back();
    in.soft = soft;
    EXPECT_EQ(error_of([&] { simulate_snesim_categorical(model, l, in, {}); }),
              p + "give one row of soft probabilities per target, 400, got 399");
}

// Each call is meant to fail for one stated reason, and the full text is compared, so rewording a
// message means changing it here as well.
TEST(Snesim, RunErrors) {
    const SnesimModel cat = build_snesim_model({facies_image(20, 20)}, small_options());
    const SnesimModel val = build_snesim_model({value_image(20, 20)}, small_options());
    const TargetLattice l = square(5);
    const std::string p = "invalid parameters: ";
    SnesimInputs in;
    EXPECT_EQ(error_of([&] { simulate_snesim_categorical(val, l, in, {}); }),
              p + "the training images are continuous; simulate values instead");
    EXPECT_EQ(error_of([&] { simulate_snesim_continuous(cat, l, in, {}); }),
              p + "the training images are categorical; simulate categories instead");
    const std::vector<variogram::Point3> pts = {{0.5, 0.5, 0.5}};
    // The image has codes 0 to 2, so 3 is the first one outside.
    const std::vector<std::uint64_t> bad_code = {3};
    const std::vector<double> nan_value = {NAN};
    // Points are set while codes and values are still empty, so the number of data does not match
    // the number of locations.
    in.points = pts;
    EXPECT_EQ(error_of([&] { simulate_snesim_categorical(cat, l, in, {}); }),
              p + "one category per location");
    EXPECT_EQ(error_of([&] { simulate_snesim_continuous(val, l, in, {}); }), p + "one value per location");
    in.codes = bad_code;
    in.values = nan_value;
    EXPECT_EQ(error_of([&] { simulate_snesim_categorical(cat, l, in, {}); }),
              p + "category 3 is not in the training image, whose codes are 0 to 2");
    EXPECT_EQ(error_of([&] { simulate_snesim_continuous(val, l, in, {}); }),
              p + "data value NaN is not finite");
    // Clears the earlier faults, so that the zero count of realizations is what gets reported.
    in.points = {};
    in.codes = {};
    in.values = {};
    in.n = 0;
    EXPECT_EQ(error_of([&] { simulate_snesim_categorical(cat, l, in, {}); }),
              p + "need at least one realization");
    EXPECT_EQ(error_of([&] { simulate_snesim_continuous(val, l, in, {}); }),
              p + "need at least one realization");
}

// Fixes the rules for several data in one cell: the most frequent code wins, then the one nearer
// the centre, then the lower code.
TEST(Snesim, HardDataPlacement) {
    const SnesimModel model = build_snesim_model({facies_image(20, 20)}, small_options());
    TargetLattice l = square(4);
    // Nodes are numbered by position in this list, not by cell: cell 5 is node 4.
    l.active = std::vector<std::uint64_t>{0, 1, 2, 3, 5, 6};  // cell 4 masked out
    // Node 0: codes 1 and 2 once each, 2 nearer the centre. Node 1: 0 and 2 at equal distance, so 0.
    // Node 2: two data of code 1 beat one nearer datum of code 0. Cell 4 is masked; (9, 9) is outside.
    const std::vector<variogram::Point3> pts = {{0.1, 0.1, 0.5},  {0.6, 0.5, 0.5}, {1.25, 0.5, 0.5},
                                                {1.75, 0.5, 0.5}, {2.1, 0.1, 0.5}, {2.9, 0.9, 0.5},
                                                {2.5, 0.5, 0.5},  {0.5, 1.5, 0.5}, {9, 9, 0.5}};
    const std::vector<std::uint64_t> codes = {1, 2, 0, 2, 1, 1, 0, 2, 2};
    const HardCategories h = place_hard_categories(model, l, pts, codes, std::nullopt);
    using P = std::pair<std::uint64_t, std::uint8_t>;
    // Pairs of node and code in node order; nodes that receive no data are left out.
    EXPECT_EQ(h.nodes, (std::vector<P>{{0, 2}, {1, 0}, {2, 1}}));
    // Values: a node's value is the mean of its data of the winning class.
    const std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const HardCategories v = place_hard_categories(model, l, pts, codes, values);
    // Node 2 takes code 1 from the data with values 5 and 6, hence 5.5; the 7 belongs to the
    // losing code 0. Values are indexed by node, and a node without data holds NaN.
    EXPECT_EQ(v.values[2], 5.5);
    EXPECT_TRUE(std::isnan(v.values[3]));
}

// Every simulated value must be one the image holds. The node with data is the exception, since
// 100 and 102 share its cell and it keeps their mean, 101.
TEST(Snesim, ContinuousValuesComeFromTheImage) {
    const TrainingImage ti = value_image(40, 40);
    const SnesimModel model = build_snesim_model({ti}, small_options());
    const TargetLattice l = square(20);
    const std::vector<variogram::Point3> pts = {{5.5, 5.5, 0.5}, {5.5, 5.5, 0.5}};
    const std::vector<double> vals = {100.0, 102.0};  // both in the top class
    SnesimInputs in;
    in.points = pts;
    in.values = vals;
    in.n = 3;
    SummaryOptions o;
    o.keep = {KeepSelection::Kind::All, {}};
    const ContinuousSummaryData s = simulate_snesim_continuous(model, l, in, o);
    // Sorted for the binary search below, which needs ordered input.
    std::vector<float> held = ti.values();
    std::sort(held.begin(), held.end());
    for (const auto& r : s.realizations)
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (i == 5 * 20 + 5) {
                EXPECT_EQ(r[i], 101.0);
                continue;
            }
            // Compared as float, the type the image stores.
            EXPECT_TRUE(std::binary_search(held.begin(), held.end(), static_cast<float>(r[i]))) << r[i];
        }
}

}  // namespace
}  // namespace orvanta::simulation
