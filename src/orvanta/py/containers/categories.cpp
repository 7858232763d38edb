/*
 * Exposes named categories to Python: building them from names, observed labels or JSON, and
 * translating between labels and codes. Entry bodies check and convert Python arguments to C++
 * vectors, call the core categories object, and wrap the answer as a new object, list or numpy
 * array. Codes cross the boundary as floating-point numbers with NaN for a missing one, so
 * encoding, decoding and shares all go through the same pair of conversions. Lumping returns a new
 * object, and the attributes have no setters. The tables near the end tie the bodies to Python
 * names, and the class hooks hand those tables to the type.
 */
#include "orvanta/py/containers/categories.hpp"

#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/elements.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/proportions.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/persist/model_json.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

// Returns the names together with one code per label, so each code can be looked up in the
// returned names. A null scheme means the categories are derived from the labels themselves, with
// no weights, a minimum share of 0 and an empty mapping.
std::pair<std::vector<std::string>, std::vector<core::Code>> encode_category_labels(
    const std::vector<core::Label>& labels, const core::Categories* scheme) {
    // Declared outside the branch because scheme points into it until the function returns.
    std::optional<core::Categories> built;
    if (!scheme) {
        built.emplace(core::Categories::from_values(labels, std::nullopt, 0.0, {}, "other"));
        scheme = &*built;
    }
    auto codes = scheme->encode(labels);
    return {scheme->names(), std::move(codes)};
}

namespace {

using core::Categories;

std::string required_label(PyObject* obj, std::string_view name) { return read_category_name(obj, name); }

std::vector<std::string> text_list_arg(PyObject* obj, std::string_view name) {
    std::vector<std::string> out;
    for (const Ref& item : arg_sequence(obj, name)) out.push_back(to_text(item.get(), name, Reading::Converted));
    return out;
}

// A null obj means no mapping was given and passes. Run this before mapping_entries: PyDict_Next
// stops at once on a non-dict, so a wrong type would otherwise read as an empty mapping.
void check_mapping_type(PyObject* obj) {
    if (obj && !PyDict_Check(obj))
        raise_wrong_kind("mapping", obj, "a dict");
}

// One (key, value) entry of a mapping dict, both read as label texts; none at the end of the dict.
std::optional<std::pair<std::string, std::string>> next_label_mapping_entry(PyObject* dict, Py_ssize_t& pos) {
    // PyDict_Next lends the key and value without giving ownership, and keeps its place in pos,
    // which must start at 0 and not be changed between calls.
    PyObject *key, *value;
    if (!PyDict_Next(dict, &pos, &key, &value)) return std::nullopt;
    // The key is read in its own statement, so a bad key is reported before a bad value.
    std::string k = required_label(key, "mapping");
    return std::pair{std::move(k), required_label(value, "mapping")};
}

// The entries in dict order; a later key with the same text wins.
Categories::Mapping mapping_entries(PyObject* obj) {
    Categories::Mapping out;
    if (!obj) return out;
    Py_ssize_t pos = 0;
    while (auto entry = next_label_mapping_entry(obj, pos)) out[std::move(entry->first)] = std::move(entry->second);
    return out;
}

PyObject* categories_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return run_entry([&] {
        // Parsed once, from the docstring itself: the first line of doc() fixes the argument
        // positions used below (0 names, 1 colors, 2 mapping, 3 other), so changing that line
        // means changing these indexes.
        static const Signature sig = Signature::parse(CategoriesClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        std::optional<std::vector<std::string>> colors;
        if (a.optional(1)) colors = text_list_arg(a[1], "colors");
        check_mapping_type(a.optional(2));
        std::vector<std::string> names;
        check_buffer_fits(a[0]);
        // Bytes, complex numbers and dates are no names; a table would give its column names.
        check_real_numbers(a[0], "names", "labels");
        check_item_sequence(a[0], "names");
        Ref it = check(PyObject_GetIter(a[0]));
        while (Ref item = Ref::steal(PyIter_Next(it.get()))) names.push_back(required_label(item.get(), "names"));
        // PyIter_Next returns null both at the end and on an error. Without this test, a generator
        // that raises after two names would yield a two-name result with the exception still
        // pending.
        if (PyErr_Occurred()) throw PythonErrorSet{};
        std::optional<std::string> other;
        if (a.optional(3)) other = required_label(a[3], "other");
        Categories c = Categories::make(std::move(names), std::move(colors), mapping_entries(a.optional(2)),
                                        std::move(other));
        // tp_new is told which type is being instantiated, so that type is allocated instead of a
        // fixed one.
        return Ref::steal(CategoriesClass::alloc_with(type, std::move(c)));
    });
}

Ref from_values_body(PyObject*, const Args& a) {
    // given() goes with parameters whose default is a real value, such as 0.0 or "other";
    // optional() goes with those whose default is None.
    const double min_share = a.given(2) ? to_f64(a[2], "min_share", Reading::Converted) : 0.0;
    check_mapping_type(a.optional(3));
    const std::string other = a.given(4) ? to_text(a[4], "other", Reading::Converted) : "other";
    std::optional<std::vector<std::string>> colors;
    if (a.optional(5)) colors = text_list_arg(a[5], "colors");
    const auto labels = extract_coded_label_sequence(a[0], "values");
    std::optional<std::vector<double>> weights;
    if (a.optional(1)) weights = extract_finite_f64_vector(a[1], "weights");
    auto mapping = mapping_entries(a.optional(3));
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    Categories c = Categories::from_coded_values(labels.distinct, labels.rows, w, min_share, std::move(mapping), other);
    // Colors are attached last because the final names are known only once rare labels have been
    // lumped. They therefore go with c.names(), not with the observed labels; the mapping and
    // other name are carried over unchanged.
    if (colors) c = Categories::make(c.names(), std::move(colors), c.mapping(), c.other());
    return new_categories_object(std::move(c));
}

Ref from_json_body(PyObject*, const Args& a) {
    const std::string text = text_arg(a[0], "text");
    // The "Categories" tag must stay the same as the one to_json_body writes, or saved text can no
    // longer be read back.
    return new_categories_object(Categories::read(parse_model_json_envelope(text, "Categories")));
}

Ref to_json_body(PyObject* self, const Args&) {
    const Categories& c = CategoriesClass::value(self);
    return host_text(write_model_json("Categories", [&](json::Writer& w) { c.write_members(w); }));
}

// NaN is a missing code; anything else must be a whole number in [0, 2^32 - 1).
std::vector<core::Code> floats_to_category_codes(const std::vector<double>& values) {
    std::vector<core::Code> out;
    out.reserve(values.size());
    for (double v : values) {
        // NaN has to be handled first, since it fails every comparison in the range test below and
        // would be rejected.
        if (std::isnan(v)) {
            out.emplace_back();
            continue;
        }
        // Tested before the cast, because converting an out-of-range double to an unsigned integer
        // is undefined. 4294967294 is the largest code accepted; -1, 2.5 and infinity are refused.
        if (!(v >= 0.0 && v < 4294967295.0 && std::floor(v) == v)) raise_invalid(plain_number(v) + " is not a code");
        out.emplace_back(static_cast<std::uint32_t>(v));
    }
    return out;
}

// Inverse of floats_to_category_codes: codes 2, missing, 0 become 2.0, NaN, 0.0. A double holds
// every 32-bit integer exactly, so no code is rounded.
Ref codes_to_f64_with_nan(const std::vector<core::Code>& codes) {
    std::vector<double> out(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) out[i] = codes[i] ? static_cast<double>(*codes[i]) : std::nan("");
    // The length is taken before out is moved from; reading it inside the call could see an
    // emptied vector.
    const auto n = static_cast<Py_ssize_t>(out.size());
    return numpy_from_f64(std::move(out), {n});
}

Ref encode_body(PyObject* self, const Args& a) {
    const auto labels = extract_label_sequence(a[0], "values");
    return codes_to_f64_with_nan(CategoriesClass::value(self).encode(labels));
}

Ref decode_body(PyObject* self, const Args& a) {
    check_whole_values(a[0], "codes");
    const auto codes = floats_to_category_codes(extract_f64_vector(a[0], "codes"));
    const auto names = CategoriesClass::value(self).decode(codes);
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A missing name becomes None, so NaN from encode_body comes back as None here.
        Ref item = names[i] ? host_text(*names[i]) : Ref::borrow(Py_None);
        // PyList_SetItem takes over the reference, hence release(). A new list starts with null
        // slots, so each index must be filled before the list is handed out.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

Ref lump_body(PyObject* self, const Args& a) {
    const auto names = text_list_arg(a[0], "names");
    const std::string into = a.given(1) ? to_text(a[1], "into", Reading::Converted) : "other";
    return new_categories_object(CategoriesClass::value(self).lump(names, into));
}

Ref shares_body(PyObject* self, const Args& a) {
    std::optional<std::vector<double>> weights;
    // Weights are read before codes, so when both are bad the error concerns the weights.
    if (a.optional(1)) weights = extract_finite_f64_vector(a[1], "weights");
    check_whole_values(a[0], "codes");
    const auto codes = floats_to_category_codes(extract_f64_vector(a[0], "codes"));
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    return numpy_from_f64_copy(CategoriesClass::value(self).shares(codes, w));
}

Ref text_list(const std::vector<std::string>& items) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), host_text(items[i]).release());
    return list;
}

Ref names_get(PyObject* self) { return text_list(CategoriesClass::value(self).names()); }
Ref colors_get(PyObject* self) {
    const auto& c = CategoriesClass::value(self).colors();
    // None says that no colors were set, which differs from an empty list.
    return c ? text_list(*c) : Ref::borrow(Py_None);
}
Ref other_get(PyObject* self) { return host_optional_text(CategoriesClass::value(self).other()); }
Ref mapping_get(PyObject* self) {
    // A fresh dict is built on each access, so editing it in Python does not change the
    // categories. PyDict_SetItem takes its own references, so the temporary texts are simply
    // released after each call, unlike with PyList_SetItem.
    Ref d = check(PyDict_New());
    for (const auto& [k, v] : CategoriesClass::value(self).mapping())
        check_status(PyDict_SetItem(d.get(), host_text(k).get(), host_text(v).get()));
    return d;
}

Py_ssize_t categories_len(PyObject* self) noexcept {
    return static_cast<Py_ssize_t>(CategoriesClass::value(self).names().size());
}

// Shows the names and, if set, the other name; colors and mapping are left out, so two unequal
// objects can print alike.
PyObject* categories_repr(PyObject* self) noexcept {
    return run_entry([&] {
        const Categories& c = CategoriesClass::value(self);
        std::string text = "Categories([";
        for (std::size_t i = 0; i < c.names().size(); ++i) text += (i ? ", " : "") + quoted(c.names()[i]);
        text += "]";
        if (c.other()) text += ", other=" + quoted(*c.other());
        text += ")";
        return host_text(text);
    });
}

PyObject* categories_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return run_entry([&]() -> Ref {
        // NotImplemented lets Python try the other operand. If that declines too, == and != fall
        // back to identity, and an ordering such as < raises TypeError.
        if ((op != Py_EQ && op != Py_NE) || !CategoriesClass::is_instance(other)) return Ref::borrow(Py_NotImplemented);
        const bool equal = CategoriesClass::value(self) == CategoriesClass::value(other);
        // One test serves both operators: for unequal objects under !=, equal is false and op ==
        // Py_EQ is false, so they match and the result is True.
        return Ref::borrow((equal == (op == Py_EQ)) ? Py_True : Py_False);
    });
}

constexpr EntryDef kFromValues{
    "from_values(values, *, weights=None, min_share=0.0, mapping=None, other=\"other\", colors=None)\n--\n\n"
    "Categories of the observed labels, in integer or text order; names whose weighted share is below "
    "`min_share` are lumped into `other`.",
    &from_values_body};
constexpr EntryDef kFromJson{"from_json(text)\n--\n\nReads `to_json` output; raises InvalidInput on another class's JSON\nor a newer format.", &from_json_body};
constexpr EntryDef kEncode{"encode($self, values)\n--\n\nThe code of each label as a float, NaN where missing.",
                           &encode_body};
constexpr EntryDef kDecode{"decode($self, codes)\n--\n\nThe name of each code, None for NaN.", &decode_body};
constexpr EntryDef kLump{"lump($self, names, *, into=\"other\")\n--\n\nNew categories with `names` merged into `into`.",
                         &lump_body};
constexpr EntryDef kShares{"shares($self, codes, *, weights=None)\n--\n\nWeighted proportion of each code, in code "
                           "order.",
                           &shares_body};
constexpr EntryDef kToJson{"to_json($self)\n--\n\n", &to_json_body};

// The two METH_STATIC entries are called without an instance, so their bodies ignore the first
// argument. The null entry ends the table for CPython and must stay last.
PyMethodDef categories_methods[] = {
    method_def<kFromValues>("from_values", METH_STATIC),
    method_def<kFromJson>("from_json", METH_STATIC),
    method_def<kEncode>("encode"),
    method_def<kDecode>("decode"),
    method_def<kLump>("lump"),
    method_def<kShares>("shares"),
    method_def<kToJson>("to_json"),
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the setter, so assigning to these attributes raises
// AttributeError.
PyGetSetDef categories_getset[] = {
    {"names", &getter<names_get>, nullptr, nullptr, nullptr},
    {"colors", &getter<colors_get>, nullptr, nullptr, nullptr},
    {"other", &getter<other_get>, nullptr, nullptr, nullptr},
    {"mapping", &getter<mapping_get>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const char* CategoriesClass::doc() {
    // The text up to the "--" line follows CPython's signature convention, which help() and
    // inspect read; categories_new parses it as well.
    return "Categories(names, *, colors=None, mapping=None, other=None)\n--\n\n"
           "Named categories with integer codes: a code is the index of its name.";
}

void CategoriesClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&categories_new)});
    // The type keeps pointers to the method and getset tables, so both must live as long as the
    // type does.
    slots.push_back({Py_tp_methods, categories_methods});
    slots.push_back({Py_tp_getset, categories_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&categories_repr)});
    // CPython does not inherit object's hash for a type that defines comparison without tp_hash,
    // and no tp_hash is added here.
    slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&categories_richcompare)});
    // The length fills both the sequence and the mapping slot, so PySequence_Size and
    // PyMapping_Size each find it.
    slots.push_back({Py_sq_length, reinterpret_cast<void*>(&categories_len)});
    slots.push_back({Py_mp_length, reinterpret_cast<void*>(&categories_len)});
}

void register_categories_api(PyObject* module) {
    CategoriesClass::add_to(module);
    add_proportion_functions(module);
}

}  // namespace orvanta::py
