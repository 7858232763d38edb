/*
 * Stores a simulation summary and restores it: the per-run members go into a JSON object, the
 * per-row numbers into named float columns. On writing, serialize and fitted_columns each take
 * their half of the same value. On reading, read_params must come first, because its cutoffs,
 * quantiles, kept indices or category count give the names of the columns that read_fitted asks
 * for; check runs last, on the joined value. The categorical state also passes its declared
 * category count from read_params to the later steps through a thread-local variable.
 */
#include "orvanta/py/simulation/summary_state.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "orvanta/base/number_text.hpp"
#include "orvanta/estimation/summary_names.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/simulation/forms.hpp"
#include "orvanta/simulation/summary.hpp"

namespace orvanta::py::sim {

namespace {

using json::Value;
using simulation::read_float_list;
using simulation::read_float_list_list;
using simulation::read_u64_list;

void write_floats(json::Writer& w, const std::vector<double>& v) {
    w.begin_array();
    for (double x : v) w.number(x);
    w.end_array();
}

void write_float_rows(json::Writer& w, const std::vector<std::vector<double>>& rows) {
    w.begin_array();
    for (const auto& r : rows) write_floats(w, r);
    w.end_array();
}

// The kind picks the JSON type, which is all that read_label has to tell kinds apart: the text "1"
// is written as a string and the integer 1 as a number, so they come back distinct.
void write_label(json::Writer& w, const Label& l) {
    switch (l.kind) {
        case Label::Kind::Bool: w.boolean(l.b); break;
        case Label::Kind::Int: w.signed_integer(l.i); break;
        case Label::Kind::Float: w.number(l.f); break;
        case Label::Kind::Text: w.string(l.text); break;
        default: w.null(); break;
    }
}

// A stored label reads as `extract_label` reads the Python value: an integral float below 9e15 in
// size is an integer, so a label survives its round trip whichever number form it was written in.
Label read_label(const Value& v) {
    Label l;
    if (v.is_bool()) {
        l.kind = Label::Kind::Bool;
        l.b = v.as_bool();
    } else if (v.kind() == Value::Kind::Signed || (v.kind() == Value::Kind::Unsigned &&
                                                   v.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX))) {
        // An unsigned value above INT64_MAX has failed the test above and goes on to the number
        // branch, so this cast cannot overflow.
        l.kind = Label::Kind::Int;
        l.i = v.kind() == Value::Kind::Signed ? v.as_signed() : static_cast<std::int64_t>(v.as_unsigned());
    } else if (v.is_number()) {
        const double f = v.as_double();
        if (!std::isfinite(f)) throw json::invalid_type(v, "a label");
        // 3.0 becomes the integer 3 and 2.5 stays a float. The bound 9e15 lies below 2^53, about
        // 9.007e15, so a double under it holds every integer exactly and the cast loses nothing.
        if (f == std::trunc(f) && std::fabs(f) < 9e15) {
            l.kind = Label::Kind::Int;
            l.i = static_cast<std::int64_t>(f);
        } else {
            l.kind = Label::Kind::Float;
            l.f = f;
        }
    } else if (v.is_string()) {
        l.kind = Label::Kind::Text;
        l.text = v.as_string();
    } else {
        throw json::invalid_type(v, "a label");
    }
    return l;
}

std::vector<double> read_json_numbers(const Value& v) {
    std::vector<double> out;
    json::read_list(v, [&](const Value& x) {
        if (!x.is_number()) throw json::invalid_type(x, "f64");
        out.push_back(x.as_double());
    });
    return out;
}

// [curve][cutoff][realization]
std::vector<std::vector<std::vector<double>>> read_curve_sums(const Value& v) {
    std::vector<std::vector<std::vector<double>>> out;
    json::read_list(v, [&](const Value& curve) { out.push_back(read_float_list_list(curve)); });
    return out;
}

// The nesting is the one read_curve_sums expects: curve, then cutoff, then realization. Swapping
// two levels would go unnoticed here and fail only in check_tonnage_meta, or not at all where the
// two counts are equal.
void write_curve_sums(json::Writer& w, const std::vector<std::vector<std::vector<double>>>& sums) {
    w.begin_array();
    for (const auto& curve : sums) write_float_rows(w, curve);
    w.end_array();
}

// Reads the members one by one without comparing their sizes. That is left to check_tonnage_meta,
// which needs the realization count of the enclosing summary and runs from
// SimulationSummaryState::check.
simulation::TonnageMeta read_tonnage_meta(const Value& v) {
    simulation::TonnageMeta m;
    json::Field fields[] = {
        {"cutoffs", [&](const json::Value& x) { m.cutoffs = read_float_list(x); }},
        {"groups", [&](const json::Value& x) { m.groups = simulation::read_optional_u32_list(x); }},
        {"names",
         [&](const json::Value& x) {
             json::read_list(x, [&](const Value& s) { m.names.push_back(json::read_string(s)); });
         }},
        {"tonnage", [&](const json::Value& x) { m.tonnage = read_curve_sums(x); }},
        {"metal", [&](const json::Value& x) { m.metal = read_curve_sums(x); }},
    };
    json::read_record(v, {"struct TonnageMeta", "struct TonnageMeta", true}, fields);
    return m;
}

// Every curve holds one sum per grade-tonnage cutoff and realization, in tonnes and in metal alike.
void check_tonnage_meta(const simulation::TonnageMeta& m, std::size_t n) {
    const char* refusal = "grade_tonnage needs one tonnage and metal sum per curve, cutoff and realization";
    // The outer sizes are compared first because the loop indexes both arrays by group. With 2
    // groups, 3 cutoffs and n = 100, each array must be 2 by 3 by 100.
    if (m.tonnage.size() != m.groups.size() || m.metal.size() != m.groups.size()) raise_invalid(refusal);
    for (std::size_t g = 0; g < m.groups.size(); ++g) {
        if (m.tonnage[g].size() != m.cutoffs.size() || m.metal[g].size() != m.cutoffs.size())
            raise_invalid(refusal);
        for (std::size_t c = 0; c < m.cutoffs.size(); ++c)
            if (m.tonnage[g][c].size() != n || m.metal[g][c].size() != n) raise_invalid(refusal);
    }
    // As a run takes its cutoffs and the tonnes it sums.
    simulation::check_grade_tonnage_inputs(m.cutoffs, {});
    for (const auto& curve : m.tonnage)
        for (const auto& sums : curve) simulation::check_grade_tonnage_inputs({}, sums);
}

// Stored kept indices: each below n, each once, ascending as every producer leaves them.
void check_kept(const std::vector<std::uint64_t>& kept, std::uint64_t n) {
    // The stored indices are dressed as a keep option of the Indices kind, so the validation that
    // such an option gets applies here too.
    simulation::KeepSelection keep;
    keep.kind = simulation::KeepSelection::Kind::Indices;
    keep.indices = kept;
    simulation::validate_keep_indices(keep, n);
    // Starts at 1, so an empty list or a single index passes. Kept {0, 3, 2} fails at i = 2, where
    // 2 < 3; equal neighbours are not caught by this comparison but by the validation before it.
    for (std::size_t i = 1; i < kept.size(); ++i)
        if (kept[i] < kept[i - 1]) raise_invalid("kept indices must be ascending");
}

FittedColumn float_column(std::string name, const std::vector<double>& values) {
    return FittedColumn{std::move(name), StateColumn(values.begin(), values.end())};
}

// The suffix is the index of the realization in the run, not its place in the kept list: kept {2,
// 7} gives realization_2 and realization_7. Both states use it for writing and reading.
std::string realization_name(std::uint64_t k) { return "realization_" + std::to_string(k); }

// One name per tolerance, in order, so t_names[t] belongs to tolerances[t]. Writing and reading
// both call it; a change to the number text would leave stored columns unfound.
std::vector<std::string> precision_names(const std::vector<double>& tolerances) {
    std::vector<std::string> out;
    for (double t : tolerances) out.push_back("precision_" + plain_number(t));
    return out;
}

}  // namespace

// ------------------------------------------------------------------------------- SimulationSummary

std::optional<FittedColumns> SimulationSummaryState::fitted_columns(const Value& v) {
    const auto& d = v.data;
    FittedColumns out;
    out.push_back(float_column("mean", d.mean));
    out.push_back(float_column("variance", d.variance));
    const auto p_names = estimation::p_above_column_names(d.cutoffs);
    const auto m_names = estimation::mean_above_column_names(d.cutoffs);
    // Each cutoff gives two neighbouring columns, so cutoffs {0.5, 1} lead to four: probability
    // and mean above 0.5, then the same above 1. The name lists and the value arrays share the
    // index c.
    for (std::size_t c = 0; c < d.cutoffs.size(); ++c) {
        out.push_back(float_column(p_names[c], d.probability_above[c]));
        out.push_back(float_column(m_names[c], d.mean_above[c]));
    }
    const auto q_names = estimation::quantile_column_names(d.quantiles);
    for (std::size_t q = 0; q < d.quantiles.size(); ++q)
        out.push_back(float_column(q_names[q], d.quantile_values[q]));
    const auto t_names = precision_names(d.tolerances);
    for (std::size_t t = 0; t < d.tolerances.size(); ++t) out.push_back(float_column(t_names[t], d.precision[t]));
    for (std::size_t r = 0; r < d.kept.size(); ++r)
        out.push_back(float_column(realization_name(d.kept[r]), d.realizations[r]));
    return out;
}

// Leaves out the row values, which fitted_columns carries. Cutoffs, quantiles, tolerances and kept
// indices must be here, since the reader builds the column names from them.
void SimulationSummaryState::serialize(const Value& v, json::Writer& w) {
    const auto& d = v.data;
    w.begin_object();
    w.key("n");
    w.unsigned_integer(d.n);
    w.key("cutoffs");
    write_floats(w, d.cutoffs);
    w.key("quantiles");
    write_floats(w, d.quantiles);
    // Optional members are left out when empty or unset, here and below. Each such key is among
    // those read_params marks with true.
    if (!d.tolerances.empty()) {
        w.key("tolerances");
        write_floats(w, d.tolerances);
    }
    w.key("realization_mean");
    write_floats(w, d.realization_mean);
    w.key("realization_above");
    write_float_rows(w, d.realization_above);
    w.key("kept");
    w.begin_array();
    for (std::uint64_t k : d.kept) w.unsigned_integer(k);
    w.end_array();
    if (d.grade_tonnage) {
        const auto& g = *d.grade_tonnage;
        w.key("grade_tonnage");
        w.begin_object();
        w.key("cutoffs");
        write_floats(w, g.cutoffs);
        w.key("groups");
        w.begin_array();
        for (const auto& c : g.groups) c ? w.unsigned_integer(*c) : w.null();
        w.end_array();
        w.key("names");
        w.begin_array();
        for (const auto& s : g.names) w.string(s);
        w.end_array();
        w.key("tonnage");
        write_curve_sums(w, g.tonnage);
        w.key("metal");
        write_curve_sums(w, g.metal);
        w.end_object();
    }
    if (v.groups) {
        w.key("groups");
        w.begin_array();
        // Row labels may be texts, which the float columns cannot hold, so they go into the JSON
        // although there is one per row.
        for (const Label& l : *v.groups) write_label(w, l);
        w.end_array();
    }
    if (v.unit) {
        w.key("unit");
        w.string(*v.unit);
    }
    if (v.tonnes) {
        w.key("tonnes");
        w.string(*v.tonnes);
    }
    w.end_object();
}

SimulationSummaryValue SimulationSummaryState::read_params(const json::Value& object) {
    SimulationSummaryValue v;
    auto& d = v.data;
    // Only the declared count, which has to agree with the sizes of the arrays read below before
    // the summary gets its own n.
    std::uint64_t n = 0;
    json::Field fields[] = {
        {"n", [&](const json::Value& x) { n = json::read_unsigned(x); }},
        {"cutoffs", [&](const json::Value& x) { d.cutoffs = read_float_list(x); }},
        {"quantiles", [&](const json::Value& x) { d.quantiles = read_float_list(x); }},
        // Plain numbers: a tolerance is finite, so no text stands for one.
        {"tolerances", [&](const json::Value& x) { d.tolerances = read_json_numbers(x); }, true},
        {"realization_mean", [&](const json::Value& x) { d.realization_mean = read_float_list(x); }},
        {"realization_above", [&](const json::Value& x) { d.realization_above = read_float_list_list(x); }},
        {"kept", [&](const json::Value& x) { d.kept = read_u64_list(x); }},
        {"grade_tonnage",
         [&](const json::Value& x) {
             if (!x.is_null()) d.grade_tonnage = read_tonnage_meta(x);
         },
         true},
        {"groups",
         [&](const json::Value& x) {
             // Null leaves groups unset, while an empty list sets it with no labels: emplace comes
             // before the loop, so the two stay distinct.
             if (x.is_null()) return;
             v.groups.emplace();
             json::read_list(x, [&](const json::Value& l) { v.groups->push_back(read_label(l)); });
         },
         true},
        {"unit", [&](const json::Value& x) { v.unit = read_state_unit(x, "unit"); }, true},
        {"tonnes", [&](const json::Value& x) { v.tonnes = read_state_unit(x, "tonnes", StoredUnit::Mass); }, true},
    };
    json::read_record(object, {"struct ContinuousMeta", "struct ContinuousMeta", false}, fields);
    // With n = 50 and 2 cutoffs, realization_mean needs 50 values and realization_above 2 rows of
    // 50. The loop goes over the rows present, so a missing row is caught by the size comparison
    // here.
    bool per_realization = d.realization_mean.size() == n && d.realization_above.size() == d.cutoffs.size();
    for (const auto& c : d.realization_above) per_realization &= c.size() == n;
    if (!per_realization) raise_invalid("per-realization arrays need n values");
    d.n = d.realization_mean.size();
    check_kept(d.kept, d.n);
    // No rows until the columns are read: every per-column member and kept row is there, empty.
    d.probability_above.assign(d.cutoffs.size(), {});
    d.mean_above.assign(d.cutoffs.size(), {});
    d.quantile_values.assign(d.quantiles.size(), {});
    d.precision.assign(d.tolerances.size(), {});
    d.realizations.assign(d.kept.size(), {});
    return v;
}

// Needs the value that read_params returned: the assignments by index below rely on the outer
// sizes it set, one entry per cutoff, quantile and tolerance.
void SimulationSummaryState::read_fitted(Value& v, const StateColumns& columns) {
    auto& d = v.data;
    d.mean = get_state_float_column(columns, "mean");
    d.variance = get_state_float_column(columns, "variance");
    const auto p_names = estimation::p_above_column_names(d.cutoffs);
    const auto m_names = estimation::mean_above_column_names(d.cutoffs);
    for (std::size_t c = 0; c < d.cutoffs.size(); ++c)
        d.probability_above[c] = get_state_float_column(columns, p_names[c]);
    for (std::size_t c = 0; c < d.cutoffs.size(); ++c)
        d.mean_above[c] = get_state_float_column(columns, m_names[c]);
    const auto q_names = estimation::quantile_column_names(d.quantiles);
    for (std::size_t q = 0; q < d.quantiles.size(); ++q)
        d.quantile_values[q] = get_state_float_column(columns, q_names[q]);
    const auto t_names = precision_names(d.tolerances);
    for (std::size_t t = 0; t < d.tolerances.size(); ++t)
        d.precision[t] = get_state_float_column(columns, t_names[t]);
    // The placeholders are dropped first; without that, the loaded rows would follow as many empty
    // ones and no longer line up with kept.
    d.realizations.clear();
    for (std::uint64_t k : d.kept)
        d.realizations.push_back(get_state_float_column(columns, realization_name(k)));
}

void SimulationSummaryState::check(const Value& v) {
    // One label per row, with or without columns: a state without rows has no labels either.
    if (v.groups) check_value_count(v.data.mean.size(), v.groups->size(), "groups");
    // As a run takes its cutoffs.
    simulation::check_grade_tonnage_inputs(v.data.cutoffs, {});
    if (v.data.grade_tonnage) check_tonnage_meta(*v.data.grade_tonnage, v.data.n);
}

// ------------------------------------------------------------------------------ CategoricalSummary

std::optional<FittedColumns> CategoricalSummaryState::fitted_columns(const Value& v) {
    FittedColumns out;
    // The codes are widened to double because a column holds floats; read_fitted turns them back
    // with get_state_index_column.
    std::vector<double> codes(v.most_likely.begin(), v.most_likely.end());
    out.push_back(float_column("most_likely", codes));
    out.push_back(float_column("entropy", v.entropy));
    for (std::size_t k = 0; k < v.probabilities.size(); ++k)
        out.push_back(float_column("probability_" + std::to_string(k), v.probabilities[k]));
    for (std::size_t r = 0; r < v.kept.size(); ++r) {
        std::vector<double> row(v.realizations[r].begin(), v.realizations[r].end());
        out.push_back(float_column(realization_name(v.kept[r]), row));
    }
    return out;
}

void CategoricalSummaryState::serialize(const Value& v, json::Writer& w) {
    w.begin_object();
    w.key("n");
    w.unsigned_integer(v.n);
    w.key("categories");
    // The count is written for the reader, which cannot tell from the proportions how many
    // categories there are when n is 0.
    w.unsigned_integer(v.probabilities.size());
    w.key("proportions");
    write_float_rows(w, v.proportions);
    w.key("kept");
    w.begin_array();
    for (std::uint64_t k : v.kept) w.unsigned_integer(k);
    w.end_array();
    w.end_object();
}

namespace {
// The "categories" of the state being read, from its parameters to its columns or to its checks (a
// read runs on one thread, from its parameters to its checks).
thread_local std::optional<std::uint64_t> declared_categories;
}  // namespace

CategoricalSummaryValue CategoricalSummaryState::read_params(const json::Value& object) {
    CategoricalSummaryValue v;
    std::uint64_t n = 0, categories = 0;
    json::Field fields[] = {
        {"n", [&](const json::Value& x) { n = json::read_unsigned(x); }},
        {"categories", [&](const json::Value& x) { categories = json::read_unsigned(x); }},
        {"proportions", [&](const json::Value& x) { v.proportions = read_float_list_list(x); }},
        {"kept", [&](const json::Value& x) { v.kept = read_u64_list(x); }},
    };
    json::read_record(object, {"struct CategoricalMeta", "struct CategoricalMeta", false}, fields);
    // n = 2 with 3 categories needs 2 rows of 3 proportions. With n = 0 there is no row to compare
    // the declared category count with.
    bool shaped = v.proportions.size() == n;
    for (const auto& r : v.proportions) shaped &= r.size() == categories;
    if (!shaped) raise_invalid("proportions need n rows of categories");
    v.n = v.proportions.size();
    check_kept(v.kept, v.n);
    // Nothing is sized from the declared count here: the columns, when they come, bring the categories
    // one by one, and a state without them gets its empty columns once its reading is done.
    declared_categories = categories;
    v.realizations.assign(v.kept.size(), {});
    return v;
}

void CategoricalSummaryState::read_fitted(Value& v, const StateColumns& columns) {
    v.most_likely = get_state_index_column(columns, "most_likely");
    v.entropy = get_state_float_column(columns, "entropy");
    const std::uint64_t categories = declared_categories.value_or(0);
    v.probabilities.clear();
    // One column at a time: a declared count the columns do not hold fails at the first missing one.
    for (std::uint64_t k = 0; k < categories; ++k)
        v.probabilities.push_back(get_state_float_column(columns, "probability_" + std::to_string(k)));
    // Tells check that the columns have been read. Left set, it would make check replace the
    // probabilities just loaded with empty ones.
    declared_categories.reset();
    v.realizations.clear();
    for (std::uint64_t k : v.kept)
        v.realizations.push_back(get_state_index_column(columns, realization_name(k)));
}

void CategoricalSummaryState::check(Value& v) {
    if (declared_categories) {
        // Read without columns: K empty ones. Without realizations the count of categories is not
        // bounded by the stored text.
        const std::uint64_t categories = *declared_categories;
        declared_categories.reset();
        // Asked before the allocation. The product is formed in double, so a huge count gives a
        // huge size instead of wrapping around in 64 bits to a small one.
        check_available_memory(static_cast<double>(categories) * sizeof(std::vector<double>), "categories");
        v.probabilities.assign(categories, {});
    }
    // Taken after the block above, so it is the final count on both paths. With k = 3 the codes 0
    // to 2 pass and 3 is refused.
    const std::uint64_t k = v.probabilities.size();
    auto check_code = [&](std::uint64_t c) {
        if (c >= k)
            raise_invalid("category " + std::to_string(c) + " of a state with " + std::to_string(k) +
                          " categories");
    };
    for (std::uint64_t c : v.most_likely) check_code(c);
    for (const auto& r : v.realizations)
        for (std::uint64_t c : r) check_code(c);
}

}  // namespace orvanta::py::sim
