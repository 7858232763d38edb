#include "orvanta/estimation/cholesky.hpp"

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace orvanta::estimation {

namespace {

using Block = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

// Columns of a diagonal tile factored one at a time before their panel is solved and applied.
constexpr std::size_t kInner = 32;

Block block(double* m, std::size_t ld, std::size_t row, std::size_t col, std::size_t rows, std::size_t cols) {
    return Block(m + col * ld + row, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols),
                 Eigen::OuterStride<>(static_cast<Eigen::Index>(ld)));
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

// A21 := A21 L11⁻ᵀ.
void solve_panel(const Block& l11, Block a21) {
    l11.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(a21);
}

// One diagonal tile of edge b: narrow column blocks factored unblocked, each followed by its panel
// and the symmetric update of the rest of the tile.
bool factor_diagonal(std::size_t b, double* a, std::size_t ld, double floor) {
    for (std::size_t j = 0; j < b; j += kInner) {
        const std::size_t w = std::min(kInner, b - j), rest = b - j - w;
        if (!unblocked(w, a + j * ld + j, ld, floor)) return false;
        if (rest == 0) break;
        Block a21 = block(a, ld, j + w, j, rest, w);
        solve_panel(block(a, ld, j, j, w, w), a21);
        block(a, ld, j + w, j + w, rest, rest).selfadjointView<Eigen::Lower>().rankUpdate(a21, -1.0);
    }
    return true;
}

}  // namespace

bool blocked_cholesky(std::size_t n, double* m, double pivot_floor) {
    const std::size_t t = kCholeskyTile;
    const std::size_t tiles = (n + t - 1) / t;
    const auto edge = [&](std::size_t i) { return std::min(t, n - i * t); };
    std::vector<std::pair<std::size_t, std::size_t>> updates;
    updates.reserve(tiles * (tiles + 1) / 2);
    for (std::size_t k = 0; k < tiles; ++k) {
        const std::size_t k0 = k * t, kb = edge(k);
        if (!factor_diagonal(kb, m + k0 * n + k0, n, pivot_floor)) return false;
        if (k + 1 == tiles) break;
        // Each tile's work is one call on operands of fixed shapes, whichever thread runs it; the
        // steps follow one another, so every tile sees its updates in the order of k.
        const Block lkk = block(m, n, k0, k0, kb, kb);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(k + 1, tiles, 1), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i < r.end(); ++i) solve_panel(lkk, block(m, n, i * t, k0, edge(i), kb));
        });
        updates.clear();
        for (std::size_t j = k + 1; j < tiles; ++j)
            for (std::size_t i = j; i < tiles; ++i) updates.emplace_back(i, j);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, updates.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t u = r.begin(); u < r.end(); ++u) {
                const auto [i, j] = updates[u];
                const Block li = block(m, n, i * t, k0, edge(i), kb);
                if (i == j) {
                    block(m, n, i * t, i * t, edge(i), edge(i)).selfadjointView<Eigen::Lower>().rankUpdate(li, -1.0);
                } else {
                    const Block lj = block(m, n, j * t, k0, edge(j), kb);
                    block(m, n, i * t, j * t, edge(i), edge(j)).noalias() -= li * lj.transpose();
                }
            }
        });
    }
    return true;
}

}  // namespace orvanta::estimation
