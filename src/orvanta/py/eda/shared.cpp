/*
 * Turns Python arguments into plain vectors, codes and unit texts for the exploratory-analysis
 * functions, and turns their numeric results back into named columns. On the way in, weights come
 * from an explicit argument or fall back to block volumes, and labels or numbers become integer
 * codes. On the way out, vectors pass through the float column builders, are collected in a
 * Columns list, and category_table can put a label column in front to make a record batch. Refused
 * input leaves through raise_invalid or the argument readers' own exceptions. The functions keep
 * no state between calls; a running unit or id table belongs to the caller.
 */
#include "orvanta/base/number_text.hpp"
#include "orvanta/py/eda/shared.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/eda/stats.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/categories.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::eda {

std::optional<std::vector<double>> default_block_volumes(PyObject* data) {
    // A null `data` is accepted and gives no volumes, so callers can pass an optional argument
    // straight through.
    if (!data || !BlockModelClass::is_instance(data)) return std::nullopt;
    return BlockModelClass::value(data).volumes();
}

// The caller passes the same `unit` for every cap of a table. A plain number neither sets nor
// checks it, so 10, "5 g/t" and 7 agree, while "5 g/t" followed by "5 ppm" is refused.
double extract_caps_in_one_unit(PyObject* cap, std::optional<std::string>& unit) {
    const ReadQuantity q = extract_quantity(cap, "cap");
    if (q.unit) {
        // Compared as written: g/t and ppm convert, but a table of caps reads in one unit.
        if (!unit)
            unit = q.unit;
        else if (*unit != *q.unit)
            raise_invalid("give every cap in one unit");
    }
    return q.value;
}

std::optional<std::vector<double>> read_weights_argument(PyObject* data, PyObject* weights, std::size_t n,
                                                         std::string_view container_name) {
    // Explicit weights replace the block volumes and are not multiplied by them.
    if (weights)
        return extract_f64_per_row(data, weights, n, "weights", PerRowUnit{true, std::nullopt}, container_name);
    return default_block_volumes(data);
}

std::optional<std::vector<double>> read_optional_per_row(PyObject* data, PyObject* value, std::size_t n,
                                                         std::string_view name, std::string_view container_name) {
    if (!value) return std::nullopt;
    return extract_f64_per_row(data, value, n, name, PerRowUnit{true, std::nullopt}, container_name);
}

std::vector<double> block_tonnage_weights(PyObject* model, PyObject* density) {
    auto volumes = default_block_volumes(model);
    if (!volumes) raise_invalid("model must be a BlockModel");
    if (density) {
        const std::vector<double> d =
            extract_f64_per_row(model, density, volumes->size(), "density", PerRowUnit{true, std::nullopt});
        // Checked before it is folded into the volumes, so that a bad density is named as such.
        ::orvanta::eda::check_weight_values(d, "density");
        *volumes = ::orvanta::eda::tonnage_products(*volumes, d);
    }
    // The move is needed because `*volumes` is not a plain local name, so returning it directly
    // would copy the vector.
    return std::move(*volumes);
}

std::optional<std::uint32_t> category_code_from_number(double number, std::size_t size) {
    if (std::isnan(number)) return std::nullopt;
    // The range is tested before the cast, since converting a negative or too large double to an
    // unsigned integer is undefined. With 3 names, 2.0 gives code 2, while 2.5, 3 and infinity
    // fall through to the refusal.
    if (number >= 0 && number < static_cast<double>(size) && number == std::trunc(number))
        return static_cast<std::uint32_t>(number);
    raise_invalid(plain_number(number) + " is not a code of the scheme");
}

std::vector<std::optional<std::uint32_t>> read_scheme_class_codes(PyObject* values, PyObject* scheme,
                                                                  std::optional<std::size_t> n) {
    const core::Categories& categories = downcast_categories(scheme, "scheme");
    std::vector<std::optional<std::uint32_t>> codes;
    std::optional<std::vector<double>> numbers;
    // Tries the values as numbers first. A failure here only means they are not numeric, so it is
    // swallowed and the label path below decides, raising its own error if that fails too.
    try {
        // Booleans and texts are labels, never codes.
        check_whole_values(values, "classes");
        numbers = extract_f64_vector(values, "classes");
    } catch (const PythonErrorSet&) {
        // The pending Python error has to be cleared, or it would still be set while the label
        // path makes further Python calls.
        PyErr_Clear();
    } catch (const OrvantaRaise&) {
    } catch (const HostRaise&) {
    } catch (const Error&) {
    }
    // Codes are converted outside the try block, so a number that is no code of the scheme is
    // reported to the caller instead of being retried as a label.
    if (numbers) {
        codes.reserve(numbers->size());
        for (double x : *numbers) codes.push_back(category_code_from_number(x, categories.names().size()));
    } else {
        codes = encode_category_labels(extract_label_sequence(values, "values"), &categories).second;
    }
    // The count is checked last, so a bad value is reported ahead of a wrong length.
    if (n && codes.size() != *n)
        raise_invalid("classes: expected " + std::to_string(*n) + " values, got " + std::to_string(codes.size()));
    return codes;
}

std::optional<std::string> derive_tonnage_unit(PyObject* data, PyObject* weights, PyObject* density) {
    std::optional<std::string> volume;
    // Weights take the place of the volumes, so when they carry no unit the result is none, even
    // if `data` is a block model with a length unit.
    if (weights) {
        volume = find_carried_unit(weights, data);
    } else if (data && BlockModelClass::is_instance(data)) {
        if (const auto length = get_length_unit_attribute(data)) volume = "(" + *length + ")^3";
    }
    if (!density) return std::nullopt;
    const auto per_volume = find_carried_unit(density, data);
    if (!volume || !per_volume) return std::nullopt;
    // Each part is bracketed so that a compound unit stays one factor: length "m" and density
    // "t/m3" give "((m)^3)*(t/m3)".
    return "(" + *volume + ")*(" + *per_volume + ")";
}

Columns grade_tonnage_columns(const std::vector<double>& cutoff, const std::vector<double>& tonnage,
                              const std::vector<double>& mean_grade, const std::vector<double>& metal) {
    Columns columns;
    // Cutoffs keep their values as given; in the other three columns a non-finite entry becomes
    // null.
    columns.emplace_back("cutoff", float_column(cutoff));
    columns.emplace_back("tonnage", nullable_float_column(tonnage));
    columns.emplace_back("mean_grade", nullable_float_column(mean_grade));
    columns.emplace_back("metal", nullable_float_column(metal));
    return columns;
}

columnar::ArrayPtr float_column(std::vector<double> values) { return columnar::make_float64_array(std::move(values)); }

columnar::ArrayPtr nullable_float_column(const std::vector<double>& values) {
    // A null's slot holds 0.
    std::vector<double> kept(values.size(), 0.0);
    // Every flag starts false, so a row is null unless the loop finds a finite value for it.
    std::vector<bool> valid(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::isfinite(values[i])) {
            kept[i] = values[i];
            valid[i] = true;
        }
    return columnar::make_float64_array(std::move(kept), &valid);
}

std::uint32_t intern_hole_id(std::unordered_map<std::string, std::uint32_t>& table, const std::string& id) {
    // The table size is read before the insertion, so the first id gets 0 and the next new one 1.
    // A known id keeps its code, and the size passed for it is ignored.
    return table.try_emplace(id, static_cast<std::uint32_t>(table.size())).first->second;
}

std::string quantile_key(double p) {
    // Large enough for any double in this format: up to 309 integer digits, a sign, the point and
    // four decimals.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.4f", p * 100.0);
    // Zeros are stripped before the point, in two passes, so stripping stops at the point and
    // whole numbers keep their zeros: "100.0000" becomes "100." and then "100".
    std::string text = buffer;
    while (!text.empty() && text.back() == '0') text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
    return "P" + text;
}

void check_quantile_columns(const std::vector<double>& probabilities) {
    std::vector<std::string> names;
    // Comparing keys instead of probabilities also catches values that differ only past the fourth
    // decimal of the percentage: 0.5 and 0.5000001 both give "P50".
    for (double p : probabilities)
        if (p >= 0 && p <= 1) names.push_back(quantile_key(p));
    check_distinct_columns(names, "quantiles");
}

CategoryCodes read_category_codes(PyObject* categories, std::size_t n) {
    const char* refusal = "categories must be a 1-D sequence of labels";
    std::optional<InternedLabels> labels;
    try {
        labels = intern_text_labels(categories, n, "categories");
    } catch (const LabelRefusal&) {
        // An item of no label kind is refused as every label reader refuses it.
        throw;
    } catch (const PythonErrorSet&) {
        // Drops the pending Python error so that the refusal below replaces it.
        PyErr_Clear();
        raise_invalid(refusal);
    } catch (const OrvantaRaise&) {
        raise_invalid(refusal);
    }
    if (!labels) raise_invalid(refusal);
    // Codes follow the sorted labels; std::string compares bytes as unsigned char.
    std::vector<std::uint32_t> order(labels->names.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t x, std::uint32_t y) { return labels->names[x] < labels->names[y]; });
    CategoryCodes out;
    std::vector<std::uint32_t> sorted_code(order.size());
    out.names.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        sorted_code[order[k]] = static_cast<std::uint32_t>(k);
        // Names can be moved out only now that sorting, which compares them, is finished; each
        // index occurs once in `order`, so none is read after its move.
        out.names.push_back(std::move(labels->names[order[k]]));
    }
    out.codes.reserve(n);
    for (std::uint32_t c : labels->codes) out.codes.push_back(sorted_code[c]);
    return out;
}

columnar::RecordBatch category_table(const std::string& column, const std::vector<std::string>& names,
                   const std::vector<std::optional<std::uint32_t>>& row_codes, Columns columns) {
    std::vector<std::string> labels;
    labels.reserve(row_codes.size());
    // A code beyond `names` makes `at` throw instead of reading past the end.
    for (const auto& c : row_codes) labels.push_back(c ? names.at(*c) : "all");
    columns.insert(columns.begin(), {column, columnar::make_utf8_array(labels)});
    return columnar::RecordBatch::from_columns(columns);
}

Columns weighted_stats_columns(const std::vector<::orvanta::eda::CategoryStats>& rows,
                               const std::vector<double>& probabilities) {
    const std::size_t m = rows.size();
    std::vector<std::uint64_t> n(m);
    // One vector per output column, each with a slot per row: 0 to 5 hold the fixed statistics and
    // 6 + q holds quantile q. With probabilities 0.5 and 0.9 there are 8 vectors, and the last
    // becomes "P90".
    std::vector<std::vector<double>> fields(6 + probabilities.size(), std::vector<double>(m));
    for (std::size_t r = 0; r < m; ++r) {
        const auto& s = rows[r].stats;
        n[r] = s.n;
        const double values[] = {s.mean, s.variance, s.std, s.cv, s.min, s.max};
        for (std::size_t f = 0; f < 6; ++f) fields[f][r] = values[f];
        // Relies on each row's quantiles being in the order of `probabilities`, with at least as
        // many entries.
        for (std::size_t q = 0; q < probabilities.size(); ++q) fields[6 + q][r] = s.quantiles[q];
    }
    // Non-finite entries (a cv over a zero mean) are nulls.
    auto nullable = [](const std::vector<double>& v) { return nullable_float_column(v); };
    Columns out;
    out.emplace_back("n", columnar::make_uint64_array(std::move(n)));
    // The order must match `values` in the loop above, because names and numbers are paired by
    // position alone.
    const char* names[] = {"mean", "variance", "std", "cv", "min", "max"};
    for (std::size_t f = 0; f < 6; ++f) out.emplace_back(names[f], nullable(std::move(fields[f])));
    for (std::size_t q = 0; q < probabilities.size(); ++q)
        out.emplace_back(quantile_key(probabilities[q]), nullable(std::move(fields[6 + q])));
    return out;
}

}  // namespace orvanta::py::eda
