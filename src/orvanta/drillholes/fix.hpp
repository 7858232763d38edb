#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"

namespace orvanta::drillholes {

// One rule text per check, as the user gives them.
struct FixRules {
    std::string missing = "drop", duplicates = "drop", inverted = "drop", out_of_range = "drop",
                overlaps = "keep_first", text_values = "null", sentinels = "null", deviation = "drop",
                no_collar = "drop", past_depth = "keep", dip_sign = "keep", id_mismatch = "rename";
};

// Error "{option} must be one of {allowed}, got \"{text}\"" for the first rule not allowed.
void validate_fix_rules(const FixRules& rules);

struct FixLog {
    std::vector<std::string> table, check, action;
    std::vector<std::int64_t> rows;
    columnar::RecordBatch to_batch() const;
};

// The table cleaned by its flags table (row i flags row i), one log row per applied check.
columnar::RecordBatch fix_table(const std::string& name, const columnar::RecordBatch& table,
                                const columnar::RecordBatch& flags, const FixRules& rules, FixLog& log);

// "<x" with blanks allowed around the "<": the detection limit x.
std::optional<double> parse_below_detection(std::string_view text);

}  // namespace orvanta::drillholes
