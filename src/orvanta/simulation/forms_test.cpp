/*
 * Checks the stored JSON forms of turning-bands parameters, decorrelating transforms, factors,
 * zone images and plain lists. Values are written through text_of, parsed and read back, then
 * compared by field or by what the restored object computes. Malformed documents go through
 * json_error_of, which turns the reader's exception into its message, so in most cases the exact
 * wording is pinned. search_text supplies a valid nested search, so that a hand-written document
 * fails on the member under test and not on its search. The tests share no state but the process
 * locale, which one of them changes and puts back.
 */
#include "orvanta/simulation/forms.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/simulation/test_support.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::simulation {
namespace {

// Returns an empty string when f throws nothing, so comparing with "" tells refusal from
// acceptance. Exceptions other than JsonError pass through and fail the test.
std::string json_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const json::JsonError& e) {
        return e.message();
    }
    return "";
}

// The writer appends to the local string it was given, so the text is complete once write returns.
template <class W, class T>
std::string text_of(W write, const T& value) {
    std::string out;
    json::Writer w(out);
    write(value, w);
    return out;
}

// The result is a complete JSON value that can be spliced into a larger document as it stands.
std::string search_text() {
    estimation::Search s;
    s.radius = 50;
    s.min_samples = 1;
    s.max_samples = 8;
    return text_of(
        [](const estimation::Search& x, json::Writer& w) { estimation::persist::serialize_search(x, w); }, s);
}

TEST(TurningBandsParamsJson, WritesAndReadsBothForms) {
    TurningBandsParams p;
    p.n_bands = 120;
    // JSON has no NaN, so the step is written as null and comes back as no step at all; this
    // member deliberately does not round-trip.
    p.step = NAN;
    p.search.radius = 50;
    p.search.max_samples = 8;
    p.seed = 7;
    const std::string text = text_of(write_turning_bands_params, p);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test
    // that fixes the key order.
    EXPECT_EQ(text.rfind(R"({"n_bands":120,"step":null,"search":{)", 0), 0u) << text;
    const TurningBandsParams back = read_turning_bands_params(json::parse(text));
    EXPECT_EQ(back.n_bands, 120u);
    EXPECT_FALSE(back.step.has_value());
    EXPECT_EQ(back.seed, 7u);
    EXPECT_EQ(back.search.max_samples, 8u);

    const std::string s = search_text();
    // The object form takes its keys in any order, skips the unknown key "other" and accepts the
    // integer 2 for a floating-point step.
    const auto obj = read_turning_bands_params(
        json::parse(R"({"seed":3,"other":{"x":[1]},"search":)" + s + R"(,"n_bands":5,"step":2})"));
    // The array form is positional: n_bands, step, search, seed.
    const auto arr = read_turning_bands_params(json::parse("[5,2," + s + ",3]"));
    EXPECT_EQ(obj.step, std::optional<double>(2.0));
    EXPECT_EQ(arr.step, obj.step);
    EXPECT_EQ(arr.n_bands, 5u);
    EXPECT_EQ(arr.seed, 3u);
}

TEST(TurningBandsParamsJson, ReaderErrors) {
    const std::string s = search_text();
    // The first document lacks both step and seed, yet the error names seed: an absent step is
    // allowed. The array form has no such leniency and needs exactly four elements.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"n_bands":5,"search":)" + s + "}", "missing field `seed`"},
        {R"({"search":)" + s + "}", "missing field `n_bands`"},
        {"[5,null," + s + "]", "invalid length 3, expected struct TurningBandsParams with 4 elements"},
        {"[5,null," + s + ",1,2]", "invalid length 5, expected fewer elements in array"},
        {"7", "invalid type: integer `7`, expected struct TurningBandsParams"},
    };
    // The init capture gives the lambda an ordinary reference, because capturing a structured
    // binding directly is not portable across compilers.
    for (const auto& [text, message] : cases)
        EXPECT_EQ(json_error_of([&, &text = text] { read_turning_bands_params(json::parse(text)); }), message) << text;
    // An error inside a member carries the member's name as a suffix. The string "inf" is refused
    // for step, although read_float_list_list accepts it as a number.
    const std::pair<std::string, std::string> member_cases[] = {
        {R"({"n_bands":-1,"search":)" + s + R"(,"seed":1})", "invalid value: integer `-1`, expected usize in field `n_bands`"},
        {R"({"n_bands":2.5,"search":)" + s + R"(,"seed":1})",
         "invalid type: floating point `2.5`, expected usize in field `n_bands`"},
        {R"({"n_bands":1,"search":)" + s + R"(,"seed":-1})", "invalid value: integer `-1`, expected u64 in field `seed`"},
        {R"({"n_bands":1,"step":"inf","search":)" + s + R"(,"seed":1})",
         "invalid type: string \"inf\", expected f64 in field `step`"},
    };
    for (const auto& [text, message] : member_cases)
        EXPECT_EQ(json_error_of([&, &text = text] { read_turning_bands_params(json::parse(text)); }), message) << text;
}

TEST(DecorrelationJson, RoundTripAndShapes) {
    const std::vector<std::vector<double>> rows{{1, 2}, {2, 3.5}, {3, 3}, {4, 6}, {5, 4.5}};
    const transforms::Decorrelation pca{transforms::fit_pca(rows, std::nullopt, true)};
    const std::string text = text_of(write_decorrelation, pca);
    EXPECT_EQ(text.rfind(R"({"pca":{"map":)", 0), 0u) << text;
    const auto back = deserialize_optional_decorrelation(json::parse(text));
    ASSERT_TRUE(back.has_value());
    // Exact equality on doubles: the stored digits must restore the coefficients closely enough
    // that the transform gives identical results.
    EXPECT_EQ(back->transform(rows), pca.transform(rows));
    EXPECT_FALSE(deserialize_optional_decorrelation(json::parse("null")).has_value());

    // Strips the 7 characters of {"pca": from the front and the closing brace from the end, 8 in
    // all, leaving the bare payload for the documents below.
    const std::string body = text.substr(7, text.size() - 8);
    // A transform is an object with one key naming its variant. Repeating the same key counts as
    // two keys and is refused too, so a duplicate never silently wins.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"pca":)" + body + R"(,"maf":)" + body + "}",
         "invalid value: map, expected map with a single key"},
        {R"({"pca":)" + body + R"(,"pca":)" + body + "}",
         "invalid value: map, expected map with a single key"},
        {R"("pca")", "invalid type: unit variant, expected newtype variant"},
        {"3", "invalid type: integer `3`, expected string or map"},
        {R"({"ica":{}})", "unknown variant `ica`, expected one of `pca`, `maf`, `stepwise`, `ppmt`"},
    };
    for (const auto& [t, message] : cases)
        EXPECT_EQ(json_error_of([&, &t = t] { deserialize_optional_decorrelation(json::parse(t)); }), message) << t;

    // Nesting deeper than the limit is refused before any reader descends into it.
    std::string deep = R"({"pca":)";
    // 300 arrays exceed the limit of 256. The parse itself must succeed for the expected message
    // to come from the transform's reader.
    for (int i = 0; i < 300; ++i) deep += "[";
    for (int i = 0; i < 300; ++i) deep += "]";
    deep += "}";
    EXPECT_EQ(json_error_of([&] { deserialize_decorrelation(json::parse(deep, 2000)); }),
              "the decorrelation is nested deeper than 256 levels");
}

TEST(FactorJson, BothVariantsAndLists) {
    const variogram::Variogram v = testing::unit_spherical(25.0);
    estimation::Search pass;
    pass.radius = 30;
    pass.max_samples = 12;
    TurningBandsParams params;
    params.search = pass;
    params.seed = 4;
    const std::vector<Factor> factors{SgsFactor{v, {pass, pass}}, BandsFactor{v, params}};
    std::string text = "[";
    // The array is joined by hand, with a comma before every factor but the first.
    for (std::size_t i = 0; i < factors.size(); ++i) {
        if (i) text += ",";
        text += text_of(write_factor, factors[i]);
    }
    text += "]";
    const auto back = read_factor_list(json::parse(text));
    // Stops the test here on a wrong size, since the lines below index the list.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(std::get<SgsFactor>(back[0]).passes.size(), 2u);
    EXPECT_EQ(std::get<SgsFactor>(back[0]).variogram, v);
    EXPECT_EQ(std::get<BandsFactor>(back[1]).params.seed, 4u);

    const std::string vt = text_of(
        [](const variogram::Variogram& x, json::Writer& w) { variogram::serialize_variogram(x, w); }, v);
    // The payload is a two-element array. An empty one is reported as a unit value and not as
    // length 0, and the single-key rule wins over the bad "bands" payload in the second case.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"sgs":[)" + vt + "]}", "invalid length 1, expected tuple variant Factor::Sgs with 2 elements"},
        {R"({"sgs":[)" + vt + R"(,[]],"bands":[]})", "invalid value: map, expected map with a single key"},
        {R"({"mps":[]})", "unknown variant `mps`, expected `sgs` or `bands`"},
        {R"({"sgs":[]})", "invalid type: unit value, expected tuple variant Factor::Sgs"},
        {R"({"bands":[]})", "invalid type: unit value, expected tuple variant Factor::Bands"},
        {R"({"bands":[)" + vt + "," + vt + "," + vt + "]}",
         "invalid length 3, expected fewer elements in array"},
        {R"({"sgs":[)" + vt + "," + vt + "]}", "invalid type: map, expected a sequence"},
        {R"("sgs")", "invalid type: unit variant, expected tuple variant"},
    };
    for (const auto& [t, message] : cases)
        EXPECT_EQ(json_error_of([&, &t = t] { visit_factor_variant(json::parse(t)); }), message) << t;
}

// Covers the largest accepted values, missing elements and the element position that a failing
// read reports, which counts from 0: the third element is [2].
TEST(ListReaders, ElementsAndFirstFailure) {
    EXPECT_EQ(read_optional_f32_list(json::parse("[1.5,null,2]")),
              (std::vector<std::optional<float>>{1.5f, std::nullopt, 2.0f}));
    EXPECT_EQ(read_u8_list(json::parse("[0,255]")), (std::vector<std::uint8_t>{0, 255}));
    // 256 is the first value that no longer fits a byte; it must be refused, not wrapped to 0.
    EXPECT_NE(json_error_of([] { read_u8_list(json::parse("[0,256]")); }), "");
    // Non-finite numbers are spelled as strings in these lists, because JSON has no literal for
    // them.
    const auto floats = read_float_list_list(json::parse(R"([[1,"inf"],["NaN"]])"));
    EXPECT_EQ(floats[0][1], INFINITY);
    // NaN compares unequal to itself, so it needs isnan and not EXPECT_EQ.
    EXPECT_TRUE(std::isnan(floats[1][0]));
    EXPECT_EQ(read_optional_u32_list(json::parse("[null,4]")),
              (std::vector<std::optional<std::uint32_t>>{std::nullopt, 4}));
    EXPECT_EQ(read_optional_text_list(json::parse(R"(["a",null])")),
              (std::vector<std::optional<std::string>>{"a", std::nullopt}));
    EXPECT_EQ(read_f64_list_list(json::parse("[[1],[2,3]]")),
              (std::vector<std::vector<double>>{{1}, {2, 3}}));
    // The third element is malformed: its error, nothing returned.
    EXPECT_EQ(json_error_of([] { read_u64_list(json::parse(R"([1,2,"x",4])")); }),
              json_error_of([] { json::read_unsigned(json::parse(R"(["x"])").items()[0]); }) + " in field `[2]`");
    EXPECT_NE(json_error_of([] { read_f64_list(json::parse(R"([1,2,"x"])")); }), "");
}

TEST(ZoneImages, WrittenFormsReadBack) {
    ZoneImage codes;
    codes.zone = json::Value::string("north");
    codes.dims = {2, 1, 1};
    codes.codes = {0, 255};
    ZoneImage values;
    // The zone label is kept as a JSON value, so a number stays a number and is not turned into
    // text.
    values.zone = json::Value::unsigned_integer(3);
    values.dims = {2, 1, 1};
    values.values = std::vector<std::optional<float>>{0.1f, std::nullopt};
    // An image of codes has no values key, an image of values no codes key; 32-bit values keep their
    // own shortest digits.
    EXPECT_EQ(text_of(write_zone_image, codes), R"({"zone":"north","dims":[2,1,1],"codes":[0,255]})");
    EXPECT_EQ(text_of(write_zone_image, values), R"({"zone":3,"dims":[2,1,1],"values":[0.1,null]})");
    const auto list = read_zone_image_list(
        json::parse("[" + text_of(write_zone_image, codes) + "," + text_of(write_zone_image, values) + "]"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].zone.as_string(), "north");
    EXPECT_EQ(list[0].codes, codes.codes);
    EXPECT_FALSE(list[0].values);
    EXPECT_TRUE(list[1].codes.empty());
    // Compares the missing cell as well as the number; 0.1f must return as the same 32-bit value.
    EXPECT_EQ(list[1].values, values.values);
}

TEST(ZoneImages, ValuesKeepTheirFractionsUnderADecimalCommaLocale) {
    // Copied into a string because later setlocale calls may overwrite the buffer behind the
    // returned pointer.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    const char* comma = nullptr;
    // setlocale returns null and changes nothing for a locale that is not installed, so the loop
    // stops at the first one that took effect.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name)) {
            comma = name;
            break;
        }
    // Nothing has to be restored on this path: every attempt failed and left the locale as it was.
    if (!comma) GTEST_SKIP() << "no decimal-comma locale installed";
    std::string text;
    json::Writer w(text);
    write_optional_f32_list({0.1f, 2.25f, -7.5f}, w);
    // Restored before the check, so that the comparison and later tests run under the former
    // locale.
    std::setlocale(LC_NUMERIC, before.c_str());
    EXPECT_EQ(text, "[0.1,2.25,-7.5]") << comma;
}

TEST(ZoneImages, ArrayFormAndRefusals) {
    // Two elements are enough: the trailing codes and values may be left out and then read as
    // empty and none.
    const ZoneImage two = read_zone_image(json::parse(R"(["a",[1,2,3]])"));
    EXPECT_EQ(two.dims, (std::array<std::uint64_t, 3>{1, 2, 3}));
    EXPECT_TRUE(two.codes.empty());
    EXPECT_FALSE(two.values);
    EXPECT_EQ(json_error_of([] { read_zone_image(json::parse(R"(["a"])")); }),
              "invalid length 1, expected struct ZoneImage with 4 elements");
    // A fifth element is refused even though the first four are well formed.
    EXPECT_NE(json_error_of([] { read_zone_image(json::parse(R"(["a",[1,1,1],[],null,5])")); }), "");
    EXPECT_EQ(json_error_of([] { read_zone_image(json::parse(R"({"dims":[1,1,1]})")); }), "missing field `zone`");
    // An absent codes key is allowed, but an explicit null is not a list and is refused.
    EXPECT_NE(json_error_of([] { read_zone_image(json::parse(R"({"zone":1,"dims":[1,1,1],"codes":null})")); }), "");
    EXPECT_NE(json_error_of([] { read_zone_image(json::parse(R"({"zone":1,"dims":[1,1]})")); }), "");
    // The first malformed element ends the list.
    EXPECT_NE(json_error_of([] { read_zone_image_list(json::parse(R"([["a",[1,1,1]],["b"]])")); }), "");
}

}  // namespace
}  // namespace orvanta::simulation
