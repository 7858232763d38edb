/*
 * Translates model state and file-method arguments between Python objects and native values.
 * Outwards, a `ModelState` becomes a tuple of its text and either None or a list of (name, values)
 * pairs; inwards, the extractors take the text and the columns as separate arguments. These
 * functions create or inspect Python objects, so the caller must hold the interpreter. Failures
 * travel as C++ exceptions, with `PythonErrorSet` meaning that the Python error is already
 * pending.
 */
#include "orvanta/py/persist/state_methods.hpp"

#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/io_functions.hpp"

namespace orvanta::py {

namespace {

Ref column_values_to_py(const StateColumn& values) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // `PyList_SetItem` takes over a reference, so None needs a new one. A null becomes None,
        // while a present NaN stays a float.
        PyObject* item = values[i] ? PyFloat_FromDouble(*values[i]) : Py_NewRef(Py_None);
        if (!item) throw PythonErrorSet{};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// The error `convert` raises for argument `name` gains the note "while processing '{name}'", as the
// arguments of the file methods read.
template <class F>
std::string with_argument_note(const char* name, F&& convert) {
    // Both handlers lead to the same place: a HostRaise is first turned into a pending Python
    // error, and a PythonErrorSet already has one.
    try {
        return convert();
    } catch (const HostRaise&) {
        set_python_error_from_current_exception();
    } catch (const PythonErrorSet&) {
    }
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    // A fetched error may not be an exception instance yet, and `add_note` needs one to be called
    // on.
    PyErr_NormalizeException(&type, &value, &trace);
    if (value) {
        const std::string note = "while processing '" + std::string(name) + "'";
        Ref done = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
        // The note is optional: exceptions have `add_note` only since Python 3.11. A failure here
        // is cleared so that the original error is the one restored.
        if (!done) PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
    throw PythonErrorSet{};
}

}  // namespace

Ref model_state_to_py(ModelState&& state) {
    Ref text = host_text(state.state_json);
    Ref columns = state_none();
    if (state.fitted_columns) {
        FittedColumns& fc = *state.fitted_columns;
        columns = check(PyList_New(static_cast<Py_ssize_t>(fc.size())));
        for (std::size_t c = 0; c < fc.size(); ++c) {
            Ref name = host_text(fc[c].name);
            Ref values = column_values_to_py(fc[c].values);
            // Frees the native column as soon as its Python copy exists, so a large state is not
            // held twice in full.
            fc[c].values = StateColumn{};
            Ref pair = check(PyTuple_Pack(2, name.get(), values.get()));
            PyList_SetItem(columns.get(), static_cast<Py_ssize_t>(c), pair.release());
        }
    }
    return check(PyTuple_Pack(2, text.get(), columns.get()));
}

std::optional<FittedColumns> extract_fitted_columns(PyObject* obj) {
    if (!obj || obj == Py_None) return std::nullopt;
    // A str is itself a sequence and would otherwise be read character by character, so it is
    // refused before the general test.
    if (PyUnicode_Check(obj)) raise_host(PyExc_TypeError, "argument 'columns': Can't extract `str` to `Vec`");
    if (!is_item_sequence(obj))
        raise_host(PyExc_TypeError,
                   "argument 'columns': " + wrong_kind_text(obj, "a sequence"));
    return read_iterable(obj, [](PyObject* item) {
        auto [name, values] = extract_state_column_pair(item);
        return FittedColumn{std::move(name), std::move(values)};
    });
}

std::string extract_state_text(PyObject* obj, const char* name) { return to_text(obj, name); }

std::string extract_state_path(PyObject* obj) {
    return with_argument_note("path", [&] { return extract_path(obj, "path"); });
}

std::string extract_state_name(PyObject* obj) {
    return with_argument_note("name", [&] { return to_text(obj, "name"); });
}

Ref state_none() { return host_none(); }

}  // namespace orvanta::py
