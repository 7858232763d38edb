/*
 * Python entry points that read and write GeoJSON files and shapefiles and convert GeoPackage
 * geometry blobs to arrays and back. Each body converts its arguments, calls the file layer with
 * C++ values and wraps what comes back in a PointSet or Polylines, or in a tuple for the blobs.
 * The shapefile bodies release the interpreter lock around the file work, so they touch Python
 * objects only outside that scope. The tables at the end pair each body with its Python name, and
 * the two register functions add them to a module.
 */
#include "orvanta/py/gis_functions.hpp"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "orvanta/io/gis/geojson.hpp"
#include "orvanta/io/gis/geopackage.hpp"
#include "orvanta/io/gis/shapefile.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/containers/polylines.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/io_functions.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py {
namespace {

// The read container with the call's length unit, as a new object of its class.
Ref wrap_read_geometry(std::variant<core::PointSet, core::Polylines>&& read, const std::optional<std::string>& unit) {
    // The unit text is resolved only here, after the file has been read, and replaces whatever
    // unit the read container carried.
    const std::optional<std::string> resolved = resolve_length_unit(unit);
    if (auto* p = std::get_if<core::PointSet>(&read)) {
        p->length_unit = resolved;
        return new_point_set_object(std::move(*p));
    }
    auto& l = std::get<core::Polylines>(read);
    l.length_unit = resolved;
    return new_polylines_object(std::move(l));
}

// Checks only the kind of the container; extract_missing_values converts the items later. It runs
// before length_unit is read, so a wrong nodata kind is the error reported when both arguments are
// bad. Bytes are refused explicitly because Python treats them as a sequence of integers. A null
// pointer passes.
void check_nodata_kind(PyObject* nodata) {
    if (nodata && (PyBytes_Check(nodata) || !is_item_sequence(nodata)))
        raise_wrong_kind("nodata", nodata, "a sequence");
}

// The readers and writers keep the interpreter lock for the whole call.
Ref read_geojson_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    PyObject* nodata_obj = a.optional(1);
    check_nodata_kind(nodata_obj);
    const auto length_unit = optional_text_arg(a.optional(2), "length_unit");
    const io::MissingValues nodata = extract_missing_values(nodata_obj);
    return wrap_read_geometry(io::read_geojson_file(path, nodata), length_unit);
}

Ref write_geojson_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    PyObject* data = a[1];
    // value() casts without a check, so it may be called only after the matching is_instance test
    // has succeeded.
    if (PolylinesClass::is_instance(data))
        io::write_geojson_polylines(path, PolylinesClass::value(data));
    else if (PointSetClass::is_instance(data))
        io::write_geojson_points(path, PointSetClass::value(data));
    else
        raise_invalid("data must be a PointSet or Polylines");
    return Ref::borrow(Py_None);
}

Ref read_shapefile_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    PyObject* nodata_obj = a.optional(1);
    check_nodata_kind(nodata_obj);
    const auto length_unit = optional_text_arg(a.optional(2), "length_unit");
    const io::MissingValues nodata = extract_missing_values(nodata_obj);
    // Released also while the set's folder is waited for: other threads run, and Ctrl-C ends the wait.
    std::optional<std::variant<core::PointSet, core::Polylines>> read;
    {
        // The scope ends before wrap_read_geometry because making Python objects needs the lock
        // again; the optional carries the result out of it.
        ReleaseGil released;
        read = io::read_shapefile_file(path, nodata);
    }
    return wrap_read_geometry(std::move(*read), length_unit);
}

Ref write_shapefile_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    PyObject* data = a[1];
    if (PolylinesClass::is_instance(data)) {
        // The type test and the lookup of the native value run with the lock held; only the plain
        // C++ reference is used after the release. The caller's arguments keep the object alive
        // until the body returns.
        const core::Polylines& lines = PolylinesClass::value(data);
        ReleaseGil released;
        io::write_shapefile_polylines(path, lines);
    } else if (PointSetClass::is_instance(data)) {
        const core::PointSet& points = PointSetClass::value(data);
        ReleaseGil released;
        io::write_shapefile_points(path, points);
    } else {
        raise_invalid("data must be a PointSet or Polylines");
    }
    return Ref::borrow(Py_None);
}

// ---- GeoPackage geometry blobs ----

Ref int_list(const std::vector<std::uint64_t>& values) {
    // PyList_SetItem takes over the reference, hence release(). Slots not yet filled are null,
    // which the list accepts when it is freed because a later conversion throws.
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(values[i])).release());
    return out;
}

// Copies the blobs into owned strings, so decoding does not depend on the Python items. A None
// item becomes an empty optional and keeps its place, so the index stays the row number; an empty
// bytes object becomes a present string of length zero instead.
std::vector<std::optional<std::string>> blobs_arg(PyObject* obj) {
    if (PyBytes_Check(obj) || !is_item_sequence(obj))
        raise_wrong_kind("blobs", obj, "a sequence");
    check_buffer_fits(obj);
    std::vector<std::optional<std::string>> out;
    Ref it = check(PyObject_GetIter(obj));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        if (item.get() == Py_None) {
            out.emplace_back();
            continue;
        }
        if (!PyBytes_Check(item.get()))
            raise_wrong_kind("blobs", item.get(), "bytes");
        char* data = nullptr;
        Py_ssize_t size = 0;
        check_status(PyBytes_AsStringAndSize(item.get(), &data, &size));
        out.emplace_back(std::string(data, static_cast<std::size_t>(size)));
    }
    // PyIter_Next returns null both at the end and on failure; the pending error tells them apart.
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return out;
}

Ref decode_geometries_body(PyObject*, const Args& a) {
    const auto blobs = blobs_arg(a[0]);
    // Flattens the rows into parallel lists. `offsets` starts with 0 and gains one entry per part,
    // so part p covers vertices offsets[p] up to offsets[p + 1], and `offsets` is one longer than
    // `rows` and `closed`. With parts of 4 and 3 vertices in row 0, a null row 1 and one part of 2
    // vertices in row 2, offsets is [0, 4, 7, 9] and rows is [0, 0, 2].
    std::vector<std::uint64_t> kinds, offsets{0}, rows;
    std::vector<core::Vec3> vertices;
    std::vector<bool> closed;
    for (std::size_t r = 0; r < blobs.size(); ++r) {
        if (!blobs[r]) {
            // A null row adds a kind but no part, so `kinds` counts rows while `rows` and `closed`
            // count parts.
            kinds.push_back(0);
            continue;
        }
        io::DecodedGeometry g = io::decode_geopackage_geometry(*blobs[r]);
        kinds.push_back(g.kind);
        for (io::GeometryPart& part : g.parts) {
            vertices.insert(vertices.end(), part.vertices.begin(), part.vertices.end());
            offsets.push_back(vertices.size());
            rows.push_back(r);
            closed.push_back(part.closed);
        }
    }
    Ref flags = check(PyList_New(static_cast<Py_ssize_t>(closed.size())));
    for (std::size_t i = 0; i < closed.size(); ++i)
        PyList_SetItem(flags.get(), static_cast<Py_ssize_t>(i), Ref::borrow(closed[i] ? Py_True : Py_False).release());
    // The vertices are moved out only now, as the loop above needed their running count for the
    // offsets. PyTuple_Pack takes references of its own, so the local ones may be dropped on
    // return.
    Ref k = int_list(kinds), v = points_to_numpy_array(std::move(vertices)), o = int_list(offsets), rr = int_list(rows);
    return check(PyTuple_Pack(5, k.get(), v.get(), o.get(), rr.get(), flags.get()));
}

std::int32_t srs_id_arg(PyObject* obj) {
    // The range passed to to_i64 makes the narrowing cast exact: a value outside -2147483648 to
    // 2147483647 is refused before it.
    return static_cast<std::int32_t>(to_i64(obj, "srs_id", INT32_MIN, INT32_MAX, Bools::Read));
}

Ref encode_geometries_body(PyObject*, const Args& a) {
    const std::int32_t srs_id = srs_id_arg(a[1]);
    PyObject* data = a[0];
    std::string name;
    std::vector<std::optional<std::string>> blobs;
    if (PointSetClass::is_instance(data)) {
        name = "POINT";
        for (std::string& b : io::encode_geopackage_blobs(PointSetClass::value(data).coords(), srs_id)) blobs.emplace_back(std::move(b));
    } else if (PolylinesClass::is_instance(data)) {
        const core::Polylines& l = PolylinesClass::value(data);
        // One type name stands for the whole result, so the parts must agree. Flags of true, true,
        // false count 2 of 3 and are refused; 3 of 3 give polygons; 0 of 3, and also no parts at
        // all, give lines.
        std::size_t n_closed = 0;
        for (bool c : l.closed()) n_closed += c ? 1 : 0;
        if (n_closed && n_closed != l.closed().size()) raise_invalid("parts mix open and closed; split by `closed`");
        const bool polygons = n_closed != 0;
        name = polygons ? "MULTIPOLYGON" : "MULTILINESTRING";
        for (std::size_t f = 0; f < l.feature_count(); ++f) {
            // Feature f owns the parts from `first` up to but not including `end`. Offsets [0, 2,
            // 2, 3] give feature 0 two parts, feature 1 none and feature 2 one; the one without
            // parts still adds an entry, which becomes None and keeps the list aligned with the
            // features.
            const std::uint32_t first = l.feature_offsets()[f], end = l.feature_offsets()[f + 1];
            if (first == end) {
                blobs.emplace_back();
                continue;
            }
            const auto parts = core::collect_part_vertices(l, first, end);
            blobs.emplace_back(io::encode_feature_geometry_blob(parts, polygons, srs_id));
        }
    } else {
        raise_invalid("data must be a PointSet or Polylines");
    }
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(blobs.size())));
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        Ref item = blobs[i] ? check(PyBytes_FromStringAndSize(blobs[i]->data(), static_cast<Py_ssize_t>(blobs[i]->size())))
                            : Ref::borrow(Py_None);
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    Ref text = check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    return check(PyTuple_Pack(2, text.get(), list.get()));
}

// The text before `--` is the signature, and the body reads its arguments by their position in it,
// here `blobs` as a[0]. Reordering parameters means changing the body too.
constexpr EntryDef kDecodeGeometries{
    "_decode_geometries(blobs)\n--\n\n"
    "Decodes GeoPackage geometry blobs (None for null) into the WKB kind of each\n"
    "row (0 for null), the vertices, part offsets, and the row and closed flag\n"
    "of each part.",
    &decode_geometries_body};
constexpr EntryDef kEncodeGeometries{
    "_encode_geometries(data, srs_id)\n--\n\n"
    "GeoPackage geometry type name and one blob per point or feature (None for\n"
    "a feature without parts) of a PointSet or Polylines.",
    &encode_geometries_body};

// The bare `*` takes no index: `nodata` is a[1] and `length_unit` is a[2] in the body.
constexpr EntryDef kReadShapefile{
    "read_shapefile(path, *, nodata=None, length_unit=None)\n--\n\n"
    "Reads a shapefile as a PointSet or Polylines.\n\n"
    "`path` is the .shp file; the .dbf beside it holds the attributes, decoded in the code page\n"
    "its .cpg names (UTF-8 without one or for a name it does not know), and an optional .prj the\n"
    "CRS: the WKT of a system that `to_crs` supports reads as its \"EPSG:\" code, any other text as\n"
    "written. Point files give one point per shape and per member of a multipoint, which repeats\n"
    "its row. Line files give open parts, polygon files closed parts without the repeated closing\n"
    "vertex; a null shape is a feature without parts. 2D shapes get z = 0, M values are dropped.\n"
    "Numeric fields are float64, logical fields bool, the rest text; `nodata` values, as in\n"
    "`read_csv`, blank fields and a `?` logical are null. `length_unit` is the unit of the\n"
    "coordinates.",
    &read_shapefile_body};
constexpr EntryDef kWriteShapefile{
    "write_shapefile(path, data)\n--\n\n"
    "Writes a PointSet or Polylines as a 3D shapefile.\n\n"
    "Points become PointZ; Polylines with all parts open PolyLineZ, with all parts closed\n"
    "PolygonZ with outer rings clockwise and holes counter-clockwise; mixed ones are refused and\n"
    "must be split by `closed`. Attribute names must be ASCII of at most 10 characters; numeric,\n"
    "bool and text columns are written (text in UTF-8), numeric and text nulls and NaN as blanks,\n"
    "a null bool as `?`. .shx, .dbf, .cpg (\"UTF-8\") and, with a CRS, .prj are written beside\n"
    "`path`: the .prj holds the ESRI WKT of a CRS that `to_crs` supports, any other CRS text as\n"
    "it stands; without a CRS an old .prj is removed.",
    &write_shapefile_body};
constexpr EntryDef kReadGeoJson{
    "read_geojson(path, *, nodata=None, length_unit=None)\n--\n\n"
    "Reads a GeoJSON file as a PointSet or Polylines.\n\n"
    "Points and multipoints give a PointSet, a multipoint repeating its properties per point;\n"
    "lines and polygons give Polylines, polygon rings as closed parts without the repeated\n"
    "closing vertex, and a null geometry as a feature without parts. Positions without z get\n"
    "z = 0. Properties become columns in file order: numbers float64, booleans bool, the rest\n"
    "text; `nodata` values, as in `read_csv`, and JSON null are null. The CRS is the one a\n"
    "`crs` member names, else \"EPSG:4326\". `length_unit` is the unit of the coordinates,\n"
    "by default that of `set_units`.",
    &read_geojson_body};
constexpr EntryDef kWriteGeoJson{
    "write_geojson(path, data)\n--\n\n"
    "Writes a PointSet or Polylines as a GeoJSON feature collection.\n\n"
    "Points become 3D Point features; features of open parts LineString or MultiLineString,\n"
    "of closed parts Polygon or MultiPolygon with exteriors counter-clockwise and holes\n"
    "clockwise; a feature without parts has a null geometry and one mixing open and closed\n"
    "parts is refused. Attributes become properties (NaN as null). Data with a CRS is written\n"
    "in longitude and latitude on WGS 84, as RFC 7946 requires.",
    &write_geojson_body};

// Registered entry by entry in a range loop, so the table needs no null entry at the end. The
// entries are passed by address, and CPython function objects keep pointing at their PyMethodDef,
// so these tables must have static storage.
PyMethodDef gis_functions[] = {
    method_def<kReadShapefile>("read_shapefile"),
    method_def<kWriteShapefile>("write_shapefile"),
    method_def<kReadGeoJson>("read_geojson"),
    method_def<kWriteGeoJson>("write_geojson"),
};

PyMethodDef geometry_blob_functions[] = {
    method_def<kDecodeGeometries>("_decode_geometries"),
    method_def<kEncodeGeometries>("_encode_geometries"),
};

}  // namespace

void register_gis_functions(PyObject* module) {
    for (auto& f : gis_functions) add_module_function(module, &f);
}

void register_geometry_blob_functions(PyObject* module) {
    for (auto& f : geometry_blob_functions) add_module_function(module, &f);
}

}  // namespace orvanta::py
