/*
 * Checks column replacement and unit editing on small in-memory tables, including the exact error
 * texts. The shared fixture has two fields named "a", which makes first-match behaviour visible,
 * and edited tables are compared with their source to show what was kept.
 */
#include "orvanta/core/table.hpp"

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/test_util.hpp"

namespace orvanta::core {
namespace {

using namespace columnar;
using testing::error_of;

KeyValueMetadata meta(std::string k, std::string v) {
    KeyValueMetadata m;
    m.set(std::move(k), std::move(v));
    return m;
}

// The first two fields are not nullable and only "b" has a unit, so a freshly made field can be
// told from one that was kept.
RecordBatch three_columns() {
    auto schema = make_schema({Field("a", float64(), false), Field("b", int64(), false, meta("unit", "g/t")),
                               Field("a", utf8(), true)},
                              meta("source", "survey"));
    return RecordBatch::make(schema, {make_float64_array({1, 2, 3, 4}), make_int64_array({5, 6, 7, 8}),
                                      make_utf8_array({"p", "q", "r", "s"})});
}

TEST(BatchWithColumn, AddsToATableWithoutColumns) {
    // The source has four rows but no columns, so the length check must use the batch's own row
    // count.
    const auto t = batch_with_column(testing::rows_only(4), "g", make_float64_array({1, 2, 3, 4}));
    EXPECT_EQ(t.num_columns(), 1u);
    EXPECT_EQ(t.num_rows(), 4);
    EXPECT_TRUE(t.field(0).nullable);
}

TEST(BatchWithColumn, ReplacesInPlaceAndDropsTheUnit) {
    const auto src = three_columns();
    const auto t = batch_with_column(src, "b", make_float64_array({0, 0, 0, 0}));
    ASSERT_EQ(t.num_columns(), 3u);
    EXPECT_EQ(t.field(1).name, "b");
    // The old field was int64, not nullable and had a unit, so these expectations fail if any part
    // of it is reused.
    EXPECT_EQ(t.field(1).type, float64());
    EXPECT_TRUE(t.field(1).nullable);
    EXPECT_TRUE(t.field(1).metadata.empty());
    EXPECT_EQ(t.schema()->metadata, src.schema()->metadata);
    EXPECT_EQ(src.field(1).metadata.get("unit"), "g/t");  // source untouched
    // Only the first of two fields named "a" is replaced.
    const auto u = batch_with_column(src, "a", make_int64_array({1, 1, 1, 1}));
    EXPECT_EQ(u.field(0).type, int64());
    EXPECT_EQ(u.field(2).type, utf8());
    EXPECT_EQ(u.column(1).get(), src.column(1).get());  // shared, not copied
    // "c" is a new name, which shows that the length check covers appended columns as well as
    // replaced ones.
    EXPECT_EQ(error_of([&] { batch_with_column(src, "c", make_float64_array({1, 2, 3})); }),
              "expected 4 rows, found 3");
}

TEST(ColumnUnits, SetRemoveAndList) {
    const auto src = three_columns();
    EXPECT_EQ(column_unit(src, "b"), "g/t");
    EXPECT_EQ(column_unit(src, "a"), std::nullopt);
    EXPECT_EQ(error_of([&] { column_unit(src, "zz"); }), "column `zz` not found");
    const auto t = batch_with_column_unit(src, "a", std::string("ppm"));
    // The second "a" is missing from the list, so only the first match received the unit.
    EXPECT_EQ(column_units(t), (std::vector<std::pair<std::string, std::string>>{{"a", "ppm"}, {"b", "g/t"}}));
    EXPECT_FALSE(t.field(0).nullable);  // everything else of the field is kept
    // Removing a unit that was never set changes nothing.
    EXPECT_TRUE(batches_equal(batch_with_column_unit(src, "a", std::nullopt), src));
    EXPECT_EQ(error_of([&] { batch_with_column_unit(src, "zz", std::string("m")); }), "column `zz` not found");
    // `mg` and `kg` are both one edit away from `Kg`; `mg` stands earlier in the unit table, and a
    // tie does not replace the earlier find.
    EXPECT_EQ(error_of([&] { batch_with_checked_column_unit(src, "a", std::string("Kg")); }),
              "unknown unit `Kg`; did you mean `mg`?");
}

}  // namespace
}  // namespace orvanta::core
