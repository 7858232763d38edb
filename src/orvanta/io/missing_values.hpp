#pragma once

#include <string>
#include <string_view>
#include <functional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"

namespace orvanta::io {

// One entry of a missing-value list: a number or a text.
using MissingValue = std::variant<double, std::string>;

// The tokens that text-table readers turn into nulls. The order of the entries never changes a result.
struct MissingValues {
    std::vector<MissingValue> entries;

    // A parsed number equal (==) to a number entry: NaN never matches, -0 matches 0.
    bool matches_number(double x) const noexcept;
    // A text cell that is empty, parses as a number equal to a number entry, or equals a text entry
    // ignoring the case of ASCII letters. No trimming.
    bool matches(std::string_view cell) const;
};

MissingValues default_missing_values();

// The null test of the CSV reader: a whole cell that is empty or equals a text entry ignoring case
// (Unicode simple case folding). Number entries take no part.
class MissingValuePattern {
public:
    bool matches(std::string_view cell) const;

private:
    friend MissingValuePattern missing_value_pattern(const MissingValues& values);
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_set<std::string, Hash, std::equal_to<>> folded_;
    std::size_t max_bytes_ = 0;
    // Lower-cased first bytes that can start a match; a non-ASCII byte always can.
    bool first_[128] = {};
    // Byte lengths of the folded entries, for ASCII cells (whose folding keeps their length).
    std::vector<bool> lengths_;
};

// Throws FileFormatError (Regex) for an entry that is not valid UTF-8.
MissingValuePattern missing_value_pattern(const MissingValues& values);

// A text float in the standard decimal grammar (optional sign, fraction, exponent; inf, infinity and
// nan in any case). The whole text must be consumed.
bool parse_float_text(std::string_view text, double& out) noexcept;

// Splits "au [g/t]" and "au (g/t)" headers into a name and a checked unit. Throws FileFormatError.
columnar::RecordBatch split_header_units(columnar::RecordBatch table);

}  // namespace orvanta::io
