#include "orvanta/simulation/sis_run.hpp"

#include <algorithm>

#include "orvanta/simulation/draws.hpp"

namespace orvanta::simulation {

CategoricalSummaryData run_categorical_simulation_sis(const SisInputs& inputs, const SummaryRows* rows,
                                                      std::uint64_t n, const KeepSelection& keep) {
    const std::uint64_t k = inputs.k;
    // The realizations running side by side are checked together, once, before any starts: checked
    // one by one, each would find the memory its siblings already hold, and refuse late. The run's own
    // refusals (no category, a kept index out of range, no realization, inputs any realization
    // would refuse) come first, as they would.
    if (k > 0 && n > 0) {
        validate_keep_indices(keep, n);
        validate_sis_inputs(inputs);
        const bool local = inputs.data_proportions.has_value() || inputs.node_proportions.has_value();
        check_sis_memory(inputs.nodes.size(), k, local, std::min(n, summary_batch_size()));
    }
    return run_categorical_summary(n, k, keep, [&](std::uint64_t r) {
        SisInputs one = inputs;
        one.seed = realization_seed(inputs.seed, r);
        one.memory_checked = true;
        std::vector<std::uint64_t> codes = simulate_sis(one);
        if (rows != nullptr) return majority_category_per_row(*rows, codes, k);
        return codes;
    });
}

}  // namespace orvanta::simulation
