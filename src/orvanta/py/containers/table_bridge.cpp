#include "orvanta/py/containers/table_bridge.hpp"

#include <cmath>
#include <cstring>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/c_data.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py {

namespace col = orvanta::columnar;

namespace {

constexpr const char* kNotATable = "expected an Arrow-compatible table or a dict of arrays";

std::optional<col::RecordBatch> import_arrow(PyObject* data) {
    if (PyObject_HasAttrString(data, "__arrow_c_stream__")) {
        Ref capsule = Ref::steal(PyObject_CallMethod(data, "__arrow_c_stream__", nullptr));
        if (!capsule || !PyCapsule_IsValid(capsule.get(), "arrow_array_stream")) {
            PyErr_Clear();
            return std::nullopt;
        }
        auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
        col::StreamContents contents;
        try {
            contents = col::import_stream(stream);
        } catch (const col::ArrowError& e) {
            raise_host(PyExc_Exception, e.what());
        }
        try {
            if (contents.batches.size() == 1) return contents.batches.front();
            if (contents.batches.empty()) {
                std::vector<col::ArrayPtr> columns;
                for (const auto& f : contents.schema->fields) columns.push_back(col::make_null_array(f.type, 0));
                return col::RecordBatch::make(contents.schema, std::move(columns), 0);
            }
            return col::concatenate(contents.schema, contents.batches);
        } catch (const col::ArrowError& e) {
            raise_invalid(e.what());
        }
    }
    return std::nullopt;
}

std::string key_text(PyObject* key) { return str_of(key); }

col::ArrayPtr text_column(PyObject* array, PyObject* key) {
    const std::string message = "column " + key_text(key) + " is not a 1-D array of text";
    Ref list = check(PyObject_CallMethod(array, "tolist", nullptr));
    if (!PyList_Check(list.get())) raise_invalid(message);
    std::vector<std::optional<std::string>> values;
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
        PyObject* item = PyList_GetItem(list.get(), i);
        std::string s;
        if (item == Py_None) values.emplace_back(std::nullopt);
        else if (try_as_text(item, s)) values.emplace_back(std::move(s));
        else raise_invalid(message);
    }
    return col::make_utf8_optional_array(values);
}

col::ArrayPtr bool_column(PyObject* array, PyObject* key) {
    const std::string message = "column " + key_text(key) + " is not a 1-D array of booleans";
    Ref list = check(PyObject_CallMethod(array, "tolist", nullptr));
    if (!PyList_Check(list.get())) raise_invalid(message);
    std::vector<bool> values;
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
        PyObject* item = PyList_GetItem(list.get(), i);
        if (!PyBool_Check(item)) raise_invalid(message);
        values.push_back(item == Py_True);
    }
    return col::make_bool_array(values);
}

col::ArrayPtr numeric_column(PyObject* value, PyObject* dtype, PyObject* key) {
    const std::string message = "column " + key_text(key) + " is not a 1-D numeric array";
    Ref name = check(PyObject_GetAttrString(dtype, "name"));
    std::string n;
    try_as_text(name.get(), n);
    const bool f32 = n == "float32";
    Ref converted = Ref::steal(PyObject_CallMethod(import_numpy().get(), "asarray", "Os", value, f32 ? "float32" : "float64"));
    if (!converted) {
        PyErr_Clear();
        raise_invalid(message);
    }
    ArrayView view;
    if (!view.open(converted.get()) || view.ndim() != 1 || view.kind() != (f32 ? 'f' : 'd')) raise_invalid(message);
    const Py_ssize_t len = view.shape(0);
    std::vector<bool> validity(static_cast<std::size_t>(len), true);
    bool any_nan = false;
    if (f32) {
        std::vector<float> v(static_cast<std::size_t>(len));
        for (Py_ssize_t i = 0; i < len; ++i) {
            v[static_cast<std::size_t>(i)] = view.at<float>(i);
            if (std::isnan(v[static_cast<std::size_t>(i)])) {
                any_nan = true;
                validity[static_cast<std::size_t>(i)] = false;
                v[static_cast<std::size_t>(i)] = 0.0f;
            }
        }
        return col::make_float32_array(std::move(v), any_nan ? &validity : nullptr);
    }
    std::vector<double> v = copy_f64_vector(view);
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::isnan(v[i])) {
            any_nan = true;
            validity[i] = false;
            v[i] = 0.0;
        }
    return col::make_float64_array(std::move(v), any_nan ? &validity : nullptr);
}

col::RecordBatch import_dict(PyObject* data) {
    Ref np = import_numpy();
    Ref asarray = check(PyObject_GetAttrString(np.get(), "asarray"));
    std::vector<std::pair<std::string, col::ArrayPtr>> columns;
    std::vector<std::pair<std::string, std::string>> units;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    Ref items = check(PyDict_Items(data));
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);
        key = PyTuple_GetItem(item, 0);
        value = PyTuple_GetItem(item, 1);
        Ref array = check(PyObject_CallFunctionObjArgs(asarray.get(), value, nullptr));
        Ref dtype = check(PyObject_GetAttrString(array.get(), "dtype"));
        Ref kind_obj = check(PyObject_GetAttrString(dtype.get(), "kind"));
        std::string kind;
        try_as_text(kind_obj.get(), kind);
        col::ArrayPtr column;
        if (kind == "O" || kind == "S" || kind == "U") column = text_column(array.get(), key);
        else if (kind == "b") column = bool_column(array.get(), key);
        else column = numeric_column(value, dtype.get(), key);
        std::string name;
        if (!try_as_text(key, name))
            raise_host(PyExc_TypeError, "'" + type_qualname(key) + "' object cannot be converted to 'PyString'");
        if (auto unit = find_carried_unit(value, nullptr)) units.emplace_back(name, *unit);
        columns.emplace_back(std::move(name), std::move(column));
    }
    (void)pos;
    col::RecordBatch batch;
    try {
        if (columns.empty()) throw col::ArrowError(col::ArrowError::Kind::InvalidArgument, "must either specify a row count or at least one column");
        batch = col::RecordBatch::from_columns(columns);
    } catch (const col::ArrowError& e) {
        raise_invalid(e.what());
    }
    for (const auto& [name, unit] : units) batch = core::batch_with_column_unit(batch, name, unit);
    return batch;
}

}  // namespace

col::RecordBatch extract_attribute_table(PyObject* data) {
    if (PyDict_Check(data)) return import_dict(data);
    if (auto batch = import_arrow(data)) return std::move(*batch);
    raise_invalid(kNotATable);
}

col::ArrayPtr extract_column_values(PyObject* values, std::size_t n) {
    // A sequence of texts (None as null) is a text column; anything else is numbers.
    if (PyList_Check(values) || PyTuple_Check(values)) {
        Ref seq = check(PySequence_List(values));
        const Py_ssize_t m = PyList_Size(seq.get());
        bool texts = m > 0;
        bool any_text = false;
        for (Py_ssize_t i = 0; i < m && texts; ++i) {
            PyObject* item = PyList_GetItem(seq.get(), i);
            any_text |= PyUnicode_Check(item);
            texts = item == Py_None || PyUnicode_Check(item);
        }
        if (texts && any_text) {
            if (static_cast<std::size_t>(m) != n)
                raise_invalid("values: expected " + std::to_string(n) + " values, got " + std::to_string(m));
            std::vector<std::optional<std::string>> v;
            for (Py_ssize_t i = 0; i < m; ++i) {
                PyObject* item = PyList_GetItem(seq.get(), i);
                std::string s;
                if (item == Py_None) v.emplace_back(std::nullopt);
                else {
                    try_as_text(item, s);
                    v.emplace_back(std::move(s));
                }
            }
            return col::make_utf8_optional_array(v);
        }
    }
    Ref array = numpy_asarray(values, "float64");
    ArrayView view;
    if (!view.open(array.get()) || view.ndim() != 1 || view.kind() != 'd') raise_invalid("values must be a 1-D numeric array");
    std::vector<double> v = copy_f64_vector(view);
    if (v.size() != n) raise_invalid("values: expected " + std::to_string(n) + " values, got " + std::to_string(v.size()));
    return col::make_float64_array_nan_null(std::move(v));
}

Ref column_to_numpy(const col::RecordBatch& table, std::string_view name) {
    const auto index = table.index_of(name);
    if (!index) {
        std::vector<std::string> names;
        for (const auto& f : table.schema()->fields) names.push_back(f.name);
        raise_missing_column(name, names);
    }
    const col::ArrayPtr& column = table.column(*index);
    const auto id = column->type.id;
    if (id == col::TypeId::Boolean) {
        std::vector<double> v(static_cast<std::size_t>(column->length));
        Ref list = check(PyList_New(column->length));
        for (std::int64_t i = 0; i < column->length; ++i)
            PyList_SetItem(list.get(), i, Ref::borrow(column->is_valid(i) && column->bool_value(i) ? Py_True : Py_False).release());
        return check(PyObject_CallMethod(import_numpy().get(), "array", "Os", list.get(), "bool"));
    }
    if (col::is_numeric(id)) {
        col::ArrayPtr f;
        try {
            f = col::cast(column, col::float64());
        } catch (const col::ArrowError& e) {
            raise_invalid(e.what());
        }
        std::vector<double> v(static_cast<std::size_t>(f->length));
        for (std::int64_t i = 0; i < f->length; ++i) v[static_cast<std::size_t>(i)] = f->is_valid(i) ? f->values<double>()[i] : std::nan("");
        const auto n = static_cast<Py_ssize_t>(v.size());
        return wrap_unit_array(numpy_from_f64(std::move(v), {n}), table.field(*index).metadata.get("unit"));
    }
    col::ArrayPtr t;
    try {
        t = col::cast(column, col::utf8());
    } catch (const col::ArrowError& e) {
        raise_invalid(e.what());
    }
    Ref list = check(PyList_New(t->length));
    for (std::int64_t i = 0; i < t->length; ++i) {
        if (!t->is_valid(i)) {
            PyList_SetItem(list.get(), i, Ref::borrow(Py_None).release());
            continue;
        }
        auto s = t->bytes_value(i);
        PyList_SetItem(list.get(), i, check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))).release());
    }
    return check(PyObject_CallMethod(import_numpy().get(), "array", "Os", list.get(), "object"));
}

Ref column_units_dict(const col::RecordBatch& table) {
    Ref dict = check(PyDict_New());
    for (const auto& [name, unit] : core::column_units(table)) {
        Ref v = check(PyUnicode_FromStringAndSize(unit.data(), static_cast<Py_ssize_t>(unit.size())));
        check_status(PyDict_SetItemString(dict.get(), name.c_str(), v.get()));
    }
    return dict;
}

namespace {

void release_stream_capsule(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (!stream) {
        PyErr_Clear();
        return;
    }
    if (stream->release) stream->release(stream);
    delete stream;
}

}  // namespace

Ref export_table_arrow_stream(const col::RecordBatch& table, PyObject* requested_schema) {
    if (requested_schema && requested_schema != Py_None && !PyCapsule_CheckExact(requested_schema))
        raise_host(PyExc_TypeError, "argument 'requested_schema': '" + type_qualname(requested_schema) +
                                        "' object cannot be converted to 'PyCapsule'");
    auto* stream = new ArrowArrayStream{};
    try {
        col::export_stream(table.schema(), {table}, stream);
    } catch (...) {
        delete stream;
        throw;
    }
    Ref capsule = Ref::steal(PyCapsule_New(stream, "arrow_array_stream", &release_stream_capsule));
    if (!capsule) {
        if (stream->release) stream->release(stream);
        delete stream;
        throw PythonErrorSet{};
    }
    return capsule;
}

}  // namespace orvanta::py
