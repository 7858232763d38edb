#include "orvanta/coda/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/coda/error.hpp"

namespace orvanta::coda {
namespace {

using V = std::vector<double>;

template <class F>
std::string message(F&& f) {
    try {
        f();
    } catch (const CodaError& e) {
        return e.what();
    }
    return "no error";
}

TEST(CodaGeometry, WorkedValuesAndErrors) {
    EXPECT_EQ(perturb_compositions(V{1, 2}, V{2, 1}), (V{0.5, 0.5}));
    const V neg = perturb_compositions(V{-1, -2}, V{-1, -2});
    EXPECT_NEAR(neg[0], 0.2, 1e-15);
    EXPECT_EQ(message([] { perturb_compositions(V{1, 2}, V{1, 2, 3}); }), "invalid parameters: 2 parts against 3");
    EXPECT_EQ(message([] { perturb_compositions(V{0, 1}, V{1, 1}); }),
              "invalid composition: all parts must be positive and finite");
    const V half = power_composition(V{1, 4}, 0.5);
    EXPECT_NEAR(half[0], 1.0 / 3, 1e-15);
    EXPECT_EQ(power_composition(V{1, 4}, 0), (V{0.5, 0.5}));
    EXPECT_EQ(message([] { power_composition(V{1, 4}, std::nan("")); }),
              "invalid composition: all parts must be positive and finite");
    EXPECT_NEAR(composition_aitchison_norm(V{1, 1, 1}), 0, 1e-15);
    EXPECT_NEAR(composition_aitchison_distance(V{1, 4}, V{4, 1}), 2 * std::sqrt(2.0) * std::log(2.0), 1e-14);
    EXPECT_NEAR(composition_aitchison_distance(V{1, 2, 3}, V{7, 14, 21}), 0, 1e-14);
    EXPECT_EQ(message([] { composition_aitchison_distance(V{1, 2}, V{1, 2, 3}); }), "invalid parameters: length mismatch");
    const V x = {1, 3, 8};
    EXPECT_NEAR(composition_aitchison_inner_product(x, x), std::pow(composition_aitchison_norm(x), 2), 1e-14);
}

}  // namespace
}  // namespace orvanta::coda
