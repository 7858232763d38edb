#pragma once

#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>

#include "orvanta/base/ordered_parallel.hpp"

namespace orvanta::drillholes {

// Runs work(i) for i in [0, n) on the worker pool. Items after a known failure are skipped and the
// error of the first failing item in index order is rethrown; each item writes its own output slot,
// so results and errors do not depend on the number of workers.
template <class Work>
void for_each_hole(std::size_t n, Work&& work) {
    // About eight chunks per worker: enough to balance uneven holes, few enough to keep dispatch cheap.
    const auto workers = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
    const std::size_t chunk = std::max<std::size_t>(1, n / (8 * workers));
    for_each_chunk_in_order(n, chunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i != end; ++i) work(i);
    });
}

}  // namespace orvanta::drillholes
