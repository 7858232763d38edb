/*
 * Checks cast and can_cast from end to end on small hand-built arrays whose expected results can
 * be worked out on paper. Two helpers turn a cast result into a vector of optionals, with nullopt
 * for a null slot, so one comparison covers values and nulls together. Each kind of failure is
 * tried in safe mode, where the slot becomes null, and with safe set to false, where the cast
 * throws.
 */
#include "orvanta/columnar/cast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/error.hpp"

namespace orvanta::columnar {
namespace {

using OptS = std::optional<std::string>;
using OptD = std::optional<double>;

// Casts to Utf8 first, then reads each slot back. The validity test comes before bytes_value so
// that a null slot gives nullopt, not an empty text.
std::vector<OptS> as_texts(const ArrayPtr& a) {
    auto t = cast(a, utf8());
    std::vector<OptS> out;
    for (std::int64_t i = 0; i < t->length; ++i)
        out.push_back(t->is_valid(i) ? OptS(std::string(t->bytes_value(i))) : std::nullopt);
    return out;
}

// The options reach the cast unchanged, so a caller that gives none gets safe mode and sees failed
// conversions as nullopt.
std::vector<OptD> as_f64(const ArrayPtr& a, CastOptions o = {}) {
    auto f = cast(a, float64(), o);
    std::vector<OptD> out;
    for (std::int64_t i = 0; i < f->length; ++i) out.push_back(f->is_valid(i) ? OptD(f->values<double>()[i]) : std::nullopt);
    return out;
}

TEST(CastToText, EveryKindHasItsText) {
    EXPECT_EQ(as_texts(make_int64_optional_array({-12, std::nullopt, 0})), (std::vector<OptS>{"-12", std::nullopt, "0"}));
    // Whole numbers keep a trailing ".0", so that the text still reads as a float; very large and
    // very small values switch to an exponent.
    EXPECT_EQ(as_texts(make_float64_array(std::vector<double>{1.0, 0.1, 1e16, 1e-5, -2.5})),
              (std::vector<OptS>{"1.0", "0.1", "1e16", "1e-5", "-2.5"}));
    // 0.1f must print as "0.1", the shortest text for a 32-bit float. Widening it to double first
    // would show digits such as 0.10000000149.
    EXPECT_EQ(as_texts(make_float32_array(std::vector<float>{0.1f, 3.0f})), (std::vector<OptS>{"0.1", "3.0"}));
    EXPECT_EQ(as_texts(make_bool_array(std::vector<bool>{true, false})), (std::vector<OptS>{"true", "false"}));
    // 2000-02-29 is day 11016; -1 is 1969-12-31.
    EXPECT_EQ(as_texts(make_fixed_width_array(date32(), std::vector<std::int32_t>{11016, -1, 0})),
              (std::vector<OptS>{"2000-02-29", "1969-12-31", "1970-01-01"}));
    // -1 ms must borrow from the second before the epoch: second -1 plus 999 ms, not second 0
    // minus 1 ms.
    EXPECT_EQ(as_texts(make_fixed_width_array(timestamp(TimeUnit::Millisecond), std::vector<std::int64_t>{1500, -1})),
              (std::vector<OptS>{"1970-01-01T00:00:01.500", "1969-12-31T23:59:59.999"}));
    // With an offset zone the text shows local wall time followed by the offset, so instant 0
    // reads 05:30 in the morning.
    EXPECT_EQ(as_texts(make_fixed_width_array(timestamp(TimeUnit::Second, "+05:30"), std::vector<std::int64_t>{0})),
              (std::vector<OptS>{"1970-01-01T05:30:00+05:30"}));
    EXPECT_EQ(as_texts(make_fixed_width_array(timestamp(TimeUnit::Nanosecond, "UTC"), std::vector<std::int64_t>{0})),
              (std::vector<OptS>{"1970-01-01T00:00:00Z"}));
    // The int64 limits in nanoseconds: their whole seconds times 10^9 would leave the range.
    constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    // The minimum floors to second -9223372037 with 145224192 ns left over; that second times 10^9
    // is already below the int64 minimum.
    EXPECT_EQ(as_texts(make_fixed_width_array(timestamp(TimeUnit::Nanosecond), std::vector<std::int64_t>{lo, hi})),
              (std::vector<OptS>{"1677-09-21T00:12:43.145224192", "2262-04-11T23:47:16.854775807"}));
    EXPECT_EQ(as_texts(make_fixed_width_array(time64(TimeUnit::Nanosecond), std::vector<std::int64_t>{1500000000})),
              (std::vector<OptS>{"00:00:01.500"}));
    // Decimal128 12345 and -5 with scale 2; the smallest 128-bit value keeps its digits.
    std::vector<__int128> dec{12345, -5, std::numeric_limits<__int128>::min()};
    auto d = make_array(decimal128(38, 2), 3, {Buffer(), Buffer::from_values(dec)});
    // -5 at scale 2 needs a padded zero and a sign that the integer part 0 cannot carry. The
    // minimum has no positive counterpart in 128 bits, so simply negating it would overflow.
    EXPECT_EQ(as_texts(d), (std::vector<OptS>{"123.45", "-0.05", "-1701411834604692317316873037158841057.28"}));
    auto l = make_array(list(Field("item", int64())), 1, {Buffer(), Buffer::from_values(std::vector<std::int32_t>{0, 2})},
                        {make_int64_optional_array({1, std::nullopt})});
    EXPECT_EQ(as_texts(l), (std::vector<OptS>{"[1, null]"}));
}

TEST(CastToFloat64, NumbersDecimalsAndTexts) {
    EXPECT_EQ(as_f64(make_int64_optional_array({std::nullopt, 3})), (std::vector<OptD>{std::nullopt, 3.0}));
    std::vector<__int128> dec{12345, -5};
    EXPECT_EQ(as_f64(make_array(decimal128(10, 2), 2, {Buffer(), Buffer::from_values(dec)})),
              (std::vector<OptD>{123.45, -0.05}));
    // 0x3C00 has exponent field 15 and no fraction, which is 1.0; 0xC000 has the sign bit and
    // exponent field 16, which is -2.0.
    auto half = make_fixed_width_array(float16(), std::vector<std::uint16_t>{0x3C00, 0xC000});
    EXPECT_EQ(as_f64(half), (std::vector<OptD>{1.0, -2.0}));
    // Safe mode: a text that is no number becomes null.
    auto t = make_utf8_array(std::vector<std::string>{"12.5", "abc", "+3", "1e3", " 1"});
    // A leading plus and an exponent are accepted, but a leading space is not: the text is not
    // trimmed before parsing.
    EXPECT_EQ(as_f64(t), (std::vector<OptD>{12.5, std::nullopt, 3.0, 1000.0, std::nullopt}));
    try {
        cast(t, float64(), {false});
        FAIL();
    } catch (const ArrowError& e) {
        EXPECT_STREQ(e.what(), "Cast error: Cannot cast string 'abc' to value of Float64 type");
    }
}

TEST(Cast, NarrowingFailuresAndUnsupportedPairs) {
    auto big = make_int64_array(std::vector<std::int64_t>{1, 300, -1});
    // UInt8 holds 0 to 255, so both 300 and -1 become null and only the 1 survives.
    auto u8 = cast(big, uint8());
    EXPECT_EQ(u8->null_count, 2);
    EXPECT_EQ(u8->values<std::uint8_t>()[0], 1);
    try {
        cast(big, uint8(), {false});
        FAIL();
    } catch (const ArrowError& e) {
        EXPECT_STREQ(e.what(), "Cast error: Can't cast value 300 to type UInt8");
    }
    auto f = make_float64_array(std::vector<double>{2.9, -2.9, NAN});
    // Fractions are cut toward zero, so -2.9 gives -2 and not -3. NaN has no integer value and
    // becomes null.
    auto i = cast(f, int32());
    EXPECT_EQ(i->values<std::int32_t>()[0], 2);
    EXPECT_EQ(i->values<std::int32_t>()[1], -2);
    EXPECT_TRUE(i->is_null(2));
    // An unsupported pair throws even in safe mode, because the types are at fault and not a
    // single value.
    try {
        cast(make_fixed_width_array(date32(), std::vector<std::int32_t>{1}), float64());
        FAIL();
    } catch (const ArrowError& e) {
        EXPECT_STREQ(e.what(), "Cast error: Casting from Date32 to Float64 not supported");
    }
    EXPECT_FALSE(can_cast(date32(), float64()));
    EXPECT_TRUE(can_cast(dictionary(int32(), utf8()), large_utf8()));
}

// Decimal scales read from foreign schemas may lie far outside the precision; rescaling must neither
// overflow nor wrap.
TEST(Cast, DecimalRescalingStaysInRange) {
    // There are no 128-bit literals, so 10^30 is built as 10^15 times 10^15.
    const __int128 e30 = static_cast<__int128>(1000000000000000LL) * 1000000000000000LL;
    auto negative_scale = make_array(decimal128(38, -20), 4,
                                     {Buffer(), Buffer::from_values(std::vector<__int128>{0, 5, e30, -3})});
    // Scale -20 multiplies by 10^20. The third value would be 10^50, beyond even 128 bits, so the
    // range must be checked before multiplying.
    auto ints = cast(negative_scale, int64());
    EXPECT_EQ(ints->values<std::int64_t>()[0], 0);
    EXPECT_TRUE(ints->is_null(1) && ints->is_null(2) && ints->is_null(3));  // 5e20 does not fit 64 bits
    EXPECT_THROW(cast(negative_scale, int64(), {false}), ArrowError);
    auto small = make_array(decimal128(38, -2), 1, {Buffer(), Buffer::from_values(std::vector<__int128>{-7})});
    EXPECT_EQ(cast(small, int64())->values<std::int64_t>()[0], -700);
    // 10^30 at scale 60 is 10^-30, whose whole part is 0. That is a valid result and not a
    // failure.
    auto tiny_scale = make_array(decimal128(38, 60), 1, {Buffer(), Buffer::from_values(std::vector<__int128>{e30})});
    EXPECT_EQ(cast(tiny_scale, int64())->values<std::int64_t>()[0], 0);

    // Int to a decimal whose scale needs more than 38 digits: only 0 fits.
    auto wide = cast(make_int64_array(std::vector<std::int64_t>{0, 1}), decimal128(38, 45));
    EXPECT_TRUE(wide->is_valid(0) && wide->is_null(1));
    // Decimal to decimal across more than 38 digits of scale rounds to 0; close to 10^38 the
    // half-way test must not overflow.
    const __int128 big = e30 * 100000000 - 1;  // 10^38 - 1
    auto huge = make_array(decimal128(38, 0), 2, {Buffer(), Buffer::from_values(std::vector<__int128>{big, -big})});
    // The quotient is just under 1 and rounds to 1. Doubling the remainder for the half-way test
    // would give about 2 * 10^38, above the 128-bit limit of about 1.7 * 10^38.
    auto rounded = cast(huge, decimal128(38, -38));
    EXPECT_EQ(rounded->values<__int128>()[0], 1);
    EXPECT_EQ(rounded->values<__int128>()[1], -1);
    auto gone = cast(huge, decimal128(38, -60));
    EXPECT_EQ(gone->values<__int128>()[0], 0);
}

TEST(Cast, LayoutsAndTemporalUnits) {
    // The two texts cover both view forms: 2 bytes stay inline in the view, 25 bytes live in a
    // data buffer. The null must survive every round trip as well.
    auto t = make_utf8_optional_array({"ab", std::nullopt, "a text longer than twelve"});
    for (const DataType& to : {large_utf8(), utf8_view(), binary(), large_binary(), binary_view()}) {
        auto back = cast(cast(t, to), utf8());
        EXPECT_TRUE(arrays_equal(*back, *t)) << to.to_string();
    }
    // The byte 0xFF occurs in no valid UTF-8 text, so the cast from bytes to text has to validate
    // and not just relabel the buffers.
    auto bad = make_array(binary(), 1, {Buffer(), Buffer::from_values(std::vector<std::int32_t>{0, 1}), Buffer::from_vector({0xFF})});
    EXPECT_TRUE(cast(bad, utf8())->is_null(0));
    EXPECT_THROW(cast(bad, utf8(), {false}), ArrowError);

    auto ts = make_fixed_width_array(timestamp(TimeUnit::Millisecond), std::vector<std::int64_t>{-1, 86400000});
    auto days = cast(ts, date32());
    EXPECT_EQ(days->values<std::int32_t>()[0], -1);  // floor toward the earlier day
    EXPECT_EQ(days->values<std::int32_t>()[1], 1);
    // One day is 86400000 ms, and the finer unit multiplies it by 1000.
    auto us = cast(ts, timestamp(TimeUnit::Microsecond, "UTC"));
    EXPECT_EQ(us->values<std::int64_t>()[1], 86400000000);
    EXPECT_EQ(cast(ts, int64())->values<std::int64_t>()[0], -1);
}

}  // namespace
}  // namespace orvanta::columnar
