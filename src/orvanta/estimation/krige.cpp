/*
 * Estimates a value at a target point from neighbouring samples by kriging, together with its
 * variance and Lagrange multiplier. krige_point tries the small path first, which factors a packed
 * covariance matrix by Cholesky in fixed arrays; that path returns nullopt for systems it does not
 * take, and a general LU solve then handles them. A caller may pass a SmallKrigingFactor through
 * successive calls, and the factor is used again while sample lags, error variances and variogram
 * stay the same. Where SSE2 does the scalar arithmetic, covariances and factor rows are worked two
 * at a time in the scalar order of operations, so the bits do not change.
 */
#include "orvanta/estimation/krige.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "orvanta/estimation/dense.hpp"

// Pairs of doubles only where the scalar code does its arithmetic in SSE2 too (not in the x87's wider
// registers, as 32-bit builds may), so that both give the same bits.
#if defined(__SSE2__) && defined(__SSE2_MATH__)
#define ORVANTA_KRIGE_PAIRS 1
#include <emmintrin.h>
#endif

namespace orvanta::estimation {

namespace {

// Weights and samples are matched by index, so both must be in the same order.
double estimate_of(const Kind& kind, std::span<const double> w, std::span<const SampleRecord> nb) {
    double s = 0.0;
    switch (kind.tag) {
        case Kind::Tag::Ordinary:
            for (std::size_t i = 0; i < nb.size(); ++i) s += w[i] * nb[i].value;
            return s;
        case Kind::Tag::Simple:
            // The parameter is the known mean: weights act on the departures from it, and what
            // they leave out falls back to the mean. With mean 10, one value 14 and weight 0.5 the
            // estimate is 12.
            for (std::size_t i = 0; i < nb.size(); ++i) s += w[i] * (nb[i].value - kind.parameter);
            return kind.parameter + s;
        case Kind::Tag::Indicator:
            for (std::size_t i = 0; i < nb.size(); ++i) s += w[i] * indicator_of(nb[i].value, kind.parameter);
            // Weights can be negative or exceed 1, so the sum can leave the range of a
            // probability: weights 1.2 and -0.2 on indicators 1 and 0 give 1.2, returned as 1.
            return std::clamp(s, 0.0, 1.0);
    }
    return s;
}

// Builds the full matrix and solves it by LU, which copes with the bordered system: its zero
// corner makes it indefinite, so Cholesky would not do.
Expected<KrigingResult> krige_point_general(const Kind& kind, const Point3& target,
                                            std::span<const SampleRecord> nb, const Variogram& v) {
    const std::size_t n = nb.size();
    if (n == 0) return EstimationError::insufficient_data("no samples");
    const std::size_t m = kind.bordered() ? n + 1 : n;
    // The size is checked before the matrix is allocated, as its storage grows with the square of
    // m.
    if (auto e = dense_size_error(m, "kriging matrix")) return std::move(*e);
    DenseMatrix a(m);
    std::vector<double> b(m, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const Point3 pi = nb[i].point();
        for (std::size_t j = 0; j < n; ++j) a(i, j) = v.covariance_between_points(pi, nb[j].point());
        // Measurement error belongs to a single sample, so it goes on the diagonal only and not
        // into the right-hand side. A sample at the target is therefore smoothed, not reproduced,
        // when its error variance is positive.
        a(i, i) += nb[i].error_variance;
        b[i] = v.covariance_between_points(pi, target);
    }
    if (kind.bordered()) {
        // The last row reads sum of weights = 1, and the last column adds the multiplier to every
        // sample's equation.
        for (std::size_t i = 0; i < n; ++i) a(n, i) = a(i, n) = 1.0;
        a(n, n) = 0.0;
        b[n] = 1.0;
    }
    // The solve overwrites its argument, while b is still needed for the variance below.
    std::vector<double> s = b;
    LuFactors lu;
    if (!lu.factor(std::move(a))) return EstimationError::singular_system("kriging matrix not invertible");
    lu.solve(s);
    KrigingResult r;
    r.weights.assign(s.begin(), s.begin() + n);
    const double mu = kind.bordered() ? s[n] : 0.0;
    r.estimate = estimate_of(kind, r.weights, nb);
    double wb = 0.0;
    for (std::size_t i = 0; i < n; ++i) wb += r.weights[i] * b[i];
    const double c0 = v.total_sill();
    // The multiplier is subtracted because the equations were written as covariances times weights
    // plus mu = b; changing the sign of the border would change it here too.
    r.variance = clamp_variance(c0 - wb - mu);
    r.n_samples = n;
    r.lagrange = mu;
    r.support_variance = c0;
    return r;
}

}  // namespace

// Solves L L^T x = b in place, given the lower triangle packed by rows: row i starts at i * (i +
// 1) / 2 and ends with its diagonal, which must not be zero. The first loop solves with L, the
// second with its transpose from the last row up.
void solve_packed_cholesky(std::size_t n, const double* l, double* b) {
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = l + i * (i + 1) / 2;
        double s = b[i];
        for (std::size_t m = 0; m < i; ++m) s -= row[m] * b[m];
        b[i] = s / row[i];
    }
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        // Down column i: entry (k, i) sits k + 1 places after entry (k - 1, i).
        std::size_t at = (i + 1) * (i + 2) / 2 + i;
        // For n = 3 and i = 0 the walk starts at slot 1, entry (1, 0), and then moves 2 places to
        // slot 3, entry (2, 0).
        for (std::size_t k = i + 1; k < n; ++k) {
            s -= l[at] * b[k];
            at += k + 1;
        }
        b[i] = s / l[i * (i + 1) / 2 + i];
    }
}

// Turns simple kriging weights into ordinary ones without solving a bordered system. From C w + mu
// 1 = k follows w = C^-1 k - mu C^-1 1, where `simple` is the first term and `a` is C^-1 1.
std::vector<double> ordinary_weights_from_simple(std::span<const double> simple, std::span<const double> a,
                                                 double mu) {
    std::vector<double> w(simple.size());
    for (std::size_t i = 0; i < simple.size(); ++i) w[i] = simple[i] - mu * a[i];
    return w;
}

namespace {

using variogram::ModelKind;

#if defined(ORVANTA_KRIGE_PAIRS)
// A structure of a polynomial shape with its numbers in both lanes.
struct PolynomialStructure {
    ModelKind kind;
    __m128d sill, range;
};

// Model::unit_shape of a polynomial shape on two values of x at once: each lane takes the scalar
// form's operations in its order, so that it gives the same doubles.
inline __m128d polynomial_shape_pair(ModelKind kind, __m128d x) {
    auto k = [](double c) { return _mm_set1_pd(c); };
    __m128d p;
    switch (kind) {
        case ModelKind::Spherical: {
            const __m128d x3 = _mm_mul_pd(_mm_mul_pd(x, x), x);
            p = _mm_sub_pd(_mm_mul_pd(k(1.5), x), _mm_mul_pd(k(0.5), x3));
            break;
        }
        case ModelKind::Cubic: {
            const __m128d x2 = _mm_mul_pd(x, x), x3 = _mm_mul_pd(x2, x), x5 = _mm_mul_pd(x3, x2),
                          x7 = _mm_mul_pd(x5, x2);
            // The terms are summed from left to right as ((7x^2 - 8.75x^3) + 3.5x^5) - 0.75x^7.
            // Regrouping them would round differently from the scalar form.
            p = _mm_sub_pd(_mm_add_pd(_mm_sub_pd(_mm_mul_pd(k(7.0), x2), _mm_mul_pd(k(8.75), x3)),
                                      _mm_mul_pd(k(3.5), x5)),
                           _mm_mul_pd(k(0.75), x7));
            break;
        }
        default: {  // PentaSpherical
            // x5 is built as (x3 * x) * x here, but as x3 * x2 in the cubic; the two can differ in
            // the last bit, so they must not be merged.
            const __m128d x3 = _mm_mul_pd(_mm_mul_pd(x, x), x), x5 = _mm_mul_pd(_mm_mul_pd(x3, x), x);
            p = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(k(1.875), x), _mm_mul_pd(k(1.25), x3)), _mm_mul_pd(k(0.375), x5));
            break;
        }
    }
    // At and past the range (an infinite x too) the shape is 1.
    const __m128d past = _mm_cmpge_pd(x, k(1.0));
    // Selects by bit mask rather than by arithmetic: for an infinite x the polynomial is NaN, and
    // masking removes its bits where a multiplication by 0 would keep the NaN.
    return _mm_or_pd(_mm_and_pd(past, k(1.0)), _mm_andnot_pd(past, p));
}
#endif

}  // namespace

// A model of up to four polynomial shapes takes two lags at a time (square roots and divisions are
// most of a lag's cost).
void covariances_of_lag2(const Variogram& v, const double* l2, double* out, std::size_t n) {
    // Input and output may be the same array, as krige_point_small relies on: each lag is read
    // before its own slot is written.
    std::size_t i = 0;
#if defined(ORVANTA_KRIGE_PAIRS)
    std::array<PolynomialStructure, 4> parts;
    const std::size_t count = v.structures().size();
    // Testing the count first keeps the loop below from writing past the four slots. The first
    // structure of another shape ends the loop and leaves all lags to the scalar code.
    bool polynomial = count <= parts.size();
    for (std::size_t s = 0; s < count && polynomial; ++s) {
        const variogram::Structure& st = v.structures()[s];
        const ModelKind kind = st.model.kind;
        polynomial = kind == ModelKind::Spherical || kind == ModelKind::Cubic || kind == ModelKind::PentaSpherical;
        // Written so that a NaN range fails the comparison and also becomes kMinRange.
        const double r = st.range > variogram::kMinRange ? st.range : variogram::kMinRange;
        parts[s] = {kind, _mm_set1_pd(st.sill), _mm_set1_pd(r)};
    }
    if (polynomial) {
        const __m128d total = _mm_set1_pd(v.total_sill()), nugget = _mm_set1_pd(v.nugget());
        for (; i + 2 <= n; i += 2) {
            const __m128d h = _mm_sqrt_pd(_mm_loadu_pd(l2 + i));
            // Starting from -0.0 leaves the first term's bits untouched, since -0.0 + x is x even
            // for x = -0.0; +0.0 would lose that sign.
            __m128d s = _mm_set1_pd(-0.0);
            for (std::size_t k = 0; k < count; ++k)
                s = _mm_add_pd(s, _mm_mul_pd(parts[k].sill, polynomial_shape_pair(parts[k].kind,
                                                                                   _mm_div_pd(h, parts[k].range))));
            // A lag that is not positive (NaN too) has the total sill.
            const __m128d positive = _mm_cmpgt_pd(h, _mm_setzero_pd());
            const __m128d c = _mm_sub_pd(total, _mm_add_pd(nugget, s));
            _mm_storeu_pd(out + i, _mm_or_pd(_mm_and_pd(positive, c), _mm_andnot_pd(positive, total)));
        }
    }
#endif
    // Takes the odd lag left over by the pairs, or all of them when the pair loop did not run.
    for (; i < n; ++i) out[i] = v.covariance_at_lag(std::sqrt(l2[i]));
}

namespace {

// The weights, estimate and variance of a small system from its factor `l` and covariances `k`.
Expected<KrigingResult> solve_small(const Kind& kind, std::span<const SampleRecord> nb, const Variogram& v,
                                    std::size_t n, const double* l,
                                    const std::array<double, kSmallKrigingCapacity>& k) {
    const double c0 = v.total_sill();
    // Only the first n entries are ever set or read.
    std::array<double, kSmallKrigingCapacity> lambda, ones;
    std::copy_n(k.begin(), n, lambda.begin());
    solve_packed_cholesky(n, l, lambda.data());
    KrigingResult r;
    double mu = 0.0;
    if (kind.bordered()) {
        std::fill_n(ones.begin(), n, 1.0);
        solve_packed_cholesky(n, l, ones.data());
        double sl = 0.0, sa = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sl += lambda[i];
            sa += ones[i];
        }
        // Choosing mu this way makes the corrected weights sum to 1. For one sample with C = 1 and
        // k = 0.5, lambda is 0.5, the solved ones are 1 and mu is -0.5, so the weight becomes 0.5
        // + 0.5 = 1. The divisor is positive in exact arithmetic because C is positive definite.
        mu = (sl - 1.0) / sa;
        r.weights = ordinary_weights_from_simple(std::span<const double>(lambda.data(), n),
                                                 std::span<const double>(ones.data(), n), mu);
    } else {
        r.weights.assign(lambda.begin(), lambda.begin() + n);
    }
    r.estimate = estimate_of(kind, r.weights, nb);
    double wk = 0.0;
    for (std::size_t i = 0; i < n; ++i) wk += r.weights[i] * k[i];
    r.variance = clamp_variance(c0 - wk - mu);
    r.n_samples = n;
    r.lagrange = mu;
    r.support_variance = c0;
    return Expected<KrigingResult>(std::move(r));
}

}  // namespace

// nullopt means that the system is not for this path (no samples, too many, or no finite sill),
// while an error inside the result means it was tried and found singular.
std::optional<Expected<KrigingResult>> krige_point_small(const Kind& kind, const Point3& target,
                                                         std::span<const SampleRecord> nb, const Variogram& v,
                                                         SmallKrigingFactor* kept) {
    const std::size_t n = nb.size();
    if (n == 0 || n > kSmallKrigingCapacity || !v.has_finite_sill()) return std::nullopt;
    std::array<Point3, kSmallKrigingCapacity> u;
    std::array<double, SmallKrigingFactor::kPacked> own;
    std::array<double, kSmallKrigingCapacity> k;
    const Matrix3 s = v.anisotropy() ? v.anisotropy()->scaled_rotation() : kIdentity3;
    // Coordinates are taken relative to the target and transformed once, after which each
    // anisotropic squared lag is a plain squared distance.
    for (std::size_t i = 0; i < n; ++i) u[i] = mat_vec(s, sub(nb[i].point(), target));
    const double c0 = v.total_sill();
    const std::size_t packed = n * (n + 1) / 2;
    // The system's lags first, in the factor's own slots when nothing is kept; its covariances replace them.
    double* lags = own.data();
    for (std::size_t i = 0; i < n; ++i) {
        double* row = lags + i * (i + 1) / 2;
        for (std::size_t j = 0; j < i; ++j) {
            const double dx = u[i][0] - u[j][0], dy = u[i][1] - u[j][1], dz = u[i][2] - u[j][2];
            row[j] = dx * dx + dy * dy + dz * dz;
        }
        // The diagonal carries the error variance instead of its zero lag, so that the comparison
        // with a kept factor also notices a changed error variance.
        row[i] = nb[i].error_variance;
        k[i] = u[i][0] * u[i][0] + u[i][1] * u[i][1] + u[i][2] * u[i][2];
    }
    covariances_of_lag2(v, k.data(), k.data(), n);
    double* l = own.data();
    if (kept) {
        l = kept->factor_.data();
        // The target plays no direct part here, as it enters only through k. Lags are compared bit
        // for bit, so a reused factor is the one a new run would give. The variogram is recognised
        // by its address, so the object must stay unchanged while calls share a factor.
        if (kept->n_ == n && kept->variogram_ == &v &&
            std::memcmp(kept->lags_.data(), lags, packed * sizeof(double)) == 0) {
            return solve_small(kind, nb, v, n, l, k);
        }
        // Marks the kept factor as void before its storage is overwritten. If the factoring fails
        // below, a later call cannot match it, since n is at least 1 there.
        kept->n_ = 0;
        std::copy_n(lags, packed, kept->lags_.data());
    }
    // Every packed entry at once, the diagonal's error variances too, which are then put right.
    covariances_of_lag2(v, lags, l, packed);
    // Reads the error variance from the sample again, because the slot that held it has just been
    // passed through the covariance as if it were a lag.
    for (std::size_t i = 0; i < n; ++i) l[i * (i + 1) / 2 + i] = nb[i].error_variance + c0;
    // Factors column by column: column j needs the finished columns before it, in its own row and
    // in every row below.
    for (std::size_t j = 0; j < n; ++j) {
        double* rj = l + j * (j + 1) / 2;
        double p = rj[j];
        for (std::size_t m = 0; m < j; ++m) p -= rj[m] * rj[m];
        // The limit scales with the sill, so the units of the data do not matter. Two samples at
        // one place with C all 1 leave a second pivot of 1 - 1 = 0 and fail; error variances of
        // 0.1 give 1.1 - 1 / 1.1, about 0.19, and pass. NaN needs its own test because it fails
        // every comparison.
        if (std::isnan(p) || p <= 1e-12 * c0)
            return Expected<KrigingResult>(EstimationError::singular_system(
                "kriging matrix is not positive definite at sample " + std::to_string(j) + " of " +
                std::to_string(n) + " (duplicate locations without a nugget, or a model not valid in 3D)"));
        const double d = std::sqrt(p);
        rj[j] = d;
        std::size_t i = j + 1;
#if defined(ORVANTA_KRIGE_PAIRS)
        // Two rows at a time, one per lane: each row's own sum in its own order, as below.
        for (; i + 2 <= n; i += 2) {
            double* ra = l + i * (i + 1) / 2;
            // Row i holds i + 1 entries, so the next row starts right after them. The low lane
            // belongs to row i and the high lane to row i + 1, which the two stores at the end
            // depend on.
            double* rb = ra + i + 1;
            __m128d t = _mm_set_pd(rb[j], ra[j]);
            for (std::size_t m = 0; m < j; ++m)
                t = _mm_sub_pd(t, _mm_mul_pd(_mm_set_pd(rb[m], ra[m]), _mm_set1_pd(rj[m])));
            t = _mm_div_pd(t, _mm_set1_pd(d));
            _mm_storel_pd(ra + j, t);
            _mm_storeh_pd(rb + j, t);
        }
#endif
        for (; i < n; ++i) {
            double* ri = l + i * (i + 1) / 2;
            double t = ri[j];
            for (std::size_t m = 0; m < j; ++m) t -= ri[m] * rj[m];
            ri[j] = t / d;
        }
    }
    // Only a completed factor is labelled with its size and variogram, which makes it eligible for
    // reuse.
    if (kept) {
        kept->n_ = n;
        kept->variogram_ = &v;
    }
    return solve_small(kind, nb, v, n, l, k);
}

Expected<KrigingResult> krige_point(const Kind& kind, const Point3& target, std::span<const SampleRecord> nb,
                                    const Variogram& v, SmallKrigingFactor* kept) {
    // A singular system found by the small path is returned as the answer; the LU solve is not
    // tried as a second chance.
    if (auto small = krige_point_small(kind, target, nb, v, kept)) return std::move(*small);
    return krige_point_general(kind, target, nb, v);
}

// Returns an (estimate, standard deviation) pair for each offset from the centre, in the order
// given. The known mean is 0, so sample values must already be departures from their mean.
Expected<std::vector<std::pair<double, double>>> simple_kriging_at_points(const Point3& centre,
                                                                          std::span<const Point3> offsets,
                                                                          std::span<const SampleRecord> nb,
                                                                          const Variogram& v) {
    std::vector<std::pair<double, double>> out;
    out.reserve(offsets.size());
    for (const Point3& d : offsets) {
        const Point3 t{centre[0] + d[0], centre[1] + d[1], centre[2] + d[2]};
        // Each point is solved on its own without a kept factor, and the first failure discards
        // the results gathered so far.
        auto r = krige_point(Kind::simple(0.0), t, nb, v);
        if (!r) return r.error();
        out.push_back({r->estimate, std::sqrt(std::max(r->variance, 0.0))});
    }
    return out;
}

}  // namespace orvanta::estimation
