/*
 * Reads columns that Python hands over as (name, values) pairs into a map of nullable columns,
 * then serves them by name as copies, spans, indices or numbered families. Extraction comes first,
 * and its own refusals are TypeErrors naming the 'columns' argument; the later lookups refuse a
 * missing column, and also nulls where plain floats are needed. The index readers go through the
 * float readers, so both checks have passed before a value is tested as an index. Unit texts of a
 * stored state are checked apart from the columns.
 */
#include "orvanta/py/args/state.hpp"

#include <algorithm>
#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {
namespace {

[[noreturn]] void columns_error(const std::string& why) {
    raise_host(PyExc_TypeError, "argument 'columns': " + why);
}

// None becomes a null, while a float NaN stays a present value, so the two remain distinct in the
// column.
std::optional<double> read_nullable(PyObject* item) {
    if (item == Py_None) return std::nullopt;
    if (unreal_numbers(item)) columns_error(wrong_kind_text(item, "a number"));
    const double v = PyFloat_AsDouble(item);
    // PyFloat_AsDouble returns -1.0 both on failure and for a real -1, so the error indicator
    // decides. The host's error is cleared because the refusal below has its own wording.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        columns_error(wrong_kind_text(item, "a number"));
    }
    return v;
}

}  // namespace

std::pair<std::string, StateColumn> extract_state_column_pair(PyObject* obj) {
    if (!PyTuple_Check(obj)) columns_error(wrong_kind_text(obj, "a tuple"));
    if (PyTuple_Size(obj) != 2)
        columns_error("expected tuple of length 2, but got tuple of length " + std::to_string(PyTuple_Size(obj)));
    std::string name;
    // Both items are borrowed references, kept alive by the tuple.
    PyObject* first = PyTuple_GetItem(obj, 0);
    if (!try_as_text(first, name)) columns_error(wrong_kind_text(first, "a str"));
    PyObject* values = PyTuple_GetItem(obj, 1);
    // A str passes PySequence_Check, so it has to be refused before the general sequence test.
    if (PyUnicode_Check(values)) columns_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(values) || !is_item_sequence(values))
        columns_error(wrong_kind_text(values, "a sequence"));
    StateColumn column;
    check_buffer_fits(values);
    Ref it = check(PyObject_GetIter(values));
    while (true) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        // PyIter_Next returns null at the end and also when the iterator raised; without this test
        // an error halfway would pass for a shorter column.
        if (!item) {
            if (PyErr_Occurred()) throw PythonErrorSet{};
            break;
        }
        column.push_back(read_nullable(item.get()));
    }
    return {std::move(name), std::move(column)};
}

std::optional<StateColumns> extract_state_columns(PyObject* obj) {
    // An absent argument and None give no map at all, which differs from an empty sequence: that
    // gives an empty map.
    if (!obj || obj == Py_None) return std::nullopt;
    if (PyUnicode_Check(obj)) columns_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj) || !is_item_sequence(obj))
        columns_error(wrong_kind_text(obj, "a sequence"));
    StateColumns out;
    // A name given twice keeps its later values, since the assignment replaces the earlier column.
    for (auto& [name, values] : read_iterable(obj, extract_state_column_pair)) out[name] = std::move(values);
    return out;
}

StateColumn get_state_column(const StateColumns& columns, std::string_view name) {
    auto it = columns.find(std::string(name));
    if (it == columns.end()) raise_invalid("missing column " + std::string(name));
    return it->second;
}

std::span<const double> state_float_values(const StateColumns& columns, std::string_view name) {
    auto it = columns.find(std::string(name));
    if (it == columns.end()) raise_invalid("missing column " + std::string(name));
    if (it->second.has_nulls()) raise_invalid("null in column " + std::string(name));
    // The span points into the column held by the map, so it is valid while that column is neither
    // changed nor destroyed.
    return it->second.values();
}

std::vector<double> get_state_float_column(const StateColumns& columns, std::string_view name) {
    const std::span<const double> v = state_float_values(columns, name);
    return {v.begin(), v.end()};
}

std::uint32_t convert_state_float_to_index(double v) {
    // The comparisons are negated so that NaN, which fails every ordering test, is refused.
    // 4294967294 is the largest value accepted; 4294967295, 2.5 and infinity are refused. The test
    // must precede the cast, which is undefined for values out of range.
    if (!(v >= 0.0) || !(v < 4294967295.0) || v - std::trunc(v) != 0.0)
        raise_invalid(plain_number(v) + " is not an index");
    return static_cast<std::uint32_t>(v);
}

std::vector<std::uint64_t> convert_state_floats_to_indices(std::vector<double>&& values) {
    std::vector<std::uint64_t> out;
    out.reserve(values.size());
    for (double v : values) out.push_back(convert_state_float_to_index(v));
    return out;
}

std::vector<std::uint64_t> get_state_index_column(const StateColumns& columns, std::string_view name) {
    return convert_state_floats_to_indices(get_state_float_column(columns, name));
}

std::vector<StateColumn> read_numbered_state_columns(const StateColumns& columns, StateFamily family,
                                                     std::size_t count) {
    // Indexed by the numeric value of StateFamily, so the order here must follow the order of its
    // enumerators.
    static const char* const prefixes[] = {"drift_", "proportion_", "probability_", "variable_", "factor_"};
    const std::string prefix = prefixes[static_cast<int>(family)];
    std::vector<StateColumn> out;
    // The count comes from the stored state; a column is needed for each, so no more can be read.
    out.reserve(std::min(count, columns.size()));
    // Family Drift with count 2 looks up drift_0 and drift_1. A count beyond the stored columns
    // ends at the first absent name with the missing-column error.
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = prefix + std::to_string(i);
        // Columns of this family keep their nulls; the other families are read as plain floats,
        // where a null is refused.
        if (family == StateFamily::Variable) {
            out.push_back(get_state_column(columns, name));
        } else {
            out.emplace_back(get_state_float_column(columns, name));
        }
    }
    return out;
}

std::vector<std::vector<std::uint64_t>> read_realization_state_columns(const StateColumns& columns,
                                                                       const std::vector<std::uint64_t>& numbers) {
    // The numbers need not be consecutive: {0, 4} reads realization_0 and realization_4, in that
    // order.
    return read_each(numbers, [&](std::uint64_t r) {
        return get_state_index_column(columns, "realization_" + std::to_string(r));
    });
}

std::vector<StateColumn> read_stored_columns(const StateColumns& columns, const std::vector<std::string>& names) {
    return read_each(names, [&](const std::string& n) { return get_state_column(columns, n); });
}

std::vector<std::vector<double>> read_stored_float_columns(const StateColumns& columns,
                                                           const std::vector<std::string>& names) {
    return read_each(names, [&](const std::string& n) { return get_state_float_column(columns, n); });
}

std::optional<std::string> read_state_unit(const json::Value& x, std::string_view field, StoredUnit kind) {
    std::optional<std::string> text = json::read_optional_string(x);
    if (!text) return text;
    try {
        if (kind == StoredUnit::Length) {
            // Called for its refusal alone; the parsed result is dropped.
            core::parse_length_unit(*text);
        } else {
            const core::Unit unit = core::parse_unit(*text);
            // Kinds are compared by dimension, so a mass need not be written in tonnes: sharing
            // the dimension of "t" is enough.
            if (kind == StoredUnit::Mass && unit.dimension != core::parse_unit("t").dimension)
                raise_invalid(std::string(field) + ": `" + *text + "` is no unit of mass");
        }
    } catch (const core::CoreError& e) {
        raise_invalid(std::string(field) + ": " + e.what());
    }
    return core::unit_as_read(*text);
}

}  // namespace orvanta::py
