/*
 * Converts the kriging variants, their summaries and the local anisotropy field between live
 * values and a stored form made of a JSON parameter object and named columns. On the way out,
 * serialize writes the parameters and fitted_columns gives the columns; an estimator without
 * samples gives none. On the way back, read_params has to run first, because read_fitted of
 * DisjunctiveKriging and Cokriging takes the anamorphosis or the variable count from the value it
 * fills. The check methods are meant for the assembled value and raise on the first rule it
 * breaks.
 */
#include "orvanta/py/estimation/variant_states.hpp"

#include <cmath>
#include <memory>
#include <unordered_map>

#include "orvanta/estimation/categorical.hpp"
#include "orvanta/estimation/disjunctive.hpp"
#include "orvanta/estimation/indicator.hpp"
#include "orvanta/estimation/persist/indicator_form.hpp"
#include "orvanta/estimation/persist/variant_form.hpp"
#include "orvanta/estimation/sample_table.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/estimation/estimator.hpp"
#include "orvanta/py/estimation/sample_table.hpp"
#include "orvanta/py/estimation/summary.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/transforms/restore_checks.hpp"
#include "orvanta/py/variogram/coregionalization.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::estim {

namespace persist = estimation::persist;

namespace {

// Absent weights pass. Present ones need finite, non-negative values with a positive sum: {0, 2.5}
// passes, while {0, 0} and an empty list both end with a sum of 0 and are refused.
void check_stored_weights(const std::optional<std::vector<double>>& weights) {
    if (!weights) return;
    double sum = 0;
    for (double w : *weights) {
        // Tested first because NaN < 0 is false: a NaN would get past the sign test, spoil the sum
        // and be reported as weights that are all 0.
        if (!std::isfinite(w)) raise_invalid("weights must be finite; drop missing values first");
        if (w < 0) raise_invalid("weights must be >= 0 and not all 0");
        sum += w;
    }
    if (!(sum > 0)) raise_invalid("weights must be >= 0 and not all 0");
}

// The empty list is refused before the loop, which would otherwise run zero times and accept it.
void check_plain_passes(const std::vector<estimation::Search>& passes, const char* caller) {
    if (passes.empty()) raise_invalid("search needs at least one Search");
    for (const estimation::Search& s : passes) check_stored_plain_search(s, caller);
}

void check_stored_variograms(const std::vector<variogram::Variogram>& variograms) {
    for (const variogram::Variogram& v : variograms) check_stored_variogram(v);
}

// The engine's readers look columns up by name through this; each column is copied once, on its
// first lookup.
estimation::ColumnLookup engine_lookup(const StateColumns& columns) {
    // The cache sits behind a shared pointer so that copies of the returned closure use the same
    // one. References to unordered_map elements survive rehashing, so a pointer handed out earlier
    // stays valid while later lookups add columns. The columns themselves are captured by
    // reference and must outlive the closure.
    auto cache = std::make_shared<std::unordered_map<std::string, estimation::FittedColumn>>();
    return [&columns, cache](const std::string& name) -> const estimation::FittedColumn* {
        if (auto hit = cache->find(name); hit != cache->end()) return &hit->second;
        auto it = columns.find(name);
        // A missing column is answered with nullptr and not cached, which leaves it to the reader
        // to decide whether the column was required.
        if (it == columns.end()) return nullptr;
        return &cache->emplace(name, estimation::FittedColumn{name, {it->second.begin(), it->second.end()}}).first->second;
    };
}

// Consumes the engine's columns: names are moved, values are converted element by element, and the
// order is kept.
FittedColumns from_engine_columns(std::vector<estimation::FittedColumn>&& columns) {
    FittedColumns out;
    out.reserve(columns.size());
    for (estimation::FittedColumn& c : columns) out.push_back(FittedColumn{std::move(c.name), StateColumn(c.values.begin(), c.values.end())});
    return out;
}

}  // namespace

// ---- DisjunctiveKriging ----

std::optional<FittedColumns> DisjunctiveKrigingState::fitted_columns(const Value& v) {
    // Before a fit there are no columns at all, which differs from a table of zero rows.
    if (!v.samples) return std::nullopt;
    return estim::build_sample_table(*v.samples);
}

void DisjunctiveKrigingState::serialize(const Value& v, json::Writer& w) {
    // The Gaussian values are left out here and in fitted_columns, since read_fitted derives them
    // again from the samples and the anamorphosis.
    const persist::DisjunctiveParams p{v.anamorphosis, v.variogram, v.search, v.order, v.unit};
    w.begin_object();
    persist::serialize_disjunctive_fields(p, w);
    w.end_object();
}

// Fills the parameters only; samples and gaussian are left for read_fitted. The anamorphosis is
// tested here and not in check, because read_fitted uses it before the value is complete.
DisjunctiveValue DisjunctiveKrigingState::read_params(const json::Value& object) {
    persist::DisjunctiveParams p = persist::deserialize_disjunctive(object);
    // A fitted anamorphosis has degree + 1 coefficients; the samples are transformed through it next.
    if (p.anamorphosis.coefficients.empty()) raise_invalid("the anamorphosis needs at least one coefficient");
    tf::check_restored(p.anamorphosis);
    DisjunctiveValue v;
    v.anamorphosis = std::move(p.anamorphosis);
    v.variogram = std::move(p.variogram);
    v.search = std::move(p.search);
    v.order = p.order;
    v.unit = std::move(p.unit);
    return v;
}

void DisjunctiveKrigingState::read_fitted(Value& v, const StateColumns& columns) {
    // Relies on v.anamorphosis as read_params left it. One call returns both the samples and their
    // Gaussian values, so the two are replaced together.
    auto [samples, gaussian] = estimation::read_fitted_columns_disjunctive_kriging(engine_lookup(columns), v.anamorphosis);
    v.samples = std::move(samples);
    v.gaussian = std::move(gaussian);
}

void DisjunctiveKrigingState::check(const Value& v) {
    check_stored_variogram(v.variogram);
    // Adds the rules particular to disjunctive kriging to the general variogram check on the line
    // before.
    estimation::check_disjunctive_variogram(v.variogram);
    check_stored_plain_search(v.search, "DisjunctiveKriging");
    if (v.samples) check_stored_samples(*v.samples);
}

// ---- Cokriging ----

std::optional<FittedColumns> CokrigingState::fitted_columns(const Value& v) {
    if (!v.samples) return std::nullopt;
    // The cosamples travel in the same columns as the samples, so the presence of samples alone
    // decides whether they are written.
    return from_engine_columns(estimation::fitted_columns_cokriging(*v.samples, v.cosamples));
}

void CokrigingState::serialize(const Value& v, json::Writer& w) {
    const persist::CokrigingParams p{v.model, v.search, v.kind, v.unit};
    w.begin_object();
    persist::serialize_cokriging_fields(p, w);
    w.end_object();
}

CokrigingValue CokrigingState::read_params(const json::Value& object) {
    persist::CokrigingParams p = persist::deserialize_cokriging(object);
    // Filled by position, so the order must follow the members of CokrigingValue; the last two
    // entries are the samples, absent until read_fitted, and the empty cosamples.
    return CokrigingValue{std::move(p.model), std::move(p.search), std::move(p.kind), std::move(p.unit),
                          std::nullopt, {}};
}

void CokrigingState::read_fitted(Value& v, const StateColumns& columns) {
    // The variable count comes from the stored model, so read_params must have filled v.model
    // before the columns are split into samples and cosamples.
    auto [samples, cosamples] = estimation::read_fitted_columns_cokriging(engine_lookup(columns), v.model.nvar());
    v.samples = std::move(samples);
    v.cosamples = std::move(cosamples);
}

void CokrigingState::check(const Value& v) {
    check_coregionalization(v.model);
    // The means held by the kind are tested against the model's variable count, so this follows
    // the check of the model itself.
    check_cokriging_means(v.kind, v.model.nvar());
    check_stored_plain_search(v.search, "Cokriging");
    if (v.samples) check_stored_samples(*v.samples);
}

// ---- MultipleIndicatorKriging ----

std::optional<FittedColumns> MultipleIndicatorKrigingState::fitted_columns(const Value& v) {
    // Decided by the samples alone: weights without samples are not written.
    if (!v.samples) return std::nullopt;
    return fitted_columns_multiple_indicator_kriging(v);
}

void MultipleIndicatorKrigingState::serialize(const Value& v, json::Writer& w) {
    // Only model, search and unit go into the JSON object; samples and weights belong to the
    // fitted columns.
    const persist::IndicatorKrigingParams p{v.model, v.search, v.unit};
    w.begin_object();
    persist::serialize_indicator_kriging_fields(p, w);
    w.end_object();
}

MultipleIndicatorValue MultipleIndicatorKrigingState::read_params(const json::Value& object) {
    persist::IndicatorKrigingParams p = persist::deserialize_indicator_kriging(object);
    MultipleIndicatorValue v;
    v.model = std::move(p.model);
    v.search = std::move(p.search);
    v.unit = std::move(p.unit);
    return v;
}

// Each variogram is tested on its own before the model as a whole. The sample check is skipped for
// an unfitted estimator, and absent weights pass.
void MultipleIndicatorKrigingState::check(const Value& v) {
    check_stored_variograms(v.model.variograms);
    estimation::validate_multiple_indicator(v.model);
    check_plain_passes(v.search, "MultipleIndicatorKriging");
    if (v.samples) check_stored_samples(*v.samples);
    check_stored_weights(v.weights);
}

// ---- MultigaussianKriging ----

std::optional<FittedColumns> MultigaussianKrigingState::fitted_columns(const Value& v) {
    if (!v.samples) return std::nullopt;
    return fitted_columns_multigaussian_kriging(v);
}

void MultigaussianKrigingState::serialize(const Value& v, json::Writer& w) {
    // Filled by position, so the order of model, search and unit must match the members of the
    // parameter struct.
    const persist::MultigaussianKrigingParams p{v.model, v.search, v.unit};
    w.begin_object();
    persist::serialize_multigaussian_kriging_fields(p, w);
    w.end_object();
}

MultigaussianValue MultigaussianKrigingState::read_params(const json::Value& object) {
    persist::MultigaussianKrigingParams p = persist::deserialize_multigaussian_kriging(object);
    MultigaussianValue v;
    v.model = std::move(p.model);
    v.search = std::move(p.search);
    v.unit = std::move(p.unit);
    return v;
}

// Runs the same sequence as the multiple-indicator check, except that this model holds a single
// variogram instead of a list.
void MultigaussianKrigingState::check(const Value& v) {
    check_stored_variogram(v.model.variogram);
    estimation::validate_multigaussian(v.model);
    check_plain_passes(v.search, "MultigaussianKriging");
    if (v.samples) check_stored_samples(*v.samples);
    check_stored_weights(v.weights);
}

// ---- CategoricalIndicatorKriging ----

std::optional<FittedColumns> CategoricalIndicatorKrigingState::fitted_columns(const Value& v) {
    if (!v.samples) return std::nullopt;
    return fitted_columns_categorical_indicator_kriging(v);
}

void CategoricalIndicatorKrigingState::serialize(const Value& v, json::Writer& w) {
    // The domain labels are stored with the parameters, while each sample carries only a numeric
    // code into them; check brings the two together.
    const persist::CategoricalKrigingParams p{v.model, v.search, v.scheme, v.domains};
    w.begin_object();
    persist::serialize_categorical_kriging_fields(p, w);
    w.end_object();
}

CategoricalIndicatorValue CategoricalIndicatorKrigingState::read_params(const json::Value& object) {
    persist::CategoricalKrigingParams p = persist::deserialize_categorical_kriging(object);
    CategoricalIndicatorValue v;
    v.model = std::move(p.model);
    v.search = std::move(p.search);
    v.scheme = std::move(p.scheme);
    v.domains = std::move(p.domains);
    return v;
}

// The model is validated before its category count is used to size anything, and the scheme and
// search are tested before the samples that depend on them.
void CategoricalIndicatorKrigingState::check(const Value& v) {
    check_stored_variograms(v.model.variograms);
    estimation::validate_categorical(v.model);
    // The category count is a stored number: the names and every probability column are sized by it.
    check_probability_memory(v.model.categories, 1);
    // The names getter and every prediction count categories by the scheme when there is one.
    if (v.scheme && v.scheme->names().size() != v.model.categories)
        raise_invalid("scheme needs one name per category");
    // Tested here because these passes are SearchRepr values, which check_plain_passes does not
    // take.
    if (v.search.empty()) raise_invalid("search needs at least one Search");
    for (const SearchRepr& r : v.search) {
        check_stored_search(r);
        // Only the search itself is handed on, with the other two parts of the representation
        // blank, so whatever r holds in them plays no role in this test.
        if (r.search.calibration)
            require_plain_search(SearchRepr{r.search, std::nullopt, std::nullopt}, "CategoricalIndicatorKriging");
    }
    if (v.samples) check_stored_samples(*v.samples);
    check_stored_weights(v.weights);
    if (!v.samples) return;
    // Without labels the limit is 0, so a sample with any domain code is refused. With three
    // labels, codes 0 to 2 pass and 3 is refused; samples without a domain are skipped.
    const std::size_t labels = v.domains ? v.domains->size() : 0;
    for (const estimation::SampleRecord& s : *v.samples)
        if (s.domain && *s.domain >= labels) raise_invalid("domain codes need their labels");
    // Run last, once the domain codes are known to have labels. The value is const and nothing is
    // kept from the call, so its only effect here is a possible refusal.
    resolve_fit_passes(v.search, v.domains);
}

// ---- IndicatorSummary ----

void IndicatorSummaryState::serialize(const Value& v, json::Writer& w) {
    // Only the lists and the unit are written here; the per-target values go through
    // fitted_columns.
    const persist::IndicatorSummaryMeta p{v.columns.thresholds, v.columns.cutoffs, v.columns.quantiles, v.unit};
    w.begin_object();
    persist::serialize_indicator_summary_fields(p, w);
    w.end_object();
}

IndicatorSummaryValue IndicatorSummaryState::read_params(const json::Value& object) {
    persist::IndicatorSummaryMeta p = persist::deserialize_indicator_summary(object);
    IndicatorSummaryValue v;
    estimation::IndicatorSummaryColumns& c = v.columns;
    // One (empty) column per listed value, as a summary of no targets has; the lists come from the
    // text itself, so their lengths are bounded by it.
    c.cdf.assign(p.thresholds.size(), {});
    // A cutoff owns two columns, one in each list. With 2 thresholds, 1 cutoff and 3 quantiles the
    // value starts with 2, 1, 1 and 3 empty columns.
    c.probability_above.assign(p.cutoffs.size(), {});
    c.mean_above.assign(p.cutoffs.size(), {});
    c.quantile_values.assign(p.quantiles.size(), {});
    // The lists are moved only after their lengths were used above, since a moved-from vector no
    // longer has a dependable size.
    c.thresholds = std::move(p.thresholds);
    c.cutoffs = std::move(p.cutoffs);
    c.quantiles = std::move(p.quantiles);
    v.unit = std::move(p.unit);
    return v;
}

// ---- CategoricalIndicatorSummary ----

void CategoricalIndicatorSummaryState::serialize(const Value& v, json::Writer& w) {
    // The category count is written from the length of the proportions, so the two agree in the
    // text; read_params refuses a text where they differ.
    const persist::CategoricalSummaryMeta p{v.result.proportions.size(), v.result.proportions, v.scheme};
    w.begin_object();
    persist::serialize_categorical_summary_fields(p, w);
    w.end_object();
}

CategoricalSummaryValue CategoricalIndicatorSummaryState::read_params(const json::Value& object) {
    persist::CategoricalSummaryMeta p = persist::deserialize_categorical_summary(object);
    // The category count is only declared; the proportions are what the columns are read by.
    if (p.categories != p.proportions.size()) raise_invalid("proportions need one value per category");
    // A scheme is optional, but one that is present must name every category: 4 proportions with 3
    // names are refused.
    if (p.scheme && p.scheme->names().size() != p.proportions.size())
        raise_invalid("scheme needs one name per category");
    CategoricalSummaryValue v;
    // One empty column per proportion, sized before the next line moves the proportions away.
    v.result.probabilities.assign(p.proportions.size(), {});
    v.result.proportions = std::move(p.proportions);
    v.scheme = std::move(p.scheme);
    return v;
}

// ---- LocalAnisotropy ----

std::optional<FittedColumns> LocalAnisotropyState::fitted_columns(const Value& v) {
    // There is no unfitted case for this type, so columns are returned even when the field has no
    // locations.
    return from_engine_columns(estimation::fitted_columns_local_anisotropy(v));
}

estimation::LocalAnisotropy LocalAnisotropyState::read_params(const json::Value& object) {
    return persist::deserialize_local_anisotropy_state(object);
}

void LocalAnisotropyState::read_fitted(Value& v, const StateColumns& columns) {
    // Replaces the whole value, including whatever read_params returned.
    v = estimation::read_fitted_columns_local_anisotropy(engine_lookup(columns));
}

void LocalAnisotropyState::check(const Value& v) {
    // The constructor takes finite coordinates only.
    for (const estimation::Point3& p : v.coords)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            raise_invalid("coordinates must be finite");
}

}  // namespace orvanta::py::estim
