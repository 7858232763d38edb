/*
 * Sizes dense systems and makes threads wait until theirs fits the shared budget, through a count
 * of bytes in use that enter raises and leave lowers.
 */
#include "orvanta/modeling/memory_gate.hpp"

#include <limits>

#include "orvanta/core/work_limit.hpp"

namespace orvanta::modeling {

std::uint64_t dense_system_bytes(std::uint64_t n) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Dividing first avoids the overflow being tested for.
    if (n != 0 && n > kMax / 16 / n) return kMax;
    return 16 * n * n;
}

std::uint64_t dense_memory_budget() {
    const auto avail = core::available_memory_bytes();
    return static_cast<std::uint64_t>(static_cast<double>(avail ? *avail : core::physical_memory_bytes()) * 0.7);
}

DenseMemoryGate::Pass DenseMemoryGate::enter(std::uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty gate admits any size. Subtracting instead of adding the two sizes cannot wrap,
    // since in_use_ is checked first.
    released_.wait(lock, [&] { return in_use_ == 0 || (in_use_ <= budget_ && bytes <= budget_ - in_use_); });
    in_use_ += bytes;
    return Pass(*this, bytes);
}

void DenseMemoryGate::leave(std::uint64_t bytes) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_use_ -= bytes;
    }
    // Waiting systems differ in size, so all of them must look again.
    released_.notify_all();
}

}  // namespace orvanta::modeling
