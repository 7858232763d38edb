/*
 * Builds a TransformError for each failure kind: the display text handed to the base class gets a
 * prefix naming the kind, while the bare message is passed separately, without that prefix.
 */
#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms {

TransformError TransformError::insufficient_data(std::string message) {
    return TransformError(Kind::InsufficientData, "insufficient data: " + message, message);
}
TransformError TransformError::invalid_parameters(std::string message) {
    return TransformError(Kind::InvalidParameters, "invalid parameters: " + message, message);
}
TransformError TransformError::fitting_failed(std::string message) {
    return TransformError(Kind::FittingFailed, "fitting failed: " + message, message);
}

}  // namespace orvanta::transforms
