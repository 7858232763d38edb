/*
 * Offers the `_orvanta` extension module through multi-phase initialisation. The init function
 * only hands back the definition; the import machinery then runs the exec slot, which claims the
 * process for one interpreter, sets `__version__` and registers the rest.
 */
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/registration.hpp"

namespace orvanta::py {
namespace {

// Type objects are process-wide, so the module serves one interpreter per process.
std::atomic<std::int64_t> owner_interpreter{-1};

int module_exec(PyObject* module) noexcept {
    PyObject* result = run_entry([&] {
        if (!module) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            throw PythonErrorSet{};
        }
        if (!PyModule_Check(module))
            raise_host(PyExc_TypeError, "'" + type_qualname(module) + "' object is not an instance of 'module'");
        const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        std::int64_t expected = -1;
        // The exchange succeeds only while the stored id is -1. When it fails, `expected` receives
        // the stored id: with 0 stored, a second execution in interpreter 0 compares 0 with 0 and
        // goes on, while interpreter 1 compares 0 with 1 and raises ImportError.
        if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id)
            raise_host(PyExc_ImportError,
                       "orvanta supports one interpreter per process and is already loaded in another");
        Ref version = check(PyUnicode_FromString("0.6.0"));
        module_add(module, "__version__", version.get());
        register_all(module);
        return Ref::borrow(Py_None);
    });
    // Null becomes the slot's failure code; the None of a success carries nothing and is released.
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_orvanta", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace orvanta::py

extern "C" PyMODINIT_FUNC PyInit__orvanta(void) { return PyModuleDef_Init(&orvanta::py::module_def); }
