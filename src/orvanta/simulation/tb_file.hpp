#pragma once

// Turning-bands realizations summarized block by block over a block-model file too large for memory:
// chunks are read, simulated with one run prepared for the whole file, and handed to a writer thread
// that appends them to a new block-model file while the next chunk is simulated.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/io/block_file.hpp"
#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/summary_rows.hpp"
#include "orvanta/simulation/tb_conditional.hpp"

namespace orvanta::core {
class BlockModel;
}

namespace orvanta::simulation {

// The conditioning data and fitted parameters handed to `prepare_turning_bands`.
struct TurningBandsFitted {
    std::span<const variogram::Point3> coords;
    std::span<const double> grades;
    OptSpan<double> weights;
    OptSpan<std::uint32_t> holes;
    OptSpan<std::uint32_t> domains;
    OptSpan<double> trend;
    std::uint64_t classes = 10;
    const variogram::Variogram* variogram = nullptr;
    TurningBandsParams params;
};

struct TurningBandsFileRun {
    std::string path;
    std::string out;
    TurningBandsFitted fitted;
    std::uint64_t n = 0;
    // One code per block of the input, in file order.
    std::optional<std::vector<std::uint32_t>> domain_codes;
    std::optional<std::string> trend_column;
    std::array<std::uint64_t, 3> discretization{1, 1, 1};
    std::uint64_t rows = 1000000;
    SummaryOptions summary;
    // (column, unit) pairs the writer applies to the columns present.
    std::vector<std::pair<std::string, std::string>> extra_metadata;
    // The input's footer, when the caller read it already (for the domain codes): the run then reads
    // the blocks of that file only, as it then was.
    std::optional<io::BlockFileMeta> meta;
};

struct RealizationTotals {
    std::vector<double> realization_mean;                 // n values
    std::vector<std::vector<double>> realization_above;  // one list of n per cutoff
};

// Throws SimulationError; a failure leaves no output file.
RealizationTotals turning_bands_to_parquet(const TurningBandsFileRun& run);

// Whether `out` names the file `path` (through links too): the second pass reads the input while the
// output is written.
bool output_is_input(const std::string& path, const std::string& out);

struct ChunkNodes {
    std::vector<variogram::Point3> nodes;
    std::vector<std::uint64_t> block_rows;  // the chunk row of each node
    std::optional<SummaryRows> blocks;      // none when every block is its own node
};

ChunkNodes chunk_nodes(const core::BlockModel& chunk, const std::array<std::uint64_t, 3>& discretization);
std::vector<double> block_trend_column(const core::BlockModel& chunk, const std::string& name);
std::uint64_t chunk_rows_for_quantiles(std::uint64_t rows, std::uint64_t n, std::size_t quantiles);

}  // namespace orvanta::simulation
