#pragma once

#include <cstddef>
#include <functional>

namespace orvanta {

// Runs work(begin, end) over [0, n) in chunks of `chunk` items on the worker pool. Chunks are fixed by
// n and `chunk` alone, so work that writes per-item slots gives the same result on any number of
// threads. When items fail, the error of the first failing chunk in item order is rethrown, as a
// sequential loop would have thrown it; chunks after a known failure are skipped.
void for_each_chunk_in_order(std::size_t n, std::size_t chunk,
                             const std::function<void(std::size_t begin, std::size_t end)>& work);

}  // namespace orvanta
