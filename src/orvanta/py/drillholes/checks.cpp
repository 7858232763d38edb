/*
 * Gives Python the drillhole functions that check tables, clean them by the flags found, and merge
 * two interval tables. Checking yields a dict of flag tables by name; cleaning takes that dict
 * with the tables under the same names and applies one rule per kind of flag. Each body reads its
 * options into a plain struct or strings, converts the tables to record batches, leaves the work
 * to the drillholes library and wraps the resulting batches as Python tables. The functions at the
 * end of each section hand out the method definitions for registration.
 */
#include "orvanta/drillholes/report.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/drillholes/functions.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/base/text.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/lists.hpp"

namespace orvanta::py::dh {
namespace {

namespace d = orvanta::drillholes;

// A mapping whose every value looks like a table is a set of named tables; otherwise the mapping is
// one table of columns.
bool has_non_table_value(PyObject* items) {
    // `items` is the list of (key, value) pairs from PyDict_Items. {"assays": {"FROM": [0, 1]}}
    // holds a dict, so it is a set of tables; {"FROM": [0, 1]} holds a list, which has neither
    // attribute, so it is one table. An empty mapping returns false and counts as a set of no
    // tables.
    const Py_ssize_t n = PyList_Size(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* value = PyTuple_GetItem(PyList_GetItem(items, i), 1);
        if (PyDict_Check(value)) continue;
        const int a = PyObject_HasAttrString(value, "column_names");
        const int b = a ? 1 : PyObject_HasAttrString(value, "columns");
        if (!b) return true;
    }
    return false;
}

double number_arg(PyObject* obj, std::string_view name) {
    double v = 0;
    if (!try_as_f64(obj, v))
        raise_wrong_kind(name, obj, "a number");
    return v;
}

Ref check_drillholes_body(PyObject*, const Args& a) {
    // Options that are not given keep the defaults of CheckOptions, so those have to agree with
    // the defaults written in the signature of kCheck. The indices below are the positions in that
    // signature, from 3 for `hole` to 17 for `tolerance`.
    d::CheckOptions o;
    auto text_at = [&](std::size_t i, const char* name, std::string& out) {
        if (a.given(i)) out = text_arg(a[i], name);
    };
    text_at(3, "hole", o.hole);
    text_at(4, "x", o.x);
    text_at(5, "y", o.y);
    text_at(6, "z", o.z);
    text_at(7, "at", o.at);
    text_at(8, "azimuth", o.azimuth);
    // Tested with given() because None has a meaning here: leaving `dip` out keeps the default
    // column, while passing None clears it.
    if (a.given(9)) o.dip = optional_text_arg(a[9], "dip");
    o.inclination = optional_text_arg(a.optional(10), "inclination");
    text_at(11, "from_", o.from);
    text_at(12, "to", o.to);
    o.max_depth = optional_text_arg(a.optional(13), "max_depth");
    if (a.optional(14)) {
        // Set before the loop, so an empty sequence gives an empty list of grades, which is not
        // the same as giving none and leaving the choice of columns to the checker.
        o.grades.emplace();
        for (const Ref& g : arg_sequence(a[14], "grades")) o.grades->push_back(text_arg(g.get(), "grades"));
    }
    if (a.given(15)) {
        // Given values replace the default ones and are not added to them, so an empty sequence
        // means no value stands for missing data.
        o.nodata.clear();
        for (const Ref& v : arg_number_sequence(a[15], "nodata")) o.nodata.push_back(number_arg(v.get(), "nodata"));
    }
    if (a.given(16)) o.max_deviation = number_arg(a[16], "max_deviation");
    if (a.given(17)) o.tolerance = number_arg(a[17], "tolerance");
    // A NaN option compares false and would flag nothing; a negative one flags rows that are right.
    check_finite_non_negative(o.max_deviation, "max_deviation");
    // Both options have to be checked by this point, as `o` is moved into the checker next.
    check_finite_non_negative(o.tolerance, "tolerance");

    // Each table is converted when its step comes, so the first fault reported is the first in table
    // order (a missing collar column before an unreadable survey).
    d::TableCheck checker(std::move(o));
    checker.collar(extract_attribute_table(a[0]));
    if (a.optional(1)) checker.survey(extract_attribute_table(a[1]));
    if (PyObject* iv = a.optional(2)) {
        // The items are copied first: looking at or converting a value runs Python code that could
        // change the mapping.
        Ref items = PyDict_Check(iv) ? check(PyDict_Items(iv)) : Ref{};
        // `items` is empty when the argument is not a dict, and the argument is then one table. A
        // single table is reported under the name "intervals", named tables under their own keys.
        if (!items || has_non_table_value(items.get())) {
            checker.intervals("intervals", extract_attribute_table(iv));
        } else {
            const Py_ssize_t n = PyList_Size(items.get());
            for (Py_ssize_t i = 0; i < n; ++i) {
                // The item is borrowed from `items`, which holds the pairs, and through them the
                // tables, until the loop is over, even if the caller's dict changes meanwhile.
                PyObject* item = PyList_GetItem(items.get(), i);
                std::string name = text_arg(PyTuple_GetItem(item, 0), "intervals");
                checker.intervals(std::move(name), extract_attribute_table(PyTuple_GetItem(item, 1)));
            }
        }
    }
    // Called after the last table has been handed in, since the report covers all of them
    // together.
    const d::CheckReport report = checker.finish();
    Ref flags = check(PyDict_New());
    for (const auto& [name, batch] : report.flags) set_table_item(flags.get(), name.c_str(), batch);
    Ref summary = new_table_object(report.summary);
    Ref details = new_table_object(report.details);
    // The tuple takes its own references, so the three local ones are released as usual on return.
    return check(PyTuple_Pack(3, flags.get(), summary.get(), details.get()));
}

constexpr EntryDef kCheck{
    "check_drillholes(collar, survey=None, intervals=None, *, hole=\"HOLE_ID\", x=\"X\", y=\"Y\", z=\"Z\", "
    "at=\"DEPTH\", azimuth=\"AZIMUTH\", dip=\"DIP\", inclination=None, from_=\"FROM\", to=\"TO\", max_depth=None, "
    "grades=None, nodata=..., max_deviation=20.0, tolerance=1e-06)\n--\n\n"
    "Flags per row of the collar, survey and interval tables, without changing them.\n\n"
    "Parameters\n----------\n"
    "collar : table\n    Hole id, x, y, z and, with `max_depth`, the hole length.\n"
    "survey : table, optional\n    Hole id, depth, azimuth and dip or inclination.\n"
    "intervals : table or dict of tables, optional\n    One interval table, or interval tables by name.\n"
    "hole, x, y, z, at, azimuth, dip, inclination, from_, to : str\n    Column names, as for `Drillholes`.\n"
    "max_depth : str, optional\n    Collar column with the hole length; enables the ``past_depth`` checks.\n"
    "grades : sequence of str, optional\n    Columns that must hold numbers; by default every text column whose\n"
    "    values are mostly numbers.\n"
    "nodata : sequence of float\n    Values standing for missing data (default -99, -999, -9999, 1e21).\n"
    "max_deviation : float\n    Largest angle in degrees between consecutive survey stations.\n"
    "tolerance : float\n    Depth tolerance of ``gap``, ``overlap`` and ``past_depth``.\n\n"
    "Returns\n-------\n(dict, Table, Table)\n"
    "    Boolean flags per table by name, a summary (table, check, rows, holes) and\n"
    "    the details behind ``dip_sign``, ``text_values`` and ``id_mismatch`` with\n"
    "    suggested corrections.",
    &check_drillholes_body};

// Has static storage because Python keeps pointing at it after registration; the accessor below is
// the way to reach it from outside this namespace.
PyMethodDef check_def = method_def<kCheck>("check_drillholes");

}  // namespace

PyMethodDef* check_drillholes_function() { return &check_def; }

}  // namespace orvanta::py::dh

#include "orvanta/drillholes/fix.hpp"
#include "orvanta/drillholes/merge.hpp"

namespace orvanta::py::dh {
namespace {

// Works through `tables` and looks up the flags for each, so flags for a table that is not passed
// are ignored, while a table without flags raises. With flags for "collar" and "assays" but only
// "assays" in `tables`, just that one is cleaned and returned.
Ref fix_drillholes_body(PyObject*, const Args& a) {
    for (std::size_t i : {0, 1})
        if (!PyDict_Check(a[i]))
            raise_wrong_kind(i == 0 ? "flags" : "tables", a[i], "a dict");
    d::FixRules rules;
    // The two arrays run in parallel, in the order of the keyword arguments in kFix, which start
    // at index 2. Entry 4, for example, is `overlaps` in both and is read from argument 6. A new
    // rule needs the same place in both arrays and in the signature, and the count in the loop
    // raised.
    std::string* fields[] = {&rules.missing,   &rules.duplicates, &rules.inverted,  &rules.out_of_range,
                             &rules.overlaps,  &rules.sentinels,  &rules.deviation, &rules.no_collar,
                             &rules.past_depth, &rules.dip_sign,  &rules.id_mismatch, &rules.text_values};
    const char* names[] = {"missing",   "duplicates", "inverted",  "out_of_range", "overlaps",    "sentinels",
                           "deviation", "no_collar",  "past_depth", "dip_sign",    "id_mismatch", "text_values"};
    for (std::size_t k = 0; k < 12; ++k)
        if (a.given(2 + k)) *fields[k] = text_arg(a[2 + k], names[k]);
    // Done before the first table is converted, so a misspelt rule raises at once, even when
    // `tables` is empty.
    d::validate_fix_rules(rules);
    Ref out = check(PyDict_New());
    // One log for all tables: each fix_table call gets the same one, and it becomes a single table
    // at the end.
    d::FixLog log;
    // Converting a table runs Python code that could change the mapping, so its items are copied first.
    Ref items = check(PyDict_Items(a[1]));
    for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
        PyObject* key = PyTuple_GetItem(PyList_GetItem(items.get(), i), 0);
        PyObject* value = PyTuple_GetItem(PyList_GetItem(items.get(), i), 1);
        // The text of the key names the table in the result and the log, while the flags are
        // looked up with the key object itself.
        const std::string name = text_arg(key, "tables");
        const columnar::RecordBatch table = extract_attribute_table(value);
        // The lookup gives a borrowed reference, or null. Holding a reference of its own keeps the
        // flags alive while their conversion runs Python code that could take them out of the
        // dict.
        const Ref flags = Ref::borrow(PyDict_GetItemWithError(a[0], key));
        if (!flags) {
            // Null alone does not say why: with an error set, hashing or comparing the key failed
            // and that error is passed on; without one, the key is just absent.
            if (PyErr_Occurred()) throw PythonErrorSet{};
            raise_invalid("no flags for table " + quoted_text(name));
        }
        const columnar::RecordBatch flag_table = extract_attribute_table(flags.get());
        set_table_item(out.get(), name.c_str(), d::fix_table(name, table, flag_table, rules, log));
    }
    Ref log_table = new_table_object(log.to_batch());
    return check(PyTuple_Pack(2, out.get(), log_table.get()));
}

// The column names apply to both tables, so `left` and `right` have to use the same names for
// hole, from and to. The fallbacks repeat the defaults written in kMerge and have to change with
// them.
Ref merge_intervals_body(PyObject*, const Args& a) {
    const std::string hole = a.given(2) ? text_arg(a[2], "hole") : "HOLE_ID";
    const std::string from = a.given(3) ? text_arg(a[3], "from_") : "FROM";
    const std::string to = a.given(4) ? text_arg(a[4], "to") : "TO";
    const columnar::RecordBatch left = extract_attribute_table(a[0]);
    const columnar::RecordBatch right = extract_attribute_table(a[1]);
    return new_table_object(d::merge_interval_batches(left, right, hole, from, to));
}

// The rule defaults shown here are not read in fix_drillholes_body, which leaves a rule that is
// not given as FixRules sets it; the two have to agree.
constexpr EntryDef kFix{
    "fix_drillholes(flags, tables, *, missing=\"drop\", duplicates=\"drop\", inverted=\"drop\", "
    "out_of_range=\"drop\", overlaps=\"keep_first\", sentinels=\"null\", deviation=\"drop\", no_collar=\"drop\", "
    "past_depth=\"keep\", dip_sign=\"keep\", id_mismatch=\"rename\", text_values=\"null\")\n--\n\n"
    "Tables cleaned by the flags of `check_drillholes`, one rule per check.\n\n"
    "Rows are dropped where any check whose rule drops is flagged; ``gap``,\n"
    "``no_survey`` and ``no_<name>`` are informational and change nothing.\n\n"
    "Parameters\n----------\n"
    "flags : dict\n    Flags tables by name, as `check_drillholes` returns them.\n"
    "tables : dict\n    The checked tables under the same names.\n"
    "missing, duplicates, inverted, out_of_range, deviation, no_collar, past_depth : {\"drop\", \"keep\"}\n"
    "    Drop the flagged rows, or keep them. A duplicate is the later row.\n"
    "overlaps : {\"keep_first\", \"keep\"}\n    Drop the later of overlapping intervals, or keep them.\n"
    "sentinels : {\"null\", \"drop\", \"keep\"}\n    Set nodata values to null, drop their rows, or keep them.\n"
    "dip_sign : {\"keep\", \"negate\"}\n    Turn the flagged dips (or inclinations) of holes entered upwards down.\n"
    "id_mismatch : {\"rename\", \"keep\"}\n    Replace loosely matching hole ids by their collar id.\n"
    "text_values : {\"null\", \"half\", \"limit\", \"keep\"}\n"
    "    Turn the checked text columns into numbers; ``<x`` becomes null, x/2 or x.\n\n"
    "Returns\n-------\n(dict, Table)\n    The cleaned tables by name and a log (table, check, action, rows).",
    &fix_drillholes_body};

constexpr EntryDef kMerge{
    "merge_intervals(left, right, *, hole=\"HOLE_ID\", from_=\"FROM\", to=\"TO\")\n--\n\n"
    "Splits two interval tables (e.g. assays and geology) at the union of\n"
    "their boundaries, hole by hole. The result has the hole, from and to\n"
    "columns followed by every other column of both tables, null where a table\n"
    "has no interval; `right` columns that clash get a `_right` suffix.\n"
    "Overlapping intervals within a table raise `ValueError` naming the\n"
    "first few holes; resolve them before merging.",
    &merge_intervals_body};

PyMethodDef fix_def = method_def<kFix>("fix_drillholes");
PyMethodDef merge_def = method_def<kMerge>("merge_intervals");

}  // namespace

// Both accessors return pointers to static definitions, so the caller does not own them and must
// not free them.
PyMethodDef* fix_drillholes_function() { return &fix_def; }
PyMethodDef* merge_intervals_function() { return &merge_def; }

}  // namespace orvanta::py::dh
