#pragma once

// Record reading over parsed values: member kinds, the object and array forms of records,
// enumerations, and the error texts every persisted form shares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/json/error.hpp"
#include "orvanta/json/value.hpp"

namespace orvanta::json {

// Buffered reading (merged records) accepts a few looser forms and words long arrays differently.
enum class Mode { Direct, Buffered };

// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
JsonError invalid_type(const Value& v, std::string_view expected);
JsonError invalid_type_text(std::string_view found, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);

// A plain number: any JSON number, or one of the texts "NaN", "inf", "-inf" that the writer uses for
// non-finite values. Anything else fails with "invalid type: {}, expected f64".
double read_number(const Value& v);
// The `Float` choice: the same values, with its own error texts.
double read_float(const Value& v);
// A JSON integer in [0, max]; `type_name` names the type in the errors ("u64", "usize", ...).
std::uint64_t read_unsigned(const Value& v, std::string_view type_name = "u64",
                            std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
bool read_bool(const Value& v);
std::string read_string(const Value& v);
std::optional<std::string> read_optional_string(const Value& v);

// Where the value reached by `path` starts in `text`, a text that `parse` accepted: each step is the
// index of an array's item or of an object's member in text order. Line and column count from 1, as
// in the syntax errors.
std::pair<std::uint64_t, std::uint64_t> value_position(std::string_view text,
                                                       std::span<const std::size_t> path);
// A reading error of the value at `path` of `text`, with that value's line and column.
JsonError placed(const JsonError& error, std::string_view text, std::span<const std::size_t> path);

// Room reserved before reading a list: at most 1 MiB worth of elements, whatever the input announces.
inline std::size_t list_reserve(std::size_t count, std::size_t element_size) {
    std::size_t cap = (std::size_t{1} << 20) / (element_size ? element_size : 1);
    return count < cap ? count : cap;
}

// Calls `element` on every item of a JSON array; "invalid type: {}, expected a sequence" otherwise.
void read_list(const Value& v, const std::function<void(const Value&)>& element);
std::vector<double> read_number_list(const Value& v);
// An array of exactly two JSON numbers (integers accepted).
std::array<double, 2> read_number_pair(const Value& v);
std::vector<std::vector<double>> read_row_matrix(const Value& v);

struct Field {
    std::string_view name;
    std::function<void(const Value&)> read;
    // May be absent (object form) or left off the end (array form); the caller presets its default.
    bool optional = false;
    // A second accepted key; a member given under both names is a duplicate.
    std::string_view alias = {};
};

// What a record does with a key that the text gives twice in one object.
enum class Repeats {
    // The later value stands, as if the earlier had not been written.
    LaterWins,
    // "duplicate field `{}`" when the key names a member (the search records).
    Refuse,
};

struct RecordShape {
    // In "invalid type: {}, expected {}" ("struct Variogram", "struct variant").
    std::string_view expected;
    // In the short-array text "... expected {} with N elements" ("struct Variogram").
    std::string_view array_name;
    bool array_form = true;
    Repeats repeats = Repeats::LaterWins;
};

// The members of an object in ascending byte order of their names; of a repeated name only the last
// one given remains. Points into `v`, so a temporary is refused.
std::vector<const Member*> unique_members(const Value& v);
std::vector<const Member*> unique_members(Value&&) = delete;

// Reads a record from its object form (members in ascending name order, unknown members skipped) or its
// array form. Fails with the first member error, "duplicate field `{}`" (a member given under its name
// and its alias, or twice when the shape refuses repeats), "missing field `{}`" or an "invalid length"
// text.
void read_record(const Value& v, const RecordShape& shape, std::span<Field> fields, Mode mode = Mode::Direct);

struct Variant {
    std::size_t index;
    std::string_view name;
    // The content of the one-member object form; null for a bare name.
    const Value* content;
};

// Resolves an enumeration value (a text, or an object with one key) against the variant names. Of a
// key given twice the later value stands, unless `repeats` refuses it: then the object holds two keys.
// The result points into `v`, so a temporary is refused.
Variant read_variant(const Value& v, std::span<const std::string_view> names,
                     Repeats repeats = Repeats::LaterWins);
Variant read_variant(Value&&, std::span<const std::string_view>, Repeats = Repeats::LaterWins) = delete;
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string variant_list(std::span<const std::string_view> names);
// A variant without content: bare, or content null (or {} when buffered).
void expect_unit_content(const Variant& variant, Mode mode);

}  // namespace orvanta::json
