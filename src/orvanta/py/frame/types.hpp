#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/ref.hpp"
#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py {

// What a class is made of; the slots are the host's type slots (methods, getters, special methods).
struct ClassSpec {
    const char* name;  // Python name, e.g. "PointSet"
    const char* doc;   // may be empty
    int basicsize;
    destructor dealloc;
    std::vector<PyType_Slot> slots;  // without the terminating entry
};

// Builds a heap type: "orvanta.<name>", base object, not subclassable, no dict or weak references,
// and not instantiable when it has no constructor.
PyTypeObject* build_type_object(const ClassSpec& spec);

// The process-wide lazily built type object of one class.
PyTypeObject* get_type_object(PyObject*& cell, const char* name, ClassSpec (*make_spec)());

// For downcasts and new instances: a building failure goes to the unraisable hook and becomes an
// internal fault.
PyTypeObject* get_type_object_or_fault(PyObject*& cell, const char* name, ClassSpec (*make_spec)());

// One instance layout: the object header then the native value (and a borrow state for the classes
// whose methods change an instance).
template <class T, bool Borrowed>
struct InstanceLayout;
template <class T>
struct InstanceLayout<T, false> {
    PyObject_HEAD T value;
};
template <class T>
struct InstanceLayout<T, true> {
    PyObject_HEAD T value;
    BorrowState borrow;
};

// A Python class over the native value type T. Derived is the class's own description, providing
// `static constexpr const char* name`, `static const char* doc()` and `static void add_slots(std::vector<PyType_Slot>&)`.
template <class Derived, class T, bool Borrowed = false>
struct NativeClass {
    using Value = T;
    using Layout = InstanceLayout<T, Borrowed>;

    static PyObject*& cell() {
        static PyObject* c = nullptr;
        return c;
    }

    static ClassSpec make_spec() {
        ClassSpec spec{Derived::name, Derived::doc(), static_cast<int>(sizeof(Layout)), &dealloc, {}};
        Derived::add_slots(spec.slots);
        return spec;
    }

    static PyTypeObject* type() { return get_type_object(cell(), Derived::name, &make_spec); }

    static void add_to(PyObject* module);

    static bool is_instance(PyObject* o) {
        PyTypeObject* t = get_type_object_or_fault(cell(), Derived::name, &make_spec);
        return PyObject_TypeCheck(o, t);
    }

    // The native value of the argument `name`, or TypeError "argument '{name}': '{}' object is not an
    // instance of '{}'".
    static T& downcast(PyObject* o, std::string_view name) {
        if (!is_instance(o)) raise_argument_type(name, o, Derived::name);
        return reinterpret_cast<Layout*>(o)->value;
    }

    static T& value(PyObject* self) { return reinterpret_cast<Layout*>(self)->value; }
    static BorrowState& borrow(PyObject* self)
        requires Borrowed
    {
        return reinterpret_cast<Layout*>(self)->borrow;
    }

    static Ref new_object(T&& v) {
        PyTypeObject* t = get_type_object_or_fault(cell(), Derived::name, &make_spec);
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
        Ref obj = check(alloc(t, 0));
        auto* layout = reinterpret_cast<Layout*>(obj.get());
        new (&layout->value) T(std::move(v));
        if constexpr (Borrowed) new (&layout->borrow) BorrowState();
        return obj;
    }

    // Constructor slot helper: allocates and moves a freshly made value in.
    static PyObject* alloc_with(PyTypeObject* t, T&& v) {
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
        PyObject* obj = alloc(t, 0);
        if (!obj) throw PythonErrorSet{};
        auto* layout = reinterpret_cast<Layout*>(obj);
        new (&layout->value) T(std::move(v));
        if constexpr (Borrowed) new (&layout->borrow) BorrowState();
        return obj;
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* t = Py_TYPE(self);
        auto* layout = reinterpret_cast<Layout*>(self);
        layout->value.~T();
        if constexpr (Borrowed) layout->borrow.~BorrowState();
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(t, Py_tp_free));
        free_fn(self);
        Py_DECREF(t);
    }
};

// Appends the name to the module's `__all__` and sets the attribute.
void module_add(PyObject* module, const char* name, PyObject* value);

template <class Derived, class T, bool Borrowed>
void NativeClass<Derived, T, Borrowed>::add_to(PyObject* module) {
    module_add(module, Derived::name, reinterpret_cast<PyObject*>(type()));
}

}  // namespace orvanta::py
