#include "orvanta/io/raster_checks.hpp"

#include <gtest/gtest.h>

#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"

namespace orvanta::io {
namespace {

TEST(RasterChecks, DeclaredSizesBeyondFreeMemoryAreRefused) {
    const auto available = core::available_memory_bytes();
    const std::uint64_t physical = core::physical_memory_bytes();
    if (!available || *available >= physical) GTEST_SKIP() << "no free-memory figure below the physical memory";
    EXPECT_LE(raster_memory_limit(), *available + (physical - *available) / 4);
    // Halfway between what is free and what the machine has: it would fit the machine, not its free memory.
    const std::uint64_t bytes = *available + (physical - *available) / 2;
    try {
        check_memory(bytes, 1, "the image", FileFormatError::Kind::GeoTiff);
        ADD_FAILURE() << "a buffer beyond free memory was accepted";
    } catch (const FileFormatError& e) {
        EXPECT_STREQ(e.what(), "GeoTIFF: the image is too large to hold in memory");
    }
    EXPECT_NO_THROW(check_memory(std::uint64_t{1} << 20, 9, "the image", FileFormatError::Kind::Jpeg));
    EXPECT_THROW(check_memory(UINT64_MAX / 2, 3, "the image", FileFormatError::Kind::Jpeg), FileFormatError);
}

}  // namespace
}  // namespace orvanta::io
