// A test-only extension module exercising the frame: errors crossing the boundary, the argument
// parser, borrow states and class objects.
#include <Python.h>

#include <stdexcept>

#include "orvanta/core/error.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py {
namespace {

// Throws a different C++ type for each kind, so that each reaches its own handler at the boundary;
// "fault" arrives there as a SystemError. An unknown kind returns None.
Ref raise_engine_body(PyObject*, const Args& a) {
    const char* what = PyUnicode_AsUTF8AndSize(a[0], nullptr);
    if (!what) throw PythonErrorSet{};
    const std::string kind(what);
    if (kind == "core") throw core::CoreError::length_mismatch(3, 5);
    if (kind == "file") throw Error("No such file or directory (os error 2)", ErrorClass::FileError);
    if (kind == "column") throw Error("no column gold; columns: au", ErrorClass::MissingColumn);
    if (kind == "fault") throw std::logic_error("broken invariant");
    if (kind == "nogil") {
        // Unwinding destroys `released` first, so the lock is held again before the entry runner's
        // catch block sets the Python error.
        ReleaseGil released;
        throw core::CoreError::invalid_geometry("raised without the lock");
    }
    return Ref::borrow(Py_None);
}
constexpr EntryDef raise_engine_def{"raise_engine(kind)\n--\n\nRaises an engine error of the given kind.",
                                    &raise_engine_body};

// Returns a tuple of the three arguments and the extra keywords. Ellipsis marks an argument not
// given, which keeps it apart from an explicit None: echo(1, b=None) starts with 1, None,
// Ellipsis.
Ref echo_body(PyObject*, const Args& a) {
    Ref out = check(PyTuple_New(4));
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* v = a[static_cast<std::size_t>(i)] ? a[static_cast<std::size_t>(i)] : Py_Ellipsis;
        // The arguments are borrowed and PyTuple_SetItem steals a reference, so one is added
        // first.
        Py_INCREF(v);
        PyTuple_SetItem(out.get(), i, v);
    }
    PyObject* extra = a.extra_keywords() ? a.extra_keywords() : Py_None;
    Py_INCREF(extra);
    PyTuple_SetItem(out.get(), 3, extra);
    return out;
}
// The comma inside the quoted default belongs to `c`; splitting at it would yield a parameter too
// many.
constexpr EntryDef echo_def{"echo(a, b=None, *, c=\"x, y\", **options)\n--\n\nReturns its arguments.",
                            &echo_body};

struct Counter {
    long value = 0;
};

struct CounterClass : NativeClass<CounterClass, Counter, true> {
    static constexpr const char* name = "Counter";
    static const char* doc() { return "Counter()\n--\n\nA value changed in place."; }
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// The exclusive hold lasts through the callback, so a callback that calls bump on the same counter
// gets "Already borrowed", and one that calls read gets "Already mutably borrowed". The increment
// comes first and stays if the callback raises.
Ref counter_bump_body(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(CounterClass::borrow(self));
    ++CounterClass::value(self).value;
    if (a.optional(0)) check(PyObject_CallNoArgs(a[0]));
    return check(PyLong_FromLong(CounterClass::value(self).value));
}
constexpr EntryDef counter_bump_def{"bump($self, callback=None)\n--\n\n", &counter_bump_body};

// A callback may read the same counter again, taking the shared count from 1 to 2, but its bump
// fails because the count is not 0.
Ref counter_read_body(PyObject* self, const Args& a) {
    BorrowState::Shared hold(CounterClass::borrow(self));
    if (a.optional(0)) check(PyObject_CallNoArgs(a[0]));
    return check(PyLong_FromLong(CounterClass::value(self).value));
}
constexpr EntryDef counter_read_def{"read($self, callback=None)\n--\n\n", &counter_read_body};

PyObject* counter_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(CounterClass::doc());
        // Called only for its checks: the signature has no parameters, and the parsed result is
        // dropped.
        Args::parse_tuple(sig, args, kwargs);
        return Ref::steal(CounterClass::alloc_with(t, Counter{}));
    });
}

PyMethodDef counter_methods[] = {
    method_def<counter_bump_def>("bump"),
    method_def<counter_read_def>("read"),
    {nullptr, nullptr, 0, nullptr},
};

// The constructor is a slot written by hand, since tp_new takes a tuple and a dict where the
// method table entries take an argument array.
void CounterClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&counter_new)});
    slots.push_back({Py_tp_methods, counter_methods});
}

struct Sealed {
    int tag = 7;
};
struct SealedClass : NativeClass<SealedClass, Sealed> {
    static constexpr const char* name = "Sealed";
    static const char* doc() { return "Made only by the module."; }
    static void add_slots(std::vector<PyType_Slot>&) {}
};

Ref make_sealed_body(PyObject*, const Args&) { return SealedClass::new_object(Sealed{}); }
constexpr EntryDef make_sealed_def{"make_sealed()\n--\n\n", &make_sealed_body};

Ref sealed_tag_body(PyObject*, const Args& a) { return check(PyLong_FromLong(SealedClass::downcast(a[0], "obj").tag)); }
constexpr EntryDef sealed_tag_def{"sealed_tag(obj)\n--\n\n", &sealed_tag_body};

// Needs no null entry at the end, unlike counter_methods: probe_exec walks it by its array size.
PyMethodDef functions[] = {
    method_def<raise_engine_def>("raise_engine"),
    method_def<echo_def>("echo"),
    method_def<make_sealed_def>("make_sealed"),
    method_def<sealed_tag_def>("sealed_tag"),
};

int probe_exec(PyObject* module) noexcept {
    PyObject* r = run_entry([&] {
        // Taken by reference because a function object keeps the pointer to its record, which must
        // outlive it.
        for (auto& f : functions) add_module_function(module, &f);
        CounterClass::add_to(module);
        SealedClass::add_to(module);
        // None only marks success; it is released below, and a null result becomes the -1 that the
        // exec slot must return with an error set.
        return Ref::borrow(Py_None);
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec)}, {0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_frame_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace orvanta::py

// Returns only the definition; the interpreter creates the module from it and then runs probe_exec
// through the exec slot.
extern "C" PyMODINIT_FUNC PyInit__frame_probe(void) { return PyModuleDef_Init(&orvanta::py::def); }
