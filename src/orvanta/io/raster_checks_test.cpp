#include "orvanta/io/raster_checks.hpp"

#include <gtest/gtest.h>

#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"

namespace orvanta::io {
namespace {

TEST(RasterChecks, DeclaredSizesBeyondFreeMemoryAreRefused) {
    const std::uint64_t physical = core::physical_memory_bytes();
    const auto available = core::available_memory_bytes();
    if (!available || *available >= physical) GTEST_SKIP() << "no free-memory figure below the physical memory";
    // A buffer of the whole machine fits its physical memory but never what a running system has free;
    // unlike a size between the two, it stays refused however much memory other processes free meanwhile.
    EXPECT_LT(raster_memory_limit(), physical);
    try {
        check_memory(physical, 1, "the image", FileFormatError::Kind::GeoTiff);
        ADD_FAILURE() << "a buffer beyond free memory was accepted";
    } catch (const FileFormatError& e) {
        EXPECT_STREQ(e.what(), "GeoTIFF: the image is too large to hold in memory");
    }
    EXPECT_NO_THROW(check_memory(std::uint64_t{1} << 20, 9, "the image", FileFormatError::Kind::Jpeg));
    EXPECT_THROW(check_memory(UINT64_MAX / 2, 3, "the image", FileFormatError::Kind::Jpeg), FileFormatError);
}

}  // namespace
}  // namespace orvanta::io
