#include "orvanta/columnar/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace orvanta::columnar {
namespace {

// The VmFlags line of the mapping that holds `p` in /proc/self/smaps, or "" where there is none.
std::string vm_flags_of(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
            inside = lo <= at && at < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return "";
}

TEST(ColumnMemory, EverySizeHoldsWhatIsWritten) {
    for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, kHugePageBytes - 1, kHugePageBytes,
                              kHugePageBytes + 1, 3 * kHugePageBytes + 12345}) {
        auto block = allocate_column_memory(bytes);
        ASSERT_NE(block, nullptr);
        if (kLargeBlocksMapped && bytes >= kHugePageBytes) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % kHugePageBytes, 0u) << bytes;
        }
        for (std::size_t i = 0; i < bytes; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < bytes; ++i) wrong += block[i] != static_cast<std::uint8_t>(i * 7 + 3);
        EXPECT_EQ(wrong, 0u) << bytes;
    }
}

TEST(ColumnMemory, LargeBlocksAskForHugePages) {
#ifdef __linux__
    // A kernel built without transparent huge pages refuses the advice and leaves no flag to see.
    if (!kLargeBlocksMapped) GTEST_SKIP() << "large blocks stay on the heap under the address sanitizer";
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no transparent huge pages";
    auto large = allocate_column_memory(5 * kHugePageBytes + 100);
    const std::string flags = vm_flags_of(large.get());
    if (flags.empty()) GTEST_SKIP() << "no /proc/self/smaps";
    EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
    // The last bytes share the mapping, so the tail is advised too (the system uses small pages there).
    EXPECT_EQ(vm_flags_of(large.get() + 5 * kHugePageBytes + 99), flags);
    auto small = allocate_column_memory(kHugePageBytes - 1);
    EXPECT_EQ(vm_flags_of(small.get()).find(" hg"), std::string::npos);
    // Freed, the whole block goes back to the system, its first and last bytes alike.
    const std::uint8_t* first = large.get();
    const std::uint8_t* last = first + 5 * kHugePageBytes + 99;
    large.reset();
    EXPECT_EQ(vm_flags_of(first).find(" hg"), std::string::npos);
    EXPECT_EQ(vm_flags_of(last).find(" hg"), std::string::npos);
#else
    GTEST_SKIP() << "huge pages are asked for on Linux only";
#endif
}

TEST(ColumnMemory, StorageGivenBackIsTakenAgainAtItsSizeOnlyAndNeverForZeros) {
    if (!kLargeBlocksMapped) GTEST_SKIP() << "large blocks stay on the heap under the address sanitizer";
    const std::size_t bytes = 3 * kHugePageBytes + 12345;
    auto* first = static_cast<std::uint8_t*>(acquire_storage(bytes));
    std::memset(first, 0xAB, bytes);
    release_storage(first, bytes);
    // A column block whose reader counts on zeros is a fresh mapping, even at that size.
    bool zeroed = false;
    auto column = allocate_column_memory(bytes, zeroed);
    EXPECT_TRUE(zeroed);
    EXPECT_NE(column.get(), first);
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < bytes; ++i) nonzero += column[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    // Storage of that size is the block given back, as it was left.
    auto* again = static_cast<std::uint8_t*>(acquire_storage(bytes));
    EXPECT_EQ(again, first);
    EXPECT_EQ(again[bytes - 1], 0xAB);
    // Asking for another size gives back what is kept: the next block of the first size is fresh.
    release_storage(again, bytes);
    void* other = acquire_storage(bytes + kHugePageBytes);
    auto* fresh = static_cast<std::uint8_t*>(acquire_storage(bytes));
    EXPECT_EQ(fresh[0], 0);
    EXPECT_EQ(fresh[bytes - 1], 0);
    release_storage(fresh, bytes);
    release_storage(other, bytes + kHugePageBytes);
    // Small blocks are the heap's.
    void* small = acquire_storage(100);
    std::memset(small, 1, 100);
    release_storage(small, 100);
}

TEST(ColumnMemory, KeptStorageGoesBackToTheSystemInAnIdleProcess) {
    if (!kLargeBlocksMapped) GTEST_SKIP() << "large blocks stay on the heap under the address sanitizer";
    const std::size_t bytes = 2 * kHugePageBytes + 4321;
    auto* block = static_cast<std::uint8_t*>(acquire_storage(bytes));
    std::memset(block, 0xCD, bytes);
    const auto start = std::chrono::steady_clock::now();
    release_storage(block, bytes);
#ifdef __linux__
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no transparent huge pages";
    ASSERT_NE(vm_flags_of(block).find(" hg"), std::string::npos);
    // Nothing else asks for memory meanwhile: the kept block is given back on its own, within six seconds
    // (waited for longer, as a loaded machine may be slow to wake the thread that does it).
    while (vm_flags_of(block).find(" hg") != std::string::npos &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(vm_flags_of(block).find(" hg"), std::string::npos);
    // Not before it has been kept for three seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
#else
    GTEST_SKIP() << "mappings are looked at on Linux only";
#endif
}

TEST(ColumnMemory, AForkedChildStartsWithNothingKept) {
    if (!kLargeBlocksMapped) GTEST_SKIP() << "large blocks stay on the heap under the address sanitizer";
    const std::size_t bytes = 2 * kHugePageBytes + 777;
    auto* block = static_cast<std::uint8_t*>(acquire_storage(bytes));
    std::memset(block, 0xEF, bytes);
    release_storage(block, bytes);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's kept block is not handed out again here: a block of that size is a fresh one.
        auto* again = static_cast<std::uint8_t*>(acquire_storage(bytes));
        const bool fresh = again[0] == 0 && again[bytes - 1] == 0;
        release_storage(again, bytes);
        ::_exit(fresh ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent still has it.
    auto* kept = static_cast<std::uint8_t*>(acquire_storage(bytes));
    EXPECT_EQ(kept, block);
    EXPECT_EQ(kept[bytes - 1], 0xEF);
    release_storage(kept, bytes);
}

}  // namespace
}  // namespace orvanta::columnar
