#include "orvanta/base/worker_start.hpp"

#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "orvanta/base/system_memory.hpp"

namespace orvanta {
namespace {

// The address space a pool thread may take while it starts: its stack and the allocator's arena,
// which reserves twice its size for a moment. Generous: a start that fails cannot be undone.
constexpr std::uint64_t kStartBytesPerThread = std::uint64_t{160} << 20;

std::atomic<bool> all_started{false};

// Has every thread of the pool take a part of one task at once, so that the pool starts those it has
// not started; true when all of them came within the wait.
bool start_pool_threads(int threads) noexcept {
    try {
        std::atomic<int> arrived{0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        tbb::parallel_for(
            0, threads,
            [&](int) {
                arrived.fetch_add(1);
                while (arrived.load() < threads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            },
            tbb::simple_partitioner{});
        return arrived.load() >= threads;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool pool_threads_ready() noexcept {
    if (all_started.load(std::memory_order_acquire)) return true;
    const auto room = address_space_room();
    if (!room) return true;
    const int threads = tbb::this_task_arena::max_concurrency();
    if (threads <= 1) return true;
    if (*room / kStartBytesPerThread < static_cast<std::uint64_t>(threads - 1)) return false;
    if (start_pool_threads(threads)) all_started.store(true, std::memory_order_release);
    return true;
}

}  // namespace orvanta
