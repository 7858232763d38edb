#pragma once

#include <cstdint>
#include <string>

#include "orvanta/base/error.hpp"
#include "orvanta/base/memory_figures.hpp"

namespace orvanta::simulation {

// The one error type of the simulation engines.
class SimulationError : public Error {
  public:
    enum class Kind { InsufficientData, InvalidParameters, Estimation, Transform, File };

    static SimulationError insufficient_data(std::string message);
    static SimulationError invalid_parameters(std::string message);
    // `message` is the display text of the failed solve (or the engine's own text).
    static SimulationError estimation(std::string message);
    // `message` is the display text of the failed transform fit.
    static SimulationError transform(std::string message);
    // A file-format error keeps its own text and its class.
    static SimulationError file(const Error& inner);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

  private:
    SimulationError(Kind kind, std::string display, std::string message,
                    ErrorClass cls = ErrorClass::InvalidInput)
        : Error(std::move(display), cls), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// Bytes a run may take: 70 % of what the kernel reports as available (of the physical memory when
// it does not say).
double working_memory_budget();
// Refuses `bytes` of working memory beyond the budget, naming `what`.
void check_working_memory(std::uint64_t bytes, const std::string& what);
// The same against a `budget` the caller read.
void check_working_memory(std::uint64_t bytes, const std::string& what, double budget);

// Saturating conversions: NaN gives 0, values beyond the type's range give its bound.
std::uint64_t saturating_u64(double v) noexcept;
std::int64_t saturating_i64(double v) noexcept;

}  // namespace orvanta::simulation
