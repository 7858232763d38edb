#include "orvanta/py/frame/args.hpp"

#include <string_view>

#include "orvanta/base/error.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Splits at commas outside brackets and quotes.
std::vector<std::string_view> split_params(std::string_view s) {
    std::vector<std::string_view> out;
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    auto last = trim(s.substr(start));
    if (!last.empty()) out.push_back(last);
    return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& text) { raise_host(PyExc_TypeError, text); }

}  // namespace

Signature Signature::parse(const char* doc) {
    std::string_view d(doc);
    const auto open = d.find('(');
    const auto line_end = d.find('\n');
    const auto close = d.rfind(')', line_end);
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        throw InternalFault("docstring without a text signature");
    Signature sig;
    sig.name = std::string(d.substr(0, open));
    bool keyword_only = false;
    for (auto p : split_params(d.substr(open + 1, close - open - 1))) {
        if (p == "$self" || p == "/") continue;
        if (p == "*") {
            keyword_only = true;
            continue;
        }
        if (p.starts_with("**")) {
            sig.var_keywords = true;
            continue;
        }
        if (p.starts_with("*")) {
            keyword_only = true;
            continue;
        }
        Param param;
        const auto eq = p.find('=');
        param.name = std::string(trim(p.substr(0, eq)));
        param.required = eq == std::string_view::npos;
        param.keyword_only = keyword_only;
        if (!keyword_only) ++sig.n_positional;
        sig.params.push_back(std::move(param));
    }
    return sig;
}

int Signature::index_of(std::string_view n) const {
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].name == n) return static_cast<int>(i);
    return -1;
}

bool is_byte_format_view(PyObject* v) {
    Ref format = Ref::steal(PyObject_GetAttrString(v, "format"));
    const char* f = format ? PyUnicode_AsUTF8AndSize(format.get(), nullptr) : nullptr;
    if (!f) {
        PyErr_Clear();  // a released view: its reader refuses it
        return false;
    }
    std::string_view code(f);
    if (!code.empty() && std::string_view("@=<>!").find(code.front()) != std::string_view::npos) code.remove_prefix(1);
    return code == "B" || code == "b" || code == "c";
}

namespace {

// numpy.ndarray, when NumPy is loaded (an array can only be given once it is); held for the process.
PyObject* loaded_ndarray_type() {
    static PyObject* type = nullptr;
    if (type) return type;
    Ref name = check(PyUnicode_FromString("numpy"));
    Ref numpy = Ref::steal(PyImport_GetModule(name.get()));
    if (!numpy) {
        PyErr_Clear();
        return nullptr;
    }
    type = PyObject_GetAttrString(numpy.get(), "ndarray");
    if (!type) PyErr_Clear();
    return type;
}

// The one item of a plain NumPy array of no dimensions, as a host value where one holds it exactly
// (a text, bytes, bool, integer or float of up to 64 bits), else as NumPy's scalar (dates, long
// doubles and others keep what tells them apart). Null for any other value, a masked array among them.
Ref zero_d_item(PyObject* v) {
    PyObject* ndarray = loaded_ndarray_type();
    if (!ndarray || reinterpret_cast<PyObject*>(Py_TYPE(v)) != ndarray) return {};
    Ref ndim = Ref::steal(PyObject_GetAttrString(v, "ndim"));
    if (!ndim) PyErr_Clear();
    if (!ndim || !PyLong_Check(ndim.get()) || PyLong_AsLong(ndim.get()) != 0) return {};
    Ref empty = check(PyTuple_New(0));
    Ref item = check(PyObject_GetItem(v, empty.get()));
    Ref dtype = check(PyObject_GetAttrString(v, "dtype"));
    Ref kind = check(PyObject_GetAttrString(dtype.get(), "kind"));
    Ref size = check(PyObject_GetAttrString(dtype.get(), "itemsize"));
    const char* k = PyUnicode_AsUTF8AndSize(kind.get(), nullptr);
    if (!k) throw PythonErrorSet{};
    const long bytes = PyLong_AsLong(size.get());
    const std::string_view exact_kinds = "USbiu";
    if ((exact_kinds.find(k[0]) != std::string_view::npos) || (k[0] == 'f' && bytes <= 8))
        return check(PyObject_CallMethod(item.get(), "item", nullptr));
    return item;
}

}  // namespace

// How an argument is read: a memoryview of other than one dimension as the NumPy array over the same
// memory, which every reader of arrays takes (it can be neither indexed nor iterated by item), and a
// 0-d array as the one item it holds, so that every reader reads it as it reads that item. Null when
// the value is read as given.
Ref argument_as_read(PyObject* v) {
    if (!v) return {};
    if (PyMemoryView_Check(v)) {
        // A released view has no dimensions to tell; its reader refuses it.
        Ref ndim = Ref::steal(PyObject_GetAttrString(v, "ndim"));
        if (!ndim) PyErr_Clear();
        if (!ndim || (PyLong_Check(ndim.get()) && PyLong_AsLong(ndim.get()) == 1)) return {};
        Ref numpy = check(PyImport_ImportModule("numpy"));
        Ref array = Ref::steal(PyObject_CallMethod(numpy.get(), "asarray", "O", v));
        // A layout NumPy does not read is left to the argument's reader, which refuses it.
        if (!array) {
            PyErr_Clear();
            return {};
        }
        // Character codes stay what they are at any shape: an array of one-byte bytes, which every
        // reader refuses as it refuses bytes (a view of one dimension is refused as it stands).
        if (is_byte_format_view(v)) return check(PyObject_CallMethod(array.get(), "view", "s", "S1"));
        if (Ref item = zero_d_item(array.get())) return item;
        return array;
    }
    return zero_d_item(v);
}

PyObject* key_as_read(PyObject* key, Ref& held) {
    held = argument_as_read(key);
    return held ? held.get() : key;
}

Args Args::parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args out;
    out.values_.assign(sig.params.size(), nullptr);
    const auto n = static_cast<std::size_t>(nargs);
    if (n > sig.n_positional) {
        std::size_t required = 0;
        for (std::size_t i = 0; i < sig.n_positional; ++i) required += sig.params[i].required;
        std::string takes = required == sig.n_positional
                                ? std::to_string(sig.n_positional)
                                : "from " + std::to_string(required) + " to " + std::to_string(sig.n_positional);
        const bool one = required == sig.n_positional && sig.n_positional == 1;
        type_error(sig.name + "() takes " + takes + (one ? " positional argument" : " positional arguments") +
                   " but " + std::to_string(n) + (n == 1 ? " was" : " were") + " given");
    }
    for (std::size_t i = 0; i < n; ++i) out.values_[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);
            Py_ssize_t len = 0;
            const char* s = PyUnicode_AsUTF8AndSize(key, &len);
            if (!s) throw PythonErrorSet{};
            const std::string_view name(s, static_cast<std::size_t>(len));
            const int idx = sig.index_of(name);
            PyObject* value = args[nargs + k];
            if (idx < 0) {
                if (!sig.var_keywords)
                    type_error(sig.name + "() got an unexpected keyword argument '" + std::string(name) + "'");
                if (!out.extra_) out.extra_ = check(PyDict_New());
                const Ref read = argument_as_read(value);
                check_status(PyDict_SetItem(out.extra_.get(), key, read ? read.get() : value));
                continue;
            }
            if (out.values_[static_cast<std::size_t>(idx)])
                type_error(sig.name + "() got multiple values for argument '" + std::string(name) + "'");
            out.values_[static_cast<std::size_t>(idx)] = value;
        }
    }
    std::vector<std::string> missing_pos, missing_kw;
    for (std::size_t i = 0; i < sig.params.size(); ++i)
        if (sig.params[i].required && !out.values_[i])
            (sig.params[i].keyword_only ? missing_kw : missing_pos).push_back(sig.params[i].name);
    if (!missing_pos.empty() || !missing_kw.empty()) {
        const auto& names = missing_pos.empty() ? missing_kw : missing_pos;
        const char* kind = missing_pos.empty() ? "keyword-only" : "positional";
        type_error(sig.name + "() missing " + std::to_string(names.size()) + " required " + kind +
                   (names.size() == 1 ? " argument: " : " arguments: ") + quoted_list(names));
    }
    for (PyObject*& v : out.values_)
        if (Ref read = argument_as_read(v)) {
            v = read.get();
            out.held_.push_back(std::move(read));
        }
    // Every text argument is encoded here, once (the host keeps the bytes for later reads), so a text
    // that cannot be encoded (a lone surrogate) fails naming its parameter whichever reader takes it.
    // File paths are left to the path reader, which takes lone surrogates as the file system does.
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        PyObject* v = out.values_[i];
        if (!v || !PyUnicode_Check(v)) continue;
        if (sig.params[i].name == "path" || sig.params[i].name == "out") continue;
        if (!PyUnicode_AsUTF8AndSize(v, nullptr)) raise_pending_argument_error(sig.params[i].name);
    }
    return out;
}

Args Args::parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) {
    std::vector<PyObject*> flat;
    const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GetItem(args, i));
    Ref kwnames;
    if (kwargs && PyDict_Size(kwargs) > 0) {
        kwnames = check(PyTuple_New(PyDict_Size(kwargs)));
        PyObject *key, *value;
        Py_ssize_t pos = 0, k = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SetItem(kwnames.get(), k++, key);
            flat.push_back(value);
        }
    }
    return parse(sig, flat.data(), nargs, kwnames.get());
}

}  // namespace orvanta::py
