/*
 * Reads the groups argument into one group index per row plus the sorted list of distinct labels,
 * and turns labels back into Python objects. read_group_labels collects the items, sorts the row
 * numbers by a GroupKey made from each label, and numbers each run of equal keys as one group.
 */
#include "orvanta/py/simulation/summary_rows.hpp"

#include <algorithm>
#include <compare>
#include <numeric>
#include <string>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py::sim {

namespace {

// Sort key of a label. bytes points into the label's own text, so the labels must stay in place
// while keys are in use.
struct GroupKey {
    bool text = false;
    double number = 0;
    const std::string* bytes = nullptr;
};

// Bools, ints and floats share one number, so True, 1 and 1.0 fall into the same group. Missing
// labels must be filtered out first, since the default branch treats them as text.
GroupKey key_of(const Label& l) {
    switch (l.kind) {
        case Label::Kind::Bool: return {false, l.b ? 1.0 : 0.0, nullptr};
        case Label::Kind::Int: return {false, static_cast<double>(l.i), nullptr};
        case Label::Kind::Float: return {false, l.f, nullptr};
        default: return {true, 0.0, &l.text};
    }
}

// Numbers sort before texts. std::strong_order also gives NaN a fixed place, which the sort needs
// for a consistent order.
std::strong_ordering compare_keys(const GroupKey& a, const GroupKey& b) {
    if (a.text != b.text) return a.text ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!a.text) return std::strong_order(a.number, b.number);
    const int c = a.bytes->compare(*b.bytes);  // std::string compares as unsigned bytes
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

const char* kGroupsRefusal = "groups must be a sequence of labels or a column name";

}  // namespace

GroupLabels read_group_labels(PyObject* base, PyObject* groups, std::size_t count) {
    Ref obj = resolve_column_argument(base, groups, "groups");
    // Bytes would be read as their character codes, a masked array without its mask.
    check_real_numbers(obj.get(), "groups", "labels");
    if (is_table_of_columns(obj.get())) refuse_as_no_sequence(obj.get(), "groups");
    if (PyObject_HasAttrString(obj.get(), "to_pylist")) obj = check(PyObject_CallMethod(obj.get(), "to_pylist", nullptr));
    // A string is iterable and would otherwise be read as one label per character.
    if (PyUnicode_Check(obj.get())) raise_invalid(kGroupsRefusal);
    Ref it = Ref::steal(PyObject_GetIter(obj.get()));
    if (!it) {
        PyErr_Clear();
        raise_invalid(kGroupsRefusal);
    }
    // A lazy sequence such as a huge range states its length without holding its items.
    Py_ssize_t stated = PyObject_Length(obj.get());
    if (stated < 0) {
        PyErr_Clear();  // an iterator without a length is read as it comes
        stated = 0;
    }
    check_available_memory(static_cast<double>(stated) * sizeof(Label), "groups");
    std::vector<Label> items;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) items.push_back(extract_label(item.get(), "groups"));
    // PyIter_Next returns null both at the end and on an error; only this check tells them apart.
    if (PyErr_Occurred()) throw PythonErrorSet{};
    check_value_count(count, items.size(), "groups");

    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!items[i].missing()) order.push_back(i);
    std::vector<GroupKey> keys(items.size());
    for (std::size_t i : order) keys[i] = key_of(items[i]);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return compare_keys(keys[a], keys[b]) < 0; });
    GroupLabels out;
    out.rows.assign(items.size(), std::nullopt);
    // Labels b, 2, missing, a, 2 give the row order 1, 4, 3, 0, so labels become 2, a, b and rows
    // become 2, 0, none, 1, 0. A group shows the label of its first row.
    for (std::size_t j = 0; j < order.size(); ++j) {
        const std::size_t row = order[j];
        // The stable sort leaves the first row of every run of equal keys at its head.
        if (j == 0 || compare_keys(keys[order[j - 1]], keys[row]) != 0) out.labels.push_back(items[row]);
        out.rows[row] = out.labels.size() - 1;
    }
    return out;
}

// Returns an owned reference in every case; a missing label becomes None. Text is passed with its
// length, so embedded null characters survive.
Ref label_to_python(const Label& l) {
    switch (l.kind) {
        case Label::Kind::Bool: return Ref::borrow(l.b ? Py_True : Py_False);
        case Label::Kind::Int: return check(PyLong_FromLongLong(l.i));
        case Label::Kind::Float: return check(PyFloat_FromDouble(l.f));
        case Label::Kind::Text:
            return check(PyUnicode_FromStringAndSize(l.text.data(), static_cast<Py_ssize_t>(l.text.size())));
        default: return Ref::borrow(Py_None);
    }
}

}  // namespace orvanta::py::sim
