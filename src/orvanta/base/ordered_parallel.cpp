/*
 * Splits a range into fixed chunks, runs them on TBB and, once all have finished, rethrows the
 * error of the lowest failing chunk.
 */
#include "orvanta/base/ordered_parallel.hpp"

#include <tbb/parallel_for.h>

#include <atomic>
#include <exception>
#include <vector>

namespace orvanta {

void for_each_chunk_in_order(std::size_t n, std::size_t chunk,
                             const std::function<void(std::size_t begin, std::size_t end)>& work) {
    if (n == 0) return;
    if (chunk == 0) chunk = 1;
    // Rounds up without the overflow that n + chunk - 1 could have: 10,001 items by 64 give 157
    // chunks.
    const std::size_t chunks = (n - 1) / chunk + 1;
    if (chunks == 1) {
        work(0, n);
        return;
    }
    std::vector<std::exception_ptr> errors(chunks);
    std::atomic<std::size_t> first_failed{chunks};
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
        // Lower chunks must still run, because one of them may hold an earlier error; a stale
        // value here only costs extra work.
        if (c > first_failed.load(std::memory_order_relaxed)) return;
        const std::size_t begin = c * chunk;
        const std::size_t end = n - begin < chunk ? n : begin + chunk;
        try {
            work(begin, end);
        } catch (...) {
            errors[c] = std::current_exception();
            std::size_t seen = first_failed.load(std::memory_order_relaxed);
            while (c < seen && !first_failed.compare_exchange_weak(seen, c, std::memory_order_relaxed)) {
            }
        }
    });
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace orvanta
