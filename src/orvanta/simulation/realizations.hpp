#pragma once

// Realizations of a run side by side on the worker pool, collected in realization order.

#include <tbb/parallel_for.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "orvanta/simulation/draws.hpp"

namespace orvanta::simulation {

// Runs `one(k, realization_seed(seed, k))` for k in [start, end) and returns the results in k order.
// A failing realization stops the run: later ones are not started, and the first error met is thrown.
template <class F>
auto run_realizations(std::uint64_t start, std::uint64_t end, std::uint64_t seed, F&& one)
    -> std::vector<decltype(one(start, seed))> {
    using R = decltype(one(start, seed));
    std::vector<R> out(end > start ? end - start : 0);
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex m;
    tbb::parallel_for(std::uint64_t{start}, end, [&](std::uint64_t k) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
            out[k - start] = one(k, realization_seed(seed, k));
        } catch (...) {
            std::lock_guard<std::mutex> lock(m);
            if (!error) error = std::current_exception();
            failed = true;
        }
    });
    if (error) std::rethrow_exception(error);
    return out;
}

}  // namespace orvanta::simulation
