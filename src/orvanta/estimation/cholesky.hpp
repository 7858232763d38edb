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

// Factors the n x n column-major matrix `m` in place: its lower triangle becomes L with L Lᵀ = m (the
// strict upper triangle is neither read nor written). Returns false, leaving `m` partly factored, when
// a pivot is NaN or not above `pivot_floor`. The tile operations run as tasks of the current task
// arena, each as soon as its inputs are final; every tile's arithmetic is fixed by n alone, so the
// result is the same bit for bit on any number of threads.
// The plain column-by-column factorisation of the b x b matrix at `a` (column stride `ld`), the pivot
// tested before its square root as above; the column updates vectorise. Small systems take it whole.
bool column_cholesky(std::size_t b, double* a, std::size_t ld, double pivot_floor);

// The calling thread waits for the tiles in isolation, taking up none of its caller's other tasks;
// `in_collaborative_call` says that the caller already runs isolated inside a collaborative call, whose
// waiting threads then help with the tiles (a region isolated again inside it would shut them out).
bool blocked_cholesky(std::size_t n, double* m, double pivot_floor, TileKernel kernel = TileKernel::Widest,
                      bool in_collaborative_call = false);

}  // namespace orvanta::estimation
