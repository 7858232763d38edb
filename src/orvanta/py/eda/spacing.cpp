/*
 * Turns Python arguments into plain vectors, runs the drill-spacing calculations of `orvanta::eda`
 * on them and turns the results back into Python objects. One entry builds a table of uncertainty
 * per spacing bin; the other reads two columns of such a table and returns the spacing at which a
 * threshold is crossed. The second does not depend on the first having run: it subscripts whatever
 * object it is given, so a dict with the right keys does as well. The two share their default
 * threshold, 0.15, and the default column `P90` matches the default quantile 0.9.
 */
#include "orvanta/py/eda/spacing.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/eda/spacing.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/eda/shared.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"

namespace orvanta::py::eda {

namespace oe = ::orvanta::eda;

namespace {

// An integer is a bin count; anything else (a float, a list, a negative number) is read as the edges,
// whose reading error is the one raised.
oe::SpacingBins read_bins(PyObject* bins) {
    // A null pointer means that no bins were asked for, which leaves the choice of width to the
    // engine.
    if (!bins) return oe::AutoBins{};
    try {
        return to_u64(bins, "bins");
    } catch (const PythonErrorSet&) {
        // The failed integer reading leaves a Python error pending. It has to be cleared before
        // the edges are read, because that reading calls into Python again and could be taken to
        // have failed.
        PyErr_Clear();
    }
    return extract_f64_vector(bins, "bins");
}

Ref uncertainty_curve_body(PyObject*, const Args& a) {
    // A `str` is itself a sequence in Python, so it is refused here by type instead of being
    // walked character by character.
    if (a.given(3) && PyUnicode_Check(a[3])) raise_argument_error("quantiles", "Can't extract `str` to `Vec`");
    const std::vector<double> probabilities = a.given(3) ? to_f64_list(a[3], "quantiles")
                                                         : std::vector<double>{0.5, 0.9};
    // Each probability also names a column of the result, so the list is checked before any data
    // is read.
    check_quantile_columns(probabilities);
    const double threshold = a.given(4) ? to_f64(a[4], "threshold") : 0.15;
    const std::uint64_t min_count = a.given(5) ? to_u64(a[5], "min_count") : 8;
    PyObject* data = a.optional(6);
    Ref s = resolve_column_argument(data, a[0], "spacing", "data");
    const std::vector<double> spacing = extract_f64_vector(s.get(), "spacing");
    Ref u = resolve_column_argument(data, a[1], "uncertainty", "data");
    const std::vector<double> uncertainty = extract_f64_vector(u.get(), "uncertainty");
    const oe::SpacingBins bins = read_bins(a.optional(2));
    const auto rows = oe::uncertainty_by_spacing(spacing, uncertainty, bins, probabilities, threshold, min_count);

    std::vector<double> mean_spacing, share;
    std::vector<std::uint64_t> counts;
    // The engine returns one record per bin while the table needs one vector per column, so the
    // loop below turns the rows around. With the default probabilities, `quantiles[0]` collects
    // the 0.5 quantile of each bin and `quantiles[1]` the 0.9 quantile. This relies on
    // `r.quantiles` having the order and length of `probabilities`.
    std::vector<std::vector<double>> quantiles(probabilities.size());
    for (const auto& r : rows) {
        mean_spacing.push_back(r.spacing);
        counts.push_back(r.n);
        share.push_back(r.share);
        for (std::size_t q = 0; q < probabilities.size(); ++q) quantiles[q].push_back(r.quantiles[q]);
    }
    Columns columns;
    columns.emplace_back("spacing", nullable_float_column(mean_spacing));
    columns.emplace_back("n", columnar::make_uint64_array(std::move(counts)));
    for (std::size_t q = 0; q < probabilities.size(); ++q)
        columns.emplace_back(quantile_key(probabilities[q]), nullable_float_column(quantiles[q]));
    columns.emplace_back("share", nullable_float_column(share));
    return new_table_object(columnar::RecordBatch::from_columns(columns));
}

// Reads by subscript, so any object that answers `curve[name]` will do. A column that cannot be
// fetched is reported by its name.
std::vector<double> read_curve_column(PyObject* curve, const std::string& name) {
    Ref item = Ref::steal(PyObject_GetItem(curve, Ref::steal(PyUnicode_FromString(name.c_str())).get()));
    if (!item) {
        PyErr_Clear();
        raise_invalid("curve needs a '" + name + "' column");
    }
    return extract_f64_vector(item.get(), name);
}

Ref required_spacing_body(PyObject*, const Args& a) {
    const std::string column = a.given(1) ? to_text(a[1], "column") : "P90";
    const double threshold = a.given(2) ? to_f64(a[2], "threshold") : 0.15;
    // Nothing compares above a NaN threshold: the curve would seem to meet it at every spacing.
    if (!std::isfinite(threshold)) raise_invalid("threshold must be finite");
    // The rows are passed on in the order they have; nothing here sorts them by spacing.
    const std::vector<double> spacing = read_curve_column(a[0], "spacing");
    const std::vector<double> values = read_curve_column(a[0], column);
    // `beyond` tells that the curve never rose above the threshold. `result` is then the largest
    // spacing, not a crossing, so the caller is warned but still gets the number.
    const auto [beyond, result] = oe::spacing_at_threshold(spacing, values, threshold);
    if (beyond) {
        const std::string text = column + " stays at or below " + plain_number(threshold) +
                                 " up to the largest spacing " + plain_number(result) +
                                 "; the required spacing lies beyond the tested range";
        // Python's warning filters can turn a warning into an exception, in which case the call
        // returns -1. The status must be checked before a float is returned with an error pending.
        check_status(PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1));
    }
    return check(PyFloat_FromDouble(result));
}

// The body reads its arguments by position in this signature, keyword-only ones included:
// `spacing` is 0, `bins` 2, `data` 6. A parameter added in the middle shifts the indices used in
// the body.
constexpr EntryDef uncertainty_curve_def{
    "uncertainty_curve(spacing, uncertainty, *, bins=None, quantiles=..., threshold=0.15, min_count=8, data=None)"
    "\n--\n\n"
    "Uncertainty against data spacing, bin by bin, for drill-spacing studies.\n\n"
    "Parameters\n----------\n"
    "spacing : array_like or str\n    Data spacing at each place (such as `data_spacing`), or its column; rows\n"
    "    with a NaN or infinite spacing or uncertainty are dropped.\n"
    "uncertainty : array_like or str\n    Uncertainty of the estimate at each place (such as a relative error).\n"
    "bins : int or sequence of float, optional\n    Number of equal-width spacing bins, or their edges; by default\n"
    "    the Freedman-Diaconis width.\n"
    "quantiles : sequence of float, optional\n    Probabilities of the uncertainty quantiles; default 0.5, 0.9.\n"
    "threshold : float\n    Uncertainty counted as acceptable in `share`.\n"
    "min_count : int\n    Bins with fewer rows give no row.\n"
    "data : PointSet, BlockModel, Table or dict, optional\n    Where column names are looked up.\n\n"
    "Returns\n-------\n"
    "Table\n    One row per kept bin in increasing spacing: `spacing` (mean of the bin), `n`, one column per\n"
    "    quantile (such as `P50`, `P90`; never decreasing down the table) and `share`, the fraction of the\n"
    "    bin's rows with uncertainty at or below the threshold.",
    &uncertainty_curve_body};

constexpr EntryDef required_spacing_def{
    "required_spacing(curve, *, column=\"P90\", threshold=0.15)\n--\n\n"
    "The largest spacing at which an uncertainty curve still meets a threshold.\n\n"
    "Parameters\n----------\n"
    "curve : Table, dict or DataFrame\n    A curve sorted by spacing, such as `uncertainty_curve`'s, with a\n"
    "    `spacing` column and the uncertainty column.\n"
    "column : str\n    The uncertainty column read.\n"
    "threshold : float\n    The largest acceptable uncertainty.\n\n"
    "Returns\n-------\n"
    "float\n    The spacing where the curve first rises above the threshold, linearly interpolated; NaN when it\n"
    "    is above from the smallest spacing. When it never rises above, the largest spacing, with a warning\n"
    "    that the required spacing lies beyond the tested range.",
    &required_spacing_body};

// Python function objects keep a pointer to their `PyMethodDef`, so these have static storage and
// must not become locals.
PyMethodDef uncertainty_curve_method = method_def<uncertainty_curve_def>("uncertainty_curve");
PyMethodDef required_spacing_method = method_def<required_spacing_def>("required_spacing");

}  // namespace

void add_uncertainty_curve_function(PyObject* module) { add_module_function(module, &uncertainty_curve_method); }
void add_required_spacing_function(PyObject* module) { add_module_function(module, &required_spacing_method); }

}  // namespace orvanta::py::eda
