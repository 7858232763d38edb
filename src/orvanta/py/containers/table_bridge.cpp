/*
 * Turns the values given for a new table column into a columnar array. Texts are tried first, and
 * anything that does not fit is read again as numbers, so errors in the first attempt are cleared
 * and the number reader reports the fault.
 */
#include "orvanta/py/containers/table_bridge.hpp"

#include "orvanta/columnar/builder.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {
namespace {

// The items as texts when every one is a text or None; nothing otherwise.
std::optional<std::vector<std::optional<std::string>>> text_items(PyObject* values) {
    // A text is itself a sequence, so "abc" would otherwise pass as three values.
    if (PyUnicode_Check(values) || !PySequence_Check(values)) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(values);
    if (n < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<std::optional<std::string>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(values, i));
        if (!item) {
            PyErr_Clear();
            return std::nullopt;
        }
        std::string s;
        // None fits a text column, so an empty sequence or one of only None becomes text, while
        // [None, 1.5] goes to the number reader.
        if (item.get() == Py_None) out.emplace_back(std::nullopt);
        else if (try_as_text(item.get(), s)) out.emplace_back(std::move(s));
        else return std::nullopt;
    }
    return out;
}

}  // namespace

columnar::ArrayPtr extract_column_values(PyObject* values, std::size_t n) {
    if (auto texts = text_items(values)) {
        check_value_count(n, texts->size(), "values");
        return columnar::make_utf8_optional_array(*texts);
    }
    std::vector<double> v = extract_f64_vector(values, "values");
    check_value_count(n, v.size(), "values");
    return columnar::make_float64_array_nan_null(std::move(v));
}

}  // namespace orvanta::py
