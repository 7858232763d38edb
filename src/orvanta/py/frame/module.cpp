/*
 * Builds a function object from a method record and adds it to the module under the name the
 * object itself reports.
 */
#include "orvanta/py/frame/module.hpp"

#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py {

void add_module_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = check(PyModule_GetNameObject(module));
    // The function keeps `def` by pointer, so the record must outlive it.
    Ref fn = check(PyCFunction_NewEx(def, module, module_name.get()));
    Ref name = check(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!PyUnicode_Check(name.get()))
        raise_host(PyExc_TypeError, "'" + type_qualname(name.get()) + "' object is not an instance of 'str'");
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (!text) throw PythonErrorSet{};
    module_add(module, text, fn.get());
}

}  // namespace orvanta::py
