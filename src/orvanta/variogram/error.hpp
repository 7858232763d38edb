#pragma once

#include <string>

#include "orvanta/base/error.hpp"

namespace orvanta::variogram {

// The one error type of the variogram library.
class VariogramError : public Error {
  public:
    enum class Kind { InsufficientData, InvalidParameters, FittingFailed, InvalidAnisotropy };

    static VariogramError insufficient_data(std::string message);
    static VariogramError invalid_parameters(std::string message);
    static VariogramError fitting_failed(std::string message);
    static VariogramError invalid_anisotropy(std::string message);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // Developer form: the variant name and the quoted message, e.g. InvalidParameters("...").
    std::string debug() const;

  private:
    VariogramError(Kind kind, std::string display, std::string message)
        : Error(std::move(display)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace orvanta::variogram
