/*
 * Carries a failure kind and the caller's bare message beside the prefixed display text held by
 * the base Error, so callers can branch on the kind without parsing text.
 */
#pragma once

#include <string>

#include "orvanta/base/error.hpp"

namespace orvanta::transforms {

// The one error type of the transforms library.
class TransformError : public Error {
  public:
    enum class Kind { InsufficientData, InvalidParameters, FittingFailed };

    static TransformError insufficient_data(std::string message);
    static TransformError invalid_parameters(std::string message);
    static TransformError fitting_failed(std::string message);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

  private:
    // Private, so the three factories keep kind and prefix in step.
    TransformError(Kind kind, std::string display, std::string message)
        : Error(std::move(display)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace orvanta::transforms
