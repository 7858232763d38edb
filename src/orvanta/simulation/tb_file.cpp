/*
 * Simulates a block-model file chunk by chunk and writes a copy with summary columns, in two
 * passes over the input. The first pass reads geometry alone to find the box around the simulation
 * nodes, and one preparation for that box then serves the whole file. The second pass, on the
 * calling thread, turns each chunk into nodes, summarizes it and sends it through a channel to a
 * writer thread. Both passes must use the same metadata and discretization. Block-weighted sums
 * gather in the totals and become means only after the writer has been joined without an error.
 */
#include "orvanta/simulation/tb_file.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "orvanta/base/channel.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/estimation/summary_names.hpp"
#include "orvanta/io/block_file.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/tb_summary.hpp"

namespace orvanta::simulation {
namespace {

using core::BlockModel;
using variogram::Point3;

bool is_centroid(const std::array<std::uint64_t, 3>& d) { return d[0] == 1 && d[1] == 1 && d[2] == 1; }

// Runs a step of the file layers, their failures becoming the `File` error.
template <class F>
auto file_step(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const io::FileFormatError& e) {
        throw SimulationError::file(e);
    } catch (const core::CoreError& e) {
        // Wrapped as a FileFormatError first, so that callers see one error kind whichever layer
        // failed.
        throw SimulationError::file(io::FileFormatError(e));
    }
}

std::vector<Point3> to_points(const std::vector<core::Vec3>& v) { return {v.begin(), v.end()}; }

// The discretized chunk, or none at (1, 1, 1) where the nodes are the block centroids.
std::optional<BlockModel> discretized(const BlockModel& chunk, const std::array<std::uint64_t, 3>& d) {
    if (is_centroid(d)) return std::nullopt;
    return file_step([&] { return chunk.discretize(d); });
}

// Three chunks may be alive at once, each with its input and summary columns and its nodes; the first
// pass holds one chunk of `rows` blocks with its nodes.
void check_chunk_memory(const io::BlockFileMeta& meta, std::uint64_t chunk_rows, const TurningBandsFileRun& run) {
    const auto& o = run.summary;
    const auto& d = run.discretization;
    // Multiplied as doubles, because the product of three 64-bit counts could wrap round to a
    // small number and pass the check.
    const double nodes = static_cast<double>(d[0]) * static_cast<double>(d[1]) * static_cast<double>(d[2]);
    const double kept = o.keep.kind == KeepSelection::Kind::All       ? static_cast<double>(run.n)
                        : o.keep.kind == KeepSelection::Kind::Indices ? static_cast<double>(o.keep.indices.size())
                                                                      : 0.0;
    // Input columns, mean and variance, two per cutoff, one per quantile and the kept
    // realizations: 5 input columns with 2 cutoffs, 2 quantiles and 2 kept give 5 + 2 + 4 + 2 + 2
    // = 15.
    const double columns =
        static_cast<double>(meta.columns.size() + 2 + 2 * o.cutoffs.size() + o.quantiles.size()) + kept;
    // A node: its point, block row, weight and the discretized model's own row.
    const double per_node = 64;
    // With those 15 columns, chunks of 7 blocks and one node per block this is 3 * 7 * (8 * 15 +
    // 64) = 3864 bytes.
    const double second = 3 * static_cast<double>(std::min(chunk_rows, meta.rows)) * (8 * columns + per_node * nodes);
    // The first pass reads chunks of `run.rows`, not the smaller `chunk_rows` that quantiles may
    // impose, so it can be the larger of the two.
    const double first = static_cast<double>(std::min(run.rows, meta.rows)) * (48 + per_node * nodes);
    // The passes follow one another, so the larger need counts and not their sum.
    const double bytes = std::max(first, second);
    // Converting a double beyond the 64-bit range is undefined, so sizes from 1.8e19, just under
    // 2^64, saturate instead.
    check_working_memory(bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes),
                         "chunks of " + std::to_string(std::min(run.rows, meta.rows)) + " blocks");
}

columnar::ArrayPtr column_of(std::vector<double> v) { return columnar::make_float64_array(std::move(v)); }

// The chunk with the summary columns added in their written order.
BlockModel with_summary_columns(BlockModel chunk, ContinuousSummaryData&& s, const SummaryOptions& o) {
    // The order of this list is the order of new columns in the output; a name the chunk already
    // has is replaced in its old position.
    std::vector<std::pair<std::string, columnar::ArrayPtr>> cols;
    cols.emplace_back("mean", column_of(std::move(s.mean)));
    cols.emplace_back("variance", column_of(std::move(s.variance)));
    const auto p_names = estimation::p_above_column_names(o.cutoffs);
    const auto m_names = estimation::mean_above_column_names(o.cutoffs);
    for (std::size_t j = 0; j < o.cutoffs.size(); ++j) {
        cols.emplace_back(p_names[j], column_of(std::move(s.probability_above.at(j))));
        cols.emplace_back(m_names[j], column_of(std::move(s.mean_above.at(j))));
    }
    const auto q_names = estimation::quantile_column_names(o.quantiles);
    for (std::size_t j = 0; j < o.quantiles.size(); ++j)
        cols.emplace_back(q_names[j], column_of(std::move(s.quantile_values.at(j))));
    const auto r_names = make_realization_column_names(s.kept);
    for (std::size_t j = 0; j < s.kept.size(); ++j)
        cols.emplace_back(r_names[j], column_of(std::move(s.realizations.at(j))));
    return file_step([&] {
        for (auto& [name, column] : cols) chunk = chunk.with_column(name, std::move(column));
        return std::move(chunk);
    });
}

// Borrowed pointers to what stays constant over the second pass. The caller owns the objects and
// must keep them alive until the writer thread has been joined.
struct ChunkContext {
    const io::BlockFileMeta* meta = nullptr;
    std::uint64_t chunk_rows = 0;
    const TurningBandsFileRun* run = nullptr;
    const PreparedTurningBands* prepared = nullptr;
};

// Simulates and summarizes every chunk in file order and sends it to the writer; returns the number of
// blocks processed. Stops quietly when the writer has gone.
double simulate_chunks(const ChunkContext& ctx, ChannelSender<BlockModel>& sender, RealizationTotals& totals) {
    const TurningBandsFileRun& run = *ctx.run;
    // No column list is given, in contrast to the first pass, because the input's attributes are
    // carried over into the output.
    auto reader = file_step([&] { return io::BlockChunkReader::open(*ctx.meta, ctx.chunk_rows, std::nullopt); });
    double k = 0;
    for (;;) {
        std::optional<BlockModel> chunk = file_step([&] { return reader.next_chunk(); });
        if (!chunk) break;
        // File row of the chunk's first block. It indexes `domain_codes`, which cover the whole
        // file, whereas `block_rows` count from the start of the chunk.
        const auto first = static_cast<std::uint64_t>(k);
        ChunkNodes nodes = chunk_nodes(*chunk, run.discretization);
        std::vector<std::vector<std::uint32_t>> node_domains;
        if (run.domain_codes) {
            // The file may have grown since its metadata was read.
            if (first + chunk->row_count() > run.domain_codes->size())
                throw SimulationError::invalid_parameters("one domain per block");
            // The simulation wants a code per node, so each node takes that of its block: a node
            // of chunk row 2 in a chunk starting at row 7 takes code 9.
            std::vector<std::uint32_t> codes(nodes.nodes.size());
            for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = (*run.domain_codes)[first + nodes.block_rows[i]];
            node_domains.push_back(std::move(codes));
        }
        // Declared outside the branch because the input below keeps only a span over these values,
        // which must live until the summary is done.
        std::optional<std::vector<double>> node_trend;
        if (run.trend_column) {
            const std::vector<double> block_trend = block_trend_column(*chunk, *run.trend_column);
            node_trend.emplace(nodes.nodes.size());
            for (std::size_t i = 0; i < node_trend->size(); ++i) (*node_trend)[i] = block_trend[nodes.block_rows[i]];
        }
        const std::uint64_t batch = realization_batch_size(*ctx.prepared, nodes.nodes.size());
        TurningBandsSummaryInput in{ctx.prepared, nodes.nodes, node_domains, std::nullopt};
        if (node_trend) in.node_trend = std::span<const double>(*node_trend);
        ContinuousSummaryData summary = turning_bands_chunk_summary(run.n, run.summary, batch, in, nodes.blocks);

        // Read before the chunk is moved into the output below.
        const double blocks = static_cast<double>(chunk->row_count());
        k += blocks;
        // The summary gives means over this chunk, so they are weighted by its blocks. Chunks of 9
        // and 2 blocks with means 1 and 2 add up to 13, which the final division by 11 turns into
        // 1.18.
        for (std::size_t i = 0; i < totals.realization_mean.size(); ++i)
            totals.realization_mean[i] += summary.realization_mean.at(i) * blocks;
        for (std::size_t j = 0; j < totals.realization_above.size(); ++j)
            for (std::size_t i = 0; i < totals.realization_above[j].size(); ++i)
                totals.realization_above[j][i] += summary.realization_above.at(j).at(i) * blocks;

        BlockModel out = with_summary_columns(std::move(*chunk), std::move(summary), run.summary);
        if (!sender.send(std::move(out))) break;  // the writer failed; its error is reported
    }
    return k;
}

// Runs the chunks with the writer on its own thread, always joined. A simulation failure aborts the
// stream, so the writer leaves the file unfinished rather than completing a truncated one.
double simulate_blocks_with_writer_thread(io::BlockFileWriter writer, const ChunkContext& ctx,
                                          RealizationTotals& totals) {
    // Room for one waiting chunk. With one being simulated and one being written, this makes the
    // three that the memory check counts.
    auto [sender, receiver] = make_channel<BlockModel>(1);
    // The writer thread sets this and `writer_threw` by reference; they are read only after the
    // join, so they need no lock.
    std::optional<io::FileFormatError> write_error;
    bool writer_threw = false;
    std::thread thread;
    try {
        thread = std::thread([&write_error, &writer_threw, w = std::move(writer), r = std::move(receiver)]() mutable {
            // An exception leaving a thread's function would terminate the process, so it is
            // turned into a flag.
            try {
                write_error = io::write_block_chunk_from_thread(std::move(w), std::move(r));
            } catch (...) {
                writer_threw = true;
            }
        });
    } catch (const std::system_error&) {
        throw InternalFault("failed to spawn thread");
    }
    double k = 0;
    std::exception_ptr failure;
    // The failure is held back rather than thrown at once, because destroying a thread that is
    // still joinable terminates the process.
    try {
        k = simulate_chunks(ctx, sender, totals);
    } catch (...) {
        failure = std::current_exception();
    }
    // The stream has to end before the join, or this thread would wait for a writer that is itself
    // waiting for a chunk.
    if (failure) sender.abort();
    else sender.close();
    thread.join();
    if (writer_threw) throw InternalFault("the writer thread does not panic");
    // A simulation failure goes before a write error, since aborting the stream may itself make
    // the writer report one.
    if (failure) std::rethrow_exception(failure);
    if (write_error) throw SimulationError::file(*write_error);
    return k;
}

}  // namespace

bool output_is_input(const std::string& path, const std::string& out) {
    std::error_code ec;
    // An `out` that does not exist yet sets `ec`, and the result is false: a new file cannot be
    // the input.
    return std::filesystem::equivalent(path, out, ec) && !ec;
}

// Caps the rows of a chunk so that 8 bytes per block and realization stay within 2^30 bytes when
// quantiles are asked for. For 1000 realizations that is 2^30 / 8000 = 134217 rows.
std::uint64_t chunk_rows_for_quantiles(std::uint64_t rows, std::uint64_t n, std::size_t quantiles) {
    if (quantiles == 0) return rows;
    constexpr std::uint64_t budget = std::uint64_t{1} << 30;
    const std::uint64_t realizations = std::max<std::uint64_t>(n, 1);
    // The comparison comes first because 8 * realizations could overflow, even to a zero divisor;
    // the cap of 0 is raised to one row below.
    const std::uint64_t cap = realizations > budget / 8 ? 0 : budget / (8 * realizations);
    return std::max<std::uint64_t>(1, std::min(rows, cap));
}

// Lists the points to simulate for a chunk and the chunk row each belongs to. Without
// discretization node i is block i and `blocks` stays empty; otherwise the nodes are the centroids
// of the finer model and `blocks` tells the summary how to combine them by volume.
ChunkNodes chunk_nodes(const BlockModel& chunk, const std::array<std::uint64_t, 3>& discretization) {
    ChunkNodes out;
    const std::optional<BlockModel> fine = discretized(chunk, discretization);
    if (!fine) {
        out.nodes = to_points(chunk.centroids());
        out.block_rows.resize(out.nodes.size());
        for (std::size_t i = 0; i < out.block_rows.size(); ++i) out.block_rows[i] = i;
        return out;
    }
    const auto block = fine->attributes().column_by_name("block");
    // The finer model's "block" column holds the chunk row of each node's parent. It is read
    // through a raw pointer below, so its type has to be settled here.
    if (!block || block->type.id != columnar::TypeId::UInt64) throw InternalFault("discretize writes the block column");
    const std::uint64_t* rows = block->values<std::uint64_t>();
    out.block_rows.assign(rows, rows + block->length);
    out.nodes = to_points(fine->centroids());
    const std::vector<double> volumes = fine->volumes();
    out.blocks = block_summary_rows(out.nodes, std::span<const double>(volumes), chunk);
    return out;
}

// Returns the trend of the chunk's blocks as doubles, widening a float column. Callers spread the
// values to nodes through `block_rows`.
std::vector<double> block_trend_column(const BlockModel& chunk, const std::string& name) {
    const auto column = chunk.attributes().column_by_name(name);
    if (!column) throw SimulationError::invalid_parameters("no trend column " + name);
    const auto id = column->type.id;
    if (id != columnar::TypeId::Float64 && id != columnar::TypeId::Float32)
        throw SimulationError::invalid_parameters("trend column " + name + " must be float");
    // The result has no place for a null flag. The count covers this chunk only, so a null late in
    // the file fails after earlier chunks have gone to the writer.
    if (column->null_count > 0)
        throw SimulationError::invalid_parameters(
            "trend column " + name +
            " has nulls; fill them first (a kernel trend is null beyond four bandwidths of its data)");
    const auto n = static_cast<std::size_t>(column->length);
    if (id == columnar::TypeId::Float64) {
        const double* v = column->values<double>();
        return {v, v + n};
    }
    const float* v = column->values<float>();
    return {v, v + n};
}

RealizationTotals turning_bands_to_parquet(const TurningBandsFileRun& run) {
    // Both passes open the input through this one footer, so they agree on its rows and layout.
    const io::BlockFileMeta meta =
        run.meta ? *run.meta : file_step([&] { return io::BlockFileMeta::read(run.path); });
    // The output replaces `out` only at the end, but the input must not be the file being replaced.
    if (output_is_input(run.path, run.out))
        throw SimulationError::invalid_parameters("out must not be the input file");
    if (run.domain_codes && run.domain_codes->size() != meta.rows)
        throw SimulationError::invalid_parameters("one domain per block");
    // Only the name can be checked from the footer; type and nulls are checked chunk by chunk in
    // the second pass.
    if (run.trend_column &&
        std::find(meta.columns.begin(), meta.columns.end(), *run.trend_column) == meta.columns.end())
        throw SimulationError::invalid_parameters("no trend column " + *run.trend_column);
    check_summary_options(run.summary, run.n);
    if (!run.fitted.variogram) throw InternalFault("a fitted variogram");
    const std::uint64_t chunk_rows = chunk_rows_for_quantiles(run.rows, run.n, run.summary.quantiles.size());
    check_chunk_memory(meta, chunk_rows, run);
    // One list of n means and one per cutoff: 5 realizations with 2 cutoffs take 8 * 5 * 3 = 120
    // bytes.
    const double totals_bytes = 8.0 * static_cast<double>(run.n) * static_cast<double>(run.summary.cutoffs.size() + 1);
    check_working_memory(totals_bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(totals_bytes),
                         "totals of " + std::to_string(run.n) + " realizations");

    // First pass: the extent of every node of the file, from the block geometry alone.
    std::array<double, 6> box{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
    {
        auto reader = file_step([&] { return io::BlockChunkReader::open(meta, run.rows, std::vector<std::string>{}); });
        while (auto chunk = file_step([&] { return reader.next_chunk(); })) {
            // The box must enclose the nodes really simulated, which reach further than the
            // centroids: a block from 0 to 10 halved along x has nodes at 2.5 and 7.5, not 5.
            const std::optional<BlockModel> fine = discretized(*chunk, run.discretization);
            const auto b = bounding_box_of_points(to_points((fine ? *fine : *chunk).centroids()));
            for (int a = 0; a < 3; ++a) {
                box[a] = std::fmin(box[a], b[a]);
                box[a + 3] = std::fmax(box[a + 3], b[a + 3]);
            }
        }
    }
    const TurningBandsFitted& f = run.fitted;
    const PreparedTurningBands prepared = prepare_turning_bands(f.coords, f.grades, f.weights, f.holes, f.domains,
                                                                f.trend, f.classes, box, *f.variogram, f.params, run.n);

    // Created only after the checks and the preparation above, so that their failures never touch
    // the output.
    io::BlockFileWriter writer = file_step([&] {
        auto w = io::BlockFileWriter::create(run.out, meta.grid, meta.layout, meta.crs);
        w.set_length_unit(meta.length_unit);
        w.set_extra_metadata(run.extra_metadata);
        return w;
    });
    RealizationTotals totals;
    totals.realization_mean.assign(run.n, 0.0);
    totals.realization_above.assign(run.summary.cutoffs.size(), std::vector<double>(run.n, 0.0));
    // The context points at locals of this function, which is sound because the call joins the
    // writer before it returns or throws.
    const double k = simulate_blocks_with_writer_thread(std::move(writer), {&meta, chunk_rows, &run, &prepared}, totals);
    // Turns the block-weighted sums into means over the k blocks simulated.
    for (double& v : totals.realization_mean) v /= k;
    for (auto& list : totals.realization_above)
        for (double& v : list) v /= k;
    return totals;
}

}  // namespace orvanta::simulation
