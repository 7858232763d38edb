#include "orvanta/base/worker_start.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace orvanta {
namespace {

std::uint64_t vm_size_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

bool set_address_space_limit(rlim_t limit) {
    const struct rlimit r{limit, limit};
    return ::setrlimit(RLIMIT_AS, &r) == 0;
}

bool limit_address_space(std::uint64_t room) { return set_address_space_limit(vm_size_bytes() + room); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
int exit_code_of_child(F&& child) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child process: with `room` bytes of address space left, whether work may use the pool, and
// how many threads the work run through the guard may use (exit code: 10 * ready + (1 or 2)).
int child_outcome(std::uint64_t room) {
    return exit_code_of_child([room] {
        if (!limit_address_space(room)) return 99;
        const bool ready = pool_threads_ready();
        const int threads = run_on_startable_threads([] { return tbb::this_task_arena::max_concurrency(); });
        return 10 * ready + (threads == 1 ? 1 : 2);
    });
}

TEST(WorkerStart, ThePoolIsUsedOnlyWhereItsThreadsCanStart) {
    if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "one core";
    // A few MB left: no thread may be started, the work runs on the calling thread alone.
    EXPECT_EQ(child_outcome(std::uint64_t{24} << 20), 1);
    // Room for every thread: started, then the pool is used.
    EXPECT_EQ(child_outcome(std::uint64_t{8} << 30), 12);
    // No limit: started all the same, and from then on the pool is used without a look at the limits.
    EXPECT_TRUE(pool_threads_ready());
    EXPECT_TRUE(pool_threads_ready());
    // A child forked now has none of the pool's threads and its pool starts none: under a limit it works
    // alone at once, whatever the room, rather than wait for threads that will not come.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(child_outcome(std::uint64_t{8} << 30), 1);
    EXPECT_LT(seconds_since(t0), 1.0);
}

TEST(WorkerStart, AStartThatFailedIsNotWaitedForAgainUntilTheLimitsChange) {
    const int threads = tbb::this_task_arena::max_concurrency();
    if (threads < 2) GTEST_SKIP() << "one core";
    // The pool's threads, kept busy in another arena, cannot come to the start.
    const int code = exit_code_of_child([threads] {
        const rlim_t limit = vm_size_bytes() + (std::uint64_t{8} << 30);
        if (!set_address_space_limit(limit)) return 99;
        std::atomic<int> busy{0};
        std::atomic<bool> release{false};
        tbb::task_arena elsewhere(threads);
        for (int i = 0; i < threads - 1; ++i)
            elsewhere.enqueue([&] {
                busy.fetch_add(1);
                while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                busy.fetch_sub(1);
            });
        auto t0 = std::chrono::steady_clock::now();
        while (busy.load() < threads - 1 && seconds_since(t0) < 10) std::this_thread::yield();
        if (busy.load() < threads - 1) return 98;
        t0 = std::chrono::steady_clock::now();
        const bool first = pool_threads_ready();
        const bool waited = seconds_since(t0) > 1.0;
        t0 = std::chrono::steady_clock::now();
        const bool second = pool_threads_ready();
        const bool at_once = seconds_since(t0) < 0.2;
        release.store(true);
        while (busy.load() > 0) std::this_thread::yield();
        // Other limits: tried again.
        if (!set_address_space_limit(limit - (std::uint64_t{64} << 20))) return 97;
        const bool third = pool_threads_ready();
        return (!first) + 2 * waited + 4 * (!second) + 8 * at_once + 16 * third;
    });
    EXPECT_EQ(code, 31);
}

}  // namespace
}  // namespace orvanta
