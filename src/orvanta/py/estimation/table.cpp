#include "orvanta/py/estimation/table.hpp"

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py::estim {

// The table class lives in the same module; it is reached through the package so that this area
// does not depend on how that class is built.
Ref new_table_object(std::vector<std::pair<std::string, std::vector<double>>>&& columns) {
    Ref module = check(PyImport_ImportModule("orvanta._orvanta"));
    Ref table = Ref::steal(PyObject_GetAttrString(module.get(), "Table"));
    if (!table) {
        PyErr_Clear();
        raise_host(PyExc_NotImplementedError, "diagnostics need the Table class, which this build lacks");
    }
    Ref data = check(PyDict_New());
    for (auto& [name, values] : columns) {
        const auto n = static_cast<Py_ssize_t>(values.size());
        Ref array = numpy_from_f64(std::move(values), {n});
        check_status(PyDict_SetItemString(data.get(), name.c_str(), array.get()));
    }
    return check(PyObject_CallFunctionObjArgs(table.get(), data.get(), nullptr));
}

}  // namespace orvanta::py::estim
