/*
 * Checks grade-tonnage curves on inputs small enough to add up by hand. Two tests pass values,
 * optional weights and density, and cutoffs to the curve functions, then compare tonnage, metal
 * and mean grade point by point. The last passes bad inputs and compares the whole text of the
 * error, so rewording a message in the library breaks it.
 */
#include "orvanta/eda/grade_tonnage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvanta/eda/error.hpp"

namespace orvanta::eda {
namespace {

constexpr double kGradeTonnageNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kGradeTonnageInf = std::numeric_limits<double>::infinity();

// The NaN counts nowhere. At cutoff 2 the values 2 and 3 remain at tonnage 1 each, giving metal 5
// and mean 2.5; the repeated cutoff must get a point of its own.
TEST(GradeTonnage, AtOrAboveEachCutoffInGivenOrder) {
    const std::vector<double> v = {1, 2, 3, kGradeTonnageNaN};
    const std::vector<double> cut = {2, -kGradeTonnageInf, 2, 10};
    const auto pts = grade_tonnage_curve(v, std::nullopt, std::nullopt, cut);
    ASSERT_EQ(pts.size(), 4u);
    EXPECT_EQ(pts[0].tonnage, 2);
    EXPECT_EQ(pts[0].metal, 5);
    EXPECT_EQ(pts[0].mean_grade, 2.5);
    EXPECT_EQ(pts[1].tonnage, 3);
    EXPECT_EQ(pts[1].metal, 6);
    EXPECT_EQ(pts[2].tonnage, 2);
    // Nothing reaches 10, so the mean has no tonnage to divide by and is NaN rather than 0.
    EXPECT_EQ(pts[3].tonnage, 0);
    EXPECT_TRUE(std::isnan(pts[3].mean_grade));
}

TEST(GradeTonnage, WeightsTimesDensityAndCategories) {
    const std::vector<double> v = {1, 2, kGradeTonnageNaN};
    const std::vector<double> w = {2, 1, 1}, d = {3, 3, 3};
    const std::vector<std::uint32_t> codes = {4, 4, 1};
    const std::vector<double> cut = {-kGradeTonnageInf};
    const auto curves = grade_tonnage_by_category(v, codes, std::span<const double>(w), std::span<const double>(d), cut);
    ASSERT_EQ(curves.size(), 3u);
    EXPECT_EQ(curves[0].category, 1u);  // only NaN values: still a curve, empty
    EXPECT_EQ(curves[0].points[0].tonnage, 0);
    EXPECT_EQ(curves[1].category, 4u);
    // Tonnages are 2 x 3 = 6 and 1 x 3 = 3, so the total is 9 and the metal 1 x 6 + 2 x 3 = 12.
    EXPECT_EQ(curves[1].points[0].tonnage, 9);
    EXPECT_EQ(curves[1].points[0].metal, 12);
    EXPECT_FALSE(curves[2].category);
    EXPECT_EQ(curves[2].points[0].tonnage, 9);
}

TEST(GradeTonnage, Checks) {
    const std::vector<double> v = {1, 2};
    const std::vector<double> bad_density = {1, -1};
    const std::vector<double> zero = {0, 0};
    const std::vector<double> nan_cut = {kGradeTonnageNaN};
    const std::vector<std::uint32_t> one_code = {0};
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const EdaError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { grade_tonnage_curve(v, std::nullopt, std::span<const double>(bad_density), {}); }),
              "invalid input: density must be finite and >= 0");
    EXPECT_EQ(message([&] { grade_tonnage_curve(v, std::nullopt, std::nullopt, nan_cut); }),
              "invalid input: cutoffs must not be NaN");
    EXPECT_EQ(message([&] { grade_tonnage_curve(v, std::span<const double>(zero), std::nullopt, {}); }),
              "invalid input: no valid values with positive weight");
    // The number of codes sets the expected count, so one code against two values reads "expected
    // 1, got 2".
    EXPECT_EQ(message([&] { grade_tonnage_by_category(v, one_code, std::nullopt, std::nullopt, {}); }),
              "invalid input: expected 1 values, got 2");
}

}  // namespace
}  // namespace orvanta::eda
