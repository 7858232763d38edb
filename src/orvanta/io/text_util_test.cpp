#include "orvanta/io/text_util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::io {
namespace {

TEST(TextUtil, TrimSpaceKeepsWithinTheText) {
    using namespace std::string_literals;
    EXPECT_EQ(trim_space(" \t-9999\r\n"), "-9999");
    EXPECT_EQ(trim_space("\xC2\xA0" "1.5" "\xE2\x80\x83"), "1.5");  // no-break space, em space
    // A truncated three-byte space at either end is text, not space.
    EXPECT_EQ(trim_space("1\xE2\x80"), "1\xE2\x80");
    EXPECT_EQ(trim_space("\xE2\x80"), "\xE2\x80");
    EXPECT_EQ(trim_space(""), "");
}

}  // namespace
}  // namespace orvanta::io
