/*
 * Python entry points for CSV, GSLIB, Parquet and block model files, with the argument converters
 * they use. A CSV, GSLIB or Parquet call converts its arguments to C++ values, releases the
 * interpreter lock for the file work, and takes it back to wrap any result as a Table or
 * container. Block model files can also be read in pieces: a BlockModelFile holds metadata read at
 * construction, and its `chunks` makes an iterator bound to the calling thread. map_blocks instead
 * runs a read, call and write loop with the lock held.
 */
#include "orvanta/py/io_functions.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/io/block_file.hpp"
#include "orvanta/io/csv.hpp"
#include "orvanta/io/file_points.hpp"
#include "orvanta/io/gslib.hpp"
#include "orvanta/io/parquet_contents.hpp"
#include "orvanta/json/writer.hpp"
#include "orvanta/py/arrow_capsule.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/elements.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/arrow_capsule.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/containers/polylines.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

// PyOS_FSPath passes str and bytes through and calls `__fspath__` on other objects. Its own error
// is cleared in favour of one that names the argument. A bytes path gets past that step and is
// refused by the str test, so b"a.csv" fails while a pathlib path works.
std::string extract_path(PyObject* obj, std::string_view name) {
    Ref path = Ref::steal(PyOS_FSPath(obj));
    if (!path) {
        PyErr_Clear();
        raise_argument_error(name, "'" + type_qualname(obj) + "' object is not a str or os.PathLike");
    }
    if (!PyUnicode_Check(path.get()))
        raise_argument_error(name, "'" + type_qualname(path.get()) + "' path is not a str");
    // The file system's own encoding, lone surrogates going back to the bytes they stand for.
    Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
    if (!bytes) raise_pending_argument_error(name);
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
    // The length comes from Python rather than from a search for NUL, so a NUL inside the path is
    // still there for the test below.
    std::string out(data, static_cast<std::size_t>(size));
    // The file layer takes C strings: a NUL would silently cut the path short.
    if (out.find('\0') != std::string::npos)
        raise_argument_error(name, "embedded null character in path", PyExc_ValueError);
    return out;
}

// Null and None both select the default values, while an empty sequence adds no entry and so
// differs from leaving nodata out. Bytes are refused because iterating them would yield integers.
io::MissingValues extract_missing_values(PyObject* nodata) {
    if (!nodata || nodata == Py_None) return io::default_missing_values();
    if (PyBytes_Check(nodata) || !is_item_sequence(nodata))
        raise_wrong_kind("nodata", nodata, "a sequence");
    check_buffer_fits(nodata);
    check_real_numbers(nodata, "nodata");
    io::MissingValues out;
    Ref it = check(PyObject_GetIter(nodata));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        std::visit([&](auto&& v) { out.entries.emplace_back(std::move(v)); }, next_nodata_value(item.get()));
    }
    // The loop also ends when the iterator raises. Without this test a partial list would pass as
    // complete and leave a Python error pending.
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return out;
}

columnar::RecordBatch extract_writable_table(PyObject* data) { return extract_attribute_table(data); }

namespace {

using UnitPairs = std::vector<std::pair<std::string, std::string>>;

// No object gives an empty optional, an empty dict an optional holding an empty list. A key or
// value that is not text is refused with the same wording as a wrong container, but the error is
// built from the offending object.
std::optional<UnitPairs> units_arg(PyObject* obj) {
    if (!obj) return std::nullopt;
    auto refuse = [](PyObject* o) {
        raise_wrong_kind("units", o, "a dict");
    };
    if (!PyDict_Check(obj)) refuse(obj);
    UnitPairs out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // No Python code runs while the dict is walked.
    while (PyDict_Next(obj, &pos, &key, &value)) {
        std::string k, v;
        if (!try_as_text(key, k)) refuse(key);
        if (!try_as_text(value, v)) refuse(value);
        out.emplace_back(std::move(k), std::move(v));
    }
    return out;
}

// A null pointer says that the caller gave no units; the call is made even then, since the default
// units can still apply.
columnar::RecordBatch with_units(columnar::RecordBatch table, const std::optional<UnitPairs>& units) {
    return apply_default_column_units(std::move(table), units ? &*units : nullptr);
}

std::uint64_t rows_arg(PyObject* obj) {
    // fitting_u64 gives nothing for a number that does not fit 64 unsigned bits, so such a value
    // raises OverflowError instead of wrapping to another count.
    const auto v = fitting_u64(whole_number(obj, "rows").get());
    if (!v) raise_argument_error("rows", "integer out of range for an unsigned 64-bit value", PyExc_OverflowError);
    return *v;
}

// Accepts only True and False themselves, not 1 or 0. bool has exactly two instances, so comparing
// the pointer is enough.
bool keep_arg(PyObject* obj) {
    if (!PyBool_Check(obj)) raise_wrong_kind("keep", obj, "a bool");
    return obj == Py_True;
}

std::vector<std::string> io_functions_text_list_arg(PyObject* obj, std::string_view name) {
    if (!is_item_sequence(obj))
        raise_wrong_kind(name, obj, "a sequence");
    check_buffer_fits(obj);
    std::vector<std::string> out;
    Ref it = check(PyObject_GetIter(obj));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        out.push_back(text_arg(item.get(), name));
    }
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return out;
}

// ---- CSV and GSLIB ----

Ref read_csv_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    PyObject* nodata_obj = a.optional(1);
    // A wrong nodata kind is reported before the delimiter and units are looked at, although the
    // items are converted only after them. A plain string is a sequence too and would be read
    // letter by letter, so str is refused here explicitly.
    if (nodata_obj && (PyUnicode_Check(nodata_obj) || PyBytes_Check(nodata_obj) || !PySequence_Check(nodata_obj)))
        raise_wrong_kind("nodata", nodata_obj, "a sequence");
    const std::string delimiter = a.given(2) ? text_arg(a[2], "delimiter") : std::string(",");
    const auto units = units_arg(a.optional(3));
    // The length counts bytes: a tab passes, while a single character such as § takes two bytes in
    // UTF-8 and does not.
    if (delimiter.size() != 1) raise_invalid("delimiter must be a single byte");
    // In a CSV these characters already end a row or mark a quoted field, so they could not
    // separate fields as well.
    if (delimiter == "\n" || delimiter == "\r" || delimiter == "\"")
        raise_invalid("delimiter must not be a line break or a quote");
    const io::MissingValues nodata = extract_missing_values(nodata_obj);
    const std::uint64_t memory = available_memory();
    columnar::RecordBatch table;
    {
        ReleaseGil released;
        table = io::read_csv_file(path, nodata, delimiter[0], memory);
    }
    return new_table_object(with_units(std::move(table), units));
}

Ref write_csv_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    // An Arrow table's batches are written where they lie, not joined into one first.
    std::optional<ArrowBatches> arrow;
    // Dicts and Table objects go straight to extract_attribute_table. Any other object is first
    // tried as an Arrow source, and if that gives nothing it takes the same path as they do. When
    // `arrow` is filled, `table` is only an empty placeholder and is not written.
    if (!PyDict_Check(a[1]) && !is_table(a[1])) arrow = import_arrow_batches(a[1]);
    const columnar::RecordBatch table = arrow ? columnar::RecordBatch() : extract_attribute_table(a[1]);
    {
        ReleaseGil released;
        if (arrow) io::write_csv_file(path, *arrow->schema, arrow->batches);
        else io::write_csv_file(path, table);
    }
    return Ref::borrow(Py_None);
}

Ref read_gslib_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    PyObject* nodata_obj = a.optional(1);
    if (nodata_obj && (PyUnicode_Check(nodata_obj) || PyBytes_Check(nodata_obj) || !PySequence_Check(nodata_obj)))
        raise_wrong_kind("nodata", nodata_obj, "a sequence");
    const auto units = units_arg(a.optional(2));
    const io::MissingValues nodata = extract_missing_values(nodata_obj);
    const std::uint64_t memory = available_memory();
    columnar::RecordBatch table;
    {
        ReleaseGil released;
        table = io::read_gslib_file(path, nodata, memory);
    }
    return new_table_object(with_units(std::move(table), units));
}

Ref write_gslib_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    // The signature text shows this default only as `...`; the number used for nulls when the
    // argument is left out is set here.
    const double nodata = a.given(2) ? to_f64(a[2], "nodata", Reading::Converted) : -999.0;
    const columnar::RecordBatch table = extract_attribute_table(a[1]);
    {
        ReleaseGil released;
        io::write_gslib_file(path, table, nodata);
    }
    return Ref::borrow(Py_None);
}

// ---- Parquet ----

template <class Container>
void take_length_unit(Container& c, const std::optional<std::string>& given) {
    // The unit stored in the file wins: a file in m read with length_unit="ft" stays in m. The
    // given text is resolved only when the file has no unit.
    if (!c.length_unit) c.length_unit = resolve_length_unit(given);
}

Ref read_parquet_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    const auto units = units_arg(a.optional(1));
    const auto length_unit = optional_text_arg(a.optional(2), "length_unit");
    const std::uint64_t memory = available_memory();
    std::optional<io::ParquetContents> contents;
    {
        ReleaseGil released;
        contents = io::read_parquet_file(path, memory);
    }
    // The type held by the variant decides what Python gets. A plain table goes to with_units
    // whole; for the containers only the attribute table does. Their crs and length_unit are then
    // set from the source, since `out` is a new container built from the geometry and the changed
    // attributes.
    if (auto* t = std::get_if<columnar::RecordBatch>(&*contents)) return new_table_object(with_units(std::move(*t), units));
    if (auto* p = std::get_if<core::PointSet>(&*contents)) {
        core::PointSet out = p->with_attributes(with_units(p->attributes(), units));
        out.crs = p->crs;
        out.length_unit = p->length_unit;
        take_length_unit(out, length_unit);
        return new_point_set_object(std::move(out));
    }
    if (auto* l = std::get_if<io::PolylinesTable>(&*contents)) {
        // Geometry and attributes come in one table here, so the Polylines are rebuilt from it
        // before units can be given to the attributes alone.
        const core::Polylines read = core::Polylines::from_geometry_table(l->table);
        core::Polylines out = read.with_attributes(with_units(read.attributes(), units));
        out.crs = l->crs;
        out.length_unit = l->length_unit;
        take_length_unit(out, length_unit);
        return new_polylines_object(std::move(out));
    }
    auto& m = std::get<core::BlockModel>(*contents);
    core::BlockModel out = m.with_attributes(with_units(m.attributes(), units));
    out.crs = m.crs;
    out.length_unit = m.length_unit;
    take_length_unit(out, length_unit);
    return new_block_model_object(std::move(out));
}

// Picks the writer by the kind of `data`. Native references are taken and tables are built while
// the lock is held; each branch releases it just before its write.
Ref write_parquet_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    PyObject* data = a[1];
    if (PointSetClass::is_instance(data)) {
        const core::PointSet& p = PointSetClass::value(data);
        ReleaseGil released;
        io::write_parquet_points(path, p);
    } else if (PolylinesClass::is_instance(data)) {
        const core::Polylines& l = PolylinesClass::value(data);
        // Runs before the table is built and the writer is called, so coordinates refused here
        // leave an existing file alone.
        io::check_finite_coordinates(l.vertices());
        const io::PolylinesTable table{l.to_table(), l.crs, l.length_unit};
        ReleaseGil released;
        io::write_parquet_polylines(path, table);
    } else if (BlockModelClass::is_instance(data)) {
        const core::BlockModel& m = BlockModelClass::value(data);
        ReleaseGil released;
        io::write_block_model_file(path, m);
    } else if (!PyDict_Check(data) && !is_table(data)) {
        // The batches of a stream are written where they lie when joining them could not fail:
        // a joined copy of the whole table would double the memory the write takes.
        auto parts = import_arrow_batches(data);
        if (!parts) raise_invalid("expected an Arrow-compatible table or a dict of arrays");
        // A single batch gains nothing from being written in parts and takes the other branch, as
        // do batches whose joining might fail. There the join runs first, so its error comes
        // before the file is touched.
        if (parts->batches.size() > 1 && arrow_batches_join_safely(*parts)) {
            ReleaseGil released;
            io::write_parquet_table_parts(path, parts->schema, parts->batches);
        } else {
            const columnar::RecordBatch table = join_arrow_batches(*parts);
            // Drops the source batches before the write, so that this function does not hold them
            // beside the joined table.
            parts.reset();
            ReleaseGil released;
            io::write_parquet_table(path, table);
        }
    } else {
        const columnar::RecordBatch table = extract_writable_table(data);
        ReleaseGil released;
        io::write_parquet_table(path, table);
    }
    return Ref::borrow(Py_None);
}

// ---- Block-model files ----

struct BlockFileValue {
    std::string path;
    // Read once, at construction: the attributes, the length and the repr answer from it without
    // going back to the file.
    io::BlockFileMeta meta;
};

struct BlockModelFileClass : NativeClass<BlockModelFileClass, BlockFileValue, false> {
    static constexpr const char* name = "BlockModelFile";
    // The first line doubles as the constructor's signature, which block_file_new parses, so a
    // change to it changes the accepted arguments.
    static const char* doc() {
        return "BlockModelFile(path)\n--\n\nA block model file read in chunks, for models larger than memory.";
    }
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// The reader of one `chunks` call, bound to the thread that made it: the file handle is closed only
// there.
struct ChunkIterValue {
    std::unique_ptr<io::BlockChunkReader> reader;
    unsigned long thread = 0;
    bool done = false;

    ChunkIterValue(std::unique_ptr<io::BlockChunkReader> r, unsigned long t) : reader(std::move(r)), thread(t) {}
    // new_object moves the value into the Python instance, and the declared destructor would
    // suppress an implicit move constructor. The moved-from value has a null reader, so its
    // destructor returns at once.
    ChunkIterValue(ChunkIterValue&&) = default;
    ~ChunkIterValue() {
        if (!reader || thread == PyThread_get_thread_ident()) return;
        // Closing from here could race the owning thread: the handle stays open for the process.
        (void)reader.release();
        // The destructor can run while another exception is pending. That one is put aside and
        // restored, because the warning sets an error of its own and the hook then clears it.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_SetString(PyExc_RuntimeError, "BlockChunkIterator is being freed on another thread than the one that made it");
        PyErr_WriteUnraisable(nullptr);
        PyErr_Restore(type, value, traceback);
    }
};

// Borrow tracking is on because each step changes the reader or `done`. add_slots gives no
// constructor, so build_type_object forbids making instances from Python; they come from
// chunks_body.
struct ChunkIterClass : NativeClass<ChunkIterClass, ChunkIterValue, true> {
    static constexpr const char* name = "BlockChunkIterator";
    static const char* doc() { return ""; }
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// Both slot functions call this before they touch the borrow state or the reader, so a call from a
// foreign thread changes nothing.
void check_thread(PyObject* self) {
    if (ChunkIterClass::value(self).thread != PyThread_get_thread_ident())
        throw InternalFault("BlockChunkIterator is bound to another thread than the one that made it");
}

// An iterator returns itself here. The shared borrow lasts for this call only, and Ref::borrow
// takes the new reference that the caller will own.
PyObject* chunk_iter_iter(PyObject* self) noexcept {
    return run_entry([&] {
        check_thread(self);
        BorrowState::Shared shared(ChunkIterClass::borrow(self));
        return Ref::borrow(self);
    });
}

PyObject* chunk_iter_next(PyObject* self) noexcept {
    return run_entry([&] {
        check_thread(self);
        BorrowState::Exclusive exclusive(ChunkIterClass::borrow(self));
        ChunkIterValue& v = ChunkIterClass::value(self);
        // An empty Ref becomes a null result without an error set, which Python reads as the end
        // of the iteration. `done` keeps that answer on later calls without asking the reader
        // again.
        if (v.done) return Ref();
        std::optional<core::BlockModel> chunk = v.reader->next_chunk();
        if (!chunk) {
            v.done = true;
            return Ref();
        }
        return new_block_model_object(std::move(*chunk));
    });
}

void ChunkIterClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_iter, reinterpret_cast<void*>(&chunk_iter_iter)});
    slots.push_back({Py_tp_iternext, reinterpret_cast<void*>(&chunk_iter_next)});
}

PyObject* block_file_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return run_entry([&] {
        static const Signature sig = Signature::parse(BlockModelFileClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        std::string path = extract_path(a[0], "path");
        // The metadata is read before the object is allocated. A file that cannot be read thus
        // leaves no instance behind whose value was never constructed, which dealloc would still
        // try to destroy.
        io::BlockFileMeta meta = io::BlockFileMeta::read(path);
        return Ref::steal(BlockModelFileClass::alloc_with(type, BlockFileValue{std::move(path), std::move(meta)}));
    });
}

const io::BlockFileMeta& meta_of(PyObject* self) { return BlockModelFileClass::value(self).meta; }

// Each access makes a new list, so changing it in Python leaves the metadata as it was.
Ref io_functions_origin_get(PyObject* self) { return float_list(meta_of(self).grid.origin.data(), 3); }
Ref io_functions_size_get(PyObject* self) { return float_list(meta_of(self).grid.size.data(), 3); }
Ref io_functions_rotation_get(PyObject* self) { return float_list(meta_of(self).grid.rotation.data(), 3); }
Ref io_functions_count_get(PyObject* self) {
    const auto& c = meta_of(self).grid.count;
    // Built as Python integers rather than through float_list, so large counts stay exact.
    return check(Py_BuildValue("[KKK]", static_cast<unsigned long long>(c[0]), static_cast<unsigned long long>(c[1]),
                               static_cast<unsigned long long>(c[2])));
}
Ref io_functions_crs_get(PyObject* self) { return host_optional_text(meta_of(self).crs); }
Ref column_names_get(PyObject* self) {
    const auto& names = meta_of(self).columns;
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i)
        PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), host_text(names[i]).release());
    return out;
}

Py_ssize_t block_file_len(PyObject* self) noexcept {
    return run_entry_ssize([&] { return static_cast<Py_ssize_t>(meta_of(self).rows); });
}

PyObject* block_file_repr(PyObject* self) noexcept {
    return run_entry([&] {
        const auto& m = meta_of(self);
        // For 24 blocks in a 4 by 3 by 2 grid with columns au and cu the text is BlockModelFile(24
        // blocks, count [4, 3, 2], columns ["au", "cu"]).
        std::string text = "BlockModelFile(" + std::to_string(m.rows) + " blocks, count [" +
                           std::to_string(m.grid.count[0]) + ", " + std::to_string(m.grid.count[1]) + ", " +
                           std::to_string(m.grid.count[2]) + "], columns [";
        for (std::size_t i = 0; i < m.columns.size(); ++i) {
            if (i) text += ", ";
            json::append_quoted(text, m.columns[i]);
        }
        return host_text(text + "])");
    });
}

Ref chunks_body(PyObject* self, const Args& a) {
    const std::uint64_t rows = a.given(0) ? rows_arg(a[0]) : 1000000;
    // Left empty, it selects all columns of the file below; an empty list from the caller is
    // passed on as a choice of no columns.
    std::optional<std::vector<std::string>> columns;
    if (a.optional(1)) columns = io_functions_text_list_arg(a[1], "columns");
    const BlockFileValue& v = BlockModelFileClass::value(self);
    auto reader = std::make_unique<io::BlockChunkReader>(
        io::BlockChunkReader::open(v.meta, rows, columns ? *columns : v.meta.columns));
    // Records the calling thread as the owner; check_thread and the destructor compare against it.
    return ChunkIterClass::new_object(ChunkIterValue(std::move(reader), PyThread_get_thread_ident()));
}
// `$self` and `*` take no argument index, so `rows` is a[0] and `columns` is a[1]. The default in
// the text is repeated in chunks_body, and the two must stay equal.
constexpr EntryDef kChunks{"chunks($self, *, rows=1000000, columns=None)\n--\n\n"
                           "BlockModel pieces of at most `rows` blocks with the chosen `columns`\n"
                           "(all by default); pieces of a regular model are masked to their cells.",
                           &chunks_body};

// Python reads a type's method and getset tables up to an entry without a name, so the last entry
// must stay null and new ones go before it.
PyMethodDef block_file_methods[] = {
    method_def<kChunks>("chunks"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef block_file_getset[] = {
    {"origin", &getter<io_functions_origin_get>, nullptr, nullptr, nullptr},
    {"size", &getter<io_functions_size_get>, nullptr, nullptr, nullptr},
    {"count", &getter<io_functions_count_get>, nullptr, nullptr, nullptr},
    {"rotation", &getter<io_functions_rotation_get>, nullptr, nullptr, nullptr},
    {"crs", &getter<io_functions_crs_get>, nullptr, nullptr, nullptr},
    {"column_names", &getter<column_names_get>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void BlockModelFileClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&block_file_new)});
    slots.push_back({Py_tp_methods, block_file_methods});
    slots.push_back({Py_tp_getset, block_file_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&block_file_repr)});
    slots.push_back({Py_sq_length, reinterpret_cast<void*>(&block_file_len)});
    slots.push_back({Py_mp_length, reinterpret_cast<void*>(&block_file_len)});
}

// Compares the files themselves, not the spelling of the paths, so a link or a relative path to
// the same file counts. If the comparison fails, as when neither file exists, the answer is false
// rather than an exception.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

// Reads `path` piece by piece, adds what `func` returns and writes each piece to `out`; the lock
// stays held since `func` runs between the native steps.
void map_block_file_chunks(const std::string& path, const std::string& out, std::uint64_t rows, bool keep,
                           PyObject* func) {
    const io::BlockFileMeta meta = io::BlockFileMeta::read(path);
    // Creating `out` would empty the input before it is read.
    if (same_file(path, out)) raise_invalid("out must not be the input file");
    // A file the reader refuses leaves `out` untouched.
    auto reader = std::make_optional(io::BlockChunkReader::open(meta, rows, meta.columns));
    auto writer = io::BlockFileWriter::create(out, meta.grid, meta.layout, meta.crs);
    writer.set_length_unit(meta.length_unit);
    while (std::optional<core::BlockModel> piece = reader->next_chunk()) {
        const auto n = static_cast<std::int64_t>(piece->row_count());
        // Without `keep` the piece's own columns give way to an empty batch made for the same n
        // rows, so the output still describes the piece's blocks.
        core::BlockModel output = keep ? piece->clone() : piece->with_attributes(make_empty_batch(n));
        columnar::RecordBatch added;
        {
            // func gets a model object of its own, apart from `piece` and `output`. The scope
            // drops the argument and the result object before the chunk is written.
            Ref arg = new_block_model_object(piece->clone());
            Ref result = check(PyObject_CallFunctionObjArgs(func, arg.get(), nullptr));
            added = extract_attribute_table(result.get());
        }
        // Returned values belong to blocks by position, so a chunk of 500 blocks needs exactly 500
        // rows back.
        if (added.num_rows() != n)
            raise_invalid("func returned " + std::to_string(added.num_rows()) + " rows for a chunk of " + std::to_string(n));
        for (std::size_t i = 0; i < added.num_columns(); ++i)
            output = output.with_column(added.schema()->fields[i].name, added.column(static_cast<int>(i)));
        writer.write_chunk(output);
    }
    // Lets go of the reader before the output is completed. An exception from func or from the
    // writer leaves the loop and skips finish.
    reader.reset();
    writer.finish();
}

Ref map_blocks_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    const std::string out = extract_path(a[1], "out");
    const std::uint64_t rows = a.given(3) ? rows_arg(a[3]) : 1000000;
    const bool keep = a.given(4) ? keep_arg(a[4]) : true;
    map_block_file_chunks(path, out, rows, keep, a[2]);
    return Ref::borrow(Py_None);
}

constexpr EntryDef kMapBlocks{"map_blocks(path, out, func, *, rows=1000000, keep=True)\n--\n\n"
                              "Streams the block model file `path` to `out` in chunks of `rows` blocks:\n"
                              "`func(chunk)` returns a dict of new columns, written with the chunk's\n"
                              "layout and, when `keep`, its columns. Memory stays bounded by `rows`.",
                              &map_blocks_body};
constexpr EntryDef kWriteParquet{"write_parquet(path, data)\n--\n\n"
                                 "Writes a PointSet, a BlockModel, Polylines or any table to Parquet;\n"
                                 "containers keep their geometry, layout and CRS in the file metadata.\n"
                                 "Polylines are stored one row per feature, as ``Polylines.to_table`` gives them.",
                                 &write_parquet_body};
constexpr EntryDef kReadParquet{"read_parquet(path, *, units=None, length_unit=None)\n--\n\n"
                                "Reads Parquet as the PointSet, BlockModel or Polylines it was written\n"
                                "from, or a Table. `units` gives columns their units as in `read_csv`;\n"
                                "units stored in the file are kept as written, even when not understood.\n"
                                "`length_unit` is the unit of coordinates the file does not give one, by\n"
                                "default that of `set_units`.",
                                &read_parquet_body};
constexpr EntryDef kReadCsv{"read_csv(path, *, nodata=None, delimiter=\",\", units=None)\n--\n\n"
                            "Reads a headed CSV; numbers become float64, `nodata` values become null.\n\n"
                            "`nodata` is a sequence of float or str: numbers match numerically, strings\n"
                            "match tokens ignoring case; by default -99, -999, 1e21 and texts such as NA,\n"
                            "N/A or NULL. Empty cells are always null. `delimiter` is a single-byte field\n"
                            "separator. `units` maps column names to units for columns that have none;\n"
                            "the defaults of `set_units` fill the rest. A header such as \"au [g/t]\" or\n"
                            "\"au (g/t)\" reads as column \"au\" with unit \"g/t\" when the bracket holds a unit.",
                            &read_csv_body};
constexpr EntryDef kWriteCsv{"write_csv(path, table)\n--\n\nWrites a headed CSV.", &write_csv_body};
constexpr EntryDef kReadGslib{"read_gslib(path, *, nodata=None, units=None)\n--\n\n"
                              "Reads a GSLIB file; the title is kept in the schema metadata.\n"
                              "`nodata` values, as in `read_csv`, become null.\n"
                              "`units` gives columns their units as in `read_csv`.",
                              &read_gslib_body};
constexpr EntryDef kWriteGslib{"write_gslib(path, table, *, nodata=...)\n--\n\n"
                               "Writes numeric columns as GSLIB; nulls are written as `nodata`.",
                               &write_gslib_body};

// A range loop registers these, so there is no null entry at the end, unlike in
// block_file_methods.
PyMethodDef io_functions[] = {
    method_def<kMapBlocks>("map_blocks"),   method_def<kWriteParquet>("write_parquet"),
    method_def<kReadParquet>("read_parquet"), method_def<kReadCsv>("read_csv"),
    method_def<kWriteCsv>("write_csv"),     method_def<kReadGslib>("read_gslib"),
    method_def<kWriteGslib>("write_gslib"),
};

}  // namespace

void register_io_functions(PyObject* module) {
    // Building the BlockModelFile type here brings a failure out at registration rather than at
    // first use. BlockChunkIterator is not added to the module; its type is built when `chunks`
    // first makes an iterator.
    BlockModelFileClass::add_to(module);
    for (auto& f : io_functions) add_module_function(module, &f);
}

}  // namespace orvanta::py
