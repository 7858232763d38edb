/*
 * Defines an exception that carries a kind and a display text; the private constructor leaves the
 * two factories to pair each kind with its matching message prefix.
 */
#pragma once

#include <string>

#include "orvanta/base/error.hpp"

namespace orvanta::coda {

// The one error type of the compositional-data library.
class CodaError : public Error {
public:
    enum class Kind { InvalidComposition, InvalidParameters };

    // The prefix is added here, so callers pass the bare reason without it.
    static CodaError invalid_composition(std::string message) {
        return CodaError(Kind::InvalidComposition, "invalid composition: " + message);
    }
    static CodaError invalid_parameters(std::string message) {
        return CodaError(Kind::InvalidParameters, "invalid parameters: " + message);
    }

    Kind kind() const noexcept { return kind_; }

private:
    CodaError(Kind kind, std::string display) : Error(std::move(display)), kind_(kind) {}
    Kind kind_;
};

inline const std::string& format_coda_error(const CodaError& e) { return e.display(); }

}  // namespace orvanta::coda
