/*
 * Checks the closure, each coordinate system and its inverse, and the basis builder, using
 * hand-worked values, round trips and exact error texts. Inputs with two faults fix which check
 * comes first. The numeric comparisons go through expect_near, the failures through
 * logratio_message.
 */
#include "orvanta/coda/logratio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/coda/error.hpp"

namespace orvanta::coda {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads the text through format_coda_error, so that function is covered by the error cases as
// well.
template <class F>
std::string logratio_message(F&& f) {
    try {
        f();
    } catch (const CodaError& e) {
        return format_coda_error(e);
    }
    return "no error";
}

using LogratioV = std::vector<double>;

// The size assertion leaves this helper on a mismatch, before the loop could index past the
// shorter vector; the index is printed with a failing element.
void expect_near(const LogratioV& got, const LogratioV& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-14) << i;
}

TEST(Coda, ClosureAndClr) {
    expect_near(close_composition(LogratioV{1, 2, 1}, 100), {25, 50, 25});
    // A total of 0 is accepted and gives all zeros; only the parts are validated.
    expect_near(close_composition(LogratioV{1, 2, 1}, 0), {0, 0, 0});
    for (double bad : {0.0, -0.0, -1.0, kInf, kNaN})
        EXPECT_EQ(logratio_message([&] {
                      close_composition(LogratioV{1, bad}, 1);
                  }),
                  "invalid composition: all parts must be positive and finite");
    EXPECT_EQ(logratio_message([] { composition_clr(LogratioV{}); }),
              "invalid composition: empty composition");
    // A single part closes to 1, which is its own geometric mean, so its coordinate is log 1 = 0.
    expect_near(composition_clr(LogratioV{5}), {0});
    expect_near(composition_clr(LogratioV{1, 4}), {-std::log(2.0), std::log(2.0)});
    expect_near(composition_from_clr(LogratioV{-std::log(2.0), std::log(2.0)}), {0.2, 0.8});
    // One NaN coordinate spoils the shared sum, so the other part becomes NaN too.
    const LogratioV nan = composition_from_clr(LogratioV{0, kNaN});
    EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
    EXPECT_EQ(logratio_message([] { composition_from_clr(LogratioV{}); }),
              "invalid parameters: empty coordinates");
}

TEST(Coda, Alr) {
    expect_near(composition_alr(LogratioV{1, 2, 4}), {std::log(0.25), std::log(0.5)});
    expect_near(composition_alr_with_reference(LogratioV{1, 2, 4}, 0), {std::log(2.0), std::log(4.0)});
    EXPECT_EQ(logratio_message([] { composition_alr(LogratioV{5}); }), "invalid composition: need ≥ 2 parts");
    EXPECT_EQ(logratio_message([] { composition_alr_with_reference(LogratioV{5}, 0); }),
              "invalid parameters: reference 0 is not one of 1 parts");
    EXPECT_EQ(logratio_message([] {
                  composition_alr_with_reference(LogratioV{1, 2}, 2);
              }),
              "invalid parameters: reference 2 is not one of 2 parts");
    // The closure's message wins over the reference test.
    EXPECT_EQ(logratio_message([] { composition_alr_with_reference(LogratioV{0}, 9); }),
              "invalid composition: all parts must be positive and finite");
    // Without coordinates only the reference part is left, and it takes the whole.
    expect_near(composition_from_alr(LogratioV{}), {1});
    // exp(1000) would overflow; after the shift the reference is exp(-1000), which underflows to
    // 0.
    expect_near(composition_from_alr(LogratioV{1000}), {1, 0});
    // Index 2 is the last of three parts, the place composition_from_alr gives its reference.
    expect_near(composition_from_alr_with_reference(LogratioV{0.5, 0.5}, 2),
                composition_from_alr(LogratioV{0.5, 0.5}));
    // With the reference first the parts are in the ratio 1 : 2 : 4, so they are divided by 7.
    expect_near(composition_from_alr_with_reference(LogratioV{std::log(2.0), std::log(4.0)}, 0),
                {1.0 / 7, 2.0 / 7, 4.0 / 7});
    EXPECT_EQ(logratio_message([] {
                  composition_from_alr_with_reference(LogratioV{0.5, 0.5}, 3);
              }),
              "invalid parameters: reference 3 is not one of 3 parts");
}

TEST(Coda, IlrAndPartitionBasis) {
    expect_near(composition_ilr(LogratioV{3, 1}), {std::sqrt(0.5) * std::log(3.0)});
    expect_near(composition_from_ilr(composition_ilr(LogratioV{3, 1})), {0.75, 0.25});
    const LogratioV x = {0.1, 0.5, 0.15, 0.25};
    expect_near(composition_from_ilr(composition_ilr(x)), x);
    // The first row sets parts 0 and 1 against part 2, the second splits 0 from 1, so the two
    // balances are nested and orthogonal.
    const Basis b = build_partition_basis({{1, 1, -1}, {1, -1, 0}});
    expect_near(b[0], {std::sqrt(2.0 / 3) / 2, std::sqrt(2.0 / 3) / 2, -std::sqrt(2.0 / 3)});
    expect_near(b[1], {std::sqrt(0.5), -std::sqrt(0.5), 0});
    // Going to coordinates and back returns the closed composition, as the original scale is lost
    // in the closure.
    const LogratioV y = composition_ilr_with_basis(LogratioV{1, 2, 3}, b);
    expect_near(composition_from_ilr_with_basis(y, b), close_composition(LogratioV{1, 2, 3}, 1));
    // The composition also has a zero part, but the basis width is checked first.
    EXPECT_EQ(logratio_message([&] {
                  composition_ilr_with_basis(LogratioV{1, 0, 3}, Basis{{1, 0, 0, -1}});
              }),
              "invalid parameters: the basis has 4 parts, the composition 3");
    EXPECT_EQ(logratio_message([&] {
                  composition_from_ilr_with_basis(LogratioV{1, 2}, Basis(3, LogratioV{1, -1}));
              }),
              "invalid parameters: expected 3 coordinates, got 2");
    // Two rows call for three signs each, and these have two.
    EXPECT_EQ(logratio_message([] {
                  build_partition_basis({{1, -1}, {1, -1}});
              }),
              "invalid parameters: a partition of D parts has D - 1 rows of D signs");
    // The first row has no -1, so its balance has no denominator.
    EXPECT_EQ(logratio_message([] {
                  build_partition_basis({{1, 1, 0}, {1, -1, 0}});
              }),
              "invalid parameters: each balance needs signs 1, -1 or 0, with at least one 1 and one -1");
    // Each row is valid by itself; it is the pair that fails, since neither balance lies within
    // one side of the other.
    EXPECT_EQ(logratio_message([] {
                  build_partition_basis({{1, -1, 0}, {1, 0, -1}});
              }),
              "invalid parameters: the signs are not a sequential binary partition: balances overlap");
}

}  // namespace
}  // namespace orvanta::coda
