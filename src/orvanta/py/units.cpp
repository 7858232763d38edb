/*
 * Moves units between Python objects, table columns and the core unit parser, and keeps the
 * project-wide unit defaults. Defaults enter through set_units or _restore_unit_defaults, sit in
 * two process-wide stores with a mutex apiece, and are read as copies by
 * apply_default_column_units and resolve_length_unit. Units carried by values are found by
 * attribute, by parsing a quantity text or by looking up a column name. The grade-tonnage and
 * co-kriging helpers derive compound units from simpler ones. Units are parsed before they are
 * stored as defaults, so later readers can rely on them.
 */
#include "orvanta/py/units.hpp"

#include <algorithm>
#include <mutex>

#include "orvanta/base/error.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py {

namespace col = orvanta::columnar;

namespace {

// Default length unit of coordinates; an empty value means that none is set. The mutex must be
// held for any access to the value.
struct LengthStore {
    std::mutex mutex;
    std::optional<std::string> value;
};
// Default units by column name, under a mutex of its own. As the two stores are locked separately,
// a reader of both may see one updated before the other.
struct ColumnStore {
    std::mutex mutex;
    std::map<std::string, std::string> value;  // byte-wise name order
};
// A function-local static is created on first use, and C++ makes that creation thread-safe, so no
// caller can meet the store before it exists.
LengthStore& length_store() {
    static LengthStore s;
    return s;
}
ColumnStore& column_store() {
    static ColumnStore s;
    return s;
}

// The copy is made before the lock is released, so callers can parse and build Python objects
// without holding the mutex.
std::optional<std::string> copy_length_default() {
    std::lock_guard lock(length_store().mutex);
    return length_store().value;
}
std::map<std::string, std::string> copy_column_defaults() {
    std::lock_guard lock(column_store().mutex);
    return column_store().value;
}

[[noreturn]] void units_argument_error(std::string_view name, const std::string& why) {
    raise_argument_error(name, why);
}

std::string cannot_convert(PyObject* obj, const char* what) { return wrong_kind_text(obj, what); }

}  // namespace

// A null pointer (argument omitted) and None both mean no value; anything else must be text.
std::optional<std::string> optional_text_arg(PyObject* obj, std::string_view name) {
    if (!obj || obj == Py_None) return std::nullopt;
    return text_arg(obj, name);
}

// The error helper does not return, so the string is filled whenever this function does.
std::string text_arg(PyObject* obj, std::string_view name) {
    std::string out;
    if (!try_as_text(obj, out)) units_argument_error(name, cannot_convert(obj, "a str"));
    return out;
}

// ---- Columns of attribute tables ----

std::optional<std::string> column_unit(const col::RecordBatch& table, std::string_view column) {
    return core::column_unit(table, column);
}

col::RecordBatch with_column_unit(const col::RecordBatch& table, std::string_view column,
                                  const std::optional<std::string>& unit) {
    return core::batch_with_column_unit(table, column, unit);
}

// ---- Project-wide defaults ----

col::RecordBatch apply_default_column_units(col::RecordBatch table,
                                            const std::vector<std::pair<std::string, std::string>>* explicit_units) {
    // Working from a snapshot keeps the lock free while units are parsed and tables rebuilt, and
    // one call sees one consistent set of defaults.
    const auto defaults = copy_column_defaults();
    auto apply = [&](const std::string& name, const std::string& unit) {
        const col::Field* f = table.schema()->find(name);
        // A column that is absent, or that already has a unit, is left alone. This makes the first
        // unit applied the one that stays.
        if (!f || f->metadata.get("unit")) return;
        // Parsing comes first so that an unknown unit throws before it is written to the column.
        core::parse_unit(unit);
        table = with_column_unit(table, name, unit);
    };
    // Explicit units go before the defaults because the first one wins: with an explicit g/t and a
    // default of % for the same column, the second pass finds g/t in place and skips it.
    if (explicit_units)
        for (const auto& [name, unit] : *explicit_units) apply(name, unit);
    for (const auto& [name, unit] : defaults) apply(name, unit);
    return table;
}

// A given unit takes precedence over the stored default, and with neither the result is empty. The
// length parse rejects a unit of another kind before the text is returned in the form core reads
// it.
std::optional<std::string> resolve_length_unit(const std::optional<std::string>& given) {
    std::optional<std::string> unit = given ? given : copy_length_default();
    if (!unit) return std::nullopt;
    core::parse_length_unit(*unit);
    return core::unit_as_read(*unit);
}

// ---- Units carried by values ----

namespace {

// The attribute as text; none when absent or not a str. Other lookup failures propagate.
std::optional<std::string> text_attribute(PyObject* obj, const char* attr) {
    Ref v = Ref::steal(PyObject_GetAttrString(obj, attr));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
        // Absence is an ordinary answer here, and Python's pending error must be cleared before
        // returning normally or it would surface in an unrelated later call.
        PyErr_Clear();
        return std::nullopt;
    }
    std::string s;
    if (try_as_text(v.get(), s)) return s;
    return std::nullopt;
}

}  // namespace

// A value that is not text is asked for its unit attribute. A text is first tried as a quantity,
// so "2.7 t/m^3" yields its unit part; if that fails it is taken as a column name and looked up in
// the units mapping of the lookup object. Without a lookup object such a text has no unit.
std::optional<std::string> find_carried_unit(PyObject* values, PyObject* lookup) {
    std::string text;
    if (!try_as_text(values, text)) return text_attribute(values, "unit");
    try {
        // Failing to parse is expected for column names, so the core error is dropped and the
        // search goes on below.
        return core::parse_quantity(text).unit;
    } catch (const core::CoreError&) {
    }
    if (!lookup) return std::nullopt;
    Ref units = Ref::steal(PyObject_GetAttrString(lookup, "units"));
    if (!units) {
        // Any failure to read the units attribute counts as no unit here, while text_attribute
        // forgives only a missing attribute.
        PyErr_Clear();
        return std::nullopt;
    }
    // An error raised by get itself is passed on. A column without a unit yields None, which is
    // not text and so ends as no unit.
    Ref unit = check(PyObject_CallMethod(units.get(), "get", "O", values));
    std::string s;
    if (try_as_text(unit.get(), s)) return s;
    return std::nullopt;
}

// Validates a unit found on a value and returns it in the form core reads it; no unit passes
// straight through. The core error is raised again with the argument's name, since its own message
// cannot know where the unit came from.
std::optional<std::string> kept_unit(std::optional<std::string> carried, std::string_view name) {
    if (!carried) return carried;
    try {
        core::parse_unit(*carried);
    } catch (const core::CoreError& e) {
        raise_invalid("argument '" + std::string(name) + "': " + e.what());
    }
    return core::unit_as_read(*carried);
}

col::RecordBatch apply_column_unit(col::RecordBatch table, std::string_view column, PyObject* values,
                                   const std::optional<std::string>& explicit_unit) {
    // No lookup object is given, so a text that is merely a column name contributes no unit here.
    const auto carried = find_carried_unit(values, nullptr);
    // An explicit unit overrides the carried one; the values are not converted, only the column's
    // unit is set.
    if (explicit_unit) {
        core::parse_unit(*explicit_unit);
        return with_column_unit(table, column, explicit_unit);
    }
    if (carried) return with_column_unit(table, column, carried);
    return table;
}

// A pair without a unit is skipped and leaves the column's present unit as it is; it does not
// clear it.
col::RecordBatch set_column_units(col::RecordBatch table, const ColumnUnitPairs& pairs) {
    for (const auto& [name, unit] : pairs)
        if (unit) table = with_column_unit(table, name, unit);
    return table;
}

// Without a unit the array is handed back as it came, so callers can pass results through
// unconditionally. Otherwise it is wrapped in the Python class UnitArray, imported at call time.
Ref wrap_unit_array(Ref array, const std::optional<std::string>& unit) {
    if (!unit) return array;
    Ref module = check(PyImport_ImportModule("orvanta._units"));
    Ref cls = check(PyObject_GetAttrString(module.get(), "UnitArray"));
    Ref text = check(PyUnicode_FromStringAndSize(unit->data(), static_cast<Py_ssize_t>(unit->size())));
    // The trailing null ends the argument list of this variadic call and must stay last.
    return check(PyObject_CallFunctionObjArgs(cls.get(), array.get(), text.get(), nullptr));
}

std::optional<std::string> get_crs_attribute(PyObject* obj) { return text_attribute(obj, "crs"); }
std::optional<std::string> get_length_unit_attribute(PyObject* obj) { return text_attribute(obj, "length_unit"); }

void check_same_crs_as_object(const std::optional<std::string>& own_crs, PyObject* other, std::string_view own_label,
                              std::string_view other_label) {
    const auto other_crs = get_crs_attribute(other);
    core::check_same_crs(own_label, own_crs, other_label, other_crs);
}

// The length unit is compared before the CRS, so when both differ the error is about the length
// unit.
void check_same_length_unit_and_crs(const std::optional<std::string>& own_unit, const std::optional<std::string>& own_crs,
                                    PyObject* other, std::string_view own_label, std::string_view other_label) {
    core::check_same_length_unit(own_label, own_unit, other_label, get_length_unit_attribute(other));
    check_same_crs_as_object(own_crs, other, own_label, other_label);
}

// ---- Grade-tonnage tables and co-kriging results ----

namespace {

// Compares dimensions, not spelling or scale: kt matches t. A missing or unparsable unit answers
// false instead of throwing, so the caller merely leaves the unit out.
bool same_kind(const std::optional<std::string>& unit, std::string_view reference) {
    if (!unit) return false;
    try {
        return core::parse_unit(*unit).dimension == core::parse_unit(reference).dimension;
    } catch (const core::CoreError&) {
        return false;
    }
}

}  // namespace

// Labels a grade-tonnage table and rescales its amounts, going only as far as the known units
// allow: cutoff and mean grade need a grade unit, tonnage needs a mass unit, and metal and benefit
// need both.
col::RecordBatch apply_grade_tonnage_units(col::RecordBatch table, const std::optional<std::string>& tonnage_unit,
                                           const std::optional<std::string>& grade_unit,
                                           const std::vector<std::string>& ratio_columns) {
    // From here on a grade unit that is no ratio, or a tonnage unit that is no mass, is treated as
    // unknown.
    const std::optional<std::string> grade = same_kind(grade_unit, "%") ? grade_unit : std::nullopt;
    const std::optional<std::string> tonnage = same_kind(tonnage_unit, "t") ? tonnage_unit : std::nullopt;
    ColumnUnitPairs pairs;
    for (const auto& r : ratio_columns) pairs.emplace_back(r, "ratio");
    pairs.emplace_back("cutoff", grade);
    pairs.emplace_back("mean_grade", grade);
    // Columns the table lacks are dropped first, so one list of pairs serves tables of different
    // layouts.
    std::erase_if(pairs, [&](const auto& p) { return !table.index_of(p.first); });
    table = set_column_units(std::move(table), pairs);
    if (!tonnage) return table;
    table = core::convert_grade_tonnage_columns(table, "tonnage", *tonnage, {"t", "kt", "Mt"});
    if (!grade) return table;
    // Metal values are still the product of the original tonnage and grade, so their unit is built
    // from the incoming tonnage unit and not from the one just chosen for display: t and g/t give
    // "(t)*(g/t)".
    const std::string metal_unit = "(" + *tonnage + ")*(" + *grade + ")";
    table = core::convert_grade_tonnage_columns(table, "metal", metal_unit, core::metal_units_for_grade(*grade));
    std::optional<std::string> shown;
    // Benefit is to appear in whatever unit the metal column ended up with, so that the two can be
    // compared directly.
    if (table.index_of("metal")) shown = core::column_unit(table, "metal");
    if (!shown) return table;
    if (table.index_of("benefit")) {
        // The column must first be labelled with the unit its numbers are in; the next step then
        // has a unit to convert from.
        table = core::batch_with_column_unit(table, "benefit", metal_unit);
        table = core::convert_column_to_unit(table, "benefit", *shown);
    }
    return table;
}

// A pair is taken as estimate and variance, and the variance gets the squared unit: g/t becomes
// "(g/t)^2". Without the parentheses the power would fall on the t alone. Any other result is
// wrapped as one array.
Ref wrap_cokriging_result_units(Ref prediction, const std::optional<std::string>& unit) {
    if (!unit) return prediction;
    if (PyTuple_Check(prediction.get()) && PyTuple_Size(prediction.get()) == 2) {
        // PyTuple_GetItem returns a borrowed reference, so Ref::borrow is used to take one of its
        // own; stealing it would release the tuple's item too early.
        Ref estimate = wrap_unit_array(Ref::borrow(PyTuple_GetItem(prediction.get(), 0)), unit);
        Ref variance = wrap_unit_array(Ref::borrow(PyTuple_GetItem(prediction.get(), 1)), "(" + *unit + ")^2");
        return check(PyTuple_Pack(2, estimate.get(), variance.get()));
    }
    return wrap_unit_array(std::move(prediction), unit);
}

// ---- Module functions ----

namespace {

Ref py_text(const std::string& s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref conversion_body(PyObject*, const Args& a) {
    const std::string from = text_arg(a[0], "from");
    const std::string to = text_arg(a[1], "to");
    return check(PyFloat_FromDouble(core::unit_conversion(from, to)));
}

Ref quantity_body(PyObject*, const Args& a) {
    const std::string text = text_arg(a[0], "text");
    const core::Quantity q = core::parse_quantity(text);
    Ref value = check(PyFloat_FromDouble(q.value));
    Ref unit = py_text(q.unit);
    return check(PyTuple_Pack(2, value.get(), unit.get()));
}

// Reads a (label, crs) pair in which crs may be None. The messages name the argument, as both
// sides of the comparison come through here.
std::pair<std::string, std::optional<std::string>> labelled_crs(PyObject* obj, std::string_view name) {
    if (!PyTuple_Check(obj)) units_argument_error(name, cannot_convert(obj, "a tuple"));
    // The length is checked before the items are fetched, because PyTuple_GetItem gives null and
    // sets an error for an index out of range.
    if (PyTuple_Size(obj) != 2)
        units_argument_error(
            name, "expected tuple of length 2, but got tuple of length " + std::to_string(PyTuple_Size(obj)));
    std::string label;
    PyObject* first = PyTuple_GetItem(obj, 0);
    if (!try_as_text(first, label)) units_argument_error(name, cannot_convert(first, "a str"));
    PyObject* second = PyTuple_GetItem(obj, 1);
    if (second == Py_None) return {label, std::nullopt};
    std::string crs;
    if (!try_as_text(second, crs)) units_argument_error(name, cannot_convert(second, "a str"));
    return {label, crs};
}

// Returns None when the two agree; a mismatch leaves as an exception from the core check.
Ref same_crs_body(PyObject*, const Args& a) {
    const auto [la, ca] = labelled_crs(a[0], "a");
    const auto [lb, cb] = labelled_crs(a[1], "b");
    core::check_same_crs(la, ca, lb, cb);
    return Ref::borrow(Py_None);
}

// A dict of str to (str or None), or to str only when `allow_none` is false.
std::vector<std::pair<std::string, std::optional<std::string>>> unit_dict(PyObject* obj, std::string_view name,
                                                                          bool allow_none) {
    if (!PyDict_Check(obj)) units_argument_error(name, cannot_convert(obj, "a dict"));
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    // PyDict_Next lends these references without passing ownership, so key and value are copied
    // into strings before the walk moves on.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // The dict is not changed while it is walked: no Python code runs here.
    while (PyDict_Next(obj, &pos, &key, &value)) {
        std::string k;
        if (!try_as_text(key, k)) units_argument_error(name, cannot_convert(key, "a str"));
        // When None is not allowed it falls through to the text check below and is refused there
        // as a wrong type.
        if (value == Py_None && allow_none) {
            out.emplace_back(std::move(k), std::nullopt);
            continue;
        }
        std::string v;
        if (!try_as_text(value, v)) units_argument_error(name, cannot_convert(value, "a str"));
        out.emplace_back(std::move(k), std::move(v));
    }
    return out;
}

// Merges into the current defaults: {"au": "g/t", "cu": None} sets au, removes cu and keeps the
// other names. Wrong types are caught before anything is stored, but the length is stored before
// the column units are parsed, so a bad column unit leaves the new length in place.
Ref set_units_body(PyObject*, const Args& a) {
    std::vector<std::pair<std::string, std::optional<std::string>>> columns;
    if (a.optional(0)) columns = unit_dict(a[0], "columns", true);
    const std::optional<std::string> length = optional_text_arg(a.optional(1), "length");
    if (length) {
        core::parse_length_unit(*length);
        std::lock_guard lock(length_store().mutex);
        length_store().value = core::unit_as_read(*length);
    }
    // Parse before taking the lock: a failure stops at its entry, leaving those before it stored.
    for (const auto& [name, unit] : columns) {
        if (unit) core::parse_unit(*unit);
        std::lock_guard lock(column_store().mutex);
        if (unit) column_store().value[name] = core::unit_as_read(*unit);
        else column_store().value.erase(name);
    }
    return Ref::borrow(Py_None);
}

// Returns the column dict and the length (or None), the same two values that
// _restore_unit_defaults takes, so a caller can save the defaults and put them back.
Ref unit_defaults_body(PyObject*, const Args&) {
    const auto length = copy_length_default();
    const auto columns = copy_column_defaults();
    Ref dict = check(PyDict_New());
    for (const auto& [name, unit] : columns) {
        Ref k = py_text(name);
        Ref v = py_text(unit);
        check_status(PyDict_SetItem(dict.get(), k.get(), v.get()));
    }
    Ref len = length ? py_text(*length) : Ref::borrow(Py_None);
    return check(PyTuple_Pack(2, dict.get(), len.get()));
}

// Replaces both defaults instead of merging: names missing from the dict lose their default, and a
// length of None clears the stored one, where set_units would keep it.
Ref restore_unit_defaults_body(PyObject*, const Args& a) {
    std::map<std::string, std::string> columns;
    // None is refused by unit_dict in this mode, so the unit is present in each pair and can be
    // dereferenced.
    for (auto& [name, unit] : unit_dict(a[0], "columns", false)) columns[name] = core::unit_as_read(*unit);
    const std::optional<std::string> length = optional_text_arg(a[1], "length");
    // Parsed as set_units parses them, every one before any is stored: an unknown unit kept here would
    // fail every later reader that takes the default.
    if (length) core::parse_length_unit(*length);
    for (const auto& [name, unit] : columns) core::parse_unit(unit);
    {
        // The inner scope frees this lock before the length lock is taken. No function here holds
        // both at once, so their order cannot cause a deadlock.
        std::lock_guard lock(column_store().mutex);
        column_store().value = std::move(columns);
    }
    std::lock_guard lock(length_store().mutex);
    length_store().value = length ? std::optional<std::string>(core::unit_as_read(*length)) : std::nullopt;
    return Ref::borrow(Py_None);
}

constexpr EntryDef kConversion{"_conversion(from, to)\n--\n\n", &conversion_body};
constexpr EntryDef kSameCrs{"_same_crs(a, b)\n--\n\n", &same_crs_body};
constexpr EntryDef kQuantity{"_quantity(text)\n--\n\n", &quantity_body};
constexpr EntryDef kSetUnits{
    "set_units(*, columns=None, length=None)\n--\n\n"
    "Sets project-wide unit defaults.\n\n"
    "Readers and constructors give a column the default unit of its name, and coordinates the\n"
    "default length unit, when they have none.\n\n"
    "Parameters\n----------\n"
    "columns : dict, optional\n    Column name to unit, merged into the current defaults; None removes a default.\n"
    "length : str, optional\n    Length unit of coordinates, such as m or ft; None leaves the current one.\n\n"
    "See ``orvanta.units`` for the same within a ``with`` block.",
    &set_units_body};
constexpr const char* kUnitDefaultsDoc = "_unit_defaults()\n--\n\n";

// The one function record that takes no arguments at all.
PyObject* unit_defaults_entry(PyObject* self, PyObject*) noexcept {
    // A METH_NOARGS function receives no argument tuple, so an empty Args is passed in its place;
    // the body does not read it.
    return run_entry([&] { return unit_defaults_body(self, Args{}); });
}
constexpr EntryDef kRestoreUnitDefaults{"_restore_unit_defaults(columns, length)\n--\n\n", &restore_unit_defaults_body};

// Registered one by one in register_units, so this array needs no closing null record, unlike a
// type's method table.
PyMethodDef unit_functions[] = {
    method_def<kConversion>("_conversion"),
    method_def<kSameCrs>("_same_crs"),
    method_def<kQuantity>("_quantity"),
    method_def<kSetUnits>("set_units"),
    {"_unit_defaults", &unit_defaults_entry, METH_NOARGS, kUnitDefaultsDoc},
    method_def<kRestoreUnitDefaults>("_restore_unit_defaults"),
};

}  // namespace

void register_units(PyObject* module) {
    // The address of each record is handed over, so the loop variable must be a reference into the
    // static array and not a copy.
    for (auto& def : unit_functions) add_module_function(module, &def);
}

}  // namespace orvanta::py
