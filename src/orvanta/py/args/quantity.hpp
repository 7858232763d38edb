#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvanta::py {

// An argument that is a physical amount: a plain number in the data's unit, or a text that carries
// its own unit ("150 ft", "0.5 g/t").
struct Quantity {
    std::variant<double, std::string> value;
    // Number first, then text; otherwise the argument's TypeError naming both forms.
    static Quantity extract(PyObject* obj, std::string_view name);
};

struct ReadQuantity {
    double value;
    std::optional<std::string> unit;
};

ReadQuantity quantity_value_and_unit(const Quantity& q, std::string_view name);
double quantity_in_unit(const Quantity& q, const std::optional<std::string>& data_unit, std::string_view name);
ReadQuantity extract_quantity(PyObject* obj, std::string_view name);
double extract_quantity_in_unit(PyObject* obj, const std::optional<std::string>& data_unit, std::string_view name);
// How a lone value given where a list of quantities is expected is read; each function keeps the rule
// its own documentation states.
enum class LoneValue {
    // A text is one quantity ("0.5 g/t"); a single number is refused.
    TextIsOne,
    // A single number is a list of one; a lone text (or bytes) is refused as a list of characters
    // would be, with the binding layer's argument error.
    NumberIsOne,
};
std::vector<double> extract_quantity_list_in_unit(PyObject* obj, const std::optional<std::string>& data_unit,
                                                  std::string_view name, LoneValue lone);
bool is_quantity_text(PyObject* obj);

// A read quantity converted into the data's unit (the shared last steps of the readers above).
double read_quantity_in_unit(const ReadQuantity& q, const std::optional<std::string>& data_unit,
                             std::string_view name);

// The text of a `str`; false when the object is not one.
bool try_as_text(PyObject* obj, std::string& out);

}  // namespace orvanta::py
