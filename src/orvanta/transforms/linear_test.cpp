/*
 * Checks the PCA and MAF fits, the maps they produce and their JSON forms against stored reference
 * values, small hand-sized inputs and plain loops written out in the tests. A typical test fits a
 * map, turns the rows into factors, measures the factors' covariance and maps them back, so a
 * fault in either direction shows up. Comparisons with reference numbers allow a tolerance, while
 * those between thread counts, list sizes or input layouts demand equal values, because there the
 * order of summation is part of the contract. Refusal tests compare the message too, which pins
 * the order of the checks when an input breaks several rules. Random inputs come from fixed-seed
 * generators inside the tests, so each run sees the same numbers.
 */
#include "orvanta/transforms/linear.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using testing::numbers;

Rows rows_of(const json::Value& v) { return json::read_row_matrix(v); }

// Members initialise in declaration order, so f must stay first: rows and weights are read out of
// it. Each test builds its own copy and may change it freely.
struct LinearDecorrelation {
    json::Value f = testing::load_fixture("decorrelation.json");
    Rows rows = rows_of(*f.find("rows"));
    std::vector<double> weights = numbers(f, "weights");
};

// A failed ASSERT_EQ leaves just this helper, and the calling test carries on. It protects the
// indexing of b by row; row widths are not compared, so b's rows must be at least as wide as a's.
void expect_rows_near(const Rows& a, const Rows& b, double tol) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < a[i].size(); ++j) EXPECT_NEAR(a[i][j], b[i][j], tol) << i << "," << j;
}

// Weighted mean and covariance of transformed rows.
MeanCovariance moments(const Rows& rows, std::optional<std::span<const double>> w) {
    return weighted_mean_covariance(rows, w);
}

// Runs each case through the whole cycle: fit, compare with the reference, check that the factors
// are uncorrelated, then invert. The weights used to measure the factors must be those of the fit,
// or their mean would not be 0.
TEST(Pca, MatchesPeersAndInverts) {
    LinearDecorrelation d;
    struct Case {
        bool weighted, standardize;
        const char *values, *components;
    };
    const Case cases[] = {{false, false, "sklearn_variance", "sklearn_components"},
                          {true, false, "weighted_eigenvalues", "weighted_components"},
                          {true, true, "standardized_eigenvalues", "standardized_components"}};
    for (const auto& c : cases) {
        std::optional<std::span<const double>> w;
        if (c.weighted) w = d.weights;
        const Pca p = fit_pca(d.rows, w, c.standardize);
        const auto want = numbers(d.f, c.values);
        const Rows comps = rows_of(*d.f.find(c.components));
        for (std::size_t k = 0; k < 4; ++k) {
            // The tolerance scales with the largest eigenvalue, which comes first, since rounding
            // error in a small eigenvalue follows the size of the whole matrix rather than its
            // own.
            EXPECT_NEAR(p.eigenvalues[k], want[k], 1e-10 * want[0]) << c.values;
            // scikit-learn picks its own signs; the eigh reference follows ours.
            const double sign = c.weighted ? 1.0 : std::copysign(1.0, p.components(k, 0) * comps[k][0]);
            // An eigenvector is defined up to its sign. If the first entries disagree, say −0.5
            // against 0.5, sign is −1 and flips the whole reference row; an error in a single
            // entry still shows.
            for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(p.components(k, j), sign * comps[k][j], 1e-10);
        }
        const Rows factors = linear_transform_rows(p.map, d.rows);
        const MeanCovariance m = moments(factors, w);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(m.mean[k], 0.0, 1e-10);
            // Off the diagonal the covariance must vanish and on it stand the eigenvalues, which
            // holds for the standardised case as well because its eigenvalues are the variances of
            // the factors built from scaled columns.
            for (std::size_t j = 0; j < 4; ++j)
                EXPECT_NEAR(m.covariance(j, k), j == k ? p.eigenvalues[k] : 0.0, 1e-10 * p.eigenvalues[0]);
        }
        expect_rows_near(linear_inverse_transform_rows(p.map, factors), d.rows, 1e-10);
    }
}

TEST(Pca, ForwardAndStandardisation) {
    LinearDecorrelation d;
    const Pca plain = fit_pca(d.rows, std::nullopt, false);
    // Without standardising, factor k is component k applied to the centred row, so the two
    // matrices must match exactly, with no tolerance.
    EXPECT_EQ(plain.map.forward, plain.components);
    const Pca scaled = fit_pca(d.rows, std::nullopt, true);
    const MeanCovariance mc = weighted_mean_covariance(d.rows, std::nullopt);
    // Standardising divides column j by its standard deviation before the rotation. The forward
    // matrix acts on unscaled centred rows, so that division has to be folded into its column j.
    // The variance here uses the total weight as divisor, the same convention as the fit.
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < 4; ++j)
            EXPECT_DOUBLE_EQ(scaled.map.forward(k, j), scaled.components(k, j) / std::sqrt(mc.covariance(j, j)));
    // Doubling the weights or making them all equal changes nothing.
    std::vector<double> twice = d.weights, ones(d.rows.size(), 3.0);
    // A row counts as its weight over the total, so a common factor cancels: weights 1, 1, 2 give
    // 1/4, 1/4, 1/2, and so do 2, 2, 4. With 3.0 everywhere each row counts 3/(3n) = 1/n, the
    // unweighted case.
    for (double& w : twice) w *= 2.0;
    const Pca a = fit_pca(d.rows, d.weights, false), b = fit_pca(d.rows, twice, false);
    const Pca e = fit_pca(d.rows, ones, false);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(a.eigenvalues[k], b.eigenvalues[k], 1e-12 * a.eigenvalues[0]);
        EXPECT_NEAR(e.eigenvalues[k], plain.eigenvalues[k], 1e-12 * a.eigenvalues[0]);
    }
}

TEST(Pca, SmallCases) {
    // Equal variances, positive correlation: first component (1/√2, 1/√2).
    const Rows two = {{0, 0}, {1, 1}, {2, 1}, {1, 2}};
    // Both means are 1, leaving deviations (−1,−1), (0,0), (1,0), (0,1). Each variance is 2/4 =
    // 0.5 and the covariance 1/4 = 0.25, so the eigenvalues are 0.75 and 0.25.
    const Pca p = fit_pca(two, std::nullopt, false);
    EXPECT_NEAR(p.components(0, 0), std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(p.components(0, 1), std::sqrt(0.5), 1e-15);
    // The second component is (1, −1)/√2 up to sign, so its entries tie in magnitude. This pins
    // how rounding leaves the tie: the last entry may not come out the smaller one.
    EXPECT_GE(std::abs(p.components(1, 1)), std::abs(p.components(1, 0)));
    // A constant variable: eigenvalue 0 without standardising, and a zero row and column with it.
    const Rows constant = {{1, 5}, {2, 5}, {4, 5}};
    // Standardising meets a standard deviation of 0 in the second column, where a plain division
    // would put infinities or NaN in the map. The column still survives the round trip, since its
    // deviations are 0 and the inverse adds back the mean of 5.
    for (bool standardize : {false, true}) {
        const Pca c = fit_pca(constant, std::nullopt, standardize);
        EXPECT_NEAR(c.eigenvalues[1], 0.0, 1e-15);
        for (double x : c.map.forward.data) EXPECT_TRUE(std::isfinite(x));
        expect_rows_near(linear_inverse_transform_rows(c.map, linear_transform_rows(c.map, constant)), constant,
                         1e-12);
    }
    // Mapping no rows gives no rows, whereas fitting needs at least two.
    EXPECT_TRUE(linear_transform_rows(p.map, Rows{}).empty());
    EXPECT_TRUE(linear_inverse_transform_rows(p.map, Rows{}).empty());
}

TEST(Pca, Refusals) {
    const double nan = std::nan(""), inf = INFINITY;
    // Three valid rows, so the cases that use them with bad weights can fail on the weights alone.
    const Rows good = {{1, 2}, {3, 5}, {4, 1}};
    struct Case {
        Rows rows;
        std::optional<std::vector<double>> weights;
        const char* message;
    };
    // The row holding a NaN beside a short row expects the ragged message, so shape is checked
    // before values. In the last case each entry squares to about 7.0e307, and the leading
    // eigenvalue of three equal columns is about 2.1e308, past the largest double of about
    // 1.8e308.
    const Case cases[] = {
        {{}, {}, "insufficient data: need ≥ 2 rows"},
        {{{1, 2}}, {}, "insufficient data: need ≥ 2 rows"},
        {{{1, 2}, {3}}, {}, "invalid parameters: ragged/empty rows"},
        {{{}, {}}, {}, "invalid parameters: ragged/empty rows"},
        {{{nan, 2}, {3}}, {}, "invalid parameters: ragged/empty rows"},
        {{{1, 2}, {3, nan}}, {}, "invalid parameters: non-finite value"},
        {good, std::vector<double>{1, 1}, "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"},
        {good, std::vector<double>{1, -1, 1}, "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"},
        {good, std::vector<double>{1, inf, 1}, "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"},
        {good, std::vector<double>{0, 0, 0}, "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"},
        // Entries so large that the covariance overflows.
        {{{1e200, 0}, {-1e200, 1}}, {}, "invalid parameters: non-finite covariance"},
        // Covariance entries of 7e307 hold, but three equal columns give one factor three times that.
        {{{8.3666e153, 8.3666e153, 8.3666e153}, {-8.3666e153, -8.3666e153, -8.3666e153}},
         {},
         "invalid parameters: non-finite covariance"},
    };
    for (const auto& c : cases)
        expect_error(
            [&] {
                std::optional<std::span<const double>> w;
                // The span points into the case's own vector, which outlives the call. Where a
                // case has no weights, w stays empty and the fit runs unweighted.
                if (c.weights) w = *c.weights;
                fit_pca(c.rows, w, false);
            },
            c.message);
    // Negative zero is not less than 0, so it passes as a zero weight; the other two rows then
    // count 1/3 and 2/3. A test on the sign bit would wrongly refuse it.
    const std::vector<double> signed_zero = {-0.0, 1.0, 2.0};
    EXPECT_NO_THROW(fit_pca(good, signed_zero, false));
}

TEST(Maf, MatchesNumpyPairs) {
    LinearDecorrelation d;
    const Rows xyz = rows_of(*d.f.find("coords"));
    std::vector<Point3> coords;
    for (const auto& p : xyz) coords.push_back({p[0], p[1], p[2]});
    const double lag = d.f.find("lag")->as_double(), tol = d.f.find("tolerance")->as_double();
    const Maf m = fit_maf(d.rows, coords, lag, tol);
    const auto gammas = numbers(d.f, "maf_gammas");
    const Rows forward = rows_of(*d.f.find("maf_forward"));
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(m.gammas[k], gammas[k], 1e-10);
        // Unlike the scikit-learn comparison, signs are not aligned here: the stored forward
        // matrix must match as it stands.
        for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(m.map.forward(k, j), forward[k][j], 1e-10);
    }
    const Rows factors = linear_transform_rows(m.map, d.rows);
    const MeanCovariance mc = weighted_mean_covariance(factors, std::nullopt);
    // MAF factors are whitened, so their covariance is the identity, where PCA factors keep their
    // eigenvalues as variances.
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(mc.covariance(j, k), j == k ? 1.0 : 0.0, 1e-10);
    expect_rows_near(linear_inverse_transform_rows(m.map, factors), d.rows, 1e-10);

    // Permuting samples and points together leaves the fit unchanged.
    Rows rrows(d.rows.rbegin(), d.rows.rend());
    // Reversal swaps i and j in each pair. That negates both differences in the product, so the
    // signs cancel, but the sums run in another order and may round differently, hence the
    // tolerance.
    std::vector<Point3> rcoords(coords.rbegin(), coords.rend());
    const Maf r = fit_maf(rrows, rcoords, lag, tol);
    for (std::size_t k = 0; k < 16; ++k) EXPECT_NEAR(r.map.forward.data[k], m.map.forward.data[k], 1e-10);
}

TEST(Maf, PairsAndRefusals) {
    // Lag 2, tolerance 1: samples 1 and 3 apart pair, 3.5 apart do not. With only the 3.5 gap, nothing pairs.
    const Rows rows = {{1, 0}, {0, 1}, {2, 3}, {5, 1}};
    // The band is 1 to 3. Of the separations 1, 4, 20, 3, 19 and 16, just 1 and 3 fall in it, both
    // exactly on its ends, so a band that left out its ends would find no pair and throw.
    const std::vector<Point3> line = {{{0, 0, 0}}, {{1, 0, 0}}, {{4, 0, 0}}, {{20, 0, 0}}};
    EXPECT_NO_THROW(fit_maf(rows, line, 2.0, 1.0));
    const std::vector<Point3> apart = {{{0, 0, 0}}, {{3.5, 0, 0}}, {{7, 0, 0}}, {{10.5, 0, 0}}};
    expect_error([&] { fit_maf(rows, apart, 2.0, 1.0); }, "insufficient data: no pairs at this lag");
    // Only coincident points are close: they pair when tolerance exceeds lag, never a sample with itself.
    const std::vector<Point3> twins = {{{0, 0, 0}}, {{0, 0, 0}}, {{50, 0, 0}}, {{50, 0, 0}}};
    // A separation of 0 is 1 away from the lag, within the tolerance of 2, so each set of twins
    // gives one pair. The points in singles have separation 0 with nothing but themselves, which
    // must not count.
    EXPECT_NO_THROW(fit_maf(rows, twins, 1.0, 2.0));
    const std::vector<Point3> singles = {{{0, 0, 0}}, {{50, 0, 0}}, {{100, 0, 0}}, {{150, 0, 0}}};
    expect_error([&] { fit_maf(rows, singles, 1.0, 2.0); }, "insufficient data: no pairs at this lag");

    std::vector<Point3> bad_z = line;
    bad_z[2][2] = std::nan("");
    // The second column is twice the first, so the covariance has rank one and cannot be whitened.
    // These rows go with valid points and a valid band, leaving singularity as the reason to
    // refuse.
    const Rows multiples = {{1, 2}, {2, 4}, {3, 6}, {5, 10}};
    expect_error([&] { fit_maf(rows, std::span(line).first(3), 2.0, 1.0); },
                 "invalid parameters: coords length mismatch");
    // The lag of 0 is invalid too, yet the message about coords is expected: coordinates are
    // checked before the lag and tolerance.
    expect_error([&] { fit_maf(rows, bad_z, 0.0, 1.0); }, "invalid parameters: coords must be finite");
    // Negative zero is not greater than 0 and NaN fails any ordering comparison, so both break the
    // rule. Infinity is greater than 0 and must be refused all the same.
    for (auto [lag, tol] : {std::pair{0.0, 1.0}, {2.0, -0.0}, {-1.0, 1.0}, {std::nan(""), 1.0}, {2.0, INFINITY}})
        expect_error([&, &lag = lag, &tol = tol] { fit_maf(rows, line, lag, tol); }, "invalid parameters: lag and tolerance must be > 0");
    expect_error([&] { fit_maf(multiples, line, 2.0, 1.0); }, "fitting failed: singular covariance");
}

// The pair sums equal the plain pass over every pair i < j in order, with the full d × d products, to the
// bit: over several blocks, on integer positions where separations fall exactly on the band's ends.
TEST(Maf, PairSumsAreThePlainPassOverEveryPair) {
    // A linear congruential generator whose unsigned arithmetic wraps modulo 2^64 by definition.
    // The top 53 bits times 2^-53 fit a double exactly and lie in [0, 1), so the sequence does not
    // hang on a library's distributions.
    std::uint64_t state = 5;
    const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    const std::size_t n = 9000;
    std::vector<Point3> coords(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Positions fall on a 60 × 60 × 6 lattice, where points may coincide. Moving each third
        // point along x mixes in separations that are not tied to the lattice.
        coords[i] = {std::floor(60.0 * next()), std::floor(60.0 * next()), std::floor(6.0 * next())};
        if (i % 3 == 0) coords[i][0] += next();
    }
    for (std::size_t d : {1, 4, 7}) {
        std::vector<double> z(n * d);
        for (double& v : z) v = next() - 0.5;
        const double lag = 3.0, tol = 1.0;
        std::vector<double> plain(d * d, 0.0), diff(d);
        std::size_t pairs = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) {
                const double dx = coords[i][0] - coords[j][0], dy = coords[i][1] - coords[j][1],
                             dz = coords[i][2] - coords[j][2];
                // With lag 3 and tolerance 1 the band is 2 to 4, ends included: a step of (2, 0,
                // 0) gives |2 − 3| = 1 and counts, as does (4, 0, 0).
                if (!(std::abs(std::sqrt(dx * dx + dy * dy + dz * dz) - lag) <= tol)) continue;
                for (std::size_t a = 0; a < d; ++a) diff[a] = z[i * d + a] - z[j * d + a];
                // Floating-point multiplication commutes exactly, so this table is symmetric to
                // the bit and it does not matter whether the tested matrix is stored by rows or by
                // columns.
                for (std::size_t b = 0; b < d; ++b)
                    for (std::size_t a = 0; a < d; ++a) plain[b * d + a] += diff[a] * diff[b];
                ++pairs;
            }
        // Listed all at once, and a few hundred at a time over many sweeps.
        for (std::size_t list : {std::size_t{1} << 23, std::size_t{300}})
            for (int threads : {1, 8}) {
                const LaggedPairSums s = testing::in_arena(
                    threads, [&] { return lagged_pair_sums(z.data(), d, coords, lag, tol, list); });
                EXPECT_EQ(s.pairs, pairs) << d;
                // No tolerance: adding the same terms in another order could change the last bits,
                // so equality shows that neither the threads nor the list limit alter the order of
                // summation.
                EXPECT_TRUE(s.sums.data == plain) << d << " on " << threads << ", list " << list;
            }
    }
}

// Fits and maps of more rows than one parallel block give the same bits on 1 and 8 threads.
TEST(Linear, SameBitsOnAnyThreadCount) {
    const std::size_t n = 9000;
    Rows rows(n, std::vector<double>(5));
    std::vector<Point3> coords(n);
    std::uint64_t state = 99;
    const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    for (std::size_t i = 0; i < n; ++i) {
        coords[i] = {100.0 * next(), 100.0 * next(), 10.0 * next()};
        // Columns must be filled from left to right, as each adds half of the one before. The
        // first follows the x coordinate, giving the MAF some spatial continuity, and the fresh
        // noise in each column keeps the covariance from being singular.
        for (std::size_t j = 0; j < 5; ++j) rows[i][j] = next() + (j ? 0.5 * rows[i][j - 1] : coords[i][0] / 50.0);
    }
    const auto run = [&] {
        const Pca p = fit_pca(rows, std::nullopt, true);
        const Maf m = fit_maf(rows, coords, 4.0, 2.0);
        return std::tuple{p.map.forward, p.eigenvalues, linear_transform_rows(p.map, rows), m.map.forward, m.gammas};
    };
    const auto one = testing::in_arena(1, run);
    const auto eight = testing::in_arena(8, run);
    EXPECT_TRUE(one == eight);
}

// Rows read in place from one block fit and map to the bits of the same rows as row vectors; the
// covariance is each entry's own sum in row order, which large offsets make sensitive to the order.
// The widths take every way a block's rows are read (one value, odd and even widths, the widest and one
// past it), and the row counts include blocks shorter than the distance rows are read ahead.
TEST(Linear, BlockRowsGiveTheBitsOfRowVectors) {
    std::uint64_t state = 7;
    const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    // Signed zeros and a constant column put the sums' starting +0 and their rounding to work.
    const auto fill = [&](std::size_t n, std::size_t d, bool constant) {
        // Values are stored row after row, as RowBlock reads them. With constant set, column 2 is
        // 3.0 throughout and has no variance; widths below 3 have no such column.
        std::vector<double> flat(n * d);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < d; ++j)
                flat[i * d + j] = constant && j == 2       ? 3.0
                                  : j == 1 && i % 7 == 0 ? -0.0
                                                         : 1e4 * static_cast<double>(j) + next() * (j + 1);
        return flat;
    };
    // row_kernels has loops for widths 2 to 16 and returns null for 1 and 17. At width 5 the pairs
    // start at columns 0, 2 and 3, so column 3 is computed twice. At width 10 rows are prefetched
    // 2048/80 = 25 ahead, so 30 rows prefetch for the first five and 2 rows not at all.
    const struct {
        std::size_t n, d;
    } shapes[] = {{5000, 1}, {5000, 2}, {3, 3},     {4999, 5}, {5000, 6},
                  {2, 10},   {30, 10},  {5001, 10}, {700, 16}, {700, 17}};
    for (const auto& [n, d] : shapes) {
        SCOPED_TRACE(::testing::Message() << n << " × " << d);
        const std::vector<double> flat = fill(n, d, true);
        std::vector<double> weights(n);
        for (double& w : weights) w = next();
        Rows rows(n);
        for (std::size_t i = 0; i < n; ++i) rows[i].assign(flat.begin() + i * d, flat.begin() + (i + 1) * d);
        // The block borrows flat's buffer, while rows holds copies of the same values; flat must
        // stay alive and unresized as long as the block is used.
        const RowBlock block{flat.data(), n, d};
        for (bool standardize : {false, true})
            for (bool weighted : {false, true}) {
                std::optional<std::span<const double>> w;
                if (weighted) w = std::span<const double>(weights);
                const Pca a = fit_pca(rows, w, standardize), b = fit_pca(block, w, standardize);
                EXPECT_TRUE(a.map.forward == b.map.forward && a.map.inverse == b.map.inverse &&
                            a.map.mean == b.map.mean && a.eigenvalues == b.eigenvalues && a.components == b.components);
                std::vector<double> out(n * d);
                linear_transform_into(b.map, block, out);
                const Rows expected = linear_transform_rows(a.map, rows);
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_TRUE(std::equal(expected[i].begin(), expected[i].end(), out.begin() + i * d)) << i;
                // The inverse is applied to the original rows rather than to factors. That is
                // enough here, since the two paths need to agree on any input, and out is simply
                // overwritten.
                linear_inverse_transform_into(b.map, block, out);
                const Rows back = linear_inverse_transform_rows(a.map, rows);
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_TRUE(std::equal(back[i].begin(), back[i].end(), out.begin() + i * d)) << i;
            }
    }

    const std::size_t n = 5000, d = 6;
    // No constant column this time: it would make the covariance singular, which fit_maf refuses.
    const std::vector<double> flat = fill(n, d, false);
    std::vector<double> weights(n);
    for (double& w : weights) w = next();
    std::vector<Point3> coords(n);
    for (auto& c : coords) c = {200.0 * next(), 200.0 * next(), 20.0 * next()};
    Rows rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i].assign(flat.begin() + i * d, flat.begin() + (i + 1) * d);
    const RowBlock block{flat.data(), n, d};

    const MeanCovariance mc = weighted_mean_covariance(rows, std::span<const double>(weights));
    double total = 0.0;
    for (double w : weights) total += w;
    for (std::size_t j = 0; j < d; ++j) {
        double m = 0.0;
        // Evaluation runs from the left, so the weight is divided by the total before it
        // multiplies the value. The reference has to round in that same order for EXPECT_EQ to
        // hold.
        for (std::size_t i = 0; i < n; ++i) m += weights[i] / total * rows[i][j];
        EXPECT_EQ(mc.mean[j], m);
    }
    for (std::size_t j = 0; j < d; ++j)
        for (std::size_t k = 0; k < d; ++k) {
            // The product groups as (w · deviation j) · deviation k, the grouping the covariance
            // kernel documents. Another grouping could differ in the last bit, so entries (j, k)
            // and (k, j) are each checked against their own sum.
            double c = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                c += weights[i] / total * (rows[i][j] - mc.mean[j]) * (rows[i][k] - mc.mean[k]);
            EXPECT_EQ(mc.covariance(j, k), c) << j << "," << k;
        }

    const Maf a = fit_maf(rows, coords, 6.0, 3.0), b = fit_maf(block, coords, 6.0, 3.0);
    EXPECT_TRUE(a.map.forward == b.map.forward && a.map.inverse == b.map.inverse && a.gammas == b.gammas);

    // The block path refuses in the order of the row path, wherever the value that is not finite lies.
    const double nan_row[] = {1, 2, NAN, 4};
    const double wrong[] = {1.0};
    for (const double bad : {NAN, INFINITY, -INFINITY})
        for (const std::size_t at : {std::size_t{0}, n * d / 2 + 1, n * d - 1}) {
            std::vector<double> spoiled = flat;
            spoiled[at] = bad;
            // A weight of 0 on the spoiled row, and weights whose sum overflows so that every row weighs
            // 0, still leave a value that is not finite in its column's mean.
            std::vector<double> zero_there = weights;
            // Integer division turns the flat position into its row. A zero weight cannot hide the
            // bad value, because 0 times NaN or infinity is NaN.
            zero_there[at / d] = 0.0;
            std::vector<double> overflowing(n, 1e308);
            expect_error([&] { fit_pca(RowBlock{spoiled.data(), n, d}, std::nullopt, false); },
                         "invalid parameters: non-finite value");
            for (const std::vector<double>* w : {&weights, &zero_there, &overflowing})
                expect_error([&] { fit_pca(RowBlock{spoiled.data(), n, d}, std::span<const double>(*w), false); },
                             "invalid parameters: non-finite value");
        }
    // Infinities of both signs in one column leave its sum not a number.
    std::vector<double> both = flat;
    // These are column 1 of the first two rows, where the running sum meets +∞ + −∞ = NaN.
    both[1] = INFINITY;
    both[d + 1] = -INFINITY;
    expect_error([&] { fit_pca(RowBlock{both.data(), n, d}, std::nullopt, true); },
                 "invalid parameters: non-finite value");
    expect_error([&] { fit_pca(RowBlock{flat.data(), 1, d}, std::nullopt, false); }, "insufficient data: need ≥ 2 rows");
    expect_error([&] { fit_pca(RowBlock{flat.data(), 4, 0}, std::nullopt, false); },
                 "invalid parameters: ragged/empty rows");
    // Both the value and the weight count are wrong, and the value is reported first. The next
    // check passes the same short weights with finite rows and gets the message about weights.
    expect_error([&] { fit_pca(RowBlock{nan_row, 2, 2}, std::span<const double>(wrong), false); },
                 "invalid parameters: non-finite value");
    expect_error([&] { fit_pca(block, std::span<const double>(wrong), false); },
                 "invalid parameters: weights must match rows, be ≥ 0 and sum > 0");
    expect_error([&] { fit_maf(block, std::span(coords).first(3), 6.0, 3.0); },
                 "invalid parameters: coords length mismatch");
}

// One variable whitens to z = (x − mean) / sd, so its one gamma is Σ (z_i − z_j)² / 2P over the pairs
// within lag ± tolerance, found here by looking at every pair. A few far samples make the pair cells
// grow past the lag, and points on a lattice put pairs exactly on the bounds of the band.
TEST(Maf, PairsAreEveryPairWithinTheBand) {
    std::vector<Point3> coords;
    Rows rows;
    for (int x = 0; x < 12; ++x)
        for (int y = 0; y < 12; ++y)
            for (int z = 0; z < 3; ++z) {
                coords.push_back({2.0 * x, 2.0 * y, 2.0 * z});
                rows.push_back({std::sin(0.3 * x + 0.7 * y) + 0.1 * z});
            }
    for (int k = 0; k < 4; ++k) {
        coords.push_back({1e7 * (k + 1), -3e6 * k, 0.5});
        rows.push_back({0.25 * k});
    }
    // Pairs closer than the extent by more than the range of the cell counts.
    for (int k = 0; k < 3; ++k) {
        // Near 0.5 neighbouring doubles lie about 1.1e-16 apart, so steps of 1e-14 survive
        // rounding and the three points stay distinct.
        coords.push_back({0.5, 0.5 + 1e-14 * k, 0.5});
        rows.push_back({0.1 * k - 0.3});
    }
    // The bands run from 2 to 6, 2 to 4, 1.5 to 2.5, 0 to 2e8 and 0.9e-14 to 1.1e-14. The fourth
    // takes in all pairs, even the far samples; the last finds just the neighbouring steps among
    // the three close points.
    for (auto [lag, tol] : {std::pair{4.0, 2.0}, {3.0, 1.0}, {2.0, 0.5}, {1e8, 1e8}, {1e-14, 1e-15}}) {
        const Maf m = fit_maf(rows, coords, lag, tol);
        const std::size_t n = rows.size();
        double mean = 0.0, var = 0.0;
        for (const auto& r : rows) mean += r[0] / static_cast<double>(n);
        // The divisor is n, matching the fit's covariance; dividing by n − 1 would shift the
        // expected gamma by far more than the tolerance.
        for (const auto& r : rows) var += (r[0] - mean) * (r[0] - mean) / static_cast<double>(n);
        double sum = 0.0;
        std::size_t pairs = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) {
                const double dx = coords[i][0] - coords[j][0], dy = coords[i][1] - coords[j][1],
                             dz = coords[i][2] - coords[j][2];
                if (!(std::abs(std::sqrt(dx * dx + dy * dy + dz * dz) - lag) <= tol)) continue;
                sum += (rows[i][0] - rows[j][0]) * (rows[i][0] - rows[j][0]);
                ++pairs;
            }
        // Stops before the division by the pair count below, which would otherwise be by 0.
        ASSERT_GT(pairs, 0u);
        EXPECT_NEAR(m.gammas[0], sum / var / (2.0 * static_cast<double>(pairs)), 1e-12 * m.gammas[0]) << lag;
    }
}

TEST(LinearForms, RoundTripAndChecks) {
    LinearDecorrelation d;
    const Pca p = fit_pca(d.rows, d.weights, true);
    std::string text;
    json::Writer w(text);
    write_pca(p, w);
    const Pca back = read_pca(json::parse(text));
    // Exact equality means the written text must carry enough digits for each double to be read
    // back unchanged.
    EXPECT_EQ(back.map.forward, p.map.forward);
    EXPECT_EQ(back.map.mean, p.map.mean);
    EXPECT_EQ(back.eigenvalues, p.eigenvalues);
    EXPECT_EQ(back.components, p.components);

    // The gammas are made up and the map is borrowed from the PCA, which is enough to test the
    // form, as nothing here needs a fitted MAF.
    const Maf m{p.map, {0.1, 0.2, 0.3, 0.4}};
    text.clear();
    json::Writer w2(text);
    write_maf(m, w2);
    EXPECT_EQ(read_maf(json::parse(text)).gammas, m.gammas);

    // Catches JsonError alone, so another kind of exception escapes and fails the test. Input
    // accepted by mistake yields "no error", which then shows up in the comparison.
    auto message = [](auto read, const std::string& s) -> std::string {
        try {
            read(json::parse(s));
        } catch (const json::JsonError& e) {
            return e.message();
        }
        return "no error";
    };
    EXPECT_EQ(message(read_linear, "[[[0],1,null],[[1],1,1]]"),
              "invalid length 2, expected struct Linear with 3 elements");
    // The mean has two values, so the map is taken to have 2 variables and its 1 × 1 matrices are
    // refused.
    EXPECT_EQ(message(read_linear, "[[[0,0],2,null],[[1],1,1],[[1],1,1]]"), "map matrices must be 2 × 2");
    // The PCA is given as an object with named keys while its map inside is a positional array, so
    // both spellings are read. The eigenvalue list is empty where the map has one variable.
    EXPECT_EQ(message(read_pca, R"({"map":[[[0],1,null],[[1],1,1],[[1],1,1]],"eigenvalues":[],"components":[[1],1,1]})"),
              "eigenvalues and components must match the map's 1 variables");
    EXPECT_EQ(message(read_maf, "[[[[0],1,null],[[1],1,1],[[1],1,1]]]"), "invalid length 1, expected struct Maf with 2 elements");
}

}  // namespace
}  // namespace orvanta::transforms
