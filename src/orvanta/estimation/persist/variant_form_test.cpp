/*
 * Checks the JSON forms of the kriging parameters by a double pass: write an object, read the text
 * back, write the result again and compare the two texts. The field writers emit members only, so
 * text_of supplies the enclosing braces for each of them. Malformed input goes through
 * variant_form_read_error, which turns the thrown error into its message, and the tests compare
 * that message in full, including the path of the field at fault. Changing a member name, the
 * order of members or the wording of an error therefore shows up here.
 */
#include "orvanta/estimation/persist/variant_form.hpp"

#include "orvanta/estimation/persist/indicator_form.hpp"

#include <gtest/gtest.h>

#include "orvanta/json/error.hpp"

namespace orvanta::estimation::persist {
namespace {

using json::Value;
using variogram::Model;
using variogram::ModelKind;

// Returns a marker text when nothing is thrown, so input accepted by mistake fails the comparison
// with a readable difference. Only JsonError is caught; another exception type leaves the helper
// and fails the test by itself.
std::string variant_form_read_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const json::JsonError& e) {
        return e.message();
    }
    return "<no error>";
}

// Sets three members and leaves the others at their defaults, which the round trips then carry
// along as well.
Search variant_form_plain_search() {
    Search s;
    s.min_samples = 1;
    s.max_samples = 16;
    s.radius = 100;
    return s;
}

// The string is declared before the writer that fills it and is returned only after the object is
// closed, so the result is a complete document that json::parse accepts.
template <class F>
std::string text_of(F write) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    write(w);
    w.end_object();
    return out;
}

TEST(VariantForms, CokrigingRoundTripAndKinds) {
    // Two variables: the matrices are 2 x 2 and the simple kind carries one mean for each
    // variable.
    const CokrigingParams p{
        variogram::Coregionalization::make({{0.1, 0.0}, {0.0, 0.2}},
                                           {{Model::of(ModelKind::Spherical), 40, {{0.9, 0.5}, {0.5, 0.8}}}}),
        variant_form_plain_search(), CoKind::simple_about({1.5, -2}), std::string("g/t")};
    const std::string text = text_of([&](json::Writer& w) { serialize_cokriging_fields(p, w); });
    // Pins the shape of a kind with data, an object with the variant name as its single key. The
    // integer -2 must come out as -2.0, and the unit must follow the kind directly.
    EXPECT_NE(text.find(R"("kind":{"Simple":{"means":[1.5,-2.0]}},"unit":"g/t")"), std::string::npos) << text;
    const CokrigingParams back = deserialize_cokriging(json::parse(text));
    // Comparing texts checks the members that are written, nested ones included, without needing
    // an equality operator on the parameter types.
    EXPECT_EQ(text_of([&](json::Writer& w) { serialize_cokriging_fields(back, w); }), text);

    // A kind without data is a bare string. The next case shows that the bare form is refused for
    // the kind that needs means.
    EXPECT_FALSE(deserialize_cokind(json::parse(R"("Ordinary")")).simple);
    EXPECT_EQ(variant_form_read_error([] { deserialize_cokind(json::parse(R"("Simple")")); }),
              "invalid type: unit variant, expected struct variant");
    EXPECT_EQ(variant_form_read_error([] { deserialize_cokind(json::parse(R"("Universal")")); }),
              "unknown variant `Universal`, expected `Simple` or `Ordinary`");
    // The unknown key is not what gets reported; the absent means are.
    EXPECT_EQ(variant_form_read_error([] { deserialize_cokind(json::parse(R"({"Simple":{"other":1}})")); }),
              "missing field `means`");
    // The search and the kind are missing as well, yet the error concerns the model: a bad value
    // is refused while members are being read, before absent ones are looked for.
    EXPECT_EQ(variant_form_read_error([] { deserialize_cokriging(json::parse(R"({"model":1})")); }),
              "invalid type: integer `1`, expected struct Unchecked in field `model`");
    // The state record has no array form.
    EXPECT_EQ(variant_form_read_error([] { deserialize_cokriging(json::parse("[1, 2]")); }),
              "invalid type: sequence, expected struct Cokriging");
}

TEST(VariantForms, DisjunctiveRoundTripAndShapes) {
    DisjunctiveParams p;
    p.anamorphosis.coefficients = {1.0, -0.5, 0.1};
    p.anamorphosis.y_min = -3, p.anamorphosis.y_max = 3, p.anamorphosis.z_min = 0, p.anamorphosis.z_max = 4;
    p.variogram = variogram::Variogram(0.1, {{Model::of(ModelKind::Spherical), 0.9, 50.0}});
    p.search = variant_form_plain_search();
    // Differs from the default of 20, so a reader that dropped the order would be noticed.
    p.order = 7;
    const std::string text = text_of([&](json::Writer& w) { serialize_disjunctive_fields(p, w); });
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test: the parameters sit inside an engine object that comes first.
    EXPECT_EQ(text.rfind(R"({"engine":{"anam":)", 0), 0u) << text;
    // An absent unit is left out altogether, not written as null.
    EXPECT_EQ(text.find("unit"), std::string::npos);
    const DisjunctiveParams back = deserialize_disjunctive(json::parse(text));
    EXPECT_EQ(back.order, 7u);
    EXPECT_EQ(back.anamorphosis.coefficients, p.anamorphosis.coefficients);
    EXPECT_EQ(text_of([&](json::Writer& w) { serialize_disjunctive_fields(back, w); }), text);
    // The engine may be an array read by position, so an empty one fails on its length and not on
    // its type.
    EXPECT_EQ(variant_form_read_error([] { deserialize_disjunctive(json::parse(R"({"engine":[]})")); }),
              "invalid length 0, expected struct DisjunctiveKriging with 1 element in field `engine`");
    EXPECT_EQ(variant_form_read_error([] { deserialize_disjunctive(json::parse(R"({"variogram":null})")); }),
              "invalid type: null, expected struct Variogram in field `variogram`");
}

TEST(VariantForms, EmptyFormOfLocalAnisotropy) {
    // Members of an object are ignored whatever they hold, and an empty array is accepted too. An
    // array with an element or a value of another type is refused.
    EXPECT_EQ(deserialize_local_anisotropy_state(json::parse(R"({"anything":[1,2]})")).size(), 0u);
    EXPECT_EQ(deserialize_local_anisotropy_state(json::parse("[]")).size(), 0u);
    EXPECT_EQ(variant_form_read_error([] { deserialize_local_anisotropy_state(json::parse("[1]")); }),
              "invalid length 1, expected fewer elements in array");
    EXPECT_EQ(variant_form_read_error([] { deserialize_local_anisotropy_state(json::parse(R"("x")")); }),
              "invalid type: string \"x\", expected struct Empty");
}

TEST(IndicatorForms, RoundTripsAndShapes) {
    const Variogram v(0.1, {{Model::of(ModelKind::Spherical), 0.9, 50.0}});
    IndicatorKrigingParams mik;
    // Two thresholds stand beside a single variogram; the form has to return both lists as given,
    // whatever their lengths.
    mik.model.thresholds = {0.5, 1.0};
    mik.model.variograms = {v};
    mik.model.tails = std::pair{0.0, 9.0};
    mik.model.interpolation = Interpolation::Linear;
    mik.model.upper_tail = UpperTail{UpperTail::Kind::Hyperbolic, 1.5};
    mik.search = {variant_form_plain_search()};
    mik.unit = "g/t";
    const std::string text = text_of([&](json::Writer& w) { serialize_indicator_kriging_fields(mik, w); });
    // Shows three encodings side by side: a pair as an array of two, a plain enumerator as a
    // string, and an enumerator with a number as an object with one key.
    EXPECT_NE(text.find(R"("tails":[0.0,9.0],"interpolation":"Linear","upper_tail":{"Hyperbolic":1.5}})"),
              std::string::npos)
        << text;
    const IndicatorKrigingParams back = deserialize_indicator_kriging(json::parse(text));
    EXPECT_EQ(text_of([&](json::Writer& w) { serialize_indicator_kriging_fields(back, w); }), text);

    MultigaussianKrigingParams mg{{v, std::nullopt}, {variant_form_plain_search()}, std::nullopt};
    const std::string mg_text = text_of([&](json::Writer& w) { serialize_multigaussian_kriging_fields(mg, w); });
    EXPECT_EQ(text_of([&](json::Writer& w) {
                  serialize_multigaussian_kriging_fields(deserialize_multigaussian_kriging(json::parse(mg_text)), w);
              }),
              mg_text);

    CategoricalKrigingParams cat;
    cat.model = {3, {v}, true};
    cat.search = {SearchRepr{variant_form_plain_search(), std::nullopt, std::nullopt}};
    cat.scheme = core::Categories::make({"a", "b", "c"}, std::nullopt, {}, std::nullopt);
    // Domains are kept as raw JSON values, so a string and an integer can share one list.
    cat.domains = std::vector<Value>{json::parse(R"("north")"), json::parse("2")};
    const std::string cat_text = text_of([&](json::Writer& w) { serialize_categorical_kriging_fields(cat, w); });
    const CategoricalKrigingParams cat_back = deserialize_categorical_kriging(json::parse(cat_text));
    // Equal texts alone would not reveal something that both writes leave out, so the scheme is
    // also compared as a value.
    EXPECT_EQ(cat_back.scheme, cat.scheme);
    EXPECT_EQ(text_of([&](json::Writer& w) { serialize_categorical_kriging_fields(cat_back, w); }), cat_text);

    struct Case {
        std::function<void()> read;
        const char* message;
    };
    // The reads accept a struct as an array in some places and not in others: the categorical
    // model passes as three elements, while the search inside its list must be an object and is
    // reported with its index. Variant names are matched by case, which is why the lower-case one
    // is unknown.
    const Case cases[] = {
        {[] { deserialize_multiple_indicator(json::parse("[[0.5], [], false, null, \"Global\"]")); },
         "invalid length 5, expected struct MultipleIndicator with 6 elements"},
        {[] { deserialize_multiple_indicator(json::parse(R"({"thresholds":[],"variograms":[],"simple":true,
                                                           "interpolation":"global"})")); },
         "unknown variant `global`, expected `Global` or `Linear` in field `interpolation`"},
        {[] { deserialize_multiple_indicator(json::parse(R"({"thresholds":[],"variograms":[],"simple":true,
                                                           "interpolation":"Global","upper_tail":"Power"})")); },
         "invalid type: unit variant, expected newtype variant in field `upper_tail`"},
        {[] { deserialize_multiple_indicator(json::parse(R"({"thresholds":[],"variograms":[],"simple":true,
                                                           "interpolation":"Global","tails":[1]})")); },
         "invalid length 1, expected a tuple of size 2 in field `tails`"},
        {[] { deserialize_multigaussian_kriging(json::parse(R"({"model":{"variogram":null},"search":[]})")); },
         "invalid type: null, expected struct Variogram in field `model.variogram`"},
        {[] { deserialize_categorical_kriging(json::parse(R"({"model":[3,[],true],"search":[[1,16,100.0]]})")); },
         "invalid type: sequence, expected struct Search in field `search[0]`"},
        {[] { deserialize_indicator_summary(json::parse(R"({"thresholds":[],"cutoffs":[]})")); },
         "missing field `quantiles`"},
    };
    for (const Case& c : cases) EXPECT_EQ(variant_form_read_error(c.read), c.message);
    // A null scheme reads as absent instead of failing.
    EXPECT_EQ(deserialize_categorical_summary(json::parse(R"({"categories":2,"proportions":[0.5,0.5],"scheme":null})"))
                  .categories,
              2u);
}

}  // namespace
}  // namespace orvanta::estimation::persist
