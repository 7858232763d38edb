/*
 * Checks the columnar layer from the outside: type names and equality, metadata, builders, slices,
 * all-null arrays, layout validation and batch assembly. Well-formed arrays come mostly from the
 * builder helpers, while broken ones are put together buffer by buffer and handed to make_array,
 * which must throw ArrowError. Each test builds its own data, so no state is shared and the order
 * of tests does not matter. Exact exception texts are compared for three batch assembly failures;
 * elsewhere the exception type is enough.
 */
#include "orvanta/columnar/array.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/columnar/record_batch.hpp"

namespace orvanta::columnar {
namespace {

TEST(DataType, DisplayNames) {
    // The strings pin details that are easy to lose: struct field names are quoted, a list item's
    // name is left out, and only a non-nullable field carries a prefix.
    const std::vector<std::pair<DataType, std::string>> cases = {
        {float64(), "Float64"},
        {int64(), "Int64"},
        {uint32(), "UInt32"},
        {utf8(), "Utf8"},
        {large_utf8(), "LargeUtf8"},
        {utf8_view(), "Utf8View"},
        {boolean(), "Boolean"},
        {date32(), "Date32"},
        {timestamp(TimeUnit::Microsecond), "Timestamp(Microsecond, None)"},
        {timestamp(TimeUnit::Nanosecond, "UTC"), "Timestamp(Nanosecond, Some(\"UTC\"))"},
        {decimal128(10, 2), "Decimal128(10, 2)"},
        {dictionary(uint32(), utf8_view()), "Dictionary(UInt32, Utf8View)"},
        {list(Field("item", boolean())), "List(Boolean)"},
        {large_list(Field("item", float64(), false)), "LargeList(non-null Float64)"},
        {struct_({Field("x", float64()), Field("y", int32(), false)}), "Struct(\"x\": Float64, \"y\": non-null Int32)"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(t.to_string(), text);
}

TEST(DataType, EqualityLooksAtParameters) {
    EXPECT_EQ(timestamp(TimeUnit::Second, "UTC"), timestamp(TimeUnit::Second, "UTC"));
    EXPECT_NE(timestamp(TimeUnit::Second, "UTC"), timestamp(TimeUnit::Second));
    EXPECT_NE(decimal128(10, 2), decimal128(10, 3));
    EXPECT_NE(list(Field("item", int32())), list(Field("item", int64())));
    EXPECT_NE(dictionary(int32(), utf8()), dictionary(int8(), utf8()));
    // The index type must be an integer, and this is refused while the type is built, before there
    // is any array.
    EXPECT_THROW(dictionary(float64(), utf8()), ArrowError);
}

TEST(Metadata, SetKeepsOrderAndReplacesInPlace) {
    KeyValueMetadata m;
    m.set("unit", "g/t");
    m.set("b", "1");
    // Setting a key that exists overwrites its value where it stands, so "unit" is still pair 0
    // and the size stays 2.
    m.set("unit", "%");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.pairs()[0].second, "%");
    m.erase("unit");
    EXPECT_FALSE(m.get("unit"));
}

TEST(Array, BuildersKeepNullsAndSlicesShareBuffers) {
    auto a = make_float64_array_nan_null({1.0, std::nan(""), 3.0, 4.0});
    EXPECT_EQ(a->null_count, 1);
    EXPECT_TRUE(a->is_null(1));
    auto s = slice(a, 1, 3);
    EXPECT_EQ(s->length, 3);
    EXPECT_EQ(s->null_count, 1);
    // values() already adds the offset. The slice starts at row 1, so its index 1 is row 2 of the
    // source, which holds 3.0.
    EXPECT_EQ(s->values<double>()[1], 3.0);
    // The same address shows that slicing moved only the offset and copied no values.
    EXPECT_EQ(s->buffers[1].data(), a->buffers[1].data());

    // An empty string is a value, so only the nullopt row counts as null. "é" takes two bytes,
    // which makes the offsets 0, 2, 2, 2, 4.
    auto t = make_utf8_optional_array({"ab", std::nullopt, "", "é"});
    EXPECT_EQ(t->null_count, 1);
    EXPECT_EQ(t->bytes_value(0), "ab");
    EXPECT_EQ(t->bytes_value(3), "é");
    EXPECT_EQ(slice(t, 2, 2)->bytes_value(1), "é");
    // The slice has offset 2 and the fresh array offset 0, yet they are equal because only logical
    // values are compared.
    EXPECT_TRUE(arrays_equal(*slice(t, 2, 2), *make_utf8_array(std::vector<std::string>{"", "é"})));
}

TEST(Array, NullArraysOfNestedTypesAreValid) {
    // The types are picked for their different layouts: plain values, offsets, views, a child with
    // offsets, a struct child, a dictionary and no buffers at all.
    for (const DataType& t : {float64(), utf8(), utf8_view(), list(Field("item", int64())),
                              struct_({Field("a", boolean())}), dictionary(int32(), utf8()), null_type()}) {
        auto a = make_null_array(t, 5);
        // The type is printed on failure, since the line alone would not tell which round of the
        // loop broke.
        EXPECT_EQ(a->null_count, 5) << t.to_string();
    }
}

TEST(Array, ValidationRejectsBrokenLayouts) {
    auto offsets = [](std::vector<std::int32_t> o) { return Buffer::from_values(std::move(o)); };
    Buffer data = Buffer::from_vector({'a', 'b', 'c'});
    // decreasing offsets, offsets past the data, too few offsets, invalid UTF-8, split character
    EXPECT_THROW(make_array(utf8(), 2, {Buffer(), offsets({0, 2, 1}), data}), ArrowError);
    // The last offset is 4, but the data holds three bytes.
    EXPECT_THROW(make_array(utf8(), 2, {Buffer(), offsets({0, 1, 4}), data}), ArrowError);
    // Three rows need four offsets, one more than the row count, and only three are given.
    EXPECT_THROW(make_array(utf8(), 3, {Buffer(), offsets({0, 1, 2}), data}), ArrowError);
    EXPECT_THROW(make_array(utf8(), 1, {Buffer(), offsets({0, 1}), Buffer::from_vector({0xFF})}), ArrowError);
    // The two bytes together are a valid "é", but offset 1 cuts between them. Checking the buffer
    // as one text would accept it, so each row boundary has to be checked too.
    EXPECT_THROW(make_array(utf8(), 2, {Buffer(), offsets({0, 1, 2}), Buffer::from_vector({0xC3, 0xA9})}), ArrowError);
    // values buffer too small, validity too small, wrong buffer count
    EXPECT_THROW(make_array(float64(), 3, {Buffer(), Buffer::from_values(std::vector<double>{1, 2})}), ArrowError);
    // Nine rows need two validity bytes; one byte covers only eight.
    EXPECT_THROW(make_array(float64(), 9, {Buffer::from_vector({0xFF}), Buffer::from_values(std::vector<double>(9))}),
                 ArrowError);
    // The buffer count is checked even when there are no rows to read.
    EXPECT_THROW(make_array(float64(), 0, {}), ArrowError);
    // dictionary index out of range
    auto dict = make_utf8_array(std::vector<std::string>{"x", "y"});
    // The dictionary has two entries, so 0 and 1 are the valid indices and 2 is one too far.
    EXPECT_THROW(make_array(dictionary(int32(), utf8()), 2, {Buffer(), Buffer::from_values(std::vector<std::int32_t>{0, 2})},
                            {}, dict),
                 ArrowError);
    // a null slot may hold any index
    auto ok = make_array(dictionary(int32(), utf8()), 2,
                         {make_validity({true, false}), Buffer::from_values(std::vector<std::int32_t>{1, 99})}, {}, dict);
    EXPECT_EQ(ok->null_count, 1);
    // list offsets beyond the child
    auto child = make_int64_array(std::vector<std::int64_t>{1, 2});
    EXPECT_THROW(make_array(list(Field("item", int64())), 1, {Buffer(), offsets({0, 3})}, {child}), ArrowError);
    // These offsets fit the child. The failure comes from the item type, Int32 in the list type
    // against an Int64 child.
    EXPECT_THROW(make_array(list(Field("item", int32())), 1, {Buffer(), offsets({0, 2})}, {child}), ArrowError);
}

// One Utf8View row: inline bytes (with whatever padding follows them) or a text in a data buffer.
ArrayPtr one_view(std::int32_t len, std::vector<std::uint8_t> inline_bytes, std::vector<std::uint8_t> data = {}) {
    // A view is 16 bytes: a 4-byte length, then either up to 12 bytes of text or a 4-byte prefix,
    // a buffer index and an offset. The zeros left in place make a long view point at data buffer
    // 0, offset 0.
    std::vector<std::uint8_t> view(16, 0);
    std::memcpy(view.data(), &len, 4);
    if (len <= 12) {
        std::copy(inline_bytes.begin(), inline_bytes.end(), view.begin() + 4);
        return make_array(utf8_view(), 1, {Buffer(), Buffer::from_vector(view)});
    }
    // A long view repeats the first four bytes of its text as a prefix, so data must hold at least
    // four bytes here.
    std::copy(data.begin(), data.begin() + 4, view.begin() + 4);
    return make_array(utf8_view(), 1, {Buffer(), Buffer::from_vector(view), Buffer::from_vector(data)});
}

TEST(Array, ViewTextIsCheckedOnlyWithinItsLength) {
    // Non-ASCII padding after the text is not part of it.
    EXPECT_EQ(one_view(3, {'a', 'b', 'c', 0xFF, 0xFF, 0xFF})->bytes_value(0), "abc");
    // Nine bytes end in the middle of the second 8-byte word of the view, so the stray 0xFF shares
    // that word with real text.
    EXPECT_EQ(one_view(9, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0xFF})->bytes_value(0), "abcdefghi");
    EXPECT_EQ(one_view(12, {'h', 'o', 'l', 'e', 0xC3, 0xA9, 'a', 'b', 'c', 'd', 'e', 'f'})->length, 1);
    // Invalid bytes inside the text: first byte, ninth byte, twelfth byte, and in a data buffer.
    EXPECT_THROW(one_view(1, {0xFF}), ArrowError);
    // 0xC3 opens a two-byte character, but the text ends with it; the padding behind it must not
    // be taken as its second byte.
    EXPECT_THROW(one_view(9, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xC3}), ArrowError);
    // 0x80 can only continue a character, and an ASCII "k" stands before it.
    EXPECT_THROW(one_view(12, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 0x80}), ArrowError);
    std::vector<std::uint8_t> long_text(20, 'x');
    EXPECT_EQ(one_view(20, {}, long_text)->bytes_value(0), std::string(20, 'x'));
    // 0xE2 opens a three-byte character, but an "x" follows. At 20 bytes the text is beyond the
    // 12-byte inline limit, so this reaches the check of data buffers.
    long_text[17] = 0xE2;
    EXPECT_THROW(one_view(20, {}, long_text), ArrowError);
}

TEST(RecordBatch, AssemblyErrorsUseTheLibraryTexts) {
    auto a = make_float64_array(std::vector<double>{1.0, 2.0});
    auto b = make_float64_array(std::vector<double>{1.0});
    try {
        // No row count is given here, so the columns can only be compared with each other.
        RecordBatch::from_columns({{"a", a}, {"b", b}});
        FAIL();
    } catch (const ArrowError& e) {
        EXPECT_STREQ(e.what(), "Invalid argument error: all columns in a record batch must have the same length");
    }
    try {
        // Here the caller states two rows. Column a fits and b does not, which gives a different
        // text from the case above.
        RecordBatch::make(make_schema({Field("a", float64(), true), Field("b", float64(), true)}), {a, b}, 2);
        FAIL();
    } catch (const ArrowError& e) {
        EXPECT_STREQ(e.what(), "Invalid argument error: all columns in a record batch must have the specified row count");
    }
    try {
        RecordBatch::make(make_schema({}), std::vector<ArrayPtr>{});
        FAIL();
    } catch (const ArrowError& e) {
        EXPECT_STREQ(e.what(), "Invalid argument error: must either specify a row count or at least one column");
    }
    auto with_null = make_float64_array_nan_null({1.0, std::nan("")});
    // The type matches, but the field is declared non-nullable and the column has a null at row 1.
    EXPECT_THROW(RecordBatch::make(make_schema({Field("g", float64(), false)}), std::vector<ArrayPtr>{with_null}), ArrowError);
    EXPECT_THROW(RecordBatch::make(make_schema({Field("g", int64())}), std::vector<ArrayPtr>{a}), ArrowError);

    // Without columns there is nothing to take a row count from, so the 7 passed in has to be
    // stored by the batch, and slicing has to work on that number alone.
    auto empty = RecordBatch::make(make_schema({}, KeyValueMetadata(std::vector<std::pair<std::string, std::string>>{{"k", "v"}})), std::vector<ArrayPtr>{}, 7);
    EXPECT_EQ(empty.num_rows(), 7);
    EXPECT_EQ(empty.num_columns(), 0u);
    EXPECT_EQ(empty.slice(2, 3).num_rows(), 3);
}

}  // namespace
}  // namespace orvanta::columnar
