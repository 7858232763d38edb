#pragma once

// Turning-bands runs folded batch by batch into a summary, never holding all their realizations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/summary_rows.hpp"
#include "orvanta/simulation/tb_conditional.hpp"

namespace orvanta::simulation {

struct TurningBandsSummaryInput {
    const PreparedTurningBands* run = nullptr;
    std::span<const variogram::Point3> nodes;
    // Realization r uses list r mod (number of lists); none without domains.
    std::span<const std::vector<std::uint32_t>> node_domains;
    OptSpan<double> node_trend;
};

std::uint64_t realization_batch_size(const PreparedTurningBands& run, std::uint64_t nodes);

// Bytes a run over `nodes` targets at `cutoffs` cutoffs holds beside its inputs and bands, with `batch`
// realizations at a time and `kept` values a node held to the end (kept realizations, and every value
// when quantiles or tolerances are asked for).
std::uint64_t turning_bands_run_bytes(std::uint64_t nodes, std::uint64_t cutoffs, std::uint64_t batch,
                                      std::uint64_t kept = 0);
// Refuses what the summary refuses of `options` for `n` realizations, then, before any band is drawn, a
// run of which one realization at a time does not fit in `budget` bytes beside `held` bytes (its bands);
// otherwise the realizations it may take at a time: at most `n`, as many as the budget holds.
std::uint64_t turning_bands_batch_in_memory(std::uint64_t nodes, const SummaryOptions& options, std::uint64_t n,
                                            std::uint64_t held, std::uint64_t budget);

ContinuousSummaryData turning_bands_simulate_summary(std::uint64_t n, const SummaryOptions& options,
                                                     std::uint64_t batch_size,
                                                     const TurningBandsSummaryInput& in,
                                                     const SummaryRowPlan& plan);
ContinuousSummaryData turning_bands_chunk_summary(std::uint64_t n, const SummaryOptions& options,
                                                  std::uint64_t batch_size,
                                                  const TurningBandsSummaryInput& in,
                                                  const std::optional<SummaryRows>& blocks);

std::vector<std::string> make_precision_column_names(std::span<const double> tolerances);
std::vector<std::string> make_realization_column_names(std::span<const std::uint64_t> indices);

}  // namespace orvanta::simulation
