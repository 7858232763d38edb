/*
 * Splits a multivariate simulation into a JSON record and a set of named sample columns, and puts
 * the two together again. serialize writes the template, the factors, the fitted transform and the
 * units, while fitted_columns writes the samples. On the way back read_params has to run before
 * read_fitted, since it creates the fit that the columns fill. Whether an imputer is present
 * decides, in both directions, if the columns hold factor values or raw variables. check tests a
 * whole value against the rules the constructor and the fit keep.
 */
#include "orvanta/py/simulation/multivariate_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/samples.hpp"
#include "orvanta/py/simulation/sgs.hpp"
#include "orvanta/py/simulation/turning_bands.hpp"
#include "orvanta/py/transforms/decorrelation.hpp"
#include "orvanta/py/transforms/restore_checks.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/simulation/forms.hpp"
#include "orvanta/transforms/imputer.hpp"

namespace orvanta::py::sim {

using simulation::MultivariateSamples;

namespace {

// The template's members with their keys in ascending byte order at every depth, so that equal
// templates give equal texts whatever order their own writer used; of repeated keys the later wins.
void write_sorted(const json::Value& v, json::Writer& w) {
    if (v.is_array()) {
        w.begin_array();
        for (const json::Value& item : v.items()) write_sorted(item, w);
        w.end_array();
        return;
    }
    if (!v.is_object()) {
        w.value(v);
        return;
    }
    const std::vector<json::Member>& members = v.members();
    std::vector<const json::Member*> order;
    order.reserve(members.size());
    // Pointers are sorted instead of members, so nested values are not copied at each depth.
    for (const json::Member& m : members) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(),
                     [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
    w.begin_object();
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Equal names are now neighbours, and the stable sort left them in written order, so all
        // but the last are skipped: {"b": 1, "a": 2, "b": 3} is written as {"a": 2, "b": 3}.
        if (i + 1 < order.size() && order[i + 1]->name == order[i]->name) continue;
        w.key(order[i]->name);
        write_sorted(order[i]->value, w);
    }
    w.end_object();
}

// The number of variables a fitted transform takes. Each kind records it in its own place; those
// handled by the last branch have one mean per variable. check compares the result with the number
// of factors.
std::size_t decorrelation_variables(const transforms::Decorrelation& d) {
    return std::visit(
        [](const auto& body) -> std::size_t {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, transforms::StepwiseConditional>)
                return body.variables.size();
            else if constexpr (std::is_same_v<T, transforms::Ppmt>)
                return body.dim;
            else
                return body.map.mean.size();
        },
        d.model);
}

// Uses the same wording as the fit, so a stored state of the wrong width is reported just like
// data of the wrong width.
[[noreturn]] void refuse_width(std::size_t m) {
    raise_invalid("data must have " + std::to_string(m) + " columns, one per simulator");
}

StateColumn column_of(const std::vector<double>& v) { return StateColumn(v.begin(), v.end()); }

template <class T>
StateColumn optional_column(const std::optional<std::vector<T>>& v, std::size_t n) {
    // Absent values still give a column, of n nulls, so the set of columns does not depend on
    // whether weights or holes were passed.
    if (!v) return StateColumn(n);
    StateColumn out;
    out.reserve(v->size());
    for (T x : *v) out.emplace_back(static_cast<double>(x));
    return out;
}

}  // namespace

std::optional<FittedColumns> MultivariateState::fitted_columns(const Value& v) {
    // An unfitted model has no sample columns at all, which differs from having empty ones.
    if (!v.fit) return std::nullopt;
    const MultivariateSamples& s = *v.fit;
    const std::size_t n = s.coords.size();
    FittedColumns out;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        StateColumn c;
        c.reserve(n);
        for (const auto& p : s.coords) c.emplace_back(p[axis]);
        // Indexing the literal picks one letter, so axis 1 gives the column "y".
        out.push_back({std::string(1, "xyz"[axis]), std::move(c)});
    }
    const std::size_t m = v.factors.size();
    // Follows what the fit stored: factor columns without an imputer, otherwise the raw rows,
    // since the factor columns are then empty.
    if (!s.imputer) {
        for (std::size_t j = 0; j < m; ++j) out.push_back({"factor_" + std::to_string(j), column_of(s.factor_columns[j])});
    } else {
        for (std::size_t i = 0; i < m; ++i) {
            StateColumn c;
            c.reserve(n);
            for (const auto& row : s.rows) {
                // A gap is NaN in memory but null in the column; read_fitted turns it back into
                // NaN.
                if (std::isnan(row[i]))
                    c.emplace_back(std::nullopt);
                else
                    c.emplace_back(row[i]);
            }
            out.push_back({"variable_" + std::to_string(i), std::move(c)});
        }
    }
    out.push_back({"weight", optional_column(s.weights, n)});
    out.push_back({"hole", optional_column(s.holes, n)});
    return out;
}

void MultivariateState::serialize(const Value& v, json::Writer& w) {
    w.begin_object();
    w.key("transform");
    // The template's own JSON is parsed and written again with sorted keys, so its key order does
    // not reach the state.
    write_sorted(json::parse(tf::transform_config_to_json(v.transform.get())), w);
    w.key("factors");
    w.begin_array();
    for (const simulation::Factor& f : v.factors) simulation::write_factor(f, w);
    w.end_array();
    // The "decorrelation" key is what marks a state as fitted; read_params builds a fit only when
    // it finds one.
    if (v.fit) {
        w.key("decorrelation");
        simulation::write_decorrelation(v.fit->decorrelation, w);
        if (v.fit->imputer) {
            w.key("imputer");
            transforms::write_gaussian_imputer(*v.fit->imputer, w);
        }
    }
    if (!v.units.empty()) {
        w.key("units");
        w.begin_array();
        // A variable without a unit is written as null, not left out, so later entries keep their
        // positions.
        for (const auto& u : v.units) {
            if (u)
                w.string(*u);
            else
                w.null();
        }
        w.end_array();
    }
    w.end_object();
}

MultivariateValue MultivariateState::read_params(const json::Value& object) {
    MultivariateValue v;
    json::Value transform;
    std::optional<transforms::Decorrelation> decorrelation;
    std::optional<transforms::GaussianImputer> imputer;
    // The fields are read into locals and put together afterwards, so the result does not depend
    // on the order of the keys. The entries ending in `true` are those serialize may leave out.
    json::Field fields[] = {
        {"transform", [&](const json::Value& x) { transform = x; }},
        {"factors", [&](const json::Value& x) { v.factors = simulation::read_factor_list(x); }},
        {"decorrelation", [&](const json::Value& x) { decorrelation = simulation::deserialize_optional_decorrelation(x); },
         true},
        {"imputer",
         [&](const json::Value& x) {
             imputer.reset();
             if (!x.is_null()) imputer = transforms::read_gaussian_imputer(x);
         },
         true},
        {"units",
         [&](const json::Value& x) {
             v.units = simulation::read_optional_text_list(x);
             // As the fit keeps them: units the parser reads, without the spaces around them.
             for (auto& u : v.units) {
                 if (!u) continue;
                 try {
                     // Parsed only as a check, with the result discarded; the text itself is what
                     // the model keeps.
                     core::parse_unit(*u);
                 } catch (const core::CoreError& e) {
                     raise_invalid(std::string("units: ") + e.what());
                 }
                 u = core::unit_as_read(*u);
             }
         },
         true},
    };
    json::read_record(object, {"struct MultivariateState", "struct MultivariateState", false}, fields);
    if (v.factors.empty()) raise_invalid("need one simulator per factor");
    v.transform = tf::transform_config_from_json(transform);
    // Without a fitted transform the state is unfitted, and an imputer alone means nothing.
    if (decorrelation) {
        // Both restored parts are checked before they are moved into the fit, so a refused one
        // never becomes part of the value.
        tf::check_restored(*decorrelation);
        if (imputer) tf::check_restored(*imputer);
        MultivariateSamples fit;
        fit.decorrelation = std::move(*decorrelation);
        fit.imputer = std::move(imputer);
        // One empty column per factor, the shape read_fitted starts from; the samples themselves
        // come from the stored columns.
        fit.factor_columns.assign(v.factors.size(), {});
        v.fit = std::move(fit);
    }
    return v;
}

void MultivariateState::read_fitted(Value& v, const StateColumns& columns) {
    // Sample columns without a fitted transform could not be mapped back to variables, so such a
    // state is refused.
    if (!v.fit) raise_invalid("fitted without a fitted transform");
    MultivariateSamples& s = *v.fit;
    std::vector<variogram::Point3> points = get_state_points(columns);
    const std::size_t n = points.size();
    const std::size_t m = v.factors.size();
    if (!s.imputer) {
        std::vector<StateColumn> stored = read_numbered_state_columns(columns, StateFamily::Factor, m);
        s.factor_columns.assign(m, {});
        for (std::size_t j = 0; j < m; ++j) {
            s.factor_columns[j].reserve(stored[j].size());
            for (const auto& x : stored[j]) s.factor_columns[j].push_back(*x);
        }
    } else {
        std::vector<StateColumn> stored = read_numbered_state_columns(columns, StateFamily::Variable, m);
        // Every column already has the common length n, so the rows take no more than the columns do.
        if (m != 0 && n > std::numeric_limits<std::size_t>::max() / m) raise_invalid("too many samples");
        s.rows.assign(n, std::vector<double>(m));
        for (std::size_t i = 0; i < m; ++i) {
            if (stored[i].size() != n) raise_invalid("columns differ in length");
            // Turns columns into rows and nulls back into NaN: variable columns [1, null] and [2,
            // 3] give the rows [1, 2] and [nan, 3].
            for (std::size_t r = 0; r < n; ++r) s.rows[r][i] = stored[i][r].value_or(std::nan(""));
        }
        // With an imputer the factor columns stay empty, one per factor, just as the fit leaves
        // them.
        s.factor_columns.assign(m, {});
    }
    s.weights = read_state_weights(columns, n);
    s.holes = read_state_hole_codes(columns, n);
    s.coords = std::move(points);
}

// Raises at the first broken rule and changes nothing. Factors and units are tested for every
// state, the samples only for a fitted one.
void MultivariateState::check(const Value& v) {
    const std::size_t m = v.factors.size();
    if (m == 0) raise_invalid("need one simulator per factor");
    // Each factor as the constructor of the simulator it was copied from takes it.
    for (const simulation::Factor& f : v.factors) {
        std::visit([](const auto& x) { check_stored_variogram(x.variogram); }, f);
        if (const auto* sgs = std::get_if<simulation::SgsFactor>(&f)) {
            if (sgs->passes.empty()) raise_invalid("search needs at least one Search");
            for (const estimation::Search& pass : sgs->passes)
                estim::check_stored_plain_search(pass, SgsClass::name);
        } else {
            const auto& bands = std::get<simulation::BandsFactor>(f);
            estim::check_stored_plain_search(bands.params.search, TurningBandsClass::name);
        }
    }
    // An empty list is valid and means the model was fitted from an array or not at all.
    if (!v.units.empty() && v.units.size() != m) raise_invalid("units must have one entry per variable");
    if (!v.fit) return;
    const MultivariateSamples& s = *v.fit;
    // The transform, the imputer's tables and the factors must all count the same m variables,
    // because columns are matched to factors by position alone.
    if (decorrelation_variables(s.decorrelation) != m) refuse_width(m);
    if (s.imputer && s.imputer->tables.size() != m) refuse_width(m);
    // `fit` never keeps a transform without the samples it was fitted to.
    if (s.coords.empty()) raise_invalid("a fitted state needs its sample columns");
    for (const auto& p : s.coords)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            raise_invalid("coordinates must be finite");
    // Only one of this loop and the next has values to test: with an imputer the factor columns
    // are empty, without one there are no rows.
    for (std::size_t j = 0; j < s.factor_columns.size(); ++j)
        for (double x : s.factor_columns[j])
            if (!std::isfinite(x)) raise_invalid("non-finite value in column factor_" + std::to_string(j));
    // As `fit` keeps them: a missing value is NaN, never an infinity, and no sample misses every variable.
    for (const auto& row : s.rows) {
        // The row [nan, 2] passes, as one variable is present; [nan, nan] is refused, since the
        // fit would have dropped it.
        bool any = false;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (std::isinf(row[i])) raise_invalid("non-finite value in column variable_" + std::to_string(i));
            any |= !std::isnan(row[i]);
        }
        if (!any) raise_invalid("a sample misses every variable");
    }
}

}  // namespace orvanta::py::sim
