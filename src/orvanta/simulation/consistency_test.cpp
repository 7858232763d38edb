/*
 * Checks the comparison of hard data with a training image on small grids where events can be
 * counted by hand. Helpers build a categorical image, a unit grid and vertical runs of data, and
 * each test feeds them to the full computation. The cases cover the order and limits of the input
 * checks, distances at both ends of the range, NaN results, and reference draws that repeat
 * exactly for a given seed. One test replays a draw number by number, so it must follow the order
 * in which the implementation consumes random numbers.
 */
#include "orvanta/simulation/consistency.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/test_support.hpp"
#include "orvanta/simulation/training_image.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;
using Xyz = std::array<double, 3>;

// Fills in by hand the fields that depend on the codes. Proportions run up to the highest code
// present, with 0 for unused ones between, so a single cell of code 253 yields 254 classes. Cells
// without a code count neither in `data_cells` nor in the divisor.
TrainingImage codes_image(const std::array<std::uint64_t, 3>& dims, std::vector<std::uint8_t> codes) {
    TrainingImage ti;
    ti.dims = dims;
    std::vector<double> count(255, 0.0);
    int top = -1;
    double n = 0;
    for (std::uint32_t c = 0; c < codes.size(); ++c)
        if (codes[c] != kNoCode) {
            ti.data_cells.push_back(c);
            top = std::max<int>(top, codes[c]);
            count[codes[c]] += 1;
            n += 1;
        }
    for (int k = 0; k <= top; ++k) ti.proportions.push_back(count[k] / n);
    // Moved last, because the loop above still reads the codes.
    ti.cells = std::move(codes);
    return ti;
}

// Sets the counts and leaves the rest at its defaults; `hole` relies on these meaning unit cells
// starting at the origin.
core::BlockGrid grid(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    core::BlockGrid g;
    g.count = {nx, ny, nz};
    return g;
}

// Data at the centres of cells (i, j, k0..k0+n-1) of a unit grid, with `codes` as values.
void hole(std::vector<Xyz>& xyz, std::vector<double>& v, double i, double j, int k0,
          std::vector<double> codes) {
    for (std::size_t s = 0; s < codes.size(); ++s) {
        xyz.push_back({i + 0.5, j + 0.5, k0 + static_cast<double>(s) + 0.5});
        v.push_back(codes[s]);
    }
}

// Leaves the axis at its default, z, which is the direction in which `hole` lays its data.
ConsistencyOptions opts(std::uint64_t length, std::uint64_t samples = 50) {
    ConsistencyOptions o;
    o.pattern_length = length;
    o.n_samples = samples;
    o.seed = 4;
    return o;
}

TEST(Consistency, ChecksInOrder) {
    // A 1 x 1 x 64 column of codes 0 to 3, data down the whole column.
    std::vector<std::uint8_t> col(64);
    for (int k = 0; k < 64; ++k) col[k] = static_cast<std::uint8_t>(k % 4);
    const TrainingImage ti = codes_image({1, 1, 64}, col);
    std::vector<Xyz> xyz;
    std::vector<double> v;
    hole(xyz, v, 0, 0, 0, std::vector<double>(64, 1.0));
    const core::BlockGrid g = grid(1, 1, 64);
    // The coordinates stay at 64 points, so a test varies the options and the values alone.
    auto run = [&](ConsistencyOptions o, std::vector<double> values) {
        return error_of([&] { compute_training_image_consistency(ti, g, xyz, values, o); });
    };
    const std::string p = "invalid parameters: ";
    EXPECT_EQ(run(opts(4), {1}), p + "64 coordinates but 1 values");
    ConsistencyOptions axis = opts(4);
    axis.axis = 3;
    EXPECT_EQ(run(axis, v), p + "axis must be 0 (x), 1 (y) or 2 (z), got 3");
    EXPECT_EQ(run(opts(1), v), p + "pattern_length must be at least 2, got 1");
    EXPECT_EQ(run(opts(4, 0), v), p + "n_samples must be at least 1");
    // 2^62 draws times 16 bytes would overflow 64 bits, so this exercises the saturated request.
    // Only the start of the message is compared.
    EXPECT_EQ(run(opts(4, std::uint64_t{1} << 62), v)
                  .rfind(p + "4611686018427387904 reference draws needs about", 0),
              0u);
    ConsistencyOptions many = opts(4);
    many.n_classes = 300;  // ignored by a categorical image
    EXPECT_EQ(run(many, v), "");
    // Grid and image are both one cell wide along x; the message names the grid because it is
    // checked first.
    ConsistencyOptions along_x = opts(2);
    along_x.axis = 0;
    EXPECT_EQ(
        run(along_x, v),
        p + "the grid has 1 cells along x, fewer than pattern_length 2; choose the axis the holes follow (z "
            "for vertical holes, y on a 2D grid) or lower pattern_length");
    // One value that is not whole, one negative, and 4.0, the first code past the highest one, 3.
    for (double bad : {2.5, -1.0, 4.0}) {
        std::vector<double> w = v;
        w[10] = bad;
        // Length 32 would itself be refused for its pattern count, so getting this message shows
        // that codes are checked earlier.
        EXPECT_EQ(run(opts(32), w), p + "hard data code " +
                                        (bad == 2.5 ? std::string("2.5")
                                         : bad < 0  ? "-1"
                                                    : "4") +
                                        " is not a code of the training image (0 to 3)");
    }
    // 4^31 is 2^62 and fits; 4^32 is 2^64 and overflows.
    EXPECT_EQ(run(opts(31), v), "");
    EXPECT_EQ(run(opts(32), v),
              p + "4 classes and pattern_length 32 give more patterns than can be counted; lower "
                  "pattern_length");
    // The pattern-count limit comes before the search for events.
    EXPECT_EQ(run(opts(32), std::vector<double>(64, NAN)), run(opts(32), v));
    EXPECT_EQ(
        run(opts(4), std::vector<double>(64, NAN)),
        "insufficient data: no hole has 4 consecutive informed cells along z; lower pattern_length, or match "
        "the grid cell size along z to the sample spacing");

    // Longest accepted and shortest refused length for 2 and for 254 classes. 2^63 and 254^8
    // (about 1.73e19) still fit in an unsigned 64-bit integer, so these failures come from the
    // explicit limit and not from the overflow test.
    const struct {
        std::uint8_t top;
        std::uint64_t pass, fail;
    } limits[] = {{1, 62, 63}, {253, 7, 8}};
    for (const auto& l : limits) {
        std::vector<std::uint8_t> c(64, 0);
        // One cell is enough to set the number of classes, since the highest code decides it.
        c[5] = l.top;
        const TrainingImage t = codes_image({1, 1, 64}, c);
        std::vector<double> zeros(64, 0.0);
        EXPECT_EQ(error_of([&] { compute_training_image_consistency(t, g, xyz, zeros, opts(l.pass)); }), "");
        EXPECT_NE(error_of([&] {
                      compute_training_image_consistency(t, g, xyz, zeros, opts(l.fail));
                  }).find("give more"),
                  std::string::npos);
    }

    TrainingImage cont;
    cont.dims = {1, 1, 3};
    cont.cells = std::vector<float>{1, 2, 3};
    ConsistencyOptions classes = opts(2);
    // The values just outside the accepted range of 2 to 254.
    for (std::uint64_t n : {1u, 255u}) {
        classes.n_classes = n;
        EXPECT_EQ(error_of([&] { compute_training_image_consistency(cont, g, xyz, v, classes); }),
                  p + "n_classes must be 2 to 254, got " + std::to_string(n));
    }
    classes.n_classes = 2;
    // The grid has 64 cells along z and passes, so the message must name the image.
    EXPECT_EQ(
        error_of([&] { compute_training_image_consistency(cont, g, xyz, v, opts(4)); }),
        p + "the training image has 3 cells along z, fewer than pattern_length 4; choose the axis the holes "
            "follow (z for vertical holes, y on a 2D grid) or lower pattern_length");
}

// Two columns of a 2 x 1 x 8 image: all 0, all 1.
TrainingImage two_columns() {
    // x runs fastest, so even indices are column 0 and odd ones column 1. With pattern length 2
    // the image holds only the patterns 0-0 and 1-1, seven of each.
    std::vector<std::uint8_t> c(16);
    for (int k = 0; k < 8; ++k) c[0 + 2 * k] = 0, c[1 + 2 * k] = 1;
    return codes_image({2, 1, 8}, c);
}

TEST(Consistency, DistanceUnseenAndPlacement) {
    const TrainingImage ti = two_columns();
    const core::BlockGrid g = grid(3, 3, 8);
    std::vector<Xyz> xyz;
    std::vector<double> v;
    hole(xyz, v, 0, 0, 0, {0, 0, 0, 0});
    hole(xyz, v, 1, 0, 0, {1, 1, 1, 1});
    // Each hole of four gives three events, so the data split 3 to 3 just as the image splits 7 to
    // 7, and the distance is exactly 0.
    TrainingImageConsistency same = compute_training_image_consistency(ti, g, xyz, v, opts(2));
    EXPECT_EQ(same.distance, 0.0);
    EXPECT_EQ(same.unseen, 0.0);
    EXPECT_EQ(same.n_events, 6u);
    EXPECT_EQ(same.n_cells, 8u);
    EXPECT_EQ(same.data_proportions, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(same.proportions, (std::vector<double>{0.5, 0.5}));

    // In cell (2, 2, 0) the datum nearest the centre wins; one as near but later does not.
    xyz.insert(xyz.end(), {{2.25, 2.5, 0.5}, {2.625, 2.5, 0.5}, {2.375, 2.5, 0.5}});
    v.insert(v.end(), {0, 1, 0});
    const auto nearer = compute_training_image_consistency(ti, g, xyz, v, opts(2));
    EXPECT_EQ(nearer.n_cells, 9u);
    EXPECT_DOUBLE_EQ(nearer.data_proportions[1], 5.0 / 9);

    // Alternating codes share no pattern with the image; cells at 3, 4, 5 and 7 form two holes.
    std::vector<Xyz> x2;
    std::vector<double> v2;
    hole(x2, v2, 2, 2, 3, {0, 1, 0});
    hole(x2, v2, 2, 2, 7, {1});
    const auto apart = compute_training_image_consistency(ti, g, x2, v2, opts(2));
    EXPECT_EQ(apart.distance, 1.0);
    EXPECT_EQ(apart.unseen, 1.0);
    // The patterns 0-1 and 1-0 from cells 3 to 5. Cell 7 adds none; bridging the gap at cell 6
    // would have made a third.
    EXPECT_EQ(apart.n_events, 2u);
    // Every drilled hole repeats one code, so every reference divergence is below 1.
    EXPECT_EQ(apart.reference.size(), 50u);
    // A drilled hole of three equal codes diverges from the image by about 0.311, so none of the
    // 50 draws reaches 1 and only the added one is counted.
    EXPECT_EQ(apart.p_value, 1.0 / 51);
}

TEST(Consistency, NothingToCompareGivesNaNNotAgreement) {
    // No line of the image holds two consecutive cells with data.
    std::vector<std::uint8_t> c(8, kNoCode);
    // Codes at depths 0, 2, 4 and 6 with gaps between, so the image histogram is empty although
    // both codes occur.
    for (int k = 0; k < 8; k += 2) c[k] = static_cast<std::uint8_t>(k / 2 % 2);
    const TrainingImage ti = codes_image({1, 1, 8}, c);
    std::vector<Xyz> xyz;
    std::vector<double> v;
    hole(xyz, v, 0, 0, 0, {0, 1, 1});
    const auto r = compute_training_image_consistency(ti, grid(1, 1, 8), xyz, v, opts(2));
    EXPECT_TRUE(std::isnan(r.distance));
    EXPECT_TRUE(r.reference.empty());
    EXPECT_TRUE(std::isnan(r.p_value));
    // Both data events count as unseen, since the image shows no pattern at all; this stays a
    // number while the distance is NaN.
    EXPECT_EQ(r.unseen, 1.0);

    // A distance, but the only reference draw lands on a line without data: no divergence to rank it by.
    std::vector<std::uint8_t> two(2 * 4, kNoCode);
    for (int a = 0; a < 4; ++a) two[2 * a] = static_cast<std::uint8_t>(a % 2);  // line x = 0 only
    const TrainingImage half = codes_image({2, 1, 4}, two);
    std::uint64_t seed = 0;
    while (random::Rng(random::item_seed(seed, 0)).below_u64(2) != 1) ++seed;
    ConsistencyOptions o = opts(2, 1);
    o.seed = seed;
    std::vector<Xyz> xyz4;
    std::vector<double> v4;
    // As long as the image is deep, so the draw is a single piece and one column decides the
    // outcome.
    hole(xyz4, v4, 0, 0, 0, {0, 1, 0, 1});
    const auto empty = compute_training_image_consistency(half, grid(1, 1, 4), xyz4, v4, o);
    EXPECT_EQ(empty.distance, 0.0);
    EXPECT_TRUE(empty.reference.empty());
    EXPECT_TRUE(std::isnan(empty.p_value));
}

TEST(Consistency, ReferenceDrawsDependOnlyOnTheSeedAndTheDrawIndex) {
    std::vector<std::uint8_t> c(6 * 5 * 10);
    // All 300 cells get a code, so no draw can come out as NaN and the number of references equals
    // the number of draws.
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>((i * 7 + i / 13) % 3);
    const TrainingImage ti = codes_image({6, 5, 10}, c);
    const core::BlockGrid g = grid(4, 4, 30);
    std::vector<Xyz> xyz;
    std::vector<double> v;
    // Longer than the image is deep, so it is drilled as pieces of 10, 10 and 5 and the splitting
    // is covered as well.
    hole(xyz, v, 1, 1, 0,
         {0, 1, 2, 2, 1, 0, 0, 1, 2, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 1, 0, 0, 1, 2, 1});  // 25 > 10
    hole(xyz, v, 3, 2, 4, {2, 2, 1, 0, 1, 1});
    TrainingImageConsistency one, eight;
    // The arenas cap the threads at one and at eight. The results are compared for exact equality,
    // which holds only if no draw depends on the scheduling.
    tbb::task_arena(1).execute(
        [&] { one = compute_training_image_consistency(ti, g, xyz, v, opts(3, 200)); });
    tbb::task_arena(8).execute(
        [&] { eight = compute_training_image_consistency(ti, g, xyz, v, opts(3, 200)); });
    EXPECT_EQ(one.reference, eight.reference);
    EXPECT_EQ(one.p_value, eight.p_value);
    EXPECT_EQ(one.reference.size(), 200u);
    // One more draw adds one divergence and leaves the others.
    const auto more = compute_training_image_consistency(ti, g, xyz, v, opts(3, 201));
    ASSERT_EQ(more.reference.size(), 201u);
    // `std::includes` needs both ranges sorted, which `reference` is; it confirms that the 200
    // earlier values survive among the 201.
    EXPECT_TRUE(std::includes(more.reference.begin(), more.reference.end(), one.reference.begin(),
                              one.reference.end()));
    // A hole shorter than the pattern draws no random numbers, even ahead of the others.
    std::vector<Xyz> x2{{0.5, 0.5, 0.5}, {0.5, 0.5, 1.5}};
    std::vector<double> v2{1, 2};
    x2.insert(x2.end(), xyz.begin(), xyz.end());
    v2.insert(v2.end(), v.begin(), v.end());
    EXPECT_EQ(compute_training_image_consistency(ti, g, x2, v2, opts(3, 200)).reference, one.reference);
}

TEST(Consistency, ReferenceDrawReadsColumnAndDepthFromSixtyFourBitDraws) {
    // One draw replayed by hand: per hole, column p, column q, then the start along z, each a 64-bit
    // uniform integer from the generator of the draw's item seed.
    const std::array<std::uint64_t, 3> dims{3, 2, 9};
    std::vector<std::uint8_t> c(3 * 2 * 9);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>((i * i + i / 5) % 3);
    const TrainingImage ti = codes_image(dims, c);
    std::vector<Xyz> xyz;
    std::vector<double> v;
    // Holes are taken in order of column, so this one of four cells is drilled before the one of
    // five; the lengths in the replay below follow that order.
    hole(xyz, v, 0, 0, 0, {0, 1, 2, 1});
    hole(xyz, v, 1, 0, 2, {2, 2, 0, 1, 0});
    std::vector<std::uint64_t> image_codes;
    for (std::uint64_t q = 0; q < 2; ++q)
        for (std::uint64_t p = 0; p < 3; ++p)
            for (std::uint64_t a = 0; a + 2 <= 9; ++a)
                image_codes.push_back(3 * c[p + 3 * (q + 2 * a)] + c[p + 3 * (q + 2 * (a + 1))]);
    const PatternHistogram image = pattern_histogram(image_codes);
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
        random::Rng rng(random::item_seed(seed, 0));
        std::vector<std::uint64_t> drawn;
        for (std::uint64_t len : {4u, 5u}) {
            const std::uint64_t p = rng.below_u64(3), q = rng.below_u64(2);
            // A hole of 4 in 9 cells can start at 0 to 5, which is six choices; a hole of 5 has
            // five.
            const std::uint64_t start = rng.below_u64(9 - len + 1);
            for (std::uint64_t a = start; a + 1 < start + len; ++a)
                drawn.push_back(3 * c[p + 3 * (q + 2 * a)] + c[p + 3 * (q + 2 * (a + 1))]);
        }
        // A single draw, whose index is 0, matching the index given to `item_seed` above.
        ConsistencyOptions o = opts(2, 1);
        o.seed = seed;
        const auto r = compute_training_image_consistency(ti, grid(3, 2, 9), xyz, v, o);
        ASSERT_EQ(r.reference.size(), 1u);
        // Exact equality is expected: the histogram sorts its codes, so the order in which the
        // replay collects them does not matter.
        EXPECT_EQ(r.reference[0], jensen_shannon_divergence(pattern_histogram(drawn), image)) << seed;
    }
}

TEST(Consistency, ContinuousClassesByDataQuantiles) {
    const std::vector<double> sorted{1, 2, 3, 4, 5};
    const std::vector<double> cuts = class_cuts(sorted, 4);
    // The quartiles of 1 to 5; three cuts make four classes.
    EXPECT_EQ(cuts, (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(class_of_value(1.9, cuts), 0);
    EXPECT_EQ(class_of_value(3, cuts), 2);  // a value on a cut goes up
    // Values beyond the last cut fall in the top class, however large.
    EXPECT_EQ(class_of_value(9, cuts), 3);
    EXPECT_EQ(class_of_value(NAN, cuts), 255);

    TrainingImage ti;
    ti.dims = {1, 1, 6};
    ti.cells = std::vector<float>{1, 2, 3, 4, 5, 6};
    std::vector<Xyz> xyz;
    std::vector<double> v;
    // The same six values as the image, classed by the same cuts, so the sequences agree and the
    // distance is 0 wherever the cuts fall.
    hole(xyz, v, 0, 0, 0, {1, 2, 3, 4, 5, 6});
    ConsistencyOptions o = opts(2);
    o.n_classes = 3;
    const auto r = compute_training_image_consistency(ti, grid(1, 1, 6), xyz, v, o);
    EXPECT_EQ(r.distance, 0.0);
    EXPECT_TRUE(r.proportions.empty());
    // Proportions of the data are filled in for categorical images alone.
    EXPECT_TRUE(r.data_proportions.empty());
}

}  // namespace
}  // namespace orvanta::simulation
