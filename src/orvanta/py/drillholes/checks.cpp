#include "orvanta/drillholes/report.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/drillholes/functions.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/common.hpp"

namespace orvanta::py::dh {
namespace {

namespace d = orvanta::drillholes;

// A mapping whose every value looks like a table is a set of named tables; otherwise the mapping is
// one table of columns.
bool has_non_table_value(PyObject* dict) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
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
        raise_argument_error(name, "'" + type_qualname(obj) + "' object cannot be converted to 'PyFloat'");
    return v;
}

Ref check_drillholes_body(PyObject*, const Args& a) {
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
    if (a.given(9)) o.dip = optional_text_arg(a[9], "dip");
    o.inclination = optional_text_arg(a.optional(10), "inclination");
    text_at(11, "from_", o.from);
    text_at(12, "to", o.to);
    o.max_depth = optional_text_arg(a.optional(13), "max_depth");
    if (a.optional(14)) {
        o.grades.emplace();
        for (const Ref& g : vario::arg_sequence(a[14], "grades")) o.grades->push_back(text_arg(g.get(), "grades"));
    }
    if (a.given(15)) {
        o.nodata.clear();
        for (const Ref& v : vario::arg_sequence(a[15], "nodata")) o.nodata.push_back(number_arg(v.get(), "nodata"));
    }
    if (a.given(16)) o.max_deviation = number_arg(a[16], "max_deviation");
    if (a.given(17)) o.tolerance = number_arg(a[17], "tolerance");

    const columnar::RecordBatch collar = extract_attribute_table(a[0]);
    std::optional<columnar::RecordBatch> survey;
    if (a.optional(1)) survey = extract_attribute_table(a[1]);
    std::vector<std::pair<std::string, columnar::RecordBatch>> intervals;
    if (PyObject* iv = a.optional(2)) {
        if (!PyDict_Check(iv) || has_non_table_value(iv)) {
            intervals.emplace_back("intervals", extract_attribute_table(iv));
        } else {
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(iv, &pos, &key, &value)) {
                std::string name = text_arg(key, "intervals");
                intervals.emplace_back(std::move(name), extract_attribute_table(value));
            }
        }
    }
    const d::CheckReport report = d::check_drillhole_tables(collar, survey, intervals, o);
    Ref flags = check(PyDict_New());
    for (const auto& [name, batch] : report.flags) set_table_item(flags.get(), name.c_str(), batch);
    Ref summary = new_table_object(report.summary);
    Ref details = new_table_object(report.details);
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

PyMethodDef check_def = method_def<kCheck>("check_drillholes");

}  // namespace

PyMethodDef* check_drillholes_function() { return &check_def; }

}  // namespace orvanta::py::dh
