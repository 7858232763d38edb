/*
 * Pins down how sample pairs are sorted into lag classes and turned into variogram values, using
 * small hand-worked layouts, exact error texts and pairs of routes that must agree. Most
 * single-variable cases go through omni, which wraps point locations for
 * collect_empirical_variogram_pairs, while experimental_error_of turns a thrown VariogramError
 * into a string that can be compared. Larger cases draw seeded random samples and compare two ways
 * of reaching one result: grid against points, one thread against eight, local frames against
 * world axes. Each test builds its own data, so the tests share no state and can run in any order.
 */
#include "orvanta/variogram/experimental.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "orvanta/variogram/error.hpp"
#include "orvanta/variogram/test_support.hpp"

namespace orvanta::variogram {
namespace {

using testing::in_arena;

// Returns the message of a VariogramError thrown by f, or a marker that matches none of the
// expected texts when f returns normally. Any other exception type passes through and fails the
// test, so an error of the wrong class cannot be mistaken for the right message.
std::string experimental_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const VariogramError& e) {
        return e.what();
    }
    return "<no error>";
}

// Parallel lists: vals[i] is the value measured at pts[i], so both must keep the same length and
// order.
struct Samples {
    std::vector<Point3> pts;
    std::vector<double> vals;
};

// Draws n points in a box whose height is 0.3 of its width, with unit normal noise plus a drift of
// 0.02 per unit of x. With an extent of 100 the drift reaches about 2 at the far side. The
// generator is seeded by the caller, so a repeated call gives the same samples.
Samples random_samples(int n, double extent, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(0, extent);
    std::normal_distribution<double> z;
    Samples s;
    for (int i = 0; i < n; ++i) {
        // Braced initialisers are evaluated left to right, which fixes the order of the three
        // draws. Passing the same draws as function arguments would leave their order open.
        s.pts.push_back({u(gen), u(gen), u(gen) * 0.3});
        s.vals.push_back(z(gen) + 0.02 * s.pts.back()[0]);
    }
    return s;
}

// Despite its name it also runs directional cases, through d; an empty d accepts pairs in any
// orientation. Lags are given as maximum lag first, then class width.
ExperimentalVariogram omni(const std::vector<Point3>& pts, const std::vector<double>& vals, Lags lags,
                           VariogramEstimator e = VariogramEstimator::Matheron,
                           std::optional<Direction> d = {}, bool standardize = false) {
    return collect_empirical_variogram_pairs(Locations::at_points(pts), vals, lags, e, d, standardize);
}

// Covers which class a distance falls in and which lag is reported. A class is reported by its
// centre, and classes without pairs are left out: width 10 up to 100 gives ten classes, but just 5
// and 95 come back. The pair (0,2) at 100.000001 lies a hair beyond the maximum and is dropped,
// whereas exactly 100 still counts.
TEST(Experimental, LagClassEdges) {
    std::vector<Point3> pts{{0, 0, 0}, {100, 0, 0}, {0, 100.000001, 0}, {0, 0, 5}};
    std::vector<double> vals{1, 2, 3, 5};
    ExperimentalVariogram ev = omni(pts, vals, {100, 10});
    // Pairs: (0,1) at 100 -> last class; (0,3) at 5 -> class 0; (1,3) ~100.12 and others out of reach.
    ASSERT_EQ(ev.lags, (std::vector<double>{5, 95}));
    EXPECT_EQ(ev.counts, (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(ev.gammas[0], 8.0);  // (1 - 5)² / 2
    EXPECT_EQ(ev.gammas[1], 0.5);
    // A maximum that is no multiple of the width rounds the class count up: 95 / 10 = 9.5 gives
    // 10. The distance 93 below therefore lands in the tenth class, whose centre is 95.
    EXPECT_EQ(lag_class_count({95, 10}), 10u);
    ev = omni({{0, 0, 0}, {93, 0, 0}}, {0, 2}, {95, 10});
    EXPECT_EQ(ev.lags, std::vector<double>{95});
    // The maximum of 4 is smaller than the width of 10, so there is one class, and its centre 5
    // lies beyond the maximum itself. Two pairs are at distance 3, while points 0 and 2 coincide.
    ev = omni({{0, 0, 0}, {3, 0, 0}, {0, 0, 0}}, {0, 2, 7}, {4, 10});
    EXPECT_EQ(ev.lags, std::vector<double>{5});
    EXPECT_EQ(ev.counts, std::vector<std::uint64_t>{2});  // the coincident pair is never counted
    // The quotient overflows a double to infinity, and the count must saturate at the largest
    // 64-bit value, because converting infinity to an integer is undefined.
    EXPECT_EQ(lag_class_count({1e300, 1e-300}),
              kMaxLagClasses == 0 ? 0 : std::numeric_limits<std::uint64_t>::max());
}

// Direction holds an optional bandwidth, then azimuth, dip and angular tolerance in degrees;
// azimuth 0 points along +y. Each check places a pair on or close to one acceptance limit, where a
// changed comparison or rounding would flip the result.
TEST(Experimental, ConeAndBandwidthBoundaries) {
    Lags lags{100, 100};
    // Perpendicular to north with tolerance 90: cos(90°) in floating point is ~6e-17, so not counted.
    std::vector<Point3> pts{{0, 0, 0}, {10, 0, 0}};
    std::vector<double> vals{0, 1};
    EXPECT_TRUE(omni(pts, vals, lags, VariogramEstimator::Matheron, Direction{{}, 0, 0, 90}).counts.empty());
    // Half a degree more tolerance makes the cosine limit slightly negative, so the perpendicular
    // pair with cosine 0 now passes.
    EXPECT_EQ(omni(pts, vals, lags, VariogramEstimator::Matheron, Direction{{}, 0, 0, 90.5}).counts.size(),
              1u);
    // A pair at distance exactly 3 from the north line with bandwidth 3 is counted, 3.5 is not.
    std::vector<Point3> off{{0, 0, 0}, {3, 40, 0}};
    // The offset (3, 40) is about 4.3 degrees off north, well inside the 45 degree cone, so the
    // bandwidth alone decides here. The next check narrows the bandwidth to 2.5 for the same
    // offset.
    EXPECT_EQ(omni(off, vals, lags, VariogramEstimator::Matheron, Direction{3.0, 0, 0, 45}).counts.size(),
              1u);
    EXPECT_TRUE(omni(off, vals, lags, VariogramEstimator::Matheron, Direction{2.5, 0, 0, 45}).counts.empty());
    // Two-sided: the southward pair counts like the northward one.
    std::vector<Point3> south{{0, 40, 0}, {0, 0, 0}};
    EXPECT_EQ(omni(south, vals, lags, VariogramEstimator::Matheron, Direction{{}, 0, 0, 10}).counts.size(),
              1u);
    // A pair exactly on the cone boundary is accepted.
    PreparedDirection p = prepare_direction({{}, 0, 0, 45});
    // Overwrites the prepared cosine limit so that it no longer depends on how the cosine of 45
    // degrees rounds. The expectation then computes the same quotient as a reference, since 1 /
    // sqrt(2) and sqrt(0.5) may differ in the last bit.
    p.c_tol = std::sqrt(0.5);
    std::array<double, 3> h{1, 1, 0};
    EXPECT_TRUE(classify_pair(h, std::sqrt(2.0), lags, 1, &p, false).has_value() ==
                (std::fabs((p.u[1]) / std::sqrt(2.0)) >= p.c_tol));
    // The offset points due south, so its cosine with north is -1. The two-sided test accepts it
    // by absolute value and reports sign -1, which tells the caller that the pair runs against the
    // direction. With the last argument true the same pair is refused.
    auto pc = classify_pair({0, -5, 0}, 5, lags, 1, &p, false);
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->sign, -1.0);
    EXPECT_FALSE(classify_pair({0, -5, 0}, 5, lags, 1, &p, true));
    // A null direction skips the cone test, so this shows that a NaN distance is rejected by the
    // distance test itself.
    EXPECT_FALSE(classify_pair({NAN, 0, 0}, NAN, lags, 1, nullptr, false));
}

// With a maximum and width of 3, the three pairs share one class, so each estimator reduces to one
// sum that can be checked by hand. The value differences are 1, 3 and 2.
TEST(Experimental, EstimatorsOnAHandWorkedLine) {
    // Three samples on a line 1 apart, one class: pairs (1,2), (1,4), (2,4) at d = 1, 2, 1.
    std::vector<Point3> pts{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    std::vector<double> vals{1, 2, 4};
    Lags lags{3, 3};
    using enum VariogramEstimator;
    auto g = [&](VariogramEstimator e) { return omni(pts, vals, lags, e); };
    // Half the mean squared difference: (1 + 9 + 4) / (2 * 3) = 14/6. The madogram below uses
    // absolute differences in the same way and gives 6/6 = 1.
    EXPECT_DOUBLE_EQ(g(Matheron).gammas[0], (1.0 + 9 + 4) / 6);
    EXPECT_DOUBLE_EQ(g(Madogram).gammas[0], (1.0 + 3 + 2) / 6);
    // q is the mean square root of the absolute differences. Its fourth power is halved and
    // divided by a correction that depends on the pair count, here 3, hence 0.045 / 3² and 0.494 /
    // 3.
    double q = (1 + std::sqrt(3.0) + std::sqrt(2.0)) / 3;
    EXPECT_DOUBLE_EQ(g(CressieHawkins).gammas[0], std::pow(q, 4) * 0.5 / (0.045 / 9 + 0.494 / 3 + 0.457));
    // Each squared difference is divided by the squared mean of its pair. For (1, 4) the mean is
    // 2.5, giving 9 / 6.25 = 4 * 9 / 25.
    EXPECT_DOUBLE_EQ(g(PairwiseRelative).gammas[0], (4.0 / 9 + 4 * 9.0 / 25 + 4 * 4.0 / 36) / 6);
    // Covariance: tails 1,1,2 heads 2,4,4; C = mean(ab) - mean(a)mean(b); σ² of {1,2,4} = 14/9.
    ExperimentalVariogram c = g(Covariance);
    // C = 14/3 - 40/9 = 2/9, so the reported gamma is 14/9 - 2/9 = 4/3.
    double C = (2.0 + 4 + 8) / 3 - (4.0 / 3) * (10.0 / 3);
    EXPECT_DOUBLE_EQ(c.covariances->at(0), C);
    EXPECT_DOUBLE_EQ(c.gammas[0], 14.0 / 9 - C);
    ExperimentalVariogram r = g(Correlogram);
    // Tail and head values have their own variances, 2/9 and 8/9. The correlation is (2/9) /
    // sqrt(16/81) = 1/2, and gamma is one minus that.
    double vt = (1.0 + 1 + 4) / 3 - 16.0 / 9, vh = (4.0 + 16 + 16) / 3 - 100.0 / 9;
    EXPECT_NEAR(r.covariances->at(0), C / std::sqrt(vt * vh), 1e-14);
    EXPECT_NEAR(r.gammas[0], 1 - C / std::sqrt(vt * vh), 1e-14);
    EXPECT_FALSE(g(Matheron).covariances.has_value());
    // Standardising divides by σ² (madogram by σ) and leaves the dimensionless estimators alone.
    EXPECT_DOUBLE_EQ(omni(pts, vals, lags, Matheron, {}, true).gammas[0], (14.0 / 6) / (14.0 / 9));
    EXPECT_DOUBLE_EQ(omni(pts, vals, lags, Madogram, {}, true).gammas[0], 1.0 / std::sqrt(14.0 / 9));
    EXPECT_EQ(omni(pts, vals, lags, Correlogram, {}, true), g(Correlogram));
    EXPECT_EQ(omni(pts, vals, lags, PairwiseRelative, {}, true), g(PairwiseRelative));
}

// Constant values leave σ² at 0, so whatever needs it, covariance or standardising, must refuse,
// while a plain Matheron variogram is still well defined and gives 0.
TEST(Experimental, DegenerateValues) {
    using enum VariogramEstimator;
    std::vector<Point3> pts{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    Lags lags{3, 3};
    EXPECT_EQ(experimental_error_of([&] {
                  omni(pts, {5, 5, 5}, lags, Covariance);
              }),
              "insufficient data: values are constant");
    EXPECT_EQ(experimental_error_of([&] {
                  omni(pts, {5, 5, 5}, lags, Matheron, {}, true);
              }),
              "insufficient data: values are constant");
    EXPECT_EQ(omni(pts, {5, 5, 5}, lags).gammas, std::vector<double>{0.0});
    // Tails all 0 for the one class: variance product 0, the class is left out.
    std::vector<Point3> two{{0, 0, 0}, {1, 0, 0}};
    EXPECT_TRUE(omni(two, {0, 3}, lags, Correlogram).lags.empty());
    // A pair of zeros adds nothing but counts.
    ExperimentalVariogram pr = omni(pts, {0, 0, 2}, lags, PairwiseRelative);
    EXPECT_EQ(pr.counts[0], 3u);
    EXPECT_DOUBLE_EQ(pr.gammas[0], 8.0 / 6);
    EXPECT_EQ(experimental_error_of([&] {
                  omni(pts, {0, -1, 2}, lags, PairwiseRelative);
              }),
              "invalid parameters: pairwise-relative needs non-negative values");
}

// Fixes which complaint wins when an input breaks several rules. The zero-sized grid also has
// unsorted cells and zero lags, yet its geometry is reported; the length mismatch and the single
// sample likewise come before their zero lags.
TEST(Experimental, CheckOrderAndSizes) {
    std::vector<Point3> pts{{0, 0, 0}, {1, 0, 0}};
    std::vector<std::uint64_t> cells{0, 2, 1};
    GridCells bad{{0, 0, 0}, {1, 1, 1}, {2, 2, 1}, {0, 0, 0}, cells};
    GridCells zero_size{{0, 0, 0}, {0, 1, 1}, {2, 2, 1}, {0, 0, 0}, cells};
    // A 2 x 2 x 1 grid has indices 0 to 3, so 4 is the first one outside.
    std::vector<std::uint64_t> outside{0, 4};
    GridCells out{{0, 0, 0}, {1, 1, 1}, {2, 2, 1}, {0, 0, 0}, outside};
    // The cell count would be 2^65, which wraps to 0 in 64 bits. The product has to be checked for
    // overflow before any index is compared with it.
    GridCells huge{{0, 0, 0}, {1, 1, 1}, {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 2}, {0, 0, 0}, outside};
    struct Case {
        Locations loc;
        std::vector<double> vals;
        Lags lags;
        const char* error;
    } cases[] = {
        {Locations::at_cells(zero_size),
         {1, 2, 3},
         {0, 0},
         "invalid parameters: invalid geometry: cell sizes must be positive"},
        {Locations::at_cells(huge), {1, 2}, {10, 1}, "invalid parameters: invalid geometry: too many cells"},
        {Locations::at_cells(bad),
         {1, 2, 3},
         {10, 1},
         "invalid parameters: grid cells must be strictly increasing indices inside the grid"},
        {Locations::at_cells(out),
         {1, 2},
         {10, 1},
         "invalid parameters: grid cells must be strictly increasing indices inside the grid"},
        {Locations::at_points(pts), {1}, {0, 0}, "insufficient data: locations and values length mismatch"},
        {Locations::at_points(std::span(pts).first(1)),
         {1},
         {0, 0},
         "insufficient data: at least 2 samples required"},
        {Locations::at_points(pts),
         {1, 2},
         {10, NAN},
         "invalid parameters: lag_width and max_lag must be positive"},
        {Locations::at_points(pts),
         {1, 2},
         {1e9, 1},
         "invalid parameters: max_lag / lag_width gives 1000000000 lag classes; at most 65536 are allowed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(experimental_error_of([&] {
                      collect_empirical_variogram_pairs(c.loc, c.vals, c.lags, VariogramEstimator::Matheron,
                                                        {}, false);
                  }),
                  c.error);
}

// Runs the same values through the grid route and, as explicit cell centres, through the point
// route. Counts must match exactly; the gammas get a tolerance because the rotated centre
// coordinates carry rounding.
TEST(Experimental, GridMethodMatchesPairsMethod) {
    // A rotated 7 x 6 x 3 grid, once regular and once masked, against its cell centres as points.
    GridCells g{{100, 200, 10}, {2.0, 3.0, 1.5}, {7, 6, 3}, {30, 0, 0}, {}};
    Matrix3 R = grid_rotation_matrix(30, 0, 0);
    std::mt19937_64 gen(7);
    std::normal_distribution<double> z;
    std::vector<std::uint64_t> all, masked;
    std::vector<double> vall, vmasked;
    std::vector<Point3> pall, pmasked;
    for (std::uint64_t c = 0; c < 7 * 6 * 3; ++c) {
        // The cell index runs fastest along x, then y, then z: c = 50 is column 1, row 1, layer 1.
        // Adding 0.5 moves to the cell centre before scaling by the cell size.
        double i = c % 7 + 0.5, j = (c / 7) % 6 + 0.5, l = c / 42 + 0.5;
        double lx = i * 2.0, ly = j * 3.0, lz = l * 1.5;
        // The local offset is rotated first and the origin added afterwards, so the grid turns
        // about its origin corner.
        Point3 p{100 + R[0][0] * lx + R[0][1] * ly + R[0][2] * lz,
                 200 + R[1][0] * lx + R[1][1] * ly + R[1][2] * lz,
                 10 + R[2][0] * lx + R[2][1] * ly + R[2][2] * lz};
        double v = z(gen);
        all.push_back(c), vall.push_back(v), pall.push_back(p);
        // Drops every third cell, leaving 84 of 126. Both lists are filled in rising c, which
        // keeps the indices strictly increasing as the grid route requires.
        if (c % 3 != 1) masked.push_back(c), vmasked.push_back(v), pmasked.push_back(p);
    }
    // Class width 1.7 and a cone at azimuth 17 keep every offset clear of the boundaries.
    Lags lags{9.35, 1.7};
    for (auto d : {std::optional<Direction>{}, std::optional<Direction>{Direction{4.0, 17, 5, 33}}}) {
        for (auto e : {VariogramEstimator::Matheron, VariogramEstimator::Covariance}) {
            // g is reused for both masks, so its cells must be replaced together with the matching
            // value list; Locations is rebuilt from g after each change.
            g.cells = all;
            auto grid = collect_empirical_variogram_pairs(Locations::at_cells(g), vall, lags, e, d, false);
            auto pts = omni(pall, vall, lags, e, d);
            ASSERT_EQ(grid.counts, pts.counts);
            for (std::size_t k = 0; k < grid.gammas.size(); ++k)
                EXPECT_NEAR(grid.gammas[k], pts.gammas[k], 1e-12);
            g.cells = masked;
            grid = collect_empirical_variogram_pairs(Locations::at_cells(g), vmasked, lags, e, d, false);
            pts = omni(pmasked, vmasked, lags, e, d);
            ASSERT_EQ(grid.counts, pts.counts);
            for (std::size_t k = 0; k < grid.gammas.size(); ++k)
                EXPECT_NEAR(grid.gammas[k], pts.gammas[k], 1e-12);
        }
    }
}

// Floating-point sums depend on the order of addition, so equal results here require a way of
// splitting and merging the work that does not vary with the thread count.
TEST(Experimental, BitIdenticalOnOneAndEightThreads) {
    Samples s = random_samples(700, 100, 3);
    Lags lags{60, 4};
    std::optional<Direction> d = Direction{10.0, 45, 10, 30};
    std::vector<std::uint64_t> cells;
    std::vector<double> cv;
    // The step is 1 from an even index and 2 from an odd one, giving 0, 1, 3, 5 and so on through
    // the odd indices. This makes a masked grid with strictly increasing cells.
    for (std::uint64_t c = 0; c < 40 * 40 * 5; c += 1 + c % 2)
        cells.push_back(c), cv.push_back(std::sin(c * 0.37));
    GridCells g{{0, 0, 0}, {2, 2, 2}, {40, 40, 5}, {15, 0, 0}, cells};
    std::vector<Point3> shifted;
    std::vector<Matrix3> frames;
    for (std::size_t i = 0; i < s.pts.size(); ++i) {
        shifted.push_back({s.pts[i][0] + 0.5, s.pts[i][1], s.pts[i][2]});
        // Gives each sample its own frame, turned 7 degrees further than the previous one.
        frames.push_back(anisotropy_rotation_matrix(7.0 * double(i), 10, 0));
    }
    // Collects seven results covering the point, grid, cross, two-set and local-frame routes. The
    // order of the pushes is what lets the two runs be compared index by index.
    auto run = [&] {
        std::vector<ExperimentalVariogram> r;
        for (auto e : {VariogramEstimator::Matheron, VariogramEstimator::Correlogram,
                       VariogramEstimator::CressieHawkins})
            r.push_back(omni(s.pts, s.vals, lags, e, d));
        r.push_back(collect_empirical_variogram_pairs(Locations::at_cells(g), cv, {30, 2.5},
                                                      VariogramEstimator::Matheron, {}, false));
        r.push_back(collect_cross_variogram_pairs(Locations::at_points(s.pts), s.vals, std::nullopt, s.vals,
                                                  lags, VariogramEstimator::Covariance, d, false));
        r.push_back(collect_cross_variogram_pairs_at_points(s.pts, s.vals, shifted, s.vals, lags,
                                                            VariogramEstimator::Covariance, d, false));
        r.push_back(collect_local_frame_variogram_pairs(s.pts, frames, s.vals, lags,
                                                        VariogramEstimator::Matheron, d, false));
        return r;
    };
    auto one = in_arena(1, run), eight = in_arena(8, run);
    ASSERT_EQ(one.size(), eight.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(one[i].gammas.size(), eight[i].gammas.size());
        // Comparing bit patterns is stricter than ==, which treats 0.0 and -0.0 as equal, and it
        // lets identical NaNs match.
        for (std::size_t k = 0; k < one[i].gammas.size(); ++k)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(one[i].gammas[k]),
                      std::bit_cast<std::uint64_t>(eight[i].gammas[k]));
        EXPECT_EQ(one[i].counts, eight[i].counts);
    }
}

// Checks the refusals of the cross routes, then identities that tie them to the direct variogram
// and to each other, and last a two-set case small enough to count by hand.
TEST(Cross, ChecksAndIdentities) {
    using enum VariogramEstimator;
    Samples s = random_samples(80, 50, 11);
    Lags lags{30, 5};
    Locations loc = Locations::at_points(s.pts);
    std::vector<double> z2(s.vals.size());
    // Correlated with the first variable but not a multiple of it, so swapping the two gives a
    // real test of the tail and head roles.
    for (std::size_t i = 0; i < z2.size(); ++i) z2[i] = 2 * s.vals[i] + std::cos(double(i));
    EXPECT_EQ(experimental_error_of([&] {
                  collect_cross_variogram_pairs(loc, s.vals, std::nullopt, z2, lags, Madogram, {}, false);
              }),
              "invalid parameters: cross-variograms take the matheron or covariance estimator");
    EXPECT_EQ(experimental_error_of([&] {
                  collect_cross_variogram_pairs(loc, s.vals, std::nullopt, std::span(z2).first(3), lags,
                                                Matheron, {}, false);
              }),
              "insufficient data: other must have one value per location");
    // The cross-variogram of a variable with itself must equal its direct variogram, compared with
    // == and not with a tolerance.
    for (auto d : {std::optional<Direction>{}, std::optional<Direction>{Direction{{}, 60, 0, 30}}})
        EXPECT_EQ(collect_cross_variogram_pairs(loc, s.vals, std::nullopt, s.vals, lags, Matheron, d, false),
                  omni(s.pts, s.vals, lags, Matheron, d));
    // Swapping the variables equals reversing the direction.
    auto a = collect_cross_variogram_pairs(loc, s.vals, std::nullopt, z2, lags, Covariance,
                                           Direction{{}, 60, 10, 30}, false);
    auto b = collect_cross_variogram_pairs(loc, z2, std::nullopt, s.vals, lags, Covariance,
                                           Direction{{}, 240, -10, 30}, false);
    ASSERT_EQ(a.counts, b.counts);
    for (std::size_t k = 0; k < a.gammas.size(); ++k) EXPECT_NEAR(a.gammas[k], b.gammas[k], 1e-12);
    // Between two point sets.
    std::vector<Point3> far{{1000, 0, 0}, {1001, 0, 0}};
    std::vector<double> fv{1, 2};
    EXPECT_EQ(
        experimental_error_of([&] {
            collect_cross_variogram_pairs_at_points(s.pts, s.vals, far, fv, lags, Matheron, {}, false);
        }),
        "invalid parameters: the cross-variogram needs co-located values; use the covariance estimator");
    EXPECT_EQ(experimental_error_of([&] {
                  collect_cross_variogram_pairs_at_points(s.pts, s.vals, far, fv, lags, Covariance, {},
                                                          false);
              }),
              "insufficient data: no pairs closer than half a lag to estimate the zero-lag cross-covariance");
    // One shared location gives a zero-lag pair at distance 0; hand-check C12(0) and a class.
    std::vector<Point3> p1{{0, 0, 0}, {4, 0, 0}}, p2{{0, 0, 0}, {7, 0, 0}};
    std::vector<double> a1{1, 3}, a2{2, 5};
    // Maximum 10 and width 5 give two classes; the extra last slot gathers the pairs closer than
    // half a lag, used for C12(0).
    ClassSums cs = accumulate_cross_covariance_pairs(p1, p2, a1, a2, {10, 5}, std::nullopt);
    ASSERT_EQ(cs.counts.size(), 3u);
    EXPECT_EQ(cs.counts[2], 1u);  // only the shared location is within 2.5
    // Tails in the first set: 0->7 at 7 (class 1), 4->0 at 4 and 4->7 at 3 (class 0).
    EXPECT_EQ(cs.counts[0], 2u);
    EXPECT_EQ(cs.counts[1], 1u);
    EXPECT_EQ(cs.sums[2].sum_product, 2.0);
    // Tail value 3 meets head values 2 and 5, so the sum is 6 + 15 = 21.
    EXPECT_EQ(cs.sums[0].sum_product, 3.0 * 2 + 3.0 * 5);
    auto cv = collect_cross_variogram_pairs_at_points(p1, a1, p2, a2, {10, 5}, Covariance, {}, false);
    // The zero-lag slot feeds the estimate but is not reported as a lag of its own.
    EXPECT_EQ(cv.lags.size(), 2u);
}

// Downhole classes are found by rounding distance / width to the nearest integer, and each reports
// the mean distance of its pairs instead of a centre. The sample valued 100 is alone in hole 3, so
// pairing across holes would show up at once in the sums.
TEST(Downhole, RoundedClassesAndMeanDistances) {
    std::vector<Point3> pts{{0, 0, 0}, {0, 0, 4}, {0, 0, 5}, {0, 0, 11}, {0, 0, 0.5}};
    std::vector<double> vals{1, 2, 4, 8, 100};
    std::vector<std::uint32_t> holes{7, 7, 7, 7, 3};
    auto ev =
        collect_downhole_variogram_pairs(pts, vals, holes, {30, 10}, VariogramEstimator::Matheron, {}, false);
    // Pairs in hole 7: d = 4 (k=0, dropped), 5 (k=1 at exactly half a lag), 11, 1 (dropped), 7, 6.
    ASSERT_EQ(ev.counts, (std::vector<std::uint64_t>{4}));
    EXPECT_DOUBLE_EQ(ev.lags[0], (5.0 + 11 + 7 + 6) / 4);
    // Squared differences 9, 49, 36 and 16 sum to 110; divided by twice the four pairs that gives
    // 13.75, at a mean distance of 7.25.
    EXPECT_DOUBLE_EQ(ev.gammas[0], (9.0 + 49 + 36 + 16) / 8);
    EXPECT_EQ(experimental_error_of([&] {
                  collect_downhole_variogram_pairs(pts, vals, std::span(holes).first(2), {30, 10},
                                                   VariogramEstimator::Matheron, {}, false);
              }),
              "insufficient data: holes must have one id per location");
}

// Frames without rotation must reproduce the world-axis result exactly, and frames that share one
// rotation must act like turning the direction itself.
TEST(LocalFrames, IdentityFramesGiveTheDirectVariogram) {
    Samples s = random_samples(120, 50, 5);
    std::vector<Matrix3> frames(s.pts.size(), anisotropy_rotation_matrix(0, 0, 0));
    Direction d{{}, 35, 0, 20};
    auto lf = collect_local_frame_variogram_pairs(s.pts, frames, s.vals, {30, 3},
                                                  VariogramEstimator::Matheron, d, false);
    EXPECT_EQ(lf, omni(s.pts, s.vals, {30, 3}, VariogramEstimator::Matheron, d));
    // Frames turned by 90 degrees make azimuth 0 look along world east.
    std::vector<Matrix3> east(s.pts.size(), anisotropy_rotation_matrix(90, 0, 0));
    auto le = collect_local_frame_variogram_pairs(s.pts, east, s.vals, {30, 3}, VariogramEstimator::Matheron,
                                                  Direction{{}, 0, 0, 20}, false);
    auto we = omni(s.pts, s.vals, {30, 3}, VariogramEstimator::Matheron, Direction{{}, 90, 0, 20});
    EXPECT_EQ(le.counts, we.counts);
    EXPECT_EQ(experimental_error_of([&] {
                  collect_local_frame_variogram_pairs(s.pts, std::span(frames).first(3), s.vals, {30, 3},
                                                      VariogramEstimator::Matheron, {}, false);
              }),
              "invalid parameters: one rotation per location");
}

// For normally distributed increments the madogram divided by the square root of the variogram is
// 1 / sqrt(π), so the scaled ratio should be near 1. The tolerance of 0.15 leaves room for
// sampling noise and the drift in the samples.
TEST(Dissemination, RatiosAndRefusal) {
    Samples s = random_samples(300, 50, 9);
    Lags lags{30, 5};
    auto m = omni(s.pts, s.vals, lags, VariogramEstimator::Madogram);
    auto v = omni(s.pts, s.vals, lags, VariogramEstimator::Matheron);
    auto d = dissemination_degree(m, v);
    ASSERT_EQ(d.size(), m.gammas.size());
    for (std::size_t k = 0; k < d.size(); ++k) {
        EXPECT_DOUBLE_EQ(d[k], m.gammas[k] * std::sqrt(M_PI) / std::sqrt(v.gammas[k]));
        EXPECT_NEAR(d[k], 1.0, 0.15);  // Gaussian increments
    }
    // A zero variogram value must yield NaN for that lag rather than the infinity that a plain
    // division would give.
    v.gammas[0] = 0;
    EXPECT_TRUE(std::isnan(dissemination_degree(m, v)[0]));
    // One extra pair in a single class is enough for refusal, because the ratio makes sense only
    // when both curves come from the same pairs.
    v.counts[1] += 1;
    EXPECT_EQ(experimental_error_of([&] { dissemination_degree(m, v); }),
              "invalid parameters: the madogram and the variogram need the same lags and pairs");
}

}  // namespace
}  // namespace orvanta::variogram
