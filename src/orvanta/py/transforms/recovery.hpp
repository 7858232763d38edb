#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/transforms/hermite.hpp"

namespace orvanta::py::tf {

// Columns "cutoff", "tonnage", "mean_grade", "metal" and "benefit", one row per recovery; a
// non-finite number becomes a null. "tonnage" is a "ratio"; the others take `unit` when given.
columnar::RecordBatch build_recovery_table(const std::vector<transforms::CutoffRecovery>& rows,
                                           const std::optional<std::string>& unit);

}  // namespace orvanta::py::tf
