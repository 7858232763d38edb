#pragma once

#include "orvanta/io/error.hpp"

namespace orvanta::py {

// A file-format error as the Python error to raise: an operating-system failure as FileError with
// the system's text, every other kind as InvalidInput with its display text.
[[noreturn]] void raise_block_file_error(const io::FileFormatError& error);

}  // namespace orvanta::py
