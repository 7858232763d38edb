// Checks of the kriging variants against golden values of other libraries
// (tests/tools/make_variant_fixtures.py).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "orvanta/estimation/cokriging.hpp"
#include "orvanta/estimation/disjunctive.hpp"
#include "orvanta/estimation/indicator.hpp"
#include "orvanta/estimation/test_support.hpp"

namespace orvanta::estimation {
namespace {

using testing::error_of;
using testing::read_numbers;

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

// The tolerance is relative for expected values above 1 in size and absolute below: with tol
// 1e-10, an expected 200 allows 2e-8 and an expected 0.01 allows 1e-10. Without the floor of 1,
// values near zero would demand more digits than the solves can give.
void variant_fixture_expect_rel(double got, double want, double tol) {
    EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << got << " vs " << want;
}

// The golden columns checked against this variogram hold for these parameters, so changing one
// means making the fixture files anew.
const Variogram kVariantFixtureV(0.1, {Structure{Model::of(ModelKind::Spherical), 0.9, 40}});

// The two lists run parallel to `samples`: entry i of each belongs to sample i.
struct Fixture {
    SampleRecords samples;
    std::vector<double> variable, gaussian;
};

// Each row holds x, y, z, the value, the variable's index for cokriging and a Gaussian score, in
// that order.
Fixture variant_fixture_samples() {
    Fixture f;
    for (const auto& r : read_numbers("variant_samples.csv")) {
        SampleRecord s;
        s.x = r[0], s.y = r[1], s.z = r[2], s.value = r[3];
        f.samples.push_back(s);
        f.variable.push_back(r[4]);
        f.gaussian.push_back(r[5]);
    }
    return f;
}

TEST(VariantPeers, IndicatorValuesAgainstPykrigeAndNumpy) {
    const Fixture f = variant_fixture_samples();
    const std::vector<double> thresholds{0.0, 0.5, 1.0};
    std::vector<double> p;
    for (double t : thresholds) {
        double c = 0;
        // The share of samples at or below the threshold, with ties counted in. These shares are
        // the means that simple kriging falls back on, so `<` in place of `<=` would shift the
        // simple results.
        for (const auto& s : f.samples) c += s.value <= t;
        p.push_back(c / static_cast<double>(f.samples.size()));
    }
    const auto rows = read_numbers("variant_indicator.csv");
    // Without this an empty fixture would pass, since the loop would have nothing to check.
    ASSERT_EQ(rows.size(), 12u);
    for (const auto& r : rows) {
        const Point3 t{r[0], r[1], r[2]};
        // All samples form the neighbourhood, with no search in between, so a mismatch points to
        // the kriging system and not to the choice of neighbours.
        const auto ok = krige_indicators_at_target({thresholds, {kVariantFixtureV}, false}, t, f.samples, p,
                                                   std::nullopt, std::nullopt);
        const auto sk = krige_indicators_at_target({thresholds, {kVariantFixtureV}, true}, t, f.samples, p,
                                                   std::nullopt, std::nullopt);
        for (std::size_t j = 0; j < 3; ++j) {
            // Ordinary and simple results alternate from column 3 on: threshold 1 is in columns 5
            // and 6.
            variant_fixture_expect_rel((*ok)[j], r[3 + 2 * j], 1e-10);
            variant_fixture_expect_rel((*sk)[j], r[4 + 2 * j], 1e-10);
        }
    }
}

TEST(VariantPeers, CokrigingAgainstNumpy) {
    const Fixture f = variant_fixture_samples();
    // The nugget and structure matrices add up to a sill of 1 for each variable and a cross sill
    // of 0.52.
    const Coregionalization model = Coregionalization::make(
        {{0.1, 0.02}, {0.02, 0.2}}, {{Model::of(ModelKind::Spherical), 40, {{0.9, 0.5}, {0.5, 0.8}}}});
    std::vector<CoSample> co;
    for (std::size_t i = 0; i < f.samples.size(); ++i)
        co.push_back({f.samples[i].x, f.samples[i].y, f.samples[i].z, static_cast<std::uint64_t>(f.variable[i]),
                      f.samples[i].value});
    for (const auto& r : read_numbers("variant_cokriging.csv")) {
        const Point3 t{r[0], r[1], r[2]};
        const auto ok = solve_cokriging(co, t, 0, model, CoKind::ordinary()).value();
        // Simple cokriging takes one known mean per variable, here 0.3 and -0.2.
        const auto sk = solve_cokriging(co, t, 0, model, CoKind::simple_about({0.3, -0.2})).value();
        variant_fixture_expect_rel(ok.estimate, r[3], 1e-10);
        variant_fixture_expect_rel(ok.variance, r[4], 1e-10);
        variant_fixture_expect_rel(sk.estimate, r[5], 1e-10);
        variant_fixture_expect_rel(sk.variance, r[6], 1e-10);
    }
}

TEST(VariantPeers, GaussianPairsAgainstGstoolsSimpleKriging) {
    Fixture f = variant_fixture_samples();
    // This kriging works on normal scores, so they replace the raw values in the test's own copy
    // of the samples.
    for (std::size_t i = 0; i < f.samples.size(); ++i) f.samples[i].value = f.gaussian[i];
    for (const auto& r : read_numbers("variant_gaussian.csv")) {
        const auto pairs =
            krige_gaussian_at_target(kVariantFixtureV, {r[0], r[1], r[2]}, f.samples, std::nullopt).value();
        variant_fixture_expect_rel(pairs[0].first, r[3], 1e-9);
        // The pair holds a standard deviation while the golden column holds a variance, hence the
        // square.
        variant_fixture_expect_rel(pairs[0].second * pairs[0].second, r[4], 1e-9);
    }
}

TEST(VariantPeers, HermiteFactorsAgainstHermiteE) {
    const Fixture f = variant_fixture_samples();
    std::vector<GaussianSample> g;
    // The golden factors come from the first 15 samples alone, so the count and their order must
    // stay as they are.
    for (std::size_t i = 0; i < 15; ++i) g.push_back({f.samples[i].point(), f.gaussian[i]});
    for (const auto& r : read_numbers("variant_hermite.csv")) {
        const auto factors = krige_hermite_factors({r[0], r[1], r[2]}, g, kVariantFixtureV, 6).value();
        // Order 6 yields seven factors, 0 to 6, in columns 3 to 9.
        for (std::size_t k = 0; k <= 6; ++k) variant_fixture_expect_rel(factors[k], r[3 + k], 1e-8);
    }
}

TEST(VariantPeers, DistributionSummaryAgainstQuad) {
    MultipleIndicator m;
    m.thresholds = {1, 2, 4};
    m.variograms = {kVariantFixtureV};
    m.upper_tail = UpperTail{UpperTail::Kind::Hyperbolic, 1.5};
    const std::vector<double> data{0.3, 0.8, 1.2, 1.5, 1.9, 2.5, 3.0, 3.8, 5.0, 9.0};
    // The data give global proportions 0.2, 0.5 and 0.8 at thresholds 1, 2 and 4. The summarized
    // cdf ends at 0.9 instead, so its tail above 4 holds 0.1 where the global one holds 0.2.
    const auto g = build_global_distribution(data, std::nullopt, m.thresholds, m);
    const auto rows = read_numbers("variant_summary.csv");
    std::vector<double> cutoffs;
    for (const auto& r : rows) cutoffs.push_back(r[0]);
    // The cutoffs are read from the rows themselves, so entry i of the per-cutoff results matches
    // row i. Mean and variance do not depend on the cutoff and are checked again in each row.
    const auto d = summarize_distribution(std::vector<double>{0.2, 0.5, 0.9}, m, g, cutoffs, {});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        variant_fixture_expect_rel(d.mean, rows[i][1], 1e-9);
        variant_fixture_expect_rel(d.variance, rows[i][2], 1e-9);
        variant_fixture_expect_rel(d.probability_above[i], rows[i][3], 1e-9);
        variant_fixture_expect_rel(d.mean_above[i], rows[i][4], 1e-9);
    }
}

}  // namespace
}  // namespace orvanta::estimation
