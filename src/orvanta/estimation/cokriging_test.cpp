/*
 * Exercises multivariate kriging, Hermite factor kriging and the many-target cokriging driver
 * through results that can be worked out by hand. The solver tests unwrap returned values or
 * compare error texts, while the driver test catches thrown parameter errors and treats an empty
 * slot as one target without an estimate. A shared two-variable model feeds all the cokriging
 * cases. The last test rebuilds the driver's answer step by step, from neighbour search to
 * single-target solve, and requires the two routes to agree.
 */
#include "orvanta/estimation/cokriging.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/estimation/class_runs.hpp"
#include "orvanta/estimation/disjunctive.hpp"
#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/estimation/variants.hpp"

namespace orvanta::estimation {
namespace {

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

const Coregionalization kCokrigingModel = Coregionalization::make(
    {{0.1, 0.02}, {0.02, 0.2}}, {{Model::of(ModelKind::Spherical), 40, {{0.9, 0.5}, {0.5, 0.8}}}});

// Pins which error wins when an input breaks more than one rule. The empty set also names target
// variable 5, yet the missing samples are reported; with target variable 2 and a sample of
// variable 2, the target is reported first. Reordering the solver's checks would therefore fail
// here even if each check still worked alone.
TEST(Cokriging, ErrorsInOrder) {
    // Both samples belong to variable 1, so a request for variable 0 finds none of its own.
    const std::vector<CoSample> secondary{{10, 0, 0, 1, 2.0}, {0, 10, 0, 1, 3.0}};
    struct Case {
        std::vector<CoSample> samples;
        std::uint64_t target_variable;
        CoKind kind;
        const char* message;
    };
    // Each row gives samples, target variable, kriging kind and the expected text. Three means for
    // a two-variable model break the length rule, and two variable 0 samples at (1, 1, 0) give
    // equal rows, which neither the ordinary nor the simple system can resolve.
    const Case cases[] = {
        {{}, 5, CoKind::ordinary(), "insufficient data: no samples"},
        {{{0, 0, 0, 2, 1.0}}, 2, CoKind::ordinary(), "invalid parameters: target variable out of range"},
        {{{0, 0, 0, 2, 1.0}}, 0, CoKind::ordinary(), "invalid parameters: sample variable out of range"},
        {secondary, 0, CoKind::ordinary(), "insufficient data: no sample of the target variable"},
        {secondary, 0, CoKind::simple_about({0, 0, 0}), "invalid parameters: means length \u2260 nvar"},
        {{{1, 1, 0, 0, 1.0}, {1, 1, 0, 0, 2.0}}, 0, CoKind::ordinary(), "singular kriging system: ordinary cokriging singular"},
        {{{1, 1, 0, 0, 1.0}, {1, 1, 0, 0, 2.0}}, 0, CoKind::simple_about({0, 0}),
         "singular kriging system: simple cokriging singular"},
    };
    for (const Case& c : cases) {
        const auto r = solve_cokriging(c.samples, {0, 0, 0}, c.target_variable, kCokrigingModel, c.kind);
        // An assertion rather than an expectation, because the next line reads the error, which
        // exists only when the solve failed.
        ASSERT_FALSE(r) << c.message;
        EXPECT_STREQ(r.error().what(), c.message);
    }
    // Simple cokriging solves from secondary samples alone.
    EXPECT_TRUE(solve_cokriging(secondary, {0, 0, 0}, 0, kCokrigingModel, CoKind::simple_about({1, 2})));
}

// Covers values known at the target itself. They join the system after the neighbouring samples,
// so with one neighbour the collocated value owns weights[1].
TEST(Cokriging, CollocatedValuesAndOneSample) {
    // A collocated value of the target variable counts as a sample of it.
    const std::vector<CoSample> secondary{{10, 0, 0, 1, 2.0}};
    // Pairs hold a variable index and its value at the target; the location is implied. Here
    // variable 0 has the value 4.0 at the origin.
    const std::vector<std::pair<std::uint64_t, double>> own{{0, 4.0}};
    const auto r = cokrige_target({0, 0, 0}, 0, secondary, own, kCokrigingModel, CoKind::ordinary()).value();
    // One neighbour plus one collocated value.
    EXPECT_EQ(r.n_samples, 2u);
    EXPECT_NEAR(r.weights[1], 1, 1e-12);  // weights of the target variable sum to 1, of the other to 0
    EXPECT_NEAR(r.weights[0], 0, 1e-12);
    // Follows from the weights: 0 * 2.0 + 1 * 4.0 = 4.
    EXPECT_NEAR(r.estimate, 4, 1e-12);
    EXPECT_EQ(r.variance, 0);  // kriged at its own location: exactly 0, never a rounding residue below
    EXPECT_TRUE(std::isnan(r.lagrange) && std::isnan(r.support_variance));
    // A collocated value at a sample lying on the target: two equal rows.
    const std::vector<CoSample> on{{0, 0, 0, 1, 2.0}, {5, 5, 0, 0, 1.0}};
    // Variable 1 is already sampled at the origin by the first entry of `on`, so adding it again
    // duplicates that row even though the values agree.
    const std::vector<std::pair<std::uint64_t, double>> same{{1, 2.0}};
    EXPECT_STREQ(cokrige_target({0, 0, 0}, 0, on, same, kCokrigingModel, CoKind::ordinary()).error().what(),
                 "singular kriging system: ordinary cokriging singular");
    // One sample of the target variable: weight 1, its value.
    const std::vector<CoSample> one{{7, 3, 0, 0, 5.5}};
    // With a single sample, the unbiasedness condition alone fixes the weight at 1, whatever the
    // distance, so the estimate is exactly 5.5.
    const auto single = solve_cokriging(one, {0, 0, 0}, 0, kCokrigingModel, CoKind::ordinary()).value();
    EXPECT_EQ(single.weights, std::vector<double>{1});
    EXPECT_EQ(single.estimate, 5.5);
}

// Checks the factors where they have closed forms, then the probability built from them, including
// its limits at the ends of the grade range.
TEST(DisjunctiveKriging, FactorsAndProbabilities) {
    // Neither nugget nor structures, so the sill is 0 and no correlogram can be formed.
    const Variogram flat(0, {});
    const std::vector<GaussianSample> one{{{0, 0, 0}, 0.7}};
    EXPECT_STREQ(krige_hermite_factors({0, 0, 0}, one, flat, 3).error().what(),
                 "invalid parameters: Gaussian variogram sill \u2264 0");
    // Both the sample set and the variogram are unusable here; the empty set is reported because
    // it is checked first.
    EXPECT_STREQ(krige_hermite_factors({0, 0, 0}, {}, flat, 3).error().what(), "insufficient data: no samples");
    // Pure nugget at distance 0: every factor is the sample's own Hermite value.
    const Variogram nugget(1, {});
    // The system is 1 x 1 with correlation 1 on both sides, so its only weight is 1 at each order.
    const auto f = krige_hermite_factors({0, 0, 0}, one, nugget, 4).value();
    const auto h = hermite_values_at_samples(one, 4)[0];
    // Order 4 yields five factors, H_0 to H_4.
    ASSERT_EQ(f.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(f[k], h[k], 1e-14) << k;
    // Order 0 solves no system and leaves just the constant factor.
    EXPECT_EQ(krige_hermite_factors({0, 0, 0}, one, nugget, 0).value(), std::vector<double>{1});
    // Beyond every range: factors 1, 0, 0, ..., so P = 1 - Φ(y_c).
    const Variogram sph(0.1, {Structure{Model::of(ModelKind::Spherical), 0.9, 10}});
    // All three points lie within 5 units of the origin, far outside the range of 10 as seen from
    // the target at (100, 100, 0).
    const std::vector<GaussianSample> near{{{0, 0, 0}, 0.3}, {{3, 0, 0}, -1.2}, {{0, 4, 0}, 0.8}};
    const auto far = krige_hermite_factors({100, 100, 0}, near, sph, 6).value();
    for (std::size_t k = 1; k < far.size(); ++k) EXPECT_EQ(far[k], 0);
    // The grade cutoff becomes its Gaussian value through the anamorphosis; cutoffs at or beyond the
    // ends of the value range give 1 and 0.
    const std::vector<double> grades{0.5, 1.2, 1.9, 2.3, 3.1, 4.0, 6.5, 9.0};
    const auto anamorphosis = transforms::fit_hermite_anamorphosis(grades, std::nullopt, 8);
    const double yc = transforms::hermite_gaussian_from_value(anamorphosis, 2.0);
    EXPECT_GT(std::abs(yc), 0.05);  // a Gaussian value of its own, not the cutoff taken as one
    EXPECT_NEAR(transforms::hermite_value_from_gaussian(anamorphosis, yc), 2.0, 1e-6);
    // Only the order 0 term survives, since every later factor is 0.
    EXPECT_NEAR(dk_probability_above_cutoff(anamorphosis, far, far.size(), 2.0), 1 - standard_normal_cdf(yc), 1e-15);
    EXPECT_EQ(dk_probability_above_cutoff(anamorphosis, far, far.size(), anamorphosis.z_min), 1);
    EXPECT_EQ(dk_probability_above_cutoff(anamorphosis, far, far.size(), anamorphosis.z_max), 0);
    // Using no factors gives 0 by definition, even though the factor list is not empty.
    EXPECT_EQ(dk_probability_above_cutoff(anamorphosis, far, 0, 2.0), 0);
    // Two samples at one point: the first order is singular.
    const std::vector<GaussianSample> twin{{{1, 1, 0}, 0.3}, {{1, 1, 0}, 0.5}};
    EXPECT_STREQ(krige_hermite_factors({0, 0, 0}, twin, sph, 3).error().what(), "singular kriging system: DK factor 1 singular");
}

}  // namespace
}  // namespace orvanta::estimation

namespace orvanta::estimation {
namespace {

// Compares the driver under a per-target anisotropy field with separate solves under one global
// anisotropy. The field holds the same orientation and ratios at each target, so both must give
// the same numbers.
TEST(CokrigingLocalAnisotropy, DriverChecksAndUniformField) {
    std::vector<CoSample> samples;
    // 37 shares no factor with 100, so the 60 x values are all different and no two samples
    // coincide. Every third sample is of variable 1, which gives 20 of them against 40 of variable
    // 0.
    for (int i = 0; i < 60; ++i)
        samples.push_back({static_cast<double>(i * 37 % 100), static_cast<double>(i * 53 % 100), 0,
                           static_cast<std::uint64_t>(i % 3 == 0), std::sin(i * 0.7)});
    // The third target lies about 10000 units away from the data, so its search comes back short.
    const std::vector<Point3> targets{{20, 30, 0}, {70, 60, 0}, {1e4, 0, 0}};
    const LocalAnisotropy field = LocalAnisotropy::with_scales(
        LocalAnisotropy::make(targets, std::vector<Point3>(3, {40, 0, 0}),
                              std::vector<std::array<double, 2>>(3, {0.5, 0.5})),
        {3, 3, 3});
    Search s;
    s.radius = 10, s.min_samples = 3, s.max_samples = 10;
    const std::vector<CollocatedVariable> collocated{{1, {0.1, 0.2, 0.3}}};
    // The records repeat the samples in the same order, because the search works on records and
    // its indices are then used to pick from `samples`.
    SampleRecords records;
    for (const CoSample& c : samples) {
        SampleRecord rec;
        rec.x = c.x, rec.y = c.y, rec.z = c.z, rec.value = c.value;
        records.push_back(rec);
    }
    const auto run = [&](const Search& search, std::span<const CollocatedVariable> c) {
        return cokrige_targets(targets, records, samples, search, c, 0, kCokrigingModel, CoKind::ordinary(), &field);
    };
    Search clamp = s;
    clamp.high_grade = HighGrade{1, 1, std::nullopt, HighGradeMode::Clamp};
    // One value for three targets. Passing it together with clamping also shows that the clamping
    // check comes before the length check.
    const std::vector<CollocatedVariable> short_list{{1, {0.1}}};
    try {
        run(clamp, short_list);
        // Reached only if the driver failed to throw.
        ADD_FAILURE();
    } catch (const EstimationError& e) {
        EXPECT_STREQ(e.what(), "invalid parameters: cokriging does not clamp high grades");
    }
    try {
        run(s, short_list);
        ADD_FAILURE();
    } catch (const EstimationError& e) {
        EXPECT_STREQ(e.what(), "invalid parameters: one collocated value per target");
    }
    const auto r = run(s, collocated);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_FALSE(r[2]);  // too few samples in reach; the others are unaffected
    // The same as a model and search carrying that anisotropy everywhere.
    const Anisotropy a = Anisotropy::make(40, 0, 0, 3, 1.5, 1.5);
    const Coregionalization turned = Coregionalization(kCokrigingModel).with_anisotropy(a);
    // The search has to turn with the model; otherwise the two routes could pick different
    // neighbours and the comparison would mean nothing.
    Search global = s;
    global.anisotropy = a;
    const SearchIndex index = SearchIndex::build(records, global, std::nullopt);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(r[i]);
        std::vector<CoSample> nb;
        const auto found = index.find_neighbors_any(targets[i]);
        for (std::uint32_t j : *found) nb.push_back(samples[j]);
        // The driver takes the collocated value by target position, so target i is paired with
        // values[i].
        const std::vector<std::pair<std::uint64_t, double>> here{{1, collocated[0].values[i]}};
        const auto want = cokrige_target(targets[i], 0, nb, here, turned, CoKind::ordinary()).value();
        EXPECT_NEAR(r[i]->estimate, want.estimate, 1e-12);
        EXPECT_NEAR(r[i]->variance, want.variance, 1e-12);
    }
}

}  // namespace
}  // namespace orvanta::estimation
