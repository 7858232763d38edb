/*
 * Makes both kinds of EdaError; the invalid input prefix is added here, so callers pass bare
 * messages.
 */
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {

EdaError EdaError::invalid_input(std::string message) {
    return EdaError(Kind::InvalidInput, "invalid input: " + message);
}

EdaError EdaError::transform(const transforms::TransformError& e) { return EdaError(Kind::Transform, e.display()); }

}  // namespace orvanta::eda
