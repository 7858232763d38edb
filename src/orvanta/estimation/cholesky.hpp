#pragma once

// Cholesky factorisation of large symmetric positive-definite matrices, in parallel tiles.

#include <cstddef>

namespace orvanta::estimation {

// Edge of the square tiles the factorisation works on; the last row and column of tiles may be
// narrower.
inline constexpr std::size_t kCholeskyTile = 192;

// The vectors of the tile products: the widest the processor runs, or no wider than the one named
// (SSE2 being the baseline). All of them give the same bits.
enum class TileKernel { Widest, Avx2, Sse2 };

// The plain column-by-column factorisation of the b x b matrix at `a` (column stride `ld`): its lower
// triangle becomes L, each element formed as a right-looking elimination forms it, in the widest
// vectors the processor has (the same bits on each). The strict upper triangle is never written; its
// values may be read into vector lanes that are dropped. Returns false, leaving `a` partly factored,
// when a pivot is NaN or not above `pivot_floor` (tested before its square root). Small systems take
// it whole; the tiled factorisation below uses it for its diagonal blocks.
bool column_cholesky(std::size_t b, double* a, std::size_t ld, double pivot_floor);

// Factors the n x n column-major matrix `m` in place the same way, in square tiles run as tasks of the
// current task arena, each as soon as its inputs are final; every tile's arithmetic is fixed by n
// alone, so the result is the same bit for bit on any number of threads. The calling thread waits for
// the tiles in isolation, taking up none of its caller's other tasks; `in_collaborative_call` says that
// the caller already runs isolated inside a collaborative call, whose waiting threads then help with
// the tiles (a region isolated again inside it would shut them out).
bool blocked_cholesky(std::size_t n, double* m, double pivot_floor, TileKernel kernel = TileKernel::Widest,
                      bool in_collaborative_call = false);

}  // namespace orvanta::estimation
