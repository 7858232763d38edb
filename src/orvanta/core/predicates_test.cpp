#include "orvanta/core/predicates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>
#include <algorithm>

namespace orvanta::core {
namespace {

int sign(double v) { return (v > 0) - (v < 0); }
int sign128(__int128 v) { return (v > 0) - (v < 0); }

TEST(Predicates, Orient2dNearLineGridAgreesWithExactSign) {
    // Points a few ulps off the line y = x: the plain determinant gets many of these wrong.
    const double b[2] = {12, 12}, c[2] = {24, 24};
    const double ulp = std::ldexp(1.0, -53);
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 64; ++j) {
            const double a[2] = {0.5 + i * ulp, 0.5 + j * ulp};
            EXPECT_EQ(sign(orient2d(a, b, c)), (j > i) - (j < i)) << i << " " << j;
        }
    }
}

TEST(Predicates, SignsMatchIntegerArithmeticOnNearDegenerateInputs) {
    std::mt19937_64 gen(7);
    for (int trial = 0; trial < 3000; ++trial) {
        // orient2d: integers up to 2^50, third point rounded onto the line through the first two.
        {
            std::uniform_int_distribution<std::int64_t> d(-(std::int64_t{1} << 50), std::int64_t{1} << 50);
            const std::int64_t ax = d(gen), ay = d(gen), bx = d(gen), by = d(gen);
            const double t = std::uniform_real_distribution<double>(-2, 2)(gen);
            const std::int64_t cx = ax + static_cast<std::int64_t>(t * static_cast<double>(bx - ax)) + (trial % 3 - 1);
            const std::int64_t cy = ay + static_cast<std::int64_t>(t * static_cast<double>(by - ay));
            const double a[2] = {double(ax), double(ay)}, b[2] = {double(bx), double(by)}, c[2] = {double(cx), double(cy)};
            const __int128 det = __int128(ax - cx) * (by - cy) - __int128(ay - cy) * (bx - cx);
            ASSERT_EQ(sign(orient2d(a, b, c)), sign128(det));
        }
        // orient3d: integers up to 2^40, fourth point rounded onto the plane of the first three.
        {
            std::uniform_int_distribution<std::int64_t> d(-(std::int64_t{1} << 40), std::int64_t{1} << 40);
            std::int64_t p[4][3];
            for (int k = 0; k < 3; ++k)
                for (int m = 0; m < 3; ++m) p[k][m] = d(gen);
            const double s = std::uniform_real_distribution<double>(-1, 2)(gen);
            const double r = std::uniform_real_distribution<double>(-1, 2)(gen);
            for (int m = 0; m < 3; ++m)
                p[3][m] = p[0][m] + static_cast<std::int64_t>(s * double(p[1][m] - p[0][m]) + r * double(p[2][m] - p[0][m]));
            p[3][trial % 3] += trial % 5 - 2;
            double q[4][3];
            for (int k = 0; k < 4; ++k)
                for (int m = 0; m < 3; ++m) q[k][m] = double(p[k][m]);
            __int128 e[3][3];
            for (int k = 0; k < 3; ++k)
                for (int m = 0; m < 3; ++m) e[k][m] = p[k][m] - p[3][m];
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
            pts[3][0] += trial % 3 - 1;
            std::int64_t order[3][2] = {{5 * k, 0}, {3 * k, 4 * k}, {0, 5 * k}};  // counter-clockwise
            (void)pts;
            double q[4][2];
            std::int64_t ip[4][2];
            for (int m = 0; m < 3; ++m) {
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
            const __int128 det = lift[0] * (dx[1] * dy[2] - dx[2] * dy[1]) + lift[1] * (dx[2] * dy[0] - dx[0] * dy[2]) +
                                 lift[2] * (dx[0] * dy[1] - dx[1] * dy[0]);
            ASSERT_EQ(sign(incircle(q[0], q[1], q[2], q[3])), sign128(det)) << trial;
        }
    }
}

// A signed integer of any size, enough to work a determinant of doubles out exactly.
struct Big {
    bool negative = false;
    std::vector<std::uint32_t> mag;  // least significant first, no leading zeros

    static Big of(std::uint64_t m, int shift, bool neg) {  // m * 2^shift, shift >= 0
        Big b;
        b.negative = neg && m != 0;
        std::vector<std::uint32_t> v(static_cast<std::size_t>(shift / 32) + 3, 0);
        const unsigned __int128 wide = static_cast<unsigned __int128>(m) << (shift % 32);
        for (int i = 0; i < 3; ++i) v[static_cast<std::size_t>(shift / 32 + i)] = static_cast<std::uint32_t>(wide >> (32 * i));
        b.mag = v;
        b.trim();
        return b;
    }
    void trim() {
        while (!mag.empty() && mag.back() == 0) mag.pop_back();
        if (mag.empty()) negative = false;
    }
    static int compare_mag(const Big& x, const Big& y) {
        if (x.mag.size() != y.mag.size()) return x.mag.size() < y.mag.size() ? -1 : 1;
        for (std::size_t i = x.mag.size(); i-- > 0;)
            if (x.mag[i] != y.mag[i]) return x.mag[i] < y.mag[i] ? -1 : 1;
        return 0;
    }
    friend Big operator+(const Big& x, const Big& y) {
        Big r;
        if (x.negative == y.negative) {
            r.negative = x.negative;
            std::uint64_t carry = 0;
            for (std::size_t i = 0; i < std::max(x.mag.size(), y.mag.size()) || carry; ++i) {
                const std::uint64_t s = carry + (i < x.mag.size() ? x.mag[i] : 0) + (i < y.mag.size() ? y.mag[i] : 0);
                r.mag.push_back(static_cast<std::uint32_t>(s));
                carry = s >> 32;
            }
        } else {
            const bool x_larger = compare_mag(x, y) >= 0;
            const Big& big = x_larger ? x : y;
            const Big& small = x_larger ? y : x;
            r.negative = big.negative;
            std::int64_t borrow = 0;
            for (std::size_t i = 0; i < big.mag.size(); ++i) {
                std::int64_t d = std::int64_t(big.mag[i]) - borrow - (i < small.mag.size() ? small.mag[i] : 0);
                borrow = d < 0;
                if (d < 0) d += std::int64_t{1} << 32;
                r.mag.push_back(static_cast<std::uint32_t>(d));
            }
        }
        r.trim();
        return r;
    }
    friend Big operator-(const Big& x, Big y) {
        y.negative = !y.negative && !y.mag.empty();
        return x + y;
    }
    friend Big operator*(const Big& x, const Big& y) {
        Big r;
        r.mag.assign(x.mag.size() + y.mag.size() + 1, 0);
        for (std::size_t i = 0; i < x.mag.size(); ++i) {
            std::uint64_t carry = 0;
            for (std::size_t j = 0; j < y.mag.size() || carry; ++j) {
                const std::uint64_t cur =
                    r.mag[i + j] + carry + (j < y.mag.size() ? std::uint64_t(x.mag[i]) * y.mag[j] : 0);
                r.mag[i + j] = static_cast<std::uint32_t>(cur);
                carry = cur >> 32;
            }
        }
        r.negative = x.negative != y.negative;
        r.trim();
        return r;
    }
    int sign() const { return mag.empty() ? 0 : (negative ? -1 : 1); }
};

// Any finite double times 2^1126, as an integer (the least subnormal is 2^-1074 = 2^-53 * 2^-1021).
Big exact(double v) {
    if (v == 0) return {};
    if (!std::isfinite(v)) throw std::runtime_error("a value the reference cannot hold");
    int e = 0;
    const double m = std::frexp(std::fabs(v), &e);
    const auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
    return Big::of(mant, e - 53 + 1126, v < 0);
}

int exact_orient3d(const double (*q)[3]) {
    Big d[3][3];
    for (int k = 0; k < 3; ++k)
        for (int m = 0; m < 3; ++m) d[k][m] = exact(q[k][m]) - exact(q[3][m]);
    const Big det = d[0][2] * (d[1][0] * d[2][1] - d[2][0] * d[1][1]) + d[1][2] * (d[2][0] * d[0][1] - d[0][0] * d[2][1]) +
                    d[2][2] * (d[0][0] * d[1][1] - d[1][0] * d[0][1]);
    return det.sign();
}

int exact_orient2d(const double (*q)[2]) {
    const Big det = (exact(q[0][0]) - exact(q[2][0])) * (exact(q[1][1]) - exact(q[2][1])) -
                    (exact(q[0][1]) - exact(q[2][1])) * (exact(q[1][0]) - exact(q[2][0]));
    return det.sign();
}

double nudge(double v, int ulps) {
    for (; ulps > 0; --ulps) v = std::nextafter(v, HUGE_VAL);
    for (; ulps < 0; ++ulps) v = std::nextafter(v, -HUGE_VAL);
    return v;
}

// Points on a plane turned out of the axes, each coordinate moved by up to `ulps` units in the last
// place, around `origin` within `span`, then scaled by 2^`exponent` (rounding, into subnormals too).
// With `lattice`, the points are exact integer steps along two exact turned directions: coplanar.
struct NearPlane {
    const char* name;
    double origin[3];
    double span;
    int ulps;
    int exponent;
    bool lattice;
};

TEST(Predicates, StagedSignsMatchTheExpansionAndExactArithmetic) {
    const NearPlane cases[] = {
        {"origin", {0, 0, 0}, 1, 4, 0, false},
        {"origin one ulp", {0, 0, 0}, 1, 1, 0, false},
        {"survey", {5e5, 7e6, 300}, 50, 3, 0, false},
        {"survey rod", {5e5, 7e6, 300}, 3000, 2, 0, false},
        {"survey lattice", {5e5, 7e6, 300}, 1000, 0, 0, true},
        {"survey lattice one ulp", {5e5, 7e6, 300}, 1000, 1, 0, true},
        {"origin lattice", {0, 0, 0}, 1000, 0, 0, true},
        {"subnormal", {0, 0, 0}, 1, 4, -1040, false},
        {"subnormal lattice", {0, 0, 0}, 100, 0, -1070, true},
        {"tiny", {1, 2, 3}, 1, 4, -900, false},
        {"huge", {1, 2, 3}, 1, 4, 996, false},
        {"huge lattice", {0, 0, 0}, 1000, 0, 900, true},
    };
    const double th = 0.7, ph = 0.3;
    const double e1[3] = {std::cos(th), std::sin(th), 0.0};
    const double e2[3] = {-std::sin(th) * std::cos(ph), std::cos(th) * std::cos(ph), std::sin(ph)};
    const double l1[3] = {0.75, 1.0, 0.0}, l2[3] = {0.0, 0.375, 0.5};
    std::mt19937_64 gen(23);
    std::uniform_real_distribution<double> u(-1, 1);
    for (const NearPlane& c : cases) {
        const bool extreme = c.exponent != 0;
        int signs[3] = {0, 0, 0};
        for (int trial = 0; trial < 6000; ++trial) {
            double q[4][3];
            for (auto& p : q) {
                const double s = u(gen) * c.span, t = u(gen) * c.span;
                const double i = std::floor(s), j = std::floor(t);
                for (int m = 0; m < 3; ++m) {
                    const double v = c.lattice ? c.origin[m] + i * l1[m] + j * l2[m] : c.origin[m] + s * e1[m] + t * e2[m];
                    p[m] = std::ldexp(nudge(v, static_cast<int>(gen() % (2 * c.ulps + 1)) - c.ulps), c.exponent);
                }
            }
            const int got = sign(orient3d(q[0], q[1], q[2], q[3]));
            if (!extreme) {
                ASSERT_EQ(got, sign(detail::orient3d_exact(q[0], q[1], q[2], q[3]))) << c.name << " " << trial;
            }
            if (extreme || trial % 16 == 0) {
                ASSERT_EQ(got, exact_orient3d(q)) << c.name << " " << trial;
            }
            ++signs[got + 1];
            // The plane's trace in x, y and the same nudges make a line case for orient2d.
            double r[3][2] = {{q[0][0], q[0][1]}, {q[1][0], q[1][1]}, {0, 0}};
            const double t = u(gen);
            for (int m = 0; m < 2; ++m) {
                const double a = q[0][m] / std::ldexp(1.0, c.exponent), b = q[1][m] / std::ldexp(1.0, c.exponent);
                r[2][m] = std::ldexp(nudge(a + t * (b - a), static_cast<int>(gen() % (2 * c.ulps + 1)) - c.ulps), c.exponent);
            }
            const int got2 = sign(orient2d(r[0], r[1], r[2]));
            if (!extreme) {
                ASSERT_EQ(got2, sign(detail::orient2d_exact(r[0], r[1], r[2]))) << c.name << " " << trial;
            }
            if (extreme || trial % 16 == 0) {
                ASSERT_EQ(got2, exact_orient2d(r)) << c.name << " " << trial;
            }
        }
        if (c.lattice && c.ulps == 0) {
            EXPECT_EQ(signs[1], 6000) << c.name;
        } else {
            EXPECT_GT(signs[0], 500) << c.name;
            EXPECT_GT(signs[2], 500) << c.name;
        }
    }
}

TEST(Predicates, ExtremeMagnitudesKeepTheirSign) {
    // Subnormal corners, whose products underflow, and huge ones, whose determinant overflows: the
    // value returned keeps the exact sign (saturating to the least subnormal or to infinity).
    const double t = 0x1p-1074;
    const double o[3] = {0, 0, 0}, x[3] = {t, 0, 0}, y[3] = {0, t, 0}, up[3] = {0, 0, t};
    EXPECT_LT(orient3d(o, x, y, up), 0);
    EXPECT_GT(orient3d(o, y, x, up), 0);
    EXPECT_EQ(orient3d(o, x, y, o), 0.0);
    EXPECT_GT(orient2d(o, x, y), 0);
    EXPECT_LT(orient2d(o, y, x), 0);
    const double h = 1e300;
    const double hx[3] = {h, 0, 0}, hy[3] = {0, h, 0}, hup[3] = {0, 0, h};
    EXPECT_EQ(orient3d(o, hx, hy, hup), -HUGE_VAL);
    EXPECT_EQ(orient2d(o, hx, hy), HUGE_VAL);
    const double nan[3] = {std::nan(""), 0, 0};
    EXPECT_TRUE(std::isnan(orient3d(o, hx, hy, nan)));
}

TEST(Predicates, Orient3dIsExactWhereDifferencesAreNot) {
    // Points of mixed magnitudes and far from the origin, so that their differences round, each set
    // nearly on one plane: the sign is checked against integer arithmetic on the exact values.
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(-1, 1);
    int zeros = 0, decided = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const double offset = std::ldexp(u(gen), trial % 40);
        const double scale = std::ldexp(1.0, -(trial % 23));
        double q[4][3];
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m) q[k][m] = offset + u(gen) * scale;
        const double s = u(gen), r = u(gen);
        for (int m = 0; m < 3; ++m) q[3][m] = q[0][m] + s * (q[1][m] - q[0][m]) + r * (q[2][m] - q[0][m]);
        if (trial % 4 == 0) q[3][trial % 3] = std::nextafter(q[3][trial % 3], 1e300);
        if (trial % 7 == 0) std::copy(q[0], q[0] + 3, q[3]);  // exactly on the plane
        Big d[3][3];
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m) d[k][m] = exact(q[k][m]) - exact(q[3][m]);
        const Big det = d[0][2] * (d[1][0] * d[2][1] - d[2][0] * d[1][1]) +
                        d[1][2] * (d[2][0] * d[0][1] - d[0][0] * d[2][1]) +
                        d[2][2] * (d[0][0] * d[1][1] - d[1][0] * d[0][1]);
        ASSERT_EQ(sign(orient3d(q[0], q[1], q[2], q[3])), det.sign()) << trial;
        zeros += det.sign() == 0;
        decided += det.sign() != 0;
    }
    EXPECT_GT(zeros, 500);
    EXPECT_GT(decided, 3000);
}

TEST(Predicates, Orient3dSignOfNearlyCollinearPointsIsExact) {
    // Four points on or beside one line, as on a needle face along a body's edge: the determinant is of
    // the order of the coordinates' roundings squared, where the staged tests doubt most. At the origin,
    // at survey coordinates, tiny and huge; some beside the line by a little, some exactly on a plane.
    std::mt19937_64 gen(31);
    std::uniform_real_distribution<double> u(-1, 1);
    int positive = 0, negative = 0, zeros = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        const double scales[] = {1.0, 1e-3, 1e-150, 1e150, 0x1p-240};
        const double scale = scales[trial % 5];
        const double at = trial % 3 == 0 ? 0.0 : trial % 3 == 1 ? 5e5 * scale : 1e3 * scale;
        double dir[3], side[3];
        for (int m = 0; m < 3; ++m) dir[m] = u(gen), side[m] = u(gen);
        const double length = 1000 * scale, across = std::ldexp(scale, -(trial % 60));
        double q[4][3];
        for (int k = 0; k < 4; ++k) {
            const double t = u(gen) * length, w = k == 2 && trial % 4 != 0 ? across : 0.0;
            for (int m = 0; m < 3; ++m) q[k][m] = at + t * dir[m] + w * side[m];
        }
        if (trial % 9 == 0) std::copy(q[0], q[0] + 3, q[3]);
        if (trial % 11 == 0) q[3][trial % 3] = std::nextafter(q[3][trial % 3], 1e300);
        const int got = orient3d_sign(q[0], q[1], q[2], q[3]);
        ASSERT_EQ(got, sign(detail::orient3d_exact(q[0], q[1], q[2], q[3]))) << trial;
        ASSERT_EQ(got, sign(orient3d(q[0], q[1], q[2], q[3]))) << trial;
        if (scale == 1.0) ASSERT_EQ(got, exact_orient3d(q)) << trial;
        positive += got > 0, negative += got < 0, zeros += got == 0;
    }
    EXPECT_GT(positive, 5000);
    EXPECT_GT(negative, 5000);
    EXPECT_GT(zeros, 1000);
}

TEST(Predicates, Orient3dSignOfExactlyCoplanarPointsOfMixedMagnitudes) {
    // Four points on the plane z = s x (s a power of two), or three on a line through the origin along
    // (1, 2^j, -2^k) and a fourth anywhere: the determinant is exactly zero while every difference
    // rounds, the magnitudes mixed from 2^-250 to 2^300 in one call. The cheaper stages must not
    // mistake their rounding for a sign; an ulp's move of one coordinate gives a sign that each order
    // of the four points must turn alike.
    std::mt19937_64 gen(47);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    const auto any = [&](int lo, int hi) {
        const double m = std::uniform_real_distribution<double>(1, 2)(gen);
        return (pick(0, 1) ? -1 : 1) * std::ldexp(m, pick(std::max(lo, -250), std::min(hi, 299)));
    };
    int zeros = 0, signs = 0;
    for (int trial = 0; trial < 6000; ++trial) {
        const int e = pick(-240, 280);
        double q[4][3];
        if (trial % 2 == 0) {
            const double s = std::ldexp(pick(0, 1) ? -1.0 : 1.0, pick(-10, 10));
            for (auto& p : q) {
                const double x = any(e - pick(0, 80), e), y = trial % 3 ? any(e - pick(0, 80), e) : any(-250, 299);
                p[0] = x, p[1] = y, p[2] = s * x;
            }
        } else {
            const double dir[3] = {1.0, std::ldexp(1.0, pick(-20, 20)), -std::ldexp(1.0, pick(-20, 20))};
            for (int k = 0; k < 3; ++k) {
                const double t = any(e - pick(0, 60), e);
                for (int m = 0; m < 3; ++m) q[k][m] = t * dir[m];
            }
            for (double& v : q[3]) v = any(-250, 299);
        }
        if (trial % 3 == 0) {
            double& v = q[pick(0, 3)][pick(0, 2)];
            v = std::nextafter(v, 1e300);
        }
        const int want = sign(detail::orient3d_exact(q[0], q[1], q[2], q[3]));
        int o[4] = {0, 1, 2, 3};
        do {
            int inversions = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = i + 1; j < 4; ++j) inversions += o[i] > o[j];
            const int got = orient3d_sign(q[o[0]], q[o[1]], q[o[2]], q[o[3]]);
            ASSERT_EQ(got, inversions % 2 ? -want : want) << trial;
        } while (std::next_permutation(o, o + 4));
        zeros += want == 0, signs += want != 0;
    }
    EXPECT_GT(zeros, 3000);
    EXPECT_GT(signs, 500);
}

TEST(Predicates, Orient3dSumHasTheExactSignOfTheTotal) {
    // Determinants about one far point that nearly cancel in pairs (a triple and its reverse with one
    // corner moved by an ulp), so that their floating sum is noise: checked against integer arithmetic.
    std::mt19937_64 gen(23);
    std::uniform_real_distribution<double> u(-1, 1);
    int zeros = 0, decided = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const double offset = std::ldexp(u(gen), trial % 30), scale = std::ldexp(1.0, -(trial % 17));
        double d[3];
        for (double& c : d) c = offset + u(gen) * scale;
        Orient3dSum sum;
        Big total;
        for (int pair = 0; pair < 1 + trial % 4; ++pair) {
            double q[4][3];
            for (int k = 0; k < 3; ++k)
                for (int m = 0; m < 3; ++m) q[k][m] = offset + u(gen) * scale;
            std::copy(d, d + 3, q[3]);
            for (int turn = 0; turn < 2; ++turn) {
                if (turn == 1) {
                    std::swap(q[1], q[2]);
                    if ((trial + pair) % 3 != 0) q[0][pair % 3] = std::nextafter(q[0][pair % 3], pair % 2 ? 1e300 : -1e300);
                }
                ASSERT_TRUE(sum.add(q[0], q[1], q[2], q[3]));
                Big e[3][3];
                for (int k = 0; k < 3; ++k)
                    for (int m = 0; m < 3; ++m) e[k][m] = exact(q[k][m]) - exact(d[m]);
                total = total + (e[0][2] * (e[1][0] * e[2][1] - e[2][0] * e[1][1]) +
                                 e[1][2] * (e[2][0] * e[0][1] - e[0][0] * e[2][1]) +
                                 e[2][2] * (e[0][0] * e[1][1] - e[1][0] * e[0][1]));
            }
        }
        ASSERT_EQ(sum.sign(), total.sign()) << trial;
        zeros += total.sign() == 0;
        decided += total.sign() != 0;
    }
    EXPECT_GT(zeros, 20);
    EXPECT_GT(decided, 150);
    Orient3dSum none;
    EXPECT_EQ(none.sign(), 0);
    // A coordinate whose products could leave the normal range is refused, not summed wrongly.
    const double o[3] = {0, 0, 0}, x[3] = {1e-300, 0, 0}, y[3] = {0, 1, 0}, z[3] = {0, 0, 1};
    EXPECT_FALSE(none.add(x, y, z, o));
}

TEST(Predicates, ValuesAndConventions) {
    const double o[3] = {0, 0, 0}, x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, up[3] = {0, 0, 1}, down[3] = {0, 0, -1};
    EXPECT_EQ(orient2d(o, x, y), 1.0);
    EXPECT_EQ(orient2d(o, y, x), -1.0);
    EXPECT_EQ(orient2d(o, x, x), 0.0);
    EXPECT_GT(orient3d(o, x, y, down), 0);
    EXPECT_LT(orient3d(o, x, y, up), 0);
    EXPECT_EQ(orient3d(o, x, y, o), 0.0);
    // Ratios of returned values locate crossings: the plane z = 0 cuts up-down at its middle.
    const double s0 = orient3d(o, x, y, up), s1 = orient3d(o, x, y, down);
    EXPECT_EQ(s0 / (s0 - s1), 0.5);
    const double c[2] = {0.25, 0.25}, far[2] = {5, 5}, on[2] = {1, 1};
    EXPECT_GT(incircle(o, x, y, c), 0);
    EXPECT_LT(incircle(o, x, y, far), 0);
    EXPECT_EQ(incircle(o, x, y, on), 0.0);
}

}  // namespace
}  // namespace orvanta::core
