/*
 * Converts columnar arrays from one type to another and renders single values as text. `cast`
 * chooses a route from the pair of types: numbers pass through `Number` and `store_number`, text
 * is parsed into the same form, temporal values go through nanoseconds, and dictionaries, lists
 * and structs are unpacked and sent back into `cast`. `value_text` recurses through `nested_text`
 * and `scalar_text`, and the conversion to text uses those two as well. With `options.safe` set, a
 * value that does not fit its target becomes null; otherwise it throws an `ArrowError`.
 */
#include "orvanta/columnar/cast.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"

namespace orvanta::columnar {

namespace {

using i128 = __int128;

// Marked noreturn so that callers, such as the end of `cast`, need no return value after it.
[[noreturn]] void unsupported(const DataType& from, const DataType& to) {
    throw ArrowError(ArrowError::Kind::Cast,
                     "Casting from " + from.to_string() + " to " + to.to_string() + " not supported");
}

// Copies the bytes instead of dereferencing a cast pointer, so p needs no particular alignment for
// T.
template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

std::string i128_text(i128 v) {
    // The loop below produces no digits for 0, so zero is answered here.
    if (v == 0) return "0";
    const bool neg = v < 0;
    // Work on the magnitude as unsigned so that the smallest value has one too.
    unsigned __int128 m = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string s;
    // Digits come out lowest first, which is why the sign is appended last and the string is
    // returned reversed.
    while (m) {
        s.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    }
    if (neg) s.push_back('-');
    return {s.rbegin(), s.rend()};
}

// Reads 32 bytes as four 64-bit words, lowest first, and returns the digits of the magnitude. The
// sign goes out through `negative`, for `place_point` to put in front.
std::string decimal256_digits(const std::uint8_t* p, bool& negative) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    negative = w[3] >> 63;
    if (negative) {
        unsigned carry = 1;
        for (auto& x : w) {
            // Negates by inverting the words and adding one. The carry moves on only while a word
            // wraps to 0: for -1 the lowest word becomes 1, the carry stops, and the other words
            // become 0.
            x = ~x + carry;
            carry = carry && x == 0;
        }
    }
    std::string s;
    auto nonzero = [&] { return w[0] | w[1] | w[2] | w[3]; };
    // Long division by 10 from the top word down; the remainder of each full pass is the next
    // digit, lowest first.
    while (nonzero()) {
        unsigned __int128 rem = 0;
        for (int k = 3; k >= 0; --k) {
            // The remainder is below 10, so the quotient of this 128-bit value always fits back
            // into 64 bits.
            unsigned __int128 cur = (rem << 64) | w[k];
            w[k] = static_cast<std::uint64_t>(cur / 10);
            rem = cur % 10;
        }
        s.push_back(static_cast<char>('0' + static_cast<int>(rem)));
    }
    if (s.empty()) s = "0";
    return {s.rbegin(), s.rend()};
}

// Expects digits without a sign. With scale 2, "5" is padded to "005" and becomes "0.05"; with
// scale -2, "12" becomes "1200", while "0" gets no extra zeros.
std::string place_point(std::string digits, bool negative, std::int32_t scale) {
    if (scale <= 0) {
        if (digits != "0") digits.append(static_cast<std::size_t>(-scale), '0');
    } else {
        if (digits.size() <= static_cast<std::size_t>(scale))
            digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
    }
    return negative ? "-" + digits : digits;
}

// Days since 1970-01-01 to the proleptic Gregorian calendar date.
std::string date_text(std::int64_t days) {
    // Counts from 1 March of year 0, so that a leap day is the last day of its year and month
    // lengths follow one formula. Day 0 gives z = 719468, era 4, day 135080 of the era, year 369
    // of the era and day 306 of that year, which ends as 1970-01-01.
    std::int64_t z = days + 719468;
    // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
    // down, so `doe` stays between 0 and 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are numbered from March as 0, so 10 and 11 are January and February.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began in the calendar year before.
    if (m <= 2) ++y;
    char buf[40];
    // Years outside 0 to 9999 carry a sign and at least four digits, such as +10000 or -0001.
    std::snprintf(buf, sizeof buf, y >= 0 && y <= 9999 ? "%04lld-%02lld-%02lld" : "%+05lld-%02lld-%02lld",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d));
    return buf;
}

std::int64_t units_per_second(TimeUnit u) {
    switch (u) {
        case TimeUnit::Second: return 1;
        case TimeUnit::Millisecond: return 1000;
        case TimeUnit::Microsecond: return 1000000;
        case TimeUnit::Nanosecond: return 1000000000;
    }
    return 1;
}

// Must agree with `units_per_second`: it is the number of zeros in that value, and so the width of
// a full fraction.
int unit_digits(TimeUnit u) {
    switch (u) {
        case TimeUnit::Second: return 0;
        case TimeUnit::Millisecond: return 3;
        case TimeUnit::Microsecond: return 6;
        case TimeUnit::Nanosecond: return 9;
    }
    return 0;
}

// Fraction in groups of three digits, left out when zero.
std::string fraction_text(std::int64_t frac, TimeUnit u) {
    if (frac == 0) return "";
    std::string s = std::to_string(frac);
    // Restores the leading zeros: 5 milliseconds becomes "005". The value must be non-negative and
    // below one second, otherwise the subtraction wraps around. Then 1500000 nanoseconds,
    // "001500000", loses one group of zeros and ends as ".001500".
    s.insert(0, static_cast<std::size_t>(unit_digits(u)) - s.size(), '0');
    while (s.size() > 3 && s.compare(s.size() - 3, 3, "000") == 0) s.resize(s.size() - 3);
    return "." + s;
}

std::string time_of_day_text(std::int64_t seconds_of_day, std::int64_t frac, TimeUnit u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds_of_day / 3600),
                  static_cast<long long>(seconds_of_day / 60 % 60), static_cast<long long>(seconds_of_day % 60));
    return buf + fraction_text(frac, u);
}

// C++ division rounds towards zero; this takes one off when there is a remainder and the signs
// differ, so -1 / 1000 gives -1 and not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// a - floor_div(a, b) * b for b > 0, without the product, which leaves the range near the int64 limits.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    // The remainder takes the sign of a, so a negative one is lifted by b: -1 with b = 1000 gives
    // 999.
    const std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// A fixed offset "+HH:MM" / "-HHMM" in seconds; UTC and other names give 0.
std::optional<std::int64_t> parse_offset(const std::string& tz) {
    if (tz.size() < 3 || (tz[0] != '+' && tz[0] != '-')) return std::nullopt;
    int h = 0, m = 0;
    if (std::sscanf(tz.c_str() + 1, "%2d:%2d", &h, &m) < 1 && std::sscanf(tz.c_str() + 1, "%2d%2d", &h, &m) < 1)
        return std::nullopt;
    const std::int64_t s = h * 3600 + m * 60;
    return tz[0] == '-' ? -s : s;
}

std::string timestamp_text(std::int64_t v, TimeUnit u, const std::optional<std::string>& tz) {
    const std::int64_t per = units_per_second(u);
    // Rounding down keeps the fraction positive before 1970: -1 millisecond is second -1 plus 999,
    // shown as 1969-12-31T23:59:59.999.
    std::int64_t secs = floor_div(v, per);
    const std::int64_t frac = floor_mod(v, per);
    std::string suffix;
    if (tz) {
        if (auto off = parse_offset(*tz)) {
            // The stored value counts from the UTC epoch, so the offset is added to show local
            // time: 0 with "+02:00" gives 1970-01-01T02:00:00+02:00. Without a time zone no suffix
            // is written.
            secs += *off;
            suffix = *tz;
        } else {
            // Named zones are shown as the UTC instant.
            suffix = "Z";
        }
    }
    const std::int64_t days = floor_div(secs, 86400);
    return date_text(days) + "T" + time_of_day_text(secs - days * 86400, frac, u) + suffix;
}

std::string float_text(double v) { return format_number(v, NumberForm::Decimal); }

std::string float32_text(float f) {
    // Shortest digits of the single-precision value, laid out by the shared number form.
    char buf[64];
    // Widening the float directly would expose digits it never had: 0.1f would read as
    // 0.10000000149011612. The shortest text "0.1" parsed back as a double prints as 0.1.
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    // NaN and infinity are taken from f itself, so neither depends on how the text was parsed
    // back.
    if (std::isnan(f)) d = std::numeric_limits<double>::quiet_NaN();
    return float_text(std::isinf(f) ? static_cast<double>(f) : d);
}

bool parse_double(std::string_view s, double& out) {
    // `from_chars` does not accept a leading plus, so it is removed first.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be used up: "1.5x" or a trailing space fails, and so does a number
    // outside the range of a double.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_int(std::string_view s, i128& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    // Signed 64 bits are tried first, then unsigned, which adds the values from 2^63 up to
    // 18446744073709551615. Longer integers return false.
    std::int64_t v;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
        out = v;
        return true;
    }
    std::uint64_t u;
    r = std::from_chars(s.data(), s.data() + s.size(), u);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
        out = u;
        return true;
    }
    return false;
}

bool parse_bool(std::string_view s, bool& out) {
    std::string l(s);
    // The cast to unsigned char is needed because `tolower` is undefined for negative values,
    // which bytes above 127 can be. Spaces are not trimmed, so " true" is rejected.
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "true" || l == "t" || l == "yes" || l == "y" || l == "on" || l == "1") {
        out = true;
        return true;
    }
    if (l == "false" || l == "f" || l == "no" || l == "n" || l == "off" || l == "0") {
        out = false;
        return true;
    }
    return false;
}

// n must lie between 0 and 38: 10^38 still fits into 127 bits, 10^39 does not. Callers that work
// from a scale check this beforehand.
i128 pow10_i128(int n) {
    i128 r = 1;
    for (int k = 0; k < n; ++k) r *= 10;
    return r;
}

// One source value in the most exact form available.
struct Number {
    // Says which fields count. Integers stay in `i` because a double holds only 53 bits exactly,
    // too few for large 64-bit values.
    enum Kind { Int, Float, Decimal } kind;
    i128 i = 0;     // Int, or Decimal unscaled
    double f = 0;   // Float
    int scale = 0;  // Decimal
};

// Row i is relative to the array, so raw buffer reads add the offset through k, while `bool_value`
// and `numeric_value` are given i itself. The caller checks for null first, as the bytes under a
// null row carry no meaning.
Number number_at(const Array& a, std::int64_t i) {
    const std::uint8_t* p = a.buffers[1].data();
    const std::int64_t k = a.offset + i;
    switch (a.type.id) {
        case TypeId::Boolean: return {Number::Int, a.bool_value(i) ? 1 : 0};
        case TypeId::Int8: return {Number::Int, load<std::int8_t>(p + k)};
        case TypeId::Int16: return {Number::Int, load<std::int16_t>(p + 2 * k)};
        case TypeId::Int32: return {Number::Int, load<std::int32_t>(p + 4 * k)};
        case TypeId::Int64: return {Number::Int, load<std::int64_t>(p + 8 * k)};
        case TypeId::UInt8: return {Number::Int, load<std::uint8_t>(p + k)};
        case TypeId::UInt16: return {Number::Int, load<std::uint16_t>(p + 2 * k)};
        case TypeId::UInt32: return {Number::Int, load<std::uint32_t>(p + 4 * k)};
        case TypeId::UInt64: return {Number::Int, load<std::uint64_t>(p + 8 * k)};
        case TypeId::Decimal128: return {Number::Decimal, load<i128>(p + 16 * k), 0, a.type.scale};
        // Floating types end here, and so does Decimal256, which `cast` lets through only for
        // floating targets.
        default: return {Number::Float, 0, numeric_value(a, i)};
    }
}

std::string number_text(const Number& n) {
    switch (n.kind) {
        case Number::Int: return i128_text(n.i);
        case Number::Decimal: {
            const bool neg = n.i < 0;
            std::string d = i128_text(n.i);
            // `place_point` adds the minus sign itself, after padding, so it must not be among the
            // digits.
            if (neg) d.erase(0, 1);
            return place_point(d, neg, n.scale);
        }
        case Number::Float: return float_text(n.f);
    }
    return "";
}

// 128-bit bounds hold both INT64_MIN and UINT64_MAX, so one comparison serves signed and unsigned
// targets. A false result also tells `store_number` that the target is not an integer type.
bool int_range(TypeId id, i128& lo, i128& hi) {
    switch (id) {
        case TypeId::Int8: lo = INT8_MIN, hi = INT8_MAX; return true;
        case TypeId::Int16: lo = INT16_MIN, hi = INT16_MAX; return true;
        case TypeId::Int32: lo = INT32_MIN, hi = INT32_MAX; return true;
        case TypeId::Int64: lo = INT64_MIN, hi = INT64_MAX; return true;
        case TypeId::UInt8: lo = 0, hi = UINT8_MAX; return true;
        case TypeId::UInt16: lo = 0, hi = UINT16_MAX; return true;
        case TypeId::UInt32: lo = 0, hi = UINT32_MAX; return true;
        case TypeId::UInt64: lo = 0, hi = UINT64_MAX; return true;
        default: return false;
    }
}

// Writes one number into slot k of a fixed-width output of type `to`. Returns false when it does
// not fit.
bool store_number(const Number& n, const DataType& to, std::uint8_t* out, std::int64_t k) {
    i128 lo, hi;
    if (int_range(to.id, lo, hi)) {
        i128 v;
        if (n.kind == Number::Int) {
            v = n.i;
        } else if (n.kind == Number::Decimal) {
            // No 128-bit value has more than 39 digits: beyond 10^38 a division gives 0 and a
            // multiplication of anything but 0 overflows.
            const std::int64_t e = -static_cast<std::int64_t>(n.scale);
            // Fraction digits are cut off towards zero: 12345 with scale 2 becomes 123. A negative
            // scale multiplies instead, and overflow counts as not fitting.
            if (e <= 0)
                v = -e > 38 ? 0 : n.i / pow10_i128(static_cast<int>(-e));
            else if (n.i == 0)
                v = 0;
            else if (e > 38 || __builtin_mul_overflow(n.i, pow10_i128(static_cast<int>(e)), &v))
                return false;
        } else {
            // A coarse filter that keeps the conversion to 128 bits defined and rejects NaN and
            // infinity. The exact limits of the target are checked after truncation, so 300.7
            // becomes 300 and then fails for Int8.
            if (!std::isfinite(n.f) || n.f <= -1.8e19 || n.f >= 1.9e19) return false;
            v = static_cast<i128>(std::trunc(n.f));
        }
        if (v < lo || v > hi) return false;
        const int w = byte_width(to);
        // Reduces negative values modulo 2^64, whose low bytes are the two's complement form for
        // narrower widths: -2 stored as Int16 is FE FF.
        const auto u = static_cast<std::uint64_t>(v);
        std::memcpy(out + k * w, &u, static_cast<std::size_t>(w));  // little-endian low bytes
        return true;
    }
    double d = n.kind == Number::Int       ? static_cast<double>(n.i)
               : n.kind == Number::Decimal ? static_cast<double>(static_cast<long double>(n.i) /
                                                                 std::pow(10.0L, static_cast<long double>(n.scale)))
                                           : n.f;
    // Floating targets always report success; digits beyond their precision are rounded away and
    // do not count as a misfit.
    switch (to.id) {
        case TypeId::Float64: std::memcpy(out + 8 * k, &d, 8); return true;
        case TypeId::Float32: {
            const auto f = static_cast<float>(d);
            std::memcpy(out + 4 * k, &f, 4);
            return true;
        }
        case TypeId::Float16: {
            const auto h = double_to_half(d);
            std::memcpy(out + 2 * k, &h, 2);
            return true;
        }
        case TypeId::Decimal128: {
            i128 v;
            const i128 limit = pow10_i128(to.precision);
            if (n.kind == Number::Int || n.kind == Number::Decimal) {
                const std::int64_t from_scale = n.kind == Number::Int ? 0 : n.scale;
                // Positive when digits must be added to the unscaled value, negative when they
                // must be dropped.
                const std::int64_t diff = static_cast<std::int64_t>(to.scale) - from_scale;
                if (diff > 38) {
                    // The factor would not fit into 128 bits, and any value but 0 would exceed the
                    // 38 digits available.
                    if (n.i != 0) return false;
                    v = 0;
                } else if (diff >= 0) {
                    const i128 m = pow10_i128(static_cast<int>(diff));
                    // Checked before multiplying so that the product cannot overflow. For
                    // decimal(5,2) the limit is 100000 and m is 100, so 1234 fails against 1000
                    // here; exactly 1000 passes and is caught by the final limit check.
                    if (n.i > limit / m || n.i < -limit / m) return false;
                    v = n.i * m;
                } else if (diff < -38) {
                    // Even the largest 128-bit value, about 1.7 * 10^38, is less than half of
                    // 10^39, so it rounds to 0.
                    v = 0;
                } else {
                    const i128 m = pow10_i128(static_cast<int>(-diff));
                    v = n.i / m;
                    const i128 r = n.i % m, ar = r < 0 ? -r : r;
                    // Dropping one digit from 12355 leaves 1235 with remainder 5, which rounds to
                    // 1236; -12355 gives -1236.
                    if (ar >= m - ar) v += n.i < 0 ? -1 : 1;  // half away from zero, without doubling r
                }
            } else {
                if (!std::isfinite(d)) return false;
                const long double x = std::round(static_cast<long double>(d) * std::pow(10.0L, to.scale));
                // Compared while still floating, so that only values inside the 128-bit range are
                // converted.
                if (std::fabs(x) >= static_cast<long double>(limit)) return false;
                v = static_cast<i128>(x);
            }
            // Rounding can add a digit: 996 at scale 2 stored as decimal(2,1) becomes 100, which
            // needs three digits and is refused.
            if (v >= limit || v <= -limit) return false;
            std::memcpy(out + 16 * k, &v, 16);
            return true;
        }
        default: return false;
    }
}

// Booleans count as the integers 0 and 1 in numeric casts.
bool numeric_like(TypeId id) { return is_numeric(id) || id == TypeId::Boolean; }
bool temporal(TypeId id) {
    return id == TypeId::Date32 || id == TypeId::Date64 || id == TypeId::Time32 || id == TypeId::Time64 ||
           id == TypeId::Timestamp || id == TypeId::Duration;
}

// Integer storage of a temporal type.
DataType storage_type(const DataType& t) {
    return (t.id == TypeId::Date32 || t.id == TypeId::Time32) ? int32() : int64();
}

// Changes the type on a copy of the Array object, so the input keeps its own. It is valid only
// when both types store slots of the same width.
ArrayPtr relabel(const ArrayPtr& a, const DataType& to) {
    auto out = std::make_shared<Array>(*a);
    out->type = to;
    return out;
}

// Widens a 4-byte or 8-byte slot to 64 bits; other widths must not be passed in.
std::int64_t to_unit_value(const Array& a, std::int64_t i) {
    const std::uint8_t* p = a.buffers[1].data();
    const std::int64_t k = a.offset + i;
    return byte_width(a.type) == 4 ? load<std::int32_t>(p + 4 * k) : load<std::int64_t>(p + 8 * k);
}

// Temporal value in `unit` ticks of its own kind (dates: milliseconds since the epoch).
ArrayPtr cast_temporal(const ArrayPtr& ap, const DataType& to, const CastOptions& options) {
    const Array& a = *ap;
    const DataType& from = a.type;
    // Does nothing when `options.safe` is set, so callers carry on after it and mark the row as
    // null.
    auto fail = [&](std::int64_t v) {
        if (!options.safe)
            throw ArrowError(ArrowError::Kind::Cast,
                             "Can't cast value " + std::to_string(v) + " to type " + to.to_string());
    };
    // Storage integers and back: a relabelling when the widths agree.
    if ((is_integer(from.id) && temporal(to.id)) || (temporal(from.id) && is_integer(to.id))) {
        const DataType& t = temporal(to.id) ? to : from;
        const DataType storage = storage_type(t);
        // The plain integer cast does the range checks and widening, and only then is the type
        // swapped. An Int8 column becomes a timestamp by way of Int64, and a Date32 column reaches
        // Int16 by way of Int32. The inner call sees integers on both sides, so it does not come
        // back here.
        if (temporal(to.id)) return relabel(cast(ap, storage, options), to);
        return cast(relabel(ap, storage), to, options);
    }
    if (!temporal(from.id) || !temporal(to.id)) unsupported(from, to);
    // Ticks per second of each side, with dates in milliseconds.
    auto ticks = [](const DataType& t) -> std::int64_t {
        // A day is longer than a second and has no whole number of ticks per second, so -1 marks
        // it and the loop below treats it separately.
        if (t.id == TypeId::Date32) return -1;  // days
        if (t.id == TypeId::Date64) return 1000;
        return units_per_second(t.unit);
    };
    // Dates and timestamps convert among each other; times and durations only within the same type
    // id, that is, between units. Time32 to Time64 is therefore unsupported.
    const bool point_in_time = [&] {
        auto instant = [](TypeId id) { return id == TypeId::Date32 || id == TypeId::Date64 || id == TypeId::Timestamp; };
        return (instant(from.id) && instant(to.id)) || (from.id == to.id);
    }();
    if (!point_in_time) unsupported(from, to);
    const std::int64_t n = a.length;
    const int w = byte_width(to);
    // Rows that end up null keep the zero bytes written here.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n * w), 0);
    BitmapBuilder valid;
    valid.reserve(n);
    const std::int64_t tf = ticks(from), tt = ticks(to);
    for (std::int64_t i = 0; i < n; ++i) {
        if (!a.is_valid(i)) {
            valid.append(false);
            continue;
        }
        const std::int64_t v = to_unit_value(a, i);
        // To a common unit of nanoseconds through 128 bits, then to the target's ticks (floor).
        const i128 ns = tf < 0 ? static_cast<i128>(v) * 86400 * 1000000000 : static_cast<i128>(v) * (1000000000 / tf);
        i128 r;
        if (tt < 0) {
            const i128 d = static_cast<i128>(86400) * 1000000000;
            // Rounds down, so one second before 1970 is day -1, 1969-12-31, where plain division
            // would give day 0.
            r = ns / d - ((ns % d != 0) && ns < 0);
        } else {
            const i128 d = 1000000000 / tt;
            r = ns / d - ((ns % d != 0) && ns < 0);
            // Date64 holds milliseconds but must land on a day boundary. The double remainder is
            // never negative, so -1 goes down to -86400000.
            if (to.id == TypeId::Date64) r -= ((r % 86400000) + 86400000) % 86400000;  // whole days
        }
        const i128 lo = w == 4 ? INT32_MIN : INT64_MIN, hi = w == 4 ? INT32_MAX : INT64_MAX;
        if (r < lo || r > hi) {
            fail(v);
            valid.append(false);
            continue;
        }
        valid.append(true);
        if (w == 4) {
            const auto x = static_cast<std::int32_t>(r);
            std::memcpy(out.data() + 4 * i, &x, 4);
        } else {
            const auto x = static_cast<std::int64_t>(r);
            std::memcpy(out.data() + 8 * i, &x, 8);
        }
    }
    return make_array(to, n, {valid.finish_validity(), Buffer::from_vector(std::move(out))});
}

// Declared early because the two text functions call each other, through `value_text` for nested
// elements.
std::string scalar_text(const Array& a, std::int64_t i);

// Does not look at the validity of row i itself, only at that of its elements, so callers test the
// row first.
std::string nested_text(const Array& a, std::int64_t i) {
    std::string s;
    switch (a.type.id) {
        case TypeId::List:
        case TypeId::LargeList:
        case TypeId::FixedSizeList: {
            auto [b, e] = a.list_range(i);
            s = "[";
            for (std::int64_t k = b; k < e; ++k) {
                if (k > b) s += ", ";
                s += a.children[0]->is_valid(k) ? value_text(*a.children[0], k) : "null";
            }
            return s + "]";
        }
        case TypeId::Map: {
            auto [b, e] = a.list_range(i);
            const Array& entries = *a.children[0];
            s = "{";
            for (std::int64_t k = b; k < e; ++k) {
                if (k > b) s += ", ";
                // The entries struct may be a slice whose children are not sliced with it, so its
                // offset is added before the keys and values are read.
                const std::int64_t row = entries.offset + k;
                const Array& keys = *entries.children[0];
                const Array& vals = *entries.children[1];
                s += keys.is_valid(row) ? value_text(keys, row) : "null";
                s += ": ";
                s += vals.is_valid(row) ? value_text(vals, row) : "null";
            }
            return s + "}";
        }
        case TypeId::Struct: {
            s = "{";
            for (std::size_t c = 0; c < a.children.size(); ++c) {
                if (c) s += ", ";
                const Array& child = *a.children[c];
                s += a.type.children[c]->name + ": ";
                // Struct children do not carry the parent's offset, so it is added to the row for
                // both the null test and the value.
                s += child.is_valid(a.offset + i) ? value_text(child, a.offset + i) : "null";
            }
            return s + "}";
        }
        default: return scalar_text(a, i);
    }
}

std::string scalar_text(const Array& a, std::int64_t i) {
    // Arrays without a values buffer, such as structs, leave p null; the cases that use p belong
    // to types that have one.
    const std::uint8_t* p = a.buffers.size() > 1 ? a.buffers[1].data() : nullptr;
    const std::int64_t k = a.offset + i;
    switch (a.type.id) {
        case TypeId::Boolean: return a.bool_value(i) ? "true" : "false";
        case TypeId::Float64: return float_text(load<double>(p + 8 * k));
        case TypeId::Float32: return float32_text(load<float>(p + 4 * k));
        case TypeId::Float16: return float32_text(static_cast<float>(half_to_double(load<std::uint16_t>(p + 2 * k))));
        case TypeId::Decimal256: {
            bool neg;
            std::string d = decimal256_digits(p + 32 * k, neg);
            return place_point(d, neg, a.type.scale);
        }
        case TypeId::Date32: return date_text(load<std::int32_t>(p + 4 * k));
        // Milliseconds are rounded down to days, so a time before 1970 falls on the right date.
        case TypeId::Date64: return date_text(floor_div(load<std::int64_t>(p + 8 * k), 86400000));
        case TypeId::Timestamp: return timestamp_text(load<std::int64_t>(p + 8 * k), a.type.unit, a.type.timezone);
        case TypeId::Time32:
        case TypeId::Time64: {
            const std::int64_t v = to_unit_value(a, i);
            const std::int64_t per = units_per_second(a.type.unit);
            return time_of_day_text(floor_div(v, per), floor_mod(v, per), a.type.unit);
        }
        case TypeId::Duration: {
            const std::int64_t v = load<std::int64_t>(p + 8 * k);
            const std::int64_t per = units_per_second(a.type.unit);
            // Negating in unsigned arithmetic also works for the smallest int64. At millisecond
            // unit, -1500 gives seconds 1 and fraction 500, printed as "-PT1.500S".
            const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            const std::uint64_t secs = mag / static_cast<std::uint64_t>(per);
            return std::string(v < 0 ? "-" : "") + "PT" + std::to_string(secs) +
                   fraction_text(static_cast<std::int64_t>(mag % static_cast<std::uint64_t>(per)), a.type.unit) + "S";
        }
        case TypeId::Utf8:
        case TypeId::LargeUtf8:
        case TypeId::Utf8View:
        case TypeId::Binary:
        case TypeId::LargeBinary:
        case TypeId::BinaryView:
        case TypeId::FixedSizeBinary: return std::string(a.bytes_value(i));
        // Shows the value the index refers to, not the index.
        case TypeId::Dictionary: return value_text(*a.dictionary, a.dictionary_index(i));
        default:
            // Integers and Decimal128 are printed from their exact 128-bit form. Types without a
            // case here give an empty string.
            if (numeric_like(a.type.id)) return number_text(number_at(a, i));
            return "";
    }
}

bool utf8_ok(std::string_view s) {
    // Reuses the array validator on a one-value view.
    try {
        // The offsets and the text are only borrowed by the temporary array, with no owner, which
        // is enough because it does not outlive this call.
        const std::int32_t offs[2] = {0, static_cast<std::int32_t>(s.size())};
        Array tmp;
        tmp.type = utf8();
        tmp.length = 1;
        tmp.buffers = {Buffer(), Buffer(reinterpret_cast<const std::uint8_t*>(offs), 8, nullptr),
                       Buffer(reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<std::int64_t>(s.size()), nullptr)};
        validate_array(tmp);
        return true;
    } catch (const ArrowError&) {
        return false;
    }
}

ArrayPtr build_views(const std::vector<std::optional<std::string_view>>& values, const DataType& to);

// Any array to a text or byte layout, value by value.
ArrayPtr to_bytes_layout(const Array& a, const DataType& to, const CastOptions& options) {
    const bool want_text = is_string_like(to.id);
    const bool from_bytes = is_string_like(a.type.id) || is_binary_like(a.type.id);
    // Any type can become text, but a byte layout is filled only from text or bytes; a number has
    // no byte form here.
    if (!want_text && !from_bytes) unsupported(a.type, to);
    // Holds the rendered text that the views in `vals` point into, so it must live until the
    // output has been built.
    std::vector<std::string> owned;
    std::vector<std::optional<std::string_view>> vals(static_cast<std::size_t>(a.length));
    const bool nested = a.type.id == TypeId::List || a.type.id == TypeId::LargeList || a.type.id == TypeId::Struct ||
                        a.type.id == TypeId::FixedSizeList || a.type.id == TypeId::Map || a.type.id == TypeId::Dictionary;
    // Sized once before the loop. Growing it later could move short strings, whose characters sit
    // inside the string object, and leave earlier views dangling.
    if (!from_bytes) owned.resize(static_cast<std::size_t>(a.length));
    for (std::int64_t i = 0; i < a.length; ++i) {
        if (!a.is_valid(i)) continue;
        if (from_bytes) {
            std::string_view s = a.bytes_value(i);
            // Text sources are taken as valid UTF-8 already; only raw bytes turned into text need
            // the check. A bad value stays null when `options.safe` is set.
            if (want_text && is_binary_like(a.type.id) && !utf8_ok(s)) {
                if (!options.safe)
                    throw ArrowError(ArrowError::Kind::Cast, "Cannot cast binary to string: invalid utf-8 sequence");
                continue;
            }
            vals[i] = s;
        } else {
            owned[i] = nested ? nested_text(a, i) : scalar_text(a, i);
            vals[i] = owned[i];
        }
    }
    if (to.id == TypeId::Utf8View || to.id == TypeId::BinaryView) return build_views(vals, to);
    if (to.id == TypeId::FixedSizeBinary) unsupported(a.type, to);
    StringBuilder b(to);
    for (const auto& v : vals) v ? b.append(*v) : b.append_null();
    return b.finish();
}

ArrayPtr build_views(const std::vector<std::optional<std::string_view>>& values, const DataType& to) {
    const auto n = static_cast<std::int64_t>(values.size());
    std::vector<std::uint8_t> views(static_cast<std::size_t>(16 * n), 0);
    std::vector<std::uint8_t> data;
    BitmapBuilder valid;
    for (std::int64_t i = 0; i < n; ++i) {
        valid.append(values[i].has_value());
        if (!values[i]) continue;
        std::string_view s = *values[i];
        // Lengths and offsets are signed 32-bit fields and all long values share one data buffer,
        // so both the value and the running total must fit.
        if (s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
            data.size() + s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw ArrowError(ArrowError::Kind::Overflow, "text data exceeds one view buffer");
        std::uint8_t* v = views.data() + 16 * i;
        const auto len = static_cast<std::int32_t>(s.size());
        std::memcpy(v, &len, 4);
        // Up to 12 bytes are stored in the view itself, with the rest of the slot left as zeros.
        // Longer values keep a four-byte prefix, the buffer index and an offset.
        if (len <= 12) {
            std::memcpy(v + 4, s.data(), s.size());
        } else {
            std::memcpy(v + 4, s.data(), 4);
            // The offset is taken before the text is appended, so it marks where this value
            // starts.
            const std::int32_t buf = 0, off = static_cast<std::int32_t>(data.size());
            std::memcpy(v + 8, &buf, 4);
            std::memcpy(v + 12, &off, 4);
            data.insert(data.end(), s.begin(), s.end());
        }
    }
    std::vector<Buffer> buffers{valid.finish_validity(), Buffer::from_vector(std::move(views))};
    // Added only when some value is longer than 12 bytes. View buffer index 0 means this buffer,
    // the third in the array.
    if (!data.empty()) buffers.push_back(Buffer::from_vector(std::move(data)));
    return make_array(to, n, std::move(buffers));
}

ArrayPtr parse_texts(const Array& a, const DataType& to, const CastOptions& options) {
    const std::int64_t n = a.length;
    // Booleans are packed into `bits`, so `out` stays empty for them.
    const int w = to.id == TypeId::Boolean ? 0 : byte_width(to);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n * w), 0);
    BitmapBuilder valid, bits;
    valid.reserve(n);
    for (std::int64_t i = 0; i < n; ++i) {
        bool ok = false;
        bool bit = false;
        if (a.is_valid(i)) {
            std::string_view s = a.bytes_value(i);
            if (to.id == TypeId::Boolean) {
                ok = parse_bool(s, bit);
            } else if (is_integer(to.id)) {
                i128 v;
                // Two checks in a row: "1.5" fails to parse as an integer, while "300" parses but
                // does not fit into Int8.
                ok = parse_int(s, v) && store_number({Number::Int, v}, to, out.data(), i);
            } else {
                double d;
                i128 v;
                // Whole numbers within 64 bits reach the decimal exactly; text with a point or
                // exponent, and longer integers, goes through a double.
                if (to.id == TypeId::Decimal128 && s.find_first_of(".eE") == std::string_view::npos && parse_int(s, v))
                    ok = store_number({Number::Int, v}, to, out.data(), i);
                else
                    ok = parse_double(s, d) && store_number({Number::Float, 0, d}, to, out.data(), i);
            }
            // Sits inside the validity test, so a null input row becomes a null output row and
            // never throws.
            if (!ok && !options.safe)
                throw ArrowError(ArrowError::Kind::Cast,
                                 "Cannot cast string '" + std::string(s) + "' to value of " + to.to_string() + " type");
        }
        valid.append(ok);
        if (to.id == TypeId::Boolean) bits.append(ok && bit);
    }
    Buffer values = to.id == TypeId::Boolean ? bits.finish() : Buffer::from_vector(std::move(out));
    return make_array(to, n, {valid.finish_validity(), std::move(values)});
}

ArrayPtr cast_numbers(const Array& a, const DataType& to, const CastOptions& options) {
    const std::int64_t n = a.length;
    if (to.id == TypeId::Boolean) {
        BitmapBuilder valid, bits;
        for (std::int64_t i = 0; i < n; ++i) {
            const bool v = a.is_valid(i);
            valid.append(v);
            if (!v) {
                bits.append(false);
                continue;
            }
            const Number x = number_at(a, i);
            // Anything other than zero is true, including NaN, which compares unequal to 0.
            bits.append(x.kind == Number::Float ? x.f != 0.0 : x.i != 0);
        }
        return make_array(to, n, {valid.finish_validity(), bits.finish()});
    }
    const int w = byte_width(to);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n * w), 0);
    // Widening to Float64 is the hot path (every numeric column read by the engines).
    if (to.id == TypeId::Float64 && (a.type.id == TypeId::Float32 || a.type.id == TypeId::Int32 ||
                                     a.type.id == TypeId::Int64 || a.type.id == TypeId::UInt32)) {
        auto* o = reinterpret_cast<double*>(out.data());
        // Every slot is converted, even under nulls, because these source types always convert and
        // the validity bitmap is carried over as a whole.
        for (std::int64_t i = 0; i < n; ++i) {
            switch (a.type.id) {
                case TypeId::Float32: o[i] = a.values<float>()[i]; break;
                case TypeId::Int32: o[i] = a.values<std::int32_t>()[i]; break;
                case TypeId::UInt32: o[i] = a.values<std::uint32_t>()[i]; break;
                default: o[i] = static_cast<double>(a.values<std::int64_t>()[i]); break;
            }
        }
        return make_array(to, n, {validity_bitmap(a), Buffer::from_vector(std::move(out))});
    }
    BitmapBuilder valid;
    valid.reserve(n);
    for (std::int64_t i = 0; i < n; ++i) {
        if (!a.is_valid(i)) {
            valid.append(false);
            continue;
        }
        const Number x = number_at(a, i);
        const bool ok = store_number(x, to, out.data(), i);
        if (!ok && !options.safe)
            throw ArrowError(ArrowError::Kind::Cast, "Can't cast value " + number_text(x) + " to type " + to.to_string());
        // A row is valid only if its value was stored; with `options.safe` set, a misfit leaves a
        // null here.
        valid.append(ok);
    }
    return make_array(to, n, {valid.finish_validity(), Buffer::from_vector(std::move(out))});
}

ArrayPtr decode_dictionary(const Array& a) {
    std::vector<std::int64_t> idx(static_cast<std::size_t>(a.length));
    // Null rows are passed on as -1, so the index stored under them, which may lie outside the
    // dictionary, is not used.
    for (std::int64_t i = 0; i < a.length; ++i) idx[i] = a.is_valid(i) ? a.dictionary_index(i) : -1;
    return take(*a.dictionary, std::span<const std::int64_t>(idx));
}

}  // namespace

// The caller tests row i for null first; nulls inside a list, map or struct are written as "null".
std::string value_text(const Array& array, std::int64_t i) { return nested_text(array, i); }

ArrayPtr cast(const ArrayPtr& ap, const DataType& to, const CastOptions& options) {
    const Array& a = *ap;
    const DataType& from = a.type;
    // Returns the same pointer, not a copy, so the result can be the input array itself.
    if (from == to) return ap;
    if (from.id == TypeId::Null) return make_null_array(to, a.length);
    if (from.id == TypeId::Dictionary) {
        if (to.id == TypeId::Dictionary) unsupported(from, to);
        // Decoding comes before the text and number branches, so those see plain values. The
        // second `cast` then starts from the type of the dictionary's values.
        return cast(decode_dictionary(a), to, options);
    }
    if (is_string_like(to.id) || (is_binary_like(to.id) && (is_string_like(from.id) || is_binary_like(from.id))))
        return to_bytes_layout(a, to, options);
    // Decimal256 is never a numeric target and is a source only for floating types. Pairs that
    // match none of these fall through to the branches below.
    if (numeric_like(to.id) && to.id != TypeId::Decimal256) {
        if (numeric_like(from.id) && from.id != TypeId::Decimal256) return cast_numbers(a, to, options);
        if (from.id == TypeId::Decimal256 && (is_floating(to.id))) return cast_numbers(a, to, options);
        if (is_string_like(from.id)) return parse_texts(a, to, options);
    }
    if (temporal(from.id) || temporal(to.id)) return cast_temporal(ap, to, options);
    if ((from.id == TypeId::List || from.id == TypeId::LargeList) && (to.id == TypeId::List || to.id == TypeId::LargeList)) {
        // Offsets re-laid out; items cast as a whole.
        std::vector<std::int64_t> offs(static_cast<std::size_t>(a.length + 1));
        // A sliced list may start in the middle of its items. With offsets 0, 1, 1, 3, 3 and the
        // first row cut off, `first` is 1, the new offsets are 0, 0, 2, 2 and only two items are
        // cast.
        const std::int64_t first = a.length ? a.list_range(0).first : 0;
        for (std::int64_t i = 0; i < a.length; ++i) offs[i + 1] = a.list_range(i).second - first;
        const std::int64_t total = offs.back();
        ArrayPtr items = cast(slice(a.children[0], first, total), to.children[0]->type, options);
        Buffer ob;
        if (to.id == TypeId::List) {
            // Only possible when the total exceeds what 32-bit offsets can address, so it is
            // checked before narrowing them.
            if (total > std::numeric_limits<std::int32_t>::max())
                throw ArrowError(ArrowError::Kind::Overflow, "offset overflow in " + to.to_string());
            ob = Buffer::from_values(std::vector<std::int32_t>(offs.begin(), offs.end()));
        } else {
            ob = Buffer::from_values(std::move(offs));
        }
        return make_array(to, a.length, {validity_bitmap(a), ob}, {items});
    }
    if (from.id == TypeId::Struct && to.id == TypeId::Struct && from.children.size() == to.children.size()) {
        std::vector<ArrayPtr> children;
        // The children still cover the unsliced parent, so each is cut to its rows first. They are
        // paired by position; the names come from the target type.
        for (std::size_t c = 0; c < from.children.size(); ++c)
            children.push_back(cast(slice(a.children[c], a.offset, a.length), to.children[c]->type, options));
        return make_array(to, a.length, {validity_bitmap(a)}, std::move(children));
    }
    unsupported(from, to);
}

bool can_cast(const DataType& from, const DataType& to) {
    try {
        // Runs the real cast on an array with no rows, so the answer follows the same choice of
        // route, nested types included. It speaks only for the types: single values can still fail
        // to convert.
        cast(make_null_array(from, 0), to);
        return true;
    } catch (const ArrowError&) {
        return false;
    }
}

}  // namespace orvanta::columnar
