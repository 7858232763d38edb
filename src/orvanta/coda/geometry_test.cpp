/*
 * Checks the composition geometry on small inputs whose results can be worked out by hand, and
 * compares the error texts for mismatched lengths, bad parts and bad exponents.
 */
#include "orvanta/coda/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/coda/error.hpp"

namespace orvanta::coda {
namespace {

using GeometryV = std::vector<double>;

// Takes any callable, so that each case can be a lambda; returns the error's text, or "no error"
// if nothing was thrown.
template <class F>
std::string geometry_message(F&& f) {
    try {
        f();
    } catch (const CodaError& e) {
        return e.what();
    }
    return "no error";
}

TEST(CodaGeometry, WorkedValuesAndErrors) {
    // Both products are 2, so the closed result is an exact 0.5 each.
    EXPECT_EQ(perturb_compositions(GeometryV{1, 2}, GeometryV{2, 1}), (GeometryV{0.5, 0.5}));
    const GeometryV neg = perturb_compositions(GeometryV{-1, -2}, GeometryV{-1, -2});
    EXPECT_NEAR(neg[0], 0.2, 1e-15);
    EXPECT_EQ(geometry_message([] {
                  perturb_compositions(GeometryV{1, 2}, GeometryV{1, 2, 3});
              }),
              "invalid parameters: 2 parts against 3");
    EXPECT_EQ(geometry_message([] {
                  perturb_compositions(GeometryV{0, 1}, GeometryV{1, 1});
              }),
              "invalid composition: all parts must be positive and finite");
    const GeometryV half = power_composition(GeometryV{1, 4}, 0.5);
    EXPECT_NEAR(half[0], 1.0 / 3, 1e-15);
    // Any positive part to the power 0 is 1, so the result is the uniform composition.
    EXPECT_EQ(power_composition(GeometryV{1, 4}, 0), (GeometryV{0.5, 0.5}));
    // Exponents that take a part to 0, infinity or NaN are refused by name; bad parts stay the parts' fault.
    for (double alpha : {std::nan(""), 1e308, -1e308, 2000.0})
        EXPECT_EQ(geometry_message([&] { power_composition(GeometryV{1, 4}, alpha); }),
                  "invalid parameters: alpha must leave every part positive and finite")
            << alpha;
    // The zero part is refused by the first closure, before the exponent that would also fail.
    EXPECT_EQ(geometry_message([] { power_composition(GeometryV{0, 4}, 1e308); }),
              "invalid composition: all parts must be positive and finite");
    EXPECT_NEAR(composition_aitchison_norm(GeometryV{1, 1, 1}), 0, 1e-15);
    // The clr coordinates are -ln 2 and ln 2 against their swap, so each differs by 2 ln 2 and the
    // distance is the root of 8 (ln 2)^2.
    EXPECT_NEAR(composition_aitchison_distance(GeometryV{1, 4}, GeometryV{4, 1}),
                2 * std::sqrt(2.0) * std::log(2.0), 1e-14);
    // The second composition is 7 times the first; closure removes the factor, so the distance is
    // zero up to rounding.
    EXPECT_NEAR(composition_aitchison_distance(GeometryV{1, 2, 3}, GeometryV{7, 14, 21}), 0, 1e-14);
    EXPECT_EQ(geometry_message([] {
                  composition_aitchison_distance(GeometryV{1, 2}, GeometryV{1, 2, 3});
              }),
              "invalid parameters: length mismatch");
    // The inner product of a composition with itself must equal its squared norm.
    const GeometryV x = {1, 3, 8};
    EXPECT_NEAR(composition_aitchison_inner_product(x, x), std::pow(composition_aitchison_norm(x), 2), 1e-14);
}

}  // namespace
}  // namespace orvanta::coda
