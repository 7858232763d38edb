/*
 * Turns parsed JSON values into typed C++ data, throwing a `JsonError` when the shape does not
 * fit. The scalar readers test the value's kind and either return or throw; the list, record and
 * variant readers are built on them. An error from inside a list or record is wrapped with the
 * item index or field name at each level it passes, so its place is put together from the inside
 * out. `value_position` and `placed` work on the source text instead, rescanning it to find the
 * line and column of a value. Member pointers and `Variant` results refer into the value that was
 * read, so it must outlive them unchanged.
 */
#include "orvanta/json/read.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/base/number_text.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::json {

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Unsigned:
            return "integer `" + std::to_string(v.as_unsigned()) + "`";
        case Value::Kind::Signed:
            return "integer `" + std::to_string(v.as_signed()) + "`";
        case Value::Kind::Float:
            return "floating point `" + format_number(v.as_double(), NumberForm::Record) + "`";
        case Value::Kind::String: {
            std::string out = "string ";
            append_quoted(out, v.as_string());
            return out;
        }
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    // Reached only if the kind is none of the enumerators above.
    return "value";
}

JsonError invalid_type_text(std::string_view found, std::string_view expected) {
    std::string m = "invalid type: ";
    m += found;
    m += ", expected ";
    m += expected;
    return JsonError::mismatch(std::move(m));
}
JsonError invalid_type(const Value& v, std::string_view expected) {
    return invalid_type_text(describe(v), expected);
}
JsonError invalid_length(std::size_t length, std::string_view expected) {
    return JsonError::mismatch("invalid length " + std::to_string(length) + ", expected " +
                           std::string(expected));
}
JsonError missing_field(std::string_view name) {
    return JsonError::mismatch("missing field `" + std::string(name) + "`");
}
JsonError duplicate_field(std::string_view name) {
    return JsonError::mismatch("duplicate field `" + std::string(name) + "`");
}

namespace {
// The match is exact and case-sensitive: "nan", "+inf" or "Infinity" give nullopt and end as an
// error in the callers.
std::optional<double> non_finite_text(const std::string& s) {
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
    return std::nullopt;
}
}  // namespace

// Integers are widened to double, so those beyond 2^53 may be rounded. A text other than the three
// non-finite ones falls through to the type error, which quotes it.
double read_number(const Value& v) {
    if (v.is_number()) return v.as_double();
    if (v.is_string())
        if (auto d = non_finite_text(v.as_string())) return *d;
    throw invalid_type(v, "f64");
}

double read_float(const Value& v) {
    if (v.is_number()) return v.as_double();
    if (v.is_string()) {
        if (auto d = non_finite_text(v.as_string())) return *d;
        // Here the text itself leads the message: "abc" fails as "abc is not a number", where
        // `read_number` reports an invalid type.
        throw JsonError::mismatch(v.as_string() + " is not a number");
    }
    throw JsonError::mismatch("data did not match any variant of untagged enum Float");
}

// The kind decides, not the numeric value: 5.0 is a Float and fails as an invalid type. An integer
// of the right kind but out of range is an "invalid value" instead, so 300 with a max of 255 names
// the integer 300.
std::uint64_t read_unsigned(const Value& v, std::string_view type_name, std::uint64_t max) {
    if (v.kind() == Value::Kind::Unsigned) {
        if (v.as_unsigned() <= max) return v.as_unsigned();
        throw JsonError::mismatch("invalid value: integer `" + std::to_string(v.as_unsigned()) + "`, expected " +
                              std::string(type_name));
    }
    // The parser makes Signed values only from negative integers, as "-0" becomes a Float, so
    // there is nothing to compare with `max`.
    if (v.kind() == Value::Kind::Signed)
        throw JsonError::mismatch("invalid value: integer `" + std::to_string(v.as_signed()) + "`, expected " +
                              std::string(type_name));
    throw invalid_type(v, type_name);
}

bool read_bool(const Value& v) {
    if (v.is_bool()) return v.as_bool();
    throw invalid_type(v, "a boolean");
}

std::string read_string(const Value& v) {
    if (v.is_string()) return v.as_string();
    throw invalid_type(v, "a string");
}

std::optional<std::string> read_optional_string(const Value& v) {
    // Only null means absent; an empty string is still a present value.
    if (v.is_null()) return std::nullopt;
    return read_string(v);
}

namespace {

// Scanning a text already parsed: only the structure is followed, nothing is checked again.
struct Scan {
    std::string_view t;
    // May run past the end of `t`, so reads of `t[p]` are preceded by a bounds check, and `at`
    // gives a NUL there.
    std::size_t p = 0;

    char at() const { return p < t.size() ? t[p] : '\0'; }
    void space() {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
    }
    void string() {
        ++p;
        while (p < t.size() && t[p] != '"') p += t[p] == '\\' ? 2 : 1;
        ++p;
    }
    void value() {
        const char c = at();
        if (c == '"') return string();
        if (c == '[' || c == '{') {
            // One counter serves both bracket kinds, which is enough because the text is known to
            // be well formed. In `[1,{"a":"]"}]` the depth goes 1, 2, 1, 0; the bracket inside the
            // string is never counted, since `string` jumps over it.
            std::size_t depth = 0;
            while (p < t.size()) {
                const char d = t[p];
                if (d == '"') {
                    string();
                    continue;
                }
                ++p;
                if (d == '[' || d == '{') ++depth;
                // `p` is already past the bracket here, so the return leaves it just after the
                // container.
                if ((d == ']' || d == '}') && --depth == 0) return;
            }
            return;
        }
        // A number or literal runs up to the next delimiter, which is left for the caller to skip.
        while (p < t.size() && t[p] != ',' && t[p] != ']' && t[p] != '}' && t[p] != ' ' && t[p] != '\t' &&
               t[p] != '\n' && t[p] != '\r')
            ++p;
    }
    // From a member's key to its value.
    void key() {
        string();
        space();
        ++p;  // ':'
        space();
    }
};

}  // namespace

std::pair<std::uint64_t, std::uint64_t> value_position(std::string_view text,
                                                       std::span<const std::size_t> path) {
    Scan s{text};
    // A byte order mark, which `parse` passes over, counts in the columns as in the syntax errors.
    if (text.starts_with("\xEF\xBB\xBF")) s.p = 3;
    s.space();
    for (std::size_t step : path) {
        const bool object = s.at() == '{';
        // A path that goes on below a scalar stops at the scalar and reports its position.
        if (!object && s.at() != '[') break;
        ++s.p;
        s.space();
        for (std::size_t k = 0; k < step && s.p < text.size(); ++k) {
            if (object) s.key();
            s.value();
            s.space();
            ++s.p;  // ','
            s.space();
        }
        if (object) s.key();
    }
    // `line_column` takes a position counted from 1, while `p` is an offset from 0.
    return line_column(text, s.p + 1);
}

// Only the message is taken over from `error`; the position is worked out afresh from `path`.
JsonError placed(const JsonError& error, std::string_view text, std::span<const std::size_t> path) {
    const auto [line, column] = value_position(text, path);
    return JsonError::read_at(error.message(), line, column);
}

void read_list(const Value& v, const std::function<void(const Value&)>& element) {
    if (!v.is_array()) throw invalid_type(v, "a sequence");
    std::size_t i = 0;
    for (const Value& item : v.items()) {
        try {
            // Items before a failing one have already been handed over, so a callback that appends
            // leaves a partial result behind.
            element(item);
        } catch (const JsonError& e) {
            throw JsonError::within(e, "[" + std::to_string(i) + "]");
        }
        ++i;
    }
}

std::vector<double> read_number_list(const Value& v) {
    std::vector<double> out;
    // The quick way reads numbers straight from array text whose items are not yet built. It
    // leaves `out` untouched when it answers false, as for `[1, "NaN"]`, and the item-by-item
    // reading below then accepts the text or produces the error.
    if (v.read_numbers(out)) return out;
    // The cap is 131072 doubles; longer lists grow as they are read. A value that is no array is
    // refused by `read_list` below.
    if (v.is_array()) out.reserve(list_reserve(v.items().size(), sizeof(double)));
    read_list(v, [&](const Value& item) { out.push_back(read_number(item)); });
    return out;
}

std::array<double, 2> read_number_pair(const Value& v) {
    constexpr std::string_view expected = "a tuple of size 2";
    if (!v.is_array()) throw invalid_type(v, expected);
    // The two length faults differ in wording: one item gives "expected a tuple of size 2", three
    // give "expected fewer elements in array".
    if (v.items().size() < 2) throw invalid_length(v.items().size(), expected);
    if (v.items().size() > 2) throw invalid_length(v.items().size(), "fewer elements in array");
    std::array<double, 2> out{};
    for (std::size_t i = 0; i < 2; ++i) {
        // An item's error carries no index here, unlike in `read_list`.
        out[i] = read_number(v.items()[i]);
    }
    return out;
}

std::vector<std::vector<double>> read_row_matrix(const Value& v) {
    std::vector<std::vector<double>> out;
    if (v.is_array()) out.reserve(list_reserve(v.items().size(), sizeof(std::vector<double>)));
    // Rows may differ in length; a caller that needs a rectangular matrix has to check it.
    read_list(v, [&](const Value& item) { out.push_back(read_number_list(item)); });
    return out;
}

namespace {
// Stable, so the members of a repeated name stay in text order.
std::vector<const Member*> by_name(const Value& v) {
    std::vector<const Member*> order;
    order.reserve(v.members().size());
    for (const Member& m : v.members()) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return a->name < b->name; });
    return order;
}
}  // namespace

std::vector<const Member*> unique_members(const Value& v) {
    std::vector<const Member*> order = by_name(v);
    std::size_t kept = 0;
    // Equal names are neighbours after the sort, so the last of each run is the last in the text.
    // Compacting in place works because `kept` never exceeds `i`: a(1), a(2), b(3) becomes a(2),
    // b(3).
    for (std::size_t i = 0; i < order.size(); ++i)
        if (i + 1 == order.size() || order[i + 1]->name != order[i]->name) order[kept++] = order[i];
    order.resize(kept);
    return order;
}

namespace {
// A member's error names the member, so that a record nested in lists and records tells which value
// was wrong.
void read_field(const Field& f, const Value& v) {
    try {
        f.read(v);
    } catch (const JsonError& e) {
        throw JsonError::within(e, f.name);
    }
}
}  // namespace

void read_record(const Value& v, const RecordShape& shape, std::span<Field> fields, Mode mode) {
    const std::size_t k = fields.size();
    if (v.is_object()) {
        // Names are visited in ascending byte order, whatever the order of the text, so which of
        // several bad members is reported does not depend on how the text was written.
        const std::vector<const Member*> order =
            shape.repeats == Repeats::LaterWins ? unique_members(v) : by_name(v);
        // Kept per field rather than per key, so a name and its alias share one mark.
        std::vector<char> seen(k, 0);
        for (const Member* mp : order) {
            const Member& m = *mp;
            for (std::size_t i = 0; i < k; ++i) {
                const Field& f = fields[i];
                // An empty alias means none; without that test, a member whose key is empty would
                // match fields that have no alias.
                if (m.name != f.name && (f.alias.empty() || m.name != f.alias)) continue;
                // With `LaterWins`, repeated keys are already gone, so this catches only a name
                // given along with its alias. With `Refuse` it also catches a plain repeat.
                if (seen[i]) throw duplicate_field(f.name);
                seen[i] = 1;
                read_field(f, m.value);
                break;
            }
        }
        // Runs after the members are read, so a bad member value is reported ahead of a missing
        // field.
        for (std::size_t i = 0; i < k; ++i)
            if (!seen[i] && !fields[i].optional) throw missing_field(fields[i].name);
        return;
    }
    if (v.is_array() && shape.array_form) {
        const std::size_t n = v.items().size();
        // The array form is positional: reordering `fields` changes which item each one reads.
        for (std::size_t i = 0; i < n && i < k; ++i) read_field(fields[i], v.items()[i]);
        // The length reported is the index of the first required field left without an item, not
        // `n`. With three fields, the second optional, and one item, index 1 is passed over and
        // the error says length 2.
        for (std::size_t i = n; i < k; ++i) {
            if (fields[i].optional) continue;
            std::string expected = std::string(shape.array_name) + " with " + std::to_string(k) +
                                   (k == 1 ? " element" : " elements");
            throw invalid_length(i, expected);
        }
        // Surplus items are refused only after the first `k` have been read, so a fault in one of
        // those is reported first.
        if (n > k) {
            if (mode == Mode::Buffered)
                throw invalid_length(
                    n, std::to_string(k) + (k == 1 ? " element in sequence" : " elements in sequence"));
            throw invalid_length(n, "fewer elements in array");
        }
        return;
    }
    throw invalid_type(v, shape.expected);
}

std::string variant_list(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

Variant read_variant(const Value& v, std::span<const std::string_view> names, Repeats repeats) {
    const std::string* name = nullptr;
    const Value* content = nullptr;
    if (v.is_string()) {
        name = &v.as_string();
    } else if (v.is_object()) {
        const std::vector<const Member*> keys = repeats == Repeats::LaterWins ? unique_members(v) : by_name(v);
        // An empty object fails too. `{"A":1,"A":2}` counts as one key with content 2 under
        // `LaterWins`, but as two keys, and so an error, under `Refuse`.
        if (keys.size() != 1) throw JsonError::mismatch("invalid value: map, expected map with a single key");
        name = &keys[0]->name;
        content = &keys[0]->value;
    } else {
        throw invalid_type(v, "string or map");
    }
    // The index is the position in `names`, so callers depend on the order of that list. The
    // returned name views the caller's `names`, whose text must outlive the result.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *name) return Variant{i, names[i], content};
    throw JsonError::mismatch("unknown variant `" + *name + "`, expected " + variant_list(names));
}

void expect_unit_content(const Variant& variant, Mode mode) {
    const Value* c = variant.content;
    // `{"A": null}` is thus taken the same as the bare text "A".
    if (c == nullptr || c->is_null()) return;
    if (mode == Mode::Buffered && c->is_object() && c->members().empty()) return;
    throw invalid_type(*c, "unit variant");
}

}  // namespace orvanta::json
