/*
 * Turns the Python arguments of `simulate` into the C++ values the simulators run on. A null
 * pointer and None both count as an argument left out. The trend and secondary readers tie the
 * call to the fit: they refuse a value the fit had no counterpart for, and refuse its absence when
 * the fit had one. Array inputs are checked for their counts here, so a mismatch is reported under
 * the argument's own name before a run starts. Failures leave as C++ exceptions, with
 * PythonErrorSet standing for an error already set in the interpreter.
 */
#include "orvanta/py/simulation/options.hpp"

#include <cmath>
#include <string>

#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/samples.hpp"

namespace orvanta::py::sim {

namespace {

bool given(PyObject* o) { return o && o != Py_None; }

// Asks NumPy itself, so nested lists have a dimension count as arrays do. PyLong_AsLong returns -1
// on failure, hence the look at the error indicator before that value is believed.
int numpy_ndim(PyObject* o) {
    Ref np = import_numpy();
    Ref r = check(PyObject_CallMethod(np.get(), "ndim", "O", o));
    const long v = PyLong_AsLong(r.get());
    if (v == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    return static_cast<int>(v);
}

}  // namespace

// An absent argument gives the default selection, True gives All and False gives None. A sequence
// keeps its order and its duplicates: [0, 3, 3] becomes Indices with 0, 3, 3.
simulation::KeepSelection extract_keep_selection(PyObject* keep) {
    using simulation::KeepSelection;
    KeepSelection out;
    if (!given(keep)) return out;
    if (PyBool_Check(keep)) {
        out.kind = keep == Py_True ? KeepSelection::Kind::All : KeepSelection::Kind::None;
        return out;
    }
    // A str is a sequence too and would pass the test below, so it is refused first.
    if (PyUnicode_Check(keep)) raise_invalid("keep must be a bool or realization indices");
    const char* refusal = "keep must be a bool or non-negative realization indices";
    if (!PySequence_Check(keep)) raise_invalid(refusal);
    const Py_ssize_t m = PySequence_Length(keep);
    // The length call has left a Python error set; it is cleared so that the refusal is the one
    // the caller sees.
    if (m < 0) {
        PyErr_Clear();
        raise_invalid(refusal);
    }
    check_real_numbers(keep, "keep");
    out.kind = KeepSelection::Kind::Indices;
    // A lazy sequence such as a huge range states its length without holding its items.
    check_available_memory(static_cast<double>(m) * sizeof(std::uint64_t), "keep");
    out.indices.reserve(static_cast<std::size_t>(m));
    for (Py_ssize_t i = 0; i < m; ++i) {
        Ref held = positional_item(keep, i);
        if (!held) raise_invalid(refusal);
        PyObject* item = held.get();
        // A float or bool is not an index, even with an integral value.
        Ref index = try_whole_number(item, "keep");
        // A null index carries no value either, so a wrong kind of item and a number that does not
        // fit 64 bits unsigned end in the same refusal.
        const auto v = index ? fitting_u64(index.get()) : std::nullopt;
        if (!v) raise_invalid(refusal);
        out.indices.push_back(*v);
    }
    return out;
}

Ref resolve_target_domains_argument(PyObject* targets, PyObject* domains, PyObject* domain_column) {
    if (given(domains) && given(domain_column)) raise_invalid("give one of domains or domain_column");
    if (given(domains)) return Ref::borrow(domains);
    if (!given(domain_column)) return Ref();
    std::string column;
    if (!PyUnicode_Check(domain_column))
        raise_host(PyExc_TypeError, "argument 'domain_column': " + wrong_kind_text(domain_column, "a str"));
    // The view points into the UTF-8 text cached in the str object, valid as long as the caller
    // holds `domain_column`. Passing the length keeps a name with an embedded zero character
    // whole.
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(domain_column, &len);
    if (!text) throw PythonErrorSet{};
    return lookup_named_column(targets, std::string_view(text, static_cast<std::size_t>(len)), "domain_column");
}

std::optional<std::vector<std::vector<std::uint32_t>>> target_domain_codes(
    const std::optional<std::vector<Label>>& labels, std::size_t targets, PyObject* domains, std::uint64_t n) {
    std::vector<std::vector<std::uint32_t>> rows;
    // Only a two-dimensional argument differs by realization. With n = 100 and 5 targets, shape
    // (100, 5) gives 100 rows of 5 codes, while shape (5,) falls through to the single row below.
    if (labels && given(domains) && numpy_ndim(domains) == 2) {
        Ref np = import_numpy();
        Ref array = check(PyObject_CallMethod(np.get(), "asarray", "O", domains));
        const Py_ssize_t m = PyObject_Length(array.get());
        if (m < 0) throw PythonErrorSet{};
        if (static_cast<std::uint64_t>(m) != n)
            raise_invalid("domains: expected " + std::to_string(n) + " realizations of domains, got " +
                          std::to_string(m));
        // A broadcast array presents every row over the memory of one.
        check_available_memory(static_cast<double>(m) * static_cast<double>(targets) * sizeof(std::uint32_t),
                               "domains");
        rows.reserve(static_cast<std::size_t>(m));
        for (Py_ssize_t k = 0; k < m; ++k) {
            Ref row = check(PySequence_GetItem(array.get(), k));
            // The dereference relies on `labels` being set, which the enclosing condition has
            // established.
            rows.push_back(*match_target_domains(labels, row.get(), targets, "simulate"));
        }
        return rows;
    }
    auto codes = match_target_domains(labels, domains, targets, "simulate");
    if (!codes) return std::nullopt;
    rows.push_back(std::move(*codes));
    return rows;
}

std::optional<std::vector<double>> trend_at_targets(bool fitted_with_trend, PyObject* targets, std::size_t count,
                                                    PyObject* trend) {
    if (!fitted_with_trend) {
        if (given(trend)) raise_invalid("trend at the targets needs trend at fit");
        return std::nullopt;
    }
    if (!given(trend)) raise_invalid("fitted with a trend; give trend at the targets");
    Ref column = resolve_column_argument(targets, trend, "trend");
    std::vector<double> v = extract_finite_f64_vector(column.get(), "trend");
    check_value_count(count, v.size(), "trend");
    return v;
}

std::optional<std::vector<std::vector<double>>> secondary_at_targets(bool fitted_with_secondary, PyObject* targets,
                                                                     std::size_t count, std::uint64_t n,
                                                                     PyObject* secondary) {
    if (!fitted_with_secondary) {
        if (given(secondary)) raise_invalid("secondary at the targets needs secondary at fit");
        return std::nullopt;
    }
    if (!given(secondary)) raise_invalid("fitted with a secondary; give secondary at the targets");
    Ref column = resolve_column_argument(targets, secondary, "secondary");
    Ref array = numpy_asarray(column.get(), "float64", "secondary");
    std::vector<std::vector<double>> rows;
    if (numpy_ndim(array.get()) == 2)
        rows = extract_f64_matrix(array.get(), "secondary");
    else
        rows.push_back(extract_f64_vector(array.get(), "secondary"));
    // A single row stands for every realization, so a (1, targets) array is accepted for whatever
    // `n` is.
    if (rows.size() != 1 && rows.size() != n)
        raise_invalid("secondary: expected " + std::to_string(n) + " realizations, got " + std::to_string(rows.size()));
    for (const auto& row : rows) {
        check_value_count(count, row.size(), "secondary");
        for (double v : row)
            if (!std::isfinite(v)) raise_invalid("secondary must be finite at every target");
    }
    return rows;
}

std::uint64_t memory_budget() {
    // The simulators read the probe as a byte count: a float or a negative number is its failure.
    Ref module = check(PyImport_ImportModule("orvanta._memory"));
    Ref available = check(PyObject_CallMethod(module.get(), "available", nullptr));
    const unsigned long long bytes = PyLong_AsUnsignedLongLong(available.get());
    // The conversion's failure value is also the largest unsigned number, so only the error
    // indicator is tested.
    if (PyErr_Occurred()) throw PythonErrorSet{};
    // Dividing first keeps the product within 64 bits for every byte count. The remainder is
    // dropped: 105 bytes give 7 * 10 = 70, not 73.
    return 7 * (bytes / 10);
}

}  // namespace orvanta::py::sim
