#include "orvanta/base/memory_figures.hpp"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(MemoryFigures, NeedAlwaysReadsAboveItsLimit) {
    struct Case {
        double need, limit;
        const char* shown_need;
        const char* shown_limit;
    };
    const Case cases[] = {
        // Below 1 GB in MB; one decimal when that already tells them apart.
        {8.6e7, 8.0e7, "86.0 MB", "80.0 MB"},
        {1.2e5, 3.0e4, "0.1 MB", "0.0 MB"},
        // More decimals where fewer would read the same: 0.1 MB against 0.1 MB, 2.3 GB against 2.3 GB.
        {1.04e5, 1.003e5, "0.104 MB", "0.100 MB"},
        {2.34e9, 2.331e9, "2.34 GB", "2.33 GB"},
        {2.3000001e9, 2.30000004e9, "2.3000001 GB", "2.3000000 GB"},
        // Units differ across 1 GB, which already shows the difference.
        {1.0e9, 9.9999e8, "1.0 GB", "999.9 MB"},
        {8.0e14, 0.0, "800000.0 GB", "0.0 MB"},
    };
    for (const Case& c : cases) {
        const MemoryFigures f = memory_figures(c.need, c.limit);
        EXPECT_EQ(f.need, c.shown_need) << c.need;
        EXPECT_EQ(f.limit, c.shown_limit) << c.limit;
    }
}

}  // namespace
}  // namespace orvanta
