#include "orvanta/columnar/memory.hpp"

#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace orvanta::columnar {
namespace {

std::size_t small_page() {
    static const std::size_t bytes = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
    }();
    return bytes;
}

struct Unmap {
    std::size_t bytes;
    void operator()(std::uint8_t* p) const noexcept { ::munmap(p, bytes); }
};

}  // namespace

std::shared_ptr<std::uint8_t[]> allocate_column_memory(std::size_t bytes) {
    bool zeroed = false;
    return allocate_column_memory(bytes, zeroed);
}

std::shared_ptr<std::uint8_t[]> allocate_column_memory(std::size_t bytes, bool& zeroed) {
    zeroed = false;
    if (!kLargeBlocksMapped || bytes < kHugePageBytes) return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[bytes > 0 ? bytes : 1]);
    const std::size_t page = small_page();
    if (bytes > SIZE_MAX - kHugePageBytes - page) throw std::bad_alloc();
    const std::size_t length = (bytes + page - 1) / page * page;
    // Mapped with room to move the start to a huge-page boundary; the rest is given back at once.
    const std::size_t reserved = length + kHugePageBytes - page;
    void* p = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (at + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::size_t head = start - at, tail = reserved - head - length;
    if (head > 0) ::munmap(p, head);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(start + length), tail);
    auto* data = reinterpret_cast<std::uint8_t*>(start);
#ifdef MADV_HUGEPAGE
    // Advice only: a system without huge pages leaves the block in small pages. The whole mapping is
    // advised (one mapping, not two); a tail shorter than a huge page stays in small pages anyway.
    ::madvise(data, length, MADV_HUGEPAGE);
#endif
    zeroed = true;
    return std::shared_ptr<std::uint8_t[]>(data, Unmap{length});
}

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (!kLargeBlocksMapped || bytes < 2 * kHugePageBytes) return;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (at + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::uintptr_t last = (at + bytes) / kHugePageBytes * kHugePageBytes;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace orvanta::columnar
