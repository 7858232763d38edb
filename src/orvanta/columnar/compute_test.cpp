/*
 * Exercises gathering, filtering, joining, choosing, scaling, sorting and half-precision
 * conversion on small arrays whose results can be worked out by hand. Four builders make a view, a
 * dictionary, a list and a struct array with a null row in each, and the take and concatenate
 * tests run over them. Many results pass through `texts`, which turns rows into optional strings
 * so that one kind of comparison serves every layout. The builders return a fresh array on each
 * call, so the tests share no state and may run in any order. Several inputs are slices, because
 * code that ignores a slice's start can still pass on whole arrays.
 */
#include "orvanta/columnar/compute.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/error.hpp"

namespace orvanta::columnar {
namespace {

using ComputeOptS = std::optional<std::string>;

// A null row becomes nullopt rather than a text, so expectations can tell it from an empty string,
// an empty list ("[]") or a null inside a struct ("n: null").
std::vector<ComputeOptS> texts(const Array& a) {
    std::vector<ComputeOptS> out;
    for (std::int64_t i = 0; i < a.length; ++i)
        out.push_back(a.is_valid(i) ? ComputeOptS(value_text(a, i)) : std::nullopt);
    return out;
}

// A view array with one long text (in a data buffer) and inline ones.
ArrayPtr view_array() {
    const std::string long_text = "a text longer than twelve";
    // Each view takes 16 bytes. Starting from zeros keeps the unused tail of a short view zero and
    // gives row 1, which is never written, an empty view under its null bit.
    std::vector<std::uint8_t> views(16 * 3, 0);
    auto put = [&](int row, std::string_view s, std::int32_t off) {
        const auto len = static_cast<std::int32_t>(s.size());
        std::memcpy(views.data() + 16 * row, &len, 4);
        // Up to 12 bytes fit in the view itself, right after the 4-byte length. A longer text
        // keeps only its first 4 bytes there, followed by the data buffer's index at byte 8 and
        // the offset in that buffer at byte 12.
        if (len <= 12) {
            std::memcpy(views.data() + 16 * row + 4, s.data(), s.size());
        } else {
            std::memcpy(views.data() + 16 * row + 4, s.data(), 4);
            const std::int32_t buf = 0;
            std::memcpy(views.data() + 16 * row + 8, &buf, 4);
            std::memcpy(views.data() + 16 * row + 12, &off, 4);
        }
    };
    put(0, "short", 0);
    put(2, long_text, 0);
    return make_array(utf8_view(), 3,
                      {make_validity({true, false, true}), Buffer::from_vector(views),
                       Buffer::from_vector(std::vector<std::uint8_t>(long_text.begin(), long_text.end()))});
}

// Keys 1, 0, 0, 1 with row 2 null read as "waste", "ore", null, "waste". The key under the null is
// still in range, but it must not surface as "ore".
ArrayPtr dict_array() {
    auto dict = make_utf8_array(std::vector<std::string>{"ore", "waste"});
    return make_array(dictionary(int8(), utf8()), 4,
                      {make_validity({true, true, false, true}), Buffer::from_values(std::vector<std::int8_t>{1, 0, 0, 1})},
                      {}, dict);
}

ArrayPtr list_array() {
    // [[1, 2], null, [], [3]]
    auto items = make_int64_array(std::vector<std::int64_t>{1, 2, 3});
    // Rows 1 and 2 both span offsets 2 to 2, so only the validity bit separates the null list from
    // the empty one.
    return make_array(list(Field("item", int64())), 4,
                      {make_validity({true, false, true, true}), Buffer::from_values(std::vector<std::int32_t>{0, 2, 2, 2, 3})},
                      {items});
}

// Holds two kinds of null: row 1 is a valid struct whose n is null, while row 2 is null as a whole
// although its children store 3 and "c" there.
ArrayPtr struct_array() {
    auto x = make_float64_array(std::vector<double>{1, 2, 3, 4});
    auto n = make_utf8_optional_array({"a", std::nullopt, "c", "d"});
    return make_array(struct_({Field("x", float64()), Field("n", utf8())}), 4, {make_validity({true, true, false, true})},
                      {x, n});
}

TEST(Take, EveryLayoutWithNullIndicesAndSlices) {
    // Index 2 lands on a null row of the dictionary and struct arrays, so their first two results
    // are null for different reasons: the value, then the index. The repeated 0 shows that a row
    // may be gathered more than once.
    auto idx = make_int32_optional_array({2, std::nullopt, 0, 0});
    EXPECT_EQ(texts(*take(*view_array(), *idx)),
              (std::vector<ComputeOptS>{"a text longer than twelve", std::nullopt, "short", "short"}));
    EXPECT_EQ(texts(*take(*dict_array(), *idx)),
              (std::vector<ComputeOptS>{std::nullopt, std::nullopt, "waste", "waste"}));
    EXPECT_EQ(texts(*take(*list_array(), *idx)),
              (std::vector<ComputeOptS>{"[]", std::nullopt, "[1, 2]", "[1, 2]"}));
    EXPECT_EQ(texts(*take(*struct_array(), *idx)),
              (std::vector<ComputeOptS>{std::nullopt, std::nullopt, "{x: 1.0, n: a}", "{x: 1.0, n: a}"}));
    // On a slice the indices are relative to the slice.
    auto sliced = slice(struct_array(), 1, 3);
    // Index 2 of the slice is row 3 of the struct array, and index 0 is row 1.
    EXPECT_EQ(texts(*take(*sliced, *make_int32_array(std::vector<std::int32_t>{2, 0}))),
              (std::vector<ComputeOptS>{"{x: 4.0, n: d}", "{x: 2.0, n: null}"}));
    // Views share the data buffers and dictionaries are kept.
    auto v = view_array();
    EXPECT_EQ(take(*v, *idx)->buffers[2].data(), v->buffers[2].data());
    EXPECT_EQ(take(*dict_array(), *idx)->type, dict_array()->type);
}

TEST(Take, OutOfRangeIndexIsAnError) {
    auto a = make_float64_array(std::vector<double>{1, 2});
    try {
        take(*a, *make_int32_array(std::vector<std::int32_t>{0, 2}));
        FAIL();
    } catch (const ArrowError& e) {
        EXPECT_STREQ(e.what(), "Compute error: Array index out of bounds, cannot get item at index 2 from 2 entries");
    }
    // In an index array -1 is out of range; only the overload taking plain row numbers reads it as
    // a null row.
    EXPECT_THROW(take(*a, *make_int32_array(std::vector<std::int32_t>{-1})), ArrowError);
}

TEST(Take, BatchGatheredWithNullRowsHasNullableFields) {
    KeyValueMetadata unit(std::vector<std::pair<std::string, std::string>>{{"unit", "g/t"}});
    auto schema = make_schema({Field("g", float64(), false, unit), Field("n", utf8(), true)}, unit);
    auto batch = RecordBatch::make(schema, {make_float64_array(std::vector<double>{1, 2}),
                                            make_utf8_optional_array({"a", "b"})});
    const std::vector<std::int64_t> rows{1, -1, 0};
    const auto null_index = make_int32_optional_array({1, std::nullopt, 0});
    // Both ways of asking for a null row, -1 and a null index, must give the same batch.
    for (const RecordBatch& t : {take(batch, rows), take(batch, *null_index)}) {
        ASSERT_EQ(t.num_rows(), 3);
        EXPECT_TRUE(t.column(0)->is_null(1) && t.column(1)->is_null(1));
        EXPECT_EQ(t.column(0)->values<double>()[0], 2.0);
        // Only the promise of no nulls changes.
        EXPECT_EQ(t.field(0), Field("g", float64(), true, unit));
        EXPECT_EQ(t.field(1), schema->fields[1]);
        EXPECT_EQ(t.schema()->metadata, unit);
    }
    // With no null row gathered, g stays non-nullable even though the rows are reordered.
    EXPECT_EQ(*take(batch, std::vector<std::int64_t>{1, 0}).schema(), *schema);
}

TEST(Filter, NullMaskCountsAsFalseAndBatchesKeepMetadata) {
    // The NaN becomes a null, so the slice reads 1, null, 3, 4. The mask keeps the first two: a
    // null value that is selected survives as a null, whereas a null mask entry drops its row.
    auto values = slice(make_float64_array_nan_null({0, 1, std::nan(""), 3, 4}), 1, 4);
    auto mask = make_bool_optional_array({true, true, std::nullopt, false});
    auto out = filter(*values, *mask);
    ASSERT_EQ(out->length, 2);
    EXPECT_EQ(out->values<double>()[0], 1.0);
    EXPECT_TRUE(out->is_null(1));

    KeyValueMetadata unit(std::vector<std::pair<std::string, std::string>>{{"unit", "g/t"}});
    auto schema = make_schema({Field("g", float64(), true, unit)}, unit);
    auto batch = RecordBatch::make(schema, {values});
    auto f = filter(batch, *mask);
    EXPECT_EQ(f.num_rows(), 2);
    EXPECT_EQ(*f.schema(), *schema);
    // A mask of length 1 is not repeated over the four rows.
    EXPECT_THROW(filter(batch, *make_bool_array(std::vector<bool>{true})), ArrowError);

    // Without columns there is no array to take a length from, so the row count must come from the
    // mask: two trues give 2.
    auto empty = RecordBatch::make(make_schema({}), std::vector<ArrayPtr>{}, 3);
    EXPECT_EQ(filter(empty, *make_bool_array(std::vector<bool>{true, false, true})).num_rows(), 2);
}

TEST(Concatenate, RebasesOffsetsViewsAndDictionaries) {
    std::vector<ArrayPtr> views{view_array(), slice(view_array(), 2, 1)};
    EXPECT_EQ(texts(*concatenate(views)),
              (std::vector<ComputeOptS>{"short", std::nullopt, "a text longer than twelve",
                                        "a text longer than twelve"}));

    // A null slot may hold any bytes, even a long view with an impossible buffer index, and an empty
    // array may come without a view buffer.
    std::vector<std::uint8_t> junk(16, 0);
    // The length marks this as a long view, and shifting the largest 32-bit buffer index by any
    // positive amount would overflow, so the views of null slots can't be rebased like the others.
    const std::int32_t junk_len = 99, junk_buf = std::numeric_limits<std::int32_t>::max();
    std::memcpy(junk.data(), &junk_len, 4);
    std::memcpy(junk.data() + 8, &junk_buf, 4);
    std::vector<ArrayPtr> odd{view_array(), make_array(utf8_view(), 0, {Buffer(), Buffer()}),
                              make_array(utf8_view(), 1, {make_validity({false}), Buffer::from_vector(junk)})};
    EXPECT_EQ(texts(*concatenate(odd)),
              (std::vector<ComputeOptS>{"short", std::nullopt, "a text longer than twelve", std::nullopt}));

    // The slice's offsets are 2, 2, 3 and don't start at zero, so joining must subtract its first
    // offset as well as add the items already placed.
    std::vector<ArrayPtr> lists{slice(list_array(), 2, 2), list_array()};
    EXPECT_EQ(texts(*concatenate(lists)),
              (std::vector<ComputeOptS>{"[]", "[3]", "[1, 2]", std::nullopt, "[]", "[3]"}));

    // Key 0 means "oxide" here but "ore" in the other dictionary, so keys can't simply be copied
    // side by side.
    auto other_dict = make_array(dictionary(int8(), utf8()), 1, {Buffer(), Buffer::from_values(std::vector<std::int8_t>{0})},
                                 {}, make_utf8_array(std::vector<std::string>{"oxide"}));
    std::vector<ArrayPtr> dicts{dict_array(), other_dict};
    EXPECT_EQ(texts(*concatenate(dicts)),
              (std::vector<ComputeOptS>{"waste", "ore", std::nullopt, "waste", "oxide"}));

    std::vector<ArrayPtr> structs{slice(struct_array(), 3, 1), struct_array()};
    EXPECT_EQ(texts(*concatenate(structs))[0], "{x: 4.0, n: d}");

    std::vector<ArrayPtr> mixed{make_float64_array(std::vector<double>{1}), make_int64_array(std::vector<std::int64_t>{1})};
    try {
        concatenate(mixed);
        FAIL();
    } catch (const ArrowError& e) {
        EXPECT_STREQ(e.what(), "Invalid argument error: It is not possible to concatenate arrays of different data types.");
    }
}

TEST(Zip, ChoosesByMaskAndBroadcastsLengthOne) {
    auto mask = make_bool_optional_array({true, false, std::nullopt});
    auto t = make_utf8_array(std::vector<std::string>{"t0", "t1", "t2"});
    auto f = make_utf8_array(std::vector<std::string>{"f"});
    // Row 2 has a null mask entry and takes "f", not "t2"; the single "f" serves rows 1 and 2.
    EXPECT_EQ(texts(*zip(*mask, *t, *f)), (std::vector<ComputeOptS>{"t0", "f", "f"}));
    EXPECT_THROW(zip(*mask, *t, *make_float64_array(std::vector<double>{1})), ArrowError);
}

TEST(Multiply, CastsToFloat64AndKeepsNulls) {
    auto a = slice(make_int64_optional_array({7, 10000, std::nullopt, -3}), 1, 3);
    auto out = multiply(*a, 1e-4);
    ASSERT_EQ(out->type, float64());
    // The expectation is the same product of doubles, so exact equality holds; dividing by 10000
    // instead could round differently.
    EXPECT_EQ(out->values<double>()[0], 10000 * 1e-4);
    EXPECT_TRUE(out->is_null(1));
    EXPECT_EQ(out->values<double>()[2], -3 * 1e-4);
}

TEST(Sort, TotalOrderWithNullsAndTies) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Slot 2 stores 0.0 under its null bit and must not sort among the zeros. The NaN is a valid
    // value here, placed after 2.0.
    auto a = make_array(float64(), 6,
                        {make_validity({true, true, false, true, true, true}),
                         Buffer::from_values(std::vector<double>{2.0, nan, 0.0, -0.0, 0.0, -INFINITY})});
    EXPECT_EQ(sort_indices(*a), (std::vector<std::int64_t>{2, 5, 3, 4, 0, 1}));
    // Descending reverses the values only; where the null goes is set by `nulls_first` alone.
    EXPECT_EQ(sort_indices(*a, {true, false}), (std::vector<std::int64_t>{1, 0, 4, 3, 5, 2}));

    // Ties of the first key keep input order, then the second key decides.
    auto k1 = make_utf8_array(std::vector<std::string>{"b", "a", "b", "a"});
    auto k2 = make_int64_array(std::vector<std::int64_t>{1, 2, 0, 2});
    std::vector<SortKey> keys{{k1, {}}, {k2, {true, true}}};
    // The "a" rows 1 and 3 tie on 2 as well and stay in input order, even with the second key
    // descending. The "b" rows hold 1 and 0, so row 0 precedes row 2.
    EXPECT_EQ(lexsort_indices(keys), (std::vector<std::int64_t>{1, 3, 0, 2}));

    EXPECT_LT(compare_elements(*dict_array(), 1, *dict_array(), 0), 0);  // "ore" < "waste"
    EXPECT_GT(compare_elements(*list_array(), 0, *list_array(), 2), 0);  // [1, 2] > []
}

TEST(Half, ConversionsRoundTrip) {
    // Every value is exactly representable in half precision, so converting back must return it
    // unchanged. 65504 is the largest finite half and 2^-24 the smallest positive one.
    const std::vector<std::pair<double, std::uint16_t>> cases = {
        {1.0, 0x3C00}, {-2.0, 0xC000}, {65504.0, 0x7BFF}, {std::ldexp(1.0, -24), 0x0001}, {0.0, 0x0000}, {INFINITY, 0x7C00}};
    for (const auto& [v, h] : cases) {
        EXPECT_EQ(double_to_half(v), h) << v;
        EXPECT_EQ(half_to_double(h), v);
    }
    // The value lies midway between 1 (0x3C00) and 1 + 2^-10 (0x3C01), and the even pattern wins.
    EXPECT_EQ(double_to_half(1.0 + std::ldexp(1.0, -11)), 0x3C00);  // tie rounds to even
}

}  // namespace
}  // namespace orvanta::columnar
