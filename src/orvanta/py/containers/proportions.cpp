/*
 * Adds two module functions that work with category proportions and pass them around as tables.
 * vertical_proportions turns labelled samples into a curve with one row per height slice;
 * combine_proportions reads such a curve back, joins it with areal proportions and returns one row
 * per target. Tables store columns while the transforms work on rows, so both functions transpose
 * on the way, and the order of the category names links the two layouts.
 */
#include "orvanta/py/containers/proportions.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "orvanta/core/table.hpp"
#include "orvanta/transforms/proportions.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/categories.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"

namespace orvanta::py {

// Picks the categories by name, wherever the two reserved columns stand, and keeps their order:
// elevation, weight, sand, clay gives sand, clay.
std::vector<std::string> curve_category_names(const std::vector<std::string>& columns) {
    std::vector<std::string> out;
    for (const std::string& c : columns)
        if (c != "elevation" && c != "weight") out.push_back(c);
    return out;
}

namespace {

std::vector<std::string> column_names(const columnar::RecordBatch& table) {
    std::vector<std::string> names;
    for (const auto& f : table.schema()->fields) names.push_back(f.name);
    return names;
}

// A numeric column as float64, nulls as NaN.
std::vector<double> numeric_column(const columnar::RecordBatch& table, const std::string& name) {
    const auto index = table.index_of(name);
    if (!index) raise_missing_column(name, column_names(table));
    if (!columnar::is_numeric(table.field(*index).type.id)) raise_invalid("column " + name + " is not numeric");
    std::vector<double> out;
    // A null becomes NaN instead of being dropped, so that entry i still belongs to row i.
    for (const auto& v : core::column_values_as_f64(table, name)) out.push_back(v ? *v : std::nan(""));
    return out;
}

std::vector<double> heights_from_coordinates(PyObject* coords) {
    std::vector<double> out;
    for (const Point3& p : extract_finite_coordinates(coords)) out.push_back(p[2]);
    return out;
}

// vertical_proportions(coords, categories, *, size, elevation=None, weights=None, scheme=None)
Ref vertical_proportions_body(PyObject*, const Args& a) {
    PyObject* coords = a[0];
    Ref categories = resolve_column_argument(coords, a[1], "categories");
    const std::vector<core::Label> labels = extract_label_sequence(categories.get(), "values");
    // The number of labels is the reference count that heights and weights have to match.
    const std::size_t m = labels.size();
    const double size = to_f64(a[2], "size");
    const core::Categories* scheme = a.optional(5) ? &downcast_categories(a[5], "scheme") : nullptr;
    const PerRowUnit unit{true, std::nullopt};
    std::vector<double> heights;
    if (a.optional(3)) {
        heights = extract_f64_per_row(coords, a[3], m, "elevation", unit);
    } else {
        heights = heights_from_coordinates(coords);
        // Needed only on this path, because extract_f64_per_row above is given m itself.
        if (heights.size() != m)
            raise_invalid("categories: expected " + std::to_string(m) + " values, got " + std::to_string(heights.size()));
    }
    std::optional<std::vector<double>> weights;
    if (a.optional(4)) weights = extract_f64_per_row(coords, a[4], m, "weights", unit);

    // Position c in names is the category with code c, and it also fixes the order of the output
    // columns.
    auto [names, codes] = encode_category_labels(labels, scheme);
    // Samples without a label take no part, whatever their height or weight.
    std::vector<double> kept_heights, kept_weights;
    std::vector<std::uint32_t> kept_codes;
    for (std::size_t i = 0; i < m; ++i) {
        // Kept codes, heights and weights are appended together, so one index means the same
        // sample in all three. If the second of three samples has no label, heights 1, 2, 3 become
        // 1, 3.
        if (!codes[i]) continue;
        kept_codes.push_back(*codes[i]);
        kept_heights.push_back(heights[i]);
        if (weights) kept_weights.push_back((*weights)[i]);
    }
    // The span only views kept_weights, which must stay unchanged until the curve is computed.
    // Without weights it remains unset, which differs from an empty span.
    std::optional<std::span<const double>> weight_span;
    if (weights) weight_span = std::span<const double>(kept_weights);
    transforms::ProportionCurve curve =
        transforms::vertical_proportion_curve(kept_heights, kept_codes, names.size(), weight_span, size);

    std::vector<std::pair<std::string, std::vector<double>>> columns;
    columns.emplace_back("elevation", std::move(curve.elevations));
    columns.emplace_back("weight", std::move(curve.weights));
    // Column c collects entry c of each slice's row.
    for (std::size_t c = 0; c < names.size(); ++c) {
        std::vector<double> values;
        values.reserve(curve.proportions.size());
        for (const auto& row : curve.proportions) values.push_back(row[c]);
        columns.emplace_back(names[c], std::move(values));
    }
    return new_table_object(std::move(columns));
}

// combine_proportions(coords, vertical, areal, *, elevation=None)
Ref combine_proportions_body(PyObject*, const Args& a) {
    PyObject* coords = a[0];
    const columnar::RecordBatch curve_table = extract_attribute_table(a[1]);
    // The curve decides which categories exist and in which order; the areal values and the result
    // follow it.
    const std::vector<std::string> names = curve_category_names(column_names(curve_table));
    std::vector<std::vector<double>> category_columns;
    for (const std::string& name : names) category_columns.push_back(numeric_column(curve_table, name));
    std::vector<double> elevations = numeric_column(curve_table, "elevation");
    std::vector<double> slice_weights = numeric_column(curve_table, "weight");
    // Transposes columns into one row per slice: sand {0.2, 0.5} and clay {0.8, 0.5} become {0.2,
    // 0.8} and {0.5, 0.5}.
    std::vector<std::vector<double>> rows(elevations.size());
    for (std::size_t s = 0; s < rows.size(); ++s)
        for (const auto& col : category_columns) rows[s].push_back(col[s]);
    // The table comes from the caller and need not be an unchanged result of vertical_proportions,
    // so the curve passes through a check before use.
    const transforms::ProportionCurve curve =
        transforms::check_proportion_curve(std::move(elevations), std::move(slice_weights), std::move(rows));

    RowMatrix areal;
    if (is_table(a[2])) {
        const columnar::RecordBatch& table = table_value(a[2]);
        areal.assign(static_cast<std::size_t>(table.num_rows()), {});
        // Columns are looked up by name, so the table may order them differently or hold others,
        // which are ignored.
        for (const std::string& name : names) {
            const std::vector<double> col = numeric_column(table, name);
            for (std::size_t t = 0; t < areal.size(); ++t) areal[t].push_back(col[t]);
        }
    } else {
        // A plain matrix has no names, so its columns must already be in the curve's category
        // order.
        areal = extract_f64_matrix(a[2], "areal");
    }
    // The number of targets comes from the areal rows, and the heights are then held to it.
    const std::size_t n = areal.size();
    const std::vector<double> heights = a.optional(3)
                                            ? extract_f64_per_row(coords, a[3], n, "elevation", PerRowUnit{true, std::nullopt})
                                            : heights_from_coordinates(coords);
    check_value_count(heights.size(), n, "areal");
    std::vector<std::optional<std::vector<double>>> areal_rows(n);
    for (std::size_t t = 0; t < n; ++t) {
        // One NaN discards the whole row: {0.3, NaN} leaves its entry unset, and that target uses
        // the curve alone.
        bool has_nan = false;
        for (double v : areal[t]) has_nan = has_nan || std::isnan(v);
        if (!has_nan) areal_rows[t] = std::move(areal[t]);
    }
    std::vector<std::vector<double>> combined;
    {
        // The inputs are C++ values by now, so the computation needs no Python object.
        ReleaseGil nogil;
        combined = transforms::combine_proportion_curves(curve, heights, areal_rows);
    }
    std::vector<std::pair<std::string, std::vector<double>>> columns;
    for (std::size_t c = 0; c < names.size(); ++c) {
        // Back from one row per target to one column per category.
        std::vector<double> values(n);
        for (std::size_t t = 0; t < n; ++t) values[t] = combined[t][c];
        columns.emplace_back(names[c], std::move(values));
    }
    return new_table_object(std::move(columns));
}

constexpr EntryDef vertical_proportions_def{
    "vertical_proportions(coords, categories, *, size, elevation=None, weights=None, scheme=None)\n--\n\n"
    "Vertical proportion curve of categorical samples: the weighted share of each category in slices\n"
    "[j * size, (j + 1) * size) of the height (the z coordinate, or `elevation`), for the slices holding\n"
    "samples, bottom up. Returns a Table with \"elevation\" (slice centre), \"weight\" and one column per\n"
    "category (the order of `scheme`, or of `Categories.from_values`). Samples without a label are skipped.",
    vertical_proportions_body};
constexpr EntryDef combine_proportions_def{
    "combine_proportions(coords, vertical, areal, *, elevation=None)\n--\n\n"
    "Category proportions at targets from a vertical proportion curve (a table as `vertical_proportions`\n"
    "returns) and areal proportions (one row per target, or a Table with the curve's category columns):\n"
    "the curve at each target's height times the areal proportions over the global ones, rescaled to sum\n"
    "to 1. A row holding NaN leaves the curve alone. Returns a Table with one column per category.",
    combine_proportions_body};

// Walked with a range-based loop, so unlike polylines_methods it needs no closing null entry.
PyMethodDef proportion_functions[] = {
    method_def<vertical_proportions_def>("vertical_proportions"),
    method_def<combine_proportions_def>("combine_proportions"),
};

}  // namespace

void add_proportion_functions(PyObject* module) {
    // Bound by reference, so the pointer passed on leads to the static entry and not to a copy
    // that ends with the loop step.
    for (PyMethodDef& def : proportion_functions) add_module_function(module, &def);
}

}  // namespace orvanta::py
