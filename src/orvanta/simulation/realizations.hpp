#pragma once

// Realizations of a run side by side on the worker pool, collected in realization order.

#include <cstdint>
#include <vector>

#include "orvanta/base/ordered_parallel.hpp"
#include "orvanta/simulation/draws.hpp"

namespace orvanta::simulation {

// Runs `one(k, realization_seed(seed, k))` for k in [start, end) and returns the results in k order.
// A failing realization stops the run: later ones are not started, and the error of the first failing
// realization in k order is thrown, whatever the number of workers.
template <class F>
auto run_realizations(std::uint64_t start, std::uint64_t end, std::uint64_t seed, F&& one)
    -> std::vector<decltype(one(start, seed))> {
    using R = decltype(one(start, seed));
    std::vector<R> out(end > start ? end - start : 0);
    for_each_chunk_in_order(out.size(), 1, [&](std::size_t i, std::size_t) {
        out[i] = one(start + i, realization_seed(seed, start + i));
    });
    return out;
}

}  // namespace orvanta::simulation
