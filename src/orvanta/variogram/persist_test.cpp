/*
 * Pins the JSON forms of the variogram records: the exact text written, the values read back and
 * the wording of the read errors. Valid records go through a writer and a reader and are compared
 * with the original. Malformed ones sit in tables that pair an input with its full error message,
 * so a change in wording, field path or order of checks fails a test.
 */
#include "orvanta/variogram/persist.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>

namespace orvanta::variogram {
namespace {

using json::parse;

// Returns the message of a JsonError, or a marker when nothing is thrown, so a reader that wrongly
// accepts its input shows up as a text mismatch. An exception of another type is not caught and
// fails the test by itself.
std::string persist_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const json::JsonError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(Persist, ExactTextAndRoundTrip) {
    Variogram v(0.1, {{Model::of(ModelKind::Spherical), 0.9, 100.0}});
    std::string text = variogram_to_json(v);
    // Compares the whole string, which fixes the member order, the absence of spaces and the ".0"
    // on whole numbers.
    EXPECT_EQ(
        text,
        R"({"nugget":0.1,"structures":[{"model":"Spherical","sill":0.9,"range":100.0}],"anisotropy":null})");
    EXPECT_EQ(deserialize_variogram(parse(text)), v);

    // Covers both kinds with a shape parameter and numbers at each end of the scale, which are
    // written with an exponent: 1e-6 and 2.5e+20.
    Variogram full(0.0, {{Model::matern(1.5), 1.0, 1e-6}, {Model::power(0.5), 2.5e20, 3.0}},
                   Anisotropy::make(30, -10, 5, 1, 0.5, 0.25));
    text = variogram_to_json(full);
    EXPECT_EQ(text,
              R"({"nugget":0.0,"structures":[{"model":{"Matern":{"order":1.5}},"sill":1.0,"range":1e-6},)"
              R"({"model":{"Power":{"exponent":0.5}},"sill":2.5e+20,"range":3.0}],)"
              R"("anisotropy":{"azimuth":30.0,"dip":-10.0,"rake":5.0,"major":1.0,"semi":0.5,"minor":0.25}})");
    Variogram back = deserialize_variogram(parse(text));
    EXPECT_EQ(back, full);
    // The rotation is not part of the text, so it has to come out identical when rebuilt from the
    // six saved numbers.
    EXPECT_EQ(back.anisotropy()->rotation(), full.anisotropy()->rotation());
}

TEST(Persist, NonFiniteRangeRoundTripsAndNonFiniteNuggetIsRefused) {
    Variogram v(0.5, {{Model::of(ModelKind::Exponential), 1.0, std::numeric_limits<double>::infinity()}});
    std::string text = variogram_to_json(v);
    // JSON has no literal for infinity, so it is written as a quoted string, which the number
    // reader accepts in place of a number.
    EXPECT_NE(text.find(R"("range":"inf")"), std::string::npos);
    EXPECT_EQ(deserialize_variogram(parse(text)), v);
    // The plain constructor takes a NaN nugget, so one can be written. Reading it back gets past
    // the number reader and fails only in the final checks, hence a parameter message and not a
    // type error.
    Variogram nan_nugget(std::nan(""), {});
    text = variogram_to_json(nan_nugget);
    EXPECT_EQ(text, R"({"nugget":"NaN","structures":[],"anisotropy":null})");
    EXPECT_EQ(persist_error_of([&] { deserialize_variogram(parse(text)); }),
              "invalid parameters: nugget must be finite, got NaN");
}

TEST(Persist, ReaderErrorsAndLooseForms) {
    // Errors found while walking the record end with the path of the field, such as
    // `structures[0].model`. Those about the top-level value or from the final checks have no
    // path. Rows with two mistakes pin which one wins: the field declared first by the reader,
    // whatever its place in the text.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"nugget":0,"structures":[{"model":"Matern","sill":1,"range":1}]})",
         "invalid type: unit variant, expected struct variant in field `structures[0].model`"},
        {R"({"nugget":0,"structures":[{"model":{"Matern":{}},"sill":1,"range":1}]})",
         "missing field `order` in field `structures[0].model`"},
        {R"({"nugget":0,"structures":[{"model":"spherical","sill":1,"range":1}]})",
         "unknown variant `spherical`, expected one of `Spherical`, `Exponential`, `Gaussian`, `Cubic`, "
         "`PentaSpherical`, "
         "`Circular`, `SineHole`, `Matern`, `Power` in field `structures[0].model`"},
        {R"({"nugget":0,"structures":[{"model":{"Spherical":null,"Cubic":null},"sill":1,"range":1}]})",
         "invalid value: map, expected map with a single key in field `structures[0].model`"},
        {R"({"nugget":0,"structures":[{"model":5,"sill":1,"range":1}]})",
         "invalid type: integer `5`, expected string or map in field `structures[0].model`"},
        {R"({"structures":[{"sill":"2","model":5,"range":1}],"nugget":"x"})",
         "invalid type: string \"x\", expected f64 in field `nugget`"},
        {R"({"nugget":0,"structures":[{"sill":"2","model":5,"range":1}]})",
         "invalid type: integer `5`, expected string or map in field `structures[0].model`"},
        {R"({"nugget":0,"structures":[],"anisotropy":{"azimuth":0,"dip":0,"pitch":0,"rake":0,"major":1,"semi":1,"minor":1}})",
         "duplicate field `rake` in field `anisotropy`"},
        {R"({"nugget":0,"structures":[],"anisotropy":{"azimuth":0,"dip":0,"rake":0,"major":1,"semi":0,"minor":1}})",
         "invalid anisotropy: all ranges must be positive"},
        {R"({"nugget":0,"structures":[],"anisotropy":{"azimuth":0,"dip":0,"rake":0,"major":1,"semi":1}})",
         "missing field `minor` in field `anisotropy`"},
        {"[0.1]", "invalid length 1, expected struct Variogram with 3 elements"},
        {"[0.1, [], null, 5]", "invalid length 4, expected fewer elements in array"},
        {R"({"nugget":0,"structures":[{"model":"Cubic","sill":"2","range":1}]})",
         "invalid type: string \"2\", expected f64 in field `structures[0].sill`"},
        {R"({"nugget":0,"structures":[{"model":"Cubic","sill":null,"range":1}]})",
         "invalid type: null, expected f64 in field `structures[0].sill`"},
        {R"({"nugget":null,"structures":[]})", "invalid type: null, expected f64 in field `nugget`"},
        {R"({"structures":[]})", "missing field `nugget`"},
        {R"({"nugget":0,"structures":[{"model":{"Matern":[1.5]},"sill":1,"range":1}]})",
         "invalid type: sequence, expected struct variant in field `structures[0].model`"},
        {R"({"nugget":0,"structures":[{"model":{"Spherical":{}},"sill":1,"range":1}]})",
         "invalid type: map, expected unit variant in field `structures[0].model`"},
        {R"({"nugget":0,"structures":[{"model":{"Matern":{"order":0.2}},"sill":1,"range":1}]})",
         "invalid parameters: Matern order must be finite and greater than 0.25, got 0.2"},
        {R"("x")", "invalid type: string \"x\", expected struct Variogram"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(persist_error_of([&] { deserialize_variogram(parse(c.text)); }), c.error) << c.text;

    // The expected value for the three readings that follow, which reach it through a repeated key
    // and through arrays with and without the last element.
    Variogram nugget_only(0.1, {});
    // A repeated key keeps its later value, even when the earlier one would not read.
    EXPECT_EQ(deserialize_variogram(parse(R"({"nugget":"x","structures":[],"nugget":0.1})")), nugget_only);
    EXPECT_EQ(deserialize_variogram(parse("[0.1, [], null]")), nugget_only);
    // The optional anisotropy may be left off the end of the array, while "[0.1]" in the table
    // above is refused because structures are required.
    EXPECT_EQ(deserialize_variogram(parse("[0.1, []]")), nugget_only);
    // Shows several tolerated forms at once: an unknown key is skipped, a structure may be an
    // array in field order, and a plain model may be an object holding null. A negative nugget is
    // also accepted.
    EXPECT_EQ(deserialize_variogram(
                  parse(R"({"comment":"x","nugget":-0.5,"structures":[[{"Spherical":null},2,10]]})")),
              Variogram(-0.5, {{Model::of(ModelKind::Spherical), 2.0, 10.0}}));
    // "pitch" lands in the rake slot, giving 30. The lengths 1, 2 and 3 also show that major need
    // not be the largest.
    Anisotropy a =
        deserialize_angles(parse(R"({"azimuth":10,"dip":20,"pitch":30,"major":1,"semi":2,"minor":3})"));
    EXPECT_EQ(a, Anisotropy::make(10, 20, 30, 1, 2, 3));
    EXPECT_EQ(deserialize_angles(parse("[10,20,30,1,2,3]")), a);
}

TEST(Persist, VariogramRepr) {
    Variogram v(0.1, {{Model::of(ModelKind::Gaussian), 0.9, 50.0}});
    std::string out;
    json::Writer w(out);
    // Only the length unit is given, so the text must end without a "unit" key, and reading it
    // back must leave that unit empty.
    serialize_variogram_repr(v, std::string("m"), std::nullopt, w);
    EXPECT_EQ(
        out,
        R"({"nugget":0.1,"structures":[{"model":"Gaussian","sill":0.9,"range":50.0}],"anisotropy":null,"length_unit":"m"})");
    VariogramRepr r = read_variogram_json_fields(parse(out));
    EXPECT_EQ(r.variogram, v);
    EXPECT_EQ(r.length_unit, "m");
    EXPECT_EQ(r.unit, std::nullopt);

    // Here the model forms {"Matern":[1.5]} and {"Spherical":{}} are accepted, though
    // deserialize_variogram refuses both in its default mode. The keys are in reverse order to
    // show that their position does not matter.
    r = read_variogram_json_fields(parse(
        R"({"unit":"g/t","anisotropy":null,"structures":[{"model":{"Matern":[1.5]},"sill":1,"range":2},)"
        R"({"model":{"Spherical":{}},"sill":1,"range":3}],"nugget":0})"));
    EXPECT_EQ(r.unit, "g/t");
    EXPECT_EQ(r.variogram.structures()[0].model, Model::matern(1.5));
    EXPECT_EQ(r.variogram.structures()[1].model, Model::of(ModelKind::Spherical));
    // The first two rows share the bad unit 5: without a nugget the variogram error is reported,
    // and once the nugget is there the unit error appears. The two Power rows show that the array
    // form needs exactly one element.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"unit":5,"structures":[]})", "missing field `nugget`"},
        {R"({"unit":5,"nugget":0,"structures":[]})", "invalid type: integer `5`, expected a string in field `unit`"},
        {R"({"nugget":0,"structures":[{"model":{"Power":[]},"sill":1,"range":1}]})",
         "invalid length 0, expected struct variant Model::Power with 1 element in field `structures[0].model`"},
        {R"({"nugget":0,"structures":[{"model":{"Power":[1,2]},"sill":1,"range":1}]})",
         "invalid length 2, expected 1 element in sequence in field `structures[0].model`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(persist_error_of([&] { read_variogram_json_fields(parse(c.text)); }), c.error) << c.text;
    EXPECT_EQ(deserialize_optional_variogram(parse("null")).has_value(), false);
    // An array is refused here although deserialize_variogram accepts one, since this reader takes
    // only null or an object.
    EXPECT_EQ(persist_error_of([&] { deserialize_optional_variogram(parse("[]")); }),
              "invalid type: sequence, expected struct VariogramRepr");
}

TEST(Persist, FactorialSelectionAndFactors) {
    // The keys come in the opposite order to the reader's table, and the indices keep the order
    // they have in the text.
    FactorialSelection s = read_factorial_selection_fields(parse(R"({"structures":[0,2],"nugget":true})"));
    EXPECT_TRUE(s.nugget);
    EXPECT_EQ(s.structures, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(
        persist_error_of([&] { read_factorial_selection_fields(parse(R"({"nugget":1,"structures":[]})")); }),
        "invalid type: integer `1`, expected a boolean in field `nugget`");
    EXPECT_EQ(persist_error_of(
                  [&] { read_factorial_selection_fields(parse(R"({"nugget":true,"structures":[-1]})")); }),
              "invalid value: integer `-1`, expected usize in field `structures[0]`");
    // The result owns its second element: the parsed value is gone before the element is read.
    auto [v, rest] = deserialize_factor_sgs_variant(parse(R"([[0.1,[]],{"passes":1}])"));
    // The first element is itself in array form: [0.1,[]] means a nugget of 0.1 and no structures.
    EXPECT_EQ(v.nugget(), 0.1);
    ASSERT_TRUE(rest.is_object());
    ASSERT_NE(rest.find("passes"), nullptr);
    EXPECT_EQ(rest.find("passes")->as_double(), 1.0);
    // The second element is an object in the call above and an array here: it is handed back as it
    // stands, with no check of its type.
    auto [b, bands] = deserialize_factor_bands_variant(parse(R"([[0.2,[]],[1,2]])"));
    EXPECT_EQ(b.nugget(), 0.2);
    ASSERT_TRUE(bands.is_array());
    EXPECT_EQ(bands.items().size(), 2u);
    // This and the next two checks cover the refusals around the required two elements: one,
    // three, and a value that is no array. Only the message for a single element names the
    // variant.
    EXPECT_EQ(persist_error_of([&] { deserialize_factor_bands_variant(parse(R"([[0.1,[]]])")); }),
              "invalid length 1, expected tuple variant Factor::Bands with 2 elements");
    EXPECT_EQ(persist_error_of([&] { deserialize_factor_sgs_variant(parse(R"([1,2,3])")); }),
              "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(persist_error_of([&] { deserialize_factor_sgs_variant(parse("5")); }),
              "invalid type: integer `5`, expected tuple variant");
}

}  // namespace
}  // namespace orvanta::variogram
