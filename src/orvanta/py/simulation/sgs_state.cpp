/*
 * Turns an SGS simulator into a stored record and back. The parameters go into a JSON object and
 * the conditioning data into named columns. Restoring has a fixed order: `read_params` fills the
 * parameters, `read_fitted` uses their classes and domain labels to rebuild the samples, and
 * `check` then tests the parts against each other. A record without samples is a valid unfitted
 * simulator, and `check` leaves out the tests on fitted members for it.
 */
#include "orvanta/py/simulation/sgs_state.hpp"

#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/labels.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::sim {

using estimation::persist::SearchRepr;

namespace {

// The labels `fit` stores: texts, finite numbers and booleans; anything else is not a fitted label.
Label label_from_json(const json::Value& x) {
    // The order of the tests matters: an integer is also a number, so it has to be tried before
    // the float branch or whole-number labels would come back as floats and no longer be the same
    // kind of label.
    Label l;
    if (x.is_bool()) {
        l.kind = Label::Kind::Bool;
        l.b = x.as_bool();
    } else if (x.is_integer() && (x.kind() == json::Value::Kind::Signed || x.as_unsigned() <= INT64_MAX)) {
        // Unsigned values are accepted up to INT64_MAX, 9223372036854775807, so the cast below
        // cannot overflow. The next integer up fails this test and goes on to the finite-number
        // test.
        l.kind = Label::Kind::Int;
        l.i = x.kind() == json::Value::Kind::Signed ? x.as_signed() : static_cast<std::int64_t>(x.as_unsigned());
    } else if (x.is_number() && std::isfinite(x.as_double())) {
        l.kind = Label::Kind::Float;
        l.f = x.as_double();
    } else if (x.is_string()) {
        l.kind = Label::Kind::Text;
        l.text = x.as_string();
    } else {
        raise_invalid("domain labels must be strings, finite numbers or booleans, not " + json::describe(x));
    }
    return l;
}

// Accepts one search object or an array of them. The detailed error of a failed attempt is dropped
// on purpose: every failure, and any other JSON kind, ends in the single message at the bottom. An
// empty array gives an empty list without error.
std::vector<SearchRepr> read_search_form(const json::Value& x) {
    if (x.is_object()) {
        try {
            return {estimation::persist::read_search_json_fields(x)};
        } catch (const Error&) {
        }
    } else if (x.is_array()) {
        try {
            std::vector<SearchRepr> out;
            json::read_list(x, [&](const json::Value& e) {
                if (!e.is_object()) throw json::invalid_type(e, "struct SearchRepr");
                out.push_back(estimation::persist::read_search_json_fields(e));
            });
            return out;
        } catch (const Error&) {
        }
    }
    raise_invalid("data did not match any variant of untagged enum Form");
}

}  // namespace

std::optional<FittedColumns> SgsState::fitted_columns(const Value& v) {
    if (!v.samples) return std::nullopt;
    FittedColumns out;
    for (auto& [name, values] : conditioning_data_columns(*v.samples)) out.push_back({name, std::move(values)});
    return out;
}

void SgsState::serialize(const Value& v, json::Writer& w) {
    w.begin_object();
    w.key("variogram");
    // The model alone: its length unit is the record's own `length_unit`.
    variogram::serialize_variogram(v.variogram.variogram, w);
    w.key("search");
    w.begin_array();
    for (const SearchRepr& r : v.search) estimation::persist::serialize_search_repr(r, w);
    w.end_array();
    w.key("classes");
    w.unsigned_integer(v.classes);
    // Domains, correlation and the two units are left out when absent, whereas `coords_crs` is
    // always written, as null if there is none. `read_params` takes both forms.
    if (v.domains) {
        w.key("domains");
        w.begin_array();
        for (const Label& l : *v.domains) w.value(label_json(l));
        w.end_array();
    }
    if (v.correlation) {
        w.key("correlation");
        w.number(*v.correlation);
    }
    if (v.unit) {
        w.key("unit");
        w.string(*v.unit);
    }
    if (v.length_unit) {
        w.key("length_unit");
        w.string(*v.length_unit);
    }
    w.key("coords_crs");
    if (v.coords_crs)
        w.string(*v.coords_crs);
    else
        w.null();
    w.end_object();
}

SgsValue SgsState::read_params(const json::Value& object) {
    SgsValue v;
    // The returned reader keeps a reference to a member of `v`, which is sound because the fields
    // are used only inside this function.
    auto optional_text = [](std::optional<std::string>& out) {
        return [&out](const json::Value& x) { out = json::read_optional_string(x); };
    };
    // In declaration order, which decides the first missing member reported.
    json::Field fields[] = {
        {"variogram", [&](const json::Value& x) { v.variogram.variogram = variogram::deserialize_variogram(x); }},
        {"search", [&](const json::Value& x) { v.search = read_search_form(x); }},
        {"classes", [&](const json::Value& x) { v.classes = json::read_unsigned(x, "usize"); }, true},
        {"domains",
         [&](const json::Value& x) {
             if (x.is_null()) {
                 v.domains.reset();
                 return;
             }
             std::vector<Label> labels;
             json::read_list(x, [&](const json::Value& e) { labels.push_back(label_from_json(e)); });
             // Stored only after the whole list has been read. The order is kept, since a label's
             // position is the code that the domain column refers to.
             v.domains = std::move(labels);
         },
         true},
        {"correlation",
         [&](const json::Value& x) {
             if (x.is_null())
                 v.correlation.reset();
             else if (!x.is_number())
                 throw json::invalid_type(x, "f64");
             else
                 v.correlation = x.as_double();
         },
         true},
        {"unit", [&](const json::Value& x) { v.unit = read_state_unit(x, "unit"); }, true},
        {"length_unit",
         [&](const json::Value& x) { v.length_unit = read_state_unit(x, "length_unit", StoredUnit::Length); }, true},
        {"coords_crs", optional_text(v.coords_crs), true},
    };
    json::read_record(object, {"struct Sgs", "struct Sgs", false}, fields);
    // The stored variogram is the bare model, so its unit has to be put back from the record;
    // `check` compares the two and would otherwise see a variogram without a unit.
    v.variogram.length_unit = v.length_unit;
    return v;
}

void SgsState::read_fitted(Value& v, const StateColumns& columns) {
    // The number of labels is passed on with the columns, so `read_params` must have filled both
    // `domains` and `classes` before this call.
    v.samples = conditioning_data_from_columns(columns, v.classes,
                                               v.domains ? std::optional(v.domains->size()) : std::nullopt);
}

// Repeats on restored data the checks that construction and `fit` make on user input, because a
// record can be edited outside the program. The last step resolves the passes just for the errors
// it may raise.
void SgsState::check(const Value& v) {
    // An empty search is refused where the passes are used (`simulate`, `passes`), as the record allows.
    check_stored_variogram(v.variogram.variogram);
    std::vector<std::optional<std::string>> units;
    for (const SearchRepr& r : v.search) {
        estim::check_stored_search(r);
        if (r.search.calibration)
            raise_invalid(
                "SGS does not take target_slope or target_efficiency; they calibrate the ordinary, simple, "
                "indicator, universal, external-drift and block kriging estimators");
        units.push_back(r.length_unit);
    }
    // Both sides are optional, so two absent units count as equal, while a unit on one side only
    // is refused.
    if (check_variogram_search_length_units(v.variogram.length_unit, units) != v.length_unit)
        raise_invalid("length_unit must be the length unit of the variogram and search");
    // Without conditioning data (unfitted, or restored without columns) the fit members are kept as read.
    if (!v.samples) return;
    const SimulationSamples& s = *v.samples;
    // A secondary column and a correlation must come together or not at all; the message names the
    // one that is missing.
    if (s.secondary.has_value() != v.correlation.has_value())
        raise_invalid(s.secondary ? "a secondary column needs its correlation" : "correlation needs secondary");
    // Written as a negated `<=` so that NaN is refused too, as every comparison with it is false.
    // -1 and 1 pass, 1.2 raises.
    if (v.correlation && !(std::fabs(*v.correlation) <= 1.0))
        raise_invalid("invalid parameters: correlation " + plain_number(*v.correlation) + " outside [-1, 1]");
    if (v.domains && !s.domains) raise_invalid("domain labels need a domain column");
    (void)resolve_simulation_passes(v.search, v.domains);
}

}  // namespace orvanta::py::sim
