#include "orvanta/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

TEST(QuotedText, EscapesWhatWouldNotShowAsItself) {
    const struct {
        std::string text;
        const char* quoted;
    } cases[] = {
        {"au", R"("au")"},
        {"a\"b\\c'", R"("a\"b\\c'")"},
        {std::string("\t\r\n\0x", 5), R"("\t\r\n\0x")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\xc3\xa9 \xce\xb1", "\"caf\xc3\xa9 \xce\xb1\""},             // letters beyond ASCII print
        {"r\xcc\x81", R"("r\u{301}")"},                                   // U+0301, a combining acute
        {"\xcc\x81r", R"("\u{301}r")"},                                   // also at the start
        {"a\xe2\x80\x8b" "b", R"("a\u{200b}b")"},                          // zero-width space, a format character
        {"a\xc2\xa0" "b\xe2\x80\xa8", R"("a\u{a0}b\u{2028}")"},           // no-break space, line separator
        {"\xc2\x80\xc2\xad", R"("\u{80}\u{ad}")"},                        // C1 control, soft hyphen
        {"\xee\x80\x80\xf3\xb0\x80\x80", R"("\u{e000}\u{f0000}")"},       // private use
        {"\xcd\xb8", R"("\u{378}")"},                                     // unassigned
        {"\xf0\x9f\x98\x80\xe2\x80\x8d", "\"\xf0\x9f\x98\x80\\u{200d}\""},  // an emoji prints; ZWJ is a format character
        {"\xcb\x86\xcb\xbf", "\"\xcb\x86\xcb\xbf\""},                     // modifier letters up to U+02FF print
        {"\xe0\xa4\x95\xe0\xa5\x81", "\"\xe0\xa4\x95\\u{941}\""},          // a vowel sign joins its consonant
        {"x\xff\xc3(", "\"x\xff\xc3(\""},                                 // bytes that are not UTF-8 stay as they are
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace orvanta
