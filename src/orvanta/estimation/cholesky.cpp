#include "orvanta/estimation/cholesky.hpp"

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace orvanta::estimation {

namespace {

using Block = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

// Columns of a diagonal tile factored, and of a panel solved, one narrow block at a time: the
// substitution runs on the narrow block, the rest is a product of the update kernel below.
constexpr std::size_t kInner = 32;

Block block(double* m, std::size_t ld, std::size_t row, std::size_t col, std::size_t rows, std::size_t cols) {
    return Block(m + col * ld + row, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols),
                 Eigen::OuterStride<>(static_cast<Eigen::Index>(ld)));
}

// The update C -= A Bᵀ of the tile kernels (A: mb x kb, B: nb x kb, C: mb x nb, all with column
// stride ld). Every element of C takes the products of its row of A and its row of B in the order of
// k into an accumulator that starts at zero, then is subtracted from C: the register blocking and the
// vector width (SSE2, AVX2 or AVX-512 lanes, each product and sum rounded apart) change no bit.
// With `lower`, C is a diagonal block and only its lower triangle is read and written.
struct Update {
    double* c;
    const double* a;
    const double* b;
    std::size_t ld, mb, nb, kb;
    bool lower = false;
};

using Lanes2 = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));
using Lanes8 = double __attribute__((vector_size(64)));

// An MR x NR block of C from packed panels; rows i and columns j of it with i < h, j < w and
// i + shift >= j are written.
template <class V, std::size_t MR, std::size_t NR>
[[gnu::always_inline]] inline void micro_update(std::size_t kb, const double* ap, const double* bp, double* c,
                                                std::size_t ld, std::size_t h, std::size_t w, std::ptrdiff_t shift) {
    constexpr std::size_t L = sizeof(V) / sizeof(double), R = MR / L;
    V acc[R][NR] = {};
    for (std::size_t k = 0; k < kb; ++k) {
        V a[R];
#pragma GCC unroll 4
        for (std::size_t r = 0; r < R; ++r) std::memcpy(&a[r], ap + k * MR + r * L, sizeof(V));
#pragma GCC unroll 16
        for (std::size_t j = 0; j < NR; ++j) {
            const double b = bp[k * NR + j];
#pragma GCC unroll 4
            for (std::size_t r = 0; r < R; ++r) acc[r][j] += a[r] * b;
        }
    }
    if (h == MR && w == NR && shift >= static_cast<std::ptrdiff_t>(NR) - 1) {
#pragma GCC unroll 16
        for (std::size_t j = 0; j < NR; ++j)
#pragma GCC unroll 4
            for (std::size_t r = 0; r < R; ++r) {
                V x;
                std::memcpy(&x, c + j * ld + r * L, sizeof(V));
                x -= acc[r][j];
                std::memcpy(c + j * ld + r * L, &x, sizeof(V));
            }
        return;
    }
    for (std::size_t j = 0; j < NR; ++j)
        for (std::size_t r = 0; r < R; ++r)
            for (std::size_t l = 0; l < L; ++l) {
                const std::size_t i = r * L + l;
                if (j < w && i < h && static_cast<std::ptrdiff_t>(i) + shift >= static_cast<std::ptrdiff_t>(j))
                    c[j * ld + i] -= acc[r][j][l];
            }
}

// Copies the rows of an m x kb block (column stride ld) in panels of P rows, each panel k-major
// (row r of the panel at k * P + r), rows past m zero.
template <std::size_t P>
[[gnu::always_inline]] inline void pack(const double* a, std::size_t ld, std::size_t m, std::size_t kb, double* out) {
    for (std::size_t p = 0; p < m; p += P, out += P * kb) {
        const std::size_t h = std::min(P, m - p);
        for (std::size_t k = 0; k < kb; ++k) {
            const double* src = a + k * ld + p;
            for (std::size_t r = 0; r < h; ++r) out[k * P + r] = src[r];
            for (std::size_t r = h; r < P; ++r) out[k * P + r] = 0.0;
        }
    }
}

template <class V, std::size_t MR, std::size_t NR>
[[gnu::always_inline]] inline void update_with(const Update& u) {
    thread_local std::vector<double> pa, pb;
    const std::size_t rows = (u.mb + MR - 1) / MR, cols = (u.nb + NR - 1) / NR;
    pa.resize(rows * MR * u.kb);
    pb.resize(cols * NR * u.kb);
    pack<MR>(u.a, u.ld, u.mb, u.kb, pa.data());
    pack<NR>(u.b, u.ld, u.nb, u.kb, pb.data());
    constexpr std::ptrdiff_t kAll = std::ptrdiff_t{1} << 40;
    for (std::size_t q = 0; q < cols; ++q) {
        const double* bp = pb.data() + q * NR * u.kb;
        const std::size_t w = std::min(NR, u.nb - q * NR);
        // Row panels wholly above the diagonal are skipped.
        const std::size_t first = u.lower ? q * NR / MR : 0;
        for (std::size_t p = first; p < rows; ++p) {
            const std::ptrdiff_t shift =
                u.lower ? static_cast<std::ptrdiff_t>(p * MR) - static_cast<std::ptrdiff_t>(q * NR) : kAll;
            micro_update<V, MR, NR>(u.kb, pa.data() + p * MR * u.kb, bp, u.c + q * NR * u.ld + p * MR, u.ld,
                                    std::min(MR, u.mb - p * MR), w, shift);
        }
    }
}

void update_baseline(const Update& u) { update_with<Lanes2, 4, 6>(u); }

#if defined(__GNUC__) && defined(__x86_64__)
[[gnu::target("avx2")]] void update_avx2(const Update& u) { update_with<Lanes4, 8, 6>(u); }
[[gnu::target("avx512f")]] void update_avx512(const Update& u) { update_with<Lanes8, 16, 12>(u); }
#endif

using UpdateKernel = void (*)(const Update&);

// The kernel asked for, or the widest one below it that the processor runs.
UpdateKernel update_kernel(TileKernel kernel) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (kernel == TileKernel::Widest && __builtin_cpu_supports("avx512f")) return update_avx512;
    if (kernel != TileKernel::Sse2 && __builtin_cpu_supports("avx2")) return update_avx2;
#endif
    return update_baseline;
}

// Column by column, the pivot tested before its square root; the column updates vectorise.
bool unblocked(std::size_t b, double* a, std::size_t ld, double floor) {
    for (std::size_t j = 0; j < b; ++j) {
        double* cj = a + j * ld;
        const double p = cj[j];
        if (!(p > floor)) return false;  // NaN too
        const double d = std::sqrt(p);
        cj[j] = d;
        for (std::size_t i = j + 1; i < b; ++i) cj[i] = cj[i] / d;
        for (std::size_t k = j + 1; k < b; ++k) {
            double* ck = a + k * ld;
            const double l = cj[k];
            for (std::size_t i = k; i < b; ++i) ck[i] -= l * cj[i];
        }
    }
    return true;
}

// X := X L⁻ᵀ for the mb x kb block X and the factored kb x kb diagonal block L (both column stride ld).
void solve_panel(const double* l, std::size_t kb, double* x, std::size_t mb, std::size_t ld, UpdateKernel update) {
    for (std::size_t j = 0; j < kb; j += kInner) {
        const std::size_t w = std::min(kInner, kb - j), rest = kb - j - w;
        const Block ljj = block(const_cast<double*>(l), ld, j, j, w, w);
        ljj.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(block(x, ld, 0, j, mb, w));
        if (rest > 0) update({x + (j + w) * ld, x + j * ld, l + j * ld + j + w, ld, mb, rest, w});
    }
}

// One diagonal tile of edge b: narrow column blocks factored unblocked, each followed by its panel
// and the update of the rest of the tile.
bool factor_diagonal(std::size_t b, double* a, std::size_t ld, double floor, UpdateKernel update) {
    for (std::size_t j = 0; j < b; j += kInner) {
        const std::size_t w = std::min(kInner, b - j), rest = b - j - w;
        if (!unblocked(w, a + j * ld + j, ld, floor)) return false;
        if (rest == 0) break;
        double* a21 = a + j * ld + j + w;
        solve_panel(a + j * ld + j, w, a21, rest, ld, update);
        update({a + (j + w) * ld + j + w, a21, a21, ld, rest, rest, w, true});
    }
    return true;
}

}  // namespace

bool blocked_cholesky(std::size_t n, double* m, double pivot_floor, TileKernel kernel) {
    const UpdateKernel update = update_kernel(kernel);
    const std::size_t t = kCholeskyTile;
    const std::size_t tiles = (n + t - 1) / t;
    const auto edge = [&](std::size_t i) { return std::min(t, n - i * t); };
    const auto at = [&](std::size_t row, std::size_t col) { return m + col * n + row; };
    std::vector<std::pair<std::size_t, std::size_t>> updates;
    updates.reserve(tiles * (tiles + 1) / 2);
    for (std::size_t k = 0; k < tiles; ++k) {
        const std::size_t k0 = k * t, kb = edge(k);
        if (!factor_diagonal(kb, at(k0, k0), n, pivot_floor, update)) return false;
        if (k + 1 == tiles) break;
        // Each tile's work is a fixed sequence of calls on operands of fixed shapes, whichever thread
        // runs it; the steps follow one another, so every tile sees its updates in the order of k.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(k + 1, tiles, 1), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i < r.end(); ++i) solve_panel(at(k0, k0), kb, at(i * t, k0), edge(i), n, update);
        });
        updates.clear();
        for (std::size_t j = k + 1; j < tiles; ++j)
            for (std::size_t i = j; i < tiles; ++i) updates.emplace_back(i, j);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, updates.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t u = r.begin(); u < r.end(); ++u) {
                const auto [i, j] = updates[u];
                update({at(i * t, j * t), at(i * t, k0), at(j * t, k0), n, edge(i), edge(j), kb, i == j});
            }
        });
    }
    return true;
}

}  // namespace orvanta::estimation
