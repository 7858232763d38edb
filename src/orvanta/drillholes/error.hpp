#pragma once

#include <cstdint>
#include <string>

#include "orvanta/base/error.hpp"

namespace orvanta::drillholes {

// The one error type of the drill-hole library.
class DrillholeError : public Error {
public:
    enum class Kind { InvalidCollar, InvalidSurvey, DesurveyFailed, Compositing, MissingData, OverlappingIntervals };

    static DrillholeError invalid_collar(std::string message);
    static DrillholeError invalid_survey(std::string message);
    static DrillholeError desurvey_failed(std::string message);
    static DrillholeError compositing(std::string message);
    static DrillholeError missing_data(std::string message);
    // Intervals `first` and `second` (positions) of table `table` ('l' or 'r', say) overlap.
    static DrillholeError overlapping_intervals(char table, std::uint64_t first, std::uint64_t second);

    Kind kind() const noexcept { return kind_; }
    // The variant's text without its display prefix (empty for OverlappingIntervals).
    const std::string& message() const noexcept { return message_; }
    // The table letter and the two positions of OverlappingIntervals.
    char overlap_table() const noexcept { return table_; }
    std::uint64_t overlap_first() const noexcept { return first_; }
    std::uint64_t overlap_second() const noexcept { return second_; }

private:
    DrillholeError(Kind kind, std::string display, std::string message)
        : Error(std::move(display)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    char table_ = 0;
    std::uint64_t first_ = 0, second_ = 0;
};

}  // namespace orvanta::drillholes
