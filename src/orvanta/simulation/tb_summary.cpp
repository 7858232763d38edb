/*
 * Simulates conditioned turning-bands realizations a batch at a time and folds them into one
 * summary accumulator, so a batch's node values can be dropped before the next is drawn. Both
 * summary entry points run the same loop and differ in the callable that turns node values into
 * summary rows. The sizing functions belong before a run: they turn node counts and summary
 * options into bytes, and a budget into a batch size that can be passed on as `batch_size`. The
 * batch size affects memory, while realization indices still run from 0 to n - 1 in order.
 */
#include "orvanta/simulation/tb_summary.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

std::uint64_t realization_batch_size(const PreparedTurningBands& run, std::uint64_t nodes) {
    const unsigned __int128 count = static_cast<unsigned __int128>(nodes) + run.samples.size();
    // The 128-bit count keeps the sum and the product by 8 from wrapping. An empty run is given 8
    // bytes so that the division below has a nonzero divisor.
    const unsigned __int128 per = count == 0 ? 8 : count * 8;
    constexpr std::uint64_t budget = std::uint64_t{1} << 30;
    // Past this test one realization fits in 2^30 bytes, so the cast loses nothing and the
    // quotient is at least 1.
    if (per > budget) return 1;
    return std::min<std::uint64_t>(budget / static_cast<std::uint64_t>(per),
                                   std::max<std::uint64_t>(run.realizations(), 1));
}

std::uint64_t turning_bands_run_bytes(std::uint64_t nodes, std::uint64_t cutoffs, std::uint64_t batch,
                                      std::uint64_t kept) {
    // Each realization of a batch: its values at the nodes from every chunk and again joined in node
    // order, or joined and averaged into rows (at most one a node); the summary's mean, spread, and
    // count and sum above each cutoff, a row each, and the values it keeps.
    const unsigned __int128 t = nodes;
    const unsigned __int128 bytes = t * 16 * batch + t * 16 * (static_cast<unsigned __int128>(cutoffs) + 1) +
                                    t * 8 * static_cast<unsigned __int128>(kept);
    // The upper half shows whether the total exceeds 64 bits. UINT64_MAX then stands for it, so a
    // budget check sees a huge need and not the low bits.
    return bytes >> 64 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

std::uint64_t turning_bands_batch_in_memory(std::uint64_t nodes, const SummaryOptions& options, std::uint64_t n,
                                            std::uint64_t held, std::uint64_t budget) {
    // A bad option is refused as such, before the memory it would have taken.
    check_summary_options(options, n);
    // Quantiles and tolerances share one stored set of n values a node, so asking for both counts
    // it once. Kept realizations are added on top of it.
    std::uint64_t kept = options.quantiles.empty() && options.tolerances.empty() ? 0 : n;
    if (options.keep.kind == KeepSelection::Kind::All) kept += n;
    if (options.keep.kind == KeepSelection::Kind::Indices) kept += options.keep.indices.size();
    const auto need = [&](std::uint64_t b) {
        const std::uint64_t run = turning_bands_run_bytes(nodes, options.cutoffs.size(), b, kept);
        // Comparing with UINT64_MAX - held tests for overflow without performing the addition that
        // could wrap.
        return run > UINT64_MAX - held ? UINT64_MAX : run + held;
    };
    check_working_memory(need(1), "a turning-bands run of " + std::to_string(nodes) + " nodes",
                         static_cast<double>(budget));
    std::uint64_t batch = std::max<std::uint64_t>(n, 1);
    // A need up to kUncheckedMemoryBytes takes all n realizations at once, even under a smaller
    // budget.
    if (need(batch) <= core::kUncheckedMemoryBytes) return batch;
    // Each realization more at a time holds its values twice over the nodes.
    const double each = 16.0 * static_cast<double>(nodes);
    // The need grows linearly with the batch, so the budget left after one realization is divided
    // by the cost of each further one. With 10^6 nodes, nothing held and 70 MB, need(1) is 32 MB
    // and each is 16 MB: floor(38 / 16) + 1 = 3.
    const double fits = std::floor((static_cast<double>(budget) - static_cast<double>(need(1))) / each) + 1;
    return fits >= static_cast<double>(batch) ? batch : std::max<std::uint64_t>(saturating_u64(fits), 1);
}

namespace {

using Average = std::function<std::vector<double>(const std::vector<double>&)>;

ContinuousSummaryData summarize(std::uint64_t n, const SummaryOptions& options, std::uint64_t batch_size,
                                const TurningBandsSummaryInput& in, const Average& average) {
    if (n == 0) throw SimulationError::invalid_parameters("need at least one realization");
    SummaryAccumulator acc(n, options);
    const PreparedTurningBands& run = *in.run;
    const std::uint64_t b = std::max<std::uint64_t>(batch_size, 1);
    // Stepping by the smaller of b and what remains lands `first` exactly on n, and a huge b
    // cannot wrap it. With n = 9 and b = 7 the batches are [0, 7) and [7, 9).
    for (std::uint64_t first = 0; first < n; first += std::min(b, n - first)) {
        const std::uint64_t end = first + std::min(b, n - first);
        // The test is made for each batch, so asking for too many realizations fails on reaching
        // the batch that passes the prepared count, after earlier ones have been folded in.
        if (run.realizations() < end)
            throw SimulationError::invalid_parameters("no realizations " + std::to_string(first) + ".." +
                                                      std::to_string(end) + " among " +
                                                      std::to_string(run.realizations()));
        for (std::uint64_t r = first; r < end; ++r) {
            OptSpan<std::uint32_t> codes;
            if (!in.node_domains.empty())
                codes = std::span<const std::uint32_t>(in.node_domains[r % in.node_domains.size()]);
            // The whole batch is checked before condition_targets starts on it.
            check_realization_targets(run, r, in.nodes.size(), codes, in.node_trend);
        }
        const auto values =
            condition_targets(run, first, end - first, in.nodes, in.node_domains, in.node_trend);
        std::vector<std::vector<double>> rows;
        rows.reserve(values.size());
        // Node values and averaged rows are both alive until the batch ends, which is why the size
        // estimate charges two 8-byte values per node and realization.
        for (const auto& v : values) rows.push_back(average(v));
        // Averaging yields one row vector per realization, so a mismatch here means
        // condition_targets returned another number of realizations than it was asked for.
        if (rows.size() != end - first)
            throw SimulationError::invalid_parameters(std::to_string(rows.size()) + " realizations for " +
                                                      std::to_string(end - first) + " indices");
        // Rows enter in ascending realization index whatever the batch size, so floating-point
        // sums build up in the same order.
        for (auto& r : rows) acc.add_realization(std::move(r));
    }
    return std::move(acc).finish();
}

}  // namespace

ContinuousSummaryData turning_bands_simulate_summary(std::uint64_t n, const SummaryOptions& options,
                                                     std::uint64_t batch_size,
                                                     const TurningBandsSummaryInput& in,
                                                     const SummaryRowPlan& plan) {
    return summarize(n, options, batch_size, in,
                     [&](const std::vector<double>& v) { return average_summary_rows(plan, v); });
}

ContinuousSummaryData turning_bands_chunk_summary(std::uint64_t n, const SummaryOptions& options,
                                                  std::uint64_t batch_size,
                                                  const TurningBandsSummaryInput& in,
                                                  const std::optional<SummaryRows>& blocks) {
    return summarize(n, options, batch_size, in, [&](const std::vector<double>& v) {
        // Without blocks each node is its own summary row, in node order.
        return blocks ? average_to_summary_rows(*blocks, v) : v;
    });
}

std::vector<std::string> make_precision_column_names(std::span<const double> tolerances) {
    std::vector<std::string> out;
    for (double t : tolerances) out.push_back("precision_" + plain_number(t));
    return out;
}

std::vector<std::string> make_realization_column_names(std::span<const std::uint64_t> indices) {
    std::vector<std::string> out;
    for (std::uint64_t i : indices) out.push_back("realization_" + std::to_string(i));
    return out;
}

}  // namespace orvanta::simulation
