// A test-only extension module driving the file bodies until their Python functions exist.
#include <Python.h>

#include <string>

#include <thread>

#include "orvanta/columnar/builder.hpp"

#include "orvanta/io/block_file.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/parquet_contents.hpp"
#include "orvanta/io/parquet/reader.hpp"
#include "orvanta/io/parquet_table.hpp"
#include "orvanta/py/arrow_capsule.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/file_errors.hpp"
#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py {
namespace {

// Copies the text into a std::string because the UTF-8 buffer belongs to the Python object, while
// the bodies go on using the path after giving up the GIL. The explicit length keeps embedded zero
// characters. A non-str argument gives null with a Python exception already set, so PythonErrorSet
// carries no message of its own.
std::string io_probe_text_arg(PyObject* o) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PythonErrorSet{};
    return std::string(s, static_cast<std::size_t>(n));
}

// Turns the argument into a record batch, or reports it as invalid when the import yields nothing.
// The dereference after the test relies on raise_invalid never returning.
columnar::RecordBatch table_arg(PyObject* o) {
    auto t = import_arrow_table(o);
    if (!t) raise_invalid("expected an Arrow table");
    return *t;
}

// Shows the order the writing bodies follow: arguments are converted to C++ values while the GIL
// is held, then the file work runs in an inner scope with it released. No Python object may be
// touched inside that scope.
Ref write_parquet_body(PyObject*, const Args& a) {
    const std::string path = io_probe_text_arg(a[0]);
    const auto table = table_arg(a[1]);
    std::optional<std::string> meta;
    // Without the third argument meta stays nullopt, which is distinct from an empty text passed
    // on purpose.
    if (a.optional(2)) meta = io_probe_text_arg(a[2]);
    {
        ReleaseGil released;
        io::write_parquet_with_metadata(path, table, meta);
    }
    return Ref::borrow(Py_None);
}
// CPython reads the "name(args)" line followed by "--" and a blank line as the function's text
// signature; what comes after it becomes the docstring. Changing that layout would lose the
// signature shown by help().
constexpr EntryDef write_parquet_def{"write_parquet(path, table, metadata=None)\n--\n\n", &write_parquet_body};

Ref write_batches_body(PyObject*, const Args& a) {
    const std::string path = io_probe_text_arg(a[0]);
    const auto table = table_arg(a[1]);
    const long long rows = PyLong_AsLongLong(a[2]);
    // -1 is also a legal integer, so only the pending exception tells a failed conversion from a
    // real -1.
    if (rows == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    {
        ReleaseGil released;
        std::vector<columnar::RecordBatch> batches;
        // The last slice is cut to what is left: 10 table rows with rows = 4 give slices of 4, 4
        // and 2. An empty table gives no slices at all, and the file's columns then come from the
        // schema passed separately below.
        for (std::int64_t s = 0; s < table.num_rows(); s += rows) batches.push_back(table.slice(s, std::min<std::int64_t>(rows, table.num_rows() - s)));
        io::write_parquet_batches(path, table.schema(), batches);
    }
    return Ref::borrow(Py_None);
}
constexpr EntryDef write_batches_def{"write_batches(path, table, rows)\n--\n\nWrites the table in slices of `rows` rows.", &write_batches_body};

Ref read_parquet_body(PyObject*, const Args& a) {
    const std::string path = io_probe_text_arg(a[0]);
    // Declared outside the inner scope so that the batch outlives it; the capsule is a Python
    // object and is built only once the GIL is held again.
    columnar::RecordBatch batch;
    {
        ReleaseGil released;
        batch = io::read_parquet_table(path);
    }
    return make_stream_capsule(batch.schema(), {batch});
}
constexpr EntryDef read_parquet_def{"read_parquet(path)\n--\n\nThe file as an Arrow stream capsule.", &read_parquet_body};

Ref read_batches_body(PyObject*, const Args& a) {
    const std::string path = io_probe_text_arg(a[0]);
    const long long rows = PyLong_AsLongLong(a[1]);
    if (rows == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    // An empty list stands for all columns, so leaving the argument out and passing an empty
    // sequence have the same effect.
    std::vector<std::size_t> cols;
    if (a.optional(2)) {
        Ref it = check(PyObject_GetIter(a[2]));
        while (PyObject* item = PyIter_Next(it.get())) {
            // PyIter_Next hands over a new reference; owned drops it at the end of each turn, also
            // when push_back throws.
            Ref owned = Ref::steal(item);
            cols.push_back(PyLong_AsSize_t(item));
        }
        // PyIter_Next returns null both at the end and on failure, so the pending exception has to
        // be tested after the loop.
        if (PyErr_Occurred()) throw PythonErrorSet{};
    }
    std::vector<columnar::RecordBatch> batches;
    columnar::SchemaPtr schema;
    {
        ReleaseGil released;
        // The low-level reader throws ParquetError, which is rethrown as FileFormatError, the type
        // the other bodies here handle. The throw leaves through the ReleaseGil scope, so that
        // scope is closed before any caller sees the error.
        try {
            auto file = io::parquet::FileReader::open(path);
            if (cols.empty())
                for (std::size_t i = 0; i < file->schema()->fields.size(); ++i) cols.push_back(i);
            io::parquet::BatchReader reader(file, cols, rows);
            // Taken from the reader, not from the first batch, so the stream has a schema even
            // when the file yields no batches.
            schema = reader.schema();
            while (auto b = reader.next()) batches.push_back(std::move(*b));
        } catch (const io::parquet::ParquetError& e) {
            throw io::FileFormatError(e);
        }
    }
    return make_stream_capsule(schema, std::move(batches));
}
constexpr EntryDef read_batches_def{"read_batches(path, rows, columns=None)\n--\n\nBatches of the chosen columns.",
                                    &read_batches_body};

// Reads any Python iterable of integers in its own order; used for both the cell indexes and the
// three grid counts.
std::vector<std::uint64_t> u64_list(PyObject* o) {
    std::vector<std::uint64_t> out;
    Ref it = check(PyObject_GetIter(o));
    while (PyObject* item = PyIter_Next(it.get())) {
        Ref owned = Ref::steal(item);
        out.push_back(PyLong_AsUnsignedLongLong(item));
    }
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return out;
}

// PyList_SetItem takes over the reference it is given, hence the release(). PyList_New leaves its
// slots empty, and the loop fills each of them once before the list is handed out.
Ref u64_pylist(const std::vector<std::uint64_t>& v) {
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(v[i])).release());
    return out;
}

// A missing value becomes None, while an empty string stays an empty str, so a caller can tell the
// two apart.
Ref optional_text(const std::optional<std::string>& s) {
    if (!s) return Ref::borrow(Py_None);
    return check(PyUnicode_FromStringAndSize(s->data(), static_cast<Py_ssize_t>(s->size())));
}

// Masked chunks of `chunk_rows` table rows with the given cells, sent to a writer thread.
Ref write_masked_blocks_body(PyObject*, const Args& a) {
    const std::string path = io_probe_text_arg(a[0]);
    const auto table = table_arg(a[1]);
    // Runs parallel to the table: cells[i] is the grid cell of table row i. The loop below cuts
    // both at the same offsets to keep them in step.
    const auto cells = u64_list(a[2]);
    const auto count = u64_list(a[3]);
    const long long chunk_rows = PyLong_AsLongLong(a[4]);
    if (chunk_rows == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    if (count.size() != 3 || chunk_rows <= 0) raise_invalid("count takes 3 numbers and chunks at least one row");
    // Only the layout given to the file writer changes with this flag; the chunks sent to it are
    // built as masked models either way.
    const bool regular = a.optional(5) && PyObject_IsTrue(a[5]);
    // Carries a file error out of the scope below, because raising it as a Python exception needs
    // the GIL.
    std::optional<io::FileFormatError> failure;
    {
        ReleaseGil released;
        try {
            core::BlockGrid grid;
            grid.count = {count[0], count[1], count[2]};
            io::BlockFileLayout layout{regular ? io::BlockFileLayout::Kind::Regular : io::BlockFileLayout::Kind::Masked, {}};
            auto writer = io::BlockFileWriter::create(path, grid, layout, "EPSG:32633");
            writer.set_length_unit("m");
            auto [tx, rx] = make_channel<core::BlockModel>(2);
            std::optional<io::FileFormatError> result;
            // The writer and the receiving end move into the thread, which becomes their sole
            // owner; the lambda is mutable so that it can move them on. result is captured by
            // reference and needs no lock, since this function reads it only after join().
            std::thread thread([&, w = std::move(writer), r = std::move(rx)]() mutable {
                result = io::write_block_chunk_from_thread(std::move(w), std::move(r));
            });
            // With 5 table rows and chunk_rows = 2 the chunks start at rows 0, 2 and 4 and hold 2,
            // 2 and 1 rows.
            for (std::int64_t s = 0; s < table.num_rows(); s += chunk_rows) {
                const std::int64_t n = std::min<std::int64_t>(chunk_rows, table.num_rows() - s);
                std::vector<std::uint64_t> c(cells.begin() + s, cells.begin() + s + n);
                // A false return from send ends the loop early but still goes on to close and
                // join, so the error that stopped the thread is picked up from result.
                if (!tx.send(core::BlockModel::new_masked(grid, std::move(c), table.slice(s, n)))) break;
            }
            // Closing has to come before the join: the thread takes its chunks from this channel,
            // and joining while it is still open could wait for a chunk that never comes.
            tx.close();
            thread.join();
            failure = result;
        } catch (const io::FileFormatError& e) {
            failure = e;
        }
    }
    if (failure) raise_block_file_error(*failure);
    return Ref::borrow(Py_None);
}
constexpr EntryDef write_masked_blocks_def{
    "write_masked_blocks(path, table, cells, count, chunk_rows, regular=False)\n--\n\n", &write_masked_blocks_body};

// [(cells, stream capsule), ...] of a block-model file read in chunks.
Ref block_chunks_body(PyObject*, const Args& a) {
    const std::string path = io_probe_text_arg(a[0]);
    const long long rows = PyLong_AsLongLong(a[1]);
    if (rows < 0) raise_invalid("rows must not be negative");
    // All chunks are gathered first and turned into Python objects afterwards, so the whole read
    // can run without the GIL at the price of holding the full model in memory.
    std::vector<core::BlockModel> chunks;
    std::optional<io::FileFormatError> failure;
    {
        ReleaseGil released;
        try {
            auto reader = io::BlockChunkReader::open(io::BlockFileMeta::read(path), static_cast<std::uint64_t>(rows), std::nullopt);
            while (auto c = reader.next_chunk()) chunks.push_back(std::move(*c));
        } catch (const io::FileFormatError& e) {
            failure = e;
        }
    }
    if (failure) raise_block_file_error(*failure);
    Ref out = check(PyList_New(0));
    for (const auto& c : chunks) {
        // PyTuple_SetItem takes over its references, so both items are released into it.
        // PyList_Append adds a reference of its own, so pair keeps and later drops the one it
        // holds.
        Ref pair = check(PyTuple_New(2));
        PyTuple_SetItem(pair.get(), 0, u64_pylist(c.row_cells(0, c.row_count())).release());
        PyTuple_SetItem(pair.get(), 1, make_stream_capsule(c.attributes().schema(), {c.attributes()}).release());
        check_status(PyList_Append(out.get(), pair.get()));
    }
    return out;
}
constexpr EntryDef block_chunks_def{"block_chunks(path, rows)\n--\n\n", &block_chunks_body};

Ref write_polylines_body(PyObject*, const Args& a) {
    // The table is converted before the path, so when both arguments are bad the table's error is
    // the one reported. The crs and length unit stay unset unless given.
    io::PolylinesTable p{table_arg(a[1]), std::nullopt, std::nullopt};
    if (a.optional(2)) p.crs = io_probe_text_arg(a[2]);
    if (a.optional(3)) p.length_unit = io_probe_text_arg(a[3]);
    const std::string path = io_probe_text_arg(a[0]);
    {
        ReleaseGil released;
        io::write_parquet_polylines(path, p);
    }
    return Ref::borrow(Py_None);
}
constexpr EntryDef write_polylines_def{"write_polylines(path, table, crs=None, length_unit=None)\n--\n\n",
                                       &write_polylines_body};

// (kind, stream capsule of the table or attributes, crs, length unit, cells or None)
Ref read_contents_body(PyObject*, const Args& a) {
    const std::string path = io_probe_text_arg(a[0]);
    // Past the failure check below contents is set, because the read either assigned it or threw;
    // the dereferences after that rely on this.
    std::optional<io::ParquetContents> contents;
    std::optional<io::FileFormatError> failure;
    {
        ReleaseGil released;
        try {
            contents = io::read_parquet_file(path);
        } catch (const io::FileFormatError& e) {
            failure = e;
        }
    }
    if (failure) raise_block_file_error(*failure);
    const char* kind = "table";
    columnar::RecordBatch table;
    std::optional<std::string> crs, unit;
    // Stays None for everything but block models, the one kind whose rows have cell indexes.
    Ref cells = Ref::borrow(Py_None);
    if (auto* t = std::get_if<columnar::RecordBatch>(&*contents)) {
        table = *t;
    } else if (auto* p = std::get_if<core::PointSet>(&*contents)) {
        kind = "points";
        table = p->to_table();
        crs = p->crs;
        unit = p->length_unit;
    } else if (auto* l = std::get_if<io::PolylinesTable>(&*contents)) {
        kind = "polylines";
        table = l->table;
        crs = l->crs;
        unit = l->length_unit;
    } else {
        // std::get throws if the variant holds anything else, so a new kind of contents needs its
        // own branch above this one.
        const auto& m = std::get<core::BlockModel>(*contents);
        kind = m.layout_name();
        table = m.attributes();
        crs = m.crs;
        unit = m.length_unit;
        cells = u64_pylist(m.row_cells(0, m.row_count()));
    }
    Ref out = check(PyTuple_New(5));
    PyTuple_SetItem(out.get(), 0, check(PyUnicode_FromString(kind)).release());
    PyTuple_SetItem(out.get(), 1, make_stream_capsule(table.schema(), {table}).release());
    PyTuple_SetItem(out.get(), 2, optional_text(crs).release());
    PyTuple_SetItem(out.get(), 3, optional_text(unit).release());
    PyTuple_SetItem(out.get(), 4, cells.release());
    return out;
}
constexpr EntryDef read_contents_def{"read_contents(path)\n--\n\n", &read_contents_body};

// A synthetic masked model of `rows` blocks (one float column), written in chunks; for benchmarks.
Ref write_synthetic_blocks_body(PyObject*, const Args& a) {
    const std::string path = io_probe_text_arg(a[0]);
    const long long rows = PyLong_AsLongLong(a[1]);
    const long long chunk = PyLong_AsLongLong(a[2]);
    // One test covers both conversions. It has to precede the range check, as a failed conversion
    // yields -1 and would otherwise be reported as a negative count.
    if (PyErr_Occurred()) throw PythonErrorSet{};
    if (rows < 0 || chunk <= 0) raise_invalid("rows must not be negative and chunks need rows");
    std::optional<io::FileFormatError> failure;
    {
        ReleaseGil released;
        try {
            core::BlockGrid grid;
            // Each layer has 1000 * 1000 cells, and the added layer keeps the grid larger than the
            // row count: 2,500,000 rows give 3 layers, 1,000,000 rows give 2, and 0 rows still
            // give 1. Every cell index written below therefore lies inside the grid.
            grid.count = {1000, 1000, static_cast<std::uint64_t>(rows / 1000000 + 1)};
            auto w = io::BlockFileWriter::create(path, grid, {io::BlockFileLayout::Kind::Masked, {}}, std::nullopt);
            w.set_length_unit("m");
            for (long long s = 0; s < rows; s += chunk) {
                const auto n = static_cast<std::size_t>(std::min(chunk, rows - s));
                std::vector<std::uint64_t> cells(n);
                std::vector<double> au(n);
                for (std::size_t k = 0; k < n; ++k) {
                    // Cells are numbered straight on across chunks: 10 rows in chunks of 4 give 0
                    // to 3, 4 to 7, then 8 and 9. They ascend without repeats.
                    cells[k] = static_cast<std::uint64_t>(s) + k;
                    // The values repeat every 977 cells, from 0 at cell 0 to 9.76 at cell 976 and
                    // back to 0 at cell 977, so the contents are the same on every run.
                    au[k] = static_cast<double>(cells[k] % 977) * 0.01;
                }
                auto table = columnar::RecordBatch::from_columns({{"au", columnar::make_float64_array(std::move(au))}});
                w.write_chunk(core::BlockModel::new_masked(grid, std::move(cells), table));
            }
            // Called after the last chunk, and also when rows is 0 and no chunk was written.
            w.finish();
        } catch (const io::FileFormatError& e) {
            failure = e;
        }
    }
    if (failure) raise_block_file_error(*failure);
    return Ref::borrow(Py_None);
}
constexpr EntryDef write_synthetic_blocks_def{"write_synthetic_blocks(path, rows, chunk_rows)\n--\n\n",
                                              &write_synthetic_blocks_body};

// Streams a block-model file chunk by chunk and returns (chunks, rows), keeping nothing.
Ref scan_block_chunks_body(PyObject*, const Args& a) {
    const std::string path = io_probe_text_arg(a[0]);
    const long long rows = PyLong_AsLongLong(a[1]);
    if (rows < 0) raise_invalid("rows must not be negative");
    std::uint64_t chunks = 0, total = 0;
    std::optional<io::FileFormatError> failure;
    {
        ReleaseGil released;
        try {
            auto reader = io::BlockChunkReader::open(io::BlockFileMeta::read(path), static_cast<std::uint64_t>(rows), std::nullopt);
            // The chunk lives only for one turn of the loop, so no more than its row count is
            // carried over to the next.
            while (auto c = reader.next_chunk()) {
                ++chunks;
                total += c->row_count();
            }
        } catch (const io::FileFormatError& e) {
            failure = e;
        }
    }
    if (failure) raise_block_file_error(*failure);
    // The K format reads an unsigned long long from a variable argument list, where nothing is
    // converted automatically; the casts make the types match on platforms where std::uint64_t is
    // another type.
    return check(Py_BuildValue("(KK)", static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(total)));
}
constexpr EntryDef scan_block_chunks_def{"scan_block_chunks(path, rows)\n--\n\n", &scan_block_chunks_body};

// Needs no empty closing entry, because probe_exec walks it with a range-for and it is not handed
// to the module definition. It must have static storage: Python function objects keep a pointer to
// their PyMethodDef.
PyMethodDef functions[] = {
    method_def<write_synthetic_blocks_def>("write_synthetic_blocks"),
    method_def<scan_block_chunks_def>("scan_block_chunks"),
    method_def<write_masked_blocks_def>("write_masked_blocks"),
    method_def<block_chunks_def>("block_chunks"),
    method_def<write_polylines_def>("write_polylines"),
    method_def<read_contents_def>("read_contents"),
    method_def<write_parquet_def>("write_parquet"),
    method_def<write_batches_def>("write_batches"),
    method_def<read_parquet_def>("read_parquet"),
    method_def<read_batches_def>("read_batches"),
};

// Runs when the interpreter executes the module. It is called from C, so no exception may leave
// it; the work goes through run_entry, and a null result becomes the -1 that makes the import
// fail. On success the returned reference to None is dropped.
int probe_exec(PyObject* module) noexcept {
    PyObject* r = run_entry([&] {
        for (auto& f : functions) add_module_function(module, &f);
        return Ref::borrow(Py_None);
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The zero entry ends the list; the interpreter reads slots until it meets one.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec)}, {0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_io_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace orvanta::py

// Returns the definition, not a finished module: with slots present the interpreter creates the
// module itself and then calls probe_exec. The name must be PyInit_ followed by the module name
// _io_probe, hence the double underscore.
extern "C" PyMODINIT_FUNC PyInit__io_probe(void) { return PyModuleDef_Init(&orvanta::py::def); }
