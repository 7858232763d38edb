/*
 * Implements the Python Table, a columnar batch wrapped in an extension type, and the conversions
 * other code uses to read tables and columns. Input arrives as a dict of arrays, a Table or an
 * Arrow-compatible object, becomes a record batch, and goes back out as NumPy arrays, Arrow
 * capsules or frames of other libraries. Units travel with the columns as field metadata. Methods
 * that change something build a new batch and wrap it in a new object, so an existing table keeps
 * its contents. The type object is built on first use and cached, and creating or checking a table
 * goes through that cache.
 */
#include "orvanta/py/table.hpp"

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/lists.hpp"

#include "orvanta/base/text.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/py/arrow_capsule.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py {

namespace col = orvanta::columnar;

namespace {

// The instance layout: the object header followed by the batch. CPython allocates it as raw
// memory, so alloc_table has to construct the batch in place and table_dealloc has to destroy it
// explicitly.
struct TableObject {
    PyObject_HEAD col::RecordBatch value;
};

// The cached type object, null until table_type() first runs. It owns one reference that is not
// given up, so the type outlives its instances.
PyObject* table_cell = nullptr;

// Casts without a check: callers either are methods of the type, where self is already known to be
// a table, or have called is_table first.
const col::RecordBatch& self_table(PyObject* self) { return reinterpret_cast<TableObject*>(self)->value; }

// Copies the text with its explicit length, so a NUL character inside it does not cut it short.
// Text that has no UTF-8 form, such as a lone surrogate, leaves the Python error set and ends in
// PythonErrorSet.
std::string table_text_arg(PyObject* o, const char* arg) {
    if (!PyUnicode_Check(o))
        raise_argument_error(arg, "'" + type_qualname(o) + "' object is not an instance of 'str'");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PythonErrorSet{};
    return std::string(s, static_cast<std::size_t>(n));
}

Ref text_object(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Takes any object, not only text, so an error message can name a dict key that is a number.
std::string object_str(PyObject* o) {
    Ref s = check(PyObject_Str(o));
    return table_text_arg(s.get(), "str");
}

Ref import_module(const char* name) { return check(PyImport_ImportModule(name)); }

// A writable contiguous buffer of a NumPy array made by numpy.empty.
class WritableBuffer {
public:
    // PyBUF_CONTIG asks for writable memory without gaps. If the request fails the constructor
    // throws, the destructor does not run, and no buffer is released that was never obtained.
    explicit WritableBuffer(PyObject* array) {
        if (PyObject_GetBuffer(array, &view_, PyBUF_CONTIG) < 0) throw PythonErrorSet{};
    }
    ~WritableBuffer() { PyBuffer_Release(&view_); }
    void* data() const { return view_.buf; }

private:
    Py_buffer view_{};
};

// The elements are uninitialised, so the caller must write every one of them. The n format reads a
// Py_ssize_t, hence the cast.
Ref numpy_empty(PyObject* numpy, std::int64_t n, const char* dtype) {
    return check(PyObject_CallMethod(numpy, "empty", "ns", static_cast<Py_ssize_t>(n), dtype));
}

// ------------------------------------------------------------------ the dict path

[[noreturn]] void column_error(PyObject* key, const char* what) {
    // A NumPy error may still be pending here. It is cleared first because object_str calls back
    // into Python, which must not happen with an error set, and because the message below replaces
    // it.
    PyErr_Clear();
    raise_invalid("column " + object_str(key) + " is not a 1-D array of " + what);
}

[[noreturn]] void numeric_error(PyObject* key) {
    PyErr_Clear();
    raise_invalid("column " + object_str(key) + " is not a 1-D numeric array");
}

// The `unit` text a value carries (a UnitArray), if any.
std::optional<std::string> carried_unit(PyObject* value) {
    Ref unit = Ref::steal(PyObject_GetAttrString(value, "unit"));
    if (!unit) {
        // Only a missing attribute means that there is no unit. Another error, for instance one
        // raised inside a property, is passed on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
        PyErr_Clear();
        return std::nullopt;
    }
    // An object may have a unit attribute of some other kind; anything but text counts as carrying
    // no unit.
    if (!PyUnicode_Check(unit.get())) return std::nullopt;
    return table_text_arg(unit.get(), "unit");
}

// Goes through tolist so that fixed-width text and object arrays both yield Python objects. None
// becomes null and str is kept; everything else is refused, including bytes, a NaN among texts,
// and the inner lists of a 2-D array.
col::ArrayPtr text_column(PyObject* key, PyObject* array) {
    Ref list = Ref::steal(PyObject_CallMethod(array, "tolist", nullptr));
    if (!list) throw PythonErrorSet{};
    // For an array without dimensions tolist returns the bare item, not a list.
    if (!PyList_Check(list.get())) column_error(key, "text");
    const Py_ssize_t n = PyList_Size(list.get());
    col::StringBuilder b;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A borrowed reference, valid because list stays alive for the whole loop.
        PyObject* item = PyList_GetItem(list.get(), i);
        if (item == Py_None) {
            b.append_null();
        } else if (PyUnicode_Check(item)) {
            Py_ssize_t len = 0;
            const char* s = PyUnicode_AsUTF8AndSize(item, &len);
            if (!s) column_error(key, "text");
            b.append(std::string_view(s, static_cast<std::size_t>(len)));
        } else {
            column_error(key, "text");
        }
    }
    return b.finish();
}

col::ArrayPtr bool_column(PyObject* key, PyObject* array) {
    Ref list = Ref::steal(PyObject_CallMethod(array, "tolist", nullptr));
    if (!list) throw PythonErrorSet{};
    if (!PyList_Check(list.get())) column_error(key, "booleans");
    const Py_ssize_t n = PyList_Size(list.get());
    std::vector<bool> values(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GetItem(list.get(), i);
        // The caller sends only boolean arrays here, so what this catches is the inner lists of an
        // array with more than one dimension.
        if (!PyBool_Check(item)) column_error(key, "booleans");
        values[static_cast<std::size_t>(i)] = item == Py_True;
    }
    return col::make_bool_array(values);
}

// Keeps float32 as it is and converts everything else to float64, then copies the values out and
// turns NaN into null. The column [1.5, NaN, 2.0] is stored as 1.5, 0, 2.0 with the validity flags
// true, false, true.
col::ArrayPtr table_numeric_column(PyObject* numpy, PyObject* key, PyObject* value, PyObject* dtype) {
    // Checked before the conversion, because NumPy would turn complex numbers into floats by
    // dropping the imaginary part with no more than a warning.
    if (has_complex_dtype(value)) numeric_error(key);
    Ref name = Ref::steal(PyObject_GetAttrString(dtype, "name"));
    if (!name) throw PythonErrorSet{};
    const bool f32 = table_text_arg(name.get(), "name") == "float32";
    const char* target = f32 ? "float32" : "float64";
    Ref converted = Ref::steal(PyObject_CallMethod(numpy, "asarray", "Os", value, target));
    if (!converted) numeric_error(key);
    Ref nan_mask = Ref::steal(PyObject_CallMethod(numpy, "isnan", "O", converted.get()));
    if (!nan_mask) numeric_error(key);
    Ref any = Ref::steal(PyObject_CallMethod(nan_mask.get(), "any", nullptr));
    if (!any) numeric_error(key);
    const int has_nan = PyObject_IsTrue(any.get());
    if (has_nan < 0) numeric_error(key);

    Py_buffer view{};
    // Asking for strides lets arrays with gaps through, such as every second element of another
    // array; copy handles them below.
    if (PyObject_GetBuffer(converted.get(), &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) numeric_error(key);
    // Gives the buffer back on every way out, including the exceptions thrown by numeric_error
    // further down.
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    // In the buffer protocol a missing format means unsigned bytes. A leading mark for
    // little-endian or native order is dropped before the comparison; a big-endian mark stays and
    // makes the comparison fail.
    std::string_view format = view.format ? view.format : "B";
    if (!format.empty() && (format[0] == '<' || format[0] == '@' || format[0] == '=')) format.remove_prefix(1);
    const Py_ssize_t itemsize = f32 ? 4 : 8;
    if (view.ndim != 1 || view.itemsize != itemsize || format != (f32 ? "f" : "d")) numeric_error(key);
    const Py_ssize_t n = view.shape[0];
    const Py_ssize_t stride = view.strides[0];
    auto copy = [&](auto* out) {
        using T = std::remove_pointer_t<decltype(out)>;
        const auto* base = static_cast<const char*>(view.buf);
        if (n == 0) return;  // an empty array may have no storage at all
        // When the step between elements equals their size, one copy does. Otherwise each element
        // is fetched by its byte offset: every second float64 has a stride of 16, and a reversed
        // array has a stride of -8 with base at its first logical element.
        if (stride == itemsize) {
            std::memcpy(out, base, static_cast<std::size_t>(n * itemsize));
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(out + i, base + i * stride, sizeof(T));
        }
    };
    auto finish = [&](auto values, col::DataType type) {
        std::vector<bool> valid;
        if (has_nan) {
            valid.resize(values.size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                valid[i] = !std::isnan(values[i]);
                // The slot of a null still exists in the value buffer; it gets 0 so that no NaN
                // remains under a null.
                if (!valid[i]) values[i] = 0;
            }
        }
        // The validity flags are passed only when a NaN was found, so a column without one is
        // built without a mask.
        return col::make_fixed_width_array(std::move(type), std::move(values), has_nan ? &valid : nullptr);
    };
    if (f32) {
        std::vector<float> values(static_cast<std::size_t>(n));
        copy(values.data());
        return finish(std::move(values), col::float32());
    }
    std::vector<double> values(static_cast<std::size_t>(n));
    copy(values.data());
    return finish(std::move(values), col::float64());
}

// Integers keep their width and signedness: a column of hole ids 7 and 8 reads as the texts "7" and
// "8" wherever ids are compared, never as "7.0".
col::ArrayPtr integer_column(PyObject* numpy, PyObject* key, PyObject* array, PyObject* dtype) {
    Ref name_obj = check(PyObject_GetAttrString(dtype, "name"));
    const std::string name = table_text_arg(name_obj.get(), "name");
    // The dtype's name is its native-order form: a big-endian array is converted here.
    Ref native = Ref::steal(PyObject_CallMethod(numpy, "asarray", "Os", array, name.c_str()));
    if (!native) numeric_error(key);
    Py_buffer view{};
    if (PyObject_GetBuffer(native.get(), &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) numeric_error(key);
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.ndim != 1) numeric_error(key);
    const Py_ssize_t n = view.shape[0];
    // The zero argument only carries the element type. The size test must come before the copy,
    // since each memcpy reads sizeof(T) bytes from an element of view.itemsize bytes.
    auto read = [&](auto zero, col::DataType type) {
        using T = decltype(zero);
        if (view.itemsize != static_cast<Py_ssize_t>(sizeof(T))) numeric_error(key);
        std::vector<T> values(static_cast<std::size_t>(n));
        const auto* base = static_cast<const char*>(view.buf);
        for (Py_ssize_t i = 0; i < n; ++i)
            std::memcpy(&values[static_cast<std::size_t>(i)], base + i * view.strides[0], sizeof(T));
        return col::make_fixed_width_array(std::move(type), std::move(values));
    };
    if (name == "int8") return read(std::int8_t{}, col::int8());
    if (name == "int16") return read(std::int16_t{}, col::int16());
    if (name == "int32") return read(std::int32_t{}, col::int32());
    if (name == "int64") return read(std::int64_t{}, col::int64());
    if (name == "uint8") return read(std::uint8_t{}, col::uint8());
    if (name == "uint16") return read(std::uint16_t{}, col::uint16());
    if (name == "uint32") return read(std::uint32_t{}, col::uint32());
    if (name == "uint64") return read(std::uint64_t{}, col::uint64());
    numeric_error(key);
}

// Reads one column per dict entry, in the dict's order. The kind code of the array's dtype picks
// the reader: text and objects, booleans, integers, and everything else as floating point.
col::RecordBatch table_from_dict(PyObject* data) {
    Ref numpy = import_module("numpy");
    // A separate list of the entries that owns references to them: converting a value can run
    // Python code, and a change to the dict during that time cannot disturb the loop.
    Ref items = check(PyDict_Items(data));
    const Py_ssize_t count = PyList_Size(items.get());
    std::vector<col::Field> fields;
    std::vector<col::ArrayPtr> columns;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);
        PyObject* key = PyTuple_GetItem(item, 0);
        PyObject* value = PyTuple_GetItem(item, 1);
        Ref array = check(PyObject_CallMethod(numpy.get(), "asarray", "O", value));
        check_buffer_fits(array.get());
        Ref dtype = check(PyObject_GetAttrString(array.get(), "dtype"));
        Ref kind_obj = check(PyObject_GetAttrString(dtype.get(), "kind"));
        const std::string kind = table_text_arg(kind_obj.get(), "kind");
        col::ArrayPtr column;
        if (kind == "O" || kind == "S" || kind == "U")
            column = text_column(key, array.get());
        else if (kind == "b")
            column = bool_column(key, array.get());
        else if (kind == "i" || kind == "u")
            column = integer_column(numpy.get(), key, array.get(), dtype.get());
        else
            column = table_numeric_column(numpy.get(), key, value, dtype.get());
        // A key that is not text is refused only here, after its values were read, so the column
        // errors raised before this point cannot assume a text key.
        const std::string name = table_text_arg(key, "key");
        col::KeyValueMetadata metadata;
        // The unit is looked up on the value as passed in, because asarray returns a plain
        // ndarray, which has no unit attribute.
        if (auto unit = carried_unit(value)) metadata.set("unit", core::unit_as_read(*unit));
        // The field copies the type and null count from the column, so this has to come before the
        // column is moved away. A field is marked nullable only when its column holds a null.
        fields.emplace_back(name, column->type, column->null_count > 0, std::move(metadata));
        columns.push_back(std::move(column));
    }
    return col::RecordBatch::make(col::make_schema(std::move(fields)), std::move(columns));
}

// ------------------------------------------------------------------ Python members

Ref table_repr_text(const col::RecordBatch& t) {
    return text_object("Table(" + std::to_string(t.num_rows()) + " rows)" + format_column_listing(t));
}

Ref column_body(PyObject* self, const Args& a) {
    return column_to_numpy(self_table(self), table_text_arg(a[0], "name"));
}
constexpr EntryDef column_def{"column($self, name)\n--\n\n", &column_body};

// Treats an omitted argument, which arrives as a null pointer, and an explicit None alike.
std::optional<std::string> table_optional_text_arg(PyObject* o, const char* arg) {
    if (!o || o == Py_None) return std::nullopt;
    return table_text_arg(o, arg);
}

// Builds the new table in two steps: the values replace or add the column, then a unit is
// attached. The explicit unit wins over the one the values carry, and with neither the column ends
// up without a unit, even if the one it replaced had one.
Ref table_with_column_body(PyObject* self, const Args& a) {
    const col::RecordBatch& t = self_table(self);
    const std::string name = table_text_arg(a[0], "name");
    const auto unit = table_optional_text_arg(a[2], "unit");
    col::ArrayPtr column = extract_column_values(a[1], static_cast<std::size_t>(t.num_rows()));
    col::RecordBatch out = core::batch_with_column(t, name, std::move(column));
    // The carried unit is read even when an explicit one wins, so a failing lookup is reported.
    const auto carried = PyUnicode_Check(a[1]) ? std::nullopt : carried_unit(a[1]);
    // A unit given by the caller goes through the checked setter, whereas one carried by the
    // values is attached with the plain setter.
    if (unit)
        out = core::batch_with_checked_column_unit(out, name, unit);
    else if (carried)
        out = core::batch_with_column_unit(out, name, carried);
    return new_table_object(std::move(out));
}
constexpr EntryDef with_column_def{
    "with_column($self, name, values, *, unit=None)\n--\n\nNew table with the column `name` added or replaced: numbers "
    "(NaN is\nnull) or text (None is null), in `unit` or else the unit `values` carries.",
    &table_with_column_body};

Ref table_with_columns_body(PyObject* self, const Args& a) {
    return new_table_object(table_with_columns(self_table(self), a[0]));
}
constexpr EntryDef with_columns_def{
    "with_columns($self, data)\n--\n\nNew table with the columns of `data`, a dict or table, added or replaced.",
    &table_with_columns_body};

Ref table_with_units_body(PyObject* self, const Args& a) {
    PyObject* units = a[0];
    auto type_error = [&] {
        raise_host(PyExc_TypeError, "argument 'units': expected a dict of column name to unit text or None, got '" +
                                        type_qualname(units) + "'");
    };
    if (!PyDict_Check(units)) type_error();
    // All entries are type-checked and collected before any unit is applied, so a wrong type in
    // the last entry is reported before work starts on the first.
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
    Ref items = check(PyDict_Items(units));
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);
        PyObject* key = PyTuple_GetItem(item, 0);
        PyObject* value = PyTuple_GetItem(item, 1);
        if (!PyUnicode_Check(key) || (value != Py_None && !PyUnicode_Check(value))) type_error();
        entries.emplace_back(table_text_arg(key, "units"), table_optional_text_arg(value, "units"));
    }
    return new_table_object(with_column_units(self_table(self), entries));
}
constexpr EntryDef with_units_def{
    "with_units($self, units)\n--\n\nNew table with the units of `units`, column name to unit; None\nremoves one. "
    "Replacing a column's values drops its unit.\n\nA unit combines lengths (m, cm, km, ft, ...), masses (t, kt, Mt, "
    "g,\nkg, oz troy, lb, st short ton), grades (g/t, ppm, ppb, %, kg/t, oz/t\nas troy ounces per short ton, lb/st), "
    "ratios (ratio, ratio%), angles\n(deg, rad) and currencies (USD, BRL, EUR, CAD, AUD, with k and M)\nwith ``*``, "
    "``/``, ``^n`` and parentheses: ``t/m3``, ``USD/m``,\n``(g/t)^2``. ``kg metal`` is a mass of metal, never of ore. An "
    "unknown\nunit raises `InvalidInput`.",
    &table_with_units_body};

Ref table_convert_units_body(PyObject* self, const Args& a) {
    const std::string column = table_text_arg(a[0], "column");
    const std::string to = table_text_arg(a[1], "to");
    return new_table_object(core::convert_column_to_unit(self_table(self), column, to));
}
constexpr EntryDef convert_units_def{
    "convert_units($self, column, *, to)\n--\n\nNew table with `column` converted to unit `to`, a unit of the same\n"
    "kind (see `with_units`): a grade never converts to a ratio, nor metal\nto ore mass, nor one currency to another. "
    "The column must have a unit.",
    &table_convert_units_body};

Ref dtypes_body(PyObject* self, const Args&) {
    const col::RecordBatch& t = self_table(self);
    // PyList_SetItem takes over the reference it is given, hence the release() in the loop. If a
    // text fails to build halfway, the list is freed correctly with its remaining slots still
    // null.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(t.num_columns())));
    for (std::size_t i = 0; i < t.num_columns(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text_object(t.field(i).type.to_string()).release());
    return list;
}
constexpr EntryDef dtypes_def{"_dtypes($self)\n--\n\nArrow type of each column, for display.", &dtypes_body};

// Accepts only a one-dimensional NumPy array of booleans. A list, or an array of integers that
// might be row numbers, gets a TypeError and is not converted.
Ref table_filter_body(PyObject* self, const Args& a) {
    const col::RecordBatch& t = self_table(self);
    PyObject* mask = a[0];
    Ref numpy = import_module("numpy");
    Ref ndarray = check(PyObject_GetAttrString(numpy.get(), "ndarray"));
    const int is_array = PyObject_IsInstance(mask, ndarray.get());
    if (is_array < 0) throw PythonErrorSet{};
    Py_buffer view{};
    // The buffer is requested only when mask is an array, and readable records whether it was
    // obtained. There is no guard object here, so each exit below has to release the view itself.
    const bool readable = is_array && PyObject_GetBuffer(mask, &view, PyBUF_STRIDES | PyBUF_FORMAT) == 0;
    if (is_array && !readable) PyErr_Clear();
    // An item size of one byte also fits int8 and uint8; the format code is what tells booleans
    // apart.
    bool ok = readable && view.ndim == 1 && view.itemsize == 1 && view.format && std::string_view(view.format) == "?";
    if (!ok) {
        if (readable) PyBuffer_Release(&view);
        raise_host(PyExc_TypeError, "argument 'mask': '" + type_qualname(mask) +
                                        "' object is not a one-dimensional NumPy array of dtype bool");
    }
    const Py_ssize_t n = view.shape[0];
    if (n != t.num_rows()) {
        PyBuffer_Release(&view);
        raise_invalid("mask has " + std::to_string(n) + " values, the table " + std::to_string(t.num_rows()) + " rows");
    }
    std::vector<bool> flags(static_cast<std::size_t>(n));
    const auto* base = static_cast<const std::uint8_t*>(view.buf);
    // Steps by the stride, so a sliced mask works: every second element of a longer mask has a
    // stride of 2. The flags are a copy, which is why the view can be released before the filter
    // runs.
    for (Py_ssize_t i = 0; i < n; ++i) flags[static_cast<std::size_t>(i)] = base[i * view.strides[0]] != 0;
    PyBuffer_Release(&view);
    return new_table_object(col::filter(t, *col::make_bool_array(flags)));
}
constexpr EntryDef filter_def{"filter($self, mask)\n--\n\nRows where `mask` is true.", &table_filter_body};

// Serves three methods by name; a name that is neither to_pandas nor to_polars takes the pyarrow
// way at the end. The table itself is handed to the other library, which reads it through the
// Arrow capsule methods defined below.
Ref convert_with(const char* method, PyObject* self) {
    const std::string m = method;
    if (m == "to_pandas") {
        // Imported only to report its absence; the frame comes from pyarrow.
        import_optional_module("to_pandas", "pandas", "pandas pyarrow");
        Ref pa = import_optional_module("to_pandas", "pyarrow", "pandas pyarrow");
        Ref table = check(PyObject_CallMethod(pa.get(), "table", "O", self));
        return check(PyObject_CallMethod(table.get(), "to_pandas", nullptr));
    }
    if (m == "to_polars") {
        Ref pl = import_optional_module("to_polars", "polars", "polars");
        return check(PyObject_CallMethod(pl.get(), "DataFrame", "O", self));
    }
    Ref pa = import_optional_module("to_pyarrow", "pyarrow", "pyarrow");
    return check(PyObject_CallMethod(pa.get(), "table", "O", self));
}

Ref to_pyarrow_body(PyObject* self, const Args&) { return convert_with("to_pyarrow", self); }
Ref to_polars_body(PyObject* self, const Args&) { return convert_with("to_polars", self); }
Ref to_pandas_body(PyObject* self, const Args&) { return convert_with("to_pandas", self); }
constexpr EntryDef to_pyarrow_def{"to_pyarrow($self)\n--\n\n", &to_pyarrow_body};
constexpr EntryDef to_polars_def{"to_polars($self)\n--\n\n", &to_polars_body};
constexpr EntryDef to_pandas_def{"to_pandas($self)\n--\n\n", &to_pandas_body};

Ref c_schema_body(PyObject* self, const Args&) { return export_table_schema(self_table(self)); }
// The schema a consumer asks for is passed on to the exporter, as a null pointer when the argument
// is left out.
Ref c_array_body(PyObject* self, const Args& a) { return export_table_arrow_array(self_table(self), a.optional(0)); }
Ref c_stream_body(PyObject* self, const Args& a) { return export_table_arrow_stream(self_table(self), a.optional(0)); }
constexpr EntryDef c_schema_def{"__arrow_c_schema__($self)\n--\n\n", &c_schema_body};
constexpr EntryDef c_array_def{"__arrow_c_array__($self, requested_schema=None)\n--\n\n", &c_array_body};
constexpr EntryDef c_stream_def{"__arrow_c_stream__($self, requested_schema=None)\n--\n\n", &c_stream_body};

// The type refers to this array for as long as it exists, so it has static storage; the null entry
// ends it. The capsule methods must keep exactly these names, since other libraries find the Arrow
// interface by them.
PyMethodDef table_methods[] = {
    method_def<dtypes_def>("_dtypes"),
    method_def<column_def>("column"),
    method_def<with_units_def>("with_units"),
    method_def<convert_units_def>("convert_units"),
    method_def<with_column_def>("with_column"),
    method_def<with_columns_def>("with_columns"),
    method_def<filter_def>("filter"),
    method_def<to_polars_def>("to_polars"),
    method_def<to_pyarrow_def>("to_pyarrow"),
    method_def<to_pandas_def>("to_pandas"),
    method_def<c_schema_def>("__arrow_c_schema__"),
    method_def<c_array_def>("__arrow_c_array__"),
    method_def<c_stream_def>("__arrow_c_stream__"),
    {nullptr, nullptr, 0, nullptr},
};

// CPython calls the getters and slots directly, so each wraps its body in run_entry: a C++
// exception must not travel through the interpreter's C code.
PyObject* get_num_rows(PyObject* self, void*) {
    return run_entry([&] { return check(PyLong_FromLongLong(self_table(self).num_rows())); });
}

PyObject* get_column_names(PyObject* self, void*) {
    return run_entry([&] {
        const col::RecordBatch& t = self_table(self);
        Ref list = check(PyList_New(static_cast<Py_ssize_t>(t.num_columns())));
        for (std::size_t i = 0; i < t.num_columns(); ++i)
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text_object(t.field(i).name).release());
        return list;
    });
}

PyObject* get_units(PyObject* self, void*) {
    return run_entry([&] { return column_units_dict(self_table(self)); });
}

PyGetSetDef table_getset[] = {
    {"num_rows", get_num_rows, nullptr, nullptr, nullptr},
    {"column_names", get_column_names, nullptr, nullptr, nullptr},
    {"units", get_units, nullptr,
     "Units of the columns that have one, kept in the Arrow field metadata\nand through Parquet.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* table_repr(PyObject* self) {
    return run_entry([&] { return table_repr_text(self_table(self)); });
}

Py_ssize_t table_length(PyObject* self) {
    // A length slot returns a number and not an object, so it needs a wrapper of its own.
    return run_entry_ssize([&] { return static_cast<Py_ssize_t>(self_table(self).num_rows()); });
}

PyObject* table_subscript(PyObject* self, PyObject* key) {
    return run_entry([&] {
        // Declared outside the call so that an object key_as_read stores in it stays alive while
        // the name is being copied.
        Ref held;
        return column_to_numpy(self_table(self), table_text_arg(key_as_read(key, held), "name"));
    });
}

// Uses the allocator of the type it is given, so a Python subclass gets an instance of its own
// type and size. The batch is moved only after the allocation has succeeded, and placement new
// constructs it because the memory holds no C++ object yet.
PyObject* alloc_table(PyTypeObject* type, col::RecordBatch&& value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (!obj) throw PythonErrorSet{};
    new (&reinterpret_cast<TableObject*>(obj)->value) col::RecordBatch(std::move(value));
    return obj;
}

const char kTableDoc[] =
    "Table(data)\n--\n\nColumnar attribute table; exchanges data with pyarrow, polars and pandas\nthrough the Arrow "
    "PyCapsule interface.";

// The signature is parsed from the same text that serves as the class docstring. The data is read
// and its units are applied before the object is allocated, so bad data leaves no empty table
// behind.
PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(kTableDoc);
        const Args parsed = Args::parse_tuple(sig, args, kwargs);
        col::RecordBatch table = apply_default_column_units(extract_attribute_table(parsed[0]), nullptr);
        return Ref::steal(alloc_table(type, std::move(table)));
    });
}

// The order matters: the batch is destroyed while its memory exists, then the memory is freed, and
// only then is the type's reference dropped. An instance of a heap type owns a reference to its
// type, so t may be the last thing keeping the type alive.
void table_dealloc(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    reinterpret_cast<TableObject*>(self)->value.~RecordBatch();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(t, Py_tp_free));
    free_fn(self);
    Py_DECREF(t);
}

PyTypeObject* build_table_type() {
    // The slot array may be a local because it is read while the type is created. The method and
    // getter tables it points to are used afterwards and therefore are not locals.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kTableDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&table_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&table_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&table_repr)},
        {Py_tp_methods, table_methods},
        {Py_tp_getset, table_getset},
        {Py_mp_length, reinterpret_cast<void*>(&table_length)},
        {Py_mp_subscript, reinterpret_cast<void*>(&table_subscript)},
        {0, nullptr},
    };
    // Subclassable: a Python subclass of Table gets instances of itself.
    PyType_Spec spec{"orvanta.Table", static_cast<int>(sizeof(TableObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace

PyTypeObject* table_type() {
    if (table_cell) return reinterpret_cast<PyTypeObject*>(table_cell);
    PyTypeObject* built = build_table_type();
    if (!built) throw PythonErrorSet{};
    // Building the type can let other Python code run, which may have filled the cell in the
    // meantime. The first type then stays and this one is dropped: with two Table types, instances
    // of one would fail the check against the other.
    if (table_cell)
        Py_DECREF(built);
    else
        table_cell = reinterpret_cast<PyObject*>(built);
    return reinterpret_cast<PyTypeObject*>(table_cell);
}

void add_table_class(PyObject* module) { module_add(module, "Table", reinterpret_cast<PyObject*>(table_type())); }

// True for instances of Python subclasses as well.
bool is_table(PyObject* o) { return PyObject_TypeCheck(o, table_type()); }

// The reference points into the Python object, so the caller has to keep o alive while using it.
const col::RecordBatch& table_value(PyObject* o) {
    if (!is_table(o)) raise_not_instance(o, "Table");
    return self_table(o);
}

Ref new_table_object(col::RecordBatch table) { return Ref::steal(alloc_table(table_type(), std::move(table))); }
// Moves the value vectors into the arrays and copies the names. A NaN is treated differently in
// extract_column_values, which turns it into null.
Ref new_table_object(std::vector<std::pair<std::string, std::vector<double>>>&& columns) {
    std::vector<std::pair<std::string, col::ArrayPtr>> arrays;
    arrays.reserve(columns.size());
    // NaN stays a value: an unestimated target is NaN, not null.
    for (auto& [name, values] : columns) arrays.emplace_back(name, col::make_float64_array(std::move(values)));
    return new_table_object(col::RecordBatch::from_columns(arrays));
}

Ref new_optional_table_object(std::optional<col::RecordBatch> table) {
    if (!table) return Ref::borrow(Py_None);
    return new_table_object(std::move(*table));
}

void set_table_item(PyObject* dict, const char* key, col::RecordBatch table) {
    Ref value = new_table_object(std::move(table));
    // The dict takes a reference of its own, so value can give up its reference at the end of the
    // function.
    check_status(PyDict_SetItemString(dict, key, value.get()));
}

void set_dict_float(PyObject* dict, const char* key, double value) {
    Ref v = check(PyFloat_FromDouble(value));
    check_status(PyDict_SetItemString(dict, key, v.get()));
}

// The row count is passed explicitly because a batch without columns has nothing to derive it
// from.
col::RecordBatch make_empty_batch(std::int64_t rows) {
    return col::RecordBatch::make(col::make_schema({}), {}, rows);
}

// Tries the cheapest reading first. A Table also offers the Arrow interface, so testing for it
// before the import saves a trip through the capsules; an object that is none of the three ends in
// the error at the bottom.
col::RecordBatch extract_attribute_table(PyObject* data) {
    if (PyDict_Check(data)) return table_from_dict(data);
    if (is_table(data)) return self_table(data);
    if (auto table = import_arrow_table(data)) return std::move(*table);
    raise_invalid("expected an Arrow-compatible table or a dict of arrays");
}

bool is_empty_mapping(PyObject* data) { return PyDict_Check(data) && PyDict_Size(data) == 0; }

// The rows argument matters only for absent or empty data: {} with 1000 rows gives a batch of 1000
// rows and no columns. Data with entries keeps its own row count.
col::RecordBatch extract_container_attributes(PyObject* data, std::int64_t rows) {
    // A mapping without entries has no row count of its own; it takes the container's.
    if (!data || is_empty_mapping(data)) return make_empty_batch(rows);
    return extract_attribute_table(data);
}

// Tries the values as texts first and falls back to numbers. Texts win only when every item is str
// or None: ["a", None] is a text column with one null, while [1.0, None] stops at the first item
// and becomes a float column in which NumPy reads None as NaN. A sequence of nothing but None, or
// an empty one, counts as text.
col::ArrayPtr extract_column_values(PyObject* values, std::size_t n) {
    auto count_error = [&](std::size_t got) {
        raise_invalid("values: expected " + std::to_string(n) + " values, got " + std::to_string(got));
    };
    // A text is never split into characters: it goes the numeric way and fails there.
    if (!PyUnicode_Check(values) && PySequence_Check(values)) {
        // A length that claims billions of values is answered before the first is read.
        check_listed_count(values, n, "values");
        const Py_ssize_t size = PySequence_Size(values);
        // An object may look like a sequence and still have no length; the error is dropped and
        // the numeric way decides.
        if (size < 0) {
            PyErr_Clear();
        } else {
            col::StringBuilder b;
            bool texts = true;
            // Stops at the first item that is not text, so a numeric array costs one lookup here.
            // What the builder has collected by then is thrown away.
            for (Py_ssize_t i = 0; i < size && texts; ++i) {
                Ref item = Ref::steal(PySequence_GetItem(values, i));
                if (!item) {
                    PyErr_Clear();
                    texts = false;
                } else if (item.get() == Py_None) {
                    b.append_null();
                } else if (PyUnicode_Check(item.get())) {
                    Py_ssize_t len = 0;
                    const char* s = PyUnicode_AsUTF8AndSize(item.get(), &len);
                    if (!s) throw PythonErrorSet{};
                    b.append(std::string_view(s, static_cast<std::size_t>(len)));
                } else {
                    texts = false;
                }
            }
            if (texts) {
                if (static_cast<std::size_t>(size) != n) count_error(static_cast<std::size_t>(size));
                return b.finish();
            }
        }
    }
    if (unreal_numbers(values)) raise_invalid("values must be a 1-D numeric array");
    check_buffer_fits(values);
    Ref numpy = import_module("numpy");
    Ref converted = Ref::steal(PyObject_CallMethod(numpy.get(), "asarray", "Os", values, "float64"));
    Py_buffer view{};
    // The buffer is requested only if the conversion worked. Whatever NumPy reported is replaced
    // by one message that does not depend on the kind of failure.
    if (!converted || PyObject_GetBuffer(converted.get(), &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        raise_invalid("values must be a 1-D numeric array");
    }
    // A single number converts without error but has no dimensions, and a nested list has two;
    // both are refused here.
    if (view.ndim != 1 || view.itemsize != 8) {
        PyBuffer_Release(&view);
        raise_invalid("values must be a 1-D numeric array");
    }
    // The count is known: a wrong one is refused before anything is copied.
    if (static_cast<std::size_t>(view.shape[0]) != n) {
        PyBuffer_Release(&view);
        count_error(static_cast<std::size_t>(view.shape[0]));
    }
    std::vector<double> out(static_cast<std::size_t>(view.shape[0]));
    const auto* base = static_cast<const char*>(view.buf);
    // Copies element by element by byte offset, which also covers an array that is a slice of
    // another one.
    for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], base + static_cast<Py_ssize_t>(i) * view.strides[0], 8);
    PyBuffer_Release(&view);
    // NaN becomes null here, as it does for the float columns of a dict.
    return col::make_float64_array_nan_null(std::move(out));
}

// Applies the entries in order to a copy, so for a repeated name the last one holds, and an error
// partway leaves the caller's table as it was. An empty unit removes the column's unit.
col::RecordBatch with_column_units(const col::RecordBatch& table,
                                   const std::vector<std::pair<std::string, std::optional<std::string>>>& units) {
    col::RecordBatch out = table;
    for (const auto& [name, unit] : units) out = core::batch_with_checked_column_unit(out, name, unit);
    return out;
}

col::RecordBatch table_with_columns(const col::RecordBatch& table, PyObject* data) {
    // Returns early because an empty dict would otherwise be read as a table without rows.
    if (is_empty_mapping(data)) return table;
    const col::RecordBatch incoming = extract_attribute_table(data);
    col::RecordBatch out = table;
    for (std::size_t i = 0; i < incoming.num_columns(); ++i)
        out = core::batch_with_column(out, incoming.field(i).name, incoming.column(i));
    // The loop above passes only names and arrays, so the units of the incoming fields have to be
    // attached in a second pass.
    for (const auto& [name, unit] : core::column_units(incoming)) out = core::batch_with_column_unit(out, name, unit);
    return out;
}

// Gives booleans as a bool array, numbers of every width as float64, and all other types as an
// object array of texts. Nulls come out as False, NaN and None respectively.
Ref column_to_numpy(const col::RecordBatch& table, std::string_view name) {
    auto index = table.index_of(name);
    if (!index) {
        std::vector<std::string> names;
        for (const auto& f : table.schema()->fields) names.push_back(f.name);
        raise_missing_column(name, names);
    }
    const col::ArrayPtr& column = table.column(*index);
    const col::Field& field = table.field(*index);
    const std::int64_t n = column->length;
    Ref numpy = import_module("numpy");
    if (column->type.id == col::TypeId::Boolean) {
        Ref out = numpy_empty(numpy.get(), n, "bool");
        WritableBuffer buf(out.get());
        auto* p = static_cast<std::uint8_t*>(buf.data());
        // A bool array has no room for a missing value, so a null cannot be told from False in the
        // result.
        for (std::int64_t i = 0; i < n; ++i) p[i] = column->is_valid(i) && column->bool_value(i);
        return out;
    }
    if (col::is_numeric(column->type.id)) {
        col::ArrayPtr f = col::cast(column, col::float64());
        Ref out = numpy_empty(numpy.get(), n, "float64");
        {
            // The inner scope gives the buffer back before the array is handed to UnitArray.
            WritableBuffer buf(out.get());
            auto* p = static_cast<double*>(buf.data());
            if (n) std::memcpy(p, f->values<double>(), static_cast<std::size_t>(n) * sizeof(double));
            // The slots under nulls were copied along with the rest and hold filler, such as the 0
            // written when a dict is read, so they are overwritten with NaN.
            if (f->null_count)
                for (std::int64_t i = 0; i < n; ++i)
                    if (f->is_null(i)) p[i] = std::numeric_limits<double>::quiet_NaN();
        }
        // The wrapper carries the unit as an attribute, so a column taken from one table and put
        // into another brings its unit along through carried_unit.
        if (auto unit = field.metadata.get("unit")) {
            Ref units = import_module("orvanta._units");
            Ref unit_text = text_object(*unit);
            return check(PyObject_CallMethod(units.get(), "UnitArray", "OO", out.get(), unit_text.get()));
        }
        return out;
    }
    col::ArrayPtr texts = col::cast(column, col::utf8());
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::int64_t i = 0; i < n; ++i) {
        PyObject* item;
        if (texts->is_valid(i)) {
            item = text_object(texts->bytes_value(i)).release();
        } else {
            item = Py_None;
            // PyList_SetItem takes over a reference, and None is no exception, so one has to be
            // added for each null.
            Py_INCREF(item);
        }
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    // The object dtype keeps str and None as they are; without it NumPy would turn a list of only
    // texts into a fixed-width text array.
    return check(PyObject_CallMethod(numpy.get(), "array", "Os", list.get(), "object"));
}

// Columns without a unit are left out of the dict, not listed with None. The dict adds its own
// references, so key and value can be released after each step.
Ref column_units_dict(const col::RecordBatch& table) {
    Ref dict = check(PyDict_New());
    for (const auto& f : table.schema()->fields) {
        if (auto unit = f.metadata.get("unit")) {
            Ref key = text_object(f.name);
            Ref value = text_object(*unit);
            check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
        }
    }
    return dict;
}

// Each line starts with its line break, so the listing can be appended directly to a heading, and
// a table without columns adds nothing.
std::string format_column_listing(const col::RecordBatch& table) {
    std::string out;
    for (const auto& f : table.schema()->fields) out += "\n  " + f.name + ": " + f.type.to_string();
    return out;
}

// Names the missing column, adds a suggestion if a close enough name is found, and lists the
// existing ones separated by commas. It has an error class of its own, so callers can tell it from
// other invalid input.
void raise_missing_column(std::string_view name, const std::vector<std::string>& columns) {
    std::string list;
    for (std::size_t i = 0; i < columns.size(); ++i) list += (i ? ", " : "") + columns[i];
    const auto closest = core::suggest_closest_column(name, columns);
    const std::string hint = closest ? " (did you mean " + quoted_text(*closest) + "?)" : "";
    throw OrvantaRaise{ErrorClass::MissingColumn, "no column " + quoted_text(name) + hint + "; columns: " + list};
}

// Imports a library that only one conversion needs. If the import fails, for whatever reason, it
// raises an ImportError with install commands and keeps the original error as its cause. With the
// packages "pandas pyarrow" the text reads "Table.to_pandas needs pandas pyarrow: pip install
// pandas pyarrow" and then the conda form.
Ref import_optional_module(const char* method, const char* module, const char* packages) {
    PyObject* m = PyImport_ImportModule(module);
    if (m) return Ref::steal(m);
    PyObject *type, *value, *tb;
    // Fetching clears the pending error and hands over three references that this function must
    // now dispose of. Normalising makes value a real exception instance, which it needs to be to
    // carry a traceback and serve as a cause.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Fetching separates the traceback from the exception, so it is attached again; otherwise the
    // cause would be shown without the place where it arose.
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    const std::string p = packages;
    const std::string text = std::string("Table.") + method + " needs " + p + ": pip install " + p +
                             " or conda install -c conda-forge " + p;
    Ref err = Ref::steal(PyObject_CallFunction(PyExc_ImportError, "s", text.c_str()));
    if (!err) {
        // Only this path has to release value, since on the normal one SetCause takes it over.
        Py_XDECREF(value);
        throw PythonErrorSet{};
    }
    if (value) PyException_SetCause(err.get(), value);  // steals value
    PyErr_SetObject(PyExc_ImportError, err.get());
    throw PythonErrorSet{};
}

}  // namespace orvanta::py
