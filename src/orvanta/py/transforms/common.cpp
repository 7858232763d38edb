/*
 * Shared helpers for the transform bindings: they turn Python arguments into checked C++ vectors,
 * bound output sizes, find the unit that columns have in common and hand results back as NumPy
 * arrays. Refusals leave as C++ exceptions. Where a PythonErrorSet is caught, the pending Python
 * error is cleared as well, so that later C API calls do not start with an exception set.
 */
#include "orvanta/py/transforms/common.hpp"

#include "orvanta/core/work_limit.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::tf {

void raise_not_fitted(const char* class_name) {
    raise_invalid(std::string(class_name) + " is not fitted; call fit first");
}

std::vector<double> read_values(PyObject* data, PyObject* values, std::string_view name,
                                std::string_view container_name) {
    Ref resolved = resolve_column_argument(data, values, name, container_name);
    return extract_finite_f64_vector(resolved.get(), name);
}

std::optional<std::vector<double>> read_weights(PyObject* data, PyObject* weights, std::size_t n,
                                                std::string_view container_name) {
    // An omitted argument and an explicit None both mean unweighted, which differs from a vector
    // of ones only in that nothing is allocated.
    if (!weights || weights == Py_None) return std::nullopt;
    return extract_f64_per_row(data, weights, n, "weights", PerRowUnit{}, container_name);
}

std::vector<bool> extract_bool_vector(PyObject* obj, std::string_view name) {
    const std::string message = std::string(name) + " must be a 1-D boolean array";
    Ref array;
    try {
        array = numpy_asarray(obj, "bool", name);
    } catch (const PythonErrorSet&) {
        // The conversion's own error is dropped for the message built above, so a failed
        // conversion and a wrong shape read alike.
        PyErr_Clear();
        raise_invalid(message);
    }
    ArrayView view;
    // '?' is the format code of a bool, so at<bool> below reads elements of the right type.
    if (!view.open(array.get()) || view.ndim() != 1 || view.kind() != '?') raise_invalid(message);
    std::vector<bool> out(static_cast<std::size_t>(view.shape(0)));
    for (Py_ssize_t i = 0; i < view.shape(0); ++i) out[static_cast<std::size_t>(i)] = view.at<bool>(i);
    return out;
}

std::pair<Points, std::vector<double>> extract_coordinates_and_values(PyObject* coords, PyObject* values) {
    Points points = extract_finite_coordinates(coords);
    std::vector<double> z = read_values(coords, values, "values");
    check_value_count(points.size(), z.size(), "values");
    return {std::move(points), std::move(z)};
}

void check_output_count(std::uint64_t n, std::string_view name) {
    check_count_memory(n, sizeof(double), name, "values");
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    // Dividing avoids the very overflow being tested for, and a != 0 guards the division. With a =
    // 2^33 and b = 2^31 the quotient is 2^31 - 1, which is below b, so the result saturates.
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

std::optional<std::string> common_column_unit(PyObject* data, const std::vector<std::string>* names) {
    std::vector<std::string> listed;
    if (!names) {
        try {
            listed = list_container_columns(data, "data");
        } catch (const PythonErrorSet&) {
            PyErr_Clear();
            return std::nullopt;
        } catch (const HostRaise&) {
            return std::nullopt;
        }
        names = &listed;
    }
    std::optional<std::string> first;
    for (std::size_t i = 0; i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        Ref key = check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        std::optional<std::string> unit = find_carried_unit(key.get(), data);
        // *first is set whenever i > 0, because the first pass either stores a unit or returns.
        // Units m, m, ft give none at the third column.
        if (!unit || (i > 0 && *unit != *first)) return std::nullopt;
        if (i == 0) first = std::move(unit);
    }
    return kept_unit(std::move(first), "data");
}

Ref f64_rows(std::vector<std::vector<double>>&& rows, std::size_t d) {
    // With no rows there is nothing to take the width from; d is used in this case alone.
    if (rows.empty()) return numpy_from_f64({}, {0, static_cast<Py_ssize_t>(d)});
    return rows_to_numpy_matrix_from_vec(std::move(rows));
}

Ref f64_array(std::vector<double>&& values) {
    // The length is read before the move, since the moved-from vector may already be empty when
    // the shape is built.
    const auto n = static_cast<Py_ssize_t>(values.size());
    return numpy_from_f64(std::move(values), {n});
}

}  // namespace orvanta::py::tf
