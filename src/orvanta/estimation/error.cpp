/*
 * Builds each error by putting the prefix of its kind before the message, so "no samples" reads
 * "insufficient data: no samples" in what() while the bare text stays available.
 */
#include "orvanta/estimation/error.hpp"

namespace orvanta::estimation {

EstimationError EstimationError::singular_system(std::string message) {
    // The display text is composed first, because the next statement moves the message away.
    std::string display = "singular kriging system: " + message;
    return EstimationError(Kind::SingularSystem, std::move(display), std::move(message));
}
EstimationError EstimationError::insufficient_data(std::string message) {
    std::string display = "insufficient data: " + message;
    return EstimationError(Kind::InsufficientData, std::move(display), std::move(message));
}
EstimationError EstimationError::invalid_parameters(std::string message) {
    std::string display = "invalid parameters: " + message;
    return EstimationError(Kind::InvalidParameters, std::move(display), std::move(message));
}
EstimationError EstimationError::search_failed(std::string message) {
    std::string display = "search failed: " + message;
    return EstimationError(Kind::SearchFailed, std::move(display), std::move(message));
}

}  // namespace orvanta::estimation
