/*
 * Builds Python heap types from class descriptions and adds named objects to a module. Both type
 * lookups try the caller's cell first and build only while it is empty, so a class is built on
 * first use and the cell keeps the owning reference. They differ in how a failed build is
 * reported; either way the cell stays empty and the next lookup tries again. The code calls the
 * Python C API and needs the interpreter lock.
 */
#include "orvanta/py/frame/types.hpp"

#include "orvanta/base/error.hpp"

namespace orvanta::py {

PyTypeObject* build_type_object(const ClassSpec& spec) {
    // The full name must outlive the type: the host keeps a pointer to it.
    static std::vector<std::string>* names = new std::vector<std::string>();
    // `full_name` points into a stored element, so the elements must not move: with this reserve,
    // push_back does not reallocate for up to 128 names.
    names->reserve(128);
    names->push_back(std::string("orvanta.") + spec.name);
    const char* full_name = names->back().c_str();

    std::vector<PyType_Slot> slots;
    if (spec.doc && spec.doc[0]) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    bool has_new = false;
    for (const auto& s : spec.slots) {
        has_new |= s.slot == Py_tp_new;
        slots.push_back(s);
    }
    slots.push_back({0, nullptr});

    unsigned long flags = Py_TPFLAGS_DEFAULT;
    // A heap type would otherwise inherit object's constructor, and Python code could make an
    // instance whose native value was never constructed.
    if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec type_spec{full_name, spec.basicsize, 0, static_cast<unsigned int>(flags), slots.data()};
    PyObject* t = PyType_FromSpec(&type_spec);
    return reinterpret_cast<PyTypeObject*>(t);
}

namespace {

PyTypeObject* build_into_cell(PyObject*& cell, ClassSpec (*make_spec)()) {
    PyTypeObject* built = build_type_object(make_spec());
    if (!built) return nullptr;
    if (cell) {
        // Building ran Python code that filled the cell first: keep the stored one.
        Py_DECREF(built);
    } else {
        cell = reinterpret_cast<PyObject*>(built);
    }
    return reinterpret_cast<PyTypeObject*>(cell);
}

}  // namespace

PyTypeObject* get_type_object(PyObject*& cell, const char* name, ClassSpec (*make_spec)()) {
    if (cell) return reinterpret_cast<PyTypeObject*>(cell);
    if (PyTypeObject* t = build_into_cell(cell, make_spec)) return t;
    // Wrap the building error so that the failing class is named, with the cause kept.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // PyException_SetCause needs an exception instance, while a fetched value may still be a bare
    // message or null.
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = std::string("An error occurred while initializing class ") + name;
    Ref err = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str()));
    if (err && value) PyException_SetCause(err.get(), value);  // steals value
    else Py_XDECREF(value);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    // If the wrapper could not be made, the error from that attempt is still pending and is the
    // one the caller sees.
    if (err) PyErr_SetObject(PyExc_RuntimeError, err.get());
    throw PythonErrorSet{};
}

PyTypeObject* get_type_object_or_fault(PyObject*& cell, const char* name, ClassSpec (*make_spec)()) {
    if (cell) return reinterpret_cast<PyTypeObject*>(cell);
    if (PyTypeObject* t = build_into_cell(cell, make_spec)) return t;
    // Reporting through the hook also clears the pending error, so only the C++ exception travels
    // on.
    PyErr_WriteUnraisable(nullptr);
    throw InternalFault(std::string("failed to create type object for `") + name + "`");
}

namespace {

PyObject* module_all_list(PyObject* module) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
        PyErr_Clear();
        Ref fresh = check(PyList_New(0));
        check_status(PyObject_SetAttrString(module, "__all__", fresh.get()));
        return fresh.release();
    }
    if (!PyList_Check(all)) {
        Ref owned = Ref::steal(all);
        raise_host(PyExc_TypeError, "'" + type_qualname(all) + "' object is not an instance of 'list'");
    }
    return all;
}

}  // namespace

void module_add(PyObject* module, const char* name, PyObject* value) {
    // The name goes into `__all__` before the attribute is set, without a look for duplicates, so
    // adding a name twice lists it twice.
    Ref all = Ref::steal(module_all_list(module));
    Ref text = check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) < 0) {
        PyErr_Clear();
        throw InternalFault("could not append __name__ to __all__");
    }
    check_status(PyObject_SetAttrString(module, name, value));
}

}  // namespace orvanta::py
