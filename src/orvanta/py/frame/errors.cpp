/*
 * Turns failures of the binding layer into Python errors, in two stages. An entry body throws a
 * C++ exception that describes the error, and the catch block at the boundary calls
 * set_python_error_from_current_exception, which rethrows it and picks the Python class by the C++
 * type caught. The text helpers run while a message is being built, so they clear the errors of
 * their own lookups and fall back to a plain word or to nothing.
 */
#include "orvanta/py/frame/errors.hpp"

#include <new>
#include <stdexcept>

namespace orvanta::py {

const char* error_class_name(ErrorClass cls) {
    switch (cls) {
        case ErrorClass::InvalidInput: return "InvalidInput";
        case ErrorClass::FileError: return "FileError";
        case ErrorClass::MissingColumn: return "MissingColumn";
    }
    // The switch has no default; a value that matches no case is reported as InvalidInput.
    return "InvalidInput";
}

std::string type_qualname(PyObject* o) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (!s) {
        PyErr_Clear();
        return "object";
    }
    // The pointer belongs to the string held by `name`, so it is copied into the result before
    // `name` is released.
    return s;
}

namespace {
// The text of a type mismatch against `expected`, naming the value's type.
std::string type_mismatch_text(PyObject* value, const char* expected) {
    return "'" + type_qualname(value) + "' object is not an instance of '" + expected + "'";
}

// The same against a class of the module, where None is named as itself.
std::string not_instance_text(PyObject* value, const char* class_name) {
    // For None this gives "'None' is not an instance of 'Counter'", where the host form gives
    // "'NoneType' object is not an instance of 'str'".
    if (value == Py_None) return std::string("'None' is not an instance of '") + class_name + "'";
    return type_mismatch_text(value, class_name);
}
}  // namespace

std::string wrong_kind_text(PyObject* value, std::string_view what) {
    return "must be " + std::string(what) + ", not '" + type_qualname(value) + "'";
}

void raise_wrong_kind(std::string_view name, PyObject* value, std::string_view what) {
    raise_argument_error(name, wrong_kind_text(value, what));
}

void raise_argument_host_type(std::string_view name, PyObject* value, const char* expected) {
    raise_argument_error(name, type_mismatch_text(value, expected));
}

void raise_argument_type(std::string_view name, PyObject* value, const char* expected) {
    raise_argument_error(name, not_instance_text(value, expected));
}

void raise_not_instance(PyObject* o, const char* class_name) {
    raise_host(PyExc_TypeError, not_instance_text(o, class_name));
}

namespace {
// str() can run Python code and fail; the message is then empty and the caller keeps only its own
// prefix. The explicit length keeps embedded zero bytes.
std::string str_or_empty(PyObject* o) {
    Ref s = Ref::steal(PyObject_Str(o));
    if (!s) {
        PyErr_Clear();
        return {};
    }
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!c) {
        PyErr_Clear();
        return {};
    }
    return std::string(c, static_cast<std::size_t>(n));
}
}  // namespace

void raise_pending_argument_error(std::string_view name) {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    // Fetching clears the indicator and hands over owned references, so the calls below run with
    // no error pending.
    PyErr_Fetch(&type, &value, &trace);
    if (!type) raise_host(PyExc_SystemError, "argument '" + std::string(name) + "': conversion failed");
    // Normalizing may replace all three pointers, which is why they go into Refs only afterwards.
    PyErr_NormalizeException(&type, &value, &trace);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(trace);
    // The fetched traceback is separate from the exception; attached here, it stays with the
    // cause.
    if (v && tb) PyException_SetTraceback(v.get(), tb.get());
    const std::string text = "argument '" + std::string(name) + "': " + (v ? str_or_empty(v.get()) : std::string());
    Ref msg = check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    // Walk the type's bases until one takes the message alone; BaseException always does.
    Ref mro = Ref::steal(PyObject_GetAttrString(t.get(), "__mro__"));
    if (!mro) PyErr_Clear();
    const Py_ssize_t n = mro && PyTuple_Check(mro.get()) ? PyTuple_Size(mro.get()) : 0;
    // One turn more than the tuple has items: the last tries TypeError, also when `__mro__` could
    // not be read and n is 0. For UnicodeEncodeError the first turn fails, as its constructor
    // wants five arguments, and the second makes a UnicodeError from the message.
    for (Py_ssize_t i = 0; i <= n; ++i) {
        PyObject* cls = i < n ? PyTuple_GetItem(mro.get(), i) : PyExc_TypeError;
        // Skips `object` and other bases that are not exceptions.
        if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                                                    reinterpret_cast<PyTypeObject*>(PyExc_BaseException)))
            continue;
        Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls, msg.get(), nullptr));
        // A class may return something other than an exception from its constructor; that counts
        // as a failed try too.
        if (!exc || !PyObject_TypeCheck(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
            PyErr_Clear();
            continue;
        }
        if (v) PyException_SetCause(exc.get(), v.release());  // steals the cause
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
        throw PythonErrorSet{};
    }
    // Reached only when not even TypeError could be constructed above; the message is then set
    // without a cause.
    PyErr_SetObject(PyExc_TypeError, msg.get());
    throw PythonErrorSet{};
}

void raise_orvanta_error(const char* class_name, const std::string& message) {
    PyGILState_STATE gil = PyGILState_Ensure();
    // The new error replaces any left pending; the import below must not run with one set.
    PyErr_Clear();
    Ref module = Ref::steal(PyImport_ImportModule("orvanta.errors"));
    if (!module) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        PyGILState_Release(gil);
        return;
    }
    // A missing class leaves the AttributeError of this lookup as the error the caller sees.
    Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), class_name));
    if (!cls) {
        PyGILState_Release(gil);
        return;
    }
    // The attribute can be any object, so it must prove to be a type before the cast in the
    // subtype test.
    if (!PyType_Check(cls.get())) {
        std::string text = "'" + type_qualname(cls.get()) + "' object is not an instance of 'type'";
        PyErr_SetString(PyExc_TypeError, text.c_str());
    } else if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.get()),
                                 reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    } else {
        // An engine text may quote input bytes cut mid-character; they must not turn the error into
        // a decoding failure.
        Ref msg = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
        // If decoding or the constructor fails, the error it set stands in place of the intended
        // one.
        if (msg) {
            Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), msg.get(), nullptr));
            if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
        }
    }
    PyGILState_Release(gil);
}

void set_python_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled so that the handlers below can sort it by type;
        // with none active this would end the process.
        throw;
    } catch (const PythonErrorSet&) {
        // PythonErrorSet carries nothing, the interpreter's indicator being its content. Returning
        // null with no error set would break the C API's contract, so an empty indicator becomes a
        // SystemError.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const OrvantaRaise& e) {
        raise_orvanta_error(error_class_name(e.cls), e.message);
    } catch (const HostRaise& e) {
        Ref msg = Ref::steal(PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "replace"));
        if (msg) PyErr_SetObject(e.type, msg.get());
    } catch (const Error& e) {
        raise_orvanta_error(error_class_name(e.error_class()), e.display());
    } catch (const std::bad_alloc&) {
        // This handler and the next must stay above the one for std::exception, from which both
        // types derive.
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked for more than it can address: an allocation failure, not a fault.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // Anything else is a broken invariant of our own.
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown internal fault");
    }
}

}  // namespace orvanta::py
