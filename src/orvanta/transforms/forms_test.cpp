/*
 * Pins the JSON forms down to exact output text and exact error messages. Two helpers carry most
 * cases: one runs a writer into a string, the other parses a text, runs a reader and returns the
 * error message. The tests cover round trips, the object and array spellings of a record, a table
 * of rejected inputs, and the choice between the alternatives of bandwidths and trend models. A
 * change of wording, key order or check order in the readers and writers shows up here.
 */
#include "orvanta/transforms/forms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "orvanta/json/error.hpp"

namespace orvanta::transforms {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes the writer as a plain function pointer with a const reference parameter, which fits the
// record writers; write_pair takes its argument by value and would not match.
template <class T>
std::string text(const T& record, void (*write)(const T&, json::Writer&)) {
    std::string out;
    json::Writer w(out);
    write(record, w);
    return out;
}

// Parsing happens inside the try, so a syntax error raised as a JsonError would come back as the
// message too. Successful reads return "no error", which makes an unexpected success fail the
// comparison with a readable text.
std::string read_error(const std::function<void(const json::Value&)>& read, const std::string& json_text) {
    try {
        read(json::parse(json_text));
    } catch (const json::JsonError& e) {
        return e.message();
    }
    return "no error";
}

TEST(TransformForms, NormalScoreTableTailsUseNonFiniteTexts) {
    NormalScoreTable t{{1.0, 2.5}, {-0.5, 0.5}, {-kInf, kInf}};
    const std::string s = text(t, write_normal_score_table);
    // Infinite tails become the strings "-inf" and "inf", while whole numbers keep a decimal
    // point, as in 1.0.
    EXPECT_EQ(s, R"({"values":[1.0,2.5],"scores":[-0.5,0.5],"tails":["-inf","inf"]})");
    NormalScoreTable back = read_normal_score_table(json::parse(s));
    EXPECT_EQ(back.values, t.values);
    EXPECT_EQ(back.tails.first, -kInf);
    EXPECT_EQ(back.tails.second, kInf);
    // The spelling "Inf" is refused. The lists are empty as well, yet the tails error wins,
    // because the fields are read before the table check runs.
    EXPECT_EQ(read_error(read_normal_score_table, R"({"values":[],"scores":[],"tails":["Inf",1]})"),
              "Inf is not a number in field `tails`");
}

TEST(TransformForms, RecordsRoundTrip) {
    // The tiny coefficient 1e-17 and the exact comparison below show that numbers survive the text
    // without rounding.
    HermiteAnamorphosis h{{1.5, -0.25, 1e-17}, -3.0, 2.75, 0.1, 9.0};
    HermiteAnamorphosis hb = read_hermite(json::parse(text(h, write_hermite)));
    EXPECT_EQ(hb.coefficients, h.coefficients);
    EXPECT_EQ(hb.y_max, h.y_max);
    EXPECT_EQ(hb.z_min, h.z_min);

    KernelDensity k{{0.1, 0.3}, {0.5, 0.5}, 0.2, true, {0.0, kInf}, 0.97};
    KernelDensity kb = read_kernel_density(json::parse(text(k, write_kernel_density)));
    EXPECT_EQ(kb.centers, k.centers);
    EXPECT_TRUE(kb.log);
    EXPECT_EQ(kb.bounds.second, kInf);
    EXPECT_EQ(kb.mass, 0.97);

    KernelTrendModel km;
    // One location, one row of values and one weight, but two bandwidths and two scores: the
    // reader does not require these lists to be equally long.
    km.kernel = {2.0, {10, 20, 30}, {0.5, 0.25}, {{1, 2, 3}}, {{1, 0}}, {1.0}, {1.0, 2.0}, {0.3, 0.2}};
    km.categories = std::vector<std::string>{"ox", "fresh"};
    TrendModel m = km;
    TrendModel mb = read_trend_model(json::parse(text(m, write_trend_model)));
    const auto& kb2 = std::get<KernelTrendModel>(mb);
    EXPECT_EQ(kb2.kernel.locations, km.kernel.locations);
    EXPECT_EQ(kb2.kernel.rotation, km.kernel.rotation);
    EXPECT_EQ(*kb2.categories, *km.categories);

    DenseMatrix d{2, 3, {1, 2, 3, 4, 5, 6}};
    // The initializer lists the matrix by rows, 1 2 3 then 4 5 6, whereas the text lists it by
    // columns, hence 1, 4, 2, 5, 3, 6.
    EXPECT_EQ(text(d, write_dense_matrix), "[[1.0,4.0,2.0,5.0,3.0,6.0],2,3]");
    EXPECT_EQ(read_dense_matrix(json::parse(text(d, write_dense_matrix))), d);
    EXPECT_EQ(read_dense_vector(json::parse("[[1,2],2,null]")), (std::vector<double>{1, 2}));
}

TEST(TransformForms, HermiteObjectAndArrayForms) {
    // Keys come in shuffled order with an unknown key among them, which is skipped. The array
    // spelling below has no names, so there the order of the values decides.
    const HermiteAnamorphosis a =
        read_hermite(json::parse(R"({"z_max":4,"extra":[1],"y_min":-2,"coefficients":[1,0.5],"z_min":0,"y_max":2})"));
    const HermiteAnamorphosis b = read_hermite(json::parse("[[1,0.5],-2,2,0,4]"));
    EXPECT_EQ(a.coefficients, b.coefficients);
    EXPECT_EQ(a.y_min, -2.0);
    EXPECT_EQ(b.z_max, 4.0);
    // The non-finite rule: NaN is written as a text and read back.
    HermiteAnamorphosis n = a;
    n.y_min = std::nan("");
    // NaN never equals itself, so the value read back is tested with isnan and not with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(read_hermite(json::parse(text(n, write_hermite))).y_min));
    EXPECT_FALSE(read_optional_hermite(json::parse("null")).has_value());
}

TEST(TransformForms, ReaderErrors) {
    struct Case {
        std::function<void(const json::Value&)> read;
        const char* input;
        const char* message;
    };
    auto bw = [](const json::Value& v) { read_bandwidth(v); };
    auto tm = [](const json::Value& v) { read_trend_model(v); };
    // Several entries pin which error wins. A record array that is too short reports how many
    // elements the record needs, a too long one that fewer were expected. With both y_min and
    // z_max absent, y_min is named, being first in field order. A kernel density with empty lists
    // and no bounds reports the missing field, not the empty lists.
    const Case cases[] = {
        {read_hermite, "[[1],0,1]", "invalid length 3, expected struct HermiteAnamorphosis with 5 elements"},
        {read_hermite, "[[1],0,1,0,1,7]", "invalid length 6, expected fewer elements in array"},
        {read_hermite, R"({"coefficients":[],"z_min":0,"y_max":1})", "missing field `y_min`"},
        {read_hermite, R"({"coefficients":[],"y_min":null,"z_min":0,"y_max":1,"z_max":1})",
         "invalid type: null, expected f64 in field `y_min`"},
        {read_hermite, "3", "invalid type: integer `3`, expected struct HermiteAnamorphosis"},
        {read_kernel_density, R"({"centers":[],"weights":[],"bandwidth":1,"log":false,"mass":1})",
         "missing field `bounds`"},
        {read_kernel_density, R"({"centers":[],"weights":[],"bandwidth":1,"log":false,"bounds":[true,1],"mass":1})",
         "data did not match any variant of untagged enum Float in field `bounds`"},
        {bw, R"("Given")", "invalid type: unit variant, expected newtype variant"},
        {bw, R"("Wide")", "unknown variant `Wide`, expected one of `Silverman`, `Scott`, `Given`"},
        {bw, "{}", "invalid value: map, expected map with a single key"},
        {bw, R"({"Scott":null,"Given":1})", "invalid value: map, expected map with a single key"},
        {bw, "1.5", "invalid type: floating point `1.5`, expected string or map"},
        {bw, R"({"Given":"x"})", "invalid type: string \"x\", expected f64"},
        // The form that read furthest names the field it failed at; a value neither form reads into names none.
        {tm, R"({"degree":-1,"coeffs":[]})", "data did not match any variant of untagged enum TrendModel in field `degree`"},
        {tm, R"({"degree":1.5,"coeffs":[]})", "data did not match any variant of untagged enum TrendModel in field `degree`"},
        {tm, "[[1,[0,0,0],[1,1],[],[],[],[],[]],null]",
         "data did not match any variant of untagged enum TrendModel in field `degree`"},
        {tm, R"({"kernel":{"bandwidth":1,"rotation":[0,"x",0],"ratios":[1,1],"locations":[],"values":[],)"
             R"("weights":[],"bandwidths":[],"scores":[]}})",
         "data did not match any variant of untagged enum TrendModel in field `kernel.rotation[1]`"},
        {tm, "3", "data did not match any variant of untagged enum TrendModel"},
        {read_dense_matrix, "[[1,2,3,4,5],2,3]", "Expected 6 components, found 5"},
        {read_dense_vector, "[[1,2],3,null]", "Expected 3 components, found 2"},
        {read_dense_vector, "[[1,2],2]", "invalid length 2, expected a tuple of size 3"},
    };
    // The input is appended to a failed comparison, since each case shares this one line.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.read, c.input), c.message) << c.input;
}

TEST(TransformForms, BandwidthAndTrendForms) {
    EXPECT_EQ(read_bandwidth(json::parse(R"("Scott")")).kind, Bandwidth::Kind::Scott);
    // The object spelling with a null content must give the same kind as the bare string above.
    EXPECT_EQ(read_bandwidth(json::parse(R"({"Scott":null})")).kind, Bandwidth::Kind::Scott);
    const Bandwidth g = read_bandwidth(json::parse(R"({"Given":0.5})"));
    EXPECT_EQ(g.kind, Bandwidth::Kind::Given);
    EXPECT_EQ(g.width, 0.5);
    EXPECT_EQ(text(g, write_bandwidth), R"({"Given":0.5})");
    // A default bandwidth is Silverman, written without a width.
    EXPECT_EQ(text(Bandwidth{}, write_bandwidth), R"("Silverman")");

    const TrendModel a = read_trend_model(json::parse("[2,[1,2,3]]"));
    ASSERT_TRUE(std::holds_alternative<Trend>(a));
    EXPECT_EQ(std::get<Trend>(a).degree, 2u);
    // The outer record is an object while the kernel inside is an array of its eight fields in
    // order. Leaving out categories gives an empty optional and no error.
    const TrendModel k = read_trend_model(json::parse(R"({"kernel":[1,[0,0,0],[1,1],[[0,0,0]],[[1]],[1],[1],[0]]})"));
    ASSERT_TRUE(std::holds_alternative<KernelTrendModel>(k));
    EXPECT_FALSE(std::get<KernelTrendModel>(k).categories.has_value());
}

}  // namespace
}  // namespace orvanta::transforms
