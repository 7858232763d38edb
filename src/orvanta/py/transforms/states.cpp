#include "orvanta/py/transforms/states.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "orvanta/json/read.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/transforms/restore_checks.hpp"
#include "orvanta/py/variogram/checks.hpp"
#include "orvanta/transforms/decorrelation.hpp"
#include "orvanta/transforms/detrend.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/imputer.hpp"
#include "orvanta/transforms/linear.hpp"
#include "orvanta/transforms/mixture.hpp"
#include "orvanta/transforms/ppmt.hpp"
#include "orvanta/transforms/stepwise.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::py::tf {

using json::Field;
using json::JsonError;
using json::Value;
using json::Writer;
using transforms::TransformError;

namespace {

// State records are read from the whole saved object only: no array form.
json::RecordShape state_shape(std::string_view name) { return {name, name, false}; }

void write_optional_number(const std::optional<double>& x, Writer& w) {
    if (x)
        w.number(*x);
    else
        w.null();
}

void write_optional_unsigned(const std::optional<std::uint64_t>& x, Writer& w) {
    if (x)
        w.unsigned_integer(*x);
    else
        w.null();
}

// `unit` is left out when there is none.
void write_unit(const std::optional<std::string>& unit, Writer& w) {
    if (!unit) return;
    w.key("unit");
    w.string(*unit);
}

Field unit_field(std::optional<std::string>& unit) {
    return {"unit", [&unit](const Value& x) { unit = read_state_unit(x, "unit"); }, true};
}

std::optional<double> read_optional_number(const Value& x) {
    if (x.is_null()) return std::nullopt;
    return json::read_number(x);
}

std::optional<std::uint64_t> read_optional_unsigned(const Value& x) {
    if (x.is_null()) return std::nullopt;
    return json::read_unsigned(x);
}

// A two-element array, not a record: [model, second].
const std::vector<Value>& tuple2(const Value& v) {
    if (!v.is_array()) throw json::invalid_type(v, "a tuple of size 2");
    const std::size_t n = v.items().size();
    if (n < 2) throw json::invalid_length(n, "a tuple of size 2");
    if (n > 2) throw json::invalid_length(n, "fewer elements in array");
    return v.items();
}

// What a fit guarantees of the models it builds, checked again on a restored one: a saved text may
// hold values no fit produces, and the queries would give NaN, negative densities or read out of
// range from them. Each refusal carries the fit's message where the fit has one.

[[noreturn]] void refuse(std::string message) { throw TransformError::invalid_parameters(std::move(message)); }

bool all_finite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Fitted weights are normalised to one; rounding leaves far less than this.
constexpr double kUnitSumSlack = 1e-6;

// Values ascending with NaN nowhere (its comparisons are all false), scores non-decreasing, and the
// tails outside the values: lookups bisect both lists and extrapolate towards the tails.
void check_table_order(const transforms::NormalScoreTable& t) {
    for (double x : t.values)
        if (std::isnan(x)) refuse("values must be finite");
    for (std::size_t k = 0; k < t.scores.size(); ++k)
        if (std::isnan(t.scores[k]) || (k > 0 && !(t.scores[k - 1] <= t.scores[k])))
            refuse("normal-score table scores must be non-decreasing");
    // Scores are normal quantiles of probabilities strictly inside (0, 1).
    if (!all_finite(t.scores)) refuse("values must be finite");
    for (std::size_t k = 1; k < t.values.size(); ++k)
        if (!(t.values[k - 1] <= t.values[k])) refuse("normal-score table values must be ascending");
    if (!t.values.empty() && !(t.tails.first <= t.values.front() && t.tails.second >= t.values.back()))
        refuse("normal-score tails must lie outside the table values");
}

void check_kernel_density(const transforms::KernelDensity& k) {
    if (!all_finite(k.centers)) refuse("values must be finite");
    if (!std::is_sorted(k.centers.begin(), k.centers.end())) refuse("kernel centers must be ascending");
    double total = 0.0;
    for (double w : k.weights) {
        if (!(std::isfinite(w) && w >= 0.0)) refuse("weights must match values, be ≥ 0 and sum > 0");
        total += w;
    }
    if (!(total > 0.0)) refuse("weights must match values, be ≥ 0 and sum > 0");
    if (!(std::fabs(total - 1.0) <= kUnitSumSlack)) refuse("kernel weights must sum to 1");
    const auto [lower, upper] = k.bounds;
    if (std::isnan(lower) || std::isnan(upper) || upper <= lower) refuse("lower must be below upper");
    if (k.centers.front() < lower || k.centers.back() > upper) refuse("values must lie within lower and upper");
    if (!(std::isfinite(k.bandwidth) && k.bandwidth > 0.0))
        refuse("the bandwidth must be positive; are the values constant?");
    // A fit refuses bounds that hold no kernel mass, since every density would divide by it.
    if (!(k.mass > 0.0 && k.mass <= 1.0 + kUnitSumSlack)) refuse("mass must be in (0, 1]");
}

void check_mixture(const transforms::GaussianMixture& m) {
    double total = 0.0;
    for (double p : m.proportions) {
        if (!(std::isfinite(p) && p >= 0.0)) refuse("mixture proportions must be ≥ 0 and sum to 1");
        total += p;
    }
    if (!(std::fabs(total - 1.0) <= kUnitSumSlack)) refuse("mixture proportions must be ≥ 0 and sum to 1");
    for (const auto& mean : m.means)
        if (!all_finite(mean)) refuse("mixture means must be finite");
    for (const auto& covariance : m.covariances)
        if (!all_finite(covariance.data)) refuse("non-finite covariance");
    // Every fitted covariance carries a ridge, so densities and draws can always factor it.
    for (const auto& covariance : m.covariances)
        if (!transforms::positive_definite(covariance)) refuse("mixture covariances must be positive definite");
    if (!std::isfinite(m.log_likelihood) || !std::isfinite(m.bic))
        refuse("mixture log-likelihood and BIC must be finite");
}

// Weights as a weighted fit takes them.
void check_weights(const std::vector<double>& weights) {
    double total = 0.0;
    bool bad = false;
    for (double w : weights) {
        bad |= !std::isfinite(w) || w < 0.0;
        total += w;
    }
    if (bad || !(total > 0.0)) refuse("weights must be finite, non-negative and not all zero");
}

void check_linear(const transforms::Linear& map) {
    if (!all_finite(map.mean) || !all_finite(map.forward.data) || !all_finite(map.inverse.data))
        refuse("a linear map needs finite entries");
}

// The width of the data a linear map was fitted to is the width it reads and writes.
void check_linear(const transforms::Linear& map, std::uint64_t columns) {
    if (columns != map.mean.size())
        refuse("the fitted data width " + std::to_string(columns) + " must match the map's " +
               std::to_string(map.mean.size()) + " variables");
    check_linear(map);
}

// A fit's inverse map undoes its forward map: composed, they give the identity but for rounding, which
// leaves far less than this. Finite entries that do not undo each other would give values no fit gives.
constexpr double kInverseSlack = 1e-6;

// `outer` applied after `inner` is the identity within the slack (both square, of one size).
bool undoes(const transforms::DenseMatrix& outer, const transforms::DenseMatrix& inner) {
    const std::size_t d = outer.rows;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t l = 0; l < d; ++l) {
            double sum = 0.0;
            for (std::size_t m = 0; m < d; ++m) sum += outer(i, m) * inner(m, l);
            if (!(std::fabs(sum - (i == l ? 1.0 : 0.0)) <= kInverseSlack)) return false;
        }
    return true;
}

// Eigenvalues are variances, so rounding is the only way below zero.
constexpr double kEigenvalueSlack = 1e-9;

// A fit refuses data whose factor variances overflow, and its eigenvectors have unit length. Its
// eigenvalues come in decreasing order and are variances: a constant variable gives 0, and a
// singular covariance at most rounding below it, relative to the largest.
void check_pca(const transforms::Pca& p) {
    if (!all_finite(p.eigenvalues) || !all_finite(p.components.data))
        refuse("a principal-component model needs finite eigenvalues and components");
    const std::vector<double>& lambda = p.eigenvalues;
    const bool decreasing = std::is_sorted(lambda.rbegin(), lambda.rend());
    if (!decreasing || (!lambda.empty() && !(lambda.back() >= -kEigenvalueSlack * std::max(lambda.front(), 0.0))))
        refuse("a principal-component model needs eigenvalues >= 0 in decreasing order");
    // Factors back to values and on to factors again: the eigenvectors are orthonormal, so this is
    // the identity whatever the scaling of the variables.
    if (!undoes(p.map.forward, p.map.inverse))
        refuse("a principal-component model needs an inverse map that undoes its forward map");
}

// The factors are whitened before their semivariogram is taken, so it is bounded.
void check_maf(const transforms::Maf& m) {
    if (!all_finite(m.gammas)) refuse("an autocorrelation-factor model needs finite gammas");
}

// A fitted direction is divided by its length; rounding leaves far less than this.
constexpr double kUnitLengthSlack = 1e-9;

double squared_norm(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x * x;
    return sum;
}

void check_ppmt(const transforms::Ppmt& p) {
    for (const auto& t : p.marginals) check_table_order(t);
    if (!all_finite(p.mean) || !all_finite(p.whiten.data) || !all_finite(p.dewhiten.data))
        refuse("a projection-pursuit model needs finite mean and whitening matrices");
    // Values to whitened rows and back again: the eigenvectors are orthonormal, so this is the
    // identity whatever the scales.
    if (!undoes(p.dewhiten, p.whiten))
        refuse("a projection-pursuit model needs a dewhitening that undoes its whitening");
    for (const auto& step : p.steps) {
        // A step maps projections through its table: both lists ascending, at least one entry.
        if (step.values.empty() || !all_finite(step.direction))
            refuse("every projection step needs a finite direction and at least one value");
        // A step moves a row along its direction by the change of its projection: only a unit
        // direction keeps the row's other components, and the inverse step, as they are.
        if (!(std::fabs(std::sqrt(squared_norm(step.direction)) - 1.0) <= kUnitLengthSlack))
            refuse("every projection step needs a direction of unit length");
        // Its values are projections of finite rows; an infinite end would map every value beyond it
        // to that infinity.
        if (!all_finite(step.values)) refuse("values must be finite");
        check_table_order({step.values, step.scores, {step.values.front(), step.values.back()}});
    }
}

void check_stepwise(const transforms::StepwiseConditional& s) {
    for (const auto& var : s.variables) {
        check_table_order(var.marginal);
        for (const auto& entry : var.conditional) check_table_order(entry.second);
    }
}

constexpr std::string_view kReferenceNames[] = {"KernelDensity", "GaussianMixture"};

void write_reference(const Reference& r, Writer& w) {
    w.begin_object();
    if (const auto* k = std::get_if<transforms::KernelDensity>(&r)) {
        w.key("KernelDensity");
        transforms::write_kernel_density(*k, w);
    } else {
        w.key("GaussianMixture");
        transforms::write_gaussian_mixture(std::get<transforms::GaussianMixture>(r), w);
    }
    w.end_object();
}

Reference read_reference(const Value& v) {
    const json::Variant variant = json::read_variant(v, kReferenceNames);
    if (variant.content == nullptr) throw json::invalid_type_text("unit variant", "newtype variant");
    if (variant.index == 0) {
        transforms::KernelDensity k = transforms::read_kernel_density(*variant.content);
        check_kernel_density(k);
        return k;
    }
    transforms::GaussianMixture m = transforms::read_gaussian_mixture(*variant.content);
    // The reference's quantiles are those of its one variable.
    if (m.means[0].size() != 1)
        throw TransformError::invalid_parameters("a reference mixture must have one variable, not " +
                                                 std::to_string(m.means[0].size()));
    check_mixture(m);
    return m;
}

}  // namespace

// NormalScore

void write_state(const NormalScoreValue& s, Writer& w) {
    w.begin_object();
    w.key("tails");
    if (s.tails)
        transforms::write_pair(*s.tails, w);
    else
        w.null();
    w.key("reference");
    if (s.reference)
        write_reference(*s.reference, w);
    else
        w.null();
    w.key("fitted");
    if (s.fitted)
        transforms::write_normal_score(*s.fitted, w);
    else
        w.null();
    write_unit(s.unit, w);
    w.end_object();
}

void read_state(const Value& v, NormalScoreValue& s) {
    Field fields[] = {
        {"tails",
         [&](const Value& x) {
             if (!x.is_null()) s.tails = transforms::read_float_pair(x);
         }},
        {"reference",
         [&](const Value& x) {
             if (!x.is_null()) s.reference = read_reference(x);
         },
         true},
        {"fitted",
         [&](const Value& x) {
             if (!x.is_null()) s.fitted = transforms::read_normal_score(x);
         },
         true},
        unit_field(s.unit)};
    json::read_record(v, state_shape("struct NormalScore"), fields);
    if (s.fitted) {
        check_table_order(s.fitted->table);
        // The score of every fitted sample is a normal quantile of a probability inside (0, 1).
        if (!all_finite(s.fitted->scores)) refuse("values must be finite");
    }
}

// HermiteAnamorphosis

void write_state(const HermiteValue& s, Writer& w) {
    w.begin_object();
    w.key("degree");
    w.unsigned_integer(s.degree);
    w.key("fitted");
    if (s.fitted)
        transforms::write_hermite(*s.fitted, w);
    else
        w.null();
    write_unit(s.unit, w);
    w.end_object();
}

void read_state(const Value& v, HermiteValue& s) {
    Field fields[] = {{"degree", [&](const Value& x) { s.degree = json::read_unsigned(x, "usize"); }},
                      {"fitted", [&](const Value& x) { s.fitted = transforms::read_optional_hermite(x); }, true},
                      unit_field(s.unit)};
    json::read_record(v, state_shape("struct Anamorphosis"), fields);
    if (s.fitted) check_restored(*s.fitted);
}

// BoxCox

void write_state(const BoxCoxValue& s, Writer& w) {
    w.begin_object();
    w.key("requested");
    write_optional_number(s.requested, w);
    w.key("lambda");
    write_optional_number(s.lambda, w);
    write_unit(s.unit, w);
    w.end_object();
}

void read_state(const Value& v, BoxCoxValue& s) {
    Field fields[] = {{"requested", [&](const Value& x) { s.requested = read_optional_number(x); }, true},
                      {"lambda", [&](const Value& x) { s.lambda = read_optional_number(x); }, true},
                      unit_field(s.unit)};
    json::read_record(v, state_shape("struct BoxCox"), fields);
    // The constructor's rule; a fitted power is whatever the fit chose.
    if (s.requested && !std::isfinite(*s.requested)) raise_invalid("lambda_ must be finite");
    if (s.lambda && !std::isfinite(*s.lambda)) raise_invalid("lambda_ must be finite");
}

// Declustering

void write_state(const DeclusteringValue& s, Writer& w) {
    w.begin_object();
    w.key("mean");
    w.number(s.mean);
    w.key("cell_size");
    w.number(s.cell_size);
    w.key("weights");
    transforms::write_number_list(s.weights, w);
    w.key("sizes");
    transforms::write_number_list(s.sizes, w);
    w.key("means");
    transforms::write_number_list(s.means, w);
    w.end_object();
}

void read_state(const Value& v, DeclusteringValue& s) {
    Field fields[] = {{"mean", [&](const Value& x) { s.mean = json::read_number(x); }},
                      {"cell_size", [&](const Value& x) { s.cell_size = json::read_number(x); }},
                      {"weights", [&](const Value& x) { s.weights = json::read_number_list(x); }},
                      {"sizes", [&](const Value& x) { s.sizes = json::read_number_list(x); }},
                      {"means", [&](const Value& x) { s.means = json::read_number_list(x); }}};
    json::read_record(v, state_shape("struct Declustering"), fields);
    // The mean and the scanned means are any number: the declustering functions weight finite values,
    // but the weighted sums of large ones overflow to an infinity, or to NaN where both signs do.
    check_weights(s.weights);
    // The sizes a scan tried passed the fit's checks of a cell size.
    if (!std::isfinite(s.cell_size)) refuse("cell_size must be finite");
    for (double size : s.sizes) transforms::check_cell_size(size);
    // A scan keeps one of the sizes it tried; a given size passed the same check. Polygon
    // declustering, which has no cells, records 0.
    if (!s.sizes.empty()) {
        if (std::find(s.sizes.begin(), s.sizes.end(), s.cell_size) == s.sizes.end())
            refuse("the cell size must be one of the scanned sizes");
    } else if (s.cell_size != 0.0) {
        transforms::check_cell_size(s.cell_size);
    }
}

// KernelDensity

void write_state(const KernelDensityValue& s, Writer& w) {
    w.begin_object();
    w.key("bandwidth");
    transforms::write_bandwidth(s.bandwidth, w);
    w.key("lower");
    write_optional_number(s.lower, w);
    w.key("upper");
    write_optional_number(s.upper, w);
    w.key("log");
    w.boolean(s.log);
    w.key("fitted");
    if (s.fitted)
        transforms::write_kernel_density(*s.fitted, w);
    else
        w.null();
    w.end_object();
}

void read_state(const Value& v, KernelDensityValue& s) {
    Field fields[] = {{"bandwidth", [&](const Value& x) { s.bandwidth = transforms::read_bandwidth(x); }},
                      {"lower", [&](const Value& x) { s.lower = read_optional_number(x); }, true},
                      {"upper", [&](const Value& x) { s.upper = read_optional_number(x); }, true},
                      {"log", [&](const Value& x) { s.log = json::read_bool(x); }},
                      {"fitted", [&](const Value& x) { s.fitted = transforms::read_optional_kernel_density(x); }, true}};
    json::read_record(v, state_shape("struct KernelDensity"), fields);
    if (s.bandwidth.kind == transforms::Bandwidth::Kind::Given && !(s.bandwidth.width > 0.0 && std::isfinite(s.bandwidth.width)))
        raise_invalid("bandwidth must be 'silverman', 'scott' or a positive width");
    if (s.fitted) {
        check_kernel_density(*s.fitted);
        if (s.fitted->log != s.log) refuse("the fitted density's log must match log");
    }
}

// GaussianMixture

void write_state(const GaussianMixtureValue& s, Writer& w) {
    w.begin_object();
    w.key("components");
    write_optional_unsigned(s.components, w);
    w.key("max_components");
    w.unsigned_integer(s.max_components);
    w.key("seed");
    w.unsigned_integer(s.seed);
    w.key("fitted");
    if (!s.fitted) {
        w.null();
    } else {
        w.begin_array();
        transforms::write_gaussian_mixture(s.fitted->model, w);
        w.begin_array();
        for (const auto& [count, bic] : s.fitted->bics) {
            w.begin_array();
            w.unsigned_integer(count);
            w.number(bic);
            w.end_array();
        }
        w.end_array();
        w.end_array();
    }
    w.end_object();
}

void read_state(const Value& v, GaussianMixtureValue& s) {
    auto read_fitted = [&](const Value& x) {
        if (x.is_null()) return;
        const auto& items = tuple2(x);
        transforms::MixtureChoice choice;
        choice.model = transforms::read_gaussian_mixture(items[0]);
        json::read_list(items[1], [&](const Value& pair) {
            const auto& p = tuple2(pair);
            const std::uint64_t count = json::read_unsigned(p[0], "usize");
            choice.bics.emplace_back(static_cast<std::size_t>(count), json::read_number(p[1]));
        });
        s.fitted = std::move(choice);
    };
    Field fields[] = {{"components", [&](const Value& x) { s.components = read_optional_unsigned(x); }, true},
                      {"max_components", [&](const Value& x) { s.max_components = json::read_unsigned(x, "usize"); }},
                      {"seed", [&](const Value& x) { s.seed = json::read_unsigned(x, "u64"); }},
                      {"fitted", read_fitted, true}};
    json::read_record(v, state_shape("struct GaussianMixture"), fields);
    if (s.fitted) {
        check_mixture(s.fitted->model);
        for (const auto& entry : s.fitted->bics)
            if (!std::isfinite(entry.second)) refuse("mixture BIC values must be finite");
    }
}

// PCA and MAF: `fitted` is [model, number of data columns].

void write_state(const PcaValue& s, Writer& w) {
    w.begin_object();
    w.key("standardize");
    w.boolean(s.standardize);
    w.key("fitted");
    if (!s.fitted) {
        w.null();
    } else {
        w.begin_array();
        transforms::write_pca(s.fitted->first, w);
        w.unsigned_integer(s.fitted->second);
        w.end_array();
    }
    write_unit(s.unit, w);
    w.end_object();
}

void read_state(const Value& v, PcaValue& s) {
    Field fields[] = {{"standardize", [&](const Value& x) { s.standardize = json::read_bool(x); }},
                      {"fitted",
                       [&](const Value& x) {
                           if (x.is_null()) return;
                           const auto& items = tuple2(x);
                           transforms::Pca p = transforms::read_pca(items[0]);
                           s.fitted.emplace(std::move(p), json::read_unsigned(items[1], "usize"));
                       },
                       true},
                      unit_field(s.unit)};
    json::read_record(v, state_shape("struct Pca"), fields);
    if (s.fitted) {
        check_linear(s.fitted->first.map, s.fitted->second);
        check_pca(s.fitted->first);
    }
}

void write_state(const MafValue& s, Writer& w) {
    w.begin_object();
    w.key("lag");
    w.number(s.lag);
    w.key("tolerance");
    write_optional_number(s.tolerance, w);
    w.key("fitted");
    if (!s.fitted) {
        w.null();
    } else {
        w.begin_array();
        transforms::write_maf(s.fitted->first, w);
        w.unsigned_integer(s.fitted->second);
        w.end_array();
    }
    write_unit(s.unit, w);
    w.end_object();
}

void read_state(const Value& v, MafValue& s) {
    Field fields[] = {{"lag", [&](const Value& x) { s.lag = json::read_number(x); }},
                      {"tolerance", [&](const Value& x) { s.tolerance = read_optional_number(x); }, true},
                      {"fitted",
                       [&](const Value& x) {
                           if (x.is_null()) return;
                           const auto& items = tuple2(x);
                           transforms::Maf m = transforms::read_maf(items[0]);
                           s.fitted.emplace(std::move(m), json::read_unsigned(items[1], "usize"));
                       },
                       true},
                      unit_field(s.unit)};
    json::read_record(v, state_shape("struct Maf"), fields);
    if (s.fitted) {
        check_linear(s.fitted->first.map, s.fitted->second);
        check_maf(s.fitted->first);
    }
}

// PPMT

void write_state(const PpmtValue& s, Writer& w) {
    w.begin_object();
    w.key("params");
    transforms::write_ppmt_params(s.params, w);
    w.key("fitted");
    if (s.fitted)
        transforms::write_ppmt(*s.fitted, w);
    else
        w.null();
    write_unit(s.unit, w);
    w.end_object();
}

void read_state(const Value& v, PpmtValue& s) {
    Field fields[] = {{"params", [&](const Value& x) { s.params = transforms::read_ppmt_params(x); }},
                      {"fitted",
                       [&](const Value& x) {
                           if (!x.is_null()) s.fitted = transforms::read_ppmt(x);
                       },
                       true},
                      unit_field(s.unit)};
    json::read_record(v, state_shape("struct Ppmt"), fields);
    if (s.fitted) check_ppmt(*s.fitted);
}

// GaussianImputer

void write_state(const ImputerValue& s, Writer& w) {
    w.begin_object();
    w.key("components");
    write_optional_unsigned(s.components, w);
    w.key("seed");
    w.unsigned_integer(s.seed);
    if (s.spatial) {
        w.key("spatial");
        variogram::serialize_variogram(*s.spatial, w);
    }
    w.key("neighbors");
    w.unsigned_integer(s.neighbors);
    if (s.coords) {
        w.key("coords");
        w.begin_array();
        for (const auto& p : *s.coords) {
            w.begin_array();
            for (double c : p) w.number(c);
            w.end_array();
        }
        w.end_array();
    }
    w.key("fitted");
    if (s.fitted)
        transforms::write_gaussian_imputer(*s.fitted, w);
    else
        w.null();
    w.end_object();
}

namespace {

Point3 read_coordinate(const Value& v) {
    constexpr std::string_view expected = "a tuple of size 3";
    if (!v.is_array()) throw json::invalid_type(v, expected);
    const std::size_t n = v.items().size();
    Point3 p{};
    for (std::size_t i = 0; i < n && i < 3; ++i) p[i] = json::read_number(v.items()[i]);
    if (n < 3) throw json::invalid_length(n, expected);
    if (n > 3) throw json::invalid_length(n, "fewer elements in array");
    return p;
}

}  // namespace

void read_state(const Value& v, ImputerValue& s) {
    s.components.reset();
    Field fields[] = {{"components", [&](const Value& x) { s.components = read_optional_unsigned(x); }, true},
                      {"seed", [&](const Value& x) { s.seed = json::read_unsigned(x, "u64"); }},
                      {"spatial",
                       [&](const Value& x) {
                           if (!x.is_null()) s.spatial = variogram::deserialize_variogram(x);
                       },
                       true},
                      {"neighbors", [&](const Value& x) { s.neighbors = json::read_unsigned(x, "usize"); }, true},
                      {"coords",
                       [&](const Value& x) {
                           if (!x.is_null()) s.coords = transforms::read_record_list<Point3>(x, read_coordinate);
                       },
                       true},
                      {"fitted",
                       [&](const Value& x) {
                           if (!x.is_null()) s.fitted = transforms::read_gaussian_imputer(x);
                       },
                       true}};
    json::read_record(v, state_shape("struct GaussianImputer"), fields);
    if (s.fitted) check_restored(*s.fitted);
    // `fit` keeps finite coordinates only.
    if (s.coords)
        for (const Point3& p : *s.coords)
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                raise_invalid("coordinates must be finite");
    // The constructor's rules for the options a later fit uses.
    if (s.spatial) check_stored_variogram(*s.spatial);
    if (s.neighbors == 0) raise_invalid("neighbors must be at least 1");
    if (s.spatial && !(s.spatial->has_finite_sill() && std::isfinite(s.spatial->total_sill()) && s.spatial->total_sill() > 0.0))
        raise_invalid("spatial needs a variogram with a finite, positive sill");
}

// StepwiseConditional

void write_state(const StepwiseValue& s, Writer& w) {
    w.begin_object();
    w.key("classes");
    w.unsigned_integer(s.classes);
    w.key("fitted");
    if (s.fitted)
        transforms::write_stepwise(*s.fitted, w);
    else
        w.null();
    write_unit(s.unit, w);
    w.end_object();
}

void read_state(const Value& v, StepwiseValue& s) {
    Field fields[] = {{"classes", [&](const Value& x) { s.classes = json::read_unsigned(x, "usize"); }},
                      {"fitted",
                       [&](const Value& x) {
                           if (!x.is_null()) s.fitted = transforms::read_stepwise(x);
                       },
                       true},
                      unit_field(s.unit)};
    json::read_record(v, state_shape("struct StepwiseConditional"), fields);
    if (s.fitted) check_stepwise(*s.fitted);
}

// Trend

void write_state(const transforms::TrendModel& s, Writer& w) { transforms::write_trend_model(s, w); }

void read_state(const Value& v, transforms::TrendModel& s) {
    s = transforms::read_trend_model(v);
    if (const auto* t = std::get_if<transforms::Trend>(&s)) {
        // Evaluation pairs the coefficients with the degree's basis and would drop any it lacks.
        if (t->degree > 2) refuse("degree must be 0, 1, or 2");
        const std::size_t terms = t->degree == 0 ? 1 : t->degree == 1 ? 4 : 10;
        if (t->coeffs.size() != terms)
            refuse("a degree-" + std::to_string(t->degree) + " trend needs " + std::to_string(terms) + " coefficients");
        // The fit's own check of its solve; here the stored numbers are at fault, not a fit.
        if (!all_finite(t->coeffs)) refuse("a trend needs finite coefficients");
        return;
    }
    const transforms::KernelTrend& k = std::get<transforms::KernelTrendModel>(s).kernel;
    const std::size_t n = k.locations.size();
    if (n == 0) throw TransformError::insufficient_data("no samples");
    if (k.values.size() != n || k.weights.size() != n) refuse("one row of values and one weight per sample");
    bool finite = true;
    for (const auto& row : k.values) finite = finite && row.size() == k.values[0].size() && all_finite(row);
    if (!finite) refuse("values must be finite, as many per sample");
    for (const auto& p : k.locations)
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])))
            raise_invalid("coordinates must be finite");
    check_weights(k.weights);
    bool widths = !k.bandwidths.empty() && std::isfinite(k.bandwidth) && k.bandwidth > 0.0;
    for (double h : k.bandwidths) widths = widths && std::isfinite(h) && h > 0.0;
    if (!widths) refuse("bandwidths must be positive");
    bool shape = true;
    for (double r : k.ratios) shape = shape && std::isfinite(r) && r > 0.0;
    for (double a : k.rotation) shape = shape && std::isfinite(a);
    if (!shape) refuse("ratios must be positive and angles finite");
    // Mean squared errors: values whose squares overflow make them infinite, or NaN, but never negative.
    for (double score : k.scores)
        if (score < 0.0) refuse("scores must not be negative");
}

// UniformConditioning

void write_state(const transforms::UniformConditioning& s, Writer& w) { transforms::write_uniform_conditioning(s, w); }

void read_state(const Value& v, transforms::UniformConditioning& s) {
    s = transforms::read_uniform_conditioning(v);
    transforms::check_uniform_conditioning(s);
    check_restored(s.point);
    check_restored(s.smu);
    if (s.panel) check_restored(*s.panel);
}

void check_restored(const transforms::HermiteAnamorphosis& h) {
    // Evaluation walks the coefficients of H_0 upward and bisects within [y_min, y_max].
    if (h.coefficients.empty() || !(h.y_min <= h.y_max))
        throw TransformError::invalid_parameters("an anamorphosis needs at least one coefficient and y_min ≤ y_max");
    if (!all_finite(h.coefficients) || !std::isfinite(h.y_min) || !std::isfinite(h.y_max) || !std::isfinite(h.z_min) ||
        !std::isfinite(h.z_max))
        refuse("an anamorphosis needs finite coefficients and ends");
}

void check_restored(const transforms::Decorrelation& d) {
    std::visit(
        [](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, transforms::Pca>) {
                check_linear(m.map);
                check_pca(m);
            } else if constexpr (std::is_same_v<M, transforms::Maf>) {
                check_linear(m.map);
                check_maf(m);
            } else if constexpr (std::is_same_v<M, transforms::StepwiseConditional>) {
                check_stepwise(m);
            } else {
                check_ppmt(m);
            }
        },
        d.model);
}

void check_restored(const transforms::GaussianImputer& g) {
    for (const auto& t : g.tables) check_table_order(t);
    check_mixture(g.mixture);
    if (g.spatial) check_stored_variogram(g.spatial->variogram);
    if (g.spatial && g.spatial->neighbors == 0) raise_invalid("neighbors must be at least 1");
}

}  // namespace orvanta::py::tf
