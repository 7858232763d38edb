/*
 * Builds the engines' errors and guards their memory use and number conversions. Each factory
 * fixes a kind and, except for file errors, puts a prefix on the display text while message()
 * keeps the bare text. The memory check reports a refusal through the invalid-parameters factory.
 */
#include "orvanta/simulation/error.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/work_limit.hpp"

namespace orvanta::simulation {

SimulationError SimulationError::insufficient_data(std::string message) {
    return SimulationError(Kind::InsufficientData, "insufficient data: " + message, message);
}
SimulationError SimulationError::invalid_parameters(std::string message) {
    return SimulationError(Kind::InvalidParameters, "invalid parameters: " + message, message);
}
SimulationError SimulationError::estimation(std::string message) {
    return SimulationError(Kind::Estimation, "estimation error during simulation: " + message, message);
}
SimulationError SimulationError::transform(std::string message) {
    return SimulationError(Kind::Transform, "transform error: " + message, message);
}
SimulationError SimulationError::file(const Error& inner) {
    return SimulationError(Kind::File, inner.display(), inner.display(), inner.error_class());
}

double working_memory_budget() {
    const auto avail = core::available_memory_bytes();
    return static_cast<double>(avail ? *avail : core::physical_memory_bytes()) * 0.7;
}

void check_working_memory(std::uint64_t bytes, const std::string& what) {
    // Small requests return before the system is asked for its memory figures.
    if (bytes <= core::kUncheckedMemoryBytes) return;
    check_working_memory(bytes, what, working_memory_budget());
}

void check_working_memory(std::uint64_t bytes, const std::string& what, double budget) {
    if (bytes <= core::kUncheckedMemoryBytes) return;
    if (static_cast<double>(bytes) > budget) {
        const MemoryFigures f = memory_figures(static_cast<double>(bytes), budget);
        throw SimulationError::invalid_parameters(what + " needs about " + f.need + ", above the " + f.limit +
                                                  " budget");
    }
}

std::uint64_t saturating_u64(double v) noexcept {
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}
std::int64_t saturating_i64(double v) noexcept {
    if (std::isnan(v)) return 0;
    // The bound is 2^63 because INT64_MAX has no exact double. Casting a value outside the type's
    // range is undefined, so the ends are handled first; -2^63 itself fits and goes through the
    // cast.
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

}  // namespace orvanta::simulation
