/*
 * Checks the composition statistics against values worked out by hand, then pins down which error
 * is reported when the input is bad. The error cases capture the exception text and compare it
 * whole, so a change of wording fails them too.
 */
#include "orvanta/coda/sets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "orvanta/coda/error.hpp"

namespace orvanta::coda {
namespace {

using Rows = std::vector<std::vector<double>>;
using W = std::vector<double>;

template <class F>
std::string sets_message(F&& f) {
    // Only CodaError is caught; another exception type escapes and fails the test.
    try {
        f();
    } catch (const CodaError& e) {
        return e.what();
    }
    return "no error";
}

TEST(CodaSets, VariationCentreAndChecks) {
    const Rows rows = {{1, 1}, {1, 4}};
    // The log ratios of the two rows are 0 and -ln 4, with mean -ln 4 / 2, so both deviations are
    // ln 4 / 2 in size and the variance is (ln 4)^2 / 4.
    const double v = std::pow(std::log(4.0), 2) / 4;
    const auto t = compositions_variation_matrix(rows, std::nullopt);
    EXPECT_EQ(t[0][0], 0);
    EXPECT_NEAR(t[0][1], v, 1e-15);
    EXPECT_EQ(t[0][1], t[1][0]);
    EXPECT_NEAR(compositions_total_variance(rows, std::nullopt), v / 2, 1e-15);
    // A zero weight removes the second row from the sums, and the one remaining row has no spread.
    const W one_zero = {1, 0};
    EXPECT_EQ(compositions_total_variance(rows, std::span<const double>(one_zero)), 0);
    const auto c = weighted_composition_center(Rows{{1, 4}, {4, 1}}, std::nullopt);
    EXPECT_NEAR(c[0], 0.5, 1e-15);
    const W three = {1, 0, 0}, zeros = {0, 0}, nan = {1, std::nan("")};
    EXPECT_EQ(sets_message([&] { weighted_composition_center(rows, std::span<const double>(three)); }),
              "invalid parameters: 3 weights for 2 rows");
    for (const W* w : {&zeros, &nan})
        EXPECT_EQ(sets_message([&] { weighted_composition_center(rows, std::span<const double>(*w)); }),
                  "invalid parameters: weights must be non-negative with a positive sum");
    // The shape comes before the weights, the closure after them.
    EXPECT_EQ(sets_message([&] {
                  weighted_composition_center(Rows{{1}, {2}}, std::span<const double>(three));
              }),
              "invalid composition: need rows of at least 2 parts each");
    EXPECT_EQ(sets_message([&] { weighted_composition_center(Rows{}, std::nullopt); }),
              "invalid composition: need rows of at least 2 parts each");
    EXPECT_EQ(sets_message([&] {
                  // The zero part would fail the closing as well, so this input shows which check
                  // runs first.
                  weighted_composition_center(Rows{{1, 0}, {1, 1}}, std::span<const double>(three));
              }),
              "invalid parameters: 3 weights for 2 rows");
    EXPECT_EQ(sets_message([&] {
                  weighted_composition_center(Rows{{1, 0}, {1, 1}}, std::nullopt);
              }),
              "invalid composition: all parts must be positive and finite");
}

}  // namespace
}  // namespace orvanta::coda
