#pragma once

// Argument readers and result builders shared by the exploratory-analysis functions.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/eda/stats.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py::eda {

// Block volumes of a `BlockModel` (or subclass) container; none for anything else.
std::optional<std::vector<double>> default_block_volumes(PyObject* data);

// One cap read as a number or a quantity text under the name `cap`; the first unit sets `unit` and a
// later, different unit text is refused.
double extract_caps_in_one_unit(PyObject* cap, std::optional<std::string>& unit);

// The given `weights` (one number, a column of `data` or n numbers), else `default_block_volumes`.
// `container_name` is the argument `data` came from, as for lookup_named_column.
std::optional<std::vector<double>> read_weights_argument(PyObject* data, PyObject* weights, std::size_t n,
                                                         std::string_view container_name = {});

// `extract_f64_per_row` (name `name`) of a given argument, else none.
std::optional<std::vector<double>> read_optional_per_row(PyObject* data, PyObject* value, std::size_t n,
                                                         std::string_view name, std::string_view container_name = {});

// Per-block tonnage weights of a `BlockModel`: the volumes, times `density` when given.
std::vector<double> block_tonnage_weights(PyObject* model, PyObject* density);

// A number read against a scheme of `size` names: NaN is missing, a whole number below the size its
// code; anything else fails with "{number} is not a code of the scheme".
std::optional<std::uint32_t> category_code_from_number(double number, std::size_t size);

// One class code per row read against `scheme`: the scheme's codes as numbers, or labels it encodes;
// refused unless there are `n` of them, when it is given.
std::vector<std::optional<std::uint32_t>> read_scheme_class_codes(PyObject* values, PyObject* scheme,
                                                                  std::optional<std::size_t> n);

// The unit of weight x density: "(volume unit)*(density unit)" when both are known, the volume unit
// carried by `weights` or, without weights, the cube of a `BlockModel` data's length unit.
std::optional<std::string> derive_tonnage_unit(PyObject* data, PyObject* weights, PyObject* density);

// The code of a hole id in `table`; a new id gets the next code, the number of ids already in it.
std::uint32_t intern_hole_id(std::unordered_map<std::string, std::uint32_t>& table, const std::string& id);

// "P" followed by 100 p with four decimals, trailing zeros and point removed: 0.975 -> "P97.5".
std::string quantile_key(double p);
// Refuses probabilities whose result columns (or keys) would repeat a name; those outside [0, 1] are
// left to the engine, which refuses them in its own words.
void check_quantile_columns(const std::vector<double>& probabilities);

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

// "cutoff", "tonnage", "mean_grade" and "metal" of grade-tonnage points.
Columns grade_tonnage_columns(const std::vector<double>& cutoff, const std::vector<double>& tonnage,
                              const std::vector<double>& mean_grade, const std::vector<double>& metal);

// Float column of the numbers as they are.
columnar::ArrayPtr float_column(std::vector<double> values);
// Float column in which NaN and infinities are nulls.
columnar::ArrayPtr nullable_float_column(const std::vector<double>& values);

// "n", "mean", "variance", "std", "cv", "min", "max", then one column per probability, keyed by it.
Columns weighted_stats_columns(const std::vector<::orvanta::eda::CategoryStats>& rows,
                               const std::vector<double>& probabilities);

}  // namespace orvanta::py::eda
