#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"

namespace orvanta::drillholes {

using OptionalTexts = std::vector<std::optional<std::string>>;
using OptionalNumbers = std::vector<std::optional<double>>;

// The readers of drill-hole table columns. A column is found by its exact name (Error "column {name}
// not found"); its values are cast safely, so a value that does not convert is absent, and a column
// type without a cast fails with the cast's text. NaN stays a present value.
OptionalTexts array_to_texts(const columnar::ArrayPtr& column);
OptionalTexts read_text_column(const columnar::RecordBatch& table, std::string_view name);
OptionalNumbers read_number_column(const columnar::RecordBatch& table, std::string_view name);
const columnar::ArrayPtr& find_column(const columnar::RecordBatch& table, std::string_view name);

}  // namespace orvanta::drillholes
