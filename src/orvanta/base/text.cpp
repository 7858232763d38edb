#include "orvanta/base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace orvanta {

namespace {

// Characters that show nothing of their own: controls, format characters, surrogates, private use,
// unassigned code points, and every separator but the plain space.
bool printable(UChar32 c) {
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// A combining mark would join the quote or the character before it on screen.
bool extends_grapheme(UChar32 c) { return c > 0x2FF && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND); }

void append_code_point_escape(std::string& out, UChar32 c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
}

}  // namespace

std::string quoted_text(std::string_view s) {
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        // A character takes at most four bytes; the window keeps ICU's 32-bit counts small.
        const auto window = static_cast<std::int32_t>(std::min<std::size_t>(s.size() - i, 4));
        std::int32_t k = 0;
        UChar32 c = 0;
        U8_NEXT(bytes + i, k, window, c);
        i += static_cast<std::size_t>(k);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Bytes that are not UTF-8 are kept as they are.
                if (c >= 0 && (!printable(c) || extends_grapheme(c)))
                    append_code_point_escape(out, c);
                else
                    out.append(s, start, i - start);
        }
    }
    return out + "\"";
}

}  // namespace orvanta
