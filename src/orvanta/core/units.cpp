/*
 * Parses unit text into base dimensions with integer exponents and a factor to the base units, and
 * derives conversions, readable names, suggestions and quantities from that. parse_unit trims the
 * text, peels off a trailing `metal` and gives the rest, without white space, to a
 * recursive-descent parser; the internal failure types become CoreError there. Two units convert
 * only when their dimension lists are equal, so the lists are kept sorted and free of zero
 * exponents. The conversion factor is the quotient of the two unit factors, rounded to 15 digits.
 * Coordinates, quantities and the choice of a unit by median all rest on these same steps.
 */
#include "orvanta/core/units.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "orvanta/core/text.hpp"

namespace orvanta::core {
namespace {

using Kind = BaseDimension::Kind;

// Nesting (parentheses and trailing "metal") beyond this is refused as an unknown unit rather than
// recursing without bound.
constexpr int kMaxUnitDepth = 64;

// One base to the first power. `code` is filled in for currencies only, which makes USD and BRL
// different bases that do not convert into each other.
Dimension single(Kind kind, std::string code = {}) { return {DimensionTerm{{kind, std::move(code)}, 1}}; }

std::vector<UnitEntry> build_table() {
    // Masses are relative to the tonne and grades are plain fractions, so `g/t` is 0.000001. The
    // entry `oz/t` divides by the short ton: 0.0000311034768 / 0.90718474 is about 0.0000342857,
    // or 34.2857 g/t.
    const double oz = 0.0000311034768, lb = 0.00045359237, st = 0.90718474;
    const double deg = 3.141592653589793 / 180.0;
    std::vector<UnitEntry> t = {
        {"m", single(Kind::Length), 1},          {"mm", single(Kind::Length), 0.001},
        {"cm", single(Kind::Length), 0.01},      {"km", single(Kind::Length), 1000},
        {"ft", single(Kind::Length), 0.3048},    {"in", single(Kind::Length), 0.0254},
        {"yd", single(Kind::Length), 0.9144},    {"mi", single(Kind::Length), 1609.344},
        {"t", single(Kind::Mass), 1},            {"kt", single(Kind::Mass), 1000},
        {"Mt", single(Kind::Mass), 1000000},     {"g", single(Kind::Mass), 0.000001},
        {"mg", single(Kind::Mass), 0.000000001}, {"kg", single(Kind::Mass), 0.001},
        {"oz", single(Kind::Mass), oz},          {"ozt", single(Kind::Mass), oz},
        {"koz", single(Kind::Mass), 1000 * oz},  {"Moz", single(Kind::Mass), 1000000 * oz},
        {"lb", single(Kind::Mass), lb},          {"klb", single(Kind::Mass), 1000 * lb},
        {"Mlb", single(Kind::Mass), 1000000 * lb}, {"st", single(Kind::Mass), st},
        {"g/t", single(Kind::Grade), 0.000001},  {"ppm", single(Kind::Grade), 0.000001},
        {"ppb", single(Kind::Grade), 0.000000001}, {"%", single(Kind::Grade), 0.01},
        {"kg/t", single(Kind::Grade), 0.001},    {"oz/t", single(Kind::Grade), oz / st},
        {"lb/st", single(Kind::Grade), 0.0005},  {"rad", single(Kind::Angle), 1},
        {"deg", single(Kind::Angle), deg},       {"\u00b0", single(Kind::Angle), deg},
        {"ratio", {}, 1},                        {"ratio%", {}, 0.01},
    };
    for (const char* code : {"USD", "BRL", "EUR", "CAD", "AUD"}) {
        t.push_back({code, single(Kind::Currency, code), 1});
        t.push_back({std::string("k") + code, single(Kind::Currency, code), 1000});
        t.push_back({std::string("M") + code, single(Kind::Currency, code), 1000000});
    }
    // named() takes the first entry that fits, so longer names must come first. Were `oz` tried
    // before `oz/t`, the text would be read as ounces divided by `t`, the metric tonne, with
    // another factor. The stable sort keeps the listed order among equal lengths, which settles
    // ties between suggestions.
    std::stable_sort(t.begin(), t.end(),
                     [](const UnitEntry& a, const UnitEntry& b) { return a.name.size() > b.name.size(); });
    return t;
}

// The order of terms in a dimension. unit_kind_name looks at terms by position and depends on it.
bool base_less(const BaseDimension& a, const BaseDimension& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.code < b.code;
}

bool fits_i32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Exponent arithmetic that would leave 32 bits fails the parse.
struct ParseFailure {};

// `sign` is 1 for a product and -1 for a quotient. Exponents are added in 64 bits and then
// checked, so `m^3/m` gives length^2 and a sum beyond 32 bits fails the parse.
Dimension merge_dimensions(const Dimension& left, const Dimension& right, int sign) {
    Dimension out = left;
    for (const auto& term : right) {
        const std::int64_t add = static_cast<std::int64_t>(sign) * term.exponent;
        auto it = std::find_if(out.begin(), out.end(), [&](const DimensionTerm& t) { return t.base == term.base; });
        if (it != out.end()) {
            const std::int64_t sum = it->exponent + add;
            if (!fits_i32(sum)) throw ParseFailure{};
            it->exponent = static_cast<std::int32_t>(sum);
        } else {
            if (!fits_i32(add)) throw ParseFailure{};
            out.push_back({term.base, static_cast<std::int32_t>(add)});
        }
    }
    // Dropping zero exponents and sorting gives one form for each dimension, so `t*m` and `m*t`
    // compare equal term by term.
    std::erase_if(out, [](const DimensionTerm& t) { return t.exponent == 0; });
    std::sort(out.begin(), out.end(), [](const DimensionTerm& a, const DimensionTerm& b) { return base_less(a.base, b.base); });
    return out;
}

bool all_mass(const Dimension& d) {
    return std::all_of(d.begin(), d.end(), [](const DimensionTerm& t) { return t.base.kind == Kind::Mass; });
}

Dimension product_dimensions(const Dimension& left, const Dimension& right, int sign) {
    Dimension out = merge_dimensions(left, right, sign);
    // Mass over mass cancels to nothing but is meant as a grade, not as a plain ratio. So `mg/kg`
    // becomes a grade with factor 0.000000001 / 0.001 = 0.000001, the same as `ppm`, while `m/m`
    // stays dimensionless.
    if (out.empty() && !left.empty() && !right.empty() && all_mass(left) && all_mass(right))
        return single(Kind::Grade);
    return out;
}

class UnitParser {
public:
    UnitParser(std::string_view s, int depth) : s_(s), depth_(depth) {}

    Unit parse_all() {
        Unit u = product();
        // Text left over after a valid start, such as the bracket in `kg)`, makes the whole unit
        // fail.
        if (pos_ != s_.size()) throw ParseFailure{};
        return u;
    }

private:
    // Operators have equal rank and group from the left, so `USD/t*m` is (USD/t)*m. The middle dot
    // advances by 2 because it takes two bytes in UTF-8.
    Unit product() {
        Unit acc = factor();
        for (;;) {
            int sign = 0;
            if (starts_with("*")) pos_ += 1, sign = 1;
            else if (starts_with("\u00b7")) pos_ += 2, sign = 1;
            else if (starts_with("/")) pos_ += 1, sign = -1;
            else break;
            Unit rhs = factor();
            acc.dimension = product_dimensions(acc.dimension, rhs.dimension, sign);
            acc.factor = sign > 0 ? acc.factor * rhs.factor : acc.factor / rhs.factor;
        }
        return acc;
    }

    Unit factor() {
        Unit u;
        if (starts_with("(")) {
            // The count starts at the depth reached through `metal`, so both kinds of nesting
            // share one limit. It drops again at the closing bracket, so groups side by side do
            // not add up.
            if (++depth_ > kMaxUnitDepth) throw ParseFailure{};
            ++pos_;
            u = product();
            if (!starts_with(")")) throw ParseFailure{};
            ++pos_;
            --depth_;
        } else {
            u = named();
        }
        const std::int64_t n = exponent();
        // The power applies to each term and to the factor: `km2` becomes length^2 with factor
        // 1000^2 = 1000000. Power 0 removes the terms and leaves factor 1, a ratio.
        if (n != 1) {
            for (auto& t : u.dimension) {
                const std::int64_t e = static_cast<std::int64_t>(t.exponent) * n;
                if (!fits_i32(e)) throw ParseFailure{};
                t.exponent = static_cast<std::int32_t>(e);
            }
            std::erase_if(u.dimension, [](const DimensionTerm& t) { return t.exponent == 0; });
            u.factor = std::pow(u.factor, static_cast<double>(n));
        }
        return u;
    }

    Unit named() {
        const std::string_view rest = s_.substr(pos_);
        for (const auto& e : unit_table()) {
            if (!rest.starts_with(e.name)) continue;
            std::size_t p = e.name.size();
            if (p < rest.size()) {
                // The name must end where the word ends: `m` is refused in `metre` because `e`
                // follows, whereas in `m3` the digit is left for exponent(). The decoder moves the
                // local `p` only; pos_ advances by the name alone.
                const char32_t c = text::next_scalar(rest, p);
                if (c == U'%' || text::is_alphabetic(c)) continue;
            }
            pos_ += e.name.size();
            return Unit{e.dimension, e.factor};
        }
        throw ParseFailure{};
    }

    // Accepts a superscript 2 or 3, `^` with an optional minus, or bare digits, and gives 1 when
    // there is none of these. A minus needs the `^`: `m^-3` works, while `m-3` leaves `-3` unread
    // and fails.
    std::int64_t exponent() {
        if (starts_with("\u00b2")) return pos_ += 2, 2;
        if (starts_with("\u00b3")) return pos_ += 2, 3;
        bool negative = false;
        if (starts_with("^")) {
            ++pos_;
            if (starts_with("-")) ++pos_, negative = true;
            if (!digit_here()) throw ParseFailure{};
        } else if (!digit_here()) {
            return 1;
        }
        std::int64_t v = 0;
        while (digit_here()) {
            v = v * 10 + (s_[pos_++] - '0');
            // Checked at each digit, so `v` cannot overflow 64 bits. 2147483648 itself may pass,
            // because its negative fits 32 bits; as a positive value it fails the check after the
            // loop.
            if (v > 2147483648LL) throw ParseFailure{};
        }
        if (negative) v = -v;
        if (!fits_i32(v)) throw ParseFailure{};
        return v;
    }

    bool starts_with(std::string_view p) const { return s_.substr(pos_).starts_with(p); }
    bool digit_here() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

    // A view of the caller's text, which must outlive the parser; parse_unit_at holds it in
    // `compact`.
    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_;
};

struct MetalFailure {};

Unit parse_unit_at(std::string_view text, int depth) {
    const std::string_view trimmed = text::trim(text);
    // For `kg metal` the part before the suffix is parsed by itself and must come out as a plain
    // mass. `metal` alone leaves empty text, which fails as an unknown unit.
    if (trimmed.size() >= 5 && trimmed.ends_with("metal")) {
        if (depth + 1 > kMaxUnitDepth) throw ParseFailure{};
        Unit inner;
        try {
            inner = parse_unit_at(trimmed.substr(0, trimmed.size() - 5), depth + 1);
        } catch (const MetalFailure&) {
            // In `kg metal metal metal` the middle level already raises MetalFailure; turning it
            // into ParseFailure reports the whole text as an unknown unit.
            throw ParseFailure{};
        }
        if (inner.dimension != single(Kind::Mass)) throw MetalFailure{};
        // Metal is mass times grade. The two terms must stand in the order merge_dimensions sorts
        // to, because dimensions are compared by position.
        return Unit{{DimensionTerm{{Kind::Mass, {}}, 1}, DimensionTerm{{Kind::Grade, {}}, 1}}, inner.factor};
    }
    // Done after the `metal` test, so `g / t` reads the same as `g/t`.
    const std::string compact = text::remove_white_space(trimmed);
    return UnitParser(compact, depth).parse_all();
}

std::string pair_name(const DimensionTerm& t) {
    std::string name = base_dimension_name(t.base);
    if (t.exponent != 1) name += "^" + std::to_string(t.exponent);
    return name;
}

// Fifteen significant digits: scientific notation with 14 digits after the point, read back. The
// charconv routines ignore the process locale.
double round_15_digits(double v) {
    char buf[64];
    const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
    double out = v;
    std::from_chars(buf, written.ptr, out);
    return out;
}

}  // namespace

const std::vector<UnitEntry>& unit_table() {
    // Built on first use and then shared. Both its order and its entries are relied on, by named()
    // and by the suggestions.
    static const std::vector<UnitEntry> table = build_table();
    return table;
}

CoreError unknown_unit_error(std::string_view text) {
    const std::u32string s = text::to_scalars(text);
    const UnitEntry* best = nullptr;
    std::size_t best_distance = 0;
    for (const auto& e : unit_table()) {
        const std::u32string name = text::to_scalars(e.name);
        const std::size_t gap = s.size() > name.size() ? s.size() - name.size() : name.size() - s.size();
        if (gap > 2) continue;  // the distance is at least the length difference
        const std::size_t d = text::edit_distance(s, name);
        // The distance must also be smaller than the name's length, or short names would fit
        // anything: `x` is one edit from `m`, which is its full length, so `m` is not suggested.
        // On a tie the earlier entry stays.
        if (d <= 2 && d < name.size() && (best == nullptr || d < best_distance)) {
            best = &e;
            best_distance = d;
        }
    }
    std::string message = "unknown unit `" + std::string(text) + "`";
    if (best != nullptr) message += "; did you mean `" + best->name + "`?";
    return CoreError::units(std::move(message));
}

// ParseFailure and MetalFailure end here, and the error names the whole text as given, not the
// fragment that failed.
Unit parse_unit(std::string_view text) {
    try {
        Unit u = parse_unit_at(text, 0);
        // A power such as t^150 leaves the floating-point range; its conversions would be 0/0.
        if (!(std::isfinite(u.factor) && u.factor > 0))
            throw CoreError::units("unit `" + std::string(text) + "` is too large or too small to represent");
        return u;
    } catch (const ParseFailure&) {
        throw unknown_unit_error(text);
    } catch (const MetalFailure&) {
        throw CoreError::units("`metal` follows a mass unit, as in `kg metal`; got `" + std::string(text) + "`");
    }
}

std::string base_dimension_name(const BaseDimension& base) {
    switch (base.kind) {
        case Kind::Length: return "length";
        case Kind::Mass: return "mass";
        case Kind::Grade: return "grade";
        case Kind::Angle: return "angle";
        case Kind::Currency: return base.code;
    }
    return {};
}

// Used in error messages. An empty list is a ratio; lengths to the power 1 to 3, metal and density
// have names of their own; the rest is spelled out term by term, so `m^4` gives `length^4`.
std::string unit_kind_name(const Dimension& d) {
    if (d.empty()) return "ratio";
    if (d.size() == 1) {
        const auto& t = d[0];
        if (t.base.kind == Kind::Length && t.exponent >= 1 && t.exponent <= 3)
            return t.exponent == 1 ? "length" : t.exponent == 2 ? "area" : "volume";
        if (t.exponent == 1) return base_dimension_name(t.base);
    }
    if (d.size() == 2 && d[0].base.kind == Kind::Mass && d[0].exponent == 1 && d[1].base.kind == Kind::Grade &&
        d[1].exponent == 1)
        return "metal";
    if (d.size() == 2 && d[0].base.kind == Kind::Length && d[0].exponent == -3 && d[1].base.kind == Kind::Mass &&
        d[1].exponent == 1)
        return "density";
    std::string out;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (i > 0) out += "\u00b7";
        out += pair_name(d[i]);
    }
    return out;
}

double parsed_unit_conversion(const Unit& from, std::string_view from_text, const Unit& to, std::string_view to_text) {
    // The lists must match exactly. A grade and a ratio differ, so `%` does not convert to
    // `ratio%`.
    if (from.dimension != to.dimension)
        throw CoreError::units("cannot convert " + unit_kind_name(from.dimension) + " (" + std::string(from_text) +
                               ") to " + unit_kind_name(to.dimension) + " (" + std::string(to_text) + ")");
    const double factor = from.factor / to.factor;
    // Two finite factors can still have a quotient that overflows or falls to 0.
    if (!(std::isfinite(factor) && factor > 0))
        throw CoreError::units("cannot convert " + std::string(from_text) + " to " + std::string(to_text) +
                               ": the factor is beyond the floating-point range");
    // Removes the rounding error that dividing two inexact factors can leave in the last digits.
    // From `oz` to `g` the factor is 0.0000311034768 / 0.000001 = 31.1034768.
    return round_15_digits(factor);
}

double unit_conversion(std::string_view from, std::string_view to) {
    const Unit a = parse_unit(from);
    const Unit b = parse_unit(to);
    return parsed_unit_conversion(a, from, b, to);
}

// ---- Length units of coordinates ----

void parse_length_unit(std::string_view text) {
    const Unit u = parse_unit(text);
    // The exponent must be 1 as well, so `m^2` is refused and reported as an area.
    if (u.dimension != single(Kind::Length))
        throw CoreError::units("coordinates need a length unit such as m or ft, got " + unit_kind_name(u.dimension) +
                               " (" + std::string(text) + ")");
}

void check_same_length_unit(std::string_view label_a, const std::optional<std::string>& unit_a,
                            std::string_view label_b, const std::optional<std::string>& unit_b) {
    // A missing unit on either side passes; only two declared units with different text are an
    // error.
    if (unit_a && unit_b && *unit_a != *unit_b)
        throw CoreError::units(std::string(label_a) + " are in " + *unit_a + " and " + std::string(label_b) + " in " +
                               *unit_b + "; convert one with to_length_unit('" + *unit_a + "')");
}

LengthUnitConversion convert_length_unit_of_coordinates(const std::optional<std::string>& current_unit,
                                                        const std::optional<std::string>& current_crs,
                                                        std::string_view target_unit,
                                                        std::optional<std::string> target_crs) {
    parse_length_unit(target_unit);
    if (!current_unit) throw CoreError::units("declare the length unit of the coordinates before converting them");
    // The old CRS no longer describes the coordinates once their unit changes, so the caller must
    // name the new one. Without a current CRS, target_crs may stay empty and is returned as given.
    if (current_crs && !target_crs)
        throw CoreError::units("the coordinates are in CRS " + *current_crs + "; give their CRS in " +
                               std::string(target_unit) + " as crs=");
    // A current unit that is not a length fails here, since the target is already known to be one.
    const double factor = unit_conversion(*current_unit, target_unit);
    return {factor, std::move(target_crs), unit_as_read(target_unit)};
}

// Trims the ends only, so the space inside `kg metal` is kept.
std::string unit_as_read(std::string_view text) { return std::string(text::trim(text)); }

// ---- Quantities ----

namespace {

bool units_is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal float syntax: sign, digits with at most one point (at least one digit), optional exponent.
bool is_decimal_number(std::string_view s) {
    std::size_t p = 0;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    // Counts digits on both sides of the point together, so `.5` and `5.` are numbers and a lone
    // `.` is not.
    std::size_t digits = 0;
    while (p < s.size() && units_is_ascii_digit(s[p])) ++p, ++digits;
    if (p < s.size() && s[p] == '.') {
        ++p;
        while (p < s.size() && units_is_ascii_digit(s[p])) ++p, ++digits;
    }
    if (digits == 0) return false;
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
        ++p;
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
        std::size_t exp_digits = 0;
        while (p < s.size() && units_is_ascii_digit(s[p])) ++p, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Everything must have been read: `1.2.3` stops at the second point and is refused.
    return p == s.size();
}

}  // namespace

Quantity parse_quantity(std::string_view input) {
    const std::string_view s = text::trim(input);
    std::size_t end = 0;
    while (end < s.size()) {
        const char c = s[end];
        const bool digit_or_point = (c >= '0' && c <= '9') || c == '.';
        // A sign belongs to the number only at the start or directly after an exponent letter.
        const bool sign = (c == '+' || c == '-') && (end == 0 || s[end - 1] == 'e' || s[end - 1] == 'E');
        // An `e` belongs to the number only when a sign or digit follows. So `5EUR/t` splits into
        // 5 and `EUR/t`, and `1e3t` into 1e3 and `t`.
        const bool exponent = (c == 'e' || c == 'E') && end + 1 < s.size() &&
                              (s[end + 1] == '+' || s[end + 1] == '-' || (s[end + 1] >= '0' && s[end + 1] <= '9'));
        if (!(digit_or_point || sign || exponent)) break;
        ++end;
    }
    const std::string number(s.substr(0, end));
    if (!is_decimal_number(number))
        throw CoreError::units("`" + std::string(s) + "` is not a number followed by a unit");
    // A fixed "C" locale keeps the point as decimal separator whatever locale the process has set.
    // It is created once and kept.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const double value = strtod_l(number.c_str(), nullptr, c_locale);
    const std::string_view rest = text::trim(s.substr(end));
    if (rest.empty()) throw CoreError::units("`" + std::string(s) + "` has no unit");
    // Only checks that the unit is known; the returned quantity keeps the unit's text as written.
    parse_unit(rest);
    return {value, std::string(rest)};
}

// Each set runs from small to large, the order choose_unit_by_median needs. Grades other than
// these three spellings, such as `g/t` or `ppm`, get the gram series.
std::array<std::string, 3> metal_units_for_grade(std::string_view grade_unit) {
    const std::string_view g = text::trim(grade_unit);
    if (g == "oz/t") return {"oz metal", "koz metal", "Moz metal"};
    if (g == "lb/st") return {"lb metal", "klb metal", "Mlb metal"};
    if (g == "%") return {"kg metal", "t metal", "kt metal"};
    return {"g metal", "kg metal", "t metal"};
}

// Takes the last candidate in which the median is at least 1, so candidates must be non-empty and
// ascending. A median of 2500000 `g metal` is 2500 in `kg metal` and 2.5 in `t metal`, so `t
// metal` wins; 500 stays in `g metal`. An empty input counts as median 0 and gives the first
// candidate.
ChosenUnit choose_unit_by_median(std::span<const double> values, std::string_view source_unit,
                                 std::span<const std::string> candidates) {
    double median = 0.0;
    if (!values.empty()) {
        std::vector<double> sorted(values.begin(), values.end());
        const std::size_t mid = sorted.size() / 2;
        // IEEE total order: compare the bit patterns with negative values flipped.
        auto key = [](double v) {
            std::int64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            // For a negative value the shifted sign yields 63 one bits, which flip all but the
            // sign bit, so larger magnitudes sort lower. The keys order NaN too, which `<` on
            // doubles does not, and nth_element needs a consistent order.
            return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
        };
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end(),
                         [&](double a, double b) { return key(a) < key(b); });
        // With an even count this is the upper of the two middle values, not their mean.
        median = sorted[mid];
    }
    ChosenUnit chosen{candidates[0], unit_conversion(source_unit, candidates[0])};
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const double f = unit_conversion(source_unit, candidates[i]);
        if (median * f >= 1.0) chosen = {candidates[i], f};
    }
    return chosen;
}

std::optional<std::string> suggest_closest_column(std::string_view name, std::span<const std::string> columns) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const auto& column : columns) {
        const std::size_t chars = text::to_scalars(column).size();
        const std::size_t d = text::lowercase_edit_distance(name, column);
        // Allows one edit per three characters of the column name and at least one: 1 for `grade`,
        // 2 for `grade_au`. The distance must stay below the name's length, and a tie keeps the
        // earlier column. Case does not count.
        if (d <= std::max<std::size_t>(1, chars / 3) && d < chars && (!best || d < best_distance)) {
            best = column;
            best_distance = d;
        }
    }
    return best;
}

void realization_column_units(std::uint64_t first, std::uint64_t last, std::string_view unit,
                              std::vector<std::pair<std::string, std::string>>& out) {
    // `last` is excluded: 0 and 2 append realization_0 and realization_1 behind what `out` already
    // holds.
    for (std::uint64_t i = first; i < last; ++i) out.emplace_back("realization_" + std::to_string(i), std::string(unit));
}

}  // namespace orvanta::core
