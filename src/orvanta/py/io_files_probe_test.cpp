// A module used only by the Python tests to drive the file readers and writers whose Python
// functions come with a later area. Tables travel as Arrow streams; models as dicts of their grid,
// CRS and table.
#include <Python.h>

#include <string>

#include "orvanta/io/csv.hpp"
#include "orvanta/io/geotiff.hpp"
#include "orvanta/io/gslib.hpp"
#include "orvanta/io/jpeg.hpp"
#include "orvanta/io/segy.hpp"
#include "orvanta/py/arrow_capsule.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py {
namespace {

// `name` serves only the error message, and a null object is refused like one of the wrong type.
// The copy takes the reported length, so a NUL inside the text is kept and the result does not
// depend on the buffer owned by the Python string.
std::string text_of(PyObject* o, const char* name) {
    if (!o || !PyUnicode_Check(o)) raise_invalid(std::string(name) + " must be a text");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PythonErrorSet{};
    return std::string(s, static_cast<std::size_t>(n));
}

double number_of(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    // -1.0 is both a valid number and the failure value, so the pending error decides.
    if (v == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
    return v;
}

// Without an object the default missing values apply; an empty sequence adds no entry, which is a
// different request. Strings are stored as text and other items must convert to a float, so the
// entries keep the two kinds apart.
io::MissingValues nodata_of(PyObject* o) {
    if (!o) return io::default_missing_values();
    io::MissingValues out;
    Ref it = check(PyObject_GetIter(o));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        if (PyUnicode_Check(raw)) {
            out.entries.emplace_back(text_of(raw, "nodata"));
            continue;
        }
        const double v = PyFloat_AsDouble(raw);
        if (v == -1.0 && PyErr_Occurred()) {
            // The conversion error is dropped first, so that the plainer message replaces it.
            PyErr_Clear();
            raise_invalid("nodata must hold numbers or strings");
        }
        out.entries.emplace_back(v);
    }
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return out;
}

Ref table_capsule(columnar::RecordBatch t) {
    // The schema is taken before the batch is moved into the stream's list of one batch.
    auto schema = t.schema();
    return make_stream_capsule(schema, {std::move(t)});
}

columnar::RecordBatch table_of(PyObject* o) {
    auto t = import_arrow_table(o);
    if (!t) raise_invalid("expected an Arrow-compatible table");
    return std::move(*t);
}

Ref triple(const std::array<double, 3>& v) {
    return check(Py_BuildValue("(ddd)", v[0], v[1], v[2]));
}

Ref model_dict(core::BlockModel m) {
    // PyDict_SetItemString takes its own reference, so each temporary Ref may release its one when
    // the statement ends. The keys are the ones that model_of reads.
    Ref d = check(PyDict_New());
    const auto& g = m.grid();
    check_status(PyDict_SetItemString(d.get(), "origin", triple(g.origin).get()));
    check_status(PyDict_SetItemString(d.get(), "size", triple(g.size).get()));
    check_status(PyDict_SetItemString(d.get(), "rotation", triple(g.rotation).get()));
    // The format K reads an unsigned long long from the variable arguments, where no conversion to
    // that type happens, so the casts are required.
    Ref count = check(Py_BuildValue("(KKK)", static_cast<unsigned long long>(g.count[0]),
                                    static_cast<unsigned long long>(g.count[1]), static_cast<unsigned long long>(g.count[2])));
    check_status(PyDict_SetItemString(d.get(), "count", count.get()));
    Ref crs = m.crs ? check(PyUnicode_FromStringAndSize(m.crs->data(), static_cast<Py_ssize_t>(m.crs->size())))
                    : Ref::borrow(Py_None);
    check_status(PyDict_SetItemString(d.get(), "crs", crs.get()));
    check_status(PyDict_SetItemString(d.get(), "table", table_capsule(m.attributes()).get()));
    return d;
}

// Reads items 0 to 2: a shorter sequence fails in PySequence_GetItem, and further items of a
// longer one are ignored.
std::array<double, 3> triple_of(PyObject* o) {
    std::array<double, 3> v{};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        Ref item = check(PySequence_GetItem(o, i));
        v[static_cast<std::size_t>(i)] = number_of(item.get());
    }
    return v;
}

// A model from its dict: origin, size, count, rotation, crs, table, and optionally the masked
// layout's cell indices under "index".
core::BlockModel model_of(PyObject* d) {
    // Returns a borrowed pointer that is valid while the dict holds the value. None maps to null,
    // so an absent key and None look the same to the caller.
    auto get = [&](const char* key) {
        PyObject* v = PyDict_GetItemString(d, key);
        return v == Py_None ? nullptr : v;
    };
    core::BlockGrid g;
    g.origin = triple_of(get("origin"));
    g.size = triple_of(get("size"));
    g.rotation = triple_of(get("rotation"));
    // The counts pass through double, which is exact for whole numbers up to 2^53, and are then
    // cut to integers.
    const auto c = triple_of(get("count"));
    g.count = {static_cast<std::uint64_t>(c[0]), static_cast<std::uint64_t>(c[1]), static_cast<std::uint64_t>(c[2])};
    auto table = table_of(get("table"));
    core::BlockModel m = core::BlockModel::new_regular(g, table);
    if (PyObject* crs = get("crs")) m.crs = text_of(crs, "crs");
    return m;
}

Ref read_csv_body(PyObject*, const Args& a) {
    const std::string path = text_of(a[0], "path");
    const auto nodata = nodata_of(a.optional(1));
    const std::string delimiter = a.optional(2) ? text_of(a[2], "delimiter") : ",";
    // The size counts UTF-8 bytes, so a single character such as é, two bytes long, is refused
    // too.
    if (delimiter.size() != 1) raise_invalid("delimiter must be a single byte");
    columnar::RecordBatch t;
    {
        // No Python object is touched in this scope: the arguments are converted before it and the
        // capsule is made after it.
        ReleaseGil released;
        t = io::read_csv_file(path, nodata, delimiter[0]);
    }
    return table_capsule(std::move(t));
}

Ref write_csv_body(PyObject*, const Args& a) {
    const std::string path = text_of(a[0], "path");
    // Imported before the lock is released, since the import works on a Python object.
    const auto t = table_of(a[1]);
    {
        ReleaseGil released;
        io::write_csv_file(path, t);
    }
    return Ref::borrow(Py_None);
}

Ref read_gslib_body(PyObject*, const Args& a) {
    const std::string path = text_of(a[0], "path");
    const auto nodata = nodata_of(a.optional(1));
    columnar::RecordBatch t;
    {
        ReleaseGil released;
        t = io::read_gslib_file(path, nodata);
    }
    return table_capsule(std::move(t));
}

Ref write_gslib_body(PyObject*, const Args& a) {
    const std::string path = text_of(a[0], "path");
    const auto t = table_of(a[1]);
    const double nodata = a.optional(2) ? number_of(a[2]) : -999.0;
    {
        ReleaseGil released;
        io::write_gslib_file(path, t, nodata);
    }
    return Ref::borrow(Py_None);
}

// The raster formats keep the interpreter lock.
Ref read_geotiff_body(PyObject*, const Args& a) {
    const std::string path = text_of(a[0], "path");
    // Stays empty when the caller names no value, which the reader can tell from any number.
    std::optional<double> nodata;
    if (a.optional(1)) nodata = number_of(a[1]);
    return model_dict(io::read_geotiff_file(path, nodata));
}

Ref write_geotiff_body(PyObject*, const Args& a) {
    io::write_geotiff_file(text_of(a[0], "path"), model_of(a[1]), a.optional(2) ? number_of(a[2]) : -9999.0);
    return Ref::borrow(Py_None);
}

Ref read_jpeg_body(PyObject*, const Args& a) { return model_dict(io::read_jpeg_file(text_of(a[0], "path"))); }

Ref write_jpeg_body(PyObject*, const Args& a) {
    const long quality = a.optional(2) ? PyLong_AsLong(a[2]) : 95;
    // A real -1 has no pending error and falls through to the range test. That test must come
    // before the cast to one byte, which would turn 300 into 44.
    if (quality == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    if (quality < 0 || quality > 255) raise_invalid("quality must fit one byte");
    io::write_jpeg_file(text_of(a[0], "path"), model_of(a[1]), static_cast<std::uint8_t>(quality));
    return Ref::borrow(Py_None);
}

Ref read_segy_body(PyObject*, const Args& a) {
    io::SegyReadOptions o;
    if (a.optional(1)) o.column = text_of(a[1], "column");
    // Points at the option fields in the order of arguments 2 to 5, so k = 0 fills inline_byte
    // from argument 2 and k = 3 fills y_byte from argument 5. An argument not given leaves the
    // default of SegyReadOptions in place.
    std::uint64_t* bytes[] = {&o.inline_byte, &o.crossline_byte, &o.x_byte, &o.y_byte};
    for (std::size_t k = 0; k < 4; ++k)
        if (PyObject* v = a.optional(2 + k)) {
            const unsigned long long b = PyLong_AsUnsignedLongLong(v);
            if (PyErr_Occurred()) throw PythonErrorSet{};
            *bytes[k] = b;
        }
    if (a.optional(6)) o.nodata = number_of(a[6]);
    return model_dict(io::read_segy_file(text_of(a[0], "path"), o));
}

Ref write_segy_body(PyObject*, const Args& a) {
    io::write_segy_file(text_of(a[0], "path"), model_of(a[1]), text_of(a[2], "column"),
                        a.optional(3) ? number_of(a[3]) : 0.0);
    return Ref::borrow(Py_None);
}

constexpr EntryDef kReadCsv{"read_csv(path, nodata=None, delimiter=None)\n--\n\n", &read_csv_body};
constexpr EntryDef kWriteCsv{"write_csv(path, table)\n--\n\n", &write_csv_body};
constexpr EntryDef kReadGslib{"read_gslib(path, nodata=None)\n--\n\n", &read_gslib_body};
constexpr EntryDef kWriteGslib{"write_gslib(path, table, nodata=None)\n--\n\n", &write_gslib_body};
constexpr EntryDef kReadGeotiff{"read_geotiff(path, nodata=None)\n--\n\n", &read_geotiff_body};
constexpr EntryDef kWriteGeotiff{"write_geotiff(path, model, nodata=None)\n--\n\n", &write_geotiff_body};
// The parameter order fixes the indexes in read_segy_body: path 0, column 1, the four byte
// positions 2 to 5, nodata 6.
constexpr EntryDef kReadSegy{
    "read_segy(path, column=None, inline_byte=None, crossline_byte=None, x_byte=None, y_byte=None, nodata=None)\n--\n\n",
    &read_segy_body};
constexpr EntryDef kWriteSegy{"write_segy(path, model, column, nodata=None)\n--\n\n", &write_segy_body};
constexpr EntryDef kReadJpeg{"read_jpeg(path)\n--\n\n", &read_jpeg_body};
constexpr EntryDef kWriteJpeg{"write_jpeg(path, model, quality=None)\n--\n\n", &write_jpeg_body};

PyMethodDef functions[] = {
    method_def<kReadCsv>("read_csv"),         method_def<kWriteCsv>("write_csv"),
    method_def<kReadGslib>("read_gslib"),     method_def<kWriteGslib>("write_gslib"),
    method_def<kReadGeotiff>("read_geotiff"), method_def<kWriteGeotiff>("write_geotiff"),
    method_def<kReadJpeg>("read_jpeg"),       method_def<kWriteJpeg>("write_jpeg"),
    method_def<kReadSegy>("read_segy"),       method_def<kWriteSegy>("write_segy"),
};

// Python runs this on the freshly created module. The lambda has to return an object, so None
// stands for success; a null result means that a Python error is set, and -1 passes it on.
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
// Multi-phase initialisation: PyInit returns this definition, Python creates the module and then
// calls the exec slot. That needs a size that is not negative; 0 means no per-module state.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_io_files_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace orvanta::py

extern "C" PyMODINIT_FUNC PyInit__io_files_probe(void) { return PyModuleDef_Init(&orvanta::py::def); }
