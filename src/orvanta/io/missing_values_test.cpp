/*
 * Checks the null rules, the float grammar and the header splitting with tables of small cases.
 * The cases show where the two matchers part: the list compares numbers and folds ASCII letters,
 * while the pattern leaves numbers out and folds Unicode case. Header tests build a one-row table
 * with table_with, run split_header_units on it and read the names and units back.
 */
#include "orvanta/io/missing_values.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using testing::error_of;

// The 14 entries are eleven texts and three numbers; the empty cell matches without an entry of
// its own.
TEST(MissingValues, DefaultsTextTest) {
    const MissingValues d = default_missing_values();
    EXPECT_EQ(d.entries.size(), 14u);
    for (const char* cell : {"", "NA", "na", "Na", "N.A.", "n/a", "nan", "NaN", "#N/A", "-", "--", "null", "None",
                             "-999", "-999.0", "-9.99e2", "-99", "1e21", "1E+21"})
        EXPECT_TRUE(d.matches(cell)) << cell;
    // Near misses: cells are not trimmed, the dots of "N.A." are no wildcards, a prefix is not
    // enough, and numbers must be equal, not close.
    for (const char* cell : {" NA", "NA ", "NxAx", "-999.5", "0", "inf", "N", "---", "-98.99999"})
        EXPECT_FALSE(d.matches(cell)) << cell;
}

TEST(MissingValues, ListCases) {
    const MissingValues d = default_missing_values();
    for (const char* cell : {"Null", "none", "#n/a", "-99.0", "-999.00", "1000000000000000000000"})
        EXPECT_TRUE(d.matches(cell)) << cell;
    for (const char* cell : {"-99.5", "99", "-9999", " N/A"}) EXPECT_FALSE(d.matches(cell)) << cell;
    // Number entries compare by value, so different spellings of zero match, negative zero
    // included.
    const MissingValues zero{{0.0}};
    for (const char* cell : {"0", "0.0", "-0", "0e5"}) EXPECT_TRUE(zero.matches(cell)) << cell;
    EXPECT_FALSE(zero.matches("NA"));
    // The same characters held as a text compare as text: another spelling of the number does not
    // match.
    const MissingValues text_1e21{{std::string("1e21")}};
    EXPECT_TRUE(text_1e21.matches("1E21"));
    EXPECT_FALSE(text_1e21.matches("1000000000000000000000"));
}

TEST(MissingValues, NumberTest) {
    MissingValues v{{0.0, std::string("x")}};
    EXPECT_TRUE(v.matches_number(-0.0));
    EXPECT_FALSE(v.matches_number(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(v.matches_number(1e-300));
    // NaN is unequal to itself, so a NaN entry matches nothing, and without a text entry the cell
    // "nan" stays a value.
    MissingValues with_nan{{std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_FALSE(with_nan.matches_number(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(with_nan.matches("nan"));
}

TEST(MissingValues, EmptyListLeavesOnlyEmptyCells) {
    const MissingValues none;
    EXPECT_TRUE(none.matches(""));
    EXPECT_FALSE(none.matches("NA"));
    const auto p = missing_value_pattern(none);
    EXPECT_TRUE(p.matches(""));
    EXPECT_FALSE(p.matches("NA"));
    EXPECT_FALSE(p.matches("-999"));
}

TEST(MissingValues, PatternIsLiteralAndCaseFolded) {
    // The entries contain regular expression characters, which have to match as plain characters.
    MissingValues v{{std::string("a.b"), std::string("(x|y)*"), std::string("Straße"), std::string("ÉTÉ"), -1.0}};
    const auto p = missing_value_pattern(v);
    EXPECT_TRUE(p.matches("A.B"));
    EXPECT_FALSE(p.matches("aXb"));
    EXPECT_TRUE(p.matches("(X|Y)*"));
    EXPECT_FALSE(p.matches("x"));
    // Simple folding maps one code point to one code point, so the sharp s stays as it is and does
    // not become "ss".
    EXPECT_TRUE(p.matches("STRAßE"));
    EXPECT_TRUE(p.matches("été"));
    EXPECT_FALSE(p.matches("-1"));  // numbers take no part in the pattern
    // The text test folds ASCII letters only.
    EXPECT_FALSE(v.matches("été"));
    // Identical bytes need no folding, so the ASCII-only comparison finds this one.
    EXPECT_TRUE(v.matches("ÉTÉ"));
    EXPECT_TRUE(v.matches("-1.0"));
}

TEST(MissingValues, FloatTextGrammar) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {{"1", true, 1},          {"+2.5", true, 2.5},      {"-.5", true, -0.5}, {"5.", true, 5},
                          {"1e3", true, 1000},     {"1E-2", true, 0.01},     {"INF", true, inf},  {"-Infinity", true, -inf},
                          {"1e999", true, inf},    {"-1e-999", true, -0.0},  {"", false, 0},      {"+", false, 0},
                          {"0x10", false, 0},      {"1,0", false, 0},        {" 1", false, 0},    {"1e", false, 0},
                          {"nan(1)", false, 0},    {"infinit", false, 0}};
    for (const auto& c : cases) {
        double v = 123;
        EXPECT_EQ(parse_float_text(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
            // -0.0 == 0.0 holds, so the value check alone would miss a lost sign in the "-1e-999"
            // case.
            EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.text;
        }
    }
    // NaN stands outside the table because its EXPECT_EQ on the value would fail for NaN.
    double v;
    ASSERT_TRUE(parse_float_text("-nan", v));
    EXPECT_TRUE(std::isnan(v));
}

// Gives each name a column with the single value 1.0. Repeated names have to pass through here,
// since the collision test expects its error from split_header_units.
columnar::RecordBatch table_with(std::vector<std::string> names) {
    std::vector<std::pair<std::string, columnar::ArrayPtr>> cols;
    for (auto& n : names) cols.emplace_back(n, columnar::make_float64_array({1.0}));
    return columnar::RecordBatch::from_columns(cols);
}

TEST(SplitHeaderUnits, NamesAndUnits) {
    struct Case {
        const char* header;
        const char* name;
        const char* unit;  // null: no unit
    };
    // The rows with a null unit expect the header back unchanged. In "x [m] [g/t]" only the last
    // group is split off, and the leading space of " au [g/t]" survives because names are trimmed
    // at the end alone.
    const Case cases[] = {
        {"au [g/t]", "au", "g/t"},
        {"au (g/t)", "au", "g/t"},
        {"au(g/t)", "au", "g/t"},
        {"au [ g/t ] ", "au", "g/t"},
        {"depth (from collar)", "depth (from collar)", nullptr},
        {"au [g/t] raw", "au [g/t] raw", nullptr},
        {"[g/t]", "[g/t]", nullptr},
        {"a (b) [m]", "a (b)", "m"},
        {" au [g/t]", " au", "g/t"},
        {"x [m] [g/t]", "x [m]", "g/t"},
        {"x\u00a0[m]", "x", "m"},
        {"  [m]", " ", "m"},
        {"a\nb [m]", "a\nb [m]", nullptr},
        {"x [[m]]", "x [[m]]", nullptr},
    };
    for (const auto& c : cases) {
        const auto t = split_header_units(table_with({c.header}));
        EXPECT_EQ(t.field(0).name, c.name) << c.header;
        const auto unit = core::column_unit(t, c.name);
        if (c.unit) EXPECT_EQ(unit, std::optional<std::string>(c.unit)) << c.header;
        else EXPECT_FALSE(unit.has_value()) << c.header;
    }
}

TEST(SplitHeaderUnits, CollisionsNameTheSmallest) {
    // The second list holds no units at all and must still fail. In the third, both "" and "au"
    // repeat, and the empty name sorts first.
    for (const auto& names : std::vector<std::vector<std::string>>{
             {"zz", "au [g/t]", "au (ppm)", "zz"}, {"au", "au"}, {"", "au", "au [m]", "", "au"}}) {
        const auto e = error_of([&] { split_header_units(table_with(names)); });
        EXPECT_EQ(e.kind(), FileFormatError::Kind::Core);
        const std::string first = names[0] == "" ? "" : "au";
        EXPECT_STREQ(e.what(), ("two columns read as `" + first + "` once their units are split off").c_str());
    }
    // Names are compared with their case, so "au" and "AU" may stand side by side.
    const auto ok = split_header_units(table_with({"au [g/t]", "AU (g/t)"}));
    EXPECT_EQ(ok.field(1).name, "AU");
}

}  // namespace
}  // namespace orvanta::io
