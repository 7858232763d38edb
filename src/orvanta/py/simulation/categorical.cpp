/*
 * Turns the Python arguments of the categorical simulators into checked C++ data, and converts
 * fitted samples to and from their stored columns. At fit, codes, proportions and locations are
 * read at full length and then cut to the same kept rows, so index i means the same sample in each
 * list. At simulate, the targets are matched against what the samples carry, and the memory check
 * uses the result. Proportions from a stored state pass the same row check as those from Python.
 */
#include "orvanta/py/simulation/categorical.hpp"

#include <cmath>
#include <string>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/options.hpp"
#include "orvanta/py/simulation/samples.hpp"
#include "orvanta/py/simulation/summary_plan.hpp"

namespace orvanta::py::sim {

namespace {

constexpr const char* kBothOrNeither = "give local proportions at both fit and simulate, or at neither";

// `kept` holds indices into `v`, so using one list for codes and proportions keeps them aligned
// with the kept points. Codes {4, 7, 9} with kept {0, 2} become {4, 9}.
template <class T>
std::vector<T> take_rows(const std::vector<T>& v, const std::vector<std::size_t>& kept) {
    std::vector<T> out;
    out.reserve(kept.size());
    for (std::size_t i : kept) out.push_back(v[i]);
    return out;
}

// Both the writer and the reader of stored states build names here; changing the prefix would make
// existing states read as having no proportions.
std::string proportion_column_name(std::size_t i) { return "proportion_" + std::to_string(i); }

}  // namespace

// Rows are not normalised: {2, 1, 1} passes as it is. The empty-row test can only be reached when
// k is 0, since the size test comes first. With negatives and NaN already refused, a sum that is
// not positive means every entry is zero.
void check_local_proportion_rows(const std::vector<std::vector<double>>& rows, std::size_t k) {
    for (const auto& row : rows) {
        if (row.size() != k) raise_invalid("proportions must have shape (n, " + std::to_string(k) + ")");
        if (row.empty()) raise_invalid("proportions must be finite and non-negative");
        double sum = 0.0;
        for (double v : row) {
            if (!std::isfinite(v) || v < 0) raise_invalid("proportions must be finite and non-negative");
            sum += v;
        }
        if (!(sum > 0)) raise_invalid("proportions must not all be zero");
    }
}

std::vector<std::vector<double>> read_local_proportions(PyObject* value, std::size_t n, std::size_t k) {
    RowMatrix rows = extract_f64_matrix(value, "proportions");
    check_value_count(n, rows.size(), "proportions");
    check_local_proportion_rows(rows, k);
    return rows;
}

// Proportions are checked on all n rows before duplicates are dropped, so a bad row fails the fit
// even if its sample would not be kept. A model that takes no proportions refuses them before
// reading their contents.
CategoricalSamples read_categorical_samples(PyObject* coords, PyObject* categories, PyObject* holes,
                                            PyObject* proportions, const CategoricalFitRules& rules) {
    const std::vector<std::uint64_t> codes = extract_category_codes(coords, categories);
    const std::size_t n = codes.size();
    std::optional<std::vector<std::vector<double>>> rows;
    if (proportions != nullptr) {
        if (rules.proportions_refusal != nullptr) raise_invalid(rules.proportions_refusal);
        rows = read_local_proportions(proportions, n, rules.k);
    }
    Ref hole_values;
    if (holes != nullptr) hole_values = resolve_column_argument(coords, holes, "holes");
    // `hole_values` owns the resolved column and must outlive this call, which receives only its
    // raw pointer.
    SampleLocations loc = read_sample_locations(coords, "categories", n, hole_values.get(), nullptr);
    CategoricalSamples s;
    s.categories = take_rows(codes, loc.kept);
    // The range test looks at kept codes only: with k = 3, a code of 3 on a dropped duplicate does
    // not raise.
    if (!rules.code_refusal.empty())
        for (std::uint64_t c : s.categories)
            if (c >= rules.k) raise_invalid(rules.code_refusal);
    if (rows) s.proportions = take_rows(*rows, loc.kept);
    s.points = std::move(loc.points);
    if (rules.keep_holes) s.holes = std::move(loc.holes);
    return s;
}

// Arguments left null keep the defaults of `RunArguments`. `blocks` is read only for its type
// check and the result is discarded; the rows are built later in `read_categorical_targets`.
RunArguments read_run_arguments(PyObject* n, PyObject* seed, PyObject* blocks) {
    RunArguments out;
    if (n != nullptr) out.n = to_u64(n, "n");
    if (seed != nullptr) out.seed = to_u64(seed, "seed");
    (void)read_blocks_argument(blocks);
    return out;
}

CategoricalTargets read_categorical_targets(const CategoricalSamples& samples, PyObject* targets,
                                            PyObject* proportions, PyObject* blocks, PyObject* keep,
                                            std::size_t k, const char* proportions_refusal) {
    CategoricalTargets out;
    out.nodes = extract_target_coordinates(targets);
    // Three outcomes: proportions on both sides are read with one row per target node, on one side
    // only they raise `kBothOrNeither`, and on neither the field stays empty. The model's own
    // refusal is used only in the first case.
    if (samples.proportions.has_value() && proportions != nullptr) {
        if (proportions_refusal != nullptr) raise_invalid(proportions_refusal);
        out.proportions = read_local_proportions(proportions, out.nodes.size(), k);
    } else if (samples.proportions.has_value() || proportions != nullptr) {
        raise_invalid(kBothOrNeither);
    }
    out.rows = summary_rows_from_blocks(targets, out.nodes, blocks);
    out.keep = extract_keep_selection(keep);
    return out;
}

// Doubles keep the products from wrapping around for a huge `n`. With n = 100, k = 3, 1000 rows
// and all realizations kept, the estimate is 4800 + 800000 + 36000 = 840800 bytes. Block rows,
// when present, replace the node count.
void check_categorical_summary_memory(std::uint64_t n, std::size_t k, const CategoricalTargets& targets) {
    const double rows = static_cast<double>(targets.rows ? targets.rows->row_count : targets.nodes.size());
    double kept = 0;
    switch (targets.keep.kind) {
        case simulation::KeepSelection::Kind::None: break;
        case simulation::KeepSelection::Kind::All: kept = static_cast<double>(n); break;
        case simulation::KeepSelection::Kind::Indices:
            kept = static_cast<double>(targets.keep.indices.size());
            break;
    }
    const double kd = static_cast<double>(k);
    const double bytes = static_cast<double>(n) * (kd * 8.0 + 24.0) + kept * rows * 8.0 + kd * rows * 12.0;
    check_available_memory(bytes, "a summary of " + std::to_string(n) + " realizations of " +
                                      std::to_string(k) + " categories");
}

// Codes are stored as doubles, exact up to 2^53, and `read_category_samples` converts them back to
// integers.
FittedColumns category_sample_columns(const CategoricalSamples& s) {
    const std::size_t n = s.points.size();
    FittedColumns out;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        StateColumn c;
        c.reserve(n);
        for (const auto& p : s.points) c.emplace_back(p[axis]);
        out.push_back(FittedColumn{std::string(1, "xyz"[axis]), std::move(c)});
    }
    StateColumn codes;
    codes.reserve(n);
    for (std::uint64_t c : s.categories) codes.emplace_back(static_cast<double>(c));
    out.push_back(FittedColumn{"category", std::move(codes)});
    return out;
}

// Rows are turned into columns: column j collects entry j of each sample's row. Without
// proportions no column is added.
void append_proportion_columns(const CategoricalSamples& s, std::size_t k, FittedColumns& out) {
    if (!s.proportions) return;
    for (std::size_t j = 0; j < k; ++j) {
        StateColumn c;
        c.reserve(s.proportions->size());
        for (const auto& row : *s.proportions) c.emplace_back(row[j]);
        out.push_back(FittedColumn{proportion_column_name(j), std::move(c)});
    }
}

// Only points and codes are restored; proportions come from `read_state_proportions`, and holes
// stay unset.
CategoricalSamples read_category_samples(const StateColumns& columns, std::uint64_t k) {
    CategoricalSamples s;
    s.points = get_finite_state_points(columns);
    const std::vector<double> stored = get_state_float_column(columns, "category");
    s.categories.reserve(stored.size());
    for (double v : stored) s.categories.push_back(convert_state_float_to_index(v));
    check_value_count(s.points.size(), s.categories.size(), "category");
    for (std::uint64_t c : s.categories)
        if (c >= k) raise_invalid("category out of range");
    return s;
}

std::optional<std::vector<std::vector<double>>> read_state_proportions(const StateColumns& columns,
                                                                       std::size_t k, std::size_t n) {
    auto first = columns.find(proportion_column_name(0));
    if (first == columns.end()) return std::nullopt;
    // Written for samples without proportions, a column is null on every row; a column with only some
    // nulls is damaged and is refused below rather than read as absent. Without rows there is no null to
    // tell: the columns are there because the samples carried proportions.
    bool all_null = n > 0;
    for (const auto& v : first->second) all_null = all_null && !v.has_value();
    if (all_null) return std::nullopt;
    // k comes from the stored text: every column is found before anything is sized by it.
    std::vector<std::vector<double>> stored;
    // If the stored text claims a k larger than the columns present, the lookup fails at the first
    // missing one, before the n by k table below is allocated.
    for (std::size_t j = 0; j < k; ++j) {
        stored.push_back(get_state_float_column(columns, proportion_column_name(j)));
        check_value_count(n, stored.back().size(), "proportions");
    }
    std::vector<std::vector<double>> rows(n, std::vector<double>(k));
    for (std::size_t j = 0; j < k; ++j)
        for (std::size_t i = 0; i < n; ++i) rows[i][j] = stored[j][i];
    check_local_proportion_rows(rows, k);
    return rows;
}

}  // namespace orvanta::py::sim
