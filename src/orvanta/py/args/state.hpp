#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvanta/json/value.hpp"
#include "orvanta/py/args/state_column.hpp"

namespace orvanta::py {

// Fitted columns handed to `_from_state(meta, columns)`: name to nullable floats.
using StateColumns = std::unordered_map<std::string, StateColumn>;

// None gives no columns; otherwise a sequence of (name, values) 2-tuples.
std::optional<StateColumns> extract_state_columns(PyObject* obj);
std::pair<std::string, StateColumn> extract_state_column_pair(PyObject* obj);

StateColumn get_state_column(const StateColumns& columns, std::string_view name);
// The values of a column without nulls ("missing column {}", "null in column {}"), not copied.
std::span<const double> state_float_values(const StateColumns& columns, std::string_view name);
std::vector<double> get_state_float_column(const StateColumns& columns, std::string_view name);
std::vector<std::uint64_t> get_state_index_column(const StateColumns& columns, std::string_view name);
std::vector<std::uint64_t> convert_state_floats_to_indices(std::vector<double>&& values);
// A stored code: a whole number from 0 to below 2^32 - 1, else InvalidInput "{v} is not an index".
std::uint32_t convert_state_float_to_index(double v);

// What a stored unit text must be, as the object that wrote it took it: any unit, a length (of
// coordinates), or a mass (of tonnages).
enum class StoredUnit { Any, Length, Mass };
// A unit member of a state: null is none; a text is checked as the setters check it (InvalidInput
// "{field}: {why}" for one the unit parser refuses or of another kind) and kept as the parser reads it.
std::optional<std::string> read_state_unit(const json::Value& x, std::string_view field,
                                           StoredUnit kind = StoredUnit::Any);

// Numbered column families such as drift_0, drift_1, ...
enum class StateFamily { Drift, Proportion, Probability, Variable, Factor };
std::vector<StateColumn> read_numbered_state_columns(const StateColumns& columns, StateFamily family,
                                                     std::size_t count);
std::vector<std::vector<std::uint64_t>> read_realization_state_columns(const StateColumns& columns,
                                                                       const std::vector<std::uint64_t>& numbers);

// Stored columns of a fixed list of names, with or without missing entries.
std::vector<StateColumn> read_stored_columns(const StateColumns& columns, const std::vector<std::string>& names);
std::vector<std::vector<double>> read_stored_float_columns(const StateColumns& columns,
                                                           const std::vector<std::string>& names);

}  // namespace orvanta::py
