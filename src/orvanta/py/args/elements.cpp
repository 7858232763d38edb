/*
 * Reads single items of list-like Python arguments, and a few whole lists, into C++ values. Most
 * readers try a text first, since a text can name a column or stand for itself, and then fall back
 * to numbers or other objects. Failures are raised with the argument's name in the message, which
 * is why names are passed down through the helpers. Model columns and triangle indices are read as
 * a whole: the first joins names, values and units, the second checks floats before narrowing them
 * to 32-bit indices.
 */
#include "orvanta/py/args/elements.hpp"

#include <cmath>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py {

// A text is looked up as a column of `data`; any other object is taken as the values themselves,
// unless names_only refuses it.
std::vector<double> read_column_values(PyObject* data, PyObject* element, const ColumnValuesRule& rule) {
    Ref values;
    std::string column;
    if (try_as_text(element, column)) values = lookup_named_column(data, column, rule.name);
    else if (!rule.names_only) values = Ref::borrow(element);
    else
        raise_host(PyExc_TypeError, "argument '" + std::string(rule.name) + "': " + wrong_kind_text(element, "a str"));
    std::vector<double> out = rule.finite ? extract_finite_f64_vector(values.get(), rule.name)
                                          : extract_f64_vector(values.get(), rule.name);
    // The length rule applies to the full column, so it must come before the row selection: with
    // 10 expected values and 4 kept rows, 10 are counted and 4 returned.
    if (rule.expected) check_value_count(*rule.expected, out.size(), rule.name);
    if (rule.kept_rows) out = take_values_at(std::move(out), *rule.kept_rows);
    return out;
}

// The text test comes first, so the string "-99" stays a string and is not turned into the number
// -99.
std::variant<std::string, double> next_nodata_value(PyObject* element) {
    std::string text;
    if (try_as_text(element, text)) return text;
    double v = 0.0;
    if (try_as_f64(element, v)) return v;
    raise_invalid("nodata must hold numbers or strings");
}

std::vector<std::optional<double>> collect_size_quantities_in_unit(const std::vector<std::optional<Quantity>>& sizes,
                                                                   const std::optional<std::string>& unit) {
    // An absent size stays absent at its own position, so the result lines up with `sizes` entry
    // by entry.
    return read_each(sizes, [&](const std::optional<Quantity>& q) -> std::optional<double> {
        if (!q) return std::nullopt;
        return quantity_in_unit(*q, unit, "size");
    });
}

ReadQuantity next_buffer_value(const Quantity& q) { return quantity_value_and_unit(q, "buffer"); }

// Splits a (name, object) tuple. The type is tested before the length, because PyTuple_Size and
// PyTuple_GetItem need a real tuple.
std::pair<std::string, Ref> extract_named_object_pair(PyObject* obj, std::string_view argument) {
    const std::string prefix = "argument '" + std::string(argument) + "': ";
    if (!PyTuple_Check(obj))
        raise_host(PyExc_TypeError, prefix + wrong_kind_text(obj, "a tuple"));
    if (PyTuple_Size(obj) != 2)
        raise_host(PyExc_TypeError,
                   prefix + "expected tuple of length 2, but got tuple of length " + std::to_string(PyTuple_Size(obj)));
    std::string name;
    PyObject* first = PyTuple_GetItem(obj, 0);
    if (!try_as_text(first, name))
        raise_host(PyExc_TypeError, prefix + wrong_kind_text(first, "a str"));
    // PyTuple_GetItem hands out a borrowed reference, hence borrow and not steal; stealing it
    // would release a reference the tuple still owns.
    return {std::move(name), Ref::borrow(PyTuple_GetItem(obj, 1))};
}

std::vector<std::optional<double>> convert_nan_to_null(std::vector<double>&& values) {
    std::vector<std::optional<double>> out;
    out.reserve(values.size());
    // Only NaN becomes null; infinities stay as values.
    for (double v : values) out.push_back(std::isnan(v) ? std::nullopt : std::optional<double>(v));
    return out;
}

// Lays the points out row after row, x, y, z, to match the shape (n, 3): a ring of 4 points gives
// 12 numbers in 4 rows.
Ref next_ring_array(const Points& ring) {
    std::vector<double> flat;
    flat.reserve(ring.size() * 3);
    for (const auto& p : ring) flat.insert(flat.end(), p.begin(), p.end());
    return numpy_from_f64(std::move(flat), {static_cast<Py_ssize_t>(ring.size()), 3});
}

// Both groups must be non-empty, as front() of an empty vector is undefined.
bool duplicate_group_order(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
    return a.front() < b.front();
}

std::optional<std::string> next_table_column_unit(const columnar::RecordBatch& table, std::string_view column) {
    return column_unit(table, column);
}

std::string read_category_name(PyObject* item, std::string_view name) {
    auto text = extract_label_text(item, name);
    // An empty result from extract_label_text means a missing label, which a category name may not
    // be.
    if (!text) raise_invalid("argument '" + std::string(name) + "': names and mapping entries must not be null");
    return std::move(*text);
}

Label read_domain_label_item(PyObject* item, std::string_view name) { return extract_present_label(item, name); }

Label read_group_label_item(PyObject* item, std::string_view name) { return extract_label(item, name); }

ModelColumns read_model_column_entries(PyObject* model, PyObject* columns, std::size_t n) {
    Ref source = Ref::borrow(columns);
    // A mapping is replaced by the result of its items(), so a dict yields (name, values) tuples
    // and joins the path that lists of pairs take.
    if (PyObject_HasAttrString(columns, "items")) source = check(PyObject_CallMethod(columns, "items", nullptr));
    ModelColumns out;
    read_iterable(source.get(), [&](PyObject* entry) {
        std::string name;
        Ref values;
        if (try_as_text(entry, name)) {
            // A bare name serves as its own values: the text is handed on together with `model`
            // for the unit and number lookups below.
            values = Ref::borrow(entry);
        } else {
            auto pair = extract_named_object_pair(entry, "columns");
            name = std::move(pair.first);
            values = std::move(pair.second);
        }
        auto unit = find_carried_unit(values.get(), model);
        // The unit of a quantity text travels with the column, so its number is kept as written.
        auto v = extract_f64_per_row(model, values.get(), n, name, PerRowUnit{true, std::nullopt});
        // Units and columns grow together, after both reads have succeeded, so units[i] belongs to
        // columns[i].
        out.units.push_back(std::move(unit));
        out.columns.emplace_back(std::move(name), std::move(v));
        return 0;
    });
    return out;
}

std::vector<std::array<std::uint32_t, 3>> collect_triangle_index_rows(PyObject* triangles,
                                                                      std::string_view name) {
    // Read as floats, which hold every index that fits exactly: a conversion to integers would cut
    // 2.9999 to 2 and -0.5 to 0, and NaN has no integer. Whole-valued floats read as their index;
    // booleans, texts and long doubles between whole numbers are refused before they become floats.
    check_whole_values(triangles, name);
    Ref array;
    try {
        array = numpy_asarray(triangles, "float64", name);
    } catch (const PythonErrorSet&) {
        // Only the two errors that bad items produce are reworded; anything else, such as a
        // MemoryError, goes on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        // Items that are no numbers (texts, None, ragged rows): refused in the words for whole numbers.
        PyErr_Clear();
        // Run for the error it raises, not for its result. If this conversion succeeds after all,
        // the general message below is raised instead.
        numpy_asarray(triangles, "int64", name);
        raise_invalid(std::string(name) + " must be an (m, 3) integer array");
    }
    ArrayView view;
    if (!view.open(array.get()) || view.ndim() != 2 || view.kind() != 'd')
        raise_invalid(std::string(name) + " must be an (m, 3) integer array");
    const std::string refusal = std::string(name) + " must be (m, 3) non-negative indices";
    std::vector<std::array<std::uint32_t, 3>> out;
    out.reserve(static_cast<std::size_t>(view.shape(0)));
    for (Py_ssize_t i = 0; i < view.shape(0); ++i) {
        // Tested inside the loop, so an array with no rows gives an empty list whatever its column
        // count.
        if (view.shape(1) != 3) raise_invalid(refusal);
        std::array<std::uint32_t, 3> t;
        for (int j = 0; j < 3; ++j) {
            const double v = view.at<double>(i, j);
            // NaN fails every comparison, an infinity the range, a fraction the whole-number test.
            if (!(v >= 0 && v <= 4294967295.0) || v != std::floor(v)) raise_invalid(refusal);
            // The cast is exact, since the range and whole-number tests have passed: 7.0 becomes
            // 7, while 2.5 differs from its floor 2 and was refused. Negative zero passes and
            // becomes 0.
            t[static_cast<std::size_t>(j)] = static_cast<std::uint32_t>(v);
        }
        out.push_back(t);
    }
    return out;
}

std::vector<double> read_detection_limits(const std::vector<PyObject*>& values,
                                          const std::vector<std::optional<std::string>>& part_units) {
    std::vector<double> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // `part_units` may be shorter than `values`; entries past its end are read with no unit.
        const std::optional<std::string> unit = i < part_units.size() ? part_units[i] : std::nullopt;
        out.push_back(extract_quantity_in_unit(values[i], unit, "detection_limit"));
    }
    return out;
}

// Absent sizes are skipped, so positions do not match the inputs: sizes {10, none, 20} with one
// buffer give three entries, the buffer last.
std::vector<ReadQuantity> read_size_entries(const std::vector<std::optional<Quantity>>& sizes,
                                            const std::vector<Quantity>& buffers) {
    std::vector<ReadQuantity> out;
    for (const auto& s : sizes)
        if (s) out.push_back(quantity_value_and_unit(*s, "size"));
    for (const auto& b : buffers) out.push_back(next_buffer_value(b));
    return out;
}

// Unlike read_size_entries, which keeps each entry's own unit beside its value, this brings the
// buffers to the one `unit`.
std::vector<double> read_buffer_values(const std::vector<Quantity>& buffers, const std::optional<std::string>& unit) {
    return read_each(buffers, [&](const Quantity& q) { return quantity_in_unit(q, unit, "buffer"); });
}

}  // namespace orvanta::py
