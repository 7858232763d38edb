/*
 * Decides which text cells count as null and splits units off column headers. Two matchers start
 * from the same entry list: MissingValues scans it, comparing numbers and ASCII-folded text, while
 * missing_value_pattern folds the text entries once into a hash set with quick filters in front.
 * Both take an empty cell as missing before they look at an entry. split_header_units renames the
 * fields, checks that the new names are distinct, rebuilds the batch and then attaches the units.
 * That order matters because a unit is attached by column name.
 */
#include "orvanta/io/missing_values.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "orvanta/base/text.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/io/error.hpp"

namespace orvanta::io {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Simple case folding of UTF-8 text; nullopt when the text is not valid UTF-8.
std::optional<std::string> fold_case(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            char c = static_cast<char>(p[i++]);
            out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT sets c negative on an ill-formed sequence. One bad byte refuses the whole text:
        // as an entry it makes missing_value_pattern throw, as a cell it does not match.
        if (c < 0) return std::nullopt;
        c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        char buf[4];
        std::int32_t k = 0;
        // The folded form can differ in byte length from its source: the Kelvin sign takes three
        // bytes and folds to the single byte of "k". The encoder therefore sets k afresh for each
        // code point.
        U8_APPEND_UNSAFE(buf, k, c);
        out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
}

// Code point before byte `end`, and its start; (-1, end) at the start or on invalid UTF-8.
std::pair<UChar32, std::size_t> previous_code_point(std::string_view s, std::size_t end) {
    if (end == 0) return {-1, end};
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    auto i = static_cast<std::int32_t>(end);
    UChar32 c;
    U8_PREV(p, 0, i, c);
    return {c, static_cast<std::size_t>(i)};
}

// The negative value for the start of the text or for bad UTF-8 is not a space, so both trims stop
// at damaged bytes instead of stepping over them.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::size_t trim_end(std::string_view s, std::size_t end) {
    while (end > 0) {
        auto [c, start] = previous_code_point(s, end);
        if (!is_space(c)) break;
        end = start;
    }
    return end;
}

// The end goes first, so a text of white space alone is already empty here, the loop does not run
// and the result is empty.
std::string_view trim(std::string_view s) {
    s = s.substr(0, trim_end(s, s.size()));
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        std::int32_t next = i;
        UChar32 c;
        U8_NEXT(p, next, n, c);
        if (!is_space(c)) break;
        i = next;
    }
    return s.substr(static_cast<std::size_t>(i));
}

struct HeaderSplit {
    std::string name;
    std::string unit;
};

// The header form "name [unit]" or "name (unit)": the last bracket group ends the header (trailing
// white space aside), holds no bracket of its kind, and follows a name of at least one character
// without a line feed.
std::optional<HeaderSplit> match_header(std::string_view header) {
    const std::size_t end = trim_end(header, header.size());
    if (end == 0) return std::nullopt;
    const char close = header[end - 1];
    if (close != ']' && close != ')') return std::nullopt;
    const char open = close == ']' ? '[' : '(';
    // k moves back from the closing bracket to the first byte of the unit text. In "a (b) [m]" the
    // closer is byte 8 and the scan stops at k = 7 behind the "[", which leaves the name "a (b)"
    // and the unit "m".
    std::size_t k = end - 1;
    while (k > 0 && header[k - 1] != open && header[k - 1] != close) --k;
    // Refuses a header without an opener, one with nothing between the brackets, and one where
    // another closer comes first, as in "x [[m]]".
    if (k == 0 || header[k - 1] != open || k == end - 1) return std::nullopt;
    const std::size_t open_at = k - 1;
    std::string_view prefix = header.substr(0, open_at);
    std::size_t name_end = trim_end(prefix, prefix.size());
    if (name_end == 0) {
        // The name takes at least one character even when it is white space.
        if (prefix.empty()) return std::nullopt;
        // Takes one whole code point, so that a multi-byte space is not cut in half. "  [m]" gets
        // a name of one space.
        const auto* p = reinterpret_cast<const std::uint8_t*>(prefix.data());
        std::int32_t i = 0;
        UChar32 c;
        U8_NEXT(p, i, static_cast<std::int32_t>(prefix.size()), c);
        name_end = static_cast<std::size_t>(i);
    }
    std::string_view name = prefix.substr(0, name_end);
    if (name.find('\n') != std::string_view::npos) return std::nullopt;
    return HeaderSplit{std::string(name), std::string(trim(header.substr(k, end - 1 - k)))};
}

}  // namespace

// The sign is taken off first and put back at the end. On false, out may already hold the number
// read from a prefix, as with "1,0", so callers must look at the result before they use it.
bool parse_float_text(std::string_view s, double& out) noexcept {
    if (s.empty()) return false;
    std::string_view body = s;
    bool negative = false;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return false;
    const char c0 = body[0];
    // The words are compared whole here because from_chars would also accept forms such as
    // "nan(1)".
    if (c0 == 'i' || c0 == 'I' || c0 == 'n' || c0 == 'N') {
        double v;
        if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) v = std::numeric_limits<double>::infinity();
        else if (iequals_ascii(body, "nan")) v = std::numeric_limits<double>::quiet_NaN();
        else return false;
        out = negative ? -v : v;
        return true;
    }
    // from_chars takes no '+' and reads "1." and ".5" as the decimal grammar does; it refuses
    // hexadecimal without a format flag.
    auto r = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
    // Tested before the error code. An out-of-range number such as "1e999" is still consumed to
    // its end and goes on to strtod, while "1e" stops before the "e" and is refused.
    if (r.ptr != body.data() + body.size()) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // The nearest float of an overflow or underflow: infinity or zero, with the C library's rounding.
        out = std::strtod(std::string(body).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return false;
    }
    // strtod saw no sign either, so this one negation serves both paths and turns "-1e-999" into
    // -0.0.
    if (negative) out = -out;
    return true;
}

bool MissingValues::matches_number(double x) const noexcept {
    for (const auto& e : entries)
        if (const double* d = std::get_if<double>(&e); d && *d == x) return true;
    return false;
}

bool MissingValues::matches(std::string_view cell) const {
    if (cell.empty()) return true;
    double x;
    // A cell that parses but equals no number entry still goes on to the text entries. That is how
    // "nan" matches the text "NAN" although NaN equals no number.
    if (parse_float_text(cell, x) && matches_number(x)) return true;
    for (const auto& e : entries)
        if (const std::string* t = std::get_if<std::string>(&e); t && iequals_ascii(*t, cell)) return true;
    return false;
}

// The numbers are kept as doubles, so -999, -999.0 and -9.99e2 all match one entry. "-" and "--"
// have to be texts, since they do not parse as numbers.
MissingValues default_missing_values() {
    MissingValues v;
    for (const char* t : {"NA", "N/A", "N.A.", "ND", "N/D", "NULL", "NONE", "NAN", "#N/A", "-", "--"})
        v.entries.emplace_back(std::string(t));
    for (double d : {-99.0, -999.0, 1e21}) v.entries.emplace_back(d);
    return v;
}

// Fills the set together with the filters that matches() tries first. A filter may let too much
// through, but it must not reject a cell whose folded form is in the set.
MissingValuePattern missing_value_pattern(const MissingValues& values) {
    MissingValuePattern p;
    for (const auto& e : values.entries) {
        const std::string* t = std::get_if<std::string>(&e);
        if (!t) continue;
        auto folded = fold_case(*t);
        if (!folded) throw FileFormatError::regex("missing value " + quoted_text(*t) + " is not valid UTF-8");
        p.max_bytes_ = std::max(p.max_bytes_, folded->size());
        // lengths_ is indexed by byte length and grows to the longest entry: "NA" sets index 2.
        if (p.lengths_.size() <= folded->size()) p.lengths_.resize(folded->size() + 1, false);
        p.lengths_[folded->size()] = true;
        // A folded entry with a non-ASCII first byte needs no mark, because matches() does not
        // filter such cells and default folding keeps ASCII letters within ASCII.
        if (!folded->empty() && static_cast<unsigned char>((*folded)[0]) < 0x80) {
            const char c = (*folded)[0];
            p.first_[static_cast<unsigned char>(c)] = true;
            // The upper-case letter is marked too, since matches() tests the first byte of the
            // cell before folding it.
            if (c >= 'a' && c <= 'z') p.first_[c - 'a' + 'A'] = true;
        }
        p.folded_.insert(std::move(*folded));
    }
    return p;
}

bool MissingValuePattern::matches(std::string_view cell) const {
    if (cell.empty()) return true;
    // Simple folding keeps the code point count, and a code point takes at most four bytes.
    if (folded_.empty() || cell.size() > 4 * max_bytes_) return false;
    const auto c0 = static_cast<unsigned char>(cell[0]);
    // A non-ASCII first byte may fold to an ASCII letter (the Kelvin sign), so only ASCII is filtered.
    if (c0 < 0x80 && !first_[c0]) return false;
    // A short ASCII cell is folded on the stack and looked up as a string_view, which the
    // transparent hash permits without building a string. Longer cells, and those with a non-ASCII
    // byte, go through fold_case.
    char ascii[64];
    if (cell.size() <= sizeof ascii) {
        bool is_ascii = true;
        for (std::size_t i = 0; i < cell.size(); ++i) {
            const char c = cell[i];
            if (static_cast<unsigned char>(c) >= 0x80) {
                is_ascii = false;
                break;
            }
            ascii[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (is_ascii) {
            // The cell may be longer than the longest entry, so the size is checked before it
            // serves as an index.
            if (cell.size() >= lengths_.size() || !lengths_[cell.size()]) return false;
            return folded_.find(std::string_view(ascii, cell.size())) != folded_.end();
        }
    }
    auto folded = fold_case(cell);
    return folded && folded_.find(std::string_view(*folded)) != folded_.end();
}

columnar::RecordBatch split_header_units(columnar::RecordBatch table) {
    const auto& schema = *table.schema();
    std::vector<columnar::Field> fields = schema.fields;
    std::vector<std::pair<std::string, std::string>> units;
    for (auto& f : fields) {
        auto split = match_header(f.name);
        if (!split) continue;
        // parse_unit is called just to see whether it throws. A bracket that holds no unit, as in
        // "depth (from collar)", leaves the header whole.
        try {
            core::parse_unit(split->unit);
        } catch (const core::CoreError&) {
            continue;
        }
        f.name = split->name;
        units.emplace_back(split->name, split->unit);
    }
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const auto& f : fields) names.push_back(f.name);
    // Sorting puts equal names side by side and makes the error name the smallest duplicate. Names
    // that were equal before the split are refused as well.
    std::sort(names.begin(), names.end());
    for (std::size_t i = 1; i < names.size(); ++i)
        if (names[i] == names[i - 1])
            throw FileFormatError(core::CoreError::units("two columns read as `" + names[i] +
                                                         "` once their units are split off"));
    columnar::RecordBatch out;
    try {
        // A new schema is built because the old one is held by a shared pointer. Columns and row
        // count are taken over as they are; only field names differ.
        auto s = std::make_shared<columnar::Schema>();
        s->fields = std::move(fields);
        s->metadata = schema.metadata;
        out = columnar::RecordBatch::make(std::move(s), table.columns(), table.num_rows());
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
    // Each call returns a new batch that the next one starts from, so the units of several columns
    // add up.
    try {
        for (const auto& [name, unit] : units) out = core::batch_with_checked_column_unit(out, name, unit);
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
    return out;
}

}  // namespace orvanta::io
