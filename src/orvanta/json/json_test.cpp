/*
 * Tests the JSON layer by sending texts through parse and then checking the resulting values, the
 * typed readers, the writer and the exact wording of errors. Containers below the top level are
 * built when items() first looks into them, and the quick list readers work only before that.
 * Tests that compare the two ways therefore parse the same text twice and keep one value unbuilt.
 * Doubles are often compared by their bits or sign, since == cannot tell -0 from 0.
 */
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "orvanta/json/read.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::json {
namespace {

// Turns a thrown JsonError into its display text so that a test can compare the whole wording. An
// exception of another type passes through and fails the test, and "<no error>" stands for a
// normal return.
std::string read_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const JsonError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(JsonParse, KeepsMemberOrderAndRepeatsAndNumberKinds) {
    Value v = parse(R"( {"b":1,"a":-2,"b":2.5,"c":[true,null,"x\u00e9"],"d":18446744073709551615,"e":1e2} )");
    ASSERT_TRUE(v.is_object());
    // Both members named "b" are kept, so six are counted here, while unique_members below gives
    // five.
    ASSERT_EQ(v.members().size(), 6u);
    EXPECT_EQ(v.members()[0].name, "b");
    EXPECT_EQ(v.members()[2].name, "b");
    // The kind follows the spelling: 1 is Unsigned, -2 is Signed, and 1e2 is Float although its
    // value is whole.
    EXPECT_EQ(v.members()[0].value.kind(), Value::Kind::Unsigned);
    EXPECT_EQ(v.members()[1].value.kind(), Value::Kind::Signed);
    EXPECT_EQ(v.members()[2].value.kind(), Value::Kind::Float);
    // This is 2^64 - 1, the largest unsigned 64-bit integer; going through a double would round it
    // up to 2^64.
    EXPECT_EQ(v.members()[4].value.as_unsigned(), 18446744073709551615ull);
    EXPECT_EQ(v.members()[5].value.kind(), Value::Kind::Float);
    EXPECT_EQ(v.find("c")->items()[2].as_string(), "x\xc3\xa9");
    // Of a repeated key the later value stands; readers meet the names in ascending byte order.
    EXPECT_EQ(v.find("b")->as_double(), 2.5);
    std::vector<const Member*> unique = unique_members(v);
    ASSERT_EQ(unique.size(), 5u);
    EXPECT_EQ(unique[0]->name, "a");
    EXPECT_EQ(unique[1]->name, "b");
    EXPECT_EQ(unique[1]->value.as_double(), 2.5);
    EXPECT_EQ(unique[4]->name, "e");
    // Writing goes through the members as they stand, so both "b" entries come back in their
    // places, and 1e2 is written as 100.0.
    EXPECT_EQ(to_text(v),
              R"({"b":1,"a":-2,"b":2.5,"c":[true,null,"xé"],"d":18446744073709551615,"e":100.0})");
}

TEST(JsonParse, RefusesMalformedTextsAndDeepNesting) {
    // The list covers an unclosed object, a trailing comma, a missing colon, a second value after
    // the first, a cut-off word, a number past the range of a double and an empty text.
    for (const char* bad : {"{", "[1,]", "{\"a\" 1}", "1 2", "nul", "1e400", ""})
        EXPECT_THROW(parse(bad), JsonError) << bad;
    // The brackets balance, so depth is the one reason to refuse this text.
    std::string deep(200, '['), close(200, ']');
    try {
        parse(deep + close);
        ADD_FAILURE();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.kind(), JsonError::Kind::Syntax);
        EXPECT_STREQ(e.what(), "JSON nested deeper than 128 levels");
    }
    // Exactly 128 levels still pass; the limit is the deepest nesting allowed, not the first one
    // refused.
    EXPECT_NO_THROW(parse(std::string(128, '[') + std::string(128, ']')));
    try {
        parse("{\n  \"a\": tru }");
        ADD_FAILURE();
    } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
}

TEST(JsonParse, NestedValuesReadAsTheParserReadsThem) {
    // Containers below the top level are built when first looked into: their scalars must come out
    // as the top level's do, whatever the spacing, escapes and number kinds.
    const std::string scalars =
        R"(-0, 0, -5, 18446744073709551615, 18446744073709551616, -9223372036854775809, 2.5e-3, 1E2, 1e-400,)"
        R"( "a\"b\\c\u00e9\ud83d\ude00", "", true , false,null, -1.5)";
    const Value flat = parse("[" + scalars + "]");
    const Value nested = parse(" {\"k\\u0041\" :\t{ \"in\":\n[ [" + scalars + "] ] } , \"z\":[{},[]]} ");
    ASSERT_EQ(nested.members().size(), 2u);
    EXPECT_EQ(nested.members()[0].name, "kA");
    // "in" holds a list whose single item is the list of scalars, hence the extra items()[0].
    const Value& inner = nested.find("kA")->find("in")->items()[0];
    ASSERT_EQ(inner.items().size(), flat.items().size());
    for (std::size_t i = 0; i < flat.items().size(); ++i) {
        EXPECT_EQ(inner.items()[i].kind(), flat.items()[i].kind()) << i;
        EXPECT_EQ(to_text(inner.items()[i]), to_text(flat.items()[i])) << i;
    }
    EXPECT_EQ(inner, flat);
    // -0 must keep its sign, which an integer could not hold; the plain 0 after it stays Unsigned.
    EXPECT_TRUE(std::signbit(inner.items()[0].as_double()));
    EXPECT_EQ(inner.items()[1].kind(), Value::Kind::Unsigned);
    EXPECT_EQ(inner.items()[2].as_signed(), -5);
    EXPECT_EQ(inner.items()[3].as_unsigned(), 18446744073709551615ull);
    // 18446744073709551616 is 2^64, one past the unsigned range, and -9223372036854775809 is one
    // below the signed minimum of -2^63. Both fall back to Float instead of wrapping or failing.
    EXPECT_EQ(inner.items()[4].kind(), Value::Kind::Float);
    EXPECT_EQ(inner.items()[5].kind(), Value::Kind::Float);
    // 1e-400 is too small for a double and becomes zero without an error, unlike 1e400, which is
    // refused.
    EXPECT_EQ(inner.items()[8].as_double(), 0.0);
    EXPECT_EQ(inner.items()[9].as_string(), "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(to_text(nested), "{\"kA\":{\"in\":[" + to_text(flat) + "]},\"z\":[{},[]]}");
    // A leading byte-order mark is taken as the parser takes it.
    EXPECT_EQ(parse("\xEF\xBB\xBF" + to_text(nested)), nested);
    EXPECT_EQ(parse("\xEF\xBB\xBF 7").as_unsigned(), 7u);
    // Copies share what is built; changing one leaves the other as it was.
    Value copy = *nested.find("z");
    // Copies may share their built items, so a change has to separate them first: the copy grows
    // to 3 items while the original stays at 2.
    copy.items().push_back(Value::null());
    EXPECT_EQ(nested.find("z")->items().size(), 2u);
    EXPECT_EQ(copy.items().size(), 3u);
}

TEST(JsonParse, UnknownMembersAreCheckedButNotBuilt) {
    // A malformed or too deep member is refused even though no reader would look at it.
    for (const char* bad : {R"({"a":1,"zz":[1,2,]})", R"({"zz":{"x":tru}})", R"({"zz":[1e400]})"})
        EXPECT_THROW(parse(bad), JsonError) << bad;
    // The depth limit holds inside a member that has not been looked into, so the error comes from
    // parse and not from a later read.
    EXPECT_THROW(parse("{\"zz\":" + std::string(200, '[') + std::string(200, ']') + "}"), JsonError);
    // A record skips a large unknown member whatever it holds.
    std::string text = R"({"a":2,"zz":[)";
    for (int i = 0; i < 200000; ++i) text += i ? ",[1,{\"q\":\"w\"}]" : "[1,{\"q\":\"w\"}]";
    text += "]}";
    const Value v = parse(text);
    double a = 0;
    // Only "a" has a reader, so "zz" is an unknown name to this record.
    Field fields[] = {{"a", [&](const Value& x) { a = read_number(x); }}};
    read_record(v, RecordShape{"struct A", "struct A"}, fields);
    EXPECT_EQ(a, 2.0);
    // Skipping the member in read_record does not lose it: its items can still be asked for
    // afterwards.
    EXPECT_EQ(v.find("zz")->items().size(), 200000u);
}

TEST(JsonWriter, NumberFormsTextsAndNonFinite) {
    std::string out;
    Writer w(out);
    w.begin_array();
    // These values sit around the changes of notation: 1e-5 is written out as 0.00001 while 1e-6
    // takes an exponent, and 100.0 keeps its ".0" so that it reads back as Float.
    for (double d : {100.0, 0.1, 1e16, 1e-6, -0.0, 1e-5, 2.5e20, 1.2345e-7}) w.number(d);
    // JSON has no form for non-finite numbers, so they are written as the strings "NaN", "inf" and
    // "-inf", which the number readers turn back.
    w.number(std::nan(""));
    w.number(std::numeric_limits<double>::infinity());
    w.number(-std::numeric_limits<double>::infinity());
    w.unsigned_integer(7);
    w.boolean(false);
    w.null();
    w.string("q\"\\\b\t\n\f\r\x01\x7f");
    w.begin_object();
    w.end_object();
    w.end_array();
    EXPECT_EQ(out,
              "[100.0,0.1,1e+16,1e-6,-0.0,0.00001,2.5e+20,1.2345e-7,\"NaN\",\"inf\",\"-inf\",7,false,null,"
              "\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f\",{}]");
    // Everything written reads back unchanged, non-finite numbers included.
    Value v = parse(out);
    // Positions follow the order of writing: the eight finite numbers are items 0 to 7, the
    // non-finite ones 8 to 10 and the string 14.
    EXPECT_TRUE(std::isnan(read_number(v.items()[8])));
    EXPECT_EQ(read_number(v.items()[9]), std::numeric_limits<double>::infinity());
    EXPECT_EQ(read_float(v.items()[10]), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(read_number(v.items()[3]), 1e-6);
    EXPECT_TRUE(std::signbit(read_number(v.items()[4])));
    EXPECT_EQ(read_string(v.items()[14]), "q\"\\\b\t\n\f\r\x01\x7f");
}

TEST(JsonRead, ValuePositionsFollowTheTextsStructure) {
    // Strings holding brackets, commas and escaped quotes, nested values skipped whole, line breaks.
    const std::string text = " {\"a,]\": [1, {\"x\": \"}\\\"\"}],\n  \"b\" :\t[true,\n   \"q\", -2.5e3 ]}";
    ASSERT_NO_THROW(parse(text));
    struct Case {
        // Each step is the index of a member or an item, counted from zero. {0, 1, 0} takes the
        // first member, its second item and that item's first member, which is the string at
        // column 20.
        std::vector<std::size_t> path;
        std::uint64_t line, column;
    } cases[] = {{{}, 1, 2},      {{0}, 1, 10}, {{0, 0}, 1, 11}, {{0, 1}, 1, 14}, {{0, 1, 0}, 1, 20},
                 {{1}, 2, 9},     {{1, 0}, 2, 10}, {{1, 1}, 3, 4}, {{1, 2}, 3, 9}};
    for (const Case& c : cases) {
        // Lines and columns count from one, and a tab is one column: on the second line the tab is
        // column 8 and the bracket after it column 9. A member's position is that of its value,
        // not of its name.
        const auto [line, column] = value_position(text, c.path);
        EXPECT_EQ(line, c.line) << c.path.size();
        EXPECT_EQ(column, c.column) << c.path.size();
    }
    // The empty path means the top value, whose brace comes after one space and so stands at
    // column 2.
    EXPECT_EQ(std::string(placed(invalid_type(parse(text), "a sequence"), text, {}).what()),
              "invalid type: map, expected a sequence at line 1 column 2");
}

TEST(JsonWriter, ShortestNumbers) {
    std::string out;
    Writer w(out);
    w.begin_array();
    // Unlike number, shortest_number drops the ".0" of whole values and writes 1e-05 with two
    // exponent digits. 5.0 therefore becomes 5, which parses as an integer but still reads as the
    // same number.
    for (double d : {5.0, -0.0, 0.1, 2.5, 1e16, 1e-5, 123456789012.0, 1.0 / 3, std::nan("")}) w.shortest_number(d);
    w.end_array();
    EXPECT_EQ(out, "[5,-0,0.1,2.5,1e+16,1e-05,123456789012,0.3333333333333333,\"NaN\"]");
    const Value v = parse(out);
    // The sixteen digits written for 1/3 are enough to give back the very same double.
    EXPECT_EQ(read_number(v.items()[7]), 1.0 / 3);
}

TEST(JsonRead, MemberKindErrors) {
    struct Case {
        const char* text;
        std::function<void(const Value&)> read;
        const char* error;
    } cases[] = {
        {"null", [](const Value& v) { read_number(v); }, "invalid type: null, expected f64"},
        {"\"2\"", [](const Value& v) { read_number(v); }, "invalid type: string \"2\", expected f64"},
        {"true", [](const Value& v) { read_number(v); }, "invalid type: boolean `true`, expected f64"},
        {"\"nan\"", [](const Value& v) { read_float(v); }, "nan is not a number"},
        {"null", [](const Value& v) { read_float(v); },
         "data did not match any variant of untagged enum Float"},
        {"-3", [](const Value& v) { read_unsigned(v, "usize"); },
         "invalid value: integer `-3`, expected usize"},
        {"300", [](const Value& v) { read_unsigned(v, "u8", 255); },
         "invalid value: integer `300`, expected u8"},
        {"3.0", [](const Value& v) { read_unsigned(v, "u32"); },
         "invalid type: floating point `3.0`, expected u32"},
        {"{}", [](const Value& v) { read_bool(v); }, "invalid type: map, expected a boolean"},
        {"[]", [](const Value& v) { read_string(v); }, "invalid type: sequence, expected a string"},
        {"5", [](const Value& v) { read_number_list(v); }, "invalid type: integer `5`, expected a sequence"},
        {"[[1],[2,\"x\"]]", [](const Value& v) { read_row_matrix(v); },
         "invalid type: string \"x\", expected f64 in field `[1][1]`"},
    };
    // Each text is parsed inside the call, so a parse error would also show up as a wrong message.
    // The last case checks that the path grows from the inside out: row 1, then item 1, gives
    // `[1][1]`.
    for (const Case& c : cases) EXPECT_EQ(read_error([&] { c.read(parse(c.text)); }), c.error) << c.text;
    EXPECT_EQ(read_number(parse("3")), 3.0);
    EXPECT_TRUE(std::signbit(read_number(parse("-0"))));
    // -0 is held as a Float to keep its sign, so an unsigned reader refuses it even though it
    // equals zero.
    EXPECT_EQ(read_error([] { read_unsigned(parse("-0"), "u32"); }),
              "invalid type: floating point `-0.0`, expected u32");
    EXPECT_EQ(parse("0").kind(), Value::Kind::Unsigned);
    EXPECT_EQ(read_float(parse("3")), 3.0);
    EXPECT_EQ(read_unsigned(parse("42")), 42u);
    EXPECT_EQ(read_optional_string(parse("null")), std::nullopt);
    // The reservation is capped at 1 MiB of elements however large the count: 1048576 / 8 = 131072
    // here, and 1048576 / 24 rounds down to 43690 below.
    EXPECT_EQ(list_reserve(1u << 30, 8), 131072u);
    const std::array<double, 2> pair = read_number_pair(parse(R"(["-inf",2])"));
    EXPECT_EQ(pair[0], -std::numeric_limits<double>::infinity());
    // Too few and too many items give different messages, so each side of the length check has its
    // own case.
    EXPECT_EQ(read_error([] { read_number_pair(parse("[1]")); }), "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(read_error([] { read_number_pair(parse("[1,2,3]")); }),
              "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(list_reserve(1u << 30, 24), 43690u);
}

// The -1 marks a "b" that was never read, which a default of 0 could not tell from a 0 in the
// text.
struct Pair {
    double a = 0;
    double b = -1;
};

// Reads a text as a Pair and returns the error text or "<no error>". Each call starts from a fresh
// Pair, so values from an earlier call cannot leak into the next check.
std::string read_pair(const char* text, Mode mode = Mode::Direct, Pair* out = nullptr,
                      Repeats repeats = Repeats::LaterWins) {
    Pair p;
    // "a" is required, while "b" may be missing and also answers to the name "bee". The readers
    // write straight into p, so p must outlive the read.
    Field fields[] = {{"a", [&](const Value& v) { p.a = read_number(v); }},
                      {"b", [&](const Value& v) { p.b = read_number(v); }, true, "bee"}};
    std::string err = read_error(
        [&] { read_record(parse(text), {"struct Pair", "struct Pair", true, repeats}, fields, mode); });
    // The copy is made after a failure too, so out then holds whatever had been read by that
    // point.
    if (out) *out = p;
    return err;
}

TEST(JsonRead, RecordForms) {
    Pair p;
    // The unknown "comment" is passed over and the members may come in any order.
    EXPECT_EQ(read_pair(R"({"comment":[1,{}],"b":2,"a":1})", Mode::Direct, &p), "<no error>");
    EXPECT_EQ(p.a, 1.0);
    EXPECT_EQ(p.b, 2.0);
    EXPECT_EQ(read_pair(R"({"a":1})", Mode::Direct, &p), "<no error>");
    EXPECT_EQ(p.b, -1.0);
    // A list fills the fields in their declared order, and a missing last item is accepted here
    // because "b" is optional.
    EXPECT_EQ(read_pair("[4]", Mode::Direct, &p), "<no error>");
    EXPECT_EQ(p.a, 4.0);
    // A repeated key: the later value, with no error (even a bad earlier one), unless the record refuses.
    EXPECT_EQ(read_pair(R"({"a":"x","b":2,"a":3})", Mode::Direct, &p), "<no error>");
    EXPECT_EQ(p.a, 3.0);
    EXPECT_EQ(read_pair(R"({"a":1,"a":2})", Mode::Direct, nullptr, Repeats::Refuse), "duplicate field `a`");
    // Refuse concerns the record's own fields: the unknown "c" may still repeat.
    EXPECT_EQ(read_pair(R"({"a":1,"c":1,"c":2})", Mode::Direct, nullptr, Repeats::Refuse), "<no error>");
    struct Case {
        const char* text;
        Mode mode;
        const char* error;
    } cases[] = {
        {R"({"b":2})", Mode::Direct, "missing field `a`"},
        {R"({"a":1,"b":2,"bee":3})", Mode::Direct, "duplicate field `b`"},
        {R"({"a":1,"bee":2,"b":3,"bee":4})", Mode::Buffered, "duplicate field `b`"},
        {R"({"a":"x","c":1})", Mode::Direct, "invalid type: string \"x\", expected f64 in field `a`"},
        {R"({"b":"y","a":"x"})", Mode::Direct, "invalid type: string \"x\", expected f64 in field `a`"},
        {R"({"bee":"y","a":"x","b":1})", Mode::Direct, "invalid type: string \"x\", expected f64 in field `a`"},
        {"[]", Mode::Direct, "invalid length 0, expected struct Pair with 2 elements"},
        {"[1,2,3]", Mode::Direct, "invalid length 3, expected fewer elements in array"},
        {"[1,2,3]", Mode::Buffered, "invalid length 3, expected 2 elements in sequence"},
        {"7", Mode::Direct, "invalid type: integer `7`, expected struct Pair"},
    };
    // When several members are bad, the error names "a" even if "b" or "bee" comes first in the
    // text, because names are met in ascending byte order. "b" beside "bee" is a duplicate even
    // under LaterWins, as they are two names for one field. Too long a list is worded differently
    // in Direct and Buffered mode.
    for (const Case& c : cases) EXPECT_EQ(read_pair(c.text, c.mode), c.error) << c.text;
}

TEST(JsonRead, Variants) {
    constexpr std::string_view one[] = {"A"}, two[] = {"A", "B"}, three[] = {"A", "B", "C"};
    // The wording depends on the count: one name stands alone, two are joined by "or", and three
    // get "one of" with commas.
    EXPECT_EQ(variant_list(one), "`A`");
    EXPECT_EQ(variant_list(two), "`A` or `B`");
    EXPECT_EQ(variant_list(three), "one of `A`, `B`, `C`");
    // The variant points into the value it was read from, which must outlive it.
    const Value b = parse("\"B\"");
    Variant v = read_variant(b, three);
    EXPECT_EQ(v.index, 1u);
    EXPECT_EQ(v.name, "B");
    // A variant given as a plain string carries no content, so callers must test the pointer
    // before following it.
    EXPECT_EQ(v.content, nullptr);
    Value obj = parse(R"({"C":{"x":1}})");
    // In the object form the single member's name picks the variant, here index 2 of three, and
    // its value becomes the content.
    v = read_variant(obj, three);
    EXPECT_EQ(v.index, 2u);
    ASSERT_NE(v.content, nullptr);
    EXPECT_TRUE(v.content->is_object());
    // Returns the index alone, because the parsed value dies with the call and a returned Variant
    // would point into it.
    auto read_text = [&](std::string_view text) {
        const Value value = parse(text);
        return read_variant(value, three).index;
    };
    EXPECT_EQ(read_error([&] { read_text("\"a\""); }), "unknown variant `a`, expected one of `A`, `B`, `C`");
    EXPECT_EQ(read_error([&] { read_text(R"({"A":null,"B":null})"); }),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(read_error([&] { read_text("{}"); }), "invalid value: map, expected map with a single key");
    // A repeated key counts as one, so this still passes as a map with a single key, and the later
    // value becomes the content.
    const Value repeated = parse(R"({"C":1,"C":{"x":2}})");
    v = read_variant(repeated, three);
    EXPECT_EQ(v.index, 2u);
    EXPECT_TRUE(v.content->is_object());
    EXPECT_EQ(read_error([&] { read_text("1.5"); }), "invalid type: floating point `1.5`, expected string or map");
    Value empty = parse(R"({"A":{}})");
    // The two modes differ on an empty map as the content of a unit variant: Direct refuses it and
    // Buffered takes it. A null content passes in Direct mode.
    EXPECT_EQ(read_error([&] { expect_unit_content(read_variant(empty, three), Mode::Direct); }),
              "invalid type: map, expected unit variant");
    EXPECT_NO_THROW(expect_unit_content(read_variant(empty, three), Mode::Buffered));
    const Value null_content = parse(R"({"A":null})");
    EXPECT_NO_THROW(expect_unit_content(read_variant(null_content, three), Mode::Direct));
}

}  // namespace
}  // namespace orvanta::json

namespace orvanta::json {
namespace {

// A list of numbers read from its text gives what its items give, and anything else in the list
// leaves the reading to the items, errors included.
TEST(JsonRead, NumberListsFromTheirText) {
    const char* text =
        R"({"a":[0, -0, 1, -7, 2.5, 1e-6, 1E+16, 18446744073709551615, 18446744073709551616, -9223372036854775809,)"
        R"(9007199254740993, 4.9e-324, 1.7976931348623157e308 ],"b":[],"c":[1,"NaN",2],"d":[1,null],"e":[1e-400]})";
    const Value v = parse(text);
    for (const char* key : {"a", "b", "c", "e"}) {
        std::vector<double> from_items;
        // Parsed apart from v because items() builds the list, after which v could no longer be
        // read from its text.
        const Value fresh = parse(text);
        for (const Value& item : fresh.find(key)->items()) from_items.push_back(read_number(item));
        const std::vector<double> got = read_number_list(*v.find(key));
        ASSERT_EQ(got.size(), from_items.size()) << key;
        // Bits are compared because == would accept 0 for -0 and would reject NaN against itself,
        // and "c" holds a NaN.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(from_items[i])) << key << i;
    }
    std::vector<double> untouched{42.0};
    // The string "NaN" makes the quick reader decline the list. It must then leave the output as
    // it was, even though the 1 before the string was readable.
    EXPECT_FALSE(v.find("c")->read_numbers(untouched));
    EXPECT_EQ(untouched, std::vector<double>{42.0});
    EXPECT_THROW(read_number_list(*v.find("d")), JsonError);
    // Once built, the items are read as before.
    const Value built = parse(text);
    (void)built.find("a")->items();
    // Building the items ends quick reading for good, so read_number_list has to give the same
    // numbers by way of the items.
    EXPECT_FALSE(built.find("a")->read_numbers(untouched));
    EXPECT_EQ(read_number_list(*built.find("a")), read_number_list(*v.find("a")));
}

// Byte and nullable lists read from their text give what their items give; any item the items'
// reading would treat otherwise (a sign, a fraction, an exponent, a byte too large, a text) leaves the
// whole list to the items, whose errors then stand.
TEST(JsonRead, ByteAndNullableListsFromTheirText) {
    const char* text =
        R"({"bytes":[0, 7 ,255,10 ],"empty":[],"big":[1,256],"float":[1.0],"exp":[1e2],"neg":[-0],"text":[1,"2"],)"
        R"("nested":[[1]],"nullable":[null, 0, -0, 2.5, 1E+16, 18446744073709551616, -9223372036854775809, null],)"
        R"("tiny":[1e-400],"flag":[true]})";
    const Value v = parse(text);
    const Value fresh = parse(text);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(v.find("bytes")->read_bytes(bytes));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 7, 255, 10}));
    // An empty list is a success, not a refusal, and it must clear the four bytes left from the
    // read above.
    ASSERT_TRUE(v.find("empty")->read_bytes(bytes));
    EXPECT_TRUE(bytes.empty());
    // Each of these lists holds at least one item that is not a plain byte, such as 256, one past
    // the largest, or 1.0, which has a fraction although its value is whole.
    for (const char* key : {"big", "float", "exp", "neg", "text", "nested", "nullable"}) {
        std::vector<std::uint8_t> untouched{42};
        EXPECT_FALSE(v.find(key)->read_bytes(untouched)) << key;
        EXPECT_EQ(untouched, std::vector<std::uint8_t>{42}) << key;
        // What the items say of the first item that is not a byte.
        bool refused = false;
        for (const Value& item : fresh.find(key)->items()) {
            try {
                (void)read_unsigned(item, "u8", 255);
            } catch (const JsonError&) {
                refused = true;
            }
        }
        // Confirms that the items refuse the list too, so declining it leads to an error and not
        // to a different result.
        EXPECT_TRUE(refused) << key;
    }
    std::vector<std::optional<double>> nullable;
    ASSERT_TRUE(v.find("nullable")->read_optional_numbers(nullable));
    const std::vector<Value>& items = fresh.find("nullable")->items();
    ASSERT_EQ(nullable.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A null must come back as an empty optional and not as zero; the list also holds a real 0
        // and a -0 to tell apart.
        ASSERT_EQ(nullable[i].has_value(), !items[i].is_null()) << i;
        if (nullable[i]) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*nullable[i]), std::bit_cast<std::uint64_t>(items[i].as_double()))
                << i;
        }
    }
    // "tiny" is declined although the items would read 1e-400 as zero. The quick reader may turn
    // down more than the items do, as long as it never gives a different answer.
    for (const char* key : {"tiny", "flag", "text", "nested"}) {
        std::vector<std::optional<double>> untouched{1.0};
        EXPECT_FALSE(v.find(key)->read_optional_numbers(untouched)) << key;
        EXPECT_EQ(untouched.size(), 1u) << key;
    }
    // Once built, the items are read as before.
    (void)fresh.find("bytes")->items();
    EXPECT_FALSE(fresh.find("bytes")->read_bytes(bytes));
}

}  // namespace
}  // namespace orvanta::json

namespace orvanta::json {
namespace {

// Every text is accepted or refused as the parser alone would: the quick pass never accepts more.
TEST(JsonParse, AcceptsAndRefusesAsTheParser) {
    for (const char* bad : {"01", "1.", "-", "1e", "1e+", "+1", ".5", "[1,]", R"({"a":1,})", "[1 2]", R"({"a" 1})",
                            "tru", "nul", "fals", R"("\x")", "\"a\tb\"", "[1]x", "1e400", "-1e400", "{}{}", "[",
                            R"({"a":})", R"({1:2})", R"(["\u12"])", "\"\xff\"", "", " ", "[--1]", "[0x10]", "[1e5.5]",
                            R"({"a":1 "b":2})", "[NaN]", "[Infinity]", "[\"\\ud800\"]", "\"abc"}) {
        EXPECT_THROW(parse(bad), JsonError) << bad;
    }
    // These sit close to the refused texts: 1e-400 underflows where 1e400 fails, an integer of
    // 2^64 becomes a Float, and an empty member name is valid.
    for (const char* good : {"0", "-0", "1E5", "-1.5e-3", "[1e-400]", " [1 , 2 ] ", R"({"a":{"b":[true,false,null]}})",
                             R"("\"\\\/\b\f\n\r\t")", R"("\u00e9")", "\"\xc3\xa9\"", "\xEF\xBB\xBF[1]", "[]", "{}",
                             "18446744073709551616", R"({"":""})"}) {
        EXPECT_NO_THROW(parse(good)) << good;
    }
    // The depth limit is the parser's, one level either side of it.
    const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_NO_THROW(parse(nested(kMaxDepth)));
    EXPECT_THROW(parse(nested(kMaxDepth + 1)), JsonError);
    // The second argument replaces the default limit, so 1000 levels pass when 1000 are allowed.
    EXPECT_NO_THROW(parse(nested(1000), 1000));
}

// On random lists, whatever the quick readers take the items give alike, bit for bit; what the items
// take as bytes the quick reader takes too.
TEST(JsonRead, QuickListReadersAgreeWithTheItemsOnRandomLists) {
    // The tokens gather at the edges: 255 and 256 for bytes, both ends of the 64-bit integers, and
    // very small doubles. Some, such as "09" and "1e400", are not accepted by parse and drop the
    // whole round.
    const std::vector<std::string> tokens = {
        "0", "1", "7", "09", "255", "256", "2550", "300", "-0", "-1", "1.0", "0.0", "1e2", "1E+2", "0e0",
        "0.5", "-2.5", "1e-400", "1e400", "4.9e-324", "2.2250738585072011e-308", "3.4028236e38",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "123456789012345678901234567890", "null", "true", "\"1\"", "[1]", "{}", "[]"};
    const std::vector<std::string> spaces = {"", " ", "\t", "\n ", "\r\n"};
    // The fixed seed lets a failing list turn up again on the next run.
    std::mt19937 rng(39);
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    int bytes_taken = 0, numbers_taken = 0;
    for (int round = 0; round < 4000; ++round) {
        // Mostly lists the quick readers can take, sometimes one odd item.
        const bool bytes_only = round % 3 == 0, numbers_only = round % 3 == 1;
        std::string text = "{\"a\":[" + pick(spaces);
        const std::size_t n = rng() % 6;
        for (std::size_t k = 0; k < n; ++k) {
            std::string token = pick(tokens);
            // Seven times in eight the token is replaced by a byte from 0 to 255; otherwise the
            // odd one picked above stays and may spoil the list.
            if (bytes_only && rng() % 8) token = std::to_string(rng() % 256);
            // Three out of four replacements are numbers such as -37.512e-12, with an exponent
            // from -40 to 39 and so well inside the range of a double. The rest are null.
            if (numbers_only && rng() % 8) token = rng() % 4 ? std::to_string(static_cast<int>(rng() % 2001) - 1000) + "." + std::to_string(rng() % 1000) + "e" + std::to_string(static_cast<int>(rng() % 80) - 40) : "null";
            text += (k ? "," + pick(spaces) : "") + token + pick(spaces);
        }
        text += "]}";
        Value quick, items;
        try {
            // Two separate values are needed: calling items() on the one used for quick reading
            // would turn its quick readers off.
            quick = parse(text);
            items = parse(text);
        } catch (const JsonError&) {
            continue;  // not JSON (a leading zero, a number past the float range)
        }
        const Value& list = *items.find("a");
        bool items_bytes = true, items_numbers = true;
        std::vector<std::uint8_t> item_bytes;
        std::vector<std::optional<double>> item_numbers;
        for (const Value& x : list.items()) {
            try {
                // The cast cannot lose anything, since read_unsigned has already refused whatever
                // is above 255.
                item_bytes.push_back(static_cast<std::uint8_t>(read_unsigned(x, "u8", 255)));
            } catch (const JsonError&) {
                items_bytes = false;
            }
            if (x.is_null())
                item_numbers.emplace_back(std::nullopt);
            else if (x.is_number())
                item_numbers.emplace_back(x.as_double());
            else
                items_numbers = false;
        }
        std::vector<std::uint8_t> bytes;
        const bool quick_bytes = quick.find("a")->read_bytes(bytes);
        // For bytes the two ways must agree in both directions. The check on numbers below goes
        // one way, as the quick reader may leave a readable list to the items.
        EXPECT_EQ(quick_bytes, items_bytes) << text;
        if (quick_bytes && items_bytes) {
            EXPECT_EQ(bytes, item_bytes) << text;
            ++bytes_taken;
        }
        std::vector<std::optional<double>> numbers;
        if (quick.find("a")->read_optional_numbers(numbers)) {
            ++numbers_taken;
            // Checked before the sizes, because an item that is neither null nor a number adds
            // nothing to item_numbers.
            ASSERT_TRUE(items_numbers) << text;
            ASSERT_EQ(numbers.size(), item_numbers.size()) << text;
            for (std::size_t k = 0; k < numbers.size(); ++k) {
                ASSERT_EQ(numbers[k].has_value(), item_numbers[k].has_value()) << text;
                if (numbers[k]) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(*numbers[k]), std::bit_cast<std::uint64_t>(*item_numbers[k]))
                        << text;
                }
            }
        }
    }
    // The cases above were met, not skipped.
    EXPECT_GT(bytes_taken, 500);
    // Without these counts the test would still pass if the quick readers declined nearly every
    // list.
    EXPECT_GT(numbers_taken, 1000);
}

}  // namespace
}  // namespace orvanta::json
