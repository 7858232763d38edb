#include "orvanta/py/args/columns.hpp"

#include "orvanta/base/text.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "orvanta/base/number_text.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/integer_labels.hpp"
#include "orvanta/py/args/interner.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/table.hpp"

namespace orvanta::py {

std::string str_of(PyObject* obj, const char* unreadable) {
    Ref s = Ref::steal(PyObject_Str(obj));
    std::string out;
    if (unreadable) {
        Py_ssize_t n = 0;
        const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
        if (c) return std::string(c, static_cast<std::size_t>(n));
        PyErr_Clear();
        return unreadable;
    }
    if (s && try_as_text(s.get(), out)) return out;
    PyErr_Clear();
    return "<" + type_qualname(obj) + " object>";
}

std::optional<std::string> Label::text_form() const {
    switch (kind) {
        case Kind::Missing: return std::nullopt;
        case Kind::Bool: return std::string(b ? "true" : "false");
        case Kind::Int: return std::to_string(i);
        case Kind::Float: return decimal_number(f);
        case Kind::Text: return text;
    }
    return std::nullopt;
}

std::string Label::json_key() const {
    if (kind == Kind::Text) return "\"" + text + "\"";
    if (kind == Kind::Missing) return "null";
    return *text_form();
}

namespace {

bool is_numpy_bool(PyObject* obj) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
    std::string m, n;
    const bool ok = module && name && try_as_text(module.get(), m) && try_as_text(name.get(), n);
    PyErr_Clear();
    return ok && m == "numpy" && (n == "bool_" || n == "bool");
}

constexpr const char* kNotALabel = "labels must be strings, finite numbers or booleans, not ";

[[noreturn]] void not_a_label(PyObject* obj, std::string_view name) {
    if (!name.empty()) refuse_label(obj, name);
    raise_invalid(kNotALabel + str_of(obj));
}

}  // namespace

bool is_label_kind(PyObject* obj) {
    if (obj == Py_None || PyUnicode_Check(obj) || PyLong_Check(obj) || PyFloat_Check(obj) || PyBool_Check(obj))
        return true;
    if (PyIndex_Check(obj) || PyType_GetSlot(Py_TYPE(obj), Py_nb_float) != nullptr) return true;
    return is_numpy_bool(obj);
}

void refuse_label(PyObject* obj, std::string_view name) {
    throw LabelRefusal{{ErrorClass::InvalidInput, "argument '" + std::string(name) + "': " + kNotALabel + str_of(obj)}};
}

Label extract_label(PyObject* obj, std::string_view name) {
    Label l;
    if (obj == Py_None) return l;
    // A plain int, the common label, needs none of the lookups below unless it is beyond 64 bits.
    if (PyLong_CheckExact(obj)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (v == -1 && PyErr_Occurred()) throw PythonErrorSet{};
        if (!overflow) {
            l.kind = Label::Kind::Int;
            l.i = v;
            return l;
        }
    }
    if (try_as_text(obj, l.text)) {
        l.kind = Label::Kind::Text;
        return l;
    }
    if (PyBool_Check(obj) || is_numpy_bool(obj)) {
        const int truth = PyObject_IsTrue(obj);
        check_status(truth);
        l.kind = Label::Kind::Bool;
        l.b = truth != 0;
        return l;
    }
    // A complex number or date is no number label, and a masked item no missing one.
    if (unreal_numbers(obj) || !is_label_kind(obj)) not_a_label(obj, name);
    if (Ref index = Ref::steal(PyNumber_Index(obj))) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw PythonErrorSet{};
        if (!overflow) {
            l.kind = Label::Kind::Int;
            l.i = v;
            return l;
        }
    } else {
        PyErr_Clear();
    }
    const double f = PyFloat_AsDouble(obj);
    if (f == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        not_a_label(obj, name);
    }
    if (std::isnan(f)) return l;
    if (std::isinf(f)) not_a_label(obj, name);
    if (f == std::trunc(f) && std::fabs(f) < 9e15) {
        l.kind = Label::Kind::Int;
        l.i = static_cast<std::int64_t>(f);
        return l;
    }
    l.kind = Label::Kind::Float;
    l.f = f;
    return l;
}

std::optional<std::string> extract_label_text(PyObject* obj, std::string_view name) {
    return extract_label(obj, name).text_form();
}

Label extract_present_label(PyObject* obj, std::string_view name) {
    Label l = extract_label(obj, name);
    if (l.missing()) refuse_label(obj, name);
    return l;
}

void check_label_items(PyObject* obj, std::string_view name) {
    Ref dtype = Ref::steal(PyObject_GetAttrString(obj, "dtype"));
    Ref kind = dtype ? Ref::steal(PyObject_GetAttrString(dtype.get(), "kind")) : Ref{};
    PyErr_Clear();
    std::string k;
    if (kind && try_as_text(kind.get(), k) && k.size() == 1 &&
        std::string_view("biuU").find(k[0]) != std::string_view::npos)
        return;
    // Another library's array (pyarrow's) yields its own scalars: its items are looked at as the
    // readers take them, through to_pylist.
    Ref values = PyObject_HasAttrString(obj, "to_pylist") ? check(PyObject_CallMethod(obj, "to_pylist", nullptr))
                                                          : Ref::borrow(obj);
    if (k == "f") {
        // Only an infinity is no label: it alone is looked at item by item.
        Ref np = import_numpy();
        Ref isinf = check(PyObject_CallMethod(np.get(), "isinf", "O", obj));
        Ref any = check(PyObject_CallMethod(isinf.get(), "any", nullptr));
        const int found = PyObject_IsTrue(any.get());
        check_status(found);
        if (!found) return;
        values = check(PyObject_CallMethod(np.get(), "ravel", "O", obj));
    }
    Ref it = Ref::steal(PyObject_GetIter(values.get()));
    if (!it) {
        PyErr_Clear();  // what cannot be iterated is refused by the reader
        return;
    }
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        PyObject* x = item.get();
        if (PyUnicode_CheckExact(x) || PyLong_CheckExact(x) || x == Py_None || PyBool_Check(x)) continue;
        extract_label(x, name);
    }
    if (PyErr_Occurred()) throw PythonErrorSet{};
}

namespace {

// The object itself, or the result of its `to_pylist` (pyarrow arrays and the like).
Ref via_to_pylist(PyObject* obj) {
    if (PyObject_HasAttrString(obj, "to_pylist")) return check(PyObject_CallMethod(obj, "to_pylist", nullptr));
    return Ref::borrow(obj);
}

// True when the items were read at once into `numbers` instead (a buffer of whole numbers, whose
// items would each read as that number).
template <class Step>
bool iterate_labels(PyObject* obj, std::string_view name, Step&& step, IntegerLabels* numbers = nullptr) {
    const std::string message = std::string(name) + " must be a sequence of labels";
    check_buffer_fits(obj);
    // Complex numbers, dates, bytes or a masked array's values read one by one would be labels they
    // are not; a table's iteration gives its column names.
    check_real_numbers(obj, name, "labels");
    if (is_table_of_columns(obj)) refuse_as_no_sequence(obj, name);
    Ref source = via_to_pylist(obj);
    if (PyUnicode_Check(source.get())) raise_invalid(message);
    if (numbers && intern_integer_buffer(source.get(), BeyondSigned::AsFloat, *numbers)) return true;
    Ref it = Ref::steal(PyObject_GetIter(source.get()));
    if (!it) {
        PyErr_Clear();
        raise_invalid(message);
    }
    while (true) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) throw PythonErrorSet{};
            return false;
        }
        step(item.get());
    }
}

}  // namespace

std::vector<std::optional<std::string>> extract_label_sequence(PyObject* obj, std::string_view name) {
    std::vector<std::optional<std::string>> out;
    IntegerLabels numbers;
    if (iterate_labels(obj, name, [&](PyObject* item) { out.push_back(extract_label_text(item, name)); }, &numbers)) {
        out.reserve(numbers.codes.size());
        for (std::uint32_t c : numbers.codes) out.emplace_back(numbers.names[c]);
    }
    return out;
}

CodedLabels extract_coded_label_sequence(PyObject* obj, std::string_view name) {
    CodedLabels out;
    std::unordered_map<std::string, std::uint32_t> by_text;
    // Exact str items are immutable, so an item seen before needs no second reading. The cache holds
    // a reference to each object it keys (an address cannot be reused while it is held) and stays
    // small, since a column of new objects per item would gain nothing from it.
    constexpr std::size_t kMaxCachedObjects = 4096;
    std::unordered_map<PyObject*, std::uint32_t> by_object;
    std::vector<Ref> held;
    IntegerLabels numbers;
    const bool whole_numbers = iterate_labels(obj, name, [&](PyObject* item) {
        const bool exact_text = PyUnicode_CheckExact(item);
        if (exact_text) {
            if (auto it = by_object.find(item); it != by_object.end()) {
                out.rows.emplace_back(it->second);
                return;
            }
        }
        std::optional<std::string> text = extract_label_text(item, name);
        if (!text) {
            out.rows.emplace_back();
            return;
        }
        auto [pos, fresh] = by_text.try_emplace(*text, static_cast<std::uint32_t>(out.distinct.size()));
        if (fresh) out.distinct.push_back(std::move(*text));
        if (exact_text && held.size() < kMaxCachedObjects) {
            held.push_back(Ref::borrow(item));
            by_object.emplace(item, pos->second);
        }
        out.rows.emplace_back(pos->second);
    }, &numbers);
    if (whole_numbers) {
        out.distinct = std::move(numbers.names);
        out.rows.assign(numbers.codes.begin(), numbers.codes.end());
    }
    return out;
}

namespace {

// A text is one label, never a sequence of one-character labels.
bool is_one_label(PyObject* o) {
    if (PyUnicode_Check(o)) return true;
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (it) return false;
    PyErr_Clear();
    return true;
}

}  // namespace

DomainCodes encode_domain_labels(PyObject* values, std::size_t n, OneLabel one, std::string_view name) {
    DomainCodes out;
    if (one == OneLabel::ForEveryItem && is_one_label(values)) {
        out.labels.push_back(extract_present_label(values, name));
        out.codes.assign(n, 0);
        return out;
    }
    // A length that claims billions of labels is answered before the first is read.
    check_listed_count(values, n, name);
    std::unordered_map<std::string, std::uint32_t> seen;
    iterate_labels(values, name, [&](PyObject* item) {
        Label l = extract_present_label(item, name);
        auto [pos, fresh] = seen.try_emplace(l.json_key(), static_cast<std::uint32_t>(out.labels.size()));
        if (fresh) out.labels.push_back(std::move(l));
        out.codes.push_back(pos->second);
    });
    if (out.codes.size() != n)
        raise_invalid(std::string(name) + ": expected " + std::to_string(n) + " values, got " +
                      std::to_string(out.codes.size()));
    return out;
}

DomainCodes resolve_domains_argument(PyObject* data, PyObject* domains, PyObject* domain_column,
                                     std::size_t n, OneLabel one, std::string_view container_name) {
    const bool has_domains = domains && domains != Py_None;
    const bool has_column = domain_column && domain_column != Py_None;
    if (has_domains == has_column) raise_invalid("give one of domains or domain_column");
    if (has_domains) return encode_domain_labels(domains, n, one);
    std::string column;
    if (!try_as_text(domain_column, column))
        raise_host(PyExc_TypeError, "argument 'domain_column': " + wrong_kind_text(domain_column, "a str"));
    Ref values = lookup_named_column(data, column, "domain_column", container_name);
    return encode_domain_labels(values.get(), n, OneLabel::Refused, "domain_column");
}

namespace {

// UTF-8 of one fixed-width UCS-4 item (its code points in the other byte order when `swapped`) without
// its padding, as NumPy's str of it; false for a code point no text can hold (a lone surrogate), which
// the general reading refuses.
bool ucs4_item_to_utf8(const unsigned char* item, std::size_t width, bool swapped, std::string& out) {
    std::size_t len = width / 4;
    const auto code_at = [&](std::size_t k) {
        std::uint32_t c;
        std::memcpy(&c, item + 4 * k, 4);
        return static_cast<char32_t>(swapped ? __builtin_bswap32(c) : c);
    };
    while (len > 0 && code_at(len - 1) == 0) --len;
    out.clear();
    for (std::size_t k = 0; k < len; ++k) {
        const char32_t c = code_at(k);
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// Whether `array` is a NumPy text array, and if so whether its code points are in the other byte order.
std::optional<bool> unicode_array_swapped(PyObject* array) {
    Ref dtype = Ref::steal(PyObject_GetAttrString(array, "dtype"));
    if (!dtype) {
        PyErr_Clear();
        return std::nullopt;
    }
    Ref kind = Ref::steal(PyObject_GetAttrString(dtype.get(), "kind"));
    Ref native = Ref::steal(PyObject_GetAttrString(dtype.get(), "isnative"));
    if (!kind || !native) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::string k;
    if (!try_as_text(kind.get(), k) || k != "U") return std::nullopt;
    return native.get() != Py_True;
}

// Fixed-width byte items hashed a word at a time and compared in place, so no key is copied.
struct ItemTraits {
    std::size_t width;

    // Word by word: the items are short, and a library call per comparison costs more than it.
    bool equal(const unsigned char* a, const unsigned char* b) const {
        std::size_t k = 0;
        for (; k + 8 <= width; k += 8) {
            std::uint64_t x, y;
            std::memcpy(&x, a + k, 8);
            std::memcpy(&y, b + k, 8);
            if (x != y) return false;
        }
        for (; k < width; k += 4) {
            std::uint32_t x, y;
            std::memcpy(&x, a + k, 4);
            std::memcpy(&y, b + k, 4);
            if (x != y) return false;
        }
        return true;
    }

    std::size_t hash(const unsigned char* item) const {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ width;
        std::size_t k = 0;
        for (; k + 8 <= width; k += 8) {
            std::uint64_t word;
            std::memcpy(&word, item + k, 8);
            h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        if (k < width) {
            std::uint64_t word = 0;
            std::memcpy(&word, item + k, width - k);
            h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        return static_cast<std::size_t>(h * 0x94D049BB133111EBull >> 17);
    }
};

// A 1-D NumPy text array read from its buffer: equal items are equal bytes, so each distinct item is
// decoded once and no Python object is made per item. False when the array is not one, or holds an
// item only the general reading can judge.
bool intern_unicode_buffer(PyObject* array, InternedLabels& out) {
    const std::optional<bool> swapped = unicode_array_swapped(array);
    if (!swapped) return false;
    ArrayView view;
    if (!view.open(array) || view.ndim() != 1 || view.itemsize() <= 0 || view.itemsize() % 4 != 0) return false;
    const auto n = static_cast<std::size_t>(view.shape(0));
    const auto width = static_cast<std::size_t>(view.itemsize());
    const auto* base = static_cast<const unsigned char*>(view.data());
    const Py_ssize_t stride = view.byte_stride(0);
    FirstSeenKeys<const unsigned char*, ItemTraits> seen(ItemTraits{width});
    std::string text;
    out.codes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* item = base + static_cast<Py_ssize_t>(i) * stride;
        const auto [code, fresh] = seen.intern(item);
        if (fresh) {
            if (!ucs4_item_to_utf8(item, width, *swapped, text)) return false;
            out.names.push_back(text);
        }
        out.codes[i] = code;
    }
    return true;
}

// The items of an object array are spelled by NumPy as their text, whatever they are: each must first
// be of a kind a label can be.
void check_object_label_kinds(PyObject* array, std::string_view name) {
    Ref dtype = Ref::steal(PyObject_GetAttrString(array, "dtype"));
    Ref kind = dtype ? Ref::steal(PyObject_GetAttrString(dtype.get(), "kind")) : Ref{};
    std::string k;
    if (!kind || !try_as_text(kind.get(), k)) {
        PyErr_Clear();
        return;
    }
    if (k != "O") return;
    Ref items = check(PyObject_CallMethod(array, "tolist", nullptr));
    // A 0-d or nested array is refused by the reading that follows.
    if (!PyList_Check(items.get())) return;
    const Py_ssize_t m = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);
        if (!is_label_kind(item)) refuse_label(item, name);
    }
}

}  // namespace

std::optional<InternedLabels> intern_text_labels(PyObject* holes, std::size_t n, std::string_view name) {
    if (!holes || holes == Py_None) return std::nullopt;
    // NumPy would drop a mask, and spell bytes, complex numbers and dates as ids.
    check_real_numbers(holes, name, "labels");
    if (is_table_of_columns(holes)) refuse_as_no_sequence(holes, name);
    // A length that claims billions of ids is answered before NumPy reads the first.
    check_listed_count(holes, n, "holes");
    Ref np = import_numpy();
    Ref asarray = check(PyObject_GetAttrString(np.get(), "asarray"));
    Ref array = check(PyObject_CallFunctionObjArgs(asarray.get(), holes, nullptr));
    check_buffer_fits(array.get());
    check_object_label_kinds(array.get(), name);
    InternedLabels out;
    IntegerLabels numbers;
    if (intern_integer_buffer(array.get(), BeyondSigned::Digits, numbers)) {
        out.names = std::move(numbers.names);
        out.codes = std::move(numbers.codes);
    } else if (!intern_unicode_buffer(array.get(), out)) {
        out = InternedLabels{};
        Ref texts = check(PyObject_CallMethod(array.get(), "astype", "s", "str"));
        Ref list = check(PyObject_CallMethod(texts.get(), "tolist", nullptr));
        if (!PyList_Check(list.get())) raise_invalid("holes must be a 1-D sequence of ids");
        const Py_ssize_t m = PyList_Size(list.get());
        std::unordered_map<std::string, std::uint32_t> seen;
        out.codes.reserve(static_cast<std::size_t>(m));
        std::string id;
        for (Py_ssize_t i = 0; i < m; ++i) {
            if (!try_as_text(PyList_GetItem(list.get(), i), id)) raise_invalid("holes must be a 1-D sequence of ids");
            auto [pos, fresh] = seen.try_emplace(id, static_cast<std::uint32_t>(seen.size()));
            if (fresh) out.names.push_back(id);
            out.codes.push_back(pos->second);
        }
    }
    if (out.codes.size() != n)
        raise_invalid("holes: expected " + std::to_string(n) + " values, got " + std::to_string(out.codes.size()));
    return out;
}

std::optional<HoleIds> extract_hole_ids(PyObject* holes, std::size_t n, std::string_view name) {
    std::optional<InternedLabels> labels = intern_text_labels(holes, n, name);
    if (!labels) return std::nullopt;
    HoleIds out;
    out.ids.reserve(labels->codes.size());
    for (std::uint32_t c : labels->codes) out.ids.push_back(labels->names[c]);
    out.codes = std::move(labels->codes);
    return out;
}

std::vector<std::string> list_container_columns(PyObject* container, std::string_view name) {
    Ref source = Ref::steal(PyObject_GetAttrString(container, "attributes"));
    if (!source) {
        PyErr_Clear();
        source = Ref::borrow(container);
    }
    Ref names = Ref::steal(PyObject_GetAttrString(source.get(), "column_names"));
    if (!names) {
        PyErr_Clear();
        names = check(PyObject_CallMethod(source.get(), "keys", nullptr));
    }
    std::vector<std::string> out;
    Ref it = check(PyObject_GetIter(names.get()));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        std::string s;
        if (!try_as_text(item.get(), s))
            raise_argument_error(name, "a column name " + wrong_kind_text(item.get(), "a str"));
        out.push_back(std::move(s));
    }
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return out;
}

Ref lookup_named_column(PyObject* container, std::string_view column, std::string_view name,
                        std::string_view container_name) {
    const std::string needs =
        std::string(name) + " names column " + quoted_text(column) + "; that needs a container";
    if (!container || container == Py_None) raise_invalid(needs);
    Ref key = check(PyUnicode_FromStringAndSize(column.data(), static_cast<Py_ssize_t>(column.size())));
    Ref value = Ref::steal(PyObject_GetItem(container, key.get()));
    if (value) return value;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        std::vector<std::string> columns;
        // The list only helps the message: a container whose names cannot be listed (or are not all
        // texts) still reports the missing column.
        try {
            columns = list_container_columns(container, container_name);
        } catch (const PythonErrorSet&) {
            PyErr_Clear();
        } catch (const HostRaise&) {
        }
        raise_missing_column(column, columns);
    }
    // A conflicting borrow met inside the container's own lookup (a callback re-entering an instance
    // being fitted) is the caller's error, not a sign that the object holds no columns.
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) throw PythonErrorSet{};
    PyErr_Clear();
    if (!container_name.empty())
        raise_invalid(std::string(container_name) + " must be a container of columns to look up " +
                      quoted_text(column) + " in, not '" + type_qualname(container) + "'");
    raise_invalid(needs);
}

Ref resolve_column_argument(PyObject* container, PyObject* value, std::string_view name,
                            std::string_view container_name) {
    std::string column;
    if (try_as_text(value, column)) return lookup_named_column(container, column, name, container_name);
    return Ref::borrow(value);
}

std::pair<Ref, Ref> extract_column_or_pair(PyObject* first, PyObject* second, PyObject* value,
                                           std::string_view name, std::string_view first_name,
                                           std::string_view second_name) {
    if (PyUnicode_Check(value)) {
        Ref a = resolve_column_argument(first, value, name, first_name);
        Ref b = resolve_column_argument(second, value, name, second_name);
        return {std::move(a), std::move(b)};
    }
    if (!PyTuple_Check(value) || PyTuple_Size(value) != 2) raise_invalid(std::string(name) + " must be a column name or a pair");
    Ref a = resolve_column_argument(first, PyTuple_GetItem(value, 0), name, first_name);
    Ref b = resolve_column_argument(second, PyTuple_GetItem(value, 1), name, second_name);
    return {std::move(a), std::move(b)};
}


std::vector<std::uint64_t> extract_category_codes(PyObject* container, PyObject* categories) {
    static const char* const kRefusal = "categories must be non-negative integers";
    Ref values = resolve_column_argument(container, categories, "categories");
    if (PyUnicode_Check(values.get()) || PyBytes_Check(values.get())) raise_invalid(kRefusal);
    // What only looks like numbers is refused by its rule; booleans and texts in this reader's words.
    check_real_numbers(values.get(), "categories", "whole numbers");
    try {
        check_whole_values(values.get(), "categories");
    } catch (const HostRaise&) {
        raise_invalid(kRefusal);
    }
    Ref array;
    try {
        array = numpy_asarray(values.get(), "float64", "categories");
    } catch (const PythonErrorSet&) {
        PyErr_Clear();
        raise_invalid(kRefusal);
    }
    ArrayView view;
    if (!view.open(array.get()) || view.ndim() != 1) raise_invalid(kRefusal);
    std::vector<std::uint64_t> codes;
    codes.reserve(static_cast<std::size_t>(view.shape(0)));
    for (Py_ssize_t i = 0; i < view.shape(0); ++i) {
        const double v = view.at<double>(i);
        // Beyond 2^53 a float no longer names one integer.
        if (!(v >= 0) || v != std::floor(v) || v > 9007199254740992.0) raise_invalid(kRefusal);
        codes.push_back(static_cast<std::uint64_t>(v));
    }
    return codes;
}

}  // namespace orvanta::py
