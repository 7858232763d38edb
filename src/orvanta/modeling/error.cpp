/*
 * Builds the modelling errors and refuses dense systems that would not fit in memory. Three
 * factories put a prefix on the display text and keep the bare text for message(); the two that
 * wrap another Error use its display text for both. The memory check reports through
 * invalid_parameter, so callers catch one type.
 */
#include "orvanta/modeling/error.hpp"

#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/memory_figures.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/modeling/memory_gate.hpp"

namespace orvanta::modeling {

ModelingError ModelingError::insufficient_data(std::string message) {
    return ModelingError(Kind::InsufficientData, "insufficient data: " + message, message);
}
ModelingError ModelingError::singular_system(std::string message) {
    return ModelingError(Kind::SingularSystem, "singular system: " + message, message);
}
ModelingError ModelingError::invalid_parameter(std::string message) {
    return ModelingError(Kind::InvalidParameter, "invalid parameter: " + message, message);
}
ModelingError ModelingError::variogram(const Error& inner) {
    return ModelingError(Kind::Variogram, inner.display(), inner.display());
}
ModelingError ModelingError::estimation(const Error& inner) {
    return ModelingError(Kind::Estimation, inner.display(), inner.display());
}

void check_dense_system_memory(std::uint64_t n, const std::string& what, const std::string& hint) {
    // The matrix and its factorisation are held at once.
    const double bytes = static_cast<double>(dense_system_bytes(n));
    // Small systems return here, before the free memory is looked up at all.
    if (bytes <= double(core::kUncheckedMemoryBytes)) return;
    const double budget = static_cast<double>(dense_memory_budget());
    if (bytes > budget) {
        const MemoryFigures f = memory_figures(bytes, budget);
        std::string msg = what + " of N = " + std::to_string(n) + " rows needs about " + f.need + ", above the " +
                          f.limit + " of free memory";
        // An empty hint adds nothing, so the message does not end in a dangling separator.
        if (!hint.empty()) msg += "; " + hint;
        throw ModelingError::invalid_parameter(msg);
    }
}

}  // namespace orvanta::modeling
