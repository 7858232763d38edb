#pragma once
// The file readers take paths: each run writes its input to files of this process's own, under the
// system temporary folder, so that parallel fuzzing jobs never share one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "orvanta/core/work_limit.hpp"

namespace fuzz {

// The fuzzer stops at 2 GiB of memory; sizes that files declare are checked against a quarter of it,
// so a small file claiming a huge image is refused rather than reported as running out of memory.
inline const bool memory_limited = (orvanta::core::limit_physical_memory(std::uint64_t{512} << 20), true);

// `stem` plus the extension the reader looks for, e.g. "input.tif"; the file is written by `write`
// and removed when the object goes.
class TempFile {
public:
    explicit TempFile(std::string_view name)
        : path_((std::filesystem::temp_directory_path() /
                 ("orvanta-fuzz-" + std::to_string(::getpid()) + "-" + std::string(name)))
                    .string()) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { std::remove(path_.c_str()); }

    const std::string& path() const noexcept { return path_; }

    void write(const std::uint8_t* data, std::size_t size) const {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        if (std::fclose(f) != 0) std::abort();
    }
    void write(std::string_view text) const {
        write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

private:
    std::string path_;
};

// Cuts `n` leading bytes off an input; short inputs give what is there.
inline std::string_view take(std::string_view& rest, std::size_t n) {
    n = n < rest.size() ? n : rest.size();
    const auto head = rest.substr(0, n);
    rest.remove_prefix(n);
    return head;
}

}  // namespace fuzz
