#pragma once

#include <Python.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>
#include <utility>

#include "orvanta/base/interrupt.hpp"
#include "orvanta/base/worker_start.hpp"
#include "orvanta/py/frame/args.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// Runs one entry point's body: a C++ exception of any kind becomes the Python error (engine errors
// through `orvanta.errors`, internal faults as SystemError) and the host's failure value. The body's
// parallel work runs on the calling thread alone where the pool could not start its threads.
template <class F>
PyObject* run_entry(F&& body) noexcept {
    try {
        return run_on_startable_threads([&] { return body(); }).release();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// A getter or a repr slot whose body runs inside the entry runner.
template <Ref (*Body)(PyObject*)>
PyObject* getter(PyObject* self, void*) noexcept {
    return run_entry([&] { return Body(self); });
}
template <Ref (*Body)(PyObject*)>
PyObject* repr_slot(PyObject* self) noexcept {
    return run_entry([&] { return Body(self); });
}

template <class F>
Py_ssize_t run_entry_ssize(F&& body) noexcept {
    try {
        return run_on_startable_threads([&] { return body(); });
    } catch (...) {
        set_python_error_from_current_exception();
        return -1;
    }
}

// Runs the interpreter's signal handlers from a thread that released its lock, taking the lock for
// the while: Ctrl-C raises KeyboardInterrupt here, which throws. Only the main thread runs them, so
// another asks nothing: a daemon thread that took the lock while the interpreter shuts down would be
// ended inside the engine, which ends the process.
inline void check_host_signals() {
    if (::gettid() != ::getpid()) return;
    const PyGILState_STATE gil = PyGILState_Ensure();
    const int failed = PyErr_CheckSignals();
    PyGILState_Release(gil);
    if (failed != 0) throw PythonErrorSet{};
}

// Releases the interpreter lock for the lifetime of the object; engine calls that can take long run
// inside one, and the engine's waits inside it end on Ctrl-C. Nothing in its scope may touch Python
// objects.
class ReleaseGil {
public:
    ReleaseGil() noexcept
        : state_(PyEval_SaveThread()), outer_check_(std::exchange(interrupt_check, &check_host_signals)) {}
    ~ReleaseGil() {
        interrupt_check = outer_check_;
        PyEval_RestoreThread(state_);
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
    InterruptCheck outer_check_;
};

// A function or method described by its docstring; the body gets the parsed arguments.
using Body = Ref (*)(PyObject* self, const Args& args);

struct EntryDef {
    const char* doc;
    Body body;
};

template <const EntryDef& Def>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return run_entry([&] {
        static const Signature sig = Signature::parse(Def.doc);
        const Args parsed = Args::parse(sig, args, nargs, kwnames);
        return Def.body(self, parsed);
    });
}

// A method table entry for a function or method taking positional and keyword arguments.
template <const EntryDef& Def>
constexpr PyMethodDef method_def(const char* name, int extra_flags = 0) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<Def>)),
                       METH_FASTCALL | METH_KEYWORDS | extra_flags, Def.doc};
}

// The borrow state of a class whose methods change an instance: readers share it, a writer holds it
// alone, and a conflicting access fails at once instead of waiting.
class BorrowState {
public:
    class Shared {
    public:
        explicit Shared(BorrowState& s) : s_(s) {
            long v = s_.count_.load();
            do {
                if (v < 0) raise_host(PyExc_RuntimeError, "Already mutably borrowed");
            } while (!s_.count_.compare_exchange_weak(v, v + 1));
        }
        ~Shared() { s_.count_.fetch_sub(1); }

    private:
        BorrowState& s_;
    };
    class Exclusive {
    public:
        explicit Exclusive(BorrowState& s) : s_(s) {
            long expected = 0;
            if (!s_.count_.compare_exchange_strong(expected, -1)) raise_host(PyExc_RuntimeError, "Already borrowed");
        }
        ~Exclusive() { s_.count_.store(0); }

    private:
        BorrowState& s_;
    };

private:
    std::atomic<long> count_{0};
};

}  // namespace orvanta::py
