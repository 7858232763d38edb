#pragma once

#include <utility>

#include <tbb/task_arena.h>

namespace orvanta {

// The worker pool starts its threads as work first needs them, and a thread it cannot start (the
// address space or data segment limited, say) is a fault it cannot recover from. Under such a limit,
// work is let onto the pool only once every thread the pool may use is running, started here while the
// room for them is ample; otherwise the work runs on the calling thread alone, with the same result.
// The first call starts them (with no limit too, so that a limit set later finds them running); from
// then on a call only counts them. A start that failed is not tried again until the limits change.

// True when work may use the pool: the pool's threads are running, or no address-space or data limit
// binds. Starts them when there is room.
bool pool_threads_ready() noexcept;

// Runs `work` on the pool when its threads are ready, else on the calling thread alone.
template <class F>
decltype(auto) run_on_startable_threads(F&& work) {
    if (pool_threads_ready()) return std::forward<F>(work)();
    tbb::task_arena alone(1);
    return alone.execute(std::forward<F>(work));
}

}  // namespace orvanta
