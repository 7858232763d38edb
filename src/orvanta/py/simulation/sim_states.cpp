/*
 * Turns turning-bands and DSS simulator values into a JSON record plus columns of conditioning
 * data, and rebuilds them from the two. Restoring has an order: `read_params` fills the
 * parameters, `read_fitted` then adds the samples using the domain labels (and class count)
 * already read, and `check` goes last because it needs both. A value without samples yields no
 * columns, and its check ends with the parameters. The field helpers are shared by both simulators
 * and write straight into the value being built through captured references. Bad input leaves by
 * exception, so no half-read value is returned.
 */
#include "orvanta/py/simulation/sim_states.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/json/read.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/labels.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/searches.hpp"
#include "orvanta/py/simulation/sgs.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/simulation/dss.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::py::sim {

namespace persist = estimation::persist;

namespace {

// An unfitted simulator returns no value at all rather than an empty column list, which keeps the
// two states apart.
std::optional<FittedColumns> sample_columns(const std::optional<SimulationSamples>& samples) {
    if (!samples) return std::nullopt;
    FittedColumns out;
    for (auto& [name, values] : conditioning_data_columns(*samples)) out.push_back({name, std::move(values)});
    return out;
}

// Absent text leaves the key out of the record entirely, unlike `coords_crs` below, which is
// written as null.
void write_optional_text(json::Writer& w, const char* key, const std::optional<std::string>& text) {
    if (!text) return;
    w.key(key);
    w.string(*text);
}

// `domains` (when present), the collocated correlation (DSS), `unit`, `length_unit`, `coords_crs`.
void write_fit_members(json::Writer& w, const std::optional<std::vector<Label>>& domains,
                       const std::optional<double>* correlation, const std::optional<std::string>& unit,
                       const std::optional<std::string>& length_unit, const std::optional<std::string>& crs) {
    if (domains) {
        w.key("domains");
        w.begin_array();
        for (const Label& l : *domains) w.value(label_json(l));
        w.end_array();
    }
    // Two levels of absence: a null pointer comes from turning bands, which has no correlation,
    // and an empty optional from a DSS simulator without one. Both leave the key out, and the
    // pointer must be tested first.
    if (correlation && *correlation) {
        w.key("correlation");
        w.number(**correlation);
    }
    write_optional_text(w, "unit", unit);
    write_optional_text(w, "length_unit", length_unit);
    w.key("coords_crs");
    if (crs)
        w.string(*crs);
    else
        w.null();
}

// A stored domain label: the simulators only store texts, finite numbers and booleans.
Label sim_states_label_from_json(const json::Value& v) {
    Label l;
    switch (v.kind()) {
        case json::Value::Kind::Bool:
            l.kind = Label::Kind::Bool;
            l.b = v.as_bool();
            return l;
        case json::Value::Kind::String:
            l.kind = Label::Kind::Text;
            l.text = v.as_string();
            return l;
        case json::Value::Kind::Signed:
            l.kind = Label::Kind::Int;
            l.i = v.as_signed();
            return l;
        // Label integers are signed 64-bit, so the value is compared as unsigned before the cast:
        // 9223372036854775807 is accepted, while 9223372036854775808 would not fit and goes to the
        // error below instead.
        case json::Value::Kind::Unsigned:
            if (v.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                l.kind = Label::Kind::Int;
                l.i = static_cast<std::int64_t>(v.as_unsigned());
                return l;
            }
            break;
        // NaN and infinities share that error; so do null, arrays and objects through the default
        // case.
        case json::Value::Kind::Float:
            if (std::isfinite(v.as_double())) {
                l.kind = Label::Kind::Float;
                l.f = v.as_double();
                return l;
            }
            break;
        default:
            break;
    }
    raise_invalid("domain labels must be strings, finite numbers or booleans");
}

// A JSON number only: these members are finite whenever a simulator holds them, so the texts that
// stand for non-finite values are refused like any other text.
double read_json_number(const json::Value& x) {
    if (!x.is_number()) throw json::invalid_type(x, "f64");
    return x.as_double();
}

// The returned field keeps a reference to `out`, so the value it belongs to must outlive the field
// array. The same holds for the other field helpers.
json::Field domains_field(std::optional<std::vector<Label>>& out) {
    return {"domains",
            [&out](const json::Value& x) {
                // Labels gather in a local list and move to `out` once all are read, so a bad
                // entry leaves `out` empty instead of partly filled.
                out.reset();
                if (x.is_null()) return;
                std::vector<Label> labels;
                json::read_list(
                    x, [&](const json::Value& e) { labels.push_back(sim_states_label_from_json(e)); });
                out = std::move(labels);
            },
            true};
}

json::Field text_field(std::string_view name, std::optional<std::string>& out) {
    return {name, [&out](const json::Value& x) { out = json::read_optional_string(x); }, true};
}

json::Field unit_field(std::string_view name, std::optional<std::string>& out, StoredUnit kind) {
    return {name, [&out, name, kind](const json::Value& x) { out = read_state_unit(x, name, kind); }, true};
}

json::Field variogram_field(variogram::VariogramRepr& out) {
    return {"variogram", [&out](const json::Value& x) { out.variogram = variogram::deserialize_variogram(x); }};
}

// No labels becomes no value rather than zero, so the column reader can tell a simulator without
// domains from one with an empty list.
std::optional<std::size_t> label_count(const std::optional<std::vector<Label>>& labels) {
    if (!labels) return std::nullopt;
    return labels->size();
}

// The variogram keeps the shared length unit, which the passes must then agree with.
void check_parameters_common(variogram::VariogramRepr& variogram, const std::optional<std::string>& length_unit,
                             const std::vector<persist::SearchRepr>& passes) {
    // Writes to its argument, which is why both `check` methods hand it a copy of their const
    // value. The unit set here is then seen by the parameter check each caller runs next on the
    // same copy.
    variogram.length_unit = length_unit;
    check_stored_variogram(variogram.variogram);
    for (const auto& r : passes) estim::check_stored_search(r);
}

}  // namespace

std::optional<FittedColumns> TurningBandsState::fitted_columns(const Value& v) { return sample_columns(v.samples); }

void TurningBandsState::serialize(const Value& v, json::Writer& w) {
    w.begin_object();
    w.key("variogram");
    variogram::serialize_variogram(v.variogram.variogram, w);
    w.key("bands");
    w.unsigned_integer(v.bands);
    w.key("step");
    if (v.step)
        w.number(*v.step);
    else
        w.null();
    w.key("search");
    if (v.search)
        persist::serialize_search_repr(*v.search, w);
    else
        w.null();
    w.key("classes");
    w.unsigned_integer(v.classes);
    write_fit_members(w, v.domains, nullptr, v.unit, v.length_unit, v.coords_crs);
    w.end_object();
}

TurningBandsValue TurningBandsState::read_params(const json::Value& object) {
    // Declared before the fields because their lambdas capture it by reference; `read_record` runs
    // them and fills it in place.
    TurningBandsValue v;
    json::Field fields[] = {
        variogram_field(v.variogram),
        {"bands", [&](const json::Value& x) { v.bands = json::read_unsigned(x, "usize"); }},
        // The constructor takes any step and the writer keeps a non-finite one as its text, so the
        // texts are read back: the restored simulator refuses that step where the original would.
        {"step",
         [&](const json::Value& x) {
             v.step.reset();
             if (!x.is_null()) v.step = json::read_number(x);
         },
         true},
        {"search",
         [&](const json::Value& x) {
             v.search.reset();
             if (!x.is_null()) v.search = persist::read_search_json_fields(x);
         },
         true},
        {"classes", [&](const json::Value& x) { v.classes = json::read_unsigned(x, "usize"); }, true},
        domains_field(v.domains),
        unit_field("unit", v.unit, StoredUnit::Any),
        unit_field("length_unit", v.length_unit, StoredUnit::Length),
        text_field("coords_crs", v.coords_crs),
    };
    json::read_record(object, {"struct TurningBands", "struct TurningBands", false}, fields);
    return v;
}

void TurningBandsState::read_fitted(Value& v, const StateColumns& columns) {
    // Needs `classes` and `domains` from `read_params`; called on a fresh value it would interpret
    // the columns against defaults.
    v.samples = conditioning_data_from_columns(columns, v.classes, label_count(v.domains));
}

void TurningBandsState::check(const Value& v) {
    Value copy = v;
    std::vector<persist::SearchRepr> passes;
    // The shared check takes a list of passes, so the optional search becomes a list of one or
    // none.
    if (v.search) passes.push_back(*v.search);
    check_parameters_common(copy.variogram, v.length_unit, passes);
    check_turning_bands_parameters(copy);
    // The fitted search must resolve against the restored labels, as at `fit`.
    if (v.samples) (void)resolve_turning_bands_search(v);
}

std::optional<FittedColumns> DssState::fitted_columns(const Value& v) { return sample_columns(v.samples); }

void DssState::serialize(const Value& v, json::Writer& w) {
    w.begin_object();
    w.key("variogram");
    variogram::serialize_variogram(v.variogram.variogram, w);
    w.key("search");
    w.begin_array();
    for (const auto& r : v.search) persist::serialize_search_repr(r, w);
    w.end_array();
    write_fit_members(w, v.domains, &v.correlation, v.unit, v.length_unit, v.coords_crs);
    w.end_object();
}

DssValue DssState::read_params(const json::Value& object) {
    DssValue v;
    json::Field fields[] = {
        variogram_field(v.variogram),
        {"search",
         [&](const json::Value& x) {
             v.search.clear();
             json::read_list(x, [&](const json::Value& e) { v.search.push_back(persist::read_search_json_fields(e)); });
         }},
        domains_field(v.domains),
        {"correlation",
         [&](const json::Value& x) {
             v.correlation.reset();
             if (!x.is_null()) v.correlation = read_json_number(x);
         },
         true},
        unit_field("unit", v.unit, StoredUnit::Any),
        unit_field("length_unit", v.length_unit, StoredUnit::Length),
        text_field("coords_crs", v.coords_crs),
    };
    json::read_record(object, {"struct Dss", "struct Dss", false}, fields);
    return v;
}

void DssState::read_fitted(Value& v, const StateColumns& columns) {
    // The class count is a constant for DSS, so the record has no `classes` member and only the
    // labels must be read first.
    v.samples = conditioning_data_from_columns(columns, kDssClasses, label_count(v.domains));
}

void DssState::check(const Value& v) {
    Value copy = v;
    check_parameters_common(copy.variogram, v.length_unit, v.search);
    check_dss_parameters(copy);
    if (!v.samples) return;
    (void)resolve_simulation_passes(v.search, v.domains);
    const SimulationSamples& s = *v.samples;
    // The conditioning columns are shared with turning bands and can hold a trend, so its absence
    // has to be checked here.
    if (s.trend) raise_invalid("DSS takes no trend");
    // Secondary and correlation come from different places, the columns and the JSON, so each may
    // be present without the other; the message names the one that is lacking.
    if (s.secondary.has_value() != v.correlation.has_value())
        raise_invalid(s.secondary ? "a secondary needs its correlation" : "correlation needs secondary");
    // The fit is run again for its checks: an exception it throws stops the restore here rather
    // than surfacing at the first simulation. The result is kept just long enough to fit the
    // secondary against it and is then dropped; nothing is stored in `v`.
    const simulation::DssFit fit = simulation::fit_dss_conditioning(
        s.points, s.values, s.weights ? std::optional(std::span<const double>(*s.weights)) : std::nullopt,
        s.holes ? std::optional(std::span<const std::uint32_t>(*s.holes)) : std::nullopt,
        s.domains ? std::optional(std::span<const std::uint32_t>(*s.domains)) : std::nullopt, v.variogram.variogram);
    if (s.secondary) (void)simulation::fit_dss_secondary(*s.secondary, fit, v.correlation);
}

}  // namespace orvanta::py::sim
