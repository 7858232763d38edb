#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// A parameter list read from a docstring's text signature, such as
// "filter($self, mask)" or "Search(radius=None, *, max_samples=16, **options)".
struct Signature {
    struct Param {
        std::string name;
        bool required = false;
        bool keyword_only = false;
    };
    std::string name;           // the callable's name, used in argument errors
    std::vector<Param> params;  // without $self, *args and **kwargs
    std::size_t n_positional = 0;
    bool var_keywords = false;

    static Signature parse(const char* doc);
    int index_of(std::string_view name) const;
};

// Arguments of one call, matched to a signature. Values are borrowed from the caller's frame.
// How an argument is read, before any reader sees it: a memoryview of other than one dimension as the
// NumPy array over its memory (one of bytes as an array of one-byte bytes), a 0-d array as its one
// item. Null when the value is read as given.
Ref argument_as_read(PyObject* v);
// Whether a memoryview's items are bytes (format B, b or c, in any byte order): such a view holds
// character codes at any shape, whatever memory it views, and is refused as bytes are. False for a
// released view, which its reader refuses.
bool is_byte_format_view(PyObject* v);
// The same for a key given to a subscript, which no signature parses; `held` keeps a stand-in alive.
PyObject* key_as_read(PyObject* key, Ref& held);

class Args {
public:
    PyObject* operator[](std::size_t i) const { return values_[i]; }
    // The argument, or null when it was not given or given as None.
    PyObject* optional(std::size_t i) const { return values_[i] == Py_None ? nullptr : values_[i]; }
    bool given(std::size_t i) const { return values_[i] != nullptr; }
    std::size_t size() const { return values_.size(); }
    // Keyword arguments not named by the signature, when it ends in **name (a dict, or null).
    PyObject* extra_keywords() const { return extra_.get(); }

    static Args parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    static Args parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs);

private:
    std::vector<PyObject*> values_;
    Ref extra_;
    // Values that stand for arguments given otherwise: the arrays of memoryviews of other than one
    // dimension, the items of 0-d arrays.
    std::vector<Ref> held_;
};

}  // namespace orvanta::py
