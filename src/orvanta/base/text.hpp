#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// A text in double quotes, as messages show a user's names: "au", "a\"b", "x\n", "r\u{301}". A double
// quote and a backslash take a backslash; tab, carriage return, newline and NUL are \t, \r, \n, \0;
// any other character that shows nothing of its own (controls, format characters, separators other
// than the space, private use, unassigned), and any combining mark above U+02FF, is \u{hex}.
std::string quoted_text(std::string_view s);

}  // namespace orvanta
