/*
 * Checks the kriging solvers against answers reached another way: a dense Eigen solve, hand-worked
 * cases, plain scalar loops, or an identity between two kinds of kriging. Seeded random samples
 * and a shared nested variogram feed most cases, and the solver's weights, estimate, variance and
 * multiplier are then compared with the reference. Dense comparisons allow a relative tolerance,
 * while tests of the packed factor, the kept factor and the paired covariances demand equal bits.
 * Failures are checked by their exact message, so rewording an error in the solvers breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "orvanta/estimation/block.hpp"
#include "orvanta/estimation/kriging_algebra.hpp"

namespace orvanta::estimation {
namespace {

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

constexpr double kKrigeNaN = std::numeric_limits<double>::quiet_NaN();

// The sills add up to 0.1 + 0.6 + 0.3 = 1. Passing false leaves the model isotropic, which a test
// needs when it works out lags itself as plain Euclidean distances.
Variogram nested(bool anisotropic = true) {
    std::optional<Anisotropy> a;
    if (anisotropic) a = Anisotropy::make(30, 10, 0, 1, 0.6, 0.3);
    return Variogram(0.1, {Structure{Model::of(ModelKind::Spherical), 0.6, 40}, Structure{Model::of(ModelKind::Exponential), 0.3, 120}}, a);
}

// Coordinates fall in 0 to 100 and values in 0 to 5, with no error variance set. The engine's
// sequence is fixed by the seed, but the standard leaves the distribution's mapping to the
// library, so tests should compare with computed references and not with literal numbers drawn
// from here.
SampleRecords random_samples(std::size_t n, std::uint64_t seed, double z_spread = 10) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 100), v(0, 5);
    SampleRecords s(n);
    for (auto& r : s) {
        r.x = u(rng);
        r.y = u(rng);
        // A spread of 0 makes every z exactly 0, which the drift tests use to get flat neighbours.
        // The draw still happens, so x, y and value stay the same for a given seed whatever the
        // spread.
        r.z = u(rng) * z_spread / 100;
        r.value = v(rng);
    }
    return s;
}

// Dense solve of the same bordered system with Eigen: covariances, error variances, p drift columns.
struct Brute {
    Eigen::VectorXd weights;
    // One multiplier per drift column, so it is empty for simple kriging and must not be indexed
    // there.
    Eigen::VectorXd mu;
    double estimate, variance;
};
// Solves K w + F mu = b with Fᵀ w = f0, where row i of `f` holds the drift terms of sample i and
// `f0` those of the target. With an empty `f0` the border vanishes and this becomes simple
// kriging, for which `simple` must also be set so that `mean` is used.
Brute brute_krige(const SampleRecords& nb, const Point3& t, const Variogram& v,
                  const std::vector<std::vector<double>>& f, const std::vector<double>& f0, double mean = 0,
                  bool simple = false) {
    const std::size_t n = nb.size(), p = f0.size();
    // Starting from zero matters: the p by p corner under the drift columns is never written and
    // has to stay 0.
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n + p, n + p);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(n + p);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) a(i, j) = v.covariance_between_points(nb[i].point(), nb[j].point());
        // The error variance goes on the diagonal alone. Two samples at one place therefore still
        // have different rows when one of them carries an error variance.
        a(i, i) += nb[i].error_variance;
        for (std::size_t k = 0; k < p; ++k) a(i, n + k) = a(n + k, i) = f[i][k];
        b[i] = v.covariance_between_points(nb[i].point(), t);
    }
    for (std::size_t k = 0; k < p; ++k) b[n + k] = f0[k];
    // The zero corner makes the bordered matrix indefinite, so a Cholesky solve would not do. Full
    // pivoting copes with zero diagonal entries.
    const Eigen::VectorXd s = a.fullPivLu().solve(b);
    Brute r;
    r.weights = s.head(n);
    r.mu = s.tail(p);
    double est = 0;
    for (std::size_t i = 0; i < n; ++i) est += s[i] * (nb[i].value - (simple ? mean : 0));
    r.estimate = est + (simple ? mean : 0);
    // The sign of mu follows from K w + F mu = b. For one sample and a constant drift, w = 1 and
    // mu = c - sill - e, so the variance is sill - c - mu = 2(sill - c) + e.
    r.variance = v.total_sill() - r.weights.dot(b.head(n)) - r.mu.dot(b.tail(p));
    return r;
}

// The tolerance is relative above 1 and absolute below it: with the default 1e-9, a reference of
// 100 allows 1e-7, while one of 0.001 still allows 1e-9. This keeps weights close to zero from
// failing on rounding.
void krige_expect_rel(double a, double b, double tol = 1e-9) {
    EXPECT_NEAR(a, b, tol * std::max(1.0, std::fabs(b))) << a << " vs " << b;
}

TEST(KrigePoint, MatchesDenseSolveForEveryKindAndSize) {
    const Variogram v = nested();
    // 64 is the largest system the small solver takes and 65 the first it declines, so the list
    // covers both solvers and the switch between them.
    for (std::size_t n : {1, 2, 7, 32, 64, 65, 120}) {
        auto nb = random_samples(n, n);
        nb[0].error_variance = 0.05;
        const Point3 t{50, 50, 5};
        for (const Kind& kind : {Kind::ordinary(), Kind::simple(2.0), Kind::indicator(2.5)}) {
            const auto r = krige_point(kind, t, nb, v);
            ASSERT_TRUE(r) << r.error().what();
            std::vector<std::vector<double>> f(n, std::vector<double>{1.0});
            std::vector<double> f0{1.0};
            // Simple kriging has no unbiasedness condition: empty rows and an empty target row
            // give p = 0 in the dense system.
            if (kind.tag == Kind::Tag::Simple) f.assign(n, {}), f0.clear();
            auto data = nb;
            // The reference solver knows nothing of thresholds, so the data are turned into 0 and
            // 1 before it runs. The threshold passed on as `mean` has no effect there, because
            // `simple` is false.
            if (kind.tag == Kind::Tag::Indicator)
                for (auto& s : data) s.value = indicator_of(s.value, 2.5);
            const Brute b = brute_krige(data, t, v, f, f0, kind.parameter, kind.tag == Kind::Tag::Simple);
            for (std::size_t i = 0; i < n; ++i) krige_expect_rel(r->weights[i], b.weights[i]);
            // The dense estimate can leave [0, 1] because kriging weights may be negative, so it
            // is clamped before it is compared with an indicator estimate.
            krige_expect_rel(r->estimate, kind.tag == Kind::Tag::Indicator ? std::clamp(b.estimate, 0.0, 1.0)
                                                                           : b.estimate);
            krige_expect_rel(r->variance, std::max(b.variance, 0.0));
            // The multiplier is read only for bordered kinds, since `b.mu` has no element for
            // simple kriging.
            krige_expect_rel(r->lagrange, kind.tag == Kind::Tag::Simple ? 0.0 : b.mu[0]);
            EXPECT_EQ(r->support_variance, v.total_sill());
            EXPECT_EQ(r->n_samples, n);
        }
    }
}

TEST(KrigePoint, HandWorkedCasesAndFailures) {
    const Variogram v = nested(false);
    EXPECT_STREQ(krige_point(Kind::ordinary(), {0, 0, 0}, {}, v).error().what(), "insufficient data: no samples");
    EXPECT_STREQ(krige_point(Kind::simple(1), {0, 0, 0}, {}, v).error().what(), "insufficient data: no samples");

    SampleRecord one;
    one.x = 10, one.value = 3.5, one.error_variance = 0.2;
    const auto r = krige_point(Kind::ordinary(), {0, 0, 0}, std::span(&one, 1), v).value();
    const double c = v.covariance_between_points(one.point(), {0, 0, 0});
    EXPECT_DOUBLE_EQ(r.weights[0], 1.0);
    EXPECT_EQ(r.estimate, 3.5);
    // With one sample the unbiasedness condition forces the weight to 1, and the first row, (sill
    // + 0.2) + mu = c, gives the multiplier directly.
    EXPECT_NEAR(r.lagrange, c - v.total_sill() - 0.2, 1e-12);
    EXPECT_NEAR(r.variance, 2 * (v.total_sill() - c) + 0.2, 1e-12);

    SampleRecord at;
    at.value = 7;
    const auto s = krige_point(Kind::simple(1), {0, 0, 0}, std::span(&at, 1), v).value();
    // The sample lies on the target, so its covariance with the target equals its own diagonal
    // entry. The weight is their quotient, 1, and no variance is left.
    EXPECT_DOUBLE_EQ(s.weights[0], 1.0);
    EXPECT_EQ(s.variance, 0.0);

    // Two samples at one place without error variance give equal rows, so the second pivot is 1 -
    // 1 = 0 and the factorisation stops at index 1. The variogram's nugget does not separate them,
    // since their covariance at lag zero is the full sill.
    SampleRecords twin(2, one);
    twin[0].error_variance = twin[1].error_variance = 0;
    EXPECT_STREQ(krige_point(Kind::ordinary(), {0, 0, 0}, twin, v).error().what(),
                 "singular kriging system: kriging matrix is not positive definite at sample 1 of 2 (duplicate "
                 "locations without a nugget, or a model not valid in 3D)");
    // An error variance on one twin lifts the second pivot from 0 to 0.1, which is enough for the
    // system to be solved.
    twin[1].error_variance = 0.1;
    EXPECT_TRUE(krige_point(Kind::ordinary(), {0, 0, 0}, twin, v));

    // 65 neighbours go to the LU solver, which reports a singular matrix in its own words.
    SampleRecords many = random_samples(65, 3);
    // Copying the sample before it keeps the count at 65 and makes the last two rows equal. With
    // no nugget and no error variance the matrix is then singular.
    many[64] = many[63];
    const Variogram pure_structure(0, {Structure{Model::of(ModelKind::Spherical), 1, 50}});
    EXPECT_STREQ(krige_point(Kind::ordinary(), {1, 2, 3}, many, pure_structure).error().what(),
                 "singular kriging system: kriging matrix not invertible");
    // A power structure always takes the general solver.
    const Variogram power(0.1, {Structure{Model::power(1.0), 0.01, 1}});
    const auto nb = random_samples(5, 9);
    // False here is the empty outer optional, meaning the small solver declined. A system that it
    // took and failed to solve would give a filled optional holding an error.
    EXPECT_FALSE(krige_point_small(Kind::ordinary(), {1, 2, 3}, nb, power));
    EXPECT_TRUE(krige_point(Kind::ordinary(), {1, 2, 3}, nb, power));

    // Indicator: equal to the threshold counts 1, NaN counts 0, the estimate stays in [0, 1].
    auto ind = random_samples(6, 4);
    ind[0].value = 2.0;
    ind[1].value = kKrigeNaN;
    const auto ir = krige_point(Kind::indicator(2.0), {50, 50, 5}, ind, v).value();
    double raw = 0;
    for (std::size_t i = 0; i < ind.size(); ++i) raw += ir.weights[i] * indicator_of(ind[i].value, 2.0);
    // The raw sum is rebuilt from the returned weights in sample order and compared exactly, so a
    // change in how the estimate is accumulated can fail here by one last bit.
    EXPECT_EQ(ir.estimate, std::clamp(raw, 0.0, 1.0));
    EXPECT_EQ(indicator_of(2.0, 2.0), 1.0);
    EXPECT_EQ(indicator_of(kKrigeNaN, 2.0), 0.0);

    // No offsets is a valid request that gives an empty list, unlike no neighbours, which is an
    // error for a point solve.
    const auto pairs = simple_kriging_at_points({50, 50, 5}, {}, nb, v).value();
    EXPECT_TRUE(pairs.empty());
}

// A kept factor serves the next system only when it is the same matrix: every answer through it equals
// a fresh solve's bit for bit, whether the factor was reused or made anew.
TEST(KrigePoint, KeptFactorGivesTheFreshSolveBitForBit) {
    // Samples and targets on whole numbers: target-relative lags are exact, so systems repeat.
    SampleRecords grid;
    for (int i = 0; i < 6; ++i) {
        SampleRecord r;
        r.x = 10.0 * i;
        r.y = 7.0 * (i % 3);
        r.z = 1.0 * (i % 2);
        r.value = 0.5 * i - 1;
        grid.push_back(r);
    }
    // Each variant changes one thing a kept factor depends on: an error variance, the order of the
    // neighbours, or a location. In `twin`, samples 2 and 3 coincide.
    SampleRecords nugget = grid, permuted = grid, twin = grid;
    nugget[2].error_variance = 0.05;
    std::swap(permuted[1], permuted[4]);
    twin[3] = twin[2];
    const Variogram iso = nested(false), aniso = nested(true);
    const Variogram bare(0, {Structure{Model::of(ModelKind::Spherical), 1, 60}});
    // Differs from `iso` in the first range alone, 45 against 40. Lags, count and error variances
    // stay equal, so a factor reused by comparing those and not the variogram would give wrong
    // weights here.
    const Variogram longer(0.1, {Structure{Model::of(ModelKind::Spherical), 0.6, 45},
                                 Structure{Model::of(ModelKind::Exponential), 0.3, 120}});
    struct Step {
        Point3 target;
        const SampleRecords* nb;
        const Variogram* v;
        Kind kind;
    };
    // The order matters, because each step meets the factor left by the one before. Steps 0 to 2
    // share one matrix across targets and kinds, and later steps change the error variance, the
    // order and the variogram in turn. The doubled sample without a nugget comes twice, so a
    // failed factorisation must not pass for a kept factor. The target with 1/3 can round its
    // relative lags differently, and the last step returns to whole numbers.
    const std::vector<Step> steps = {
        {{1, 2, 0}, &grid, &iso, Kind::simple(0.3)},     {{3, 5, 1}, &grid, &iso, Kind::simple(0.3)},
        {{8, 1, 0}, &grid, &iso, Kind::ordinary()},      {{8, 1, 0}, &nugget, &iso, Kind::ordinary()},
        {{9, 1, 0}, &nugget, &iso, Kind::ordinary()},    {{9, 1, 0}, &permuted, &iso, Kind::simple(0)},
        {{9, 1, 0}, &permuted, &longer, Kind::simple(0)}, {{9, 1, 0}, &permuted, &aniso, Kind::indicator(1)},
        {{4, 4, 0}, &permuted, &aniso, Kind::indicator(1)}, {{4, 4, 0}, &twin, &bare, Kind::simple(0)},
        {{4, 4, 0}, &twin, &bare, Kind::simple(0)},      {{4, 4, 0}, &grid, &bare, Kind::simple(0)},
        {{2.5, 1.0 / 3, 0.1}, &grid, &bare, Kind::simple(0)}, {{5, 2, 0}, &grid, &bare, Kind::simple(0)},
    };
    // Declared after the variograms, so it is destroyed before them, as its pointer to the last
    // variogram requires. One object serves the whole loop; a new one per step would never have
    // anything to reuse.
    SmallKrigingFactor kept;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE(k);
        const Step& s = steps[k];
        const auto fresh = krige_point(s.kind, s.target, *s.nb, *s.v);
        const auto reused = krige_point(s.kind, s.target, *s.nb, *s.v, &kept);
        // Both routes must agree on failure too, and a failed pair is compared by message because
        // there is no result to read.
        ASSERT_EQ(fresh.has_value(), reused.has_value());
        if (!fresh) {
            EXPECT_STREQ(fresh.error().what(), reused.error().what());
            continue;
        }
        // Comparing the bit patterns tells 0.0 from -0.0 and lets a NaN equal the same NaN,
        // neither of which a comparison of doubles does.
        const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
        ASSERT_EQ(fresh->weights.size(), reused->weights.size());
        for (std::size_t i = 0; i < fresh->weights.size(); ++i)
            EXPECT_EQ(bits(fresh->weights[i]), bits(reused->weights[i]));
        EXPECT_EQ(bits(fresh->estimate), bits(reused->estimate));
        EXPECT_EQ(bits(fresh->variance), bits(reused->variance));
        EXPECT_EQ(bits(fresh->lagrange), bits(reused->lagrange));
    }
}

// Results depend on the order of every sum in the factor and the solve: whatever rows are taken
// together, each entry subtracts its products one by one in column order, as a row alone would.
TEST(KrigePoint, FactorKeepsEachRowsOrderBitForBit) {
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    // Polynomial shapes take their covariances two lags at a time; the exponential one at a time.
    const Variogram models[] = {Variogram(0.05, {Structure{Model::of(ModelKind::Spherical), 0.6, 30},
                                                 Structure{Model::of(ModelKind::Cubic), 0.35, 70}}),
                                nested(false)};
    for (const Variogram& v : models) {
        // Sizes such as 3, 5, 17 and 33 leave rows over when rows are handled in twos, fours or
        // larger groups, and 64 fills the small solver.
        for (std::size_t n : {1, 2, 3, 4, 5, 8, 17, 33, 64}) {
            SCOPED_TRACE(n);
            auto nb = random_samples(n, 100 + n);
            nb[n / 2].error_variance = 0.02;
            const Point3 t{40, 55, 3};
            // `l` is the lower triangle stored row by row: three samples take 6 entries, and entry
            // (2, 1) lies at 2·3/2 + 1 = 4. `k` starts as the covariances with the target and ends
            // as the weights.
            std::vector<double> l(n * (n + 1) / 2), k(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Lags are built from coordinates relative to the target. (a - t) - (b - t) can
                // round differently from a - b, and one changed bit in a lag would defeat the
                // exact comparison.
                const Point3 ui = sub(nb[i].point(), t);
                for (std::size_t j = 0; j < i; ++j) {
                    const Point3 uj = sub(nb[j].point(), t);
                    const double dx = ui[0] - uj[0], dy = ui[1] - uj[1], dz = ui[2] - uj[2];
                    l[i * (i + 1) / 2 + j] = v.covariance_at_lag(std::sqrt(dx * dx + dy * dy + dz * dz));
                }
                l[i * (i + 1) / 2 + i] = nb[i].error_variance + v.total_sill();
                k[i] = v.covariance_at_lag(std::sqrt(ui[0] * ui[0] + ui[1] * ui[1] + ui[2] * ui[2]));
            }
            // A Cholesky factorisation in place, column by column. Column j needs the finished
            // columns before it, and its pivot must be rooted before the entries below are divided
            // by it. Each product is subtracted on its own; adding the products up first and
            // subtracting the total would round differently.
            for (std::size_t j = 0; j < n; ++j) {
                double* rj = l.data() + j * (j + 1) / 2;
                for (std::size_t m = 0; m < j; ++m) rj[j] -= rj[m] * rj[m];
                rj[j] = std::sqrt(rj[j]);
                for (std::size_t i = j + 1; i < n; ++i) {
                    double* ri = l.data() + i * (i + 1) / 2;
                    for (std::size_t m = 0; m < j; ++m) ri[j] -= ri[m] * rj[m];
                    ri[j] /= rj[j];
                }
            }
            const auto at = [&](std::size_t i, std::size_t j) { return l[i * (i + 1) / 2 + j]; };
            // Forward substitution, L y = k. It overwrites `k` from the top, so each row uses
            // entries that are already solved.
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t m = 0; m < i; ++m) k[i] -= at(i, m) * k[m];
                k[i] /= at(i, i);
            }
            // Back substitution, Lᵀ x = y, reading column i of L as row i of its transpose. The
            // test `i-- > 0` lets the unsigned index reach 0 without wrapping, and m still runs
            // upwards, since that order is part of what is compared.
            for (std::size_t i = n; i-- > 0;) {
                for (std::size_t m = i + 1; m < n; ++m) k[i] -= at(m, i) * k[m];
                k[i] /= at(i, i);
            }
            // Simple kriging returns the solution of this system with no correction for a
            // multiplier, so its weights can be compared directly with `k`.
            const auto r = krige_point(Kind::simple(0), t, nb, v);
            ASSERT_TRUE(r) << r.error().what();
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits(r->weights[i]), bits(k[i])) << i;
        }
    }
}

// Lags taken a pair at a time give the covariances of the one-lag evaluation bit for bit, whatever the
// model: at zero, at and past each range, for lags that are not numbers and for an odd count.
TEST(CovariancesOfLag2, EqualOneLagEvaluationBitForBit) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const auto st = [](ModelKind k, double sill, double range) { return Structure{Model::of(k), sill, range}; };
    const std::vector<Variogram> models = {
        Variogram(0, {st(ModelKind::Spherical, 1, 20)}),
        Variogram(0.1, {st(ModelKind::Spherical, 0.6, 15), st(ModelKind::Cubic, 0.25, 40),
                        st(ModelKind::PentaSpherical, 0.05, 7)}),
        Variogram(0.2, {st(ModelKind::Cubic, 0.8, 3)}, Anisotropy::make(30, 0, 0, 3, 1, 1)),
        // A range of zero is the smallest normal; an infinite one keeps every shape at 0.
        Variogram(0, {st(ModelKind::PentaSpherical, 1, 0), st(ModelKind::Spherical, 2, kInf)}),
        Variogram(0.3, {}),
        // Each shape alone, where the last bits of its terms reach the covariance.
        Variogram(0, {st(ModelKind::PentaSpherical, 1, 30)}), Variogram(0, {st(ModelKind::Cubic, 1, 35)}),
        // Shapes without a polynomial form, and more than four structures, go one lag at a time.
        Variogram(0, {st(ModelKind::Spherical, 0.2, 5), st(ModelKind::Spherical, 0.2, 10), st(ModelKind::Cubic, 0.2, 15),
                      st(ModelKind::Spherical, 0.2, 20), st(ModelKind::PentaSpherical, 0.2, 25)}),
        Variogram(0.05, {st(ModelKind::Spherical, 0.5, 10), st(ModelKind::Exponential, 0.5, 30)}),
        Variogram(0, {Structure{Model::power(1.5), 1, 10}}),
    };
    // These are squared lags: 9, 49, 225, 400 and 1600 are the squares of the ranges 3, 7, 15, 20
    // and 40 used above, with near neighbours such as 1599.99 and 400.0000000001. The root of -4
    // is NaN, and the root of -0.0 is -0.0.
    std::vector<double> lags = {0.0, -0.0, 1e-300, 0.25, 9.0, 49.0, 225.0, 400.0, 400.0000000001, 1599.99,
                                1600.0, 1e6, kInf, std::numeric_limits<double>::quiet_NaN(), -4.0};
    std::mt19937_64 rng(5);
    // Lags spread over every range, so that each shape meets many points inside it.
    std::uniform_real_distribution<double> u(0, 45);
    for (int i = 0; i < 400; ++i) {
        // Drawing the lag and then squaring it spreads the points evenly in distance. Drawing the
        // square itself would leave few points at short lags, inside the small ranges.
        const double h = u(rng);
        lags.push_back(h * h);
    }
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (std::size_t m = 0; m < models.size(); ++m) {
        SCOPED_TRACE(m);
        // The list holds 15 + 400 = 415 lags, so the counts are one odd, one even, and a single
        // lag with no partner at all.
        for (std::size_t n : {lags.size(), lags.size() - 1, std::size_t{1}}) {
            std::vector<double> out(n), in_place(lags.begin(), lags.begin() + static_cast<std::ptrdiff_t>(n));
            covariances_of_lag2(models[m], lags.data(), out.data(), n);
            // Input and output are the same array here, so a pair of lags must be read in full
            // before either result is written.
            covariances_of_lag2(models[m], in_place.data(), in_place.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const double want = models[m].covariance_at_lag(std::sqrt(lags[i]));
                EXPECT_EQ(bits(out[i]), bits(want)) << "lag2 " << lags[i];
                EXPECT_EQ(bits(in_place[i]), bits(want)) << "lag2 " << lags[i];
            }
        }
    }
}

TEST(KrigePoint, PureNuggetGivesEqualWeightsAndSimpleHasNoMultiplier) {
    const Variogram nugget(2.0, {});
    const auto nb = random_samples(8, 5);
    const auto r = krige_point(Kind::ordinary(), {50, 50, 5}, nb, nugget).value();
    // Distinct points have covariance 0 under a pure nugget, so the matrix is 2 on the diagonal
    // and the right-hand side is 0. Equal weights of 1/8 follow, mu = -2/8, and the variance is 2
    // + 2/8 = 2.25.
    for (double w : r.weights) EXPECT_NEAR(w, 1.0 / 8, 1e-15);
    EXPECT_NEAR(r.variance, 2.0 + 2.0 / 8, 1e-12);
}

TEST(DriftKriging, ConstantDriftIsOrdinaryAndPolynomialMatchesDense) {
    const Variogram v = nested();
    const auto nb = random_samples(20, 11);
    const Point3 t{40, 60, 3};
    const auto ok = krige_point(Kind::ordinary(), t, nb, v).value();
    const auto od = krige_point_with_drift(t, nb, ordinary_drift_rows(nb.size()), v).value();
    krige_expect_rel(od.estimate, ok.estimate, 1e-10);
    krige_expect_rel(od.variance, ok.variance, 1e-10);
    krige_expect_rel(od.lagrange, ok.lagrange, 1e-10);
    for (std::uint64_t degree : {1, 2}) {
        const auto pts = points_of(nb);
        const DriftRows d = build_polynomial_drift(pts, t, degree);
        // Degree 1 has the terms 1, x, y and z; degree 2 adds three squares and three cross
        // products, which makes 10.
        EXPECT_EQ(d.target.size(), degree == 1 ? 4u : 10u);
        const auto r = krige_point_with_drift(t, nb, d, v).value();
        const Brute b = brute_krige(nb, t, v, d.rows, d.target);
        for (std::size_t i = 0; i < nb.size(); ++i) krige_expect_rel(r.weights[i], b.weights[i]);
        krige_expect_rel(r.estimate, b.estimate);
        krige_expect_rel(r.variance, std::max(b.variance, 0.0));
        // With several drift columns the result still carries a single number: the multipliers
        // weighted by the target's drift terms, which is the amount they take off the variance.
        // For a constant drift it is the ordinary multiplier.
        krige_expect_rel(r.lagrange,
                         b.mu.dot(Eigen::Map<const Eigen::VectorXd>(d.target.data(), d.target.size())));
    }
    // Flat neighbours: no z terms. One neighbour: only the constant. Degree 5 acts as degree 2.
    auto flat = random_samples(6, 12, 0);
    EXPECT_EQ(build_polynomial_drift(points_of(flat), t, 1).target.size(), 3u);
    EXPECT_EQ(build_polynomial_drift(points_of(flat), t, 2).target.size(), 6u);
    EXPECT_EQ(build_polynomial_drift(points_of(std::span(nb).first(1)), t, 2).target, (std::vector<double>{1.0}));
    EXPECT_EQ(build_polynomial_drift(points_of(nb), t, 5).rows, build_polynomial_drift(points_of(nb), t, 2).rows);

    const auto two = std::span(nb).first(2);
    // Two samples cannot satisfy the conditions of a linear drift in three coordinates, so the
    // bordered matrix is singular whatever the variogram.
    EXPECT_STREQ(krige_point_with_drift(t, two, build_polynomial_drift(points_of(two), t, 1), v).error().what(),
                 "singular kriging system: UK/KED matrix not invertible");
    EXPECT_STREQ(krige_point_with_drift(t, two, ordinary_drift_rows(3), v).error().what(),
                 "invalid parameters: drift/sample length mismatch");
    // No neighbours and no drift rows agree in length, so the length check passes and the missing
    // samples are what is reported.
    EXPECT_STREQ(krige_point_with_drift(t, {}, ordinary_drift_rows(0), v).error().what(),
                 "insufficient data: no samples");
}

TEST(BayesianKriging, LimitsOfThePrior) {
    const Variogram v = nested();
    const auto nb = random_samples(15, 21);
    const Point3 t{30, 70, 4};
    const DriftRows d = build_polynomial_drift(points_of(nb), t, 1);
    const auto uk = krige_point_with_drift(t, nb, d, v).value();
    // The four entries match the drift terms 1, x, y and z. A prior variance of 1e12 is large but
    // finite, so the result only approaches universal kriging, and the tolerances below are wider
    // than elsewhere.
    const std::vector<double> mean(4, 0.5), vague(4, 1e12);
    const auto bk = bayesian_krige_point(t, nb, d, v, mean, vague).value();
    EXPECT_NEAR(bk.estimate, uk.estimate, 1e-6);
    EXPECT_NEAR(bk.variance, uk.variance, 1e-5);
    EXPECT_TRUE(std::isnan(bk.lagrange) && std::isnan(bk.support_variance));
    // An exact prior on every coefficient is simple kriging around the drift f0·m.
    const std::vector<double> exact(4, 0.0);
    const auto sk = bayesian_krige_point(t, nb, d, v, mean, exact).value();
    double drift_mean = 0;
    for (std::size_t k = 0; k < 4; ++k) drift_mean += d.target[k] * mean[k];
    // The prior mean drift is taken off each sample, the remainders are kriged around 0, and the
    // drift at the target is added back for the comparison.
    auto residuals = nb;
    for (std::size_t i = 0; i < nb.size(); ++i) {
        double m = 0;
        for (std::size_t k = 0; k < 4; ++k) m += d.rows[i][k] * mean[k];
        residuals[i].value -= m;
    }
    const auto simple = krige_point(Kind::simple(0), t, residuals, v).value();
    EXPECT_NEAR(sk.estimate, drift_mean + simple.estimate, 1e-9);

    auto flat = random_samples(6, 22, 0);
    const DriftRows fd = build_polynomial_drift(points_of(flat), t, 1);
    // Flat neighbours drop the z term, leaving three drift columns against a prior of four. The
    // prior must be sized from the drift rows actually built, not from the degree asked for.
    EXPECT_STREQ(bayesian_krige_point(t, flat, fd, v, mean, vague).error().what(),
                 "invalid parameters: Bayesian kriging needs a prior of the drift dimension");
    SampleRecords twin(3, nb[0]);
    // Samples 0 and 1 remain copies of one record. The prior has one entry for the one constant
    // drift column, so the dimension check passes and the failure comes from the matrix.
    twin[2] = nb[1];
    const Variogram no_nugget(0, {Structure{Model::of(ModelKind::Spherical), 1, 50}});
    EXPECT_STREQ(bayesian_krige_point(t, twin, ordinary_drift_rows(3), no_nugget, std::vector<double>{0.0},
                                      std::vector<double>{1.0})
                     .error()
                     .what(),
                 "singular kriging system: Bayesian C not invertible");
}

TEST(DualKriging, EqualsGlobalUniversalKriging) {
    const Variogram v = nested();
    const auto s = random_samples(40, 31);
    for (std::uint64_t degree : {0, 1, 2}) {
        // The model is fitted once and then serves all the targets, whereas the reference builds
        // and solves a whole system for each. The target at (120, -10, 0) lies outside the samples
        // and so checks extrapolation.
        const auto model = fit_dual_kriging(s, v, degree).value();
        for (const Point3& t : {Point3{10, 20, 3}, Point3{55, 45, 9}, Point3{120, -10, 0}}) {
            const DriftRows d = build_polynomial_drift(points_of(s), t, degree);
            const auto uk = krige_point_with_drift(t, s, d, v).value();
            krige_expect_rel(model.predict(t), uk.estimate);
        }
        // Exact at a sample without error variance.
        krige_expect_rel(model.predict(s[3].point()), s[3].value, 1e-10);
    }
    // With one sample the drift falls back to the constant although degree 2 is asked for.
    // Unbiasedness makes the only dual weight 0, so the prediction is the sample's value
    // everywhere.
    const auto one = fit_dual_kriging(std::span(s).first(1), v, 2).value();
    EXPECT_EQ(one.beta.size(), 1u);
    EXPECT_NEAR(one.predict({1, 2, 3}), s[0].value, 1e-12);
    const auto flat = random_samples(10, 32, 0);
    EXPECT_EQ(fit_dual_kriging(flat, v, 1).value().beta.size(), 3u);
    SampleRecords twin = {s[0], s[0], s[1]};
    const Variogram no_nugget(0, {Structure{Model::of(ModelKind::Spherical), 1, 50}});
    EXPECT_STREQ(fit_dual_kriging(twin, no_nugget, 0).error().what(), "singular kriging system: dual system not invertible");
    EXPECT_STREQ(fit_dual_kriging({}, v, 0).error().what(), "insufficient data: no samples");
}

TEST(DualKriging, RefusesSystemsLargerThanMemory) {
    // 400,000 samples would need a 1.28 TB matrix; the fit refuses it before allocating.
    SampleRecords s(400000);
    // Distinct locations make sure the refusal is about size and not about a singular matrix.
    for (std::size_t i = 0; i < s.size(); ++i) s[i].x = double(i);
    const auto r = fit_dual_kriging(s, nested(false), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EstimationError::Kind::InvalidParameters);
    // The extra row is the constant drift: 400001² entries of 8 bytes are about 1.28e12 bytes. The
    // text stops after the leading digits, so the rest of the message is not pinned down.
    EXPECT_NE(std::string(r.error().what()).find("dual kriging system of 400001 x 400001 entries needs 12800"),
              std::string::npos)
        << r.error().what();
}

TEST(FactorialKriging, ComponentSelection) {
    const Variogram v = nested(false);
    const auto nb = random_samples(12, 41);
    const Point3 t{50, 50, 5};
    // Indices count the variogram's structures from 0, and the separate flag adds the nugget, so
    // this selects the whole covariance.
    const std::vector<std::uint64_t> all{0, 1};
    const auto f = factorial_krige_point(t, nb, v, true, all).value();
    double wsum = 0;
    for (double w : f.weights) wsum += w;
    // The weights sum to 0 and not to 1, so a constant added to all the samples leaves the
    // component unchanged.
    EXPECT_NEAR(wsum, 0.0, 1e-12);
    // Against a dense solve with a zero in place of the unbiasedness 1.
    std::vector<std::vector<double>> ones(nb.size(), std::vector<double>{1.0});
    const Brute b = brute_krige(nb, t, v, ones, {0.0});
    for (std::size_t i = 0; i < nb.size(); ++i) krige_expect_rel(f.weights[i], b.weights[i]);
    // With nothing selected the right-hand side is 0 throughout, so the weights, estimate and
    // variance are exactly 0.
    const auto none = factorial_krige_point(t, nb, v, false, {}).value();
    EXPECT_EQ(none.estimate, 0.0);
    EXPECT_EQ(none.variance, 0.0);
    // The variogram has structures 0 and 1, so index 2 names none; it is ignored and is no error.
    const std::vector<std::uint64_t> beyond{0, 2};
    const std::vector<std::uint64_t> first{0};
    EXPECT_EQ(factorial_krige_point(t, nb, v, false, beyond).value().estimate,
              factorial_krige_point(t, nb, v, false, first).value().estimate);
    // The nugget alone at a sample location: only that sample's right-hand side is the nugget.
    const auto at = factorial_krige_point(nb[2].point(), nb, v, true, {}).value();
    EXPECT_TRUE(std::isnan(at.lagrange));
    EXPECT_NE(at.weights[2], 0.0);
}

TEST(BlockKriging, IdentitiesWithPointKriging) {
    const Variogram v = nested();
    const auto nb = random_samples(16, 51);
    const Point3 c{50, 50, 5};
    // One point per block: point kriging at the centre, variance less the nugget.
    const auto b1 = krige_block_method(c, {10, 10, 4}, {1, 1, 1}, nb, v).value();
    const auto p1 = krige_point(Kind::ordinary(), c, nb, v).value();
    krige_expect_rel(b1.estimate, p1.estimate);
    krige_expect_rel(b1.variance, p1.variance - v.nugget());
    krige_expect_rel(b1.support_variance, v.total_sill() - v.nugget());
    // A block estimate is the mean of the point estimates at its discretisation points.
    const Discretization disc{3, 2, 2};
    const auto pts = block_points(disc, c, {10, 8, 4});
    // The matrix is the same for all 12 points and the block's right-hand side is their mean, so
    // weights and estimate are means as well. The variance is not such a mean and is not compared.
    const auto blk = block_krige_point(Kind::ordinary(), pts, nb, v).value();
    double mean = 0;
    std::vector<double> wmean(nb.size(), 0.0);
    for (const Point3& p : pts) {
        const auto r = krige_point(Kind::ordinary(), p, nb, v).value();
        mean += r.estimate / pts.size();
        for (std::size_t i = 0; i < nb.size(); ++i) wmean[i] += r.weights[i] / pts.size();
    }
    krige_expect_rel(blk.estimate, mean);
    for (std::size_t i = 0; i < nb.size(); ++i) krige_expect_rel(blk.weights[i], wmean[i]);
    // Pure nugget: k̄ and B vanish.
    const Variogram nug(0.8, {});
    // The matrix is 0.8 on the diagonal and the right-hand side is 0, so the weights are 1/16 and
    // mu is -0.8/16 = -0.05. With no support variance left, the kriging variance is -mu = 0.05.
    const auto pn = block_krige_point(Kind::ordinary(), pts, nb, nug).value();
    for (double w : pn.weights) EXPECT_NEAR(w, 1.0 / 16, 1e-15);
    EXPECT_NEAR(pn.lagrange, -0.8 / 16, 1e-15);
    EXPECT_NEAR(pn.variance, 0.8 / 16, 1e-15);
    const auto sb = block_krige_point(Kind::simple(1.0), pts, nb, v).value();
    EXPECT_EQ(sb.lagrange, 0.0);
}

TEST(BlockKriging, DiscretisationPointsAndOffsets) {
    // A block 4 long in x around 10 runs from 8 to 12; two cells of length 2 have their centres at
    // 9 and 11.
    const auto pts = block_points({2, 2, 1}, {10, 20, 30}, {4, 2, 6});
    const std::vector<Point3> want = {{9, 19.5, 30}, {9, 20.5, 30}, {11, 19.5, 30}, {11, 20.5, 30}};
    EXPECT_EQ(pts, want);  // x outermost, z innermost
    const auto deep = block_points({2, 1, 3}, {0, 0, 0}, {2, 1, 3});
    const std::vector<Point3> deep_want = {{-0.5, 0, -1}, {-0.5, 0, 0}, {-0.5, 0, 1},
                                           {0.5, 0, -1},  {0.5, 0, 0},  {0.5, 0, 1}};
    EXPECT_EQ(deep, deep_want);
    // Each coordinate is (s / n) * 0.5 + (c - s * 0.5) + i * (s / n), evaluated in that order.
    const auto odd = block_points({3, 1, 1}, {0.1, 0, 0}, {0.7, 1, 1});
    const double step = 0.7 / 3.0, first = step * 0.5 + (0.1 - 0.7 * 0.5);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(odd[i][0], first + static_cast<double>(i) * step);
    const auto off = rotated_offsets({2, 3, 2}, {4, 6, 2}, {35, 20, 10});
    const auto flat = rotated_offsets({2, 3, 2}, {4, 6, 2}, {0, 0, 0});
    ASSERT_EQ(off.size(), 12u);
    for (std::size_t i = 0; i < off.size(); ++i) {
        // A rotation about the centre keeps each point's distance from it, so only lengths are
        // compared here. The directions of the rotated axes are not checked by this loop.
        const double a = std::hypot(off[i][0], off[i][1], off[i][2]);
        const double b = std::hypot(flat[i][0], flat[i][1], flat[i][2]);
        EXPECT_NEAR(a, b, 1e-12);
    }
    EXPECT_EQ(flat, block_points({2, 3, 2}, {0, 0, 0}, {4, 6, 2}));
    core::BlockGrid grid;
    grid.size = {4, 6, 2};
    grid.count = {3, 2, 1};
    grid.rotation = {35, 20, 10};
    // The table needs one row per block, 3·2·1 = 6. The offsets depend on the block size and
    // rotation, so the model must give exactly the ones computed from plain numbers.
    const auto model = core::BlockModel::new_regular(grid, core::empty_table(6));
    EXPECT_EQ(rotated_offsets({2, 3, 2}, model), off);
    EXPECT_STREQ(krige_block_method({0, 0, 0}, {1, 1, 1}, {0, 1, 1}, random_samples(3, 1), nested()).error().what(),
                 "invalid parameters: discretization must be positive");
    // 2^20 points along each axis make 2^60 per block. The request has to be refused by
    // arithmetic, before any attempt to build the points.
    EXPECT_STREQ(krige_block_method({0, 0, 0}, {1, 1, 1}, {1 << 20, 1 << 20, 1 << 20}, random_samples(3, 1), nested())
                     .error()
                     .what(),
                 "invalid parameters: a discretization of 1048576 x 1048576 x 1048576 points per block does not fit "
                 "in memory");
}

TEST(BlockKriging, EachVariogramWithAnOverride) {
    const auto nb = random_samples(10, 61);
    const std::vector<Variogram> vs = {nested(true), nested(false)};
    const auto plain = krige_with_each_variogram(Kind::ordinary(), {50, 50, 5}, std::nullopt, nb, vs, std::nullopt).value();
    ASSERT_EQ(plain.size(), 2u);
    // The outer optional says whether to override, the inner one what to put in place.
    // `std::in_place` builds an outer value holding an empty inner one, meaning no anisotropy; a
    // bare `std::nullopt` would mean no override, as in the call above.
    const auto iso = krige_with_each_variogram(Kind::ordinary(), {50, 50, 5}, std::nullopt, nb, vs,
                                               std::optional<std::optional<Anisotropy>>(std::in_place, std::nullopt))
                         .value();
    // The two variograms differ in their anisotropy alone, so once it is removed both must give
    // exactly the isotropic estimate.
    EXPECT_EQ(iso[0].estimate, plain[1].estimate);
    EXPECT_EQ(iso[1].estimate, plain[1].estimate);
}

}  // namespace
}  // namespace orvanta::estimation
