#include "orvanta/simulation/sis_run.hpp"

#include <algorithm>

#include "orvanta/simulation/draws.hpp"

namespace orvanta::simulation {

CategoricalSummaryData run_categorical_simulation_sis(const SisInputs& inputs, const SummaryRows* rows,
                                                      std::uint64_t n, const KeepSelection& keep) {
    const std::uint64_t k = inputs.k;
    const std::uint64_t at_once = std::min(n, summary_batch_size());
    return run_categorical_summary(n, k, keep, [&](std::uint64_t r) {
        SisInputs one = inputs;
        one.seed = realization_seed(inputs.seed, r);
        one.at_once = at_once;
        std::vector<std::uint64_t> codes = simulate_sis(one);
        if (rows != nullptr) return majority_category_per_row(*rows, codes, k);
        return codes;
    });
}

}  // namespace orvanta::simulation
