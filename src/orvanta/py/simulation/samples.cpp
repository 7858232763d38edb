/*
 * Turns Python arguments into checked simulation samples, and samples into nullable columns and
 * back. When fitting, read_simulation_samples resolves the arguments at full length,
 * read_sample_locations decides which rows survive duplicate removal, and the other per-sample
 * vectors are cut to those same rows. When restoring, conditioning_data_from_columns rebuilds the
 * same structure from stored columns. Both paths end in check_simulation_samples.
 * match_target_domains translates target labels into the codes fixed at fitting.
 */
#include "orvanta/py/simulation/samples.hpp"

#include <cmath>
#include <span>
#include <unordered_map>

#include "orvanta/base/number_text.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/simulation/conditioning.hpp"

namespace orvanta::py::sim {

namespace {

// The span borrows the vector's storage, so the optional passed in must outlive the result; a
// temporary would leave it dangling.
template <class T>
simulation::OptSpan<T> samples_opt_span(const std::optional<std::vector<T>>& v) {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}

StateColumn present_column(const std::vector<double>& v) { return StateColumn(v.begin(), v.end()); }

// An absent field becomes n nulls, so its column is as long as the others. all_or_none turns such
// a column back into an absent field.
template <class T>
StateColumn samples_optional_column(const std::optional<std::vector<T>>& v, std::size_t n) {
    if (!v) return StateColumn(n);
    StateColumn out;
    out.reserve(v->size());
    for (T x : *v) out.emplace_back(static_cast<double>(x));
    return out;
}

// The result refers into the map and is valid only as long as the map is. The last line relies on
// raise_invalid not returning.
const StateColumn& required_column(const StateColumns& columns, const std::string& name) {
    auto it = columns.find(name);
    if (it == columns.end()) raise_invalid("missing column " + name);
    return it->second;
}

// A null is refused whatever the flag says; finite only decides whether NaN and infinities are
// refused too.
std::vector<double> no_null(const StateColumn& c, const std::string& name, bool finite = true) {
    std::vector<double> out;
    out.reserve(c.size());
    for (const auto& v : c) {
        if (!v) raise_invalid("null in column " + name);
        // The record holds finite numbers only; the transform alone would take an infinity.
        if (finite && !std::isfinite(*v)) raise_invalid("non-finite value in column " + name);
        out.push_back(*v);
    }
    return out;
}

// Here only a missing column means an absent field. A column that exists must be filled on every
// row, so an all-null one is refused, unlike in all_or_none.
std::optional<std::vector<double>> optional_float_column(const StateColumns& columns, const std::string& name,
                                                          bool finite = true) {
    auto it = columns.find(name);
    if (it == columns.end()) return std::nullopt;
    return no_null(it->second, name, finite);
}

std::vector<std::uint32_t> to_codes(const std::vector<double>& v) {
    std::vector<std::uint32_t> out;
    out.reserve(v.size());
    for (double x : v) out.push_back(convert_state_float_to_index(x));
    return out;
}

// A column written for an absent field is null on every row; a column with only some nulls is damaged,
// not absent, and is refused rather than silently dropping the field.
std::optional<std::vector<double>> all_or_none(const StateColumn& c, const std::string& name, bool finite) {
    std::size_t nulls = 0;
    for (const auto& v : c) nulls += v ? 0 : 1;
    // Two nulls out of two rows mean absent, while one null out of two goes on to no_null, which
    // raises. An empty column has nothing to tell the cases apart and counts as absent.
    if (c.empty() || nulls == c.size()) return std::nullopt;
    return no_null(c, name, finite);
}

// A null pointer and Python's None both count as not given.
bool samples_given(PyObject* o) { return o && o != Py_None; }

// An optional array or column name, finite, one value per sample.
std::optional<std::vector<double>> optional_sample_vector(PyObject* coords, PyObject* arg, const char* name,
                                                          std::size_t n) {
    if (!samples_given(arg)) return std::nullopt;
    Ref column = resolve_column_argument(coords, arg, name);
    std::vector<double> v = extract_finite_f64_vector(column.get(), name);
    check_value_count(n, v.size(), name);
    return v;
}

// The indices in kept are used unchecked, so the vector must still have its full length, one entry
// per original sample.
template <class T>
std::optional<std::vector<T>> samples_take_rows(const std::optional<std::vector<T>>& v,
                                                const std::vector<std::size_t>& kept) {
    if (!v) return std::nullopt;
    std::vector<T> out;
    out.reserve(kept.size());
    for (std::size_t i : kept) out.push_back((*v)[i]);
    return out;
}

}  // namespace

SampleLocations read_sample_locations(PyObject* coords, const char* name, std::size_t n, PyObject* holes,
                                      const std::vector<std::uint32_t>* domains) {
    const Points points = extract_finite_coordinates(coords);
    // Must come before the duplicate search, since the kept rows index the points here and the
    // caller's vectors of length n later.
    if (points.size() != n)
        raise_invalid(std::string(name) + ": expected " + std::to_string(points.size()) + " values, got " +
                      std::to_string(n));
    std::optional<HoleIds> ids;
    if (samples_given(holes)) ids = extract_hole_ids(holes, n);
    SampleLocations out;
    // Holds original row numbers, not a mask. With rows 0 and 2 kept out of three, the caller
    // takes entries 0 and 2 of its other vectors, which keeps values and locations paired. Hole
    // ids and domains, when given, take part in the search.
    out.kept = drop_duplicate_locations(points, ids ? &ids->ids : nullptr, domains);
    out.points.reserve(out.kept.size());
    for (std::size_t i : out.kept) out.points.push_back({points[i][0], points[i][1], points[i][2]});
    // The codes are moved out only now that the duplicate search is done with ids. They are cut to
    // the kept rows but not renumbered, so some numbers may no longer occur.
    if (ids)
        out.holes =
            samples_take_rows(std::optional<std::vector<std::uint32_t>>(std::move(ids->codes)), out.kept);
    return out;
}

ReadSamples read_simulation_samples(const SampleArguments& a, std::uint64_t classes, const PassCheck& passes) {
    Ref values_column = resolve_column_argument(a.coords, a.values, "values");
    const std::vector<double> values = extract_finite_f64_vector(values_column.get(), "values");
    // The values set the sample count that the lengths of the other arguments are tested against.
    const std::size_t n = values.size();

    std::optional<DomainCodes> domains;
    if (samples_given(a.domains) || samples_given(a.domain_column))
        domains = resolve_domains_argument(a.coords, a.domains, a.domain_column, n, OneLabel::ForEveryItem);
    // Runs once the labels are known and before the remaining arguments are read, so its errors
    // come ahead of theirs. Without domains it receives a null pointer.
    if (passes) passes(domains ? &domains->labels : nullptr);

    const auto weights = optional_sample_vector(a.coords, a.weights, "weights", n);
    Ref holes_column;
    if (samples_given(a.holes)) holes_column = resolve_column_argument(a.coords, a.holes, "holes");
    const auto trend = optional_sample_vector(a.coords, a.trend, "trend", n);
    const auto secondary = optional_sample_vector(a.coords, a.secondary, "secondary", n);

    // Everything read so far still has n entries; from here on each vector is cut with the same
    // kept rows.
    SampleLocations loc = read_sample_locations(a.coords, "values", n, holes_column.get(),
                                                domains ? &domains->codes : nullptr);
    ReadSamples out;
    SimulationSamples& s = out.samples;
    s.points = std::move(loc.points);
    s.values = *samples_take_rows(std::optional<std::vector<double>>(values), loc.kept);
    s.weights = samples_take_rows(weights, loc.kept);
    s.holes = std::move(loc.holes);
    s.trend = samples_take_rows(trend, loc.kept);
    if (domains) {
        // The codes are cut by row, but the label list stays whole, so each code still indexes its
        // label.
        s.domains = samples_take_rows(std::optional<std::vector<std::uint32_t>>(domains->codes), loc.kept);
        out.labels = std::move(domains->labels);
    }
    s.secondary = samples_take_rows(secondary, loc.kept);
    // Tests the rows that remain after duplicate removal, not the ones passed in.
    check_simulation_samples(s, classes);
    return out;
}

// Example: fitted labels A, B have codes 0, 1. Targets B, A, B are encoded as labels B, A with
// codes 0, 1, 0; the map becomes 1, 0 and the result 1, 0, 1.
std::optional<std::vector<std::uint32_t>> match_target_domains(const std::optional<std::vector<Label>>& labels,
                                                               PyObject* domains, std::size_t targets,
                                                               const char* method) {
    const bool has_targets = samples_given(domains);
    // Domains must be present on both sides or on neither; one side alone raises, with a message
    // that says which is missing.
    if (!labels && !has_targets) return std::nullopt;
    if (!labels) raise_invalid(std::string("fitted without domains; ") + method + " takes none");
    if (!has_targets) raise_invalid(std::string("fitted with domains; ") + method + " needs domains too");
    std::unordered_map<std::string, std::uint32_t> fitted;
    // A label's position in the fitted list is its code, so that list must keep the order it had
    // at fitting.
    for (std::size_t k = 0; k < labels->size(); ++k)
        fitted.emplace((*labels)[k].json_key(), static_cast<std::uint32_t>(k));
    const DomainCodes given_labels = encode_domain_labels(domains, targets, OneLabel::ForEveryItem);
    std::vector<std::uint32_t> map(given_labels.labels.size());
    // Distinct labels are numbered by first appearance, so the first unknown one is also the first
    // unknown target label.
    for (std::size_t j = 0; j < map.size(); ++j) {
        auto it = fitted.find(given_labels.labels[j].json_key());
        if (it == fitted.end())
            raise_invalid("domain " + given_labels.labels[j].text_form().value_or("") + " has no samples");
        map[j] = it->second;
    }
    std::vector<std::uint32_t> out;
    out.reserve(given_labels.codes.size());
    for (std::uint32_t c : given_labels.codes) out.push_back(map[c]);
    return out;
}

// Runs the conditioning fit only for the checks it makes and drops the result. Points, holes and
// the secondary variable are not passed to it, so they need their own checks.
void check_simulation_samples(const SimulationSamples& s, std::uint64_t classes) {
    (void)simulation::fit_conditioning_data(s.values, samples_opt_span(s.weights),
                                            samples_opt_span(s.domains), samples_opt_span(s.trend), classes);
}

SampleColumns conditioning_data_columns(const SimulationSamples& s) {
    const std::size_t n = s.points.size();
    SampleColumns out;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        StateColumn c;
        c.reserve(n);
        for (const auto& p : s.points) c.emplace_back(p[axis]);
        // Indexing the literal picks one letter, so the three passes name the columns x, y and z.
        out.emplace_back(std::string(1, "xyz"[axis]), std::move(c));
    }
    out.emplace_back("value", present_column(s.values));
    // Weight and hole are written even when absent, as all-null columns, while trend, domain and
    // secondary are left out. The readers depend on this: a missing weight column is an error, and
    // a missing trend column means no trend.
    out.emplace_back("weight", samples_optional_column(s.weights, n));
    out.emplace_back("hole", samples_optional_column(s.holes, n));
    if (s.trend) out.emplace_back("trend", present_column(*s.trend));
    if (s.domains) out.emplace_back("domain", samples_optional_column(s.domains, n));
    if (s.secondary) out.emplace_back("secondary", present_column(*s.secondary));
    return out;
}

std::optional<std::vector<std::uint32_t>> read_state_hole_codes(const StateColumns& columns, std::size_t n) {
    auto it = columns.find("hole");
    if (it == columns.end()) return std::nullopt;
    const StateColumn& c = it->second;
    // The length is tested before the nulls are counted, so an all-null column of the wrong length
    // is refused as well.
    check_value_count(n, c.size(), "hole");
    std::optional<std::vector<double>> codes = all_or_none(c, "hole", false);
    if (!codes) return std::nullopt;
    return to_codes(*codes);
}

std::optional<std::vector<double>> read_state_weights(const StateColumns& columns, std::size_t n) {
    std::optional<std::vector<double>> w = all_or_none(required_column(columns, "weight"), "weight", true);
    if (w) check_value_count(n, w->size(), "weight");
    return w;
}

// The labels argument is the number of stored domain labels, or empty when there are none; the
// codes in the domain column are tested against it.
SimulationSamples conditioning_data_from_columns(const StateColumns& columns, std::uint64_t classes,
                                                 std::optional<std::size_t> labels) {
    SimulationSamples s;
    const std::vector<double> x = get_state_float_column(columns, "x");
    const std::vector<double> y = get_state_float_column(columns, "y");
    const std::vector<double> z = get_state_float_column(columns, "z");
    if (y.size() != x.size() || z.size() != x.size()) raise_invalid("x, y and z differ in length");
    s.points.resize(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // fit refuses such points, so a restored record must too: a search cannot place them.
        if (!std::isfinite(x[i]) || !std::isfinite(y[i]) || !std::isfinite(z[i]))
            raise_invalid("coordinates must be finite");
        s.points[i] = {x[i], y[i], z[i]};
    }
    // The coordinates set the row count that the other columns must match.
    const std::size_t n = s.points.size();
    s.values = no_null(required_column(columns, "value"), "value");
    const StateColumn& weight = required_column(columns, "weight");
    check_value_count(n, s.values.size(), "value");
    if (auto w = all_or_none(weight, "weight", true)) {
        check_value_count(n, w->size(), "weight");
        s.weights = std::move(w);
    }
    s.trend = optional_float_column(columns, "trend");
    s.secondary = optional_float_column(columns, "secondary");
    if (s.trend) check_value_count(n, s.trend->size(), "trend");
    if (s.secondary) check_value_count(n, s.secondary->size(), "secondary");
    if (auto domain = optional_float_column(columns, "domain", false)) {
        std::vector<std::uint32_t> codes = to_codes(*domain);
        check_value_count(n, codes.size(), "domain");
        // With two labels, codes 0 and 1 pass and 2 is refused. Without a label count no code
        // passes, because it could not be traced back to a label.
        for (std::uint32_t c : codes)
            if (!labels || c >= *labels) raise_invalid("domain codes need their labels");
        // The opposite mismatch is refused in the branch below: labels without a domain column
        // would leave the samples unassigned.
        s.domains = std::move(codes);
    } else if (labels && *labels > 0) {
        raise_invalid("domain labels need a domain column");
    }
    s.holes = read_state_hole_codes(columns, n);
    // The same check as at fitting, so a restored record has to meet the same conditions as fresh
    // samples.
    check_simulation_samples(s, classes);
    return s;
}

}  // namespace orvanta::py::sim
