#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvanta::io {

bool valid_utf8(std::string_view s) noexcept;

// Length in bytes of the Unicode white-space character at `i` of valid UTF-8 text, or 0.
std::size_t space_at(std::string_view s, std::size_t i) noexcept;
std::string_view trim_space(std::string_view s) noexcept;
std::string_view first_word(std::string_view s) noexcept;
// The first `limit` words separated by white space (fewer when the line has fewer).
void split_space(std::string_view s, std::vector<std::string_view>& words, std::size_t limit);
std::size_t count_words(std::string_view s) noexcept;

}  // namespace orvanta::io
