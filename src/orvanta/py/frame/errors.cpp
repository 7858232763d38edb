#include "orvanta/py/frame/errors.hpp"

#include <new>

namespace orvanta::py {

const char* error_class_name(ErrorClass cls) {
    switch (cls) {
        case ErrorClass::InvalidInput: return "InvalidInput";
        case ErrorClass::FileError: return "FileError";
        case ErrorClass::MissingColumn: return "MissingColumn";
    }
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
    return s;
}

void raise_not_instance(PyObject* o, const char* class_name) {
    if (o == Py_None) raise_host(PyExc_TypeError, std::string("'None' is not an instance of '") + class_name + "'");
    raise_host(PyExc_TypeError,
               "'" + type_qualname(o) + "' object is not an instance of '" + class_name + "'");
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
    Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), class_name));
    if (!cls) {
        PyGILState_Release(gil);
        return;
    }
    if (!PyType_Check(cls.get())) {
        std::string text = "'" + type_qualname(cls.get()) + "' object is not an instance of 'type'";
        PyErr_SetString(PyExc_TypeError, text.c_str());
    } else if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.get()),
                                 reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    } else {
        Ref msg = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
        if (msg) {
            Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), msg.get(), nullptr));
            if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
        }
    }
    PyGILState_Release(gil);
}

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const OrvantaRaise& e) {
        raise_orvanta_error(error_class_name(e.cls), e.message);
    } catch (const HostRaise& e) {
        PyErr_SetString(e.type, e.message.c_str());
    } catch (const Error& e) {
        raise_orvanta_error(error_class_name(e.error_class()), e.display());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // Anything else is a broken invariant of our own.
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown internal fault");
    }
}

}  // namespace orvanta::py
