/*
 * Builds the library's errors: each factory gives the base class a text with a prefix for its kind
 * and keeps the bare message beside it, from which debug() makes a quoted form.
 */
#include "orvanta/variogram/error.hpp"

namespace orvanta::variogram {

VariogramError VariogramError::insufficient_data(std::string message) {
    return VariogramError(Kind::InsufficientData, "insufficient data: " + message, message);
}
VariogramError VariogramError::invalid_parameters(std::string message) {
    return VariogramError(Kind::InvalidParameters, "invalid parameters: " + message, message);
}
VariogramError VariogramError::fitting_failed(std::string message) {
    return VariogramError(Kind::FittingFailed, "model fitting failed: " + message, message);
}
VariogramError VariogramError::invalid_anisotropy(std::string message) {
    return VariogramError(Kind::InvalidAnisotropy, "invalid anisotropy: " + message, message);
}

std::string VariogramError::debug() const {
    // Indexed by the enum's value, so the names must stay in the order of Kind.
    static const char* const names[] = {"InsufficientData", "InvalidParameters", "FittingFailed",
                                        "InvalidAnisotropy"};
    std::string out = names[static_cast<int>(kind_)];
    out += "(\"";
    for (char c : message_) {
        // Quotes and backslashes are escaped so that the quoted message stays unambiguous.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

}  // namespace orvanta::variogram
