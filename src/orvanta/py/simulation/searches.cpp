#include "orvanta/py/simulation/searches.hpp"

#include <string>

#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/estimation/domains.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py::sim {

namespace {

std::vector<estimation::Search> resolve_all(const std::vector<estimation::persist::SearchRepr>& passes,
                                            const std::vector<Label>* labels) {
    std::optional<std::vector<json::Value>> keys;
    if (labels) {
        keys.emplace();
        keys->reserve(labels->size());
        for (const Label& l : *labels) keys->push_back(estim::label_json(l));
    }
    std::vector<estimation::Search> out;
    out.reserve(passes.size());
    for (const auto& r : passes) out.push_back(estim::resolve_search_for_fit(r, keys ? &*keys : nullptr));
    return out;
}

}  // namespace

void refuse_calibrated_searches(const std::vector<estimation::persist::SearchRepr>& passes, const char* class_name) {
    for (const auto& r : passes)
        if (r.search.calibration)
            raise_invalid(std::string(class_name) +
                          " does not take target_slope or target_efficiency; they calibrate the ordinary, simple, "
                          "indicator, universal, external-drift and block kriging estimators");
}

std::vector<estimation::Search> resolve_passes(const std::vector<estimation::persist::SearchRepr>& passes,
                                               const std::optional<std::vector<Label>>& labels) {
    return resolve_all(passes, labels ? &*labels : nullptr);
}

PassCheck pass_check(const std::vector<estimation::persist::SearchRepr>& passes) {
    return [&passes](const std::vector<Label>* labels) { (void)resolve_all(passes, labels); };
}

}  // namespace orvanta::py::sim
