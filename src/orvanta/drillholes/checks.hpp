#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvanta/drillholes/columns.hpp"

namespace orvanta::drillholes {

// One check's flags, one per input row.
struct FlagColumn {
    std::string name;
    std::vector<bool> flags;
};

using HoleLengths = std::unordered_map<std::string, double>;

// |x - s| <= 1e-6 * max(|s|, 1) for some sentinel s.
bool matches_sentinel(double x, std::span<const double> nodata) noexcept;
std::vector<bool> flag_sentinel_values(std::span<const OptionalNumbers* const> columns, std::size_t rows,
                                       std::span<const double> nodata);

// Sign, digits with at most one point, optional exponent; with `words` also inf, infinity and nan in
// any case. No white space.
bool matches_decimal_grammar(std::string_view text, bool words);
// The nearest double of a text that matches that grammar.
double decimal_value(std::string_view text);
// A finite decimal number after trimming White_Space.
bool reads_as_number(std::string_view text);
bool is_mostly_numeric(const OptionalTexts& column);
std::vector<bool> flag_text_values(const OptionalTexts& column);

// "missing", "inverted", "out_of_range", "gap", "overlap", then "past_depth" with hole lengths.
std::vector<FlagColumn> check_interval_table(const OptionalTexts& ids, const OptionalNumbers& from,
                                             const OptionalNumbers& to, const HoleLengths* lengths, double tolerance,
                                             std::span<const double> nodata);

// "duplicate", "missing", "out_of_range".
std::vector<FlagColumn> check_collar_table(const OptionalTexts& ids, const OptionalNumbers& x, const OptionalNumbers& y,
                                           const OptionalNumbers& z, const OptionalNumbers* length,
                                           std::span<const double> nodata);

// "duplicate", "missing", "out_of_range", "deviation", "dip_sign", then "past_depth" with hole lengths.
std::vector<FlagColumn> check_survey_table(const OptionalTexts& ids, const OptionalNumbers& depth,
                                           const OptionalNumbers& azimuth, const OptionalNumbers& dip,
                                           const HoleLengths* lengths, double max_deviation, double tolerance,
                                           std::span<const double> nodata);

// Per row, the collar id that the row's id matches only after trimming and lower-casing, when exactly
// one collar id does.
OptionalTexts suggest_collar_ids(const OptionalTexts& ids, const OptionalTexts& collar_ids);
// Per row: its id is present and not among the reference ids.
std::vector<bool> flag_unmatched_ids(const OptionalTexts& ids, const OptionalTexts& reference);

}  // namespace orvanta::drillholes
