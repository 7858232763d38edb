/*
 * Checks when the gate blocks and when it lets a system through, using real threads, and that the
 * byte count saturates.
 */
#include "orvanta/modeling/memory_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

namespace orvanta::modeling {
namespace {

using namespace std::chrono_literals;

TEST(DenseMemoryGate, SystemsShareTheBudgetAndALargeOneWaitsUntilAlone) {
    DenseMemoryGate gate(100);
    std::optional<DenseMemoryGate::Pass> a(gate.enter(40));
    { const auto b = gate.enter(60); }  // fits beside the first: no wait

    // With 40 of 100 in use, 61 is one byte too many, while 500 exceeds the whole budget and can
    // enter only an empty gate.
    for (std::uint64_t bytes : {61u, 500u}) {
        std::atomic<bool> entered{false};
        std::thread t([&] {
            const auto p = gate.enter(bytes);
            entered = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(entered.load()) << bytes;  // would overrun the budget beside the first system
        // Destroying the pass returns its 40 bytes and wakes the thread.
        a.reset();
        t.join();
        EXPECT_TRUE(entered.load()) << bytes;
        a.emplace(gate.enter(40));
    }
}

TEST(DenseMemoryGate, SystemBytesSaturate) {
    EXPECT_EQ(dense_system_bytes(1000), 16000000u);
    EXPECT_EQ(dense_system_bytes(0), 0u);
    // 16 * 2^80 does not fit 64 bits.
    EXPECT_EQ(dense_system_bytes(std::uint64_t{1} << 40), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace orvanta::modeling
