/*
 * Carries one failure as a kind to branch on, a full display text and the bare message. Solvers
 * can return it as a value or throw it.
 */
#pragma once

#include <string>

#include "orvanta/base/error.hpp"

namespace orvanta::estimation {

// The one error type of the search and kriging engine.
class EstimationError : public Error {
public:
    enum class Kind { SingularSystem, InsufficientData, InvalidParameters, SearchFailed };

    static EstimationError singular_system(std::string message);
    static EstimationError insufficient_data(std::string message);
    static EstimationError invalid_parameters(std::string message);
    static EstimationError search_failed(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The text without the prefix that what() shows.
    const std::string& message() const noexcept { return message_; }

private:
    // Private, so only the named factories can pair a kind with its prefix.
    EstimationError(Kind kind, std::string display, std::string message)
        : Error(std::move(display)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace orvanta::estimation
