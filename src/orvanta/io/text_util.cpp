/*
 * Checks UTF-8 and cuts text at Unicode white space. space_at is the base of the rest: trim_space
 * and split_space step forward by the length it returns, and first_word and count_words build on
 * split_space. The results are views into the caller's text, which must outlive them.
 */
#include "orvanta/io/text_util.hpp"

#include <cstdint>
#include <cstring>

namespace orvanta::io {

bool valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight bytes with no top bit set are all ASCII and are skipped at once; memcpy allows any
        // alignment.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // C0 and C1 could only start overlong forms, and bytes above F4 lie beyond Unicode.
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses values that a shorter form could hold, such as E0 80 80, as well as surrogates
        // and anything above 10FFFF.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

std::size_t space_at(std::string_view s, std::size_t i) noexcept {
    // `i` must lie inside the text.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
    if (c == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;
    if (c == 0xE2 && byte(1) == 0x80) {
        // Past the end reads as 0, which must not pass for the third byte of a space.
        if (i + 2 >= s.size()) return 0;
        const unsigned char d = byte(2);
        // The range test has no lower bound because in valid UTF-8 this byte is at least 0x80.
        return (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
    }
    if (c == 0xE2 && byte(1) == 0x81) return byte(2) == 0x9F ? 3 : 0;
    if (c == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;
    return 0;
}

namespace {

// Start of the white-space character that ends at `end`, or `end` when none does.
std::size_t space_before(std::string_view s, std::size_t end) noexcept {
    // The length must match exactly: a shorter space that starts here would end before `end`.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (space_at(s, end - len) == len) return end - len;
    return end;
}

}  // namespace

std::string_view trim_space(std::string_view s) noexcept {
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t k = space_at(s, start);
        if (!k) break;
        start += k;
    }
    std::size_t end = s.size();
    // Stopping at `start` makes text of nothing but spaces come out empty.
    while (end > start) {
        const std::size_t b = space_before(s, end);
        if (b == end) break;
        end = b;
    }
    return s.substr(start, end - start);
}

std::string_view first_word(std::string_view s) noexcept {
    std::vector<std::string_view> words;
    split_space(s, words, 1);
    return words.empty() ? std::string_view() : words[0];
}

void split_space(std::string_view s, std::vector<std::string_view>& words, std::size_t limit) {
    words.clear();
    std::size_t i = 0;
    while (i < s.size() && words.size() < limit) {
        std::size_t k;
        while (i < s.size() && (k = space_at(s, i)) != 0) i += k;
        // Trailing space must not add an empty word.
        if (i == s.size()) break;
        const std::size_t start = i;
        while (i < s.size() && space_at(s, i) == 0) ++i;
        words.push_back(s.substr(start, i - start));
    }
}

std::size_t count_words(std::string_view s) noexcept {
    std::vector<std::string_view> words;
    // There are never more words than bytes, so this limit cuts nothing off.
    split_space(s, words, s.size());
    return words.size();
}

}  // namespace orvanta::io
