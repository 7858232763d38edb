/*
 * Turns fitted kriging values into named float columns plus JSON parameters, and back. On writing,
 * `serialize` emits the parameters and the column functions lay out the samples. On reading, the
 * parameters must be restored first, because the estimator's drift columns are looked up through
 * the method stored in them; the samples are attached afterwards and `check` can then run over the
 * whole value.
 */
#include "orvanta/py/estimation/states.hpp"

#include "orvanta/py/estimation/sample_table.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::estim {

namespace persist = estimation::persist;

std::optional<FittedColumns> fitted_columns_estimator(const EstimatorValue& v) {
    if (!v.samples) return std::nullopt;
    FittedColumns out = build_sample_table(*v.samples);
    // Position alone names a drift column: two variables give "drift_0" and "drift_1".
    // `read_fitted_columns_estimator` rebuilds the same names, so the two must change together.
    for (std::size_t i = 0; i < v.params.drift_data.size(); ++i) {
        FittedColumn c{"drift_" + std::to_string(i), {}};
        c.values.assign(v.params.drift_data[i].begin(), v.params.drift_data[i].end());
        out.push_back(std::move(c));
    }
    return out;
}

void EstimatorState::serialize(const Value& v, json::Writer& w) {
    w.begin_object();
    persist::serialize_estimator_fields(v.params, w);
    w.end_object();
}

// The value comes back without samples, which is the unfitted state; `read_fitted` fills them in.
EstimatorValue EstimatorState::read_params(const json::Value& object) {
    return EstimatorValue{persist::deserialize_estimator(object), std::nullopt};
}

SampleTableFacts read_fitted_columns_estimator(EstimatorValue& v, const StateColumns& columns,
                                               estimation::SampleRecords* prepared) {
    SampleTableFacts facts;
    estimation::SampleRecords samples = read_sample_table(columns, &facts, prepared);
    // `v.params` must already hold the stored method, as its drift count decides how many columns
    // are requested.
    if (v.params.method.tag == persist::Method::Tag::ExternalDrift)
        v.params.drift_data = read_stored_float_columns(columns, [&] {
            std::vector<std::string> names;
            for (std::size_t i = 0; i < v.params.method.drift.size(); ++i) names.push_back("drift_" + std::to_string(i));
            return names;
        }());
    // Assigned last, so an exception while reading the drift columns leaves `v.samples` untouched.
    v.samples = std::move(samples);
    return facts;
}

std::optional<FittedColumns> DualKrigingState::fitted_columns(const Value& v) {
    if (!v.samples) return std::nullopt;
    return build_sample_table(*v.samples);
}

void DualKrigingState::serialize(const Value& v, json::Writer& w) {
    w.begin_object();
    persist::serialize_dual_fields(v.params, w);
    w.end_object();
}

DualValue DualKrigingState::read_params(const json::Value& object) {
    return DualValue{persist::deserialize_dual(object), std::nullopt};
}

SampleTableFacts DualKrigingState::read_fitted(Value& v, const StateColumns& columns, Prepared* prepared) {
    SampleTableFacts facts;
    v.samples = read_sample_table(columns, &facts, prepared);
    return facts;
}

// The variogram is checked even for an unfitted value. Null `facts` means nothing is known about
// the samples, so they get the full check.
void DualKrigingState::check(const Value& v, const ReadFacts* facts) {
    check_stored_variogram(v.params.variogram);
    if (!v.samples) return;
    // Samples known to pass as read need no other pass over them.
    if (facts && facts->samples_pass_fit()) return;
    check_stored_samples(*v.samples);
}

}  // namespace orvanta::py::estim
