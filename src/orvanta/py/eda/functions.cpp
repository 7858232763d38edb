#include <span>

#include "orvanta/eda/stats.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/eda/registration.hpp"
#include "orvanta/py/eda/shared.hpp"
#include "orvanta/py/estimation/convert.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py::eda {

namespace {

const std::vector<double> kDefaultQuantiles = {0.1, 0.25, 0.5, 0.75, 0.9};

// Only leaving `quantiles` out gives the default; None is refused like any non-sequence.
std::vector<double> read_quantiles(const Args& a, std::size_t i) {
    return a.given(i) ? estim::to_f64_list(a[i], "quantiles") : kDefaultQuantiles;
}

::orvanta::eda::OptWeights span_of(const std::optional<std::vector<double>>& w) {
    if (!w) return std::nullopt;
    return std::span<const double>(*w);
}

Ref describe_body(PyObject*, const Args& a) {
    const std::vector<double> probabilities = read_quantiles(a, 2);
    PyObject* data = a.optional(3);
    Ref v = resolve_column_argument(data, a[0], "values");
    const std::vector<double> values = extract_f64_vector(v.get(), "values");
    const auto weights = read_weights_argument(data, a.optional(1), values.size());
    const auto s = ::orvanta::eda::compute_weighted_stats(values, span_of(weights), probabilities);
    Ref out = check(PyDict_New());
    auto put = [&](const std::string& key, Ref value) {
        check_status(PyDict_SetItemString(out.get(), key.c_str(), value.get()));
    };
    put("n", check(PyLong_FromUnsignedLongLong(s.n)));
    const std::pair<const char*, double> fields[] = {{"mean", s.mean}, {"variance", s.variance}, {"std", s.std},
                                                     {"cv", s.cv},     {"min", s.min},           {"max", s.max}};
    for (const auto& [key, value] : fields) put(key, check(PyFloat_FromDouble(value)));
    for (std::size_t q = 0; q < probabilities.size(); ++q)
        put(quantile_key(probabilities[q]), check(PyFloat_FromDouble(s.quantiles[q])));
    return out;
}

Ref describe_by_body(PyObject*, const Args& a) {
    const std::vector<double> probabilities = read_quantiles(a, 3);
    PyObject* data = a.optional(4);
    Ref v = resolve_column_argument(data, a[0], "values");
    const std::vector<double> values = extract_f64_vector(v.get(), "values");
    Ref c = resolve_column_argument(data, a[1], "categories");
    const CategoryCodes categories = read_category_codes(c.get(), values.size());
    const auto weights = read_weights_argument(data, a.optional(2), values.size());
    const auto rows =
        ::orvanta::eda::describe_by_category(values, categories.codes, span_of(weights), probabilities);
    std::vector<std::optional<std::uint32_t>> codes;
    for (const auto& r : rows) codes.push_back(r.category);
    return category_table("category", categories.names, codes, weighted_stats_columns(rows, probabilities));
}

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

PyMethodDef function_defs[] = {
    method_def<describe_def>("describe"),
    method_def<describe_by_def>("describe_by"),
};

}  // namespace

void add_eda_api(PyObject* module) {
    add_module_function(module, &function_defs[0]);
    add_module_function(module, &function_defs[1]);
}

}  // namespace orvanta::py::eda
