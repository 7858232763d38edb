#include "orvanta/base/worker_start.hpp"

#include <pthread.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "orvanta/base/system_memory.hpp"

namespace orvanta {
namespace {

// The address space a pool thread may take while it starts: its stack and the allocator's arena,
// which reserves twice its size for a moment. Generous: a start that fails cannot be undone.
constexpr std::uint64_t kStartBytesPerThread = std::uint64_t{160} << 20;

// How long a start waits for the pool's threads to come.
constexpr auto kStartWait = std::chrono::seconds(2);

// The pool's threads now alive that have come to a start. The pool ends its threads when the last
// thread that used it ends, so each counted thread takes itself off the count as it ends.
std::atomic<int> live_workers{0};

// The count of pool threads at which work may enter the pool without a look at the limits.
std::atomic<int> workers_needed{INT_MAX};

// Serialises starts and guards what follows.
std::mutex start_mutex;

// The limits under which the last start failed: no later call waits for a start again until they change.
std::optional<AddressSpaceLimits> failed_under;

// Set in a child forked after the pool's threads ran: they stayed with the parent, and the child's pool
// starts no others, so a start would only wait.
bool forked_from_started_pool = false;

struct CountedWorker {
    bool counted = false;
    ~CountedWorker() {
        if (counted) live_workers.fetch_sub(1, std::memory_order_acq_rel);
    }
};

void count_this_worker() noexcept {
    thread_local CountedWorker self;
    if (!self.counted) {
        self.counted = true;
        live_workers.fetch_add(1, std::memory_order_acq_rel);
    }
}

// A thread's first allocation reserves the allocator's arena for it (64 MB of address space): taken
// now, while the room is ample, not by the first work to come under a limit set later.
void take_allocator_arena() noexcept {
    void* volatile block = std::malloc(64);
    std::free(block);
}

void before_fork() noexcept { start_mutex.lock(); }
void after_fork_in_parent() noexcept { start_mutex.unlock(); }
void after_fork_in_child() noexcept {
    if (live_workers.load(std::memory_order_relaxed) > 0) forked_from_started_pool = true;
    live_workers.store(0, std::memory_order_relaxed);
    workers_needed.store(INT_MAX, std::memory_order_relaxed);
    start_mutex.unlock();
}

[[maybe_unused]] const bool fork_handlers_installed =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

// Has every thread of the pool take a part of one task at once, so that the pool starts those it has
// not started; true when all of them are running.
bool start_pool_threads(int threads) noexcept {
    try {
        const auto caller = std::this_thread::get_id();
        std::atomic<int> arrived{0};
        const auto until = std::chrono::steady_clock::now() + kStartWait;
        tbb::parallel_for(
            0, threads,
            [&](int) {
                if (std::this_thread::get_id() != caller) count_this_worker();
                take_allocator_arena();
                arrived.fetch_add(1);
                while (arrived.load() < threads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            },
            tbb::simple_partitioner{});
        return live_workers.load(std::memory_order_acquire) >= threads - 1;
    } catch (...) {
        return false;
    }
}

bool pool_threads_ready_after_look() noexcept {
    try {
        const std::lock_guard lock(start_mutex);
        const int threads = tbb::this_task_arena::max_concurrency();
        if (threads <= 1) return true;
        if (live_workers.load(std::memory_order_acquire) >= threads - 1) {
            workers_needed.store(threads - 1, std::memory_order_release);
            return true;
        }
        const auto limits = address_space_limits();
        if (forked_from_started_pool || failed_under == limits) return !limits.limited();
        if (limits.limited()) {
            const auto room = address_space_room();
            if (room && *room / kStartBytesPerThread < static_cast<std::uint64_t>(threads - 1)) return false;
        }
        if (start_pool_threads(threads)) {
            failed_under.reset();
            workers_needed.store(threads - 1, std::memory_order_release);
            return true;
        }
        failed_under = limits;
        return !limits.limited();
    } catch (...) {
        return false;
    }
}

}  // namespace

bool pool_threads_ready() noexcept {
    if (live_workers.load(std::memory_order_acquire) >= workers_needed.load(std::memory_order_acquire)) return true;
    return pool_threads_ready_after_look();
}

}  // namespace orvanta
