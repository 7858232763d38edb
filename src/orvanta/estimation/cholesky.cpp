#include "orvanta/estimation/cholesky.hpp"

#include <Eigen/Core>
#include <tbb/spin_mutex.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "orvanta/estimation/lanes.hpp"

namespace orvanta::estimation {

namespace {

using Block = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using ConstBlock = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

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

using lanes::Lanes2;
using lanes::Lanes4;
using lanes::Lanes8;
using lanes::splat;

// An MR x NR block of C from packed panels; rows i and columns j of it with i < h, j < w and
// i + shift >= j are written.
template <class V, std::size_t MR, std::size_t NR>
[[gnu::always_inline]] inline void micro_update(std::size_t kb, const double* ap, const double* bp, double* c,
                                                std::size_t ld, std::size_t h, std::size_t w,
                                                std::ptrdiff_t shift) {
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
                const bool lower = static_cast<std::ptrdiff_t>(i) + shift >= static_cast<std::ptrdiff_t>(j);
                if (j < w && i < h && lower)
                    c[j * ld + i] -= acc[r][j][l];
            }
}

// Copies the rows of an m x kb block (column stride ld) in panels of P rows, each panel k-major
// (row r of the panel at k * P + r), rows past m zero.
template <std::size_t P>
[[gnu::always_inline]] inline void pack(const double* a, std::size_t ld, std::size_t m, std::size_t kb,
                                        double* out) {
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
    if (kernel == TileKernel::Widest && lanes::has_avx512()) return update_avx512;
    if (kernel != TileKernel::Sse2 && lanes::has_avx2()) return update_avx2;
#endif
    return update_baseline;
}

template <class V>
[[gnu::always_inline]] inline void load(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// Rows starts[0 .. G) + (0 .. L) of column k take the products of the columns before it, in
// ascending order, G vectors in registers; lanes above row k are computed and dropped.
template <class V, std::size_t G>
[[gnu::always_inline]] inline void update_rows(double* a, std::size_t ld, std::size_t k, const std::size_t* starts) {
    constexpr std::size_t L = sizeof(V) / sizeof(double);
    double* ck = a + k * ld;
    V acc[G];
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) load(acc[g], ck + starts[g]);
    for (std::size_t j = 0; j < k; ++j) {
        const double* cj = a + j * ld;
        V l;
        splat(l, cj[k]);
#pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g) {
            V x;
            load(x, cj + starts[g]);
            acc[g] -= l * x;
        }
    }
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) {
        const std::size_t i0 = starts[g];
        if (i0 >= k) {
            store(ck + i0, acc[g]);
        } else {
            double lanes[L];
            std::memcpy(lanes, &acc[g], sizeof lanes);
            for (std::size_t r = k - i0; r < L; ++r) ck[i0 + r] = lanes[r];
        }
    }
}

// Column by column from the left: column k takes the products of the columns before it, in ascending
// order, with vectors of rows held in registers, then its pivot. Every element gets the subtractions
// a(i, k) -= l(k, j) l(i, j) for j = 0, 1, ... in that order and then the division, exactly as a
// right-looking elimination gives them, so neither the vector width nor this order changes a bit.
// The vectors end at the last row; the one that reaches above row k computes lanes that are dropped,
// so no row of the column is left to scalar arithmetic unless the column is near the top.
template <class V>
[[gnu::always_inline]] inline bool column_cholesky_with(std::size_t b, double* a, std::size_t ld, double floor) {
    constexpr std::size_t L = sizeof(V) / sizeof(double), G = 4;
    for (std::size_t k = 0; k < b; ++k) {
        double* ck = a + k * ld;
        // Vector starts from the bottom up: whole vectors inside rows k .. b - 1, then one reaching
        // above k where the column has rows above it to read.
        std::size_t starts[64];
        std::size_t count = 0, top = b;
        while (top >= k + L && count < 64) {
            top -= L;
            starts[count++] = top;
        }
        const bool ragged = top > k && top >= L && count < 64;
        if (ragged) starts[count++] = top - L;
        for (std::size_t c0 = 0; c0 < count; c0 += G) {
            const std::size_t* st = starts + c0;
            switch (std::min(G, count - c0)) {
                case 4: update_rows<V, 4>(a, ld, k, st); break;
                case 3: update_rows<V, 3>(a, ld, k, st); break;
                case 2: update_rows<V, 2>(a, ld, k, st); break;
                default: update_rows<V, 1>(a, ld, k, st); break;
            }
        }
        // Rows above the vectors: only near the top of the matrix, where the columns before are few.
        const std::size_t scalar_end = ragged ? k : top;
        for (std::size_t i = k; i < scalar_end; ++i) {
            double acc = ck[i];
            for (std::size_t j = 0; j < k; ++j) acc -= a[j * ld + k] * a[j * ld + i];
            ck[i] = acc;
        }
        const double p = ck[k];
        if (!(p > floor)) return false;  // NaN too
        const double d = std::sqrt(p);
        ck[k] = d;
        for (std::size_t r = k + 1; r < b; ++r) ck[r] = ck[r] / d;
    }
    return true;
}

#if defined(__GNUC__) && defined(__x86_64__)
[[gnu::target("avx2")]] bool column_cholesky_avx2(std::size_t b, double* a, std::size_t ld, double floor) {
    return column_cholesky_with<Lanes4>(b, a, ld, floor);
}
[[gnu::target("avx512f")]] bool column_cholesky_avx512(std::size_t b, double* a, std::size_t ld, double floor) {
    return column_cholesky_with<Lanes8>(b, a, ld, floor);
}
#endif

}  // namespace

bool column_cholesky(std::size_t b, double* a, std::size_t ld, double floor) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (lanes::has_avx512()) return column_cholesky_avx512(b, a, ld, floor);
    if (lanes::has_avx2()) return column_cholesky_avx2(b, a, ld, floor);
#endif
    return column_cholesky_with<Lanes2>(b, a, ld, floor);
}

namespace {

// X := X L⁻ᵀ for the mb x kb block X and the factored kb x kb diagonal block L (both column stride ld).
void solve_panel(const double* l, std::size_t kb, double* x, std::size_t mb, std::size_t ld,
                 UpdateKernel update) {
    for (std::size_t j = 0; j < kb; j += kInner) {
        const std::size_t w = std::min(kInner, kb - j), rest = kb - j - w;
        const ConstBlock ljj(l + j * ld + j, static_cast<Eigen::Index>(w), static_cast<Eigen::Index>(w),
                             Eigen::OuterStride<>(static_cast<Eigen::Index>(ld)));
        ljj.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(
            block(x, ld, 0, j, mb, w));
        if (rest > 0) update({x + (j + w) * ld, x + j * ld, l + j * ld + j + w, ld, mb, rest, w});
    }
}

// One diagonal tile of edge b: narrow column blocks factored unblocked, each followed by its panel
// and the update of the rest of the tile.
bool factor_diagonal(std::size_t b, double* a, std::size_t ld, double floor, UpdateKernel update) {
    for (std::size_t j = 0; j < b; j += kInner) {
        const std::size_t w = std::min(kInner, b - j), rest = b - j - w;
        if (!column_cholesky(w, a + j * ld + j, ld, floor)) return false;
        if (rest == 0) break;
        double* a21 = a + j * ld + j + w;
        solve_panel(a + j * ld + j, w, a21, rest, ld, update);
        update({a + (j + w) * ld + j + w, a21, a21, ld, rest, rest, w, true});
    }
    return true;
}

// The factorisation as a graph of tile operations, each run as soon as its inputs are final: the
// updates of tile (i, j) by the panels of steps 0, 1, ..., j - 1 in that order (a chain), then its own
// factor (i = j) or panel solve. Every operation is a fixed sequence of calls on operands of fixed
// shapes and every tile's operations follow one another in a fixed order, so no bit depends on which
// thread runs what, or when.
//
// The bookkeeping is per tile (a count of tiles squared, never of operations): a tile knows the next
// step of its chain and whether that step runs; a finished tile raises its flag. Whoever may have
// made a tile's next step ready (its previous step, or a panel it needs) tries to start it under the
// tile's lock, after publishing what it did, so the last of them starts it and only once.
class TileGraph {
public:
    TileGraph(std::size_t n, double* m, double floor, UpdateKernel update)
        : n_(n), m_(m), floor_(floor), update_(update), tiles_((n + kCholeskyTile - 1) / kCholeskyTile),
          state_(tiles_ * (tiles_ + 1) / 2), final_(tiles_ * (tiles_ + 1) / 2) {}

    // Isolated: while this thread waits for the tiles it takes up none of its caller's other tasks,
    // which would reuse the thread's scratch (a kriging worker's neighbour records) under the caller.
    // A wait cut short by the caller's cancellation leaves tiles unfactored, so it is a refusal.
    bool run(bool isolate) {
        tbb::task_group_status status = tbb::task_group_status::not_complete;
        const auto work = [&] {
            try_start(0, 0);
            status = group_.wait();
        };
        if (isolate)
            tbb::this_task_arena::isolate(work);
        else
            work();
        return status == tbb::task_group_status::complete && !failed_.load();
    }

private:
    struct TileState {
        tbb::spin_mutex lock;
        std::size_t next = 0;  // step of the chain to run next
        bool busy = false;     // that step started and not finished
    };

    // Tile (i, j), j <= i, of the lower triangle.
    std::size_t tile(std::size_t i, std::size_t j) const { return i * (i + 1) / 2 + j; }
    std::size_t edge(std::size_t i) const { return std::min(kCholeskyTile, n_ - i * kCholeskyTile); }
    double* at(std::size_t tile_row, std::size_t tile_col) const {
        return m_ + tile_col * kCholeskyTile * n_ + tile_row * kCholeskyTile;
    }
    bool is_final(std::size_t i, std::size_t j) const {
        return final_[tile(i, j)].load(std::memory_order_acquire);
    }

    // Starts the next step of tile (i, j) if its inputs are final and it is not running: an update of
    // step k needs the panels (i, k) and (j, k); the factor of a diagonal tile nothing more; a panel
    // the factor of its column.
    void try_start(std::size_t i, std::size_t j) {
        TileState& t = state_[tile(i, j)];
        std::size_t k;
        {
            tbb::spin_mutex::scoped_lock hold(t.lock);
            k = t.next;
            if (t.busy || k > j) return;
            const bool ready = k < j ? is_final(i, k) && is_final(j, k) : (i == k || is_final(k, k));
            if (!ready) return;
            t.busy = true;
        }
        group_.run([this, k, i, j] { execute(k, i, j); });
    }

    void execute(std::size_t k, std::size_t i, std::size_t j) {
        if (failed_.load(std::memory_order_relaxed)) return;
        if (j > k) {
            update_({at(i, j), at(i, k), at(j, k), n_, edge(i), edge(j), edge(k), i == j});
            {
                TileState& t = state_[tile(i, j)];
                tbb::spin_mutex::scoped_lock hold(t.lock);
                t.busy = false;
                t.next = k + 1;
            }
            try_start(i, j);
            return;
        }
        if (i == k) {
            if (!factor_diagonal(edge(k), at(k, k), n_, floor_, update_)) {
                failed_.store(true);
                return;
            }
        } else {
            solve_panel(at(k, k), edge(k), at(i, k), edge(i), n_, update_);
        }
        final_[tile(i, k)].store(true, std::memory_order_release);
        if (i == k) {
            for (std::size_t r = k + 1; r < tiles_; ++r) try_start(r, k);
        } else {
            for (std::size_t c = k + 1; c <= i; ++c) try_start(i, c);
            for (std::size_t r = i + 1; r < tiles_; ++r) try_start(r, i);
        }
    }

    std::size_t n_;
    double* m_;
    double floor_;
    UpdateKernel update_;
    std::size_t tiles_;
    std::vector<TileState> state_;
    std::vector<std::atomic<bool>> final_;
    std::atomic<bool> failed_{false};
    tbb::task_group group_;
};

}  // namespace

bool blocked_cholesky(std::size_t n, double* m, double pivot_floor, TileKernel kernel, bool in_collaborative_call) {
    const UpdateKernel update = update_kernel(kernel);
    if (n <= kCholeskyTile) return factor_diagonal(n, m, n, pivot_floor, update);
    return TileGraph(n, m, pivot_floor, update).run(!in_collaborative_call);
}

}  // namespace orvanta::estimation
