/*
 * Writes record batches to Parquet files and reads whole files back as one batch. On the way out a
 * batch is checked against the file's schema, cut into row groups, and each leaf column of each
 * group becomes one task of a TBB pipeline: tasks are numbered in order, encoded in parallel, then
 * appended in order by a single stage. Because only that last stage appends, the order of chunks
 * in the file does not depend on the number of workers. A writer must be created first and closed
 * last; after close() it refuses any further write. Reading opens the footer, reports its counts
 * if asked, then decodes all columns.
 */
#include "orvanta/io/parquet_table.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/parquet/reader.hpp"
#include "orvanta/io/parquet/writer.hpp"

namespace orvanta::io {
namespace {

using namespace orvanta::columnar;

// Returns one entry per leaf in the order of the schema's roots, since the file writer numbers
// leaves rather than fields. All leaves under one root get the same options, so the order in which
// the stack visits them does not matter. A nested root with two leaves adds two default entries.
std::vector<parquet::LeafOptions> leaf_options(const Schema& schema) {
    const auto tree = parquet::schema_for_write(schema);
    std::vector<parquet::LeafOptions> out;
    for (std::size_t r = 0; r < tree.roots.size(); ++r) {
        const auto& root = tree.roots[r];
        std::vector<const parquet::Node*> stack{&root};
        std::size_t leaves = 0;
        while (!stack.empty()) {
            const auto* n = stack.back();
            stack.pop_back();
            if (n->kind == parquet::Node::Kind::Leaf) ++leaves;
            for (const auto& c : n->children) stack.push_back(&c);
        }
        parquet::LeafOptions o;
        if (root.kind == parquet::Node::Kind::Leaf) {
            // Root r and field r are taken to be the same column, so the write tree must keep the
            // order of the schema's fields. Floats are tested before the name: a Float64 column
            // called `__orvanta_index` still gets ByteStreamSplit.
            const TypeId id = schema.fields[r].type.id;
            if (id == TypeId::Float32 || id == TypeId::Float64) {
                o.encoding = parquet::Encoding::ByteStreamSplit;
            } else if (schema.fields[r].name == "__orvanta_index") {
                o.encoding = parquet::Encoding::DeltaBinaryPacked;
            } else {
                o.dictionary = true;
            }
        }
        // Pushing per leaf keeps later columns aligned: a single entry for a nested root would
        // shift the options of every column after it.
        for (std::size_t k = 0; k < leaves; ++k) out.push_back(o);
    }
    return out;
}

// Runs a Parquet-library step, turning its failures into file errors of the given kind.
template <class F>
auto as_file_error(FileFormatError::Kind kind, F&& f) -> decltype(f()) {
    try {
        // Errors that already are file errors keep their own kind. Exceptions of other types, such
        // as std::bad_alloc or InternalFault, are not caught here and reach the caller as they
        // are.
        return f();
    } catch (const FileFormatError&) {
        throw;
    } catch (const parquet::ParquetError& e) {
        throw FileFormatError::of_kind(kind, e.display());
    } catch (const ArrowError& e) {
        throw FileFormatError::of_kind(kind, e.display());
    }
}

}  // namespace

// The moves and the destructor are defined here because the header only forward-declares
// parquet::FileWriter, and std::unique_ptr needs the complete type to delete it.
ParquetTableWriter::ParquetTableWriter(ParquetTableWriter&&) noexcept = default;
ParquetTableWriter& ParquetTableWriter::operator=(ParquetTableWriter&&) noexcept = default;
ParquetTableWriter::~ParquetTableWriter() = default;

ParquetTableWriter ParquetTableWriter::create(OutputFile file, SchemaPtr schema, std::int64_t row_group_rows) {
    ParquetTableWriter w;
    w.schema_ = schema;
    // The group size is later used as a divisor, so zero and negative requests become groups of
    // one row.
    w.rows_per_group_ = row_group_rows <= 0 ? 1 : row_group_rows;
    as_file_error(FileFormatError::Kind::Parquet, [&] {
        w.writer_ = std::make_unique<parquet::FileWriter>(std::move(file), schema, leaf_options(*schema));
    });
    return w;
}

void ParquetTableWriter::write_batch(const RecordBatch& batch) { write_batches({&batch, 1}); }

void ParquetTableWriter::write_batches(std::span<const RecordBatch> parts) {
    // The pointer is null after close() and also in a writer that has been moved from.
    if (!writer_) throw InternalFault("a Parquet writer after close");
    std::int64_t n = 0;
    for (const auto& batch : parts) n += batch.num_rows();
    const std::int64_t r = rows_per_group_;
    // Rounds up without adding r to n, which could overflow. With r = 100, 2500 rows give 2499 /
    // 100 + 1 = 25 groups and 2501 give 26. No rows give no groups, so an empty batch appends
    // nothing.
    const std::int64_t groups = n == 0 ? 0 : (n - 1) / r + 1;
    const std::size_t leaves = writer_->leaf_count();
    // All parts are checked before this call appends its first chunk, so a mismatch in the last
    // part leaves none of the earlier parts' rows behind. Columns are compared by position and
    // type; a differing column name is accepted.
    for (const auto& batch : parts) {
        if (batch.num_columns() != schema_->fields.size())
            throw FileFormatError::of_kind(FileFormatError::Kind::Parquet, "Parquet error: batch columns differ from the file schema");
        for (std::size_t i = 0; i < batch.num_columns(); ++i)
            if (!(batch.column(i)->type == schema_->fields[i].type))
                throw FileFormatError::of_kind(FileFormatError::Kind::Parquet,
                                               "Parquet error: column " + schema_->fields[i].name + " has type " +
                                                   batch.column(i)->type.to_string() + ", the file holds " +
                                                   schema_->fields[i].type.to_string());
    }
    // A required column stores no nulls: they would come back as whatever values lay under them.
    for (std::size_t i = 0; i < schema_->fields.size(); ++i)
        for (const auto& batch : parts)
            if (!schema_->fields[i].nullable && batch.column(i)->null_count > 0)
                throw FileFormatError::of_kind(FileFormatError::Kind::Parquet,
                                               "Parquet error: column " + schema_->fields[i].name +
                                                   " holds nulls, the file's column does not take them");
    // Every group holds r rows except perhaps the last. For n = 1003 and r = 125, group 8 holds
    // min(1003, 1125) - 1000 = 3 rows.
    auto group_rows = [&](std::int64_t g) { return std::min(n, (g + 1) * r) - g * r; };
    // Without leaves the pipeline below would have no tasks, and the row counts would be lost. The
    // groups are therefore appended with their counts and no chunks.
    if (leaves == 0) {
        for (std::int64_t g = 0; g < groups; ++g)
            as_file_error(FileFormatError::Kind::Parquet, [&] { writer_->append_row_group(group_rows(g), {}); });
        return;
    }
    // Rows [start, start + length) of column `c` of the parts taken as one table: the slices of the
    // parts that hold them.
    std::vector<std::int64_t> part_start(parts.size() + 1, 0);
    for (std::size_t k = 0; k < parts.size(); ++k) part_start[k + 1] = part_start[k] + parts[k].num_rows();
    auto rows_of = [&](std::size_t c, std::int64_t start, std::int64_t length) {
        std::vector<ArrayPtr> pieces;
        // Finds the last part that begins at or before `start`, which steps over empty parts. With
        // parts of 2, 0 and 3 rows, part_start is {0, 2, 2, 5}; for start = 2 upper_bound gives
        // index 3, so k = 2, the part of 3 rows.
        std::size_t k = static_cast<std::size_t>(std::upper_bound(part_start.begin(), part_start.end(), start) - part_start.begin()) - 1;
        for (std::int64_t at = start; at < start + length; ++k) {
            const std::int64_t from = at - part_start[k];
            const std::int64_t take = std::min(start + length, part_start[k + 1]) - at;
            // An empty part met further on takes nothing; `continue` still runs ++k, so the loop
            // moves to the next part.
            if (take <= 0) continue;
            const ArrayPtr& col = parts[k].column(c);
            // A part used whole is passed on as it is; a slice is made only when the group's edge
            // cuts through it.
            pieces.push_back(from == 0 && take == col->length ? col : slice(col, from, take));
            at += take;
        }
        return pieces;
    };

    // Column chunks are encoded in parallel and written in order as they come, so that only the chunks
    // in flight are held: one per worker.
    struct Task {
        std::int64_t group = 0;
        std::size_t leaf = 0;
        parquet::EncodedChunk chunk;
        std::exception_ptr error;
        bool skipped = false;  // not encoded: an earlier task failed
    };
    // Tasks are numbered group by group, leaf by leaf. With 3 leaves, task 7 is leaf 7 % 3 = 1 of
    // group 7 / 3 = 2. The last stage relies on this order to open and close groups.
    const std::size_t tasks = static_cast<std::size_t>(groups) * leaves;
    // Touched only by the first stage, which is serial, so it needs no atomic.
    std::size_t next = 0;
    // The limit comes from the arena the caller runs in, so a caller can bound both the threads
    // and the chunks held by entering a smaller arena.
    const auto tokens = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    std::exception_ptr first_error;  // set only by the last, serial stage
    std::exception_ptr input_error;  // set only by the first
    // Filled by the last stage and emptied by the middle one, which may run at the same time.
    std::vector<std::vector<std::uint8_t>> spare;
    std::mutex spare_mutex;
    // Only a signal to stop early, which is why relaxed order is enough: a stage that sees it late
    // does some needless work. The errors themselves are read after the pipeline has returned.
    std::atomic<bool> failed{false};
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, std::shared_ptr<Task>>(
            tbb::filter_mode::serial_in_order,
            [&](tbb::flow_control& fc) -> std::shared_ptr<Task> {
                if (next >= tasks || failed.load(std::memory_order_relaxed)) {
                    fc.stop();
                    return nullptr;
                }
                std::shared_ptr<Task> t;
                try {
                    t = std::make_shared<Task>();
                } catch (...) {
                    // Allocation can fail here too. The error is kept and the input ended, as no
                    // exception may leave a stage.
                    input_error = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                    fc.stop();
                    return nullptr;
                }
                t->group = static_cast<std::int64_t>(next / leaves);
                t->leaf = next % leaves;
                ++next;
                return t;
            }) &
            tbb::make_filter<std::shared_ptr<Task>, std::shared_ptr<Task>>(
                tbb::filter_mode::parallel,
                [&](std::shared_ptr<Task> t) {
                    if (failed.load(std::memory_order_relaxed)) {
                        // The empty task still travels on, because the in-order last stage waits
                        // for each number in turn.
                        t->skipped = true;
                        return t;
                    }
                    try {
                        const std::size_t c = writer_->leaf_root(t->leaf);
                        const auto pieces = rows_of(c, t->group * r, group_rows(t->group));
                        std::vector<std::uint8_t> room;
                        {
                            // The lock covers only taking the buffer, not the encoding, so workers
                            // do not wait for each other's chunks. If no spare buffer is there,
                            // encoding starts with an empty one.
                            const std::lock_guard lock(spare_mutex);
                            if (!spare.empty()) {
                                room = std::move(spare.back());
                                spare.pop_back();
                            }
                        }
                        t->chunk = writer_->encode_leaf(t->leaf, std::span<const ArrayPtr>(pieces), std::move(room));
                    } catch (...) {
                        // `failed` is deliberately not set here. A later task may fail while an
                        // earlier one has yet to start encoding; skipping that one could hide its
                        // error, and the error reported would then depend on timing.
                        t->error = std::current_exception();
                    }
                    return t;
                }) &
            tbb::make_filter<std::shared_ptr<Task>, void>(
                tbb::filter_mode::serial_in_order, [&](std::shared_ptr<Task> t) {
                    // Chunks arrive in task order, so the first failing one decides the error. No
                    // exception leaves the pipeline: tasks in flight would not be freed.
                    if (first_error || t->skipped) return;
                    if (t->error) {
                        first_error = t->error;
                        failed.store(true, std::memory_order_relaxed);
                        return;
                    }
                    try {
                        // Leaf 0 opens the group and the last leaf closes it, which works only
                        // because this stage is serial and in order. With a single leaf, one task
                        // does both.
                        if (t->leaf == 0) writer_->begin_row_group();
                        writer_->append_chunk(t->chunk);
                        if (t->leaf + 1 == leaves) writer_->end_row_group(group_rows(t->group));
                    } catch (...) {
                        first_error = std::current_exception();
                        failed.store(true, std::memory_order_relaxed);
                    }
                    // Written bytes make room for a later chunk: fresh memory costs a page fault per page.
                    std::vector<std::uint8_t> bytes = std::move(t->chunk.bytes);
                    // Clears what the move left, so the task keeps no chunk data until its last
                    // reference goes.
                    t->chunk = {};
                    try {
                        const std::lock_guard lock(spare_mutex);
                        // If the list cannot grow, the buffer is simply freed: the chunk is
                        // already appended, so losing a spare is no reason to fail the write.
                        spare.push_back(std::move(bytes));
                    } catch (...) {
                    }
                }));
    // Tasks before one that could not be made came first.
    if (!first_error) first_error = input_error;
    // Rethrown inside as_file_error so that library errors caught in the stages come out as
    // Parquet file errors, as they would from a direct call.
    if (first_error) as_file_error(FileFormatError::Kind::Parquet, [&] { std::rethrow_exception(first_error); });
}

void ParquetTableWriter::close() {
    if (!writer_) throw InternalFault("a Parquet writer after close");
    // Taking the pointer out first marks this writer as closed even if closing the file throws, so
    // a second close() is refused rather than retried.
    auto w = std::move(writer_);
    as_file_error(FileFormatError::Kind::Parquet, [&] { w->close(); });
}

void write_parquet_with_metadata(const std::string& path, const RecordBatch& batch, const std::optional<std::string>& metadata) {
    // The metadata must be in place before the writer is created, since the writer takes its
    // schema then. The columns are reused under a schema with the same fields. Without `metadata`,
    // no `orvanta` entry is set here.
    KeyValueMetadata meta = core::handed_out_metadata(*batch.schema());
    if (metadata) meta.set("orvanta", *metadata);
    const RecordBatch b = as_file_error(FileFormatError::Kind::Arrow, [&] {
        return RecordBatch::make(make_schema(batch.schema()->fields, meta), batch.columns(), batch.num_rows());
    });
    auto w = ParquetTableWriter::create(OutputFile::create(path), b.schema(), kRowGroupRows);
    w.write_batch(b);
    w.close();
}

// Each batch is written by its own call, so a row group never spans two batches: batches of 2 and
// 1 rows give two groups.
void write_parquet_batches(const std::string& path, const SchemaPtr& schema, const std::vector<RecordBatch>& batches) {
    auto w = ParquetTableWriter::create(OutputFile::create(path), schema, kRowGroupRows);
    for (const auto& b : batches) w.write_batch(b);
    w.close();
}

// Here groups are cut across the parts: parts of 2 and 1 rows share one group of 3.
void write_parquet_parts(const std::string& path, const SchemaPtr& schema, std::span<const RecordBatch> parts) {
    auto w = ParquetTableWriter::create(OutputFile::create(path), schema, kRowGroupRows);
    w.write_batches(parts);
    w.close();
}

RecordBatch read_parquet_table(const std::string& path, std::uint64_t memory) {
    return read_parquet_table(path, memory, {});
}

RecordBatch read_parquet_table(const std::string& path, std::uint64_t memory,
                               const std::function<void(std::int64_t rows, std::uint64_t file_bytes)>& opened) {
    auto file = as_file_error(FileFormatError::Kind::Parquet, [&] { return parquet::FileReader::open(path); });
    const std::int64_t rows = file->num_rows();
    // Called outside as_file_error, so an exception thrown by the callback reaches the caller
    // unchanged and stops the read before any decoding.
    if (opened) opened(rows, file->file_bytes());
    std::vector<std::size_t> all(file->schema()->fields.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return as_file_error(FileFormatError::Kind::Arrow, [&] {
        // With no columns to measure, the row count can come only from the footer.
        if (all.empty()) return RecordBatch::make(file->schema(), {}, rows);
        if (rows > 0) return file->read_all_row_groups(all, memory).with_schema(file->schema());
        // Reached only when the footer declares no rows, as the line above returns otherwise.
        parquet::BatchReader reader(file, all, 1);
        std::vector<RecordBatch> batches;
        while (auto b = reader.next()) batches.push_back(std::move(*b));
        // The result still needs one array per field, so each column is made with its own type and
        // length 0.
        if (batches.empty()) return RecordBatch::make(file->schema(), [&] {
            std::vector<ArrayPtr> cols;
            for (const auto& f : file->schema()->fields) cols.push_back(make_null_array(f.type, 0));
            return cols;
        }(), 0);
        if (batches.size() == 1) return batches[0].with_schema(file->schema());
        // The columns are joined independently; each one's bytes do not depend on the workers.
        const auto& fields = file->schema()->fields;
        std::vector<ArrayPtr> cols(fields.size());
        std::vector<std::exception_ptr> errors(fields.size());
        // Each iteration writes only its own slots of `cols` and `errors`, so no lock is needed.
        tbb::parallel_for(std::size_t{0}, fields.size(), [&](std::size_t c) {
            try {
                std::vector<ArrayPtr> parts;
                parts.reserve(batches.size());
                for (const auto& b : batches) parts.push_back(b.column(c));
                cols[c] = concatenate(parts);
            } catch (...) {
                errors[c] = std::current_exception();
            }
        });
        // Errors are looked at in column order, so when several columns fail the one reported does
        // not depend on which worker finished first.
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
        return RecordBatch::make(file->schema(), std::move(cols), rows);
    });
}

}  // namespace orvanta::io
