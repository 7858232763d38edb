/*
 * Turns the Python arguments of `spatial_bootstrap` into engine input, runs the bootstrap and lays
 * its per-realization results out as the columns of a `Table`. Column names are built from the
 * requested quantiles and cutoffs before the run, so clashing names are reported before any
 * sampling. The unit carried by the values is looked up once: it converts the cutoffs and later
 * labels the mean and quantile columns. The output size is checked before the engine starts.
 */
#include "orvanta/base/number_text.hpp"
#include "orvanta/py/transforms/bootstrap.hpp"

#include <cmath>
#include <cstdio>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/transforms/bootstrap.hpp"

namespace orvanta::py::tf {

namespace {

// "P" and 100 p with four decimals, trailing zeros and point stripped: P10, P2.5, P0, P100.
std::string quantile_column(double p) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", 100.0 * p);
    std::string s(text);
    // The point test keeps whole-number zeros: "100.0000" shrinks to "100." and then "100", and
    // 0.025 gives "2.5000", then "2.5". Text without a point, such as "nan" or a huge number cut
    // off by the buffer, stays as it is; such values get here because names are built before the
    // engine judges the probabilities.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return "P" + s;
}

// The names of the values the engine accepts: the others are refused there, in its own words.
template <class Accepted>
std::vector<std::string> named_if(const std::vector<std::string>& names, const std::vector<double>& values,
                                  Accepted accepted) {
    std::vector<std::string> out;
    // Pairs by index, so `values` must be at least as long as `names`; order and duplicates
    // survive.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (accepted(values[i])) out.push_back(names[i]);
    return out;
}

// The indexes into `a` follow the parameter order of the signature text in
// `spatial_bootstrap_def`: coords 0, values 1, variogram 2, weights 3, n 4, seed 5, quantiles 6,
// cutoffs 7. Change both together.
Ref spatial_bootstrap_body(PyObject*, const Args& a) {
    const VariogramValue& variogram = downcast_variogram(a[2], "variogram");
    const std::uint64_t n = a.given(4) ? to_u64(a[4], "n") : 100;
    const std::uint64_t seed = a.given(5) ? to_u64(a[5], "seed") : 0;
    std::vector<double> quantiles;
    if (a.given(6)) quantiles = to_f64_list(a[6], "quantiles");
    std::vector<std::string> quantile_names;
    for (double p : quantiles) quantile_names.push_back(quantile_column(p));
    // For {1.5, 1.5} both "P150" names are dropped here, so the range error wins over a
    // duplicate-name error. NaN fails both comparisons and is dropped too.
    check_distinct_columns(named_if(quantile_names, quantiles, [](double p) { return p >= 0 && p <= 1; }),
                           "quantiles");
    PyObject* coords = a[0];
    const std::optional<std::string> unit = find_carried_unit(a[1], coords);
    std::vector<double> cutoffs;
    if (a.optional(7)) cutoffs = extract_quantity_list_in_unit(a[7], unit, "cutoffs", LoneValue::TextIsOne);
    std::vector<std::string> cutoff_names;
    // Named after unit conversion, so the number in the column name is in the unit of the values,
    // not the one the caller wrote.
    for (double c : cutoffs) cutoff_names.push_back("above " + plain_number(c));
    check_distinct_columns(named_if(cutoff_names, cutoffs, [](double c) { return !std::isnan(c); }), "cutoffs");
    auto [points, values] = extract_coordinates_and_values(coords, a[1]);
    std::optional<std::vector<double>> weights;
    if (a.optional(3)) weights = extract_f64_per_row(coords, a[3], values.size(), "weights", PerRowUnit{});
    const double per_row = 1.0 + static_cast<double>(quantiles.size()) + static_cast<double>(cutoffs.size());
    // The product is taken in double because integers could wrap: n = 2^63 with 4 columns would
    // become 0. The cap 1.8e19 lies just below 2^64, as casting a larger double is undefined.
    check_output_count(static_cast<std::uint64_t>(std::min(static_cast<double>(n) * per_row, 1.8e19)), "n");
    std::optional<std::span<const double>> w;
    // The span only views `weights`, which must therefore outlive the run.
    if (weights) w = std::span<const double>(*weights);
    const auto max_bytes = static_cast<std::uint64_t>(0.7 * static_cast<double>(core::physical_memory_bytes()));
    transforms::BootstrapResult result = transforms::run_spatial_bootstrap(
        points, values, w, variogram.variogram, n, seed, quantiles, cutoffs, max_bytes);

    std::vector<std::pair<std::string, columnar::ArrayPtr>> columns;
    ColumnUnitPairs units;
    columns.emplace_back("mean", columnar::make_float64_array(std::move(result.means)));
    units.emplace_back("mean", unit);
    for (std::size_t j = 0; j < quantiles.size(); ++j) {
        // The engine's results are indexed by realization first, then quantile; this gathers entry
        // j of every row into one column.
        std::vector<double> column(result.quantiles.size());
        for (std::size_t k = 0; k < column.size(); ++k) column[k] = result.quantiles[k][j];
        const std::string& name = quantile_names[j];
        columns.emplace_back(name, columnar::make_float64_array(std::move(column)));
        units.emplace_back(name, unit);
    }
    for (std::size_t j = 0; j < cutoffs.size(); ++j) {
        std::vector<double> column(result.proportions.size());
        for (std::size_t k = 0; k < column.size(); ++k) column[k] = result.proportions[k][j];
        const std::string& name = cutoff_names[j];
        columns.emplace_back(name, columnar::make_float64_array(std::move(column)));
        // A proportion is a fraction of the values, so it takes "ratio" whatever unit the values
        // carry.
        units.emplace_back(name, std::string("ratio"));
    }
    columnar::RecordBatch table = columnar::RecordBatch::from_columns(columns);
    return new_table_object(set_column_units(std::move(table), units));
}
constexpr EntryDef spatial_bootstrap_def{
    "spatial_bootstrap(coords, values, variogram, *, weights=None, n=100, seed=0, quantiles=..., cutoffs=None)\n"
    "--\n\n"
    "Uncertainty in global statistics of spatially correlated data.\n\n"
    "Each realization draws unconditional Gaussian values at the sample locations with the\n"
    "correlation of `variogram`, turns them into uniform ranks and reads them through the\n"
    "declustered distribution of the values. With a pure nugget the spread matches the\n"
    "classical bootstrap; with ranges much longer than the data the samples act as one.\n\n"
    "coords: (n, 2) or (n, 3) sample coordinates, or a container (`PointSet`, `BlockModel`).\n"
    "values: the (n,) values, or their column in `coords`.\n"
    "variogram: the normal-score `Variogram`; only its correlation (over its total sill) is used.\n"
    "weights: declustering weights, or their column; default equal.\n"
    "n: number of realizations (default 100).\n"
    "seed: each realization draws from a seed mixed from it.\n"
    "quantiles: probabilities of quantile columns P10, P50, ...\n"
    "cutoffs: cutoffs of proportion columns \"above 1.5\", ...: the fraction of values at or\n"
    "    above each cutoff.\n\n"
    "Returns a `Table` with one row per realization: \"mean\", then the quantile and\n"
    "proportion columns.",
    &spatial_bootstrap_body};

}  // namespace

// CPython takes a signature from a docstring only when the text begins with the method's name, so
// this name and the start of the definition's text must agree.
PyMethodDef spatial_bootstrap_function = method_def<spatial_bootstrap_def>("spatial_bootstrap");

}  // namespace orvanta::py::tf
