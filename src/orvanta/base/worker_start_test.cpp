#include "orvanta/base/worker_start.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace orvanta {
namespace {

std::uint64_t vm_size_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// In a child process: with `room` bytes of address space left, whether work may use the pool, and
// how many threads the work run through the guard may use (exit code: 10 * ready + concurrency).
int child_outcome(std::uint64_t room) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlim_t limit = vm_size_bytes() + room;
        const struct rlimit r{limit, limit};
        if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(99);
        const bool ready = pool_threads_ready();
        const int threads = run_on_startable_threads([] { return tbb::this_task_arena::max_concurrency(); });
        ::_exit(10 * ready + (threads == 1 ? 1 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WorkerStart, ThePoolIsUsedOnlyWhereItsThreadsCanStart) {
    // No limit: the pool as it is.
    EXPECT_TRUE(pool_threads_ready());
    if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "one core";
    // A few MB left: no thread may be started, the work runs on the calling thread alone.
    EXPECT_EQ(child_outcome(std::uint64_t{24} << 20), 1);
    // Room for every thread: started, then the pool is used.
    EXPECT_EQ(child_outcome(std::uint64_t{8} << 30), 12);
}

}  // namespace
}  // namespace orvanta
