#include "orvanta/estimation/kriging_solver.hpp"

#include <tbb/collaborative_call_once.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "orvanta/estimation/cholesky.hpp"
#include "orvanta/estimation/dense.hpp"
#include "orvanta/estimation/kriging_algebra.hpp"
#include "orvanta/estimation/lanes.hpp"

namespace orvanta::estimation {

namespace {

using variogram::ModelKind;

// Right-hand sides solved together; each column's arithmetic is the same whatever its neighbours in
// the batch, so the width only sets the speed. Queued targets are held row by row, the layout the
// sweeps read, so that nothing is copied around them: kNarrow to a row while there are that few (a
// moving neighbourhood mostly meets its sets once or a few times), kBatch from the next one on.
constexpr std::size_t kBatch = 32;
constexpr std::size_t kNarrow = 8;

// Two lanes of doubles, the baseline's.
using Lanes = lanes::Lanes2;
using lanes::splat;

// The two triangular sweeps of L Lᵀ X = B for W right-hand sides held row by row (X(i, c) at i * S + c),
// in place. `m` is n x n column major with L in its lower triangle and Lᵀ in its upper one, so that
// both sweeps read one contiguous column per row of X. Every element is formed as in a plain
// substitution: its right-hand side, minus each product (in ascending k going forward, descending
// going back), then divided by the pivot; V holds some lanes of doubles and the arithmetic is
// element-wise, so the bits do not depend on V.
template <class V, std::size_t W, std::size_t S>
__attribute__((always_inline)) inline void sweep_row(std::size_t n, const double* m, double* x, std::size_t i,
                                                     std::size_t k0, std::size_t k1) {
    constexpr std::size_t L = sizeof(V) / sizeof(double);
    constexpr std::size_t P = W / L;
    const double* col = m + i * n;
    V acc[P];
#pragma GCC unroll 16
    for (std::size_t c = 0; c < P; ++c) std::memcpy(&acc[c], x + i * S + L * c, sizeof(V));
    for (std::size_t k = k0; k < k1; ++k) {
        V l;
        splat(l, col[k]);
        const double* xk = x + k * S;
#pragma GCC unroll 16
        for (std::size_t c = 0; c < P; ++c) {
            V v;
            std::memcpy(&v, xk + L * c, sizeof v);
            acc[c] -= l * v;
        }
    }
    V d;
    splat(d, col[i]);
#pragma GCC unroll 16
    for (std::size_t c = 0; c < P; ++c) {
        const V q = acc[c] / d;
        std::memcpy(x + i * S + L * c, &q, sizeof q);
    }
}

// Rows i0 .. i0 + R - 1 of X = L⁻¹ X, Cv vectors of columns at a time: first the products with the rows
// above the block, which every row of the block shares as it reads them, then the block's own small
// triangle from registers. Each element still subtracts its products in ascending k.
template <class V, std::size_t W, std::size_t S, std::size_t R, std::size_t Cv>
__attribute__((always_inline)) inline void forward_rows(std::size_t n, const double* m, double* x, std::size_t i0) {
    constexpr std::size_t L = sizeof(V) / sizeof(double);
    constexpr std::size_t P = W / L;
    static_assert(P % Cv == 0);
    const double* row[R];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) row[r] = m + (i0 + r) * n;
    for (std::size_t c0 = 0; c0 < P; c0 += Cv) {
        V acc[R][Cv];
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
            for (std::size_t c = 0; c < Cv; ++c) std::memcpy(&acc[r][c], x + (i0 + r) * S + L * (c0 + c), sizeof(V));
        for (std::size_t k = 0; k < i0; ++k) {
            V v[Cv];
#pragma GCC unroll 16
            for (std::size_t c = 0; c < Cv; ++c) std::memcpy(&v[c], x + k * S + L * (c0 + c), sizeof(V));
#pragma GCC unroll 16
            for (std::size_t r = 0; r < R; ++r) {
                V l;
                splat(l, row[r][k]);
#pragma GCC unroll 16
                for (std::size_t c = 0; c < Cv; ++c) acc[r][c] -= l * v[c];
            }
        }
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 16
            for (std::size_t k = 0; k < r; ++k) {
                V l;
                splat(l, row[r][i0 + k]);
#pragma GCC unroll 16
                for (std::size_t c = 0; c < Cv; ++c) acc[r][c] -= l * acc[k][c];
            }
            V d;
            splat(d, row[r][i0 + r]);
#pragma GCC unroll 16
            for (std::size_t c = 0; c < Cv; ++c) acc[r][c] = acc[r][c] / d;
        }
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
            for (std::size_t c = 0; c < Cv; ++c) std::memcpy(x + (i0 + r) * S + L * (c0 + c), &acc[r][c], sizeof(V));
    }
}

// X = L⁻¹ X: blocks of rows that fill the registers, then the last rows one by one.
template <class V, std::size_t W, std::size_t S>
__attribute__((always_inline)) inline void forward_sweep(std::size_t n, const double* m, double* x) {
    constexpr std::size_t L = sizeof(V) / sizeof(double);
    constexpr std::size_t P = W / L;
    constexpr std::size_t R = 6;
    constexpr std::size_t Cv = P < 4 ? P : (L == 8 ? 4 : 2);
    std::size_t i = 0;
    for (; i + R <= n; i += R) forward_rows<V, W, S, R, Cv>(n, m, x, i);
    for (; i < n; ++i) sweep_row<V, W, S>(n, m, x, i, 0, i);
}

// Rows i0 .. i0 + R - 1 of X = L⁻ᵀ X, the rows below them solved: first the products with the rows
// below the block, which every row of the block shares as it reads them, then the block's own small
// triangle from registers, bottom up. Each element subtracts its products in descending k (the rows
// solved first come first), whatever the blocks, so the bits do not depend on R.
template <class V, std::size_t W, std::size_t S, std::size_t R, std::size_t Cv>
__attribute__((always_inline)) inline void backward_rows(std::size_t n, const double* m, double* x, std::size_t i0) {
    constexpr std::size_t L = sizeof(V) / sizeof(double);
    constexpr std::size_t P = W / L;
    static_assert(P % Cv == 0);
    const double* col[R];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) col[r] = m + (i0 + r) * n;
    for (std::size_t c0 = 0; c0 < P; c0 += Cv) {
        V acc[R][Cv];
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
            for (std::size_t c = 0; c < Cv; ++c) std::memcpy(&acc[r][c], x + (i0 + r) * S + L * (c0 + c), sizeof(V));
        for (std::size_t k = n; k-- > i0 + R;) {
            V v[Cv];
#pragma GCC unroll 16
            for (std::size_t c = 0; c < Cv; ++c) std::memcpy(&v[c], x + k * S + L * (c0 + c), sizeof(V));
#pragma GCC unroll 16
            for (std::size_t r = 0; r < R; ++r) {
                V l;
                splat(l, col[r][k]);
#pragma GCC unroll 16
                for (std::size_t c = 0; c < Cv; ++c) acc[r][c] -= l * v[c];
            }
        }
#pragma GCC unroll 16
        for (std::size_t rr = 0; rr < R; ++rr) {
            const std::size_t r = R - 1 - rr;
#pragma GCC unroll 16
            for (std::size_t kk = 0; kk < rr; ++kk) {
                const std::size_t k = R - 1 - kk;
                V l;
                splat(l, col[r][i0 + k]);
#pragma GCC unroll 16
                for (std::size_t c = 0; c < Cv; ++c) acc[r][c] -= l * acc[k][c];
            }
            V d;
            splat(d, col[r][i0 + r]);
#pragma GCC unroll 16
            for (std::size_t c = 0; c < Cv; ++c) acc[r][c] = acc[r][c] / d;
        }
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
            for (std::size_t c = 0; c < Cv; ++c) std::memcpy(x + (i0 + r) * S + L * (c0 + c), &acc[r][c], sizeof(V));
    }
}

// X = L⁻ᵀ X: the last rows one by one (as blocks of one), then blocks of rows that fill the registers,
// every element's products in descending k.
template <class V, std::size_t W, std::size_t S>
__attribute__((always_inline)) inline void backward_sweep(std::size_t n, const double* m, double* x) {
    constexpr std::size_t L = sizeof(V) / sizeof(double);
    constexpr std::size_t P = W / L;
    constexpr std::size_t R = 6;
    constexpr std::size_t Cv = P < 4 ? P : (L == 8 ? 4 : 2);
    std::size_t i = n;
    for (; i % R != 0; --i) backward_rows<V, W, S, 1, Cv>(n, m, x, i - 1);
    for (; i > 0; i -= R) backward_rows<V, W, S, R, Cv>(n, m, x, i - R);
}

template <class V, std::size_t W, std::size_t S>
__attribute__((always_inline)) inline void sweep(bool forward, std::size_t n, const double* m, double* x) {
    if (forward)
        forward_sweep<V, W, S>(n, m, x);
    else
        backward_sweep<V, W, S>(n, m, x);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same sweeps four or eight lanes at a time where the processor has them. Not with FMA: a fused
// multiply-add rounds once, so the wider paths would no longer give the two-lane path's bits.
using lanes::has_avx2;
using lanes::has_avx512;
using lanes::Lanes4;
using lanes::Lanes8;

template <std::size_t W, std::size_t S>
__attribute__((target("avx2"))) void sweep_avx2(bool forward, std::size_t n, const double* m, double* x) {
    sweep<Lanes4, W, S>(forward, n, m, x);
}

template <std::size_t W, std::size_t S>
__attribute__((target("avx512f"))) void sweep_avx512(bool forward, std::size_t n, const double* m, double* x) {
    sweep<Lanes8, W, S>(forward, n, m, x);
}

#endif

// The sweep of W columns held S to a row, on the widest lanes the processor has.
template <std::size_t W, std::size_t S>
void sweep_lanes(bool forward, std::size_t n, const double* m, double* x) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (has_avx512())
        sweep_avx512<W, S>(forward, n, m, x);
    else if (has_avx2())
        sweep_avx2<W, S>(forward, n, m, x);
    else
#endif
        sweep<Lanes, W, S>(forward, n, m, x);
}

// The sweep of queued targets in place, `stride` to a row, of which the first `used` lanes matter (the
// others may be left as they are). A lone target and its data lane are swept on short vectors: the
// sweep is a chain of dependent divisions, and a short vector divides sooner than a wide one.
void sweep_batch(bool forward, std::size_t n, const double* m, double* x, std::size_t stride, std::size_t used) {
    if (stride == kNarrow) {
        if (used <= 2) return sweep<Lanes, 2, kNarrow>(forward, n, m, x);
#if defined(__GNUC__) && defined(__x86_64__)
        if (used <= 4 && has_avx2()) return sweep_avx2<4, kNarrow>(forward, n, m, x);
#endif
        sweep_lanes<kNarrow, kNarrow>(forward, n, m, x);
    } else {
        sweep_lanes<kBatch, kBatch>(forward, n, m, x);
    }
}

// One sweep of `count` (<= kBatch) columns given one after another in `cols` (n each), in place. Fewer
// columns than the batch are padded with zeros: a full batch of independent lanes is faster than a
// lone column's chain of dependent operations.
void sweep_many(bool forward, std::size_t n, const double* m, double* cols, std::size_t count,
                std::vector<double>& x) {
    auto run = [&]<std::size_t W>() {
        x.assign(n * W, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < count; ++c) x[i * W + c] = cols[c * n + i];
        // One or two columns (the constant drift of every factor) on short vectors, as in sweep_batch.
        if constexpr (W == 2)
            sweep<Lanes, W, W>(forward, n, m, x.data());
        else
            sweep_lanes<W, W>(forward, n, m, x.data());
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < count; ++c) cols[c * n + i] = x[i * W + c];
    };
    if (count <= 2)
        run.template operator()<2>();
    else if (count <= kNarrow)
        run.template operator()<kNarrow>();
    else
        run.template operator()<kBatch>();
}

// Columns = L⁻¹ columns, and Lᵀ⁻¹ L⁻¹ columns.
void forward_many(std::size_t n, const double* m, double* cols, std::size_t count, std::vector<double>& x) {
    sweep_many(true, n, m, cols, count, x);
}
void backward_many(std::size_t n, const double* m, double* cols, std::size_t count, std::vector<double>& x) {
    sweep_many(false, n, m, cols, count, x);
}

// Sums over the rows of the first C lanes of a batch S lanes to a row, each in ascending i: y·w, y·y
// and, given u, u·y.
template <std::size_t C, std::size_t S = C>
void batch_sums(std::size_t n, const double* y, const double* w, const double* u, double* yw, double* yy,
                double* uy) {
    double a[C], b[C], e[C];
    for (std::size_t c = 0; c < C; ++c) a[c] = b[c] = e[c] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double* yi = y + i * S;
        const double wi = w[i];
        for (std::size_t c = 0; c < C; ++c) {
            a[c] += yi[c] * wi;
            b[c] += yi[c] * yi[c];
        }
        if (u) {
            const double ui = u[i];
            for (std::size_t c = 0; c < C; ++c) e[c] += ui * yi[c];
        }
    }
    for (std::size_t c = 0; c < C; ++c) {
        yw[c] = a[c];
        if (yy) yy[c] = b[c];
        if (uy) uy[c] = e[c];
    }
}

// covariance_at_lag over a run of lags (h >= 0, not NaN), with the same operations in the same order
// for each lag; the spherical shape a vector of lags at a time.
template <class V>
__attribute__((always_inline)) inline void covariances_with(const Variogram& v, double* h, std::size_t count,
                                                            double* acc) {
    constexpr std::size_t L = sizeof(V) / sizeof(double);
    for (std::size_t i = 0; i < count; ++i) acc[i] = -0.0;
    V zero{}, one;
    splat(one, 1.0);
    for (const variogram::Structure& st : v.structures()) {
        const double r = st.range > variogram::kMinRange ? st.range : variogram::kMinRange;
        const double sill = st.sill;
        std::size_t i = 0;
        if (st.model.kind == ModelKind::Spherical) {
            V rv, sv, a, b;
            splat(rv, r);
            splat(sv, sill);
            splat(a, 1.5);
            splat(b, 0.5);
            for (; i + L <= count; i += L) {
                V hv, av;
                std::memcpy(&hv, h + i, sizeof hv);
                std::memcpy(&av, acc + i, sizeof av);
                const V x = hv / rv;
                const V shape = a * x - b * (x * x * x);
                const V g = x >= one ? one : (hv > zero ? shape : zero);
                av = av + sv * g;
                std::memcpy(acc + i, &av, sizeof av);
            }
            if (i < count) {
                // The last lags padded to a whole vector, rather than one shape call each.
                double hb[L] = {}, ab[L] = {};
                const std::size_t rest = count - i;
                std::memcpy(hb, h + i, rest * sizeof(double));
                std::memcpy(ab, acc + i, rest * sizeof(double));
                V hv, av;
                std::memcpy(&hv, hb, sizeof hv);
                std::memcpy(&av, ab, sizeof av);
                const V x = hv / rv;
                const V shape = a * x - b * (x * x * x);
                const V g = x >= one ? one : (hv > zero ? shape : zero);
                av = av + sv * g;
                std::memcpy(ab, &av, sizeof av);
                std::memcpy(acc + i, ab, rest * sizeof(double));
                i = count;
            }
        }
        for (; i < count; ++i) acc[i] += sill * st.model.normalized_gamma(h[i], st.range);
    }
    const double total = v.total_sill(), nugget = v.nugget();
    for (std::size_t i = 0; i < count; ++i) h[i] = h[i] > 0 ? total - (nugget + acc[i]) : total;
}

// Distances from (x0, y0, z0) to the points (x, y, z)[0 .. count) into h.
__attribute__((always_inline)) inline void distances_to(const double* x, const double* y, const double* z,
                                                        std::size_t count, double x0, double y0, double z0,
                                                        double* h) {
    for (std::size_t i = 0; i < count; ++i) {
        const double dx = x[i] - x0, dy = y[i] - y0, dz = z[i] - z0;
        h[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void covariances_avx2(const Variogram& v, double* h, std::size_t count, double* acc) {
    covariances_with<Lanes4>(v, h, count, acc);
}
__attribute__((target("avx512f"))) void covariances_avx512(const Variogram& v, double* h, std::size_t count,
                                                           double* acc) {
    covariances_with<Lanes8>(v, h, count, acc);
}
__attribute__((target("avx2"))) void distances_avx2(const double* x, const double* y, const double* z,
                                                    std::size_t count, double x0, double y0, double z0, double* h) {
    distances_to(x, y, z, count, x0, y0, z0, h);
}
__attribute__((target("avx512f"))) void distances_avx512(const double* x, const double* y, const double* z,
                                                         std::size_t count, double x0, double y0, double z0,
                                                         double* h) {
    distances_to(x, y, z, count, x0, y0, z0, h);
}
#endif

void covariances_at_lags(const Variogram& v, double* h, std::size_t count, double* acc) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (has_avx512()) return covariances_avx512(v, h, count, acc);
    if (has_avx2()) return covariances_avx2(v, h, count, acc);
#endif
    covariances_with<Lanes>(v, h, count, acc);
}

// Square roots are rounded exactly and no product is fused, so every width gives the same bits.
void distances(const double* x, const double* y, const double* z, std::size_t count, double x0, double y0,
               double z0, double* h) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (has_avx512()) return distances_avx512(x, y, z, count, x0, y0, z0, h);
    if (has_avx2()) return distances_avx2(x, y, z, count, x0, y0, z0, h);
#endif
    distances_to(x, y, z, count, x0, y0, z0, h);
}

// Above this size the blocked factorisation is faster.
constexpr std::size_t kSmallCholesky = 40;

bool finite_record(const SampleRecord& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z) && std::isfinite(r.error_variance);
}

// A neighbour set: per canonical neighbour x, y, z, error variance and covariates, and the drift.
struct SetKey {
    std::vector<double> key;
    std::size_t q = 0;
    DriftKind drift = DriftKind::None;
    std::uint64_t degree = 0;

    bool same_set(std::span<const double> k, std::size_t kq, DriftKind kd, std::uint64_t kdeg) const {
        return q == kq && drift == kd && (kd != DriftKind::Polynomial || degree == kdeg) && key.size() == k.size() &&
               std::memcmp(key.data(), k.data(), key.size() * sizeof(double)) == 0;
    }
};

// A factored system: the neighbour set it was made from (its key empty until the factor is made, so
// that a factor left unfinished matches no request) and all that a target's solve reads. Not changed
// once made, so solvers may share it.
struct SystemFactor : SetKey {
    bool ok = false;  // otherwise the set cannot be factored and the solver declines it

    // n neighbours, p drift terms.
    std::size_t n = 0, p = 0;
    std::vector<double> m;           // n x n, column major: L below the diagonal and on it, Lᵀ above
    std::vector<double> ux, uy, uz;  // neighbours in the variogram's scaled frame, about the first of them
    Point3 origin{0, 0, 0};          // raw coordinates of that first neighbour
    std::vector<double> f;           // drift rows, n x p row major
    std::vector<double> u;           // L⁻¹ F, n x p row major
    DriftFrame frame;
    double schur1 = 0;  // Fᵀ C⁻¹ F = uᵀu when p = 1
    LuFactors schur;    // its factors when p > 1

    // Canonical index of each neighbour by its key (open addressing; the keys of a factored set are
    // distinct, as two equal ones make the matrix singular). Left empty in a solver's own factor until
    // a request matches its signature.
    std::vector<std::uint32_t> slots;
    // The wrapping sum of the keys' hashes, whatever their order: a request whose sum differs holds
    // another set.
    std::uint64_t signature = 0;
};

// Below this many neighbours a worker factors a system itself: cheaper than meeting the others.
constexpr std::size_t kSharedFactor = 256;

}  // namespace

// The last few large systems factored by the solvers of a run. A system's factor is made once, by
// the first solver that needs it, while the others that need it meanwhile wait and help with any
// parallel work inside the factorisation.
struct SharedFactors::Impl {
    struct Entry : SetKey {
        tbb::collaborative_once_flag once;
        std::shared_ptr<const SystemFactor> factor;
    };
    static constexpr std::size_t kEntries = 4;
    std::mutex mutex;
    std::deque<std::shared_ptr<Entry>> entries;

    std::shared_ptr<Entry> entry(std::span<const double> key, std::size_t q, DriftKind drift,
                                 std::uint64_t degree) {
        std::lock_guard lock(mutex);
        for (const auto& e : entries)
            if (e->same_set(key, q, drift, degree)) return e;
        auto e = std::make_shared<Entry>();
        e->key.assign(key.begin(), key.end());
        e->q = q;
        e->drift = drift;
        e->degree = degree;
        // Solvers still holding an older factor keep it alive.
        if (entries.size() == kEntries) entries.pop_front();
        entries.push_back(e);
        return e;
    }
};

SharedFactors::SharedFactors() : impl_(std::make_unique<Impl>()) {}
SharedFactors::~SharedFactors() = default;

struct KrigingSolver::State {
    const Variogram* variogram;
    SharedFactors* shared = nullptr;
    Matrix3 scale = kIdentity3;
    double c0 = 0;
    bool finite_sill = false;
    std::uint64_t factorizations = 0;

    // The factor of the current neighbour set; its own or shared with other solvers.
    std::shared_ptr<const SystemFactor> fac;
    bool fac_shared = false;
    // Neighbours of the current set met by the present request.
    std::vector<std::uint64_t> stamps;
    std::uint64_t stamp = 0;
    // The canonical index of each search position in the last request on the current set: nearby
    // targets mostly rank their neighbours alike, so it is tried before the lookup.
    std::vector<std::uint32_t> guess;

    // Working lists of one request.
    std::vector<std::uint32_t> order;  // canonical index -> search position
    std::vector<double> candidate;
    struct Keyed {
        double x, y, z, ev;
        std::uint32_t i;
    };
    std::vector<Keyed> sorting;

    // The data as each kind uses them, solved once per factor: w = L⁻¹ z' for the values z' in
    // canonical order, and Fᵀ C⁻¹ z' = uᵀ w.
    // A new entry holds z' until the next flush solves it, in a spare lane of the targets' sweep
    // when there is one: a moving neighbourhood meets new values with nearly every factor.
    struct DataSolve {
        Kind kind;
        std::vector<double> values;  // the raw values, canonical order
        std::vector<double> w;
        std::vector<double> uw;
        bool solved = false;
    };
    static constexpr std::size_t kDataSolves = 4;
    std::vector<DataSolve> data;
    std::vector<std::size_t> pending;  // entries of `data` not solved yet
    // G = C⁻¹ F = L⁻ᵀ u, n x p row major, for the weights alone: made with the first weights asked
    // for on the current factor, in spare lanes of their sweep when there are enough.
    std::vector<double> g;
    bool g_ready = false;

    // Queued targets, kBatch at most, all on the current factor.
    std::size_t queued = 0;
    // n rows of `stride` lanes, one per target, canonical order, solved in place: y = L⁻¹ k, then
    // C⁻¹ k and the weights when asked for.
    std::vector<double> rhs;
    std::size_t stride = kNarrow;
    std::vector<std::uint32_t> canon;  // per target n: search position -> canonical index, for the weights
    std::vector<double> target_drift;  // per target p
    std::array<double, kBatch> support{};
    std::array<Kind, kBatch> kinds{};
    std::array<std::size_t, kBatch> tags{};
    std::array<std::uint8_t, kBatch> data_of{};
    std::array<bool, kBatch> want_weights{};
    // Sums over the rows of the batch, per lane: y·w, y·y, and uᵀy (p of them per lane, p > 1).
    std::array<double, kBatch> sum_yw{}, sum_yy{}, sum_uy1{};
    std::vector<double> sum_uy;
    std::vector<double> x;
    std::vector<double> scratch;
    std::vector<double> lags, acc;
    std::vector<double> pair_lags, pair_acc;  // the lags of a small system's lower half, packed
    std::vector<double> drift_a, drift_b;  // per-target drift terms, p > 1
    std::vector<std::pair<std::size_t, KrigingResult>> finished;

    State(const Variogram& v, SharedFactors* s) : variogram(&v), shared(s) {
        if (v.anisotropy()) scale = v.anisotropy()->scaled_rotation();
        c0 = v.total_sill();
        finite_sill = v.has_finite_sill();
    }

    Point3 scaled(const Point3& p, const Point3& origin) const { return mat_vec(scale, sub(p, origin)); }

    // Builds the candidate key of a request in `order` / `candidate`.
    void make_key(const KrigingRequest& r, std::size_t q) {
        const std::size_t nn = r.neighbors.size();
        const auto& nb = r.neighbors;
        // Sorted as compact copies: the records themselves are wide and reached by index.
        sorting.resize(nn);
        for (std::size_t i = 0; i < nn; ++i) {
            const SampleRecord& s = nb[i];
            sorting[i] = {s.x, s.y, s.z, s.error_variance, static_cast<std::uint32_t>(i)};
        }
        std::sort(sorting.begin(), sorting.end(), [](const Keyed& a, const Keyed& b) {
            if (a.x != b.x) return a.x < b.x;
            if (a.y != b.y) return a.y < b.y;
            if (a.z != b.z) return a.z < b.z;
            if (a.ev != b.ev) return a.ev < b.ev;
            return a.i < b.i;
        });
        order.resize(nn);
        candidate.clear();
        candidate.reserve(nn * (4 + q));
        for (std::size_t c = 0; c < nn; ++c) {
            const Keyed& k = sorting[c];
            order[c] = k.i;
            candidate.insert(candidate.end(), {k.x, k.y, k.z, k.ev});
            if (q) {
                const auto& row = r.covariates[k.i];
                candidate.insert(candidate.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(q));
            }
        }
    }

    // The four words multiplied independently rather than chained: a lookup per neighbour per target.
    static std::uint64_t hash_of(const double* k) {
        std::uint64_t b[4];
        std::memcpy(b, k, sizeof b);
        std::uint64_t h = b[0] * 0x9e3779b97f4a7c15ull + b[1] * 0xff51afd7ed558ccdull +
                          b[2] * 0xc4ceb9fe1a85ec53ull + b[3] * 0xd6e8feb86659fd93ull;
        return h ^ (h >> 29) ^ (h >> 41);
    }

    static bool same_bits(const double* a, const double* b) {
        std::uint64_t x[4], y[4];
        std::memcpy(x, a, sizeof x);
        std::memcpy(y, b, sizeof y);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
    }

    // The signature, and with `with_slots` the lookup. A moving neighbourhood mostly meets a set once,
    // and then never looks its keys up: a solver's own factor makes its lookup on the first request
    // that matches the signature. A shared factor, read by other solvers, is made whole at once.
    static void index_key(SystemFactor& F, bool with_slots) {
        const std::size_t width = 4 + F.q;
        F.slots.clear();
        F.signature = 0;
        for (std::size_t c = 0; c < F.n; ++c) F.signature += hash_of(F.key.data() + c * width);
        if (with_slots) index_slots(F);
    }

    static void index_slots(SystemFactor& F) {
        const std::size_t width = 4 + F.q;
        std::size_t size = 16;
        while (size < 2 * F.n) size *= 2;
        F.slots.assign(size, UINT32_MAX);
        for (std::size_t c = 0; c < F.n; ++c) {
            std::size_t h = hash_of(F.key.data() + c * width) & (size - 1);
            while (F.slots[h] != UINT32_MAX) h = (h + 1) & (size - 1);
            F.slots[h] = static_cast<std::uint32_t>(c);
        }
    }

    // The canonical order of a request on the current factor without sorting it: every neighbour found
    // by its key, each key once. False on any miss.
    bool match_key(const KrigingRequest& r, std::size_t q) {
        const std::size_t nn = r.neighbors.size();
        if (!fac || !fac->ok || fac->n != nn || guess.size() != nn || stamps.size() != nn || fac->q != q || fac->drift != r.drift ||
            (r.drift == DriftKind::Polynomial && fac->degree != r.degree))
            return false;
        const SystemFactor& F = *fac;
        // Most requests of a moving neighbourhood hold another set: cheaper told by the sum of their
        // keys' hashes than by looking them up until one is missing.
        std::uint64_t signature = 0;
        for (const SampleRecord& s : r.neighbors) {
            const double k[4] = {s.x, s.y, s.z, s.error_variance};
            signature += hash_of(k);
        }
        if (signature != F.signature) return false;
        // Only a solver's own factor is made without its lookup; no other solver reads it.
        if (F.slots.empty()) index_slots(const_cast<SystemFactor&>(F));
        const std::size_t width = 4 + q, mask = F.slots.size() - 1;
        ++stamp;
        order.resize(nn);
        for (std::size_t i = 0; i < nn; ++i) {
            const SampleRecord& s = r.neighbors[i];
            const double k[4] = {s.x, s.y, s.z, s.error_variance};
            std::uint32_t found = guess[i];
            if (!same_bits(F.key.data() + found * width, k)) {
                found = UINT32_MAX;
                for (std::size_t h = hash_of(k) & mask; F.slots[h] != UINT32_MAX; h = (h + 1) & mask)
                    if (same_bits(F.key.data() + F.slots[h] * width, k)) {
                        found = F.slots[h];
                        break;
                    }
            }
            if (found == UINT32_MAX || stamps[found] == stamp) return false;
            if (q && std::memcmp(F.key.data() + found * width + 4, r.covariates[i].data(), q * sizeof(double)) != 0)
                return false;
            stamps[found] = stamp;
            order[found] = static_cast<std::uint32_t>(i);
            guess[i] = found;
        }
        return true;
    }

    // Moves to the factor of the candidate set: this solver's own, or for a large system the one the
    // solvers share, made once.
    void use_factor(const KrigingRequest& r, std::size_t q) {
        flush();
        data.clear();
        g_ready = false;
        const std::size_t n = r.neighbors.size();
        // Sized before the factor changes, so that a failed allocation cannot leave a new factor with
        // the old set's lookups; match_key refuses lookups of another size.
        guess.resize(n);
        stamps.assign(n, 0);
        if (shared && n >= kSharedFactor) {
            const auto e = shared->impl_->entry(candidate, q, r.drift, r.degree);
            tbb::collaborative_call_once(e->once, [&] {
                auto made = std::make_shared<SystemFactor>();
                build(*made, r, q, true);
                e->factor = std::move(made);
            });
            fac = e->factor;
            fac_shared = true;
        } else {
            // The old factor's storage is reused when this solver made it for itself; a shared one
            // may still be read by other solvers, whatever its count says at this moment.
            std::shared_ptr<SystemFactor> own = fac && !fac_shared ? std::const_pointer_cast<SystemFactor>(fac)
                                                                   : std::make_shared<SystemFactor>();
            fac.reset();
            fac_shared = false;
            build(*own, r, q);
            fac = std::move(own);
        }
        for (std::size_t c = 0; c < n; ++c) guess[order[c]] = static_cast<std::uint32_t>(c);
    }

    void build(SystemFactor& F, const KrigingRequest& r, std::size_t q, bool collaborative = false) {
        ++factorizations;
        F.ok = false;
        F.key.clear();
        const bool ok = factor(F, r, q, collaborative);
        F.key = candidate;
        F.q = q;
        F.drift = r.drift;
        F.degree = r.degree;
        if (ok) index_key(F, collaborative);
        F.ok = ok;
    }

    // Factors the covariance matrix of the candidate set and the drift's Schur complement.
    // `collaborative`: inside the shared factor's collaborative call.
    bool factor(SystemFactor& F, const KrigingRequest& r, std::size_t q, bool collaborative) {
        const std::size_t n = F.n = r.neighbors.size();
        const auto& nb = r.neighbors;
        F.origin = nb[order[0]].point();
        F.ux.resize(n);
        F.uy.resize(n);
        F.uz.resize(n);
        for (std::size_t c = 0; c < n; ++c) {
            const Point3 pt = scaled(nb[order[c]].point(), F.origin);
            F.ux[c] = pt[0];
            F.uy[c] = pt[1];
            F.uz[c] = pt[2];
        }
        std::vector<double>& m = F.m;
        m.resize(n * n);
        if (n <= kSmallCholesky) {
            // The lower half's lags packed one column after another, so that the covariances take them
            // in one run rather than a short one per column.
            const std::size_t pairs = n * (n - 1) / 2;
            // Grown only: the lists of the targets' lags are resized from system to system.
            if (pair_lags.size() < pairs) pair_lags.resize(pairs);
            if (pair_acc.size() < pairs) pair_acc.resize(pairs);
            for (std::size_t j = 0, at = 0; j < n; at += n - j - 1, ++j)
                distances(F.ux.data() + j + 1, F.uy.data() + j + 1, F.uz.data() + j + 1, n - j - 1, F.ux[j],
                          F.uy[j], F.uz[j], pair_lags.data() + at);
            covariances_at_lags(*variogram, pair_lags.data(), pairs, pair_acc.data());
            for (std::size_t j = 0, at = 0; j < n; at += n - j - 1, ++j) {
                double* col = m.data() + j * n;
                std::copy_n(pair_lags.data() + at, n - j - 1, col + j + 1);
                col[j] = nb[order[j]].error_variance + c0;
            }
        } else {
            lags.resize(n);
            acc.resize(n);
            // The lower half only, a column at a time.
            for (std::size_t j = 0; j < n; ++j) {
                double* col = m.data() + j * n;
                const std::size_t rows = n - j - 1;
                distances(F.ux.data() + j + 1, F.uy.data() + j + 1, F.uz.data() + j + 1, rows, F.ux[j], F.uy[j],
                          F.uz[j], col + j + 1);
                covariances_at_lags(*variogram, col + j + 1, rows, acc.data());
                col[j] = nb[order[j]].error_variance + c0;
            }
        }
        const double floor = 1e-12 * c0;
        if (n <= kSmallCholesky) {
            if (!column_cholesky(n, m.data(), n, floor)) return false;
        } else {
            if (!blocked_cholesky(n, m.data(), floor, TileKernel::Widest, collaborative)) return false;
        }
        for (std::size_t j = 0; j < n; ++j) {
            const double d = m[j * n + j];
            // The pivot test of the small point solver, on the pivot d².
            if (!std::isfinite(d) || !(d * d > floor)) return false;
        }
        // Checked for whole columns at once, in a loop without branches: a non-finite entry (v - v is
        // then NaN) fails the factor, whatever else the matrix holds.
        std::uint64_t spread = 0;  // the bits of every v - v: +0.0 for a finite v
        for (std::size_t j = 0; j < n; ++j) {
            double* col = m.data() + j * n;
            for (std::size_t i = j + 1; i < n; ++i) {
                const double v = col[i];
                spread |= std::bit_cast<std::uint64_t>(v - v);
                // The sweeps have always multiplied by 0.0 + entry; as +0.0, a negative zero keeps those
                // bits (v + 0.0 is v for every other v).
                col[i] = v + 0.0;
            }
        }
        if (spread != 0) return false;
        // Lᵀ above the diagonal, two of its rows at a time from 2 x 2 blocks of L.
        std::size_t i = 1;
        for (; i + 1 < n; i += 2) {
            double* r0 = m.data() + i * n;
            double* r1 = r0 + n;
            std::size_t j = 0;
            for (; j + 1 < i; j += 2) {
                Lanes a, b;
                std::memcpy(&a, m.data() + j * n + i, sizeof a);        // L(i, j), L(i + 1, j)
                std::memcpy(&b, m.data() + (j + 1) * n + i, sizeof b);  // L(i, j + 1), L(i + 1, j + 1)
#if defined(__clang__)
                const Lanes lo = __builtin_shufflevector(a, b, 0, 2), hi = __builtin_shufflevector(a, b, 1, 3);
#else
                using Index = long long __attribute__((vector_size(16)));
                const Lanes lo = __builtin_shuffle(a, b, Index{0, 2}), hi = __builtin_shuffle(a, b, Index{1, 3});
#endif
                std::memcpy(r0 + j, &lo, sizeof lo);
                std::memcpy(r1 + j, &hi, sizeof hi);
            }
            for (; j < i; ++j) {
                r0[j] = m[j * n + i];
                r1[j] = m[j * n + i + 1];
            }
            r1[i] = m[i * n + i + 1];
        }
        for (; i < n; ++i) {
            double* row = m.data() + i * n;
            for (std::size_t j = 0; j < i; ++j) row[j] = m[j * n + i];
        }
        // Drift rows in canonical order.
        std::size_t p = F.p = 0;
        std::vector<double>& f = F.f;
        f.clear();
        if (r.drift == DriftKind::Constant) {
            p = F.p = 1;
            f.assign(n, 1.0);
        } else if (r.drift == DriftKind::Polynomial) {
            std::vector<Point3> pts(n);
            for (std::size_t c = 0; c < n; ++c) pts[c] = nb[order[c]].point();
            F.frame = DriftFrame::from_points(pts, r.degree);
            const std::size_t terms = F.frame.term_count();
            p = F.p = terms + q;
            f.reserve(n * p);
            for (std::size_t c = 0; c < n; ++c) {
                const auto row = drift_row_at(F.frame, pts[c]);
                f.insert(f.end(), row.begin(), row.end());
                const auto& cov_row = r.covariates.empty() ? std::vector<double>{} : r.covariates[order[c]];
                f.insert(f.end(), cov_row.begin(), cov_row.begin() + static_cast<std::ptrdiff_t>(q));
            }
        }
        if (p > n) return false;
        std::vector<double>& u = F.u;
        u.assign(n * p, 0.0);
        if (p == 0) return true;
        // U = L⁻¹ F, column by column through the same sweeps as the targets; FᵀC⁻¹F = UᵀU.
        scratch.assign(n * p, 0.0);
        for (std::size_t k = 0; k < p; ++k)
            for (std::size_t i = 0; i < n; ++i) scratch[k * n + i] = f[i * p + k];
        for (std::size_t k0 = 0; k0 < p; k0 += kBatch)
            forward_many(n, m.data(), scratch.data() + k0 * n, std::min(kBatch, p - k0), x);
        for (std::size_t k = 0; k < p; ++k)
            for (std::size_t i = 0; i < n; ++i) u[i * p + k] = scratch[k * n + i];
        if (p == 1) {
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i) s += u[i] * u[i];
            F.schur1 = s;
            return std::isfinite(s) && s != 0.0;
        }
        DenseMatrix s(p);
        for (std::size_t k = 0; k < p; ++k)
            for (std::size_t l = 0; l < p; ++l) {
                double t = 0.0;
                for (std::size_t i = 0; i < n; ++i) t += u[i * p + k] * u[i * p + l];
                if (!std::isfinite(t)) return false;
                s(k, l) = t;
            }
        return F.schur.factor(std::move(s));
    }

    // The entry of a request's values as its kind uses them, added on first use on this factor and
    // solved by the next flush. The values are part of the match: a caller may pair the same
    // locations with other values.
    std::size_t data_solve(const KrigingRequest& r) {
        const SystemFactor& F = *fac;
        const std::size_t n = F.n;
        const auto same_kind = [&](const Kind& k) {
            return k.tag == r.kind.tag && std::memcmp(&k.parameter, &r.kind.parameter, sizeof(double)) == 0;
        };
        for (std::size_t e = 0; e < data.size(); ++e) {
            if (!same_kind(data[e].kind)) continue;
            const double* v = data[e].values.data();
            bool same = true;
            for (std::size_t c = 0; c < n && same; ++c)
                same = std::memcmp(&v[c], &r.neighbors[order[c]].value, sizeof(double)) == 0;
            if (same) return e;
        }
        // Queued targets name their entries by position.
        if (data.size() == kDataSolves) {
            flush();
            data.clear();
        }
        DataSolve d;
        d.kind = r.kind;
        d.values.resize(n);
        d.w.resize(n);
        // Made with the entry: once a flush has solved w in place nothing may fail before the entry is
        // marked solved, or a later flush would solve it a second time.
        d.uw.resize(F.p);
        for (std::size_t c = 0; c < n; ++c) {
            const double z = r.neighbors[order[c]].value;
            d.values[c] = z;
            switch (r.kind.tag) {
                case Kind::Tag::Ordinary: d.w[c] = z; break;
                case Kind::Tag::Simple: d.w[c] = z - r.kind.parameter; break;
                case Kind::Tag::Indicator: d.w[c] = indicator_of(z, r.kind.parameter); break;
            }
        }
        data.push_back(std::move(d));
        return data.size() - 1;
    }

    // uᵀw of a data vector once w is solved; allocates nothing.
    void data_solved(DataSolve& d) {
        const SystemFactor& F = *fac;
        const std::size_t n = F.n, p = F.p;
        for (std::size_t k = 0; k < p; ++k) {
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i) s += F.u[i * p + k] * d.w[i];
            d.uw[k] = s;
        }
        d.solved = true;
    }

    // With y = L⁻¹ k, u = L⁻¹ F and w = L⁻¹ z', the estimate λᵀz' = yᵀw − μᵀ(uᵀw) and
    // λᵀk = yᵀy − μᵀ(uᵀy), where μ solves (FᵀC⁻¹F) μ = uᵀy − f₀: no weights needed. The same formula
    // whether the factor is fresh or reused and whether the weights are asked for, so the bits are too.
    // The sums over y are those of the batch in sum_*, at the target's lane.
    void finish(std::size_t t) {
        const SystemFactor& F = *fac;
        const std::size_t p = F.p;
        const double* f0 = target_drift.data() + t * p;
        const DataSolve& d = data[data_of[t]];
        double yw = sum_yw[t];
        const double yy = sum_yy[t];
        double o = 0.0, explained = yy;
        if (p == 1) {
            const double uy = sum_uy1[t];
            const double mu = (uy - f0[0]) / F.schur1;
            yw = yw - mu * d.uw[0];
            explained = yy - mu * uy;
            o = mu * f0[0];
        } else if (p > 1) {
            std::vector<double>& uy = drift_a;
            std::vector<double>& mu = drift_b;
            uy.resize(p);
            mu.resize(p);
            for (std::size_t k = 0; k < p; ++k) {
                const double s = sum_uy[k * kBatch + t];
                uy[k] = s;
                mu[k] = s - f0[k];
            }
            F.schur.solve(mu);
            for (std::size_t k = 0; k < p; ++k) {
                yw -= mu[k] * d.uw[k];
                explained -= mu[k] * uy[k];
                o += mu[k] * f0[k];
            }
        }
        KrigingResult res;
        const Kind& kind = kinds[t];
        switch (kind.tag) {
            case Kind::Tag::Ordinary: res.estimate = yw; break;
            case Kind::Tag::Simple: res.estimate = kind.parameter + yw; break;
            case Kind::Tag::Indicator: res.estimate = std::clamp(yw, 0.0, 1.0); break;
        }
        res.variance = clamp_variance(support[t] - explained - o);
        res.n_samples = F.n;
        res.lagrange = o;
        res.support_variance = support[t];
        if (want_weights[t]) weights_of(t, res.weights);
        finished.emplace_back(tags[t], std::move(res));
    }

    // The weights in search order: λ = C⁻¹ k − G μ, μ as above from C⁻¹ k, which is the target's lane
    // in rhs once flush() has swept it back.
    void weights_of(std::size_t t, std::vector<double>& out) {
        const SystemFactor& F = *fac;
        const std::size_t n = F.n, p = F.p;
        const std::size_t st = stride;
        double* l = rhs.data() + t;
        const std::uint32_t* cn = canon.data() + t * n;
        const double* f0 = target_drift.data() + t * p;
        if (p == 1) {
            double sl = 0.0;
            for (std::size_t i = 0; i < n; ++i) sl += F.f[i] * l[i * st];
            const double mu = (sl - f0[0]) / F.schur1;
            for (std::size_t i = 0; i < n; ++i) l[i * st] = l[i * st] - mu * g[i];
        } else if (p > 1) {
            std::vector<double>& mu = drift_b;
            mu.resize(p);
            for (std::size_t k = 0; k < p; ++k) {
                double s = 0.0;
                for (std::size_t i = 0; i < n; ++i) s += F.f[i * p + k] * l[i * st];
                mu[k] = s - f0[k];
            }
            F.schur.solve(mu);
            for (std::size_t i = 0; i < n; ++i) {
                double w = l[i * st];
                for (std::size_t k = 0; k < p; ++k) w -= g[i * p + k] * mu[k];
                l[i * st] = w;
            }
        }
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = l[static_cast<std::size_t>(cn[i]) * st];
    }

    // G = L⁻ᵀ u through the same sweeps, a column at a time.
    void solve_g() {
        const SystemFactor& F = *fac;
        const std::size_t n = F.n, p = F.p;
        scratch.assign(n * p, 0.0);
        for (std::size_t k = 0; k < p; ++k)
            for (std::size_t i = 0; i < n; ++i) scratch[k * n + i] = F.u[i * p + k];
        for (std::size_t k0 = 0; k0 < p; k0 += kBatch)
            backward_many(n, F.m.data(), scratch.data() + k0 * n, std::min(kBatch, p - k0), x);
        g.resize(n * p);
        for (std::size_t k = 0; k < p; ++k)
            for (std::size_t i = 0; i < n; ++i) g[i * p + k] = scratch[k * n + i];
        g_ready = true;
    }

    // The sums of finish() over the first C lanes of the batch, S (its stride) to a row, `count` of
    // them in use.
    template <std::size_t C, std::size_t S = C>
    void sums_of_batch(std::size_t count) {
        const SystemFactor& F = *fac;
        const std::size_t n = F.n, p = F.p;
        const double* y = rhs.data();
        // y·w for each solved data vector the targets use, y·y (and uᵀy, p = 1) once.
        unsigned used = 0;
        for (std::size_t c = 0; c < count; ++c) used |= 1u << data_of[c];
        bool first = true;
        for (std::size_t e = 0; e < data.size(); ++e) {
            if (!(used & (1u << e))) continue;
            double yw[C];
            batch_sums<C, S>(n, y, data[e].w.data(), first && p == 1 ? F.u.data() : nullptr, yw,
                          first ? sum_yy.data() : nullptr, first && p == 1 ? sum_uy1.data() : nullptr);
            first = false;
            for (std::size_t c = 0; c < count; ++c)
                if (data_of[c] == e) sum_yw[c] = yw[c];
        }
        if (p > 1) {
            sum_uy.assign(p * kBatch, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                const double* yi = y + i * S;
                const double* ui = F.u.data() + i * p;
                for (std::size_t k = 0; k < p; ++k) {
                    double* s = sum_uy.data() + k * kBatch;
                    const double uk = ui[k];
                    for (std::size_t c = 0; c < C; ++c) s[c] += uk * yi[c];
                }
            }
        }
    }

    void flush() {
        if (queued == 0) return;
        // Taken off the queue before any work: should an allocation fail below, the targets are lost
        // (they read as unestimated) rather than swept a second time by the next flush.
        const std::size_t count = std::exchange(queued, 0);
        const SystemFactor& F = *fac;
        const std::size_t n = F.n, p = F.p;
        const double* m = F.m.data();
        // Lanes past the last target are swept as zeros, not as what an earlier batch left there, or
        // carry the new data vectors. Every lane's arithmetic is its own, so where a vector is solved
        // changes no bit.
        pending.clear();
        for (std::size_t e = 0; e < data.size(); ++e)
            if (!data[e].solved) pending.push_back(e);
        const bool data_in_lanes = count + pending.size() <= stride;
        if (!data_in_lanes) {
            for (std::size_t e : pending) {
                forward_many(n, m, data[e].w.data(), 1, x);
                data_solved(data[e]);
            }
            pending.clear();
        }
        if (count < stride)
            for (std::size_t i = 0; i < n; ++i) {
                double* row = rhs.data() + i * stride;
                std::fill_n(row + count, stride - count, 0.0);
                for (std::size_t k = 0; k < pending.size(); ++k) row[count + k] = data[pending[k]].w[i];
            }
        sweep_batch(true, n, m, rhs.data(), stride, count + pending.size());
        for (std::size_t k = 0; k < pending.size(); ++k) {
            DataSolve& d = data[pending[k]];
            for (std::size_t i = 0; i < n; ++i) d.w[i] = rhs[i * stride + count + k];
            data_solved(d);
        }
        // A lone target, as a moving neighbourhood mostly has, needs the sums of its own lane only.
        if (stride == kNarrow && count == 1)
            sums_of_batch<1, kNarrow>(count);
        else if (stride == kNarrow)
            sums_of_batch<kNarrow>(count);
        else
            sums_of_batch<kBatch>(count);
        bool any = false;
        for (std::size_t t = 0; t < count; ++t) any = any || want_weights[t];
        // The sums above were the last reads of y: the weights' backward sweep takes its place.
        if (any) {
            const bool g_in_lanes = !g_ready && count + p <= stride;
            if (!g_ready && !g_in_lanes) solve_g();
            if (g_in_lanes)
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t k = 0; k < p; ++k) rhs[i * stride + count + k] = F.u[i * p + k];
            sweep_batch(false, n, m, rhs.data(), stride, count + (g_in_lanes ? p : 0));
            if (g_in_lanes) {
                g.resize(n * p);
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t k = 0; k < p; ++k) g[i * p + k] = rhs[i * stride + count + k];
                g_ready = true;
            }
        }
        for (std::size_t t = 0; t < count; ++t) finish(t);
    }
};

KrigingSolver::KrigingSolver(const Variogram& variogram, SharedFactors* shared)
    : state_(std::make_unique<State>(variogram, shared)) {}
KrigingSolver::~KrigingSolver() = default;
KrigingSolver::KrigingSolver(KrigingSolver&&) noexcept = default;
KrigingSolver& KrigingSolver::operator=(KrigingSolver&&) noexcept = default;

bool KrigingSolver::queue(std::size_t tag, const KrigingRequest& r) {
    State& s = *state_;
    const std::size_t n = r.neighbors.size();
    if (n == 0 || !s.finite_sill) return false;
    if (r.drift != DriftKind::None && r.kind.tag == Kind::Tag::Simple) return false;
    if (!r.rhs.empty() && r.rhs.size() != n) return false;
    std::size_t q = 0;
    if (r.drift == DriftKind::Polynomial && (!r.covariates.empty() || !r.target_covariates.empty())) {
        q = r.target_covariates.size();
        if (r.covariates.size() != n) return false;
        for (const auto& row : r.covariates)
            if (row.size() < q) return false;
    }
    // A set that matches the current factor passed these checks when the factor was made.
    if (!s.match_key(r, q)) {
        for (const SampleRecord& rec : r.neighbors)
            if (!finite_record(rec)) return false;
        if (dense_size_error(n, "kriging matrix")) return false;
        s.make_key(r, q);
        if (!s.fac || !s.fac->same_set(s.candidate, q, r.drift, r.degree)) s.use_factor(r, q);
        if (!s.fac->ok) return false;
    }
    const SystemFactor& F = *s.fac;
    const std::size_t d = s.data_solve(r);
    const std::size_t t = s.queued;
    const std::size_t p = F.p;
    if (t == 0) {
        s.stride = kNarrow;
        s.rhs.resize(n * kBatch);
    } else if (t == kNarrow && s.stride == kNarrow) {
        // The rows move apart to the full width, the last first; once only, as a target whose queueing
        // failed below (an allocation) leaves them moved and is followed by another at the same t.
        for (std::size_t i = n; i-- > 1;)
            std::copy_n(s.rhs.data() + i * kNarrow, kNarrow, s.rhs.data() + i * kBatch);
        s.stride = kBatch;
    }
    s.canon.resize((t + 1) * n);
    s.target_drift.resize((t + 1) * p);
    // The target's lane.
    double* rhs = s.rhs.data() + t;
    std::uint32_t* canon = s.canon.data() + t * n;
    if (r.rhs.empty()) {
        const Point3 ut = s.scaled(r.target, F.origin);
        s.lags.resize(n);
        double* h = s.lags.data();
        distances(F.ux.data(), F.uy.data(), F.uz.data(), n, ut[0], ut[1], ut[2], h);
        s.acc.resize(n);
        covariances_at_lags(*s.variogram, h, n, s.acc.data());
        for (std::size_t c = 0; c < n; ++c) rhs[c * s.stride] = h[c];
    } else {
        for (std::size_t c = 0; c < n; ++c) rhs[c * s.stride] = r.rhs[s.order[c]];
    }
    if (r.weights)
        for (std::size_t c = 0; c < n; ++c) canon[s.order[c]] = static_cast<std::uint32_t>(c);
    double* f0 = s.target_drift.data() + t * p;
    if (r.drift == DriftKind::Constant) {
        f0[0] = 1.0;
    } else if (r.drift == DriftKind::Polynomial) {
        const auto row = drift_row_at(F.frame, r.target);
        std::copy(row.begin(), row.end(), f0);
        std::copy_n(r.target_covariates.begin(), q, f0 + row.size());
    }
    s.support[t] = r.rhs.empty() ? s.c0 : r.support_variance;
    s.kinds[t] = r.kind;
    s.tags[t] = tag;
    s.data_of[t] = static_cast<std::uint8_t>(d);
    s.want_weights[t] = r.weights;
    if (++s.queued == kBatch) s.flush();
    return true;
}

void KrigingSolver::flush() { state_->flush(); }

std::vector<std::pair<std::size_t, KrigingResult>>& KrigingSolver::finished() { return state_->finished; }

std::optional<KrigingResult> KrigingSolver::solve(const KrigingRequest& request) {
    flush();
    if (!queue(0, request)) return std::nullopt;
    flush();
    KrigingResult r = std::move(state_->finished.back().second);
    state_->finished.pop_back();
    return r;
}

std::uint64_t KrigingSolver::factorizations() const { return state_->factorizations; }

}  // namespace orvanta::estimation
