/*
 * Checks that the soft-boundary statistics pick samples by 3D distance to the target domain, and
 * that bad arguments are refused with an exact message. The tests share one five-sample data set
 * and change the buffer, weights or target around it. Expected flags cover just the three samples
 * outside the target domain, in input order.
 */
#include "orvanta/eda/boundary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/eda/error.hpp"

namespace orvanta::eda {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only EdaError is caught, so an exception of another type escapes to GoogleTest and fails the
// test there.
template <class F>
void expect_invalid(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const EdaError& e) {
        EXPECT_EQ(format_eda_error(e), "invalid input: " + message);
    }
}

// Target samples at x = 0 and 1; others at 3 (3-4-5 triangle from x = 0, z = 4 -> 5 away), 6 and 1 (beside
// a target sample with a NaN value).
const std::vector<double> kXyz{0, 0, 0, 1, 0, 0, 3, 0, 4, 6, 0, 0, 1, 1, 0};
const std::vector<double> kValues{1, kNaN, 10, 20, 4};
const std::vector<std::uint32_t> kDomains{0, 0, 1, 1, 2};
const std::vector<double> kMedian{0.5};

TEST(SoftBoundary, BufferIsThreeDimensionalAndInclusive) {
    const auto s = soft_boundary_stats(kXyz, kValues, kDomains, std::nullopt, 0, std::sqrt(20.0), kMedian);
    // (3, 0, 4) is sqrt(4 + 16) from (1, 0, 0): exactly at the buffer.
    EXPECT_EQ(s.added, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(s.rows[0].kind, BoundaryKind::HardBoundary);
    EXPECT_EQ(s.rows[0].stats.n, 1u);
    // Values 1, 10 and 4 count, as the target's NaN is left out: 15 / 3 = 5.
    EXPECT_EQ(s.rows[1].stats.n, 3u);
    EXPECT_EQ(s.rows[1].stats.mean, 5.0);
    // Slightly under sqrt(20), (3, 0, 4) drops out, while (1, 1, 0) stays at distance 1 from the
    // NaN-valued target sample.
    const auto tight = soft_boundary_stats(kXyz, kValues, kDomains, std::nullopt, 0, std::sqrt(20.0) * 0.999, kMedian);
    EXPECT_EQ(tight.added, (std::vector<bool>{false, false, true}));
    const auto all = soft_boundary_stats(kXyz, kValues, kDomains, std::nullopt, 0, kInf, kMedian);
    EXPECT_EQ(all.added, (std::vector<bool>{true, true, true}));
    // A zero weight counts in n but not in the mean.
    const std::vector<double> w{1, 1, 0, 1, 1};
    const auto weighted = soft_boundary_stats(kXyz, kValues, kDomains, w, 0, kInf, kMedian);
    EXPECT_EQ(weighted.rows[1].stats.n, 4u);
    // The value 10 has weight zero, which leaves (1 + 20 + 4) / 3.
    EXPECT_NEAR(weighted.rows[1].stats.mean, 25.0 / 3.0, 1e-12);
}

TEST(SoftBoundary, Errors) {
    const std::vector<double> xyz5{0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
    const std::vector<double> v5{1, 2, 3, 4, 5};
    expect_invalid([&] { soft_boundary_stats(xyz5, v5, std::vector<std::uint32_t>{0, 0, 1, 1}, std::nullopt, 0, 1, kMedian); },
                   "expected 5 domains, got 4");
    for (double b : {0.0, -1.0, kNaN})
        expect_invalid([&] { soft_boundary_stats(kXyz, kValues, kDomains, std::nullopt, 0, b, kMedian); },
                       "buffer must be positive");
    expect_invalid([&] { soft_boundary_stats(kXyz, kValues, kDomains, std::nullopt, 7, 1, kMedian); },
                   "target must be a domain present in domains");
    const std::vector<double> nan_target{kNaN, kNaN, 1, 2, 3};
    // The infinite buffer would bring in valid values, yet the target domain alone has none, so
    // the call must fail.
    expect_invalid([&] { soft_boundary_stats(kXyz, nan_target, kDomains, std::nullopt, 0, kInf, kMedian); },
                   "no valid values with positive weight");
}

}  // namespace
}  // namespace orvanta::eda
