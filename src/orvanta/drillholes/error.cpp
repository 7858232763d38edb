/*
 * Builds the library's errors: the first five factories join a fixed prefix and the caller's text
 * for display, and keep the bare text for message().
 */
#include "orvanta/drillholes/error.hpp"

namespace orvanta::drillholes {

DrillholeError DrillholeError::invalid_collar(std::string m) {
    return DrillholeError(Kind::InvalidCollar, "Invalid collar data: " + m, m);
}
DrillholeError DrillholeError::invalid_survey(std::string m) {
    return DrillholeError(Kind::InvalidSurvey, "Invalid survey station: " + m, m);
}
DrillholeError DrillholeError::desurvey_failed(std::string m) {
    return DrillholeError(Kind::DesurveyFailed, "Desurvey failed: " + m, m);
}
DrillholeError DrillholeError::compositing(std::string m) {
    return DrillholeError(Kind::Compositing, "Compositing error: " + m, m);
}
DrillholeError DrillholeError::missing_data(std::string m) {
    return DrillholeError(Kind::MissingData, "Missing data: " + m, m);
}
// The only factory that sets the table letter and both positions, and it leaves message() empty.
// For ('l', 3, 4) the display text is "Intervals 3 and 4 of table l overlap".
DrillholeError DrillholeError::overlapping_intervals(char table, std::uint64_t first, std::uint64_t second) {
    std::string d = "Intervals " + std::to_string(first) + " and " + std::to_string(second) + " of table ";
    // Appending the char itself keeps it a letter, whereas std::to_string would print its code.
    d += table;
    d += " overlap";
    DrillholeError e(Kind::OverlappingIntervals, std::move(d), {});
    e.table_ = table;
    e.first_ = first;
    e.second_ = second;
    return e;
}

}  // namespace orvanta::drillholes
