#include "orvanta/simulation/sgs_summary.hpp"

#include <algorithm>

#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/sgs.hpp"
#include "orvanta/simulation/shared_path.hpp"
#include "orvanta/simulation/summary_runs.hpp"

namespace orvanta::simulation {

namespace {

template <class T>
OptSpan<T> row_of(std::span<const std::vector<T>> rows, std::uint64_t k) {
    if (rows.empty()) return std::nullopt;
    return std::span<const T>(rows[k % rows.size()]);
}

std::vector<double> to_rows(const SgsRunInputs& in, std::vector<double> values) {
    return in.rows ? average_summary_rows(*in.rows, values) : values;
}

}  // namespace

ContinuousSummaryData run_sgs_random_path(const SgsRunInputs& in, std::uint64_t n, SummaryOptions options) {
    const std::uint64_t workers = summary_batch_size();
    const auto inputs_of = [&](std::uint64_t k) {
        RandomPathInputs r;
        r.memory_checked = true;
        r.coords = in.coords;
        r.grades = in.grades;
        r.weights = in.weights;
        r.holes = in.holes;
        r.domains = in.domains;
        r.trend = in.trend;
        r.classes = in.classes;
        r.nodes = in.nodes;
        r.node_domains = row_of(in.node_domains, k);
        r.node_trend = in.node_trend;
        r.field = in.field;
        r.variogram = in.variogram;
        r.searches = in.passes;
        r.seed = realization_seed(in.seed, k);
        return r;
    };
    // The realizations side by side are checked together, once, before any starts, and after what the
    // first of them would refuse of its inputs: checked one by one, each would find the memory its
    // siblings already hold, and refuse late.
    const auto before_start = [&] {
        static_cast<void>(validate_random_path_inputs(inputs_of(0)));
        const bool secondary = !in.secondary_rows.empty() && in.secondary;
        check_random_path_memory(in.nodes.size(), in.passes.size(), secondary ? sizeof(double) : 0,
                                 std::min(n, workers));
    };
    return run_continuous_summary(n, std::move(options), [&](std::uint64_t k) {
        RandomPathInputs r = inputs_of(k);
        // A batch of realizations that fills every worker leaves none to krige a path's nodes in
        // parallel: its realizations visit their nodes one at a time, without the chunks' stale tests.
        // Any chunk size gives the same realization.
        if (n - (k - k % workers) >= workers) r.chunk_limit = 1;
        if (const auto secondary = row_of(in.secondary_rows, k); secondary && in.secondary)
            return to_rows(in, simulate_sgs_random_path_collocated(r, *in.secondary, *secondary));
        return to_rows(in, simulate_sgs_random_path(r));
    }, before_start);
}

ContinuousSummaryData run_sgs_shared_batches(const SgsRunInputs& in, std::uint64_t n, std::uint64_t batch,
                                             SummaryOptions options) {
    if (n == 0) throw SimulationError::invalid_parameters("need at least one realization");
    SummaryAccumulator acc(n, std::move(options));
    batch = std::clamp<std::uint64_t>(batch, 1, n);
    SharedPathInputs s;
    s.coords = in.coords;
    s.grades = in.grades;
    s.weights = in.weights;
    s.holes = in.holes;
    s.domains = in.domains;
    s.trend = in.trend;
    s.classes = in.classes;
    s.lattice = in.lattice;
    // Simulated domains take the random path, so one row at most serves the whole run.
    s.node_domains = row_of(in.node_domains, 0);
    s.node_trend = in.node_trend;
    s.secondary_rows = in.secondary_rows;
    s.correlation = in.secondary ? in.secondary->correlation : 0.0;
    s.passes = in.passes;
    s.variogram = in.variogram;
    s.seed = in.seed;
    for (std::uint64_t first = 0; first < n; first += std::min(batch, n - first)) {
        s.start = first;
        s.end = first + std::min(batch, n - first);
        const SharedPathBatch b = simulate_sgs_shared_path(s);
        for (std::uint64_t j = 0; j < b.batch; ++j) acc.add_realization(to_rows(in, shared_path_realization(b, j)));
    }
    return std::move(acc).finish();
}

}  // namespace orvanta::simulation
