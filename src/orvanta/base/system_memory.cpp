#include "orvanta/base/system_memory.hpp"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace orvanta {

std::optional<std::uint64_t> system_available_memory() noexcept {
    const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[4096];
    std::size_t size = 0;
    for (ssize_t got; size < sizeof text - 1 && (got = ::read(fd, text + size, sizeof text - 1 - size)) > 0;)
        size += static_cast<std::size_t>(got);
    ::close(fd);
    text[size] = '\0';
    static constexpr char kKey[] = "MemAvailable:";
    const char* at = std::strstr(text, kKey);
    if (!at) return std::nullopt;
    for (at += sizeof kKey - 1; *at == ' '; ++at) {
    }
    if (*at < '0' || *at > '9') return std::nullopt;
    std::uint64_t kib = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (kib > UINT64_MAX / 10240) return UINT64_MAX;
        kib = kib * 10 + static_cast<std::uint64_t>(*at - '0');
    }
    return kib * 1024;
}

}  // namespace orvanta
