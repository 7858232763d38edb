/*
 * Templates for members that container classes share because each of them holds an attribute
 * table. The members that change something read their arguments, derive a new table from the
 * current one and wrap the result of `with_attributes` in a new Python object, so the container
 * behind `self` stays as it was. The others read the table and hand back units, a column or an
 * Arrow stream.
 */
#pragma once

#include <Python.h>

#include <string>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/containers/docs.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/arrow_capsule.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py {

// The attribute-table members shared by the container classes. `C` is the class; its value offers
// attributes(), with_attributes(table) and row_count-consistent replacement through the core.

// A one-dimensional boolean NumPy array (any stride), copied into flags.
std::vector<bool> extract_bool_mask(PyObject* mask);
columnar::ArrayPtr mask_array(const std::vector<bool>& flags);

template <class C>
std::size_t row_count(const typename C::Value& v) {
    return static_cast<std::size_t>(v.attributes().num_rows());
}

template <class C>
Ref units_get(PyObject* self) {
    return column_units_dict(C::value(self).attributes());
}

template <class C>
PyObject* subscript(PyObject* self, PyObject* key) noexcept {
    // An exception leaving a `noexcept` function ends the process, so everything that can throw
    // stays inside `run_entry`.
    return run_entry([&] {
        Ref held;
        return column_to_numpy(C::value(self).attributes(), text_arg(key_as_read(key, held), "name"));
    });
}

template <class C>
Ref with_column_body(PyObject* self, const Args& a) {
    const std::string name = text_arg(a[0], "name");
    const auto unit = optional_text_arg(a.optional(2), "unit");
    const auto& v = C::value(self);
    // The container's row count is passed along as the length the new column is expected to have.
    columnar::ArrayPtr column = extract_column_values(a[1], row_count<C>(v));
    core::AttributeTable table = core::batch_with_column(v.attributes(), name, std::move(column));
    // Applied after the column is in place, and given the original Python values as well as the
    // explicit `unit`.
    table = apply_column_unit(std::move(table), name, a[1], unit);
    return C::new_object(v.with_attributes(std::move(table)));
}

template <class C>
Ref with_columns_body(PyObject* self, const Args& a) {
    const auto& v = C::value(self);
    return C::new_object(v.with_attributes(table_with_columns(v.attributes(), a[0])));
}

template <class C>
Ref with_units_body(PyObject* self, const Args& a) {
    PyObject* units = a[0];
    if (!PyDict_Check(units))
        raise_host(PyExc_TypeError, "argument 'units': " + wrong_kind_text(units, "a dict"));
    // A list of pairs keeps the dict's order, and an empty optional stands for a unit given as
    // None.
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(units, &pos, &key, &value)) {
        std::string k = text_arg(key, "units");
        // The dict holds the references to `key` and `value`; only copied text is kept from them.
        entries.emplace_back(std::move(k), optional_text_arg(value, "units"));
    }
    const auto& v = C::value(self);
    return C::new_object(v.with_attributes(with_column_units(v.attributes(), entries)));
}

template <class C>
Ref convert_units_body(PyObject* self, const Args& a) {
    const std::string column = text_arg(a[0], "column");
    const std::string to = text_arg(a[1], "to");
    const auto& v = C::value(self);
    return C::new_object(v.with_attributes(core::convert_column_to_unit(v.attributes(), column, to)));
}

template <class C>
Ref with_attributes_body(PyObject* self, const Args& a) {
    const auto& v = C::value(self);
    core::AttributeTable table = extract_container_attributes(a[0], static_cast<std::int64_t>(row_count<C>(v)));
    return C::new_object(v.with_attributes(std::move(table)));
}

template <class C>
Ref arrow_c_stream_body(PyObject* self, const Args& a) {
    // A null schema means that no particular one was requested.
    return export_table_arrow_stream(C::table_of(C::value(self)), a.given(0) ? a[0] : nullptr);
}

}  // namespace orvanta::py
