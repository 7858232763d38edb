/*
 * Fits and applies a stepwise conditional normal-score transform, in which each variable is scored
 * with a table chosen by the classes of the scores before it. Fitting, transforming and inverting
 * all derive that choice from stepwise_class_key, so they agree on the table. A class with too few
 * rows or no weight has no table of its own and uses the variable's marginal one. The JSON reader
 * restores the model and checks the key rules that the table lookup depends on.
 */
#include "orvanta/transforms/stepwise.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms {

namespace {

// Keeps the highest class index, classes - 1, within the uint16 entries of a key.
constexpr std::uint64_t kMaxClasses = 65535;
constexpr std::size_t kMinGroupRows = 10;

}  // namespace

// Maps each score to its standard normal probability p and cuts 0 to 1 into equal classes. With 4
// classes a score of 0 has p = 0.5, t = 2 and class 2; a very large score has p = 1 and t = 4,
// which the clamp brings back to 3. NaN fails both comparisons and gets class 0. The number of
// classes must be at least 1, or classes - 1 would wrap.
ClassKey stepwise_class_key(std::span<const double> values, std::uint64_t classes) {
    ClassKey key;
    key.reserve(values.size());
    for (double g : values) {
        const double p = 0.5 * std::erfc(g / -1.4142135623730951);
        const double t = static_cast<double>(classes) * p;
        std::uint64_t c = 0;
        // Converting a double of 2^64 or more to uint64 is undefined, hence the separate branch.
        if (t >= 18446744073709551616.0)
            c = UINT64_MAX;
        else if (t > 0.0)
            c = static_cast<std::uint64_t>(t);
        c = std::min(c, classes - 1);
        key.push_back(static_cast<std::uint16_t>(c));
    }
    return key;
}

// Works through the variables in order; on entry to step k, gaussian[i] holds the k scores already
// given to row i, and these choose its group. For the first variable the keys are empty, so all
// rows form one group and use the marginal table.
StepwiseConditional fit_stepwise_conditional(std::span<const std::vector<double>> rows,
                                             std::optional<std::span<const double>> weights, std::uint64_t classes) {
    const std::size_t d = validate_rows(rows, weights);
    if (classes == 0 || classes > kMaxClasses)
        throw TransformError::invalid_parameters("classes must be in 1..=65535");
    const std::size_t n = rows.size();
    StepwiseConditional model{classes, {}};
    Rows gaussian(n);
    std::vector<double> column(n), group_values, group_weights;
    for (std::size_t k = 0; k < d; ++k) {
        for (std::size_t i = 0; i < n; ++i) column[i] = rows[i][k];
        StepwiseVariable var{fit_normal_score(column, weights).table, {}};
        // The ordered map appends the conditional tables in ascending key order, which the binary
        // search in stepwise_conditional_table needs.
        std::map<ClassKey, std::vector<std::size_t>> groups;
        for (std::size_t i = 0; i < n; ++i) groups[stepwise_class_key(gaussian[i], classes)].push_back(i);
        for (auto& [key, members] : groups) {
            // Smaller groups store no entry, so a later lookup of their key falls back to the same
            // marginal table that scored them here.
            bool own = k > 0 && members.size() >= kMinGroupRows;
            if (own && weights) {
                double sum = 0.0;
                for (std::size_t i : members) sum += (*weights)[i];
                own = sum > 0.0;
            }
            const NormalScoreTable* table = &var.marginal;
            if (own) {
                group_values.clear();
                group_weights.clear();
                for (std::size_t i : members) {
                    group_values.push_back(column[i]);
                    if (weights) group_weights.push_back((*weights)[i]);
                }
                std::optional<std::span<const double>> gw;
                // Taken only once the vector is filled, since growing it could move the data the
                // span points to.
                if (weights) gw = group_weights;
                var.conditional.emplace_back(key, fit_normal_score(group_values, gw).table);
                // Valid until the next emplace_back may move the entries; it is used up before the
                // next group.
                table = &var.conditional.back().second;
            }
            // The keys for this step were all computed before the groups were visited, so
            // extending the rows now cannot change them.
            for (std::size_t i : members) gaussian[i].push_back(transform_normal_score(*table, column[i]));
        }
        model.variables.push_back(std::move(var));
    }
    return model;
}

// Here preceding holds the normal scores of the variables before k, not their original values. A
// key without its own table, or of another length, yields the marginal table. The reference points
// into model and lives no longer than it.
const NormalScoreTable& stepwise_conditional_table(const StepwiseConditional& model, std::size_t k,
                                                   std::span<const double> preceding) {
    // Callers pass rows of the fitted width; a wider one would read past the fitted variables.
    if (k >= model.variables.size())
        throw TransformError::invalid_parameters("variable " + std::to_string(k) + " is beyond the " +
                                                 std::to_string(model.variables.size()) + " fitted variables");
    const StepwiseVariable& var = model.variables[k];
    const ClassKey key = stepwise_class_key(preceding, model.classes);
    auto it = std::lower_bound(var.conditional.begin(), var.conditional.end(), key,
                               [](const auto& entry, const ClassKey& k2) { return entry.first < k2; });
    if (it != var.conditional.end() && it->first == key) return it->second;
    return var.marginal;
}

double stepwise_transform_value(const StepwiseConditional& model, std::span<const double> preceding, std::size_t k,
                                double x) {
    return transform_normal_score(stepwise_conditional_table(model, k, preceding), x);
}

double stepwise_back_transform_value(const StepwiseConditional& model, std::span<const double> preceding,
                                     std::size_t k, double y) {
    return back_transform_normal_score(stepwise_conditional_table(model, k, preceding), y);
}

Rows stepwise_transform_rows(const StepwiseConditional& model, std::span<const std::vector<double>> rows) {
    Rows out;
    out.reserve(rows.size());
    for (const auto& x : rows) {
        std::vector<double> y;
        y.reserve(x.size());
        // Goes in ascending order because variable k is conditioned on the scores y[0] to y[k - 1]
        // just computed.
        for (std::size_t k = 0; k < x.size(); ++k)
            y.push_back(stepwise_transform_value(model, std::span(y.data(), k), k, x[k]));
        out.push_back(std::move(y));
    }
    return out;
}

Rows stepwise_inverse_transform_rows(const StepwiseConditional& model, std::span<const std::vector<double>> rows) {
    Rows out;
    out.reserve(rows.size());
    for (const auto& y : rows) {
        std::vector<double> x(y.size());
        // The conditioning scores are already given in y, so the lookup sees the same classes as
        // the forward transform and picks the same table.
        for (std::size_t k = 0; k < y.size(); ++k)
            x[k] = stepwise_back_transform_value(model, std::span(y.data(), k), k, y[k]);
        out.push_back(std::move(x));
    }
    return out;
}

void write_stepwise(const StepwiseConditional& s, json::Writer& w) {
    w.begin_object();
    w.key("classes");
    w.unsigned_integer(s.classes);
    w.key("variables");
    w.begin_array();
    for (const auto& var : s.variables) {
        w.begin_object();
        w.key("marginal");
        write_normal_score_table(var.marginal, w);
        w.key("conditional");
        w.begin_array();
        // Each entry is written as a two-element array of key and table, the shape read_entry
        // expects, in the stored ascending order.
        for (const auto& [key, table] : var.conditional) {
            w.begin_array();
            w.begin_array();
            for (auto c : key) w.unsigned_integer(c);
            w.end_array();
            write_normal_score_table(table, w);
            w.end_array();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

namespace {

std::pair<ClassKey, NormalScoreTable> read_entry(const json::Value& v) {
    if (!v.is_array()) throw json::invalid_type(v, "a tuple of size 2");
    if (v.items().size() != 2) throw json::invalid_length(v.items().size(), "a tuple of size 2");
    // The limit of 65535 on each entry makes the narrowing cast lossless.
    ClassKey key = read_record_list<std::uint16_t>(
        v.items()[0], [](const json::Value& x) { return static_cast<std::uint16_t>(json::read_unsigned(x, "u16", 65535)); });
    return {std::move(key), read_normal_score_table(v.items()[1])};
}

StepwiseVariable read_variable(const json::Value& v) {
    StepwiseVariable var;
    json::Field fields[] = {
        {"marginal", [&](const json::Value& x) { var.marginal = read_normal_score_table(x); }},
        {"conditional",
         [&](const json::Value& x) {
             var.conditional = read_record_list<std::pair<ClassKey, NormalScoreTable>>(x, read_entry);
         }}};
    json::read_record(v, {"struct Variable", "struct Variable"}, fields);
    return var;
}

void check_table(const NormalScoreTable& t) {
    if (t.values.size() != t.scores.size() || t.values.empty())
        throw json::JsonError::read("a normal-score table needs as many scores as values, at least one");
}

}  // namespace

// Reads the fields first and checks afterwards, because the key rules need both classes and the
// position of each variable.
StepwiseConditional read_stepwise(const json::Value& v) {
    StepwiseConditional s;
    json::Field fields[] = {
        {"classes", [&](const json::Value& x) { s.classes = json::read_unsigned(x, "u64"); }},
        {"variables", [&](const json::Value& x) { s.variables = read_record_list<StepwiseVariable>(x, read_variable); }}};
    json::read_record(v, {"struct StepwiseConditional", "struct StepwiseConditional"}, fields);
    if (s.classes == 0 || s.classes > kMaxClasses) throw json::JsonError::read("classes must be in 1..=65535");
    for (std::size_t k = 0; k < s.variables.size(); ++k) {
        const auto& var = s.variables[k];
        check_table(var.marginal);
        for (std::size_t e = 0; e < var.conditional.size(); ++e) {
            const auto& [key, table] = var.conditional[e];
            check_table(table);
            // With 4 classes, variable 2 may have the key {0, 3}, but not {4, 0}, which is out of
            // range, or {1}, which is too short.
            const bool in_range =
                key.size() == k && std::all_of(key.begin(), key.end(), [&](auto c) { return c < s.classes; });
            // Strictly ascending keys also rule out duplicates; unsorted keys would make the
            // binary search miss tables that exist.
            if (!in_range || (e > 0 && !(var.conditional[e - 1].first < key)))
                throw json::JsonError::read("class keys of variable " + std::to_string(k) +
                                            " must have one entry below classes per preceding variable, in ascending order");
        }
    }
    return s;
}

}  // namespace orvanta::transforms
