/*
 * Computes weighted summary statistics and grade-tonnage curves for Python callers, and registers
 * the whole exploratory-analysis API on a module. Each body resolves column names or arrays into
 * vectors of doubles, lets the engine compute, and turns the result into a dict or a table.
 * Weights and densities are held in optional vectors and passed on as spans, so those vectors must
 * stay alive through the engine call. The registration function picks the local method definitions
 * by index, which ties it to the order of their array.
 */
#include <span>

#include "orvanta/eda/grade_tonnage.hpp"
#include "orvanta/base/number_text.hpp"
#include "orvanta/eda/stats.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/eda/data_spacing.hpp"
#include "orvanta/py/eda/capping.hpp"
#include "orvanta/py/eda/boundary.hpp"
#include "orvanta/py/eda/domains.hpp"
#include "orvanta/py/eda/registration.hpp"
#include "orvanta/py/eda/reports.hpp"
#include "orvanta/py/eda/shared.hpp"
#include "orvanta/py/eda/spatial.hpp"
#include "orvanta/py/eda/spacing.hpp"
#include "orvanta/py/eda/transitions.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py::eda {

namespace {

// The same five probabilities are spelt out in the docstring of `describe`, so a change here needs
// one there.
const std::vector<double> kFunctionsDefaultQuantiles = {0.1, 0.25, 0.5, 0.75, 0.9};

// Only leaving `quantiles` out gives the default; None is refused like any non-sequence.
std::vector<double> read_quantiles(const Args& a, std::size_t i) {
    return a.given(i) ? to_f64_list(a[i], "quantiles") : kFunctionsDefaultQuantiles;
}

::orvanta::eda::OptWeights span_of(const std::optional<std::vector<double>>& w) {
    // The result is a view into `w`, not a copy, so `w` must outlive its use. A missing vector
    // stays distinct from an empty one, which becomes an empty span.
    if (!w) return std::nullopt;
    return std::span<const double>(*w);
}

std::vector<double> read_cutoffs(PyObject* obj, const std::optional<std::string>& grade_unit) {
    // With NumberIsOne a bare number counts as a list of one cutoff. Texts with a unit are
    // converted to `grade_unit`, so the engine compares plain numbers on one scale.
    return extract_quantity_list_in_unit(obj, grade_unit, "cutoffs", LoneValue::NumberIsOne);
}

// Arguments by index: values, weights, quantiles, data. The quantile list is read first, so a bad
// one is reported before any column is extracted. The dict keeps insertion order, which makes the
// order of the `put` calls the order the caller sees.
Ref describe_body(PyObject*, const Args& a) {
    const std::vector<double> probabilities = read_quantiles(a, 2);
    PyObject* data = a.optional(3);
    Ref v = resolve_column_argument(data, a[0], "values", "data");
    const std::vector<double> values = extract_f64_vector(v.get(), "values");
    // Called even when no weights were given, because the block volumes of a BlockModel `data`
    // then take their place.
    const auto weights = read_weights_argument(data, a.optional(1), values.size(), "data");
    const auto s = ::orvanta::eda::compute_weighted_stats(values, span_of(weights), probabilities);
    Ref out = check(PyDict_New());
    auto put = [&](const std::string& key, Ref value) {
        // PyDict_SetItemString takes its own reference, so `value` still releases the one it
        // holds. A repeated key overwrites the earlier entry: quantiles of 0.5 and 0.5 leave a
        // single P50.
        check_status(PyDict_SetItemString(out.get(), key.c_str(), value.get()));
    };
    put("n", check(PyLong_FromUnsignedLongLong(s.n)));
    const std::pair<const char*, double> fields[] = {{"mean", s.mean}, {"variance", s.variance}, {"std", s.std},
                                                     {"cv", s.cv},     {"min", s.min},           {"max", s.max}};
    for (const auto& [key, value] : fields) put(key, check(PyFloat_FromDouble(value)));
    // `s.quantiles` runs parallel to `probabilities`, so one index serves both the key and the
    // value.
    for (std::size_t q = 0; q < probabilities.size(); ++q)
        put(quantile_key(probabilities[q]), check(PyFloat_FromDouble(s.quantiles[q])));
    return out;
}

// Arguments by index: values, categories, weights, quantiles, data. Because of `categories`, the
// later ones sit one place further on than in `describe_body`.
Ref describe_by_body(PyObject*, const Args& a) {
    const std::vector<double> probabilities = read_quantiles(a, 3);
    // Columns, unlike the keys of `describe`, cannot stand for one another.
    check_quantile_columns(probabilities);
    PyObject* data = a.optional(4);
    Ref v = resolve_column_argument(data, a[0], "values", "data");
    const std::vector<double> values = extract_f64_vector(v.get(), "values");
    Ref c = resolve_column_argument(data, a[1], "categories", "data");
    const CategoryCodes categories = read_category_codes(c.get(), values.size());
    const auto weights = read_weights_argument(data, a.optional(2), values.size(), "data");
    std::vector<::orvanta::eda::CategoryStats> rows;
    {
        // Values, codes, weights and probabilities are C++ storage at this point, so the engine
        // needs no Python object. The table is built after the scope ends, when the GIL is held
        // again.
        ReleaseGil unlocked;
        rows = ::orvanta::eda::describe_by_category(values, categories.codes, span_of(weights), probabilities);
    }
    // The codes go to `category_table` apart from the statistics, so both must keep the order of
    // `rows`. An empty code marks the row over all values.
    std::vector<std::optional<std::uint32_t>> codes;
    for (const auto& r : rows) codes.push_back(r.category);
    return new_table_object(
        category_table("category", categories.names, codes, weighted_stats_columns(rows, probabilities)));
}

// A row holds the engine's point, its four column values on their way into the table, and the
// table's copy.
void check_grade_tonnage_rows(double rows) {
    // At 256 bytes a row, 1,000,000 rows ask for 256 MB. The count is a double so that a product
    // of cutoffs and curves cannot wrap around as an integer would.
    check_available_memory(rows * 256.0, "a grade-tonnage table of " + plain_number(rows) + " rows");
}

// Arguments by index: values, cutoffs, weights, density, categories, data.
Ref grade_tonnage_body(PyObject*, const Args& a) {
    PyObject* data = a.optional(5);
    PyObject* weights_arg = a.optional(2);
    PyObject* density_arg = a.optional(3);
    // Units are looked up on the arguments as given, since the vectors of doubles extracted
    // further down carry none.
    const std::optional<std::string> grade_unit = find_carried_unit(a[0], data);
    const std::optional<std::string> tonnage_unit = derive_tonnage_unit(data, weights_arg, density_arg);
    Ref v = resolve_column_argument(data, a[0], "values", "data");
    const std::vector<double> values = extract_f64_vector(v.get(), "values");
    const std::size_t n = values.size();
    const auto weights = read_weights_argument(data, weights_arg, n, "data");
    std::optional<std::vector<double>> density;
    if (density_arg)
        density = extract_f64_per_row(data, density_arg, n, "density", PerRowUnit{true, std::nullopt}, "data");
    // One row per cutoff and curve: the cutoff count is checked before the list is read, the row count
    // once the categories are known.
    if (!PyUnicode_Check(a[1])) {
        // A text has a length too, but it counts characters: "0.5 g/t" would claim 7 rows. Texts
        // therefore skip this check.
        const Py_ssize_t listed = PyObject_Length(a[1]);
        // A negative length means that a Python error is pending, for instance for a bare number.
        // It must be cleared before further Python calls; such an argument may still be a valid
        // cutoff.
        if (listed < 0) PyErr_Clear();
        else check_grade_tonnage_rows(static_cast<double>(listed));
    }
    const std::vector<double> cutoffs = read_cutoffs(a[1], grade_unit);

    std::vector<::orvanta::eda::CategoryCurve> curves;
    std::optional<CategoryCodes> categories;
    if (PyObject* c_arg = a.optional(4)) {
        Ref c = resolve_column_argument(data, c_arg, "categories", "data");
        categories = read_category_codes(c.get(), n);
        // The added 1 is the curve over all values: 20 cutoffs and 4 categories give 100 rows.
        check_grade_tonnage_rows(static_cast<double>(cutoffs.size()) *
                                 (static_cast<double>(categories->names.size()) + 1.0));
        curves = ::orvanta::eda::grade_tonnage_by_category(values, categories->codes, span_of(weights),
                                                           span_of(density), cutoffs);
    } else {
        // Without categories there is a single curve with an empty category, so the loop below
        // serves both cases.
        curves.push_back({std::nullopt, ::orvanta::eda::grade_tonnage_curve(values, span_of(weights),
                                                                            span_of(density), cutoffs)});
    }
    // Rows are laid out curve by curve: with 3 cutoffs, rows 0 to 2 belong to the first curve and
    // rows 3 to 5 to the second. The five vectors grow together and stay equally long.
    std::vector<double> cut, tonnage, mean_grade, metal;
    std::vector<std::optional<std::uint32_t>> row_codes;
    for (const auto& curve : curves)
        for (const auto& p : curve.points) {
            row_codes.push_back(curve.category);
            cut.push_back(p.cutoff);
            tonnage.push_back(p.tonnage);
            mean_grade.push_back(p.mean_grade);
            metal.push_back(p.metal);
        }
    Columns columns = grade_tonnage_columns(cut, tonnage, mean_grade, metal);
    // Without categories the row codes are all empty, and the table gets no category column.
    columnar::RecordBatch table = categories
                                      ? category_table("category", categories->names, row_codes, std::move(columns))
                                      : columnar::RecordBatch::from_columns(columns);
    // Units go on last, because the columns are built from bare doubles. The empty list means no
    // further columns; `compare_models_body` names its difference columns there.
    return new_table_object(apply_grade_tonnage_units(std::move(table), tonnage_unit, grade_unit, {}));
}

// The parameter order here matches the indices in `grade_tonnage_body`; moving a parameter means
// renumbering them.
constexpr EntryDef grade_tonnage_def{
    "grade_tonnage(values, cutoffs, *, weights=None, density=None, categories=None, data=None)\n--\n\n"
    "Grade-tonnage curve: tonnage, mean grade and metal of the values at or above each cutoff.\n"
    "Each value stands for weight x density tonnes.\n\n"
    "Parameters\n----------\n"
    "values : array_like or str\n    Grades, or their column in `data`; NaN is skipped.\n"
    "cutoffs : float or sequence\n    One cutoff grade, or cutoff grades in the unit of the values, or texts such as \"0.5 g/t\";\n"
    "    -inf keeps every value. Rows follow their order.\n"
    "weights : array_like, float or str, optional\n    Volume or declustering weight of each value; by default the\n"
    "    block volumes of a `BlockModel` `data`, else 1.\n"
    "density : array_like, float or str, optional\n    Density of each value; 1 if omitted.\n"
    "categories : array_like or str, optional\n    Category of each value; adds one curve per category.\n"
    "data : PointSet, BlockModel, Table or dict, optional\n    Where column names are looked up.\n\n"
    "Returns\n-------\n"
    "Table\n    `cutoff`, `tonnage`, `mean_grade` (null where nothing is at or above the cutoff) and `metal`,\n"
    "    after `category` (\"all\" for the curve over every value) when `categories` is given. Units follow\n"
    "    the grade unit of `values` and a mass unit of weight x density.",
    &grade_tonnage_body};

// `quantiles=...` is a placeholder in the shown signature. The real default comes from
// `read_quantiles` when the argument is left out.
constexpr EntryDef describe_def{
    "describe(values, *, weights=None, quantiles=..., data=None)\n--\n\n"
    "Weighted (declustered) summary statistics of one variable; NaN values are skipped.\n\n"
    "Parameters\n----------\n"
    "values : array_like or str\n    The values, or the name of their column in `data`.\n"
    "weights : array_like, float or str, optional\n    Declustering weights, or their column; by default the\n"
    "    block volumes of a `BlockModel` `data`, else 1.\n"
    "quantiles : sequence of float, optional\n    Probabilities of the quantiles; default 0.1, 0.25, 0.5, 0.75, 0.9.\n"
    "data : PointSet, BlockModel, Table or dict, optional\n    Where column names are looked up.\n\n"
    "Returns\n-------\n"
    "dict\n    `n`, `mean`, `variance` (population), `std`, `cv`, `min`, `max`, then one quantile per\n"
    "    probability under keys such as `P10` and `P97.5`.",
    &describe_body};

// The row order promised here comes from the category names and from the engine's rows;
// `describe_by_body` does not sort.
constexpr EntryDef describe_by_def{
    "describe_by(values, categories, *, weights=None, quantiles=..., data=None)\n--\n\n"
    "The statistics of `describe` per category (such as a domain), then over all values.\n\n"
    "Parameters\n----------\n"
    "values : array_like or str\n    The values, or the name of their column in `data`.\n"
    "categories : array_like or str\n    The category of each value, integers or texts, or their column.\n"
    "weights, quantiles, data\n    As for `describe`.\n\n"
    "Returns\n-------\n"
    "Table\n    One row per category with a non-missing value, in the byte order of the category texts,\n"
    "    then the row `all`; columns `category`, `n`, `mean`, `variance`, `std`, `cv`, `min`, `max`\n"
    "    and one per quantile (null where a statistic is not finite).",
    &describe_by_body};

// `add_eda_api` refers to these by index: 0 is `describe`, 1 `describe_by` and 2 `grade_tonnage`.
// A new entry belongs at the end, or the indices there must change. There is no null end entry,
// because the entries are added one at a time and the array is not scanned.
PyMethodDef function_defs[] = {
    method_def<describe_def>("describe"),
    method_def<describe_by_def>("describe_by"),
    method_def<grade_tonnage_def>("grade_tonnage"),
};

}  // namespace

// The sequence of calls is the fixed order that the header promises, so a new function needs a
// deliberate place in it. Functions from other sources arrive either through their own add
// function or as a pointer to a method definition.
void add_eda_api(PyObject* module) {
    add_domains_function(module);
    add_class_domains(module);
    add_uncertainty_curve_function(module);
    add_required_spacing_function(module);
    add_module_function(module, pairs_function());
    add_data_spacing_function(module);
    add_module_function(module, paired_bias_function());
    add_module_function(module, &validate_model_function);
    add_module_function(module, duplicates_function());
    // The three local functions are not added together: `describe` comes before `domain_change`,
    // the other two after the transition matrix.
    add_module_function(module, &function_defs[0]);
    add_module_function(module, &domain_change_function);
    add_transition_matrix_function(module);
    add_module_function(module, &function_defs[1]);
    add_module_function(module, &function_defs[2]);
    add_module_function(module, &compare_models_function);
    add_module_function(module, &capping_report_function);
    add_module_function(module, swath_function());
    add_module_function(module, contact_function());
    add_soft_boundary_function(module);
    add_module_function(module, &capping_function);
    CappingClass::add_to(module);
    add_module_function(module, h_scatter_function());
    add_module_function(module, correlation_function());
}

}  // namespace orvanta::py::eda
