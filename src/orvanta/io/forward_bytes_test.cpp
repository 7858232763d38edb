#include "orvanta/io/forward_bytes.hpp"

#include <string>

#include <gtest/gtest.h>

#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using testing::TempDir;

// Every view equals the file's own bytes there, across read blocks, over a gap, past the end.
TEST(ForwardBytes, ViewsAreTheFilesBytesWhereverTheyFall) {
    std::string content(700'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    TempDir dir;
    InputFile file(dir.write("f.bin", content));
    ForwardBytes bytes(file);
    EXPECT_EQ(bytes.size(), content.size());
    struct Ask {
        std::uint64_t at, n;
    };
    // Small steps, one view wider than a block, a jump past bytes never asked for, the end.
    const Ask asks[] = {{0, 100},      {0, 12},        {100, 1},      {100, 8},          {108, 300000},
                        {300108, 10},  {500000, 4},    {500004, 150000}, {699990, 10},   {699995, 100},
                        {700000, 1},   {800000, 5}};
    for (const Ask& a : asks) {
        SCOPED_TRACE(a.at);
        const std::string_view v = bytes.get(a.at, a.n);
        const std::string_view want =
            a.at >= content.size() ? std::string_view() : std::string_view(content).substr(a.at, a.n);
        EXPECT_EQ(v, want);
    }
}

}  // namespace
}  // namespace orvanta::io
