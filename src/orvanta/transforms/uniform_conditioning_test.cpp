/*
 * Checks the path from a point anamorphosis to panel recoveries: block correlation and the change
 * of support first, then building the conditioning model, expanding it for one panel grade,
 * cutting that expansion at grades, and the JSON form. The change-of-support numbers come from a
 * stored fixture, while the recoveries are compared with a seeded simulation. Two kinds of model
 * run through the later tests: one built with a fixed panel correlation, and one without it, where
 * the caller has to supply an estimate variance per panel. Refusals are matched on their full
 * message text, so rewording an error breaks these tests.
 */
#include "orvanta/transforms/uniform_conditioning.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using testing::numbers;
using variogram::Model;
using variogram::ModelKind;
using variogram::Variogram;

// The four zeros stand in for the y and z limits, which callers read from the returned object
// instead. EdgeCases expects the resulting y range to lie within [-4, 4] and the expansion to be
// rising just above y_min.
HermiteAnamorphosis point_anamorphosis() {
    return block_anamorphosis(HermiteAnamorphosis{{2.0, -1.2, 0.3, -0.1, 0.05}, 0, 0, 0, 0}, 1.0);
}

TEST(ChangeOfSupport, AgainstNumpyAndBrentq) {
    const json::Value f = testing::load_fixture("change_of_support.json");
    const Variogram v(f.find("nugget")->as_double(),
                      {{Model::of(ModelKind::Spherical), f.find("sill")->as_double(), f.find("range")->as_double()}});
    const auto size = numbers(f, "size");
    const auto disc = json::read_number_list(*f.find("discretization"));
    const Discretization d{static_cast<std::uint64_t>(disc[0]), static_cast<std::uint64_t>(disc[1]),
                           static_cast<std::uint64_t>(disc[2])};
    const Point3 centre{0, 0, 0}, sz{size[0], size[1], size[2]};
    const double one = testing::in_arena(1, [&] { return block_correlation(v, centre, sz, d); });
    const double eight = testing::in_arena(8, [&] { return block_correlation(v, centre, sz, d); });
    // Exact equality is intended: floating-point addition depends on grouping, so the block
    // average must combine its partial sums in an order that does not change with the number of
    // threads.
    EXPECT_EQ(one, eight);
    EXPECT_NEAR(one, f.find("block_correlation")->as_double(), 1e-12);
    // Moving the block changes nothing.
    EXPECT_NEAR(block_correlation(v, {100, -50, 7}, sz, d), one, 1e-12);

    HermiteAnamorphosis a{numbers(f, "coefficients"), -4, 4, 0, 0};
    auto [r, block] = change_of_support_anamorphosis(a, v, centre, sz, d);
    EXPECT_NEAR(r, f.find("r")->as_double(), 1e-10);
    // Coefficient i shrinks by r to the power i, so coefficient 0, the mean, is untouched while
    // higher orders fade faster. With r = 0.5 the factors are 1, 0.5, 0.25, 0.125 and 0.0625.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(block.coefficients[i], a.coefficients[i] * std::pow(r, i));

    for (const auto& t : f.find("tails")->items()) {
        const auto want = numbers(t, "integrals");
        // The second argument is the highest order, not a count: 5 gives the six integrals k = 0
        // to 5.
        const auto got = hermite_tail_integrals(t.find("u")->as_double(), 5);
        for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(got[k], want[k], 1e-9) << k;
    }
}

TEST(ChangeOfSupport, EdgeCases) {
    const Variogram nugget(1.0, {});
    const Variogram mixed(0.25, {{Model::of(ModelKind::Spherical), 0.75, 10.0}});
    EXPECT_EQ(block_correlation(nugget, {0, 0, 0}, {5, 5, 5}, {4, 4, 1}), 0.0);
    // Zero counts on the axes are accepted and still give a value. At zero lag the spherical part
    // keeps its full 0.75 of the total sill 0.25 + 0.75, and the nugget adds nothing to
    // correlation inside a block, as the pure nugget case above also shows.
    EXPECT_DOUBLE_EQ(block_correlation(mixed, {0, 0, 0}, {5, 5, 5}, {0, 0, 0}), 0.75);
    const HermiteAnamorphosis a = point_anamorphosis();
    for (const Point3& size : {Point3{0, 1, 1}, Point3{1, -1, 1}, Point3{1, 1, std::nan("")}})
        expect_error([&] { change_of_support_anamorphosis(a, mixed, {0, 0, 0}, size, {4, 4, 1}); },
                     "invalid parameters: block size must be positive on every axis");
    // The product 2^32 * 2^32 * 2 is 2^65, which wraps to 0 in 64 bits, so a plain multiplication
    // followed by a size test would let it through.
    expect_error([&] { block_correlation(mixed, {0, 0, 0}, {1, 1, 1}, {1ull << 32, 1ull << 32, 2}); },
                 "invalid parameters: the discretization has too many points");
    // Here the product is 2^60, which fits in 64 bits, so this case has to be refused on size and
    // not on overflow.
    expect_error([&] { block_correlation(mixed, {0, 0, 0}, {1, 1, 1}, {1ull << 40, 1ull << 20, 1}); },
                 "invalid parameters: the discretization has too many points");
    // Twice the free memory in points: refused before anything is reserved or filled.
    if (const auto avail = core::available_memory_bytes())
        expect_error([&] { block_correlation(mixed, {0, 0, 0}, {1, 1, 1}, {*avail / 12, 1, 1}); },
                     "invalid parameters: the discretization has too many points");
    // A single coefficient means a constant grade with zero variance. The variance ratio then
    // cannot determine r, and the expected answer is 1.
    EXPECT_EQ(change_of_support_anamorphosis(HermiteAnamorphosis{{3.0}, -4, 4, 3, 3}, mixed, {0, 0, 0}, {2, 2, 2},
                                             {2, 2, 2})
                  .first,
              1.0);
    // y_min / y_max stop where the expansion stops increasing, within [-4, 4].
    EXPECT_GE(a.y_min, -4.0);
    EXPECT_LE(a.y_max, 4.0);
    EXPECT_GT(hermite_expansion_derivative(a.coefficients, a.y_min + 0.01), 0.0);
}

TEST(UniformConditioning, Construction) {
    const HermiteAnamorphosis a = point_anamorphosis();
    const UniformConditioning u = new_uniform_conditioning(a, 0.8, 0.8);
    // The ratio r_panel / r_smu is 1 here and is capped just below it. At s = 1 the conditional
    // spread sqrt(1 - s²) would be zero, and the threshold (y - μ) / σ could not be formed.
    EXPECT_EQ(u.s, 0.999999999);
    // The panel coefficients use r_smu times the capped s, not the r_panel passed in, so the panel
    // and SMU anamorphoses stay consistent with the stored s.
    EXPECT_DOUBLE_EQ(u.panel->coefficients[1], a.coefficients[1] * 0.8 * 0.999999999);
    // An excess over 1 of 5e-13 passes as rounding, whereas the 1.00001 in the list below is
    // refused.
    EXPECT_NO_THROW(new_uniform_conditioning(a, 1.0000000000005, 0.5));
    const char* both = "invalid parameters: require 0 < r_panel ≤ r_smu ≤ 1";
    // The NaN pairs matter because comparisons with NaN are false: a check written as "refuse if r
    // > 1" would accept them.
    for (auto [r_smu, r_panel] : {std::pair{1.00001, 0.5}, {0.5, 0.0}, {0.5, 0.6}, {std::nan(""), 0.5}, {0.5, std::nan("")}})
        expect_error([&, &r_panel = r_panel, &r_smu = r_smu] { new_uniform_conditioning(a, r_smu, r_panel); }, both);
    expect_error([&] { new_uniform_conditioning_smu(a, 0.0); }, "invalid parameters: require 0 < r_smu ≤ 1");
    EXPECT_FALSE(new_uniform_conditioning_smu(a, 0.7).panel.has_value());
}

TEST(UniformConditioning, ExpansionReexpandsTheSmuAnamorphosis) {
    const HermiteAnamorphosis a = point_anamorphosis();
    const UniformConditioning u = new_uniform_conditioning(a, 0.85, 0.6);
    const double grade = 2.3;
    const ConditionalExpansion e = uc_conditional_expansion(u, grade, std::nullopt);
    // Coefficient 0 is the mean of the expansion over U, so the SMU grades within a panel average
    // to the panel's own grade.
    EXPECT_NEAR(e.d[0], grade, 1e-8);
    EXPECT_NEAR(e.mu, u.s * gaussian_from_value_refined(*u.panel, grade), 1e-15);
    // Σ smu_i H_i(μ + σU) equals Σ d_k H_k(U) for every U.
    for (double x : {-2.0, -0.5, 0.3, 1.7}) {
        EXPECT_NEAR(hermite_expansion_value(u.smu.coefficients, e.mu + e.sigma * x),
                    hermite_expansion_value(e.d, x), 1e-12);
    }
    // Recoveries against a Monte Carlo of Σ d_k H_k(U) over U above the cutoff's Gaussian threshold.
    const std::vector<double> cutoffs = {2.5, 1.0, u.smu.z_min - 1, u.smu.z_max + 1};
    // The cutoffs run unsorted, and the results come back in the same order, which the indices
    // below rely on.
    const auto rec = uc_recoveries_at_cutoffs(u, grade, std::nullopt, cutoffs);
    random::Rng rng(42);
    const std::size_t draws = 1000000;
    double tonnage = 0, metal = 0;
    // An SMU is above the cutoff when μ + σU exceeds the Gaussian value of 2.5, so the threshold
    // for U is that value less μ, divided by σ.
    const double uc = (gaussian_from_value_refined(u.smu, 2.5) - e.mu) / e.sigma;
    for (std::size_t i = 0; i < draws; ++i) {
        const double x = rng.standard_normal();
        if (x > uc) {
            tonnage += 1;
            metal += hermite_expansion_value(e.d, x);
        }
    }
    tonnage /= draws;
    metal /= draws;
    EXPECT_EQ(rec[0].cutoff, 2.5);
    // The tolerance is three binomial standard errors. With a million draws and a tonnage of 0.5
    // it would be 3 * 0.0005 = 0.0015. The fixed seed keeps the outcome repeatable.
    EXPECT_NEAR(rec[0].tonnage, tonnage, 3 * std::sqrt(tonnage * (1 - tonnage) / draws));
    EXPECT_NEAR(rec[0].metal, metal, 5e-3);
    EXPECT_NEAR(rec[0].benefit, rec[0].metal - 2.5 * rec[0].tonnage, 1e-15);
    // A cutoff below the lowest SMU grade recovers the whole panel: tonnage is exactly 1 and metal
    // exactly the mean, with no integration error allowed.
    EXPECT_EQ(rec[2].tonnage, 1.0);
    EXPECT_EQ(rec[2].metal, e.d[0]);
    EXPECT_EQ(rec[3].tonnage, 0.0);
    EXPECT_EQ(rec[3].metal, 0.0);
    // With no tonnage above the cutoff the mean grade is 0 / 0, and it is reported as NaN instead
    // of an invented number.
    EXPECT_TRUE(std::isnan(rec[3].mean_grade));
    EXPECT_GT(rec[1].tonnage, rec[0].tonnage);
}

TEST(UniformConditioning, VariancesAndPanels) {
    const HermiteAnamorphosis a = point_anamorphosis();
    const UniformConditioning fixed = new_uniform_conditioning(a, 0.85, 0.6);
    // This model has no panel anamorphosis, so s depends on the variance passed with each grade.
    const UniformConditioning free = new_uniform_conditioning_smu(a, 0.85);
    struct Case {
        const UniformConditioning* model;
        double grade;
        std::optional<double> variance;
        const char* message;
    };
    const Case cases[] = {
        {&fixed, 2.0, 0.5, "invalid parameters: r_panel is fixed; estimate variances apply without it"},
        {&free, 2.0, std::nullopt, "invalid parameters: without r_panel, every panel needs its estimate variance"},
        {&free, 2.0, 0.0, "invalid parameters: estimate variances must be positive"},
        {&free, 2.0, -1.0, "invalid parameters: estimate variances must be positive"},
        {&free, 2.0, INFINITY, "invalid parameters: estimate variances must be positive"},
        {&free, 2.0, std::nan(""), "invalid parameters: estimate variances must be positive"},
        {&fixed, std::nan(""), std::nullopt, "invalid parameters: panel grades must be finite"},
    };
    for (const auto& c : cases) expect_error([&] { uc_conditional_expansion(*c.model, c.grade, c.variance); }, c.message);
    // A variance at the point variance gives r_V = 1, so s is capped.
    const double sigma = std::sqrt(1 - 0.999999999 * 0.999999999);
    // With r_V = 1 the ratio 1 / 0.85 exceeds 1 and falls back to the cap, leaving a spread of
    // about 4.47e-5.
    EXPECT_NEAR(uc_conditional_expansion(free, 2.0, hermite_variance(a)).sigma, sigma, 1e-15);

    const std::vector<std::optional<double>> grades = {2.0, std::nullopt, 2.4, 1.5};
    const std::vector<std::optional<double>> variances = {0.5, std::nullopt, std::nullopt, 0.2};
    const std::vector<double> cutoffs = {1.8, 2.2};
    expect_error([&] { uc_recoveries_by_panel(free, grades, std::span(variances).first(2), cutoffs); },
                 "invalid parameters: panel columns need one value per panel");
    // Panel 2 has grade 2.4 but no variance, which is the refused case. Panel 1 lacks both and
    // counts as not estimated.
    expect_error([&] { uc_recoveries_by_panel(free, grades, std::span(variances), cutoffs); },
                 "invalid parameters: an estimated panel has no estimate variance");
    // Lowest failing panel wins whatever the thread count: panel 0 lacks a variance, panel 2 has a bad grade.
    const std::vector<std::optional<double>> bad_grades = {2.0, 1.0, std::nan("")};
    const std::vector<std::optional<double>> bad_vars = {std::nullopt, 0.3, 0.3};
    for (int threads : {1, 8})
        testing::in_arena(threads, [&] {
            expect_error([&] { uc_recoveries_by_panel(free, bad_grades, std::span(bad_vars), cutoffs); },
                         "invalid parameters: an estimated panel has no estimate variance");
            return 0;
        });
    const auto out = uc_recoveries_by_panel(fixed, grades, std::nullopt, cutoffs);
    ASSERT_EQ(out.size(), 4u);
    // A panel without a grade keeps its place as an empty entry, so output indices still match the
    // input.
    EXPECT_FALSE(out[1].has_value());
    EXPECT_EQ(out[3]->at(1).metal, uc_recoveries_at_cutoffs(fixed, 1.5, std::nullopt, cutoffs)[1].metal);
}

TEST(UniformConditioning, Form) {
    const UniformConditioning u = new_uniform_conditioning(point_anamorphosis(), 0.85, 0.6);
    std::string text;
    json::Writer w(text);
    write_uniform_conditioning(u, w);
    const UniformConditioning back = read_uniform_conditioning(json::parse(text));
    EXPECT_EQ(back.s, u.s);
    EXPECT_EQ(back.panel->coefficients, u.panel->coefficients);
    const std::string h = R"({"coefficients":[1,0.5],"y_min":-2,"y_max":2,"z_min":0,"z_max":2})";
    // In array form the fifth element may be left off and r_smu then reads as 0, but two elements
    // are too few, as the length message below shows.
    EXPECT_EQ(read_uniform_conditioning(json::parse("[" + h + "," + h + ",null,0.5]")).r_smu, 0.0);
    EXPECT_FALSE(read_uniform_conditioning(json::parse(R"({"point":)" + h + R"(,"smu":)" + h + R"(,"s":0})")).panel);
    auto message = [](const std::string& t) -> std::string {
        try {
            read_uniform_conditioning(json::parse(t));
        } catch (const json::JsonError& e) {
            return e.message();
        }
        // Returning a text here makes an input that is wrongly accepted show up as a message
        // mismatch.
        return "no error";
    };
    EXPECT_EQ(message("[" + h + "," + h + "]"), "invalid length 2, expected struct UniformConditioning with 5 elements");
    const std::string inverted = R"({"coefficients":[1,0.5],"y_min":2,"y_max":-2,"z_min":0,"z_max":2})";
    EXPECT_EQ(message(R"({"point":)" + h + R"(,"smu":)" + inverted + R"(,"s":0})"), "an anamorphosis needs y_min ≤ y_max");
}

}  // namespace
}  // namespace orvanta::transforms
