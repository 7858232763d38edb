#include "orvanta/transforms/linear_kernels.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace orvanta::transforms::kernels {

namespace {

constexpr std::size_t kWidest = 16;

// Two lanes: as fast here as wider vectors, since the loops wait on memory more than on arithmetic, and
// the same code on every x86-64 and ARM64 processor.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));

// A row's D values covered by pairs at 2·b, the last one moved back to end at D: the lane that overlaps
// repeats one column's computation, and nothing past the row is read.
template <std::size_t D>
struct Cover {
    static constexpr std::size_t B = (D + 1) / 2;
    static constexpr std::size_t at(std::size_t b) { return std::min(2 * b, D - 2); }
};

// Rows are asked for this far ahead of use: the processor's own prefetch falls behind on these passes.
template <std::size_t D>
constexpr std::size_t kAhead = 2048 / (D * sizeof(double));

template <std::size_t D>
void mean_rows(const double* x, std::size_t n, const double* weights, double total, double* mean) {
    using C = Cover<D>;
    Pair acc[C::B] = {};
    const double equal = 1.0 / total;
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = x + i * D;
        if (i + kAhead<D> < n) __builtin_prefetch(row + kAhead<D> * D);
        const double w = weights ? weights[i] / total : equal;
#pragma GCC unroll 16
        for (std::size_t b = 0; b < C::B; ++b) {
            Pair v;
            std::memcpy(&v, row + C::at(b), sizeof v);
            acc[b] += w * v;
        }
    }
#pragma GCC unroll 16
    for (std::size_t b = 0; b < C::B; ++b) std::memcpy(mean + C::at(b), &acc[b], sizeof(Pair));
}

// One pass over the rows for every column k: the rows are read once, and the sums wait in cache.
template <std::size_t D>
void cov_rows(const double* x, std::size_t n, const double* weights, double total, const double* mean, double* acc) {
    using C = Cover<D>;
    Pair m[C::B], mk[D];
#pragma GCC unroll 16
    for (std::size_t b = 0; b < C::B; ++b) std::memcpy(&m[b], mean + C::at(b), sizeof(Pair));
#pragma GCC unroll 16
    for (std::size_t k = 0; k < D; ++k) mk[k] = mean[k] + Pair{};
    Pair s[D][C::B] = {};
    const double equal = 1.0 / total;
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = x + i * D;
        if (i + kAhead<D> < n) __builtin_prefetch(row + kAhead<D> * D);
        const double w = weights ? weights[i] / total : equal;
        Pair wc[C::B];
#pragma GCC unroll 16
        for (std::size_t b = 0; b < C::B; ++b) {
            Pair v;
            std::memcpy(&v, row + C::at(b), sizeof v);
            wc[b] = w * (v - m[b]);
        }
#pragma GCC unroll 16
        for (std::size_t k = 0; k < D; ++k) {
            const Pair ck = row[k] - mk[k];
#pragma GCC unroll 16
            for (std::size_t b = 0; b < C::B; ++b) s[k][b] += wc[b] * ck;
        }
    }
#pragma GCC unroll 16
    for (std::size_t k = 0; k < D; ++k)
#pragma GCC unroll 16
        for (std::size_t b = 0; b < C::B; ++b) std::memcpy(acc + k * D + C::at(b), &s[k][b], sizeof(Pair));
}

// The lanes run across the outputs k of a row: lane k of column j holds a_kj.
template <std::size_t D, bool Forward>
void map_rows(const double* x, std::size_t first, std::size_t last, const double* a, const double* mean, double* out) {
    using C = Cover<D>;
    Pair cols[D][C::B], m[C::B];
    for (std::size_t j = 0; j < D; ++j)
        for (std::size_t b = 0; b < C::B; ++b) cols[j][b] = Pair{a[C::at(b) * D + j], a[(C::at(b) + 1) * D + j]};
#pragma GCC unroll 16
    for (std::size_t b = 0; b < C::B; ++b) std::memcpy(&m[b], mean + C::at(b), sizeof(Pair));
    for (std::size_t i = first; i < last; ++i) {
        const double* row = x + i * D;
        if (i + kAhead<D> < last) __builtin_prefetch(row + kAhead<D> * D);
        Pair y[C::B] = {};
#pragma GCC unroll 16
        for (std::size_t j = 0; j < D; ++j) {
            const double c = Forward ? row[j] - mean[j] : row[j];
#pragma GCC unroll 16
            for (std::size_t b = 0; b < C::B; ++b) y[b] += cols[j][b] * c;
        }
#pragma GCC unroll 16
        for (std::size_t b = 0; b < C::B; ++b) {
            if (!Forward) y[b] += m[b];
            std::memcpy(out + i * D + C::at(b), &y[b], sizeof(Pair));
        }
    }
}

using Table = std::array<RowKernels, kWidest + 1>;

template <std::size_t... I>
constexpr Table table_of(std::index_sequence<I...>) {
    return {RowKernels{}, RowKernels{},
            RowKernels{&mean_rows<I + 2>, &cov_rows<I + 2>, &map_rows<I + 2, true>, &map_rows<I + 2, false>}...};
}

constexpr Table kTable = table_of(std::make_index_sequence<kWidest - 1>());

}  // namespace

const RowKernels* row_kernels(std::size_t d) { return d < 2 || d > kWidest ? nullptr : &kTable[d]; }

}  // namespace orvanta::transforms::kernels
