#pragma once

// Argument readers and result builders shared by the exploratory-analysis functions.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/eda/stats.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py::eda {

// Block volumes of a `BlockModel` (or subclass) container; none for anything else.
std::optional<std::vector<double>> default_block_volumes(PyObject* data);

// The given `weights` (one number, a column of `data` or n numbers), else `default_block_volumes`.
std::optional<std::vector<double>> read_weights_argument(PyObject* data, PyObject* weights, std::size_t n);

// The unit of weight x density: "(volume unit)*(density unit)" when both are known, the volume unit
// carried by `weights` or, without weights, the cube of a `BlockModel` data's length unit.
std::optional<std::string> derive_tonnage_unit(PyObject* data, PyObject* weights, PyObject* density);

// The code of a hole id in `table`; a new id gets the next code, the number of ids already in it.
std::uint32_t intern_hole_id(std::unordered_map<std::string, std::uint32_t>& table, const std::string& id);

// "P" followed by 100 p with four decimals, trailing zeros and point removed: 0.975 -> "P97.5".
std::string quantile_key(double p);

// Distinct label texts in byte order and each row's position among them.
struct CategoryCodes {
    std::vector<std::string> names;
    std::vector<std::uint32_t> codes;
};
CategoryCodes read_category_codes(PyObject* categories, std::size_t n);

// Named result columns of one table.
using Columns = std::vector<std::pair<std::string, columnar::ArrayPtr>>;

// The category column (the row's code name, "all" for a row without code) first, then `columns`.
columnar::RecordBatch category_table(const std::string& column, const std::vector<std::string>& names,
                   const std::vector<std::optional<std::uint32_t>>& row_codes, Columns columns);

// Float column of the numbers as they are.
columnar::ArrayPtr float_column(std::vector<double> values);
// Float column in which NaN and infinities are nulls.
columnar::ArrayPtr nullable_float_column(const std::vector<double>& values);

// "n", "mean", "variance", "std", "cv", "min", "max", then one column per probability, keyed by it.
Columns weighted_stats_columns(const std::vector<::orvanta::eda::CategoryStats>& rows,
                               const std::vector<double>& probabilities);

}  // namespace orvanta::py::eda
