#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// Sequences of numbers, counts or texts, item by item with the readers of one item; a text is refused
// (it is not read as a list of characters).
std::vector<double> to_f64_list(PyObject* o, const char* name);
std::vector<std::uint64_t> to_u64_list(PyObject* o, const char* name);
std::vector<std::string> to_text_list(PyObject* o, const char* name);

// The one rule by which list arguments are read: items in order, one element step each; the first
// failure (thrown by the step, or raised by the iteration) ends the reading, and nothing read
// before it reaches the caller.

// Walks a Python iterator made from `iterable`; step(PyObject* item) returns the element.
template <class Step>
auto read_iterable(PyObject* iterable, Step&& step) {
    using Element = decltype(step(static_cast<PyObject*>(nullptr)));
    std::vector<Element> out;
    check_buffer_fits(iterable);
    Ref it = check(PyObject_GetIter(iterable));
    while (true) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) throw PythonErrorSet{};
            break;
        }
        out.push_back(step(item.get()));
    }
    return out;
}

// Walks a native list.
template <class T, class Step>
auto read_each(const std::vector<T>& items, Step&& step) {
    using Element = decltype(step(items.front()));
    std::vector<Element> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(step(item));
    return out;
}

// Walks two lists together; callers make them equally long first.
template <class A, class B, class Step>
auto read_pairs(const std::vector<A>& a, const std::vector<B>& b, Step&& step) {
    using Element = decltype(step(a.front(), b.front()));
    std::vector<Element> out;
    const std::size_t n = std::min(a.size(), b.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(step(a[i], b[i]));
    return out;
}

template <class A, class B, class C, class Step>
auto read_triples(const std::vector<A>& a, const std::vector<B>& b, const std::vector<C>& c, Step&& step) {
    using Element = decltype(step(a.front(), b.front(), c.front()));
    std::vector<Element> out;
    const std::size_t n = std::min({a.size(), b.size(), c.size()});
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(step(a[i], b[i], c[i]));
    return out;
}

// The refusal of an argument that takes one of several forms and is none of them: what only looks
// like numbers by check_real_numbers, else TypeError "argument '{name}': must be {expected}, not
// {got}", {got} being a number itself or else the quoted name of the object's type.
[[noreturn]] void refuse_as_none_of(PyObject* obj, std::string_view name, std::string_view expected);
// A 0-d array: one number (or item), never a sequence of them.
bool is_one_array_item(PyObject* obj);
// An object read by its keys: one holding named columns (a pandas DataFrame), which iterated gives its
// column names and looked up by position a column, or a mapping (is_mapping). It is no sequence of items.
bool is_table_of_columns(PyObject* obj);
// Whether an argument is read as a sequence of items: a sequence that is no text and neither of the
// two above.
bool is_item_sequence(PyObject* obj);
// Refuses either of the two above where a sequence of items is read (refuse_as_no_sequence), and an
// object that can be neither indexed nor iterated.
void check_item_sequence(PyObject* obj, std::string_view name);
// The length of a sequence argument read by position: a text is refused with "Can't extract `str` to
// `Vec`", anything else that is no sequence with "must be a sequence, not '{type}'".
Py_ssize_t checked_sequence_length(PyObject* obj, std::string_view name);
// The refusal of an object that is no sequence: TypeError "argument '{name}': must be a sequence, not
// '{type}'".
[[noreturn]] void refuse_as_no_sequence(PyObject* obj, std::string_view name);
// Item i of a sequence, or null (no error set) when the positional lookup fails with KeyError: the
// object is a mapping (a pandas DataFrame), no sequence. Other errors propagate.
Ref positional_item(PyObject* seq, Py_ssize_t i);
// Item i of such a sequence; a positional lookup that fails with KeyError (a pandas DataFrame, a
// mapping) is refused as no sequence, naming the argument.
Ref sequence_item(PyObject* seq, Py_ssize_t i, std::string_view name);
// Reads a sequence argument item by item with `item(PyObject*)`, after the checks above.
template <class Item>
auto read_sequence_items(PyObject* obj, std::string_view name, Item&& item) {
    using T = decltype(item(obj));
    const Py_ssize_t n = checked_sequence_length(obj, name);
    std::vector<T> out;
    // A sequence may claim more items than it holds: reserve a bounded amount and grow with the items.
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), 4096));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(item(sequence_item(obj, i, name).get()));
    return out;
}
// Items of a sequence; a text is refused with "Can't extract `str` to `Vec`".
std::vector<Ref> arg_sequence(PyObject* obj, std::string_view name);
// The same for a sequence of numbers: an object that only looks like numbers is refused first
// (check_real_numbers).
std::vector<Ref> arg_number_sequence(PyObject* obj, std::string_view name);
// The length a sequence reports, when it is of a kind that could claim more items than it holds (not
// a list, tuple, array or text); otherwise, or when it reports none, -1 with no error set.
Py_ssize_t claimed_length(PyObject* obj);
// Refuses a sequence whose reported length is not `expected` ("{name}: expected {} values, got {}")
// before any item is read: a length that claims billions of items is answered at once. Lists, tuples,
// arrays and objects without a length are left to their reader.
void check_listed_count(PyObject* obj, std::size_t expected, std::string_view name);

}  // namespace orvanta::py
