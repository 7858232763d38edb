#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// Element steps of list arguments; each list is read by the rule of lists.hpp.

// Values of a column of `data` named by `element` (or, when `names_only` is false and the element
// is not a text, the values themselves).
struct ColumnValuesRule {
    std::string_view name;
    bool finite = false;
    bool names_only = true;
    std::optional<std::size_t> expected;                 // length rule
    const std::vector<std::size_t>* kept_rows = nullptr;  // then keep only these rows
};
std::vector<double> read_column_values(PyObject* data, PyObject* element, const ColumnValuesRule& rule);

std::variant<std::string, double> next_nodata_value(PyObject* element);
std::vector<std::optional<double>> collect_size_quantities_in_unit(const std::vector<std::optional<Quantity>>& sizes,
                                                                   const std::optional<std::string>& unit);
ReadQuantity next_buffer_value(const Quantity& q);
std::pair<std::string, Ref> extract_named_object_pair(PyObject* obj, std::string_view argument);
std::vector<std::optional<double>> convert_nan_to_null(std::vector<double>&& values);
Ref next_ring_array(const Points& ring);
bool duplicate_group_order(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b);

// The unit of a named column of a table (none when it has none).
std::optional<std::string> next_table_column_unit(const columnar::RecordBatch& table, std::string_view column);

// One item of a list of labels, refused naming the argument `name`: a category name (never missing),
// a domain label (never missing), a group label (missing allowed).
std::string read_category_name(PyObject* item, std::string_view name);
Label read_domain_label_item(PyObject* item, std::string_view name);
Label read_group_label_item(PyObject* item, std::string_view name);

struct ModelColumns {
    std::vector<std::optional<std::string>> units;
    std::vector<std::pair<std::string, std::vector<double>>> columns;
};
// Entries of `columns` of compare_models: column names of `model`, or (name, values) pairs.
ModelColumns read_model_column_entries(PyObject* model, PyObject* columns, std::size_t n);

std::vector<std::array<std::uint32_t, 3>> collect_triangle_index_rows(PyObject* triangles,
                                                                      std::string_view name);
std::vector<double> read_detection_limits(const std::vector<PyObject*>& values,
                                          const std::vector<std::optional<std::string>>& part_units);
// The present size entries, then the buffer entries, as (value, optional unit).
std::vector<ReadQuantity> read_size_entries(const std::vector<std::optional<Quantity>>& sizes,
                                            const std::vector<Quantity>& buffers);
std::vector<double> read_buffer_values(const std::vector<Quantity>& buffers, const std::optional<std::string>& unit);

}  // namespace orvanta::py
