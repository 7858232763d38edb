/*
 * Reads physical amounts given from Python as plain numbers or as texts with a unit, and brings
 * them into the unit of the data. An object is tried as a number first and as text second. The
 * resulting pair of value and unit is converted in read_quantity_in_unit, where a missing unit
 * means that the value is already in the data's unit. Lists take a fast path for plain numbers and
 * fall back to reading item by item when a text turns up.
 */
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/lists.hpp"

#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// The length is passed on, so a text holding null characters is kept whole. A str that cannot be
// encoded as UTF-8 throws instead of returning false.
bool try_as_text(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) return false;
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!s) throw PythonErrorSet{};
    out.assign(s, static_cast<std::size_t>(len));
    return true;
}

namespace {

ReadQuantity parse_text(const std::string& text, std::string_view name) {
    try {
        core::Quantity q = core::parse_quantity(text);
        return {q.value, std::move(q.unit)};
    } catch (const core::CoreError& e) {
        raise_invalid(std::string(name) + ": " + e.what());
    }
}

}  // namespace

// Text is stored unparsed, so a malformed one is refused later, in quantity_value_and_unit.
Quantity Quantity::extract(PyObject* obj, std::string_view name) {
    double v = 0.0;
    if (try_as_f64(obj, v)) return Quantity{v};
    std::string text;
    if (try_as_text(obj, text)) return Quantity{std::move(text)};
    refuse_as_none_of(obj, name, "a number or a text such as '150 ft'");
}

ReadQuantity quantity_value_and_unit(const Quantity& q, std::string_view name) {
    if (const double* v = std::get_if<double>(&q.value)) return {*v, std::nullopt};
    return parse_text(std::get<std::string>(q.value), name);
}

double read_quantity_in_unit(const ReadQuantity& q, const std::optional<std::string>& data_unit,
                             std::string_view name) {
    if (!q.unit) return q.value;
    if (!data_unit)
        raise_invalid(std::string(name) + " is in " + *q.unit +
                      ", but the data have no unit to convert it to; declare theirs");
    try {
        // With a factor of 0.3048 from ft to m, "10 ft" gives 3.048.
        return q.value * core::unit_conversion(*q.unit, *data_unit);
    } catch (const core::CoreError& e) {
        raise_invalid(std::string(name) + ": " + e.what());
    }
}

double quantity_in_unit(const Quantity& q, const std::optional<std::string>& data_unit, std::string_view name) {
    return read_quantity_in_unit(quantity_value_and_unit(q, name), data_unit, name);
}

ReadQuantity extract_quantity(PyObject* obj, std::string_view name) {
    double v = 0.0;
    if (try_as_f64(obj, v)) return {v, std::nullopt};
    std::string text;
    if (try_as_text(obj, text)) return parse_text(text, name);
    raise_invalid(std::string(name) + " must be a number or text such as '150 ft'");
}

double extract_quantity_in_unit(PyObject* obj, const std::optional<std::string>& data_unit, std::string_view name) {
    return read_quantity_in_unit(extract_quantity(obj, name), data_unit, name);
}

std::vector<double> extract_quantity_list_in_unit(PyObject* obj, const std::optional<std::string>& data_unit,
                                                  std::string_view name, LoneValue lone) {
    // Bytes skip this check under NumberIsOne so that the branch below refuses them with its own
    // message.
    if (lone == LoneValue::TextIsOne || !PyBytes_Check(obj)) check_real_numbers(obj, name);
    // Iterated, a mapping or a table gives its keys, not values.
    if (is_table_of_columns(obj)) refuse_as_no_sequence(obj, name);
    if (lone == LoneValue::NumberIsOne) {
        if (PyUnicode_Check(obj) || PyBytes_Check(obj)) raise_argument_error(name, "Can't extract `str` to `Vec`");
        double one = 0.0;
        if (!PySequence_Check(obj) && try_as_f64(obj, one)) return {one};
    } else if (PyUnicode_Check(obj)) {
        return {extract_quantity_in_unit(obj, data_unit, name)};
    }
    check_buffer_fits(obj);
    {
        std::vector<double> numbers;
        // Bytes are kept out because their buffer holds raw bytes, not a list of amounts.
        if (!PyBytes_Check(obj) && try_copy_f64_buffer(obj, numbers)) return numbers;
    }
    if (PySequence_Check(obj)) {
        const Py_ssize_t n = PySequence_Size(obj);
        bool plain = n >= 0;
        std::vector<double> out;
        // A list such as [1, "2 ft"] stops this pass at the text; the partial out is dropped and
        // the iterator below reads both items afresh, converting the second.
        for (Py_ssize_t i = 0; plain && i < n; ++i) {
            Ref item = Ref::steal(PySequence_GetItem(obj, i));
            if (!item && PyErr_ExceptionMatches(PyExc_KeyError)) {
                PyErr_Clear();
                refuse_as_no_sequence(obj, name);
            }
            double v = 0.0;
            if (!item || !try_as_f64(item.get(), v)) plain = false;
            else out.push_back(v);
        }
        if (plain) return out;
        // A failed size or item call may have left an error pending, and the loop below would
        // mistake it for one of its own.
        PyErr_Clear();
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) {
        PyErr_Clear();
        raise_invalid(std::string(name) + " must be numbers or texts such as '0.5 g/t'");
    }
    std::vector<double> out;
    while (true) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            // PyIter_Next returns null both at the end and on failure; the pending error tells
            // them apart.
            if (PyErr_Occurred()) throw PythonErrorSet{};
            break;
        }
        out.push_back(extract_quantity_in_unit(item.get(), data_unit, name));
    }
    return out;
}

bool is_quantity_text(PyObject* obj) {
    std::string text;
    if (!PyUnicode_Check(obj)) return false;
    if (!try_as_text(obj, text)) return false;
    try {
        core::parse_quantity(text);
        return true;
    } catch (const core::CoreError&) {
        return false;
    }
}

}  // namespace orvanta::py
