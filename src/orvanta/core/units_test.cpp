/*
 * Pins the behaviour of unit parsing, conversion, length-unit checks, quantities and unit choice,
 * along with the column-name helpers. Most tests run a local table of inputs and expected results
 * through one function and print the input when a row fails, so a new case is usually one more
 * row. Failures are compared as complete message texts through `error_of`, which makes the
 * wording, the backquoted input and the suggestion part of what callers may rely on. Conversion
 * factors are checked both against constants written here and against a fixture file. The tests
 * share no state and can run in any order.
 */
#include "orvanta/core/units.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "orvanta/core/test_data.hpp"
#include "orvanta/core/test_util.hpp"
#include "orvanta/core/text.hpp"

namespace orvanta::core {
namespace {

using testing::error_of;

// Search order matters because one name can begin another: `ratio%` has to be tried before
// `ratio`, or the percent sign would be left over.
TEST(UnitTable, HasFortyNineRowsInSearchOrder) {
    const auto& t = unit_table();
    ASSERT_EQ(t.size(), 49u);
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i - 1].name.size(), t[i].name.size());
    EXPECT_EQ(t.front().name, "ratio%");
    // Stable among equal lengths: "mg" before "kg", "deg" before the two-byte degree sign.
    auto pos = [&](const std::string& n) {
        return std::find_if(t.begin(), t.end(), [&](const UnitEntry& e) { return e.name == n; }) - t.begin();
    };
    EXPECT_LT(pos("mg"), pos("kg"));
    // Length alone decides this pair: `deg` has three bytes and the degree sign two in UTF-8.
    EXPECT_LT(pos("deg"), pos("\u00b0"));
}

// Factors lead to base units, with mass in tonnes: `kg/t` is 0.001 t over 1 t, hence 0.001, and
// `km3` is 1000 cubed, hence 1e9. Mass over mass stays a grade (`t/t`), while length over length
// cancels to a ratio (`m/m`). Mass times grade gives metal, so `ppm*t` has the same kind as `kg
// metal`.
TEST(ParseUnit, KindsAndFactors) {
    const struct {
        const char* text;
        const char* kind;
        double factor;
    } cases[] = {
        {"kg/t", "grade", 0.001},
        {"kg / t", "grade", 0.001},
        {"kg/ t", "grade", 0.001},
        {"mg/kg", "grade", 0.000001},
        {"t/t", "grade", 1},
        {"m/m", "ratio", 1},
        {"m2", "area", 1},
        {"m^2", "area", 1},
        {"m\u00b2", "area", 1},
        {"(m)^2", "area", 1},
        {"m^-1", "length^-1", 1},
        {"(m\u00b2)\u00b3", "length^6", 1},
        {"m^0", "ratio", 1},
        {"km3", "volume", 1e9},
        {"kg metal", "metal", 0.001},
        {"kgmetal", "metal", 0.001},
        {"kg   metal", "metal", 0.001},
        {"t*g/t", "metal", 0.000001},
        {"ppm*t", "metal", 0.000001},
        {"USD/t", "mass^-1\u00b7USD", 1},
        {"kg/m3", "density", 0.001},
        {"ozt", "mass", 0.0000311034768},
        {"ratio%", "ratio", 0.01},
        {"kUSD", "USD", 1000},
        {"  deg ", "angle", 0.017453292519943295},
        {"t\u00b7m", "length\u00b7mass", 1},
        {"m/s", "", 0},
    };
    for (const auto& c : cases) {
        if (c.kind[0] == '\0') continue;
        const Unit u = parse_unit(c.text);
        EXPECT_EQ(unit_kind_name(u.dimension), c.kind) << c.text;
        // The tolerance is relative because the factors span many magnitudes; a fixed one would be
        // too loose for `t*g/t` or too strict for `km3`.
        EXPECT_NEAR(u.factor, c.factor, std::abs(c.factor) * 1e-15) << c.text;
    }
}

TEST(ParseUnit, ErrorTexts) {
    // Nesting this deep would exhaust the stack of a parser that recursed for each parenthesis
    // without a limit.
    const std::string deep(100000, '(');
    // The exponent rows sit at the edges of a 32-bit signed integer. 2147483648 is one above the
    // maximum, and negating -2147483648 gives that same value. 65536 times 65536 is 2^32, which
    // would wrap to 0 and pass for a ratio. 2147483647 plus the 1 of the second `m` is again one
    // too many. `km^103` has valid exponents but a factor of 1e309, above the largest double.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "unknown unit ``"},
        {"   ", "unknown unit `   `"},
        {"metal", "unknown unit `metal`"},
        {"m-2", "unknown unit `m-2`"},
        {"m^", "unknown unit `m^`; did you mean `mm`?"},
        {"m^+2", "unknown unit `m^+2`"},
        {"m^2^3", "unknown unit `m^2^3`"},
        {"g/t metal", "`metal` follows a mass unit, as in `kg metal`; got `g/t metal`"},
        {"t^2 metal", "`metal` follows a mass unit, as in `kg metal`; got `t^2 metal`"},
        {"kg Metal", "unknown unit `kg Metal`"},
        {"Kg", "unknown unit `Kg`; did you mean `mg`?"},
        {"kgg", "unknown unit `kgg`; did you mean `kg`?"},
        {"l", "unknown unit `l`; did you mean `lb`?"},
        {"x", "unknown unit `x`"},
        {"tonne", "unknown unit `tonne`"},
        {"metres", "unknown unit `metres`"},
        {"(m", "unknown unit `(m`; did you mean `mm`?"},
        // Depth, exponent range and exponent arithmetic are refused, never crash or wrap.
        {deep, "unknown unit `" + deep + "`"},
        {"m^2147483648", "unknown unit `m^2147483648`"},
        {"(m^-2147483648)^-1", "unknown unit `(m^-2147483648)^-1`"},
        {"(m^65536)^65536", "unknown unit `(m^65536)^65536`"},
        {"m^2147483647*m", "unknown unit `m^2147483647*m`"},
        // Powers whose size leaves the floating-point range.
        {"kg/t150", "unit `kg/t150` is too large or too small to represent"},
        {"km^103", "unit `km^103` is too large or too small to represent"},
    };
    // Cutting the label to 30 bytes keeps the 100000-parenthesis input from flooding the failure
    // output.
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_unit(c.text); }), c.message) << c.text.substr(0, 30);
    std::string metals;
    for (int i = 0; i < 20000; ++i) metals += "metal";
    // One `metal` after a mass is valid, but a long run of them is refused as a whole, with the
    // full text in the message.
    EXPECT_EQ(error_of([&] { parse_unit("kg" + metals); }), "unknown unit `kg" + metals + "`");
}

// Exact equality works because results are rounded to 15 significant digits: 1 / 0.3048 becomes
// 3.28083989501312. The `oz/t` row equals 31.1034768 g over 0.90718474 t, so the `t` in that name
// counts as the short ton `st`, not the tonne.
TEST(UnitConversion, FactorsAndMismatches) {
    const struct {
        const char* from;
        const char* to;
        double factor;
    } cases[] = {
        {"ft", "m", 0.3048},
        {"m", "ft", 3.28083989501312},
        {"g/cm3", "t/m3", 1},
        {"oz/t", "g/t", 34.2857142857143},
        {"%", "g/t", 10000},
        {"deg", "rad", 0.0174532925199433},
        {"mg", "Mt", 1e-15},
        {"kUSD", "USD", 1000},
        {"t*g/t", "g metal", 1},
        // Published exact definitions.
        {"ft", "mm", 304.8},
        {"oz", "g", 31.1034768},
        {"lb", "kg", 0.45359237},
        {"st", "kg", 907.18474},
        {"st", "lb", 2000},
        {"Moz", "t", 31.1034768},
    };
    for (const auto& c : cases) EXPECT_EQ(unit_conversion(c.from, c.to), c.factor) << c.from << " " << c.to;
    EXPECT_EQ(error_of([] { unit_conversion("USD", "EUR"); }), "cannot convert USD (USD) to EUR (EUR)");
    EXPECT_EQ(error_of([] { unit_conversion("ratio", "%"); }), "cannot convert ratio (ratio) to grade (%)");
    EXPECT_EQ(error_of([] { unit_conversion("kg", "m"); }), "cannot convert mass (kg) to length (m)");
    // With two bad texts, the source unit is the one reported.
    EXPECT_EQ(error_of([] { unit_conversion("kgg", "Kg"); }), "unknown unit `kgg`; did you mean `kg`?");
    // The range limit applies to the resulting factor. `km^100` and `mm^100` each parse, at 1e300
    // and 1e-300, but their quotient of 1e600 does not fit a double.
    EXPECT_EQ(unit_conversion("km^100", "m^100"), 1e300);
    EXPECT_EQ(error_of([] { unit_conversion("km^100", "mm^100"); }),
              "cannot convert km^100 to mm^100: the factor is beyond the floating-point range");
}

// Every pair of same-kind table units against pint (tests/tools/make_core_fixtures.py).
TEST(UnitConversion, AgreesWithPint) {
    const auto rows = testing::read_csv("core/unit_factors_pint.csv");
    // Stops a missing or truncated fixture from passing through a loop that checks little or
    // nothing.
    ASSERT_GT(rows.size(), 300u);
    for (const auto& r : rows) {
        // Columns 1 and 2 hold the source and target units, column 3 the expected factor.
        const double want = std::strtod(r[3].c_str(), nullptr);
        const double got = unit_conversion(r[1], r[2]);
        // Rounding to 15 digits alone can move a factor by up to 5e-15 of its value, so the bound
        // has to be wider than that.
        EXPECT_LE(std::abs(got - want), 1e-14 * std::abs(want)) << r[1] << " -> " << r[2];
    }
}

TEST(LengthUnits, ParseCheckAndConvert) {
    // Acceptance goes by dimension and not by spelling, so `(m)` and `m^1` count as plain lengths.
    for (const char* ok : {"m", "ft", "km", "(m)", "m^1"}) EXPECT_NO_THROW(parse_length_unit(ok));
    EXPECT_EQ(error_of([] { parse_length_unit("m2"); }), "coordinates need a length unit such as m or ft, got area (m2)");
    EXPECT_EQ(error_of([] { parse_length_unit("deg"); }),
              "coordinates need a length unit such as m or ft, got angle (deg)");
    EXPECT_EQ(error_of([] { parse_length_unit("metres"); }), "unknown unit `metres`");

    using U = std::optional<std::string>;
    // An undeclared unit on one side is not a mismatch.
    EXPECT_NO_THROW(check_same_length_unit("samples", U("m"), "blocks", std::nullopt));
    EXPECT_NO_THROW(check_same_length_unit("samples", U("m"), "blocks", U("m")));
    EXPECT_EQ(error_of([] { check_same_length_unit("samples", U("ft"), "targets", U("m")); }),
              "samples are in ft and targets in m; convert one with to_length_unit('ft')");
    // This check compares the unit texts, so `m` and `(m)` differ here although both parse to the
    // same length.
    EXPECT_EQ(error_of([] { check_same_length_unit("a", U("m"), "b", U("(m)")); }),
              "a are in m and b in (m); convert one with to_length_unit('m')");

    const auto plain = convert_length_unit_of_coordinates(U("ft"), std::nullopt, "m", std::nullopt);
    EXPECT_EQ(plain.factor, 0.3048);
    EXPECT_FALSE(plain.crs);
    EXPECT_EQ(error_of([] { convert_length_unit_of_coordinates(std::nullopt, U("EPSG:32719"), "m", U("x")); }),
              "declare the length unit of the coordinates before converting them");
    // Scaled coordinates no longer fit the CRS they were declared in, so a conversion with a
    // current CRS needs the caller to name the new one.
    EXPECT_EQ(error_of([] { convert_length_unit_of_coordinates(U("m"), U("EPSG:32719"), "ft", std::nullopt); }),
              "the coordinates are in CRS EPSG:32719; give their CRS in ft as crs=");
    const auto with_crs = convert_length_unit_of_coordinates(U("m"), U("EPSG:32719"), "ft", U("local ft"));
    EXPECT_EQ(with_crs.crs, U("local ft"));
    EXPECT_EQ(with_crs.factor, 3.28083989501312);
    // The target unit is checked before the missing current unit, which is why the message is
    // about `kg`.
    EXPECT_EQ(error_of([] { convert_length_unit_of_coordinates(std::nullopt, std::nullopt, "kg", std::nullopt); }),
              "coordinates need a length unit such as m or ft, got mass (kg)");
    EXPECT_EQ(error_of([] { convert_length_unit_of_coordinates(U("kg"), std::nullopt, "m", std::nullopt); }),
              "cannot convert mass (kg) to length (m)");
}

TEST(Quantity, ParsesNumberAndUnit) {
    const struct {
        const char* text;
        double value;
        const char* unit;
    } ok[] = {
        {"150 ft", 150, "ft"}, {"150ft", 150, "ft"}, {"  0.01  g/t ", 0.01, "g/t"},
        {"-2.5e-3 m", -0.0025, "m"}, {".5 m", 0.5, "m"}, {"5. m", 5, "m"}, {"+3E+2 kg / t", 300, "kg / t"},
    };
    for (const auto& c : ok) {
        const Quantity q = parse_quantity(c.text);
        EXPECT_EQ(q.value, c.value) << c.text;
        EXPECT_EQ(q.unit, c.unit) << c.text;
    }
    // Overflow reads as infinity; consumers needing a finite value check it.
    EXPECT_EQ(parse_quantity("1e400 m").value, INFINITY);
    // Range overflow keeps its sign, and the underflow below reads as zero; neither is an error.
    EXPECT_EQ(parse_quantity("-1e400 m").value, -INFINITY);
    EXPECT_EQ(parse_quantity("1e-400 m").value, 0.0);
    // In `1e m` the `e` has no digits after it, so the number ends at 1 and `e m` is taken as the
    // unit. Messages quote the trimmed text, as the `- m` row shows.
    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"1e m", "unknown unit `e m`; did you mean `ppm`?"},
        {"150", "`150` has no unit"},
        {"ft", "`ft` is not a number followed by a unit"},
        {"nan m", "`nan m` is not a number followed by a unit"},
        {"1.2.3 m", "`1.2.3 m` is not a number followed by a unit"},
        {" - m", "`- m` is not a number followed by a unit"},
        {"150 feet", "unknown unit `feet`"},
    };
    for (const auto& c : bad) EXPECT_EQ(error_of([&] { parse_quantity(c.text); }), c.message) << c.text;
}

TEST(UnitChoice, MetalUnitsAndMedian) {
    using A = std::array<std::string, 3>;
    EXPECT_EQ(metal_units_for_grade(" % "), (A{"kg metal", "t metal", "kt metal"}));
    EXPECT_EQ(metal_units_for_grade("oz / t"), (A{"g metal", "kg metal", "t metal"}));
    // Inner spaces matter here: `oz/t` selects the ounce series, while `oz / t` above gets the
    // gram series. Outer blanks, as in ` % `, do not.
    EXPECT_EQ(metal_units_for_grade("oz/t"), (A{"oz metal", "koz metal", "Moz metal"}));
    EXPECT_EQ(metal_units_for_grade("lb/st"), (A{"lb metal", "klb metal", "Mlb metal"}));

    const std::vector<std::string> tonnes{"t", "kt", "Mt"};
    const std::vector<double> v{3000, 500, 2000};
    // Sorted, the values are 500, 2000 and 3000. The median of 2000 t is 2 kt but only 0.002 Mt,
    // so `kt` is the largest candidate that reaches 1.
    const auto kt = choose_unit_by_median(v, "t", tonnes);
    EXPECT_EQ(kt.unit, "kt");
    EXPECT_EQ(kt.factor, 0.001);
    // Below 1 in every candidate, so the first one is used; an empty list and a NaN median end the
    // same way.
    EXPECT_EQ(choose_unit_by_median(std::vector<double>{0.2}, "t", tonnes).unit, "t");
    EXPECT_EQ(choose_unit_by_median({}, "t", tonnes).unit, "t");
    // Upper middle of an even count; NaN sorts last in total order.
    EXPECT_EQ(choose_unit_by_median(std::vector<double>{1, 2e6, NAN, 5e3}, "t", tonnes).unit, "Mt");
    EXPECT_EQ(choose_unit_by_median(std::vector<double>{NAN}, "t", tonnes).unit, "t");
    // A candidate of another dimension is an error, even with a usable one before it.
    EXPECT_EQ(error_of([&] { choose_unit_by_median(v, "t", std::vector<std::string>{"t", "m"}); }),
              "cannot convert mass (t) to length (m)");
}

TEST(ColumnNames, SuggestionAndRealizationLabels) {
    const std::vector<std::string> a{"Grade", "tonnage"}, b{"Au", "Cu"}, c{"gold_ppm", "au_ppm"};
    EXPECT_EQ(suggest_closest_column("grade", a), std::optional<std::string>("Grade"));
    EXPECT_EQ(suggest_closest_column("xyz", b), std::nullopt);
    // Case is ignored in the comparison, yet the column is returned as spelled in the list.
    EXPECT_EQ(suggest_closest_column("AU_PPM", c), std::optional<std::string>("au_ppm"));
    EXPECT_EQ(suggest_closest_column("cu", b), std::optional<std::string>("Cu"));
    // Full lower-casing, as Python's str.lower: one capital may become two characters, and a final
    // sigma takes its final form.
    EXPECT_EQ(text::lowercase_edit_distance("Grade", "grade"), 0u);
    // Once lower-cased, the four characters of `_ppm` are the whole difference.
    EXPECT_EQ(text::lowercase_edit_distance("AU", "Au_ppm"), 4u);
    EXPECT_EQ(text::lowercase_edit_distance("\u0130d", "i\u0307d"), 0u);
    EXPECT_EQ(text::lowercase_edit_distance("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"), 0u);
    EXPECT_EQ(text::edit_distance("flaw", "lawn"), 2u);
    // Distance counts characters, not bytes: this text has three characters in five UTF-8 bytes.
    EXPECT_EQ(text::edit_distance("", "\u00e9t\u00e9"), 3u);
    std::vector<std::pair<std::string, std::string>> out;
    // The end index is exclusive, so 3 to 6 yields labels 3, 4 and 5.
    realization_column_units(3, 6, "g/t", out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (std::pair<std::string, std::string>{"realization_3", "g/t"}));
    EXPECT_EQ(out[2].first, "realization_5");
}

}  // namespace
}  // namespace orvanta::core
