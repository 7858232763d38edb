/*
 * Decodes UTF-8 into Unicode scalars and builds trimming, white-space removal, lower-casing and
 * edit distance on that decoding. The readers loop over next_scalar with a byte position that it
 * advances, so it must consume at least one byte per call or those loops would not end.
 * Lower-casing passes through UTF-16, the form ICU works on, and returns to scalars for
 * comparison. append_utf8 goes the other way, from one scalar to bytes.
 */
#include "orvanta/core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>

namespace orvanta::core::text {

// `pos` must be below s.size(). The lead byte gives the length and the first bits, and each
// further byte adds six. For C2 B0 the length is 2 and c starts as 2; (2 << 6) | 0x30 is 0xB0, the
// degree sign.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, c = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, c = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, c = b0 & 0x07;
    if (len == 0 || pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        // Only the lead byte is skipped, so what follows is decoded afresh: C2 41 gives U+FFFD and
        // then `A`.
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    pos += len;
    return c;
}

std::u32string to_scalars(std::string_view s) {
    std::u32string out;
    // Each scalar takes at least one byte, so the byte count is enough room.
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) out.push_back(next_scalar(s, pos));
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Returns a view into `s`, valid as long as its storage. Text of white space only gives an empty
// view.
std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t p = start;
        if (!is_white_space(next_scalar(s, p))) break;
        start = p;
    }
    std::size_t end = start;
    // Decoding only runs forwards, so the whole rest is scanned and `end` is left just behind the
    // last character that is not white space.
    for (std::size_t p = start; p < s.size();) {
        if (!is_white_space(next_scalar(s, p))) end = p;
    }
    return s.substr(start, end - start);
}

std::string remove_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t p = 0; p < s.size();) {
        const std::size_t start = p;
        // The original bytes are copied, so malformed ones are kept and not turned into U+FFFD.
        if (!is_white_space(next_scalar(s, p))) out.append(s.substr(start, p - start));
    }
    return out;
}

std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
    // A single row replaces the full matrix: after step i, row[j] is the distance between the
    // first i scalars of `a` and the first j of `b`. For `kg` and `mg` the row goes 0 1 2, then 1
    // 1 2, then 2 2 1, so the result is 1.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because it is the diagonal neighbour of the next
            // column.
            const std::size_t up = row[j];
            row[j] = std::min({up + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
    return edit_distance(to_scalars(a), to_scalars(b));
}

std::u32string full_lowercase(std::string_view s) {
    std::u16string in;
    in.reserve(s.size());
    for (char32_t c : to_scalars(s)) {
        if (c < 0x10000) {
            in.push_back(static_cast<char16_t>(c));
        } else {
            // Splits into a surrogate pair: U+1D400 less 0x10000 is 0xD400, which gives D835 and
            // DC00.
            in.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            in.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    std::u16string lowered(in.size() + 16, u'\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<int32_t>(lowered.size()),
                                       reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "",
                                       &status);
        // ICU reports the length it needs in `n`, so the second pass fits. A result that exactly
        // fills the buffer only raises a warning about the terminator, which U_FAILURE does not
        // count.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lowered.assign(static_cast<std::size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) {
            lowered = in;  // cannot happen for valid UTF-16; compare unchanged rather than fail
            break;
        }
        lowered.resize(static_cast<std::size_t>(n));
        break;
    }
    std::u32string out;
    out.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        const char16_t u = lowered[i];
        // Joins surrogate pairs again, so that one character counts as one scalar in the edit
        // distance.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < lowered.size() && lowered[i + 1] >= 0xDC00 && lowered[i + 1] < 0xE000) {
            out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lowered[i + 1] - 0xDC00));
            ++i;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

std::size_t lowercase_edit_distance(std::string_view a, std::string_view b) {
    return edit_distance(full_lowercase(a), full_lowercase(b));
}

}  // namespace orvanta::core::text

namespace orvanta::core::text {

// The limits are what 7, 11 and 16 payload bits can hold. U+00B2 takes two bytes: 0xC0 | 2 is C2
// and 0x80 | 0x32 is B2.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace orvanta::core::text
