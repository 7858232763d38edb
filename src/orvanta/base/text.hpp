#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// A text in double quotes with quotes, backslashes and control characters escaped, as messages show
// a user's column names: "au", "a\"b", "x\n".
std::string quoted_text(std::string_view s);

}  // namespace orvanta
