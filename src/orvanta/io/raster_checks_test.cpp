#include "orvanta/io/raster_checks.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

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

namespace orvanta::io {
namespace {

template <class T>
struct NullCase {
    std::vector<T> values;
    std::optional<T> nodata;
};

// Values whose validity every way of building a raster column must agree on: NaN of any payload
// (signalling too), the nodata value, zeros of both signs and infinities, at every position in a
// validity byte and across the blocks the scan is split into.
template <class T>
std::vector<NullCase<T>> null_cases() {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    const T signalling = std::bit_cast<T>(sizeof(T) == 4 ? Bits(0x7F800001u) : Bits(0x7FF0000000000001ull));
    const T specials[] = {std::numeric_limits<T>::quiet_NaN(), signalling, T(-0.0), T(0.0), T(2.5),
                          std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::quiet_NaN()};
    std::vector<NullCase<T>> cases;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{13},
                                std::size_t{16}, (std::size_t{1} << 16) + 13}) {
        for (const std::optional<T> nodata : {std::optional<T>(), std::optional<T>(T(2.5)), std::optional<T>(T(0.0)),
                                              std::optional<T>(std::numeric_limits<T>::quiet_NaN())}) {
            std::vector<T> v(n);
            for (std::size_t i = 0; i < n; ++i) v[i] = i % 5 == 0 ? specials[(i / 5) % 7] : T(i);
            cases.push_back({v, nodata});
        }
    }
    // Valid everywhere but in the last value of a long run.
    std::vector<T> tail((std::size_t{1} << 16) + 9, T(1));
    tail.back() = std::numeric_limits<T>::quiet_NaN();
    cases.push_back({tail, std::nullopt});
    return cases;
}

template <class T>
void check_null_masks() {
    for (const auto& c : null_cases<T>()) {
        std::vector<bool> expected(c.values.size());
        std::size_t nulls = 0;
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            const T v = c.values[i];
            expected[i] = !(std::isnan(v) || (c.nodata && v == *c.nodata));
            nulls += !expected[i];
        }
        ColumnValues<T> filled(c.values.size());
        std::copy(c.values.begin(), c.values.end(), filled.data());
        bool any_vector = false, any_filled = false;
        const auto from_vector = float_column_with_nulls(c.values, c.nodata, any_vector);
        const auto from_filled = float_column_with_nulls(std::move(filled), c.nodata, any_filled);
        EXPECT_EQ(any_vector, nulls != 0);
        EXPECT_EQ(any_filled, nulls != 0);
        if constexpr (std::is_same_v<T, float>) {
            EXPECT_EQ(count_float_nulls(c.values.data(), c.values.size(), c.nodata), nulls);
        }
        for (const auto* a : {from_vector.get(), from_filled.get()}) {
            ASSERT_EQ(a->length, static_cast<std::int64_t>(c.values.size()));
            EXPECT_EQ(a->has_validity(), nulls != 0);
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < c.values.size(); ++i) {
                wrong += a->is_null(static_cast<std::int64_t>(i)) == expected[i];
                wrong += std::memcmp(a->template values<T>() + i, c.values.data() + i, sizeof(T)) != 0;
            }
            EXPECT_EQ(wrong, 0u) << c.values.size() << " values";
        }
    }
}

TEST(RasterChecks, NullMasksOfFloatColumns) {
    check_null_masks<float>();
    check_null_masks<double>();
    ColumnValues<float> none(3);
    none[0] = 1, none[1] = 2, none[2] = 3;
    const auto a = float_column_without_nulls(std::move(none));
    EXPECT_FALSE(a->has_validity());
    EXPECT_EQ(a->values<float>()[2], 3.0f);
}

}  // namespace
}  // namespace orvanta::io
