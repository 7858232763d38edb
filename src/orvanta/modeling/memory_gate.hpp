#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvanta::modeling {

// Bytes of a dense n x n float64 system and its factorisation, held at once (saturating).
std::uint64_t dense_system_bytes(std::uint64_t n) noexcept;

// Bytes the dense solves of one fit may take together: 70 % of the memory the kernel reports as
// available (of the physical memory when it does not say).
std::uint64_t dense_memory_budget();

// Lets dense systems solved on several threads be built at once only while their bytes together
// stay within the budget; a system beyond the budget waits until it is alone (its own memory check
// then decides). Each check sees the memory as a lone solve would, so waiting changes the order of
// work only, never a result or an error.
class DenseMemoryGate {
  public:
    explicit DenseMemoryGate(std::uint64_t budget) noexcept : budget_(budget) {}

    class Pass {
      public:
        Pass(DenseMemoryGate& gate, std::uint64_t bytes) noexcept : gate_(&gate), bytes_(bytes) {}
        Pass(Pass&& other) noexcept : gate_(other.gate_), bytes_(other.bytes_) { other.gate_ = nullptr; }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        ~Pass() {
            if (gate_) gate_->leave(bytes_);
        }

      private:
        DenseMemoryGate* gate_;
        std::uint64_t bytes_;
    };

    // Blocks until the system may be built.
    Pass enter(std::uint64_t bytes);

  private:
    void leave(std::uint64_t bytes) noexcept;

    std::mutex mutex_;
    std::condition_variable released_;
    std::uint64_t budget_;
    std::uint64_t in_use_ = 0;
};

}  // namespace orvanta::modeling
