/*
 * Checks both spacing forms against values worked out by hand, the cases that must give NaN or an
 * empty result, and the exact text of the input errors. The samples are placed around a target at
 * the origin so that the expected distances can be read off the coordinates.
 */
#include "orvanta/eda/data_spacing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/eda/error.hpp"

namespace orvanta::eda {
namespace {

constexpr double kDataSpacingNaN = std::numeric_limits<double>::quiet_NaN();
using Holes = std::optional<std::span<const std::uint32_t>>;

// Fails when f throws nothing or when the formatted text differs, prefix included. Another
// exception type is not caught here and fails the test through GoogleTest.
template <class F>
void data_spacing_expect_invalid(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const EdaError& e) {
        EXPECT_EQ(format_eda_error(e), "invalid input: " + message);
    }
}

const std::vector<double> kOrigin{0, 0, 0};

TEST(DataSpacing, VolumeForm) {
    // Five composites inside the ball of radius 10, one exactly on it, one outside.
    const std::vector<double> data{1, 0, 0, 0, 2, 0, 0, 0, 3, 4, 4, 0, 10, 0, 0, 11, 0, 0};
    const auto s = equivalent_data_spacing(data, std::vector<double>{0, 0, 0, 500, 0, 0},
                                           VolumeSpacing{std::nullopt, 10, 2}, std::nullopt);
    // The divisor 10 is five composites times length 2, so the one exactly on the sphere has to
    // count.
    EXPECT_NEAR(s[0], std::sqrt(4.0 / 3.0 * M_PI * 1000 / 10), 1e-12);
    // The second target is 500 away, beyond the reach of all the data.
    EXPECT_TRUE(std::isnan(s[1]));
    // Axis factors 1, 0.5, 0.25: an eighth of the ball; 8 along the minor axis lies outside.
    const auto a = variogram::Anisotropy::make(0, 0, 0, 1, 0.5, 0.25);
    EXPECT_NEAR(search_volume(a, 10), search_volume(std::nullopt, 10) / 8, 1e-9);
    // The minor axis reaches 10 * 0.25 = 2.5, so -8 falls outside and -1 inside.
    const std::vector<double> below{0, 0, -8, 0, 0, -1};
    const auto v = equivalent_data_spacing(below, kOrigin, VolumeSpacing{a, 10, 1}, std::nullopt);
    EXPECT_NEAR(v[0], std::sqrt(search_volume(a, 10)), 1e-12);  // only the sample 1 below counts
}

TEST(DataSpacing, PlanForm) {
    // Plan distances 3 and 5; elevation is ignored.
    const std::vector<double> two{3, 0, -100, 0, 5, 40};
    // The disc radius is midway between 3 and 5, so its area is 16 pi.
    EXPECT_NEAR(equivalent_data_spacing(two, kOrigin, PlanSpacing{{1}}, std::nullopt)[0], std::sqrt(16 * M_PI), 1e-12);
    // Rank 1 needs two neighbours and there is one sample.
    EXPECT_TRUE(std::isnan(equivalent_data_spacing(std::vector<double>{3, 0, 0}, kOrigin, PlanSpacing{{1}},
                                                   std::nullopt)[0]));
    // Ranks at or beyond the data count give NaN, the largest one included.
    for (std::uint64_t rank : {std::uint64_t{2}, std::numeric_limits<std::uint64_t>::max()})
        EXPECT_TRUE(std::isnan(equivalent_data_spacing(two, kOrigin, PlanSpacing{{rank}}, std::nullopt)[0]));
    // Samples of one hole count once, at its nearest sample's distance.
    const std::vector<double> holes_xyz{1, 0, 0, 1.5, 0, 0, 2, 0, 0, 3, 0, 0, 5, 0, 0};
    const std::vector<std::uint32_t> codes{7, 7, 7, 7, 8};
    // Hole 7 gives distance 1 and hole 8 gives 5, so r is 3. The two nearest samples share a hole,
    // which forces the search to widen to all five.
    EXPECT_NEAR(equivalent_data_spacing(holes_xyz, kOrigin, PlanSpacing{{1}}, Holes(codes))[0],
                std::sqrt(9 * M_PI), 1e-12);
    const std::vector<std::uint32_t> one_hole{7, 7, 7, 7, 7};
    // All five samples yield a single distance, one short of the two that rank 1 needs.
    EXPECT_TRUE(std::isnan(equivalent_data_spacing(holes_xyz, kOrigin, PlanSpacing{{1}}, Holes(one_hole))[0]));
    // No data still gives one NaN per target, whereas no targets gives an empty result.
    EXPECT_TRUE(std::isnan(equivalent_data_spacing({}, kOrigin, PlanSpacing{{1}}, std::nullopt)[0]));
    EXPECT_TRUE(equivalent_data_spacing(two, {}, PlanSpacing{{1}}, std::nullopt).empty());
}

TEST(DataSpacing, Errors) {
    const std::vector<double> p{0, 0, 0};
    const std::vector<std::uint32_t> codes{1, 2};
    data_spacing_expect_invalid(
        [&] {
            equivalent_data_spacing(std::vector<double>{kDataSpacingNaN, 0, 0}, p, PlanSpacing{{1}},
                                    std::nullopt);
        },
        "coordinates must be finite");
    // One sample with two codes breaks the length rule.
    data_spacing_expect_invalid([&] { equivalent_data_spacing(p, p, PlanSpacing{{1}}, Holes(codes)); },
                                "holes need one code per sample");
    for (auto ranks : {std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{0}})
        data_spacing_expect_invalid([&] { equivalent_data_spacing(p, p, PlanSpacing{ranks}, std::nullopt); },
                                    "n must be at least 1");
    data_spacing_expect_invalid(
        [&] {
            // The data are empty here, which shows that the form is checked before the early NaN
            // return.
            equivalent_data_spacing({}, p, VolumeSpacing{std::nullopt, 0, 1}, std::nullopt);
        },
        "radius must be finite and > 0");
    data_spacing_expect_invalid(
        [&] {
            equivalent_data_spacing(p, p, VolumeSpacing{std::nullopt, 1, kDataSpacingNaN}, std::nullopt);
        },
        "composite_length must be finite and > 0");
    const std::vector<std::uint32_t> one{1};
    data_spacing_expect_invalid(
        [&] {
            // The single code matches the single sample, so the length check passes and the form
            // check is the one that throws.
            equivalent_data_spacing(p, p, VolumeSpacing{std::nullopt, 1, 1}, Holes(one));
        },
        "holes apply to the plan form only");
}

}  // namespace
}  // namespace orvanta::eda
