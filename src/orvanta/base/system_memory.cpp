/*
 * Turns small kernel text files and two resource limits into one figure of bytes still available.
 * The memory_text functions are pure parsing and arithmetic on views, so they can be tested on
 * literal strings; the helpers after them do the file and getrlimit calls. A figure that can't be
 * had travels as an empty optional, which least passes over, so one missing file doesn't spoil the
 * others. Text is read into stack buffers and parsed as views, so a buffer must stay untouched
 * while a view into it is in use.
 */
#include "orvanta/base/system_memory.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orvanta {

namespace memory_text {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at the start of `text` after blanks; saturates rather than wraps.
std::optional<std::uint64_t> leading_number(std::string_view text, std::size_t& at) noexcept {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at >= text.size() || !digit(text[at])) return std::nullopt;
    std::uint64_t v = 0;
    for (; at < text.size() && digit(text[at]); ++at) {
        const auto d = static_cast<std::uint64_t>(text[at] - '0');
        // The test is v * 10 + d > UINT64_MAX rearranged so that it can't wrap itself. With v =
        // 1844674407370955161, d = 5 still fits exactly and d = 6 saturates. Once saturated, v
        // stays there for the digits that follow.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view key) noexcept {
    for (std::size_t line = 0; line < text.size();) {
        // Without a further line break find gives npos, the largest size_t, so min makes the end
        // of the text the end of the line; line then lands past the size and the loop stops.
        const std::size_t end = std::min(text.find('\n', line), text.size());
        const std::string_view l = text.substr(line, end - line);
        line = end + 1;
        // The size test must come before the index: a line equal to the key has no character after
        // it. The colon keeps "Mem" from matching "MemTotal:".
        if (!l.starts_with(key) || l.size() == key.size() || l[key.size()] != ':') continue;
        std::size_t at = key.size() + 1;
        const auto kib = leading_number(l, at);
        if (!kib) return std::nullopt;
        // The kB figure is checked before it is multiplied, so a saturated number stays at
        // UINT64_MAX.
        return *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> cgroup_bytes(std::string_view text) noexcept {
    std::size_t at = 0;
    const auto v = leading_number(text, at);
    while (at < text.size() && (text[at] == '\n' || text[at] == ' ')) ++at;
    // The number must fill the text but for trailing blanks and line breaks: "12 34" stops at the
    // 3 and gives nothing. For "max" and for empty text v is already empty.
    return at == text.size() ? v : std::nullopt;
}

std::optional<std::uint64_t> stat_field(std::string_view text, std::string_view key) noexcept {
    for (std::size_t line = 0; line < text.size();) {
        const std::size_t end = std::min(text.find('\n', line), text.size());
        const std::string_view l = text.substr(line, end - line);
        line = end + 1;
        if (!l.starts_with(key) || l.size() == key.size() || l[key.size()] != ' ') continue;
        std::size_t at = key.size();
        return leading_number(l, at);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> working_set(std::optional<std::uint64_t> usage,
                                         std::optional<std::uint64_t> inactive_file) noexcept {
    if (!usage || !inactive_file) return usage;
    // Usage and cache come from separate reads and may disagree; the min keeps the unsigned
    // difference from wrapping, so 100 less 6000 gives 0.
    return *usage - std::min(*usage, *inactive_file);
}

std::optional<std::string_view> cgroup_path(std::string_view text, bool v2) noexcept {
    for (std::size_t line = 0; line < text.size();) {
        const std::size_t end = std::min(text.find('\n', line), text.size());
        const std::string_view l = text.substr(line, end - line);
        line = end + 1;
        // hierarchy-ID:controller-list:path
        const std::size_t first = l.find(':');
        // Only the first two colons split the line, so a path may hold colons of its own.
        const std::size_t second = first == std::string_view::npos ? first : l.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = l.substr(first + 1, second - first - 1);
        bool match = v2 ? l.substr(0, first) == "0" && controllers.empty() : false;
        // Compares whole names between commas, so "memoryx" doesn't match. For "blkio,memory" c
        // goes 0, 6, 13 and passes the size of 12.
        for (std::size_t c = 0; !v2 && c <= controllers.size();) {
            const std::size_t comma = std::min(controllers.find(',', c), controllers.size());
            match = match || controllers.substr(c, comma - c) == "memory";
            c = comma + 1;
        }
        // The result is a view into text and lives no longer than the caller's buffer.
        if (match) return l.substr(second + 1);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> room(std::optional<std::uint64_t> limit,
                                  std::optional<std::uint64_t> used) noexcept {
    if (!limit) return std::nullopt;
    // Unknown usage counts as zero, so the whole limit is reported as room.
    const std::uint64_t u = used.value_or(0);
    return u >= *limit ? 0 : *limit - u;
}

std::optional<std::uint64_t> least(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) noexcept {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace memory_text

namespace {

using memory_text::least;
using memory_text::room;

// A small file read whole into `buffer`; nothing when it cannot be opened.
std::optional<std::string_view> read_text(const char* path, char* buffer, std::size_t size) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t got = 0;
    // One read may return less than asked, so reading goes on until the end of the file, an error
    // or a full buffer. No terminator is added; the view carries the length.
    for (ssize_t n; got < size && (n = ::read(fd, buffer + got, size - got)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(fd);
    return std::string_view(buffer, got);
}

std::optional<std::uint64_t> cgroup_file(const char* folder, const char* name) noexcept {
    char path[4200];
    char text[64];
    // snprintf returns the length it needed, so a result of at least the buffer size means a cut
    // path, which could name a different file.
    if (std::snprintf(path, sizeof path, "%s/%s", folder, name) >= static_cast<int>(sizeof path))
        return std::nullopt;
    const auto t = read_text(path, text, sizeof text);
    return t ? memory_text::cgroup_bytes(*t) : std::nullopt;
}

// What the cgroup in `folder` has used, less the file cache it can drop (memory.stat's `cache_key`).
std::optional<std::uint64_t> cgroup_used(const char* folder, const char* usage_file, const char* cache_key) noexcept {
    char path[4200];
    char text[8192];
    // Stays empty when memory.stat can't be read or lacks the key; working_set then counts the
    // full usage.
    std::optional<std::uint64_t> cache;
    if (std::snprintf(path, sizeof path, "%s/memory.stat", folder) < static_cast<int>(sizeof path))
        if (const auto t = read_text(path, text, sizeof text)) cache = memory_text::stat_field(*t, cache_key);
    return memory_text::working_set(cgroup_file(folder, usage_file), cache);
}

// The least room in the cgroup at `path` below `mount` and in each cgroup above it, up to the mount:
// a parent's limit binds its children too. A folder that is not there (a path from outside this
// process's view of the hierarchy) is passed over.
std::optional<std::uint64_t> cgroup_room(const char* mount, std::string_view path, const char* limit_file,
                                         const char* usage_file, const char* cache_key) noexcept {
    char folder[4096];
    const int n =
        std::snprintf(folder, sizeof folder, "%s%.*s", mount, static_cast<int>(path.size()), path.data());
    if (n < 0 || n >= static_cast<int>(sizeof folder)) return std::nullopt;
    const std::size_t base = std::strlen(mount);
    std::size_t end = static_cast<std::size_t>(n);
    std::optional<std::uint64_t> out;
    // Walks upwards by shortening folder in place. For mount "/sys/fs/cgroup" and path "/a/b" it
    // checks /sys/fs/cgroup/a/b, then /sys/fs/cgroup/a, then the mount itself. Path "/" is trimmed
    // to the mount at once and takes one pass.
    for (;;) {
        while (end > base && folder[end - 1] == '/') --end;
        folder[end] = '\0';
        // A cgroup without a readable numeric limit adds nothing, and its usage files aren't
        // opened.
        if (const auto limit = cgroup_file(folder, limit_file))
            out = least(out, room(limit, cgroup_used(folder, usage_file, cache_key)));
        // Tested after the folder is checked, so the mount itself is included before the walk
        // ends.
        if (end <= base) break;
        while (end > base && folder[end - 1] != '/') --end;
    }
    return out;
}

std::optional<std::uint64_t> limit_room(int resource, std::optional<std::uint64_t> used) noexcept {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return room(static_cast<std::uint64_t>(limit.rlim_cur), used);
}

}  // namespace

bool AddressSpaceLimits::limited() const noexcept {
    return address_space != RLIM_INFINITY || data != RLIM_INFINITY;
}

AddressSpaceLimits address_space_limits() noexcept {
    struct rlimit as {RLIM_INFINITY, RLIM_INFINITY}, data {RLIM_INFINITY, RLIM_INFINITY};
    // A failed call is treated as no limit.
    if (::getrlimit(RLIMIT_AS, &as) != 0) as.rlim_cur = RLIM_INFINITY;
    if (::getrlimit(RLIMIT_DATA, &data) != 0) data.rlim_cur = RLIM_INFINITY;
    return {static_cast<std::uint64_t>(as.rlim_cur), static_cast<std::uint64_t>(data.rlim_cur)};
}

std::optional<std::uint64_t> address_space_room() noexcept {
    // Spares opening /proc/self/status when neither limit is set.
    if (!address_space_limits().limited()) return std::nullopt;
    char text[8192];
    const auto status = read_text("/proc/self/status", text, sizeof text);
    if (!status) return std::nullopt;
    return least(limit_room(RLIMIT_AS, memory_text::kib_field(*status, "VmSize")),
                 limit_room(RLIMIT_DATA, memory_text::kib_field(*status, "VmData")));
}

std::optional<std::uint64_t> system_available_memory() noexcept {
    char text[8192];
    std::optional<std::uint64_t> out;
    if (const auto meminfo = read_text("/proc/meminfo", text, sizeof text))
        out = memory_text::kib_field(*meminfo, "MemAvailable");
    out = least(out, address_space_room());
    if (const auto groups = read_text("/proc/self/cgroup", text, sizeof text)) {
        if (const auto v2 = memory_text::cgroup_path(*groups, true)) {
            // The v2 hierarchy may be mounted at either of these places; a folder that doesn't
            // exist yields nothing and leaves out as it was. v2 points into text, so text must not
            // be refilled before both calls are done.
            out = least(out, cgroup_room("/sys/fs/cgroup", *v2, "memory.max", "memory.current", "inactive_file"));
            out = least(out, cgroup_room("/sys/fs/cgroup/unified", *v2, "memory.max", "memory.current", "inactive_file"));
        }
        if (const auto v1 = memory_text::cgroup_path(*groups, false))
            out = least(out, cgroup_room("/sys/fs/cgroup/memory", *v1, "memory.limit_in_bytes",
                                         "memory.usage_in_bytes", "total_inactive_file"));
    }
    return out;
}

}  // namespace orvanta
