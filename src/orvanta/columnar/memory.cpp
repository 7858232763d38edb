#include "orvanta/columnar/memory.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "orvanta/base/system_memory.hpp"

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

std::size_t mapped_length(std::size_t bytes) {
    const std::size_t page = small_page();
    if (bytes > SIZE_MAX - kHugePageBytes - page) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

// A fresh mapping of `length` bytes (a multiple of the small page) at a huge-page boundary.
std::uint8_t* map_block(std::size_t length) {
    const std::size_t page = small_page();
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
    return data;
}

// Storage blocks given back and kept for the next block of their size.
class KeptStorage {
public:
    KeptStorage() { kept_.reserve(kMaxBlocks); }

    std::uint8_t* take(std::size_t length) {
        std::vector<Block> dropped;
        std::uint8_t* found = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            drop_stale(dropped);
            const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Block& b) { return b.length == length; });
            if (it != kept_.end()) {
                found = it->data;
                held_ -= it->length;
                kept_.erase(it);
            } else {
                // Another size: what is kept would only sit beside the new block.
                dropped.insert(dropped.end(), kept_.begin(), kept_.end());
                kept_.clear();
                held_ = 0;
            }
        }
        for (const Block& b : dropped) ::munmap(b.data, b.length);
        return found;
    }

    // Gives back what has been kept long enough.
    void trim() noexcept {
        std::vector<Block> dropped;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (kept_.empty()) return;
            drop_stale(dropped);
        }
        for (const Block& b : dropped) ::munmap(b.data, b.length);
    }

    void give(std::uint8_t* data, std::size_t length) noexcept {
        // Memory the machine is short of is not held: what is kept stays within an eighth of what is
        // still available.
        const std::size_t available = static_cast<std::size_t>(system_available_memory().value_or(SIZE_MAX));
        std::vector<Block> dropped;
        bool keep = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            drop_stale(dropped);
            if (held_ + length <= std::min(limit(), available / 8) && kept_.size() < kMaxBlocks) {
                try {
                    kept_.push_back(Block{data, length, Clock::now()});
                    held_ += length;
                    keep = true;
                } catch (...) {
                }
            }
        }
        if (!keep) ::munmap(data, length);
        for (const Block& b : dropped) ::munmap(b.data, b.length);
        if (keep) start_reaper();
    }

    // A child forked while another thread held the lock would wait for it forever, and has no reaper
    // thread: the lock is held across the fork, and the child gives back what was kept.
    void before_fork() noexcept { mutex_.lock(); }
    void after_fork_in_parent() noexcept { mutex_.unlock(); }
    void after_fork_in_child() noexcept {
        for (const Block& b : kept_) ::munmap(b.data, b.length);
        kept_.clear();
        held_ = 0;
        reaping_ = false;
        mutex_.unlock();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Block {
        std::uint8_t* data;
        std::size_t length;
        Clock::time_point since;
    };
    static constexpr std::size_t kMaxBlocks = 16;
    static constexpr auto kHold = std::chrono::seconds(3);

    static std::size_t limit() {
        static const std::size_t bytes = [] {
            const long pages = ::sysconf(_SC_PHYS_PAGES);
            const std::size_t machine = pages > 0 ? static_cast<std::size_t>(pages) * small_page() : 0;
            return std::min<std::size_t>(machine / 16, std::size_t{512} << 20);
        }();
        return bytes;
    }

    // While blocks are kept, a thread of its own gives back the stale ones, so that an idle process
    // does not hold them; a thread that cannot start leaves that to the next large block.
    void start_reaper() noexcept {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (reaping_) return;
            reaping_ = true;
        }
        try {
            std::thread([this] { reap(); }).detach();
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            reaping_ = false;
        }
    }

    void reap() noexcept {
        for (bool more = true; more;) {
            std::this_thread::sleep_for(kHold);
            std::vector<Block> dropped;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                drop_stale(dropped);
                more = !kept_.empty();
                if (!more) reaping_ = false;
            }
            for (const Block& b : dropped) ::munmap(b.data, b.length);
        }
    }

    void drop_stale(std::vector<Block>& dropped) noexcept {
        const auto now = Clock::now();
        for (auto it = kept_.begin(); it != kept_.end();) {
            if (now - it->since < kHold) {
                ++it;
                continue;
            }
            try {
                dropped.push_back(*it);
            } catch (...) {
                ::munmap(it->data, it->length);
            }
            held_ -= it->length;
            it = kept_.erase(it);
        }
    }

    std::mutex mutex_;
    std::vector<Block> kept_;
    std::size_t held_ = 0;
    bool reaping_ = false;
};

KeptStorage* forked_storage = nullptr;

// Never destroyed: storage may be given back while the process's statics are torn down.
KeptStorage& kept_storage() {
    static KeptStorage* const kept = [] {
        auto* k = new KeptStorage;
        forked_storage = k;
        ::pthread_atfork([] { forked_storage->before_fork(); }, [] { forked_storage->after_fork_in_parent(); },
                         [] { forked_storage->after_fork_in_child(); });
        return k;
    }();
    return *kept;
}

}  // namespace

std::shared_ptr<std::uint8_t[]> allocate_column_memory(std::size_t bytes) {
    bool zeroed = false;
    return allocate_column_memory(bytes, zeroed);
}

std::shared_ptr<std::uint8_t[]> allocate_column_memory(std::size_t bytes, bool& zeroed) {
    zeroed = false;
    if (!kLargeBlocksMapped || bytes < kHugePageBytes) return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[bytes > 0 ? bytes : 1]);
    // Always a fresh mapping (never kept storage): its readers rely on its zeros.
    kept_storage().trim();
    const std::size_t length = mapped_length(bytes);
    std::uint8_t* data = map_block(length);
    zeroed = true;
    return std::shared_ptr<std::uint8_t[]>(data, Unmap{length});
}

void* acquire_storage(std::size_t bytes) {
    if (!kLargeBlocksMapped || bytes < kHugePageBytes) return ::operator new(bytes > 0 ? bytes : 1);
    const std::size_t length = mapped_length(bytes);
    if (std::uint8_t* kept = kept_storage().take(length)) return kept;
    return map_block(length);
}

void release_storage(void* data, std::size_t bytes) noexcept {
    if (!data) return;
    if (!kLargeBlocksMapped || bytes < kHugePageBytes) {
        ::operator delete(data);
        return;
    }
    const std::size_t page = small_page();
    kept_storage().give(static_cast<std::uint8_t*>(data), (bytes + page - 1) / page * page);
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
