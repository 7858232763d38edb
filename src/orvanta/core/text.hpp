#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Small Unicode helpers shared by the unit, quantity and CRS readers.
namespace orvanta::core::text {

// Decodes one UTF-8 scalar at `pos` and advances `pos`; malformed bytes decode as U+FFFD, one byte
// at a time.
char32_t next_scalar(std::string_view s, std::size_t& pos);
std::u32string to_scalars(std::string_view s);

bool is_white_space(char32_t c);  // Unicode White_Space
bool is_alphabetic(char32_t c);   // Unicode Alphabetic
std::string_view trim(std::string_view s);
std::string remove_white_space(std::string_view s);

// Full lower-casing (root locale): a character may become several, as U+0130 becomes "i" and a
// combining dot, and a final sigma takes its final form, as Python's str.lower does.
std::u32string full_lowercase(std::string_view s);

// Levenshtein distance over Unicode scalars.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);
std::size_t edit_distance(std::string_view a, std::string_view b);
// The same after lower-casing both texts.
std::size_t lowercase_edit_distance(std::string_view a, std::string_view b);

}  // namespace orvanta::core::text

namespace orvanta::core::text {
void append_utf8(std::string& out, char32_t c);
}  // namespace orvanta::core::text
