#include "orvanta/py/estimation/table.hpp"

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/py/table.hpp"

namespace orvanta::py::estim {

Ref new_table_object(std::vector<std::pair<std::string, std::vector<double>>>&& columns) {
    std::vector<std::pair<std::string, columnar::ArrayPtr>> arrays;
    arrays.reserve(columns.size());
    // NaN stays a value: an unestimated target is NaN, not null.
    for (auto& [name, values] : columns) arrays.emplace_back(name, columnar::make_float64_array(std::move(values)));
    return py::new_table_object(columnar::RecordBatch::from_columns(arrays));
}

}  // namespace orvanta::py::estim
