#pragma once

#include <optional>
#include <vector>

#include "orvanta/estimation/batch.hpp"
#include "orvanta/estimation/persist/method_form.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py::estim {

// The value of an `_Estimator`: its parameters and, once fitted, the kept samples.
struct EstimatorValue {
    estimation::persist::EstimatorParams params;
    std::optional<estimation::SampleRecords> samples;
};

struct EstimatorClass : NativeClass<EstimatorClass, EstimatorValue, true> {
    static constexpr const char* name = "_Estimator";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// The fifteen diagnostics columns of a batch, in their fixed order.
struct DiagnosticsColumns {
    static constexpr std::size_t kCount = 15;
    static const char* const kNames[kCount];
    std::vector<double> columns[kCount];

    // `n` rows of NaN, an unestimated target's row.
    explicit DiagnosticsColumns(std::size_t n);
    // Fills row i from its target's record; `domain` is the target's code when the targets have domains.
    void set(std::size_t i, const estimation::TargetResult& record, const std::vector<estimation::Search>& passes,
             const std::optional<std::optional<std::uint32_t>>& domain);
};

// Fitted domain labels as stored; the passes with soft boundaries turned into the fit's codes; the
// domain code of each target (absent for a label not seen at fit), or nothing without labels.
std::vector<json::Value> domain_labels_json(const std::vector<Label>& labels);
std::vector<estimation::Search> resolve_fit_passes(const std::vector<estimation::persist::SearchRepr>& passes,
                                                   const std::optional<std::vector<json::Value>>& domains);
std::optional<std::vector<std::optional<std::uint32_t>>> match_target_domains(
    PyObject* labels, const std::optional<std::vector<json::Value>>& fitted, std::size_t n, const char* method);

// The targets as the engine reads them: a BlockModel's centres worked out a chunk at a time (a list
// of them would be three times the estimates), anything else read whole into `list`.
estimation::TargetPoints target_points(PyObject* targets, Points& list);
// Refuses, before any target is estimated, a prediction at `targets` targets whose results and entries
// of the run, `bytes_each` a target, do not fit in the free memory left beside the targets read.
void check_prediction_memory(std::uint64_t targets, double bytes_each);

}  // namespace orvanta::py::estim
