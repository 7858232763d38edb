#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace orvanta::drillholes {

// Runs work(i) for i in [0, n) on the worker pool. The first exception recorded is rethrown and
// items not yet started are skipped; each item writes its own output slot, so results do not depend
// on the number of workers.
template <class Work>
void for_each_hole(std::size_t n, Work&& work) {
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            if (failed.load(std::memory_order_relaxed)) return;
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(error_lock);
                if (!error) error = std::current_exception();
                failed = true;
                return;
            }
        }
    });
    if (error) std::rethrow_exception(error);
}

}  // namespace orvanta::drillholes
