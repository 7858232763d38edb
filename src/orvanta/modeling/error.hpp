#pragma once

#include <cstdint>
#include <string>

#include "orvanta/base/error.hpp"

namespace orvanta::modeling {

// The one error type of the implicit-modelling engines.
class ModelingError : public Error {
  public:
    enum class Kind { InsufficientData, SingularSystem, InvalidParameter, Variogram, Estimation };

    static ModelingError insufficient_data(std::string message);
    static ModelingError singular_system(std::string message);
    static ModelingError invalid_parameter(std::string message);
    // A variogram or estimation error keeps its own display text.
    static ModelingError variogram(const Error& inner);
    static ModelingError estimation(const Error& inner);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

  private:
    ModelingError(Kind kind, std::string display, std::string message)
        : Error(std::move(display)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// Refuses a dense n x n float64 system beyond 70 % of the memory the kernel reports as available;
// `what` names the system and `hint` (may be empty) says what to do instead.
void check_dense_system_memory(std::uint64_t n, const std::string& what, const std::string& hint);

}  // namespace orvanta::modeling
