// A test-only extension module driving the file bodies until their Python functions exist.
#include <Python.h>

#include <string>

#include "orvanta/io/error.hpp"
#include "orvanta/io/parquet/reader.hpp"
#include "orvanta/io/parquet_table.hpp"
#include "orvanta/py/arrow_capsule.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py {
namespace {

std::string text_arg(PyObject* o) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PythonErrorSet{};
    return std::string(s, static_cast<std::size_t>(n));
}

columnar::RecordBatch table_arg(PyObject* o) {
    auto t = import_arrow_table(o);
    if (!t) raise_invalid("expected an Arrow table");
    return *t;
}

Ref write_parquet_body(PyObject*, const Args& a) {
    const std::string path = text_arg(a[0]);
    const auto table = table_arg(a[1]);
    std::optional<std::string> meta;
    if (a.optional(2)) meta = text_arg(a[2]);
    {
        ReleaseGil released;
        io::write_parquet_with_metadata(path, table, meta);
    }
    return Ref::borrow(Py_None);
}
constexpr EntryDef write_parquet_def{"write_parquet(path, table, metadata=None)\n--\n\n", &write_parquet_body};

Ref write_batches_body(PyObject*, const Args& a) {
    const std::string path = text_arg(a[0]);
    const auto table = table_arg(a[1]);
    const long long rows = PyLong_AsLongLong(a[2]);
    if (rows == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    {
        ReleaseGil released;
        std::vector<columnar::RecordBatch> batches;
        for (std::int64_t s = 0; s < table.num_rows(); s += rows) batches.push_back(table.slice(s, std::min<std::int64_t>(rows, table.num_rows() - s)));
        io::write_parquet_batches(path, table.schema(), batches);
    }
    return Ref::borrow(Py_None);
}
constexpr EntryDef write_batches_def{"write_batches(path, table, rows)\n--\n\nWrites the table in slices of `rows` rows.", &write_batches_body};

Ref read_parquet_body(PyObject*, const Args& a) {
    const std::string path = text_arg(a[0]);
    columnar::RecordBatch batch;
    {
        ReleaseGil released;
        batch = io::read_parquet_table(path);
    }
    return make_stream_capsule(batch.schema(), {batch});
}
constexpr EntryDef read_parquet_def{"read_parquet(path)\n--\n\nThe file as an Arrow stream capsule.", &read_parquet_body};

Ref read_batches_body(PyObject*, const Args& a) {
    const std::string path = text_arg(a[0]);
    const long long rows = PyLong_AsLongLong(a[1]);
    if (rows == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    std::vector<std::size_t> cols;
    if (a.optional(2)) {
        Ref it = check(PyObject_GetIter(a[2]));
        while (PyObject* item = PyIter_Next(it.get())) {
            Ref owned = Ref::steal(item);
            cols.push_back(PyLong_AsSize_t(item));
        }
        if (PyErr_Occurred()) throw PythonErrorSet{};
    }
    std::vector<columnar::RecordBatch> batches;
    columnar::SchemaPtr schema;
    {
        ReleaseGil released;
        try {
            auto file = io::parquet::FileReader::open(path);
            if (cols.empty())
                for (std::size_t i = 0; i < file->schema()->fields.size(); ++i) cols.push_back(i);
            io::parquet::BatchReader reader(file, cols, rows);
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

PyMethodDef functions[] = {
    method_def<write_parquet_def>("write_parquet"),
    method_def<write_batches_def>("write_batches"),
    method_def<read_parquet_def>("read_parquet"),
    method_def<read_batches_def>("read_batches"),
};

int probe_exec(PyObject* module) noexcept {
    PyObject* r = run_entry([&] {
        for (auto& f : functions) add_module_function(module, &f);
        return Ref::borrow(Py_None);
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec)}, {0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_io_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace orvanta::py

extern "C" PyMODINIT_FUNC PyInit__io_probe(void) { return PyModuleDef_Init(&orvanta::py::def); }
