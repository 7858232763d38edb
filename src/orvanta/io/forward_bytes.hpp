#pragma once

// A file read front to back through a window of its bytes: a reader that parses records in file order
// holds only the records at hand, not the whole file.

#include <cstdint>
#include <string>
#include <string_view>

#include "orvanta/io/file.hpp"

namespace orvanta::io {

class ForwardBytes {
public:
    explicit ForwardBytes(InputFile& file) : file_(&file) {}

    // The size of the file when it was opened.
    std::uint64_t size() const noexcept { return file_->size(); }
    // The bytes [at, at + n) of the file, fewer where the file ends first. Valid until the next call;
    // `at` never goes back before an earlier call's.
    std::string_view get(std::uint64_t at, std::uint64_t n);

private:
    InputFile* file_;
    std::string window_;
    std::uint64_t base_ = 0;  // the file offset of window_[0]
    bool end_ = false;
};

}  // namespace orvanta::io
