/*
 * Checks the JSON forms of searches, their nested members, methods, estimators and the dual form.
 * Most tests either read a text and write it again to compare strings, or feed in bad input and
 * compare the complete error message. Both the exact text and the exact wording are thus part of
 * what is fixed here, including member order, number format and which error comes first when
 * several apply. Small helpers build a search, turn values into text and catch the JSON error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvanta/estimation/persist/method_form.hpp"
#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/json/error.hpp"

namespace orvanta::estimation::persist {
namespace {

using json::Value;

// Runs f and returns the message of the JsonError it throws. Without an error it returns a marker
// that matches no expected message, so a read that wrongly succeeds fails the comparison. Other
// exception types pass through to the test framework.
std::string read_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const json::JsonError& e) {
        return e.message();
    }
    return "<no error>";
}

// A search with the required members set and the optional ones left at their defaults; the tests
// change single members from there.
Search plain_search(double radius) {
    Search s;
    s.min_samples = 1;
    s.max_samples = 16;
    s.radius = radius;
    return s;
}

// Writes through a local Writer into a string, which lets the tests compare searches as text.
std::string search_text(const Search& s) {
    std::string out;
    json::Writer w(out);
    serialize_search(s, w);
    return out;
}

// The canonical text of plain_search(100). The unset max_per_hole, anisotropy and high_grade
// appear as null, while other unset members such as sectors and soft do not appear.
constexpr const char* kDefault =
    R"({"min_samples":1,"max_samples":16,"radius":100.0,"max_per_hole":null,"octant":false,"anisotropy":null,"high_grade":null})";

// The plain search and the SearchRepr with no unit and no soft pairs must give the same text, so
// the wrapper adds nothing when its own members are unset.
TEST(SearchForm, DefaultTextAndItsShortForms) {
    EXPECT_EQ(search_text(plain_search(100)), kDefault);
    SearchRepr repr{plain_search(100), std::nullopt, std::nullopt};
    std::string out;
    json::Writer w(out);
    serialize_search_repr(repr, w);
    EXPECT_EQ(out, kDefault);

    // Three inputs for one search: the canonical text, an object with other key order, an integer
    // radius and the null members left out, and an array of the first five elements.
    for (const char* text : {kDefault, R"({"radius":100,"octant":false,"max_samples":16,"min_samples":1})",
                             R"([1, 16, 100.0, null, false])"}) {
        Search s = deserialize_search(json::parse(text));
        // Writing the result again shows that 100 comes out as 100.0 and that the omitted members
        // return as null.
        EXPECT_EQ(search_text(s), kDefault) << text;
    }
}

// Pins down messages and their precedence. The array form needs at least its first five elements,
// as octant is required, and accepts at most 14. For {"radius":1} the message names min_samples
// although max_samples is absent too and sorts before it, so absent fields are not reported in
// byte order.
TEST(SearchForm, ReadingErrors) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[1, 16, 100.0, null]", "invalid length 4, expected struct Search with 14 elements"},
        {"[1, 16, 100.0]", "invalid length 3, expected struct Search with 14 elements"},
        {"[1,16,1.0,null,false,null,null,null,null,null,null,null,null,null,null]",
         "invalid length 15, expected fewer elements in array"},
        {R"({"min_samples":1,"max_samples":16.0,"radius":1,"octant":false})",
         "invalid type: floating point `16.0`, expected usize in field `max_samples`"},
        {R"({"min_samples":-1,"max_samples":16,"radius":1,"octant":false})",
         "invalid value: integer `-1`, expected usize in field `min_samples`"},
        {R"({"min_samples":1,"max_samples":16,"radius":1,"octant":0})", "invalid type: integer `0`, expected a boolean in field `octant`"},
        {R"({"min_samples":1,"max_samples":16,"radius":null,"octant":false})",
         "data did not match any variant of untagged enum Float in field `radius`"},
        {R"({"min_samples":1,"max_samples":16,"radius":"nan","octant":false})", "nan is not a number in field `radius`"},
        {R"({"radius":1})", "missing field `min_samples`"},
        {R"({"min_samples":1,"max_samples":16,"radius":1})", "missing field `octant`"},
        // Members are visited in byte order of their names.
        {R"({"radius":"x","max_samples":-1,"anisotropy":{"azimuth":0,"dip":0,"rake":0,"major":1,"semi":0,"minor":1}})",
         "invalid anisotropy: all ranges must be positive"},
        {R"({"radius":"x","max_samples":-1})", "invalid value: integer `-1`, expected usize in field `max_samples`"},
        {"true", "invalid type: boolean `true`, expected struct Search"},
    };
    // The input text is streamed after the comparison so that a failure shows which case it was.
    for (const Case& c : cases)
        EXPECT_EQ(read_error([&] { deserialize_search(json::parse(c.text)); }), c.message) << c.text;
}

// Sets the members that are optional or nested, so that one the reader drops changes the text of
// the second write.
TEST(SearchForm, FullRoundTripKeepsEveryMember) {
    // An infinite radius has no JSON number and must travel as the string "inf", which is checked
    // separately below.
    Search s = plain_search(std::numeric_limits<double>::infinity());
    s.max_per_hole = 3;
    s.sectors = PlaneSectors{6, 3};
    // Three different angles and three different ranges, so a mix-up between neighbouring members
    // would show.
    s.anisotropy = variogram::Anisotropy::make(30, 10, 0, 1, 0.5, 0.25);
    s.high_grade = HighGrade{5.0, 20.0, variogram::Anisotropy::make(0, 0, 0, 1, 1, 0.5), HighGradeMode::Clamp};
    // The two pairs are each other's reverse with different distances, 5.0 and 7.5, so the
    // direction of a pair has to be kept.
    s.soft = Soft{std::nullopt, {SoftPair{0, 1, 5.0}, SoftPair{1, 0, 7.5}}};
    s.calibration = Calibration{Calibration::Kind::Efficiency, -2.0};
    s.max_per_octant = 2;
    s.min_sectors = 3;
    s.max_empty_sectors = 1;
    s.min_holes = 2;
    const std::string text = search_text(s);
    EXPECT_NE(text.find(R"("radius":"inf")"), std::string::npos);
    // Compares text with text, which avoids comparing the infinite radius and the nested members
    // one by one.
    EXPECT_EQ(search_text(deserialize_search(json::parse(text))), text);
}

// Soft pairs and the length unit are taken out before the plain search is read, and this order
// decides which error is reported.
TEST(SearchForm, SearchReprReadsSoftAndUnitFirst) {
    const char* text =
        R"({"radius":"bad","min_samples":1,"max_samples":16,"octant":false,"soft":{"pairs":[{"target":"a","sample":2,"distance":20}]},"length_unit":"m","type":"x"})";
    // Soft and length_unit are valid here and the unknown key type is passed over, so the error
    // left is the bad radius.
    EXPECT_EQ(read_error([&] { read_search_json_fields(json::parse(text)); }), "bad is not a number in field `radius`");
    // Both members are wrong and radius sorts before soft, yet the error about soft wins, because
    // it is read first. Its message carries no field name.
    EXPECT_EQ(read_error([&] {
                  read_search_json_fields(json::parse(R"({"radius":"bad","soft":"all"})"));
              }),
              "invalid type: unit variant, expected newtype variant");

    // Written in canonical order with soft and length_unit at the end, so the same string can
    // serve as input and as expected output.
    const char* good =
        R"({"min_samples":1,"max_samples":16,"radius":100.0,"max_per_hole":null,"octant":false,"anisotropy":null,"high_grade":null,"soft":{"pairs":[{"target":"a","sample":2,"distance":20.0}]},"length_unit":"m"})";
    SearchRepr r = read_search_json_fields(json::parse(good));
    // ASSERT stops the test here, since the lines below dereference both optionals.
    ASSERT_TRUE(r.soft && r.length_unit);
    EXPECT_EQ(*r.length_unit, "m");
    ASSERT_EQ(r.soft->pairs.size(), 1u);
    // Labels keep their JSON type: the target stays a string and the sample an unsigned integer,
    // even within one pair.
    EXPECT_EQ(r.soft->pairs[0].target, Value::string("a"));
    EXPECT_EQ(r.soft->pairs[0].sample, Value::unsigned_integer(2));
    std::string out;
    json::Writer w(out);
    serialize_search_repr(r, w);
    EXPECT_EQ(out, good);
    // The positional form that deserialize_search accepts is refused by this reader, which works
    // on named members.
    EXPECT_EQ(read_error([&] { read_search_json_fields(json::parse("[1,16,1.0,null,false]")); }),
              "invalid type: sequence, expected struct Search");
    // The plane sectors must have exactly two elements when given as an array, and the error names
    // the field it occurred in.
    EXPECT_EQ(read_error([&] {
                  read_search_json_fields(json::parse(
                      R"({"min_samples":1,"max_samples":16,"radius":1,"octant":false,"sectors":[6,3,1]})"));
              }),
              "invalid length 3, expected 2 elements in sequence in field `sectors`");
}

// Reads the nested records on their own: first defaults and alternative spellings, then a table of
// errors, then a few valid edge cases.
TEST(MemberForms, HighGradeSoftCalibrationDiscretization) {
    HighGrade h = deserialize_high_grade(json::parse(R"({"threshold": 5.0, "radius": 20.0})"));
    // Leaving the mode out means drop, which the writer then states explicitly.
    EXPECT_EQ(h.mode, HighGradeMode::Drop);
    EXPECT_FALSE(h.anisotropy);
    std::string out;
    json::Writer w(out);
    serialize_high_grade(h, w);
    // An unset anisotropy is left out of this record, whereas the search record writes its own as
    // null.
    EXPECT_EQ(out, R"({"threshold":5.0,"radius":20.0,"mode":"drop"})");
    // The array may stop after the two required elements; mode and anisotropy take their defaults.
    EXPECT_EQ(deserialize_high_grade(json::parse("[5.0, 20.0]")).radius, 20.0);
    EXPECT_TRUE(std::isinf(deserialize_high_grade(json::parse(R"({"threshold":"inf","radius":1})")).threshold));
    // A mode is a name without data, and the one-key map with null is accepted as another spelling
    // of "clamp".
    EXPECT_EQ(deserialize_high_grade(json::parse(R"({"threshold":1,"radius":1,"mode":{"clamp":null}})")).mode,
              HighGradeMode::Clamp);

    // Holds a callable instead of a text, because the cases go through different readers.
    struct Case {
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {[] { deserialize_high_grade(json::parse("[5.0]")); }, "invalid length 1, expected struct HighGrade with 4 elements"},
        {[] { deserialize_high_grade(json::parse("[5.0, 1, null, \"drop\", 1]")); },
         "invalid length 5, expected fewer elements in array"},
        {[] { deserialize_high_grade(json::parse(R"({"threshold":1,"radius":1,"mode":"Drop"})")); },
         "unknown variant `Drop`, expected `drop` or `clamp` in field `mode`"},
        {[] { deserialize_high_grade_mode(json::parse(R"({"drop":0})")); }, "invalid type: integer `0`, expected unit variant"},
        {[] { deserialize_high_grade_mode(json::parse(R"({})")); }, "invalid value: map, expected map with a single key"},
        {[] { deserialize_soft(json::parse(R"("all")")); }, "invalid type: unit variant, expected newtype variant"},
        {[] { deserialize_soft(json::parse(R"({"all":1,"pairs":[]})")); },
         "invalid value: map, expected map with a single key"},
        {[] { deserialize_soft(json::parse(R"({"pairs":{}})")); }, "invalid type: map, expected a sequence"},
        // The search records refuse a member given twice; an Angles record inside keeps the later value.
        {[] { deserialize_plane_sectors(json::parse(R"({"count":4,"max_per_sector":2,"count":5})")); },
         "duplicate field `count`"},
        {[] { deserialize_soft(json::parse(R"({"pairs":[{"target":0,"sample":1,"distance":1,"sample":2}]})")); },
         "duplicate field `sample` in field `[0]`"},
        {[] {
             // The first minor of 0 would be refused as a range that is not positive. Since the
             // error is about mode, which is read after anisotropy, the later minor of 1 must have
             // been used.
             deserialize_high_grade(json::parse(
                 R"({"threshold":1,"radius":1,"anisotropy":{"azimuth":0,"dip":0,"rake":0,"major":1,"semi":1,)"
                 R"("minor":0,"minor":1},"mode":"drop","mode":"clamp"})"));
         },
         "duplicate field `mode`"},
        // Their enumerations count a repeated key as a second key.
        {[] { deserialize_soft(json::parse(R"({"all":1,"all":2})")); },
         "invalid value: map, expected map with a single key"},
        {[] { deserialize_high_grade_mode(json::parse(R"({"clamp":null,"clamp":null})")); },
         "invalid value: map, expected map with a single key"},
        {[] { deserialize_soft(json::parse(R"({"pairs":[[4294967296,0,1]]})")); },
         "invalid value: integer `4294967296`, expected u32 in field `[0].target`"},
        {[] { deserialize_soft(json::parse(R"({"some":1})")); }, "unknown variant `some`, expected `all` or `pairs`"},
        {[] { deserialize_calibration(json::parse(R"({"gain":1})")); },
         "unknown variant `gain`, expected `slope` or `efficiency`"},
        {[] { deserialize_discretization(json::parse(R"({"nx":4,"ny":4})")); }, "missing field `nz`"},
        {[] { deserialize_discretization(json::parse(R"({"nx":4.0,"ny":4,"nz":1})")); },
         "invalid type: floating point `4.0`, expected usize in field `nx`"},
        {[] { deserialize_plane_sectors(json::parse("[6]")); }, "invalid length 1, expected struct PlaneSectors with 2 elements"},
    };
    // No text is streamed here; the expected message itself tells the cases apart.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.read), c.message);

    // An empty list of pairs is valid and is not taken for an absent one.
    EXPECT_TRUE(deserialize_soft(json::parse(R"({"pairs":[]})")).pairs.empty());
    // The all form fills distance, while the pairs form leaves it unset, as the full round trip
    // above does with nullopt.
    EXPECT_EQ(*deserialize_soft(json::parse(R"({"all":15})")).distance, 15.0);
    // The discretization also has an array form, in the order nx, ny, nz.
    Discretization d = deserialize_discretization(json::parse("[4, 4, 1]"));
    EXPECT_EQ(d, (Discretization{4, 4, 1}));
}

// The counterpart of search_text for methods.
std::string method_text(const Method& m) {
    std::string out;
    json::Writer w(out);
    serialize_method(m, w);
    return out;
}

// Covers the eleven methods, with the three kriging kinds spelled out separately, so each branch
// of the writer and the reader runs at least once.
TEST(MethodForm, WritesAndReadsEveryVariant) {
    const char* texts[] = {
        R"({"Kriging":"Ordinary"})",
        R"({"Kriging":{"Simple":{"mean":2.5}}})",
        R"({"Kriging":{"Indicator":{"threshold":1.0}}})",
        R"({"Universal":2})",
        R"({"ExternalDrift":{"degree":0,"drift":["depth","elev"]}})",
        R"({"Factorial":{"nugget":true,"structures":[0,2]}})",
        R"({"Block":{"size":[10.0,10.0,1.0],"disc":{"nx":4,"ny":4,"nz":1}}})",
        R"({"Bayesian":{"degree":1,"mean":[0.0,1.0],"var":[1.0,1.0]}})",
        R"({"InverseDistance":2.0})",
        R"("Nearest")",
        R"("MovingAverage")",
        R"("MovingMedian")",
        R"({"LocalLeastSquares":1})",
    };
    // The texts are in canonical form, which makes a single string comparison cover both
    // directions.
    for (const char* t : texts) EXPECT_EQ(method_text(deserialize_method(json::parse(t))), t);
    // An integer is accepted where a real number is expected, and comes out with a decimal point.
    EXPECT_EQ(method_text(deserialize_method(json::parse(R"({"InverseDistance":2})"))), R"({"InverseDistance":2.0})");
    // The map form with null is accepted on reading, although the writer produces the bare name.
    EXPECT_EQ(deserialize_method(json::parse(R"({"Nearest":null})")).tag, Method::Tag::Nearest);
    EXPECT_EQ(deserialize_kind(json::parse(R"({"Ordinary":null})")).tag, Kind::Tag::Ordinary);
}

// Methods with data refuse a bare name, and the wording depends on the kind of data: a single
// value asks for a newtype variant, named members for a struct variant. The kriging cases show
// that the inner kind is checked against its own list of names.
TEST(MethodForm, ReadingErrors) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"Nearest":1})", "invalid type: integer `1`, expected unit variant"},
        {R"("InverseDistance")", "invalid type: unit variant, expected newtype variant"},
        {R"("Kriging")", "invalid type: unit variant, expected newtype variant"},
        {R"("ordinary")",
         "unknown variant `ordinary`, expected one of `Kriging`, `Universal`, `ExternalDrift`, `Factorial`, `Block`, "
         "`Bayesian`, `InverseDistance`, `Nearest`, `MovingAverage`, `MovingMedian`, `LocalLeastSquares`"},
        {R"({"Block":{"size":[10.0,10.0],"disc":{"nx":2,"ny":2,"nz":2}}})", "invalid length 2, expected a tuple of size 3 in field `size`"},
        {R"({"Bayesian":{"degree":1,"mean":[0.0,0.0]}})", "missing field `var`"},
        {R"({"Factorial":[true,[0]]})", "invalid type: sequence, expected struct variant"},
        {R"("Factorial")", "invalid type: unit variant, expected struct variant"},
        {R"({"Kriging":"Simple"})", "invalid type: unit variant, expected struct variant"},
        {R"({"Kriging":"Universal"})", "unknown variant `Universal`, expected one of `Ordinary`, `Simple`, `Indicator`"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
    };
    // Errors inside a method name the member, such as size, without the method in front of it.
    for (const Case& c : cases)
        EXPECT_EQ(read_error([&] { deserialize_method(json::parse(c.text)); }), c.message) << c.text;
}

// Writes an estimator with few members set, reads it back, and then checks which members may be
// absent in the object and array forms.
TEST(EstimatorForm, DefaultsAndErrors) {
    EstimatorParams p;
    p.method.tag = Method::Tag::Nearest;
    // A soft distance of 5.0 with no pairs is written as {"all":5.0}.
    p.search.push_back(SearchRepr{plain_search(100), std::string("m"), LabelledSoft{5.0, {}}});
    p.units[0] = "g/t";
    std::string out;
    json::Writer w(out);
    // The writer of the fields adds no braces, so the test opens and closes the object itself.
    w.begin_object();
    serialize_estimator_fields(p, w);
    w.end_object();
    // The domains are unset and have no key in the expected text, while the unset variogram
    // appears as null and the drift data as an empty array.
    EXPECT_EQ(out, std::string(R"({"method":"Nearest","variogram":null,"search":[)") +
                       R"({"min_samples":1,"max_samples":16,"radius":100.0,"max_per_hole":null,"octant":false,)"
                       R"("anisotropy":null,"high_grade":null,"soft":{"all":5.0},"length_unit":"m"}],)"
                       R"("drift_data":[],"units":["g/t",null,null]})");
    EstimatorParams back = deserialize_estimator(json::parse(out));
    EXPECT_EQ(back.method, p.method);
    EXPECT_EQ(back.units, p.units);
    EXPECT_FALSE(back.variogram);
    EXPECT_FALSE(back.domains);

    // Non-finite drift values survive a round trip.
    p.drift_data = {{1.0, std::numeric_limits<double>::quiet_NaN()}};
    // The same string is used again, so the first text has to go before a new Writer starts on it.
    out.clear();
    json::Writer w2(out);
    w2.begin_object();
    serialize_estimator_fields(p, w2);
    w2.end_object();
    // NaN is unequal to itself, so the value is tested with isnan and not by comparison.
    EXPECT_TRUE(std::isnan(deserialize_estimator(json::parse(out)).drift_data[0][1]));

    // The cases separate a units list that is too short, too long or null, each with its own
    // message, and arrays that end before the search.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"method":"Nearest","search":[],"units":["a","b"]})", "invalid length 2, expected a tuple of size 3 in field `units`"},
        {R"({"method":"Nearest","search":[],"units":["a","b",null,null]})",
         "invalid length 4, expected fewer elements in array in field `units`"},
        {R"({"method":"Nearest","search":[],"units":null})", "invalid type: null, expected a tuple of size 3 in field `units`"},
        {R"({"variogram":null})", "missing field `method`"},
        {R"(["Nearest",null])", "invalid length 2, expected struct Estimator with 6 elements"},
        // The variogram is written as null, never left out, so its element cannot be cut off.
        {R"(["Nearest"])", "invalid length 1, expected struct Estimator with 6 elements"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_error([&] { deserialize_estimator(json::parse(c.text)); }), c.message) << c.text;
    // Three elements are the shortest accepted array: the domains, drift data and units behind
    // them are optional and stay empty.
    EstimatorParams arr = deserialize_estimator(json::parse(R"(["Nearest",null,[]])"));
    EXPECT_TRUE(arr.drift_data.empty());
    EXPECT_FALSE(arr.units[2]);
}

// Contrasts with the estimator: the variogram and degree are required, and the unit may be left
// off the end of the array.
TEST(DualForm, ArrayFormAndDegree) {
    // A valid variogram text that the first two checks embed, so the outcome depends on the degree
    // and not on the variogram.
    const char* vario = R"({"nugget":0.1,"structures":[{"model":"Spherical","sill":1.0,"range":50.0}],"anisotropy":null})";
    DualParams p = deserialize_dual(json::parse(std::string("[") + vario + ",2]"));
    EXPECT_EQ(p.degree, 2u);
    EXPECT_FALSE(p.unit);
    EXPECT_EQ(read_error([&] { deserialize_dual(json::parse(std::string(R"({"degree":-1,"variogram":)") + vario + "}")); }),
              "invalid value: integer `-1`, expected usize in field `degree`");
    // An estimator accepts a null variogram, but here the null reaches the variogram reader and is
    // refused with the field name added.
    EXPECT_EQ(read_error([&] { deserialize_dual(json::parse(R"({"variogram":null,"degree":1})")); }),
              "invalid type: null, expected struct Variogram in field `variogram`");
}

}  // namespace
}  // namespace orvanta::estimation::persist
