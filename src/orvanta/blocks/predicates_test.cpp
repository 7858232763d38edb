/*
 * Checks the predicates against answers that are known exactly. The random test builds integer
 * inputs that are almost degenerate, converts them to double, and compares each sign with the same
 * determinant worked out in 128-bit integers. The other tests use a fine grid of points around a
 * line, where the sign follows from the indices, and small hand-made shapes that pin down
 * orientation, exact zeros and the usable size of the results.
 */
#include "orvanta/blocks/predicates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

namespace orvanta::blocks {
namespace {

// Reduces a value to -1, 0 or 1, so that only signs are compared. NaN would come out as 0.
int sign(double v) { return (v > 0) - (v < 0); }
int sign128(__int128 v) { return (v > 0) - (v < 0); }

TEST(Predicates, Orient2dNearLineGridAgreesWithExactSign) {
    // Points a few ulps off the line y = x: the plain determinant gets many of these wrong.
    const double b[2] = {12, 12}, c[2] = {24, 24};
    // Doubles in [0.5, 1) are spaced 2^-53 apart, so every grid coordinate below is exact and
    // neighbours differ by one step.
    const double ulp = std::ldexp(1.0, -53);
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 64; ++j) {
            const double a[2] = {0.5 + i * ulp, 0.5 + j * ulp};
            // The determinant reduces to 12 * (a[1] - a[0]), so its sign is that of j - i and is
            // zero on the diagonal.
            EXPECT_EQ(sign(orient2d(a, b, c)), (j > i) - (j < i)) << i << " " << j;
        }
    }
}

TEST(Predicates, SignsMatchIntegerArithmeticOnNearDegenerateInputs) {
    // The fixed seed makes a failing trial repeatable.
    std::mt19937_64 gen(7);
    for (int trial = 0; trial < 3000; ++trial) {
        // orient2d: integers up to 2^50, third point rounded onto the line through the first two.
        {
            // The third point stays below 2^53 in size: at most 2^50 from ax, 2^52 from the scaled
            // step and 1 from the nudge. Raising the range could make the conversion to double
            // round, and the two sides would then see different points.
            std::uniform_int_distribution<std::int64_t> d(-(std::int64_t{1} << 50), std::int64_t{1} << 50);
            const std::int64_t ax = d(gen), ay = d(gen), bx = d(gen), by = d(gen);
            const double t = std::uniform_real_distribution<double>(-2, 2)(gen);
            // The cast drops the fraction, which leaves the point slightly off the line, and the
            // nudge of -1, 0 or 1 varies the side.
            const std::int64_t cx = ax + static_cast<std::int64_t>(t * static_cast<double>(bx - ax)) + (trial % 3 - 1);
            const std::int64_t cy = ay + static_cast<std::int64_t>(t * static_cast<double>(by - ay));
            const double a[2] = {double(ax), double(ay)}, b[2] = {double(bx), double(by)}, c[2] = {double(cx), double(cy)};
            // Widening one factor to 128 bits before multiplying matters, since the product can be
            // far beyond 64 bits.
            const __int128 det = __int128(ax - cx) * (by - cy) - __int128(ay - cy) * (bx - cx);
            ASSERT_EQ(sign(orient2d(a, b, c)), sign128(det));
        }
        // orient3d: integers up to 2^40, fourth point rounded onto the plane of the first three.
        {
            std::uniform_int_distribution<std::int64_t> d(-(std::int64_t{1} << 40), std::int64_t{1} << 40);
            std::int64_t p[4][3];
            for (int k = 0; k < 3; ++k)
                for (int m = 0; m < 3; ++m) p[k][m] = d(gen);
            // Two random weights place the fourth point in the plane of the first three, possibly
            // outside their triangle.
            const double s = std::uniform_real_distribution<double>(-1, 2)(gen);
            const double r = std::uniform_real_distribution<double>(-1, 2)(gen);
            for (int m = 0; m < 3; ++m)
                p[3][m] = p[0][m] + static_cast<std::int64_t>(s * double(p[1][m] - p[0][m]) + r * double(p[2][m] - p[0][m]));
            // Shifts one coordinate by -2 to 2; the axis and the shift repeat together every 15
            // trials.
            p[3][trial % 3] += trial % 5 - 2;
            double q[4][3];
            for (int k = 0; k < 4; ++k)
                for (int m = 0; m < 3; ++m) q[k][m] = double(p[k][m]);
            __int128 e[3][3];
            for (int k = 0; k < 3; ++k)
                for (int m = 0; m < 3; ++m) e[k][m] = p[k][m] - p[3][m];
            // Same terms as orient3d, with the fourth point subtracted first, so the signs
            // correspond directly.
            const __int128 det = e[0][2] * (e[1][0] * e[2][1] - e[2][0] * e[1][1]) +
                                 e[1][2] * (e[2][0] * e[0][1] - e[0][0] * e[2][1]) +
                                 e[2][2] * (e[0][0] * e[1][1] - e[1][0] * e[0][1]);
            ASSERT_EQ(sign(orient3d(q[0], q[1], q[2], q[3])), sign128(det));
        }
        // incircle: integers up to 2^28 on or next to one circle x^2 + y^2 = R^2 around an offset centre.
        {
            const std::int64_t cx = std::uniform_int_distribution<std::int64_t>(-(1 << 27), 1 << 27)(gen);
            const std::int64_t cy = std::uniform_int_distribution<std::int64_t>(-(1 << 27), 1 << 27)(gen);
            // Pythagorean points (3k, 4k), (5k, 0), (0, 5k), (-4k, 3k) lie on a circle of radius 5k.
            const std::int64_t k = std::uniform_int_distribution<std::int64_t>(1, 1 << 23)(gen);
            std::int64_t pts[4][2] = {{3 * k, 4 * k}, {5 * k, 0}, {0, 5 * k}, {-4 * k, 3 * k}};
            // The shift gives three known cases: -1 moves the point outside the circle, 0 leaves
            // it exactly on it, and 1 moves it inside.
            pts[3][0] += trial % 3 - 1;
            // The order matters, because clockwise points would turn the meaning of the sign
            // around.
            std::int64_t order[3][2] = {{5 * k, 0}, {3 * k, 4 * k}, {0, 5 * k}};  // counter-clockwise
            (void)pts;
            double q[4][2];
            std::int64_t ip[4][2];
            for (int m = 0; m < 3; ++m) {
                // Shifting by the centre keeps the points cocircular but makes the coordinates
                // larger; they stay under 2^28 and so convert exactly.
                ip[m][0] = order[m][0] + cx;
                ip[m][1] = order[m][1] + cy;
            }
            ip[3][0] = pts[3][0] + cx;
            ip[3][1] = pts[3][1] + cy;
            for (int m = 0; m < 4; ++m) {
                q[m][0] = double(ip[m][0]);
                q[m][1] = double(ip[m][1]);
            }
            __int128 dx[3], dy[3], lift[3];
            for (int m = 0; m < 3; ++m) {
                dx[m] = ip[m][0] - ip[3][0];
                dy[m] = ip[m][1] - ip[3][1];
                lift[m] = dx[m] * dx[m] + dy[m] * dy[m];
            }
            // Integer twin of the formula in incircle; with differences below 2^27 the total fits
            // easily in 128 bits.
            const __int128 det = lift[0] * (dx[1] * dy[2] - dx[2] * dy[1]) + lift[1] * (dx[2] * dy[0] - dx[0] * dy[2]) +
                                 lift[2] * (dx[0] * dy[1] - dx[1] * dy[0]);
            ASSERT_EQ(sign(incircle(q[0], q[1], q[2], q[3])), sign128(det)) << trial;
        }
    }
}

TEST(Predicates, ValuesAndConventions) {
    const double o[3] = {0, 0, 0}, x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, up[3] = {0, 0, 1}, down[3] = {0, 0, -1};
    EXPECT_EQ(orient2d(o, x, y), 1.0);
    EXPECT_EQ(orient2d(o, y, x), -1.0);
    // A repeated point gives exactly zero, not just a small number.
    EXPECT_EQ(orient2d(o, x, x), 0.0);
    // Seen from above, o, x, y run counter-clockwise, so a point below them is positive and one
    // above is negative.
    EXPECT_GT(orient3d(o, x, y, down), 0);
    EXPECT_LT(orient3d(o, x, y, up), 0);
    EXPECT_EQ(orient3d(o, x, y, o), 0.0);
    // Ratios of returned values locate crossings: the plane z = 0 cuts up-down at its middle.
    const double s0 = orient3d(o, x, y, up), s1 = orient3d(o, x, y, down);
    // Here s0 is -1 and s1 is 1, so the ratio is -1 / -2.
    EXPECT_EQ(s0 / (s0 - s1), 0.5);
    // The circle through o, x and y is centred at (0.5, 0.5), which puts (1, 1) on it.
    const double c[2] = {0.25, 0.25}, far[2] = {5, 5}, on[2] = {1, 1};
    EXPECT_GT(incircle(o, x, y, c), 0);
    EXPECT_LT(incircle(o, x, y, far), 0);
    EXPECT_EQ(incircle(o, x, y, on), 0.0);
}

}  // namespace
}  // namespace orvanta::blocks
