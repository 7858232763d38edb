#include "orvanta/py/gis_functions.hpp"

#include <optional>
#include <string>
#include <variant>

#include "orvanta/io/gis/geojson.hpp"
#include "orvanta/io/gis/shapefile.hpp"
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/containers/polylines.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/io_functions.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py {
namespace {

// The read container with the call's length unit, as a new object of its class.
Ref wrap_read_geometry(std::variant<core::PointSet, core::Polylines>&& read, const std::optional<std::string>& unit) {
    const std::optional<std::string> resolved = resolve_length_unit(unit);
    if (auto* p = std::get_if<core::PointSet>(&read)) {
        p->length_unit = resolved;
        return new_point_set_object(std::move(*p));
    }
    auto& l = std::get<core::Polylines>(read);
    l.length_unit = resolved;
    return new_polylines_object(std::move(l));
}

void check_nodata_kind(PyObject* nodata) {
    if (nodata && (PyUnicode_Check(nodata) || PyBytes_Check(nodata) || !PySequence_Check(nodata)))
        raise_argument_error("nodata", "'" + type_qualname(nodata) + "' object cannot be converted to 'Sequence'");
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
    return wrap_read_geometry(io::read_shapefile_file(path, nodata), length_unit);
}

Ref write_shapefile_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    PyObject* data = a[1];
    if (PolylinesClass::is_instance(data))
        io::write_shapefile_polylines(path, PolylinesClass::value(data));
    else if (PointSetClass::is_instance(data))
        io::write_shapefile_points(path, PointSetClass::value(data));
    else
        raise_invalid("data must be a PointSet or Polylines");
    return Ref::borrow(Py_None);
}

constexpr EntryDef kReadShapefile{
    "read_shapefile(path, *, nodata=None, length_unit=None)\n--\n\n"
    "Reads a shapefile as a PointSet or Polylines.\n\n"
    "`path` is the .shp file; the .dbf beside it holds the attributes and an optional .prj the\n"
    "CRS. Point files give one point per shape and per member of a multipoint, which repeats its\n"
    "row. Line files give open parts, polygon files closed parts without the repeated closing\n"
    "vertex; a null shape is a feature without parts. 2D shapes get z = 0, M values are dropped.\n"
    "Numeric fields are float64, logical fields bool, the rest text; `nodata` values, as in\n"
    "`read_csv`, and blank fields are null. `length_unit` is the unit of the coordinates.",
    &read_shapefile_body};
constexpr EntryDef kWriteShapefile{
    "write_shapefile(path, data)\n--\n\n"
    "Writes a PointSet or Polylines as a 3D shapefile.\n\n"
    "Points become PointZ; Polylines with all parts open PolyLineZ, with all parts closed\n"
    "PolygonZ with outer rings clockwise and holes counter-clockwise; mixed ones are refused and\n"
    "must be split by `closed`. Attribute names must be ASCII of at most 10 characters; numeric,\n"
    "bool and text columns are written, nulls as blanks. .shx, .dbf, .cpg and, with a CRS, .prj\n"
    "(the CRS text verbatim, which GIS software expects as WKT) are written beside `path`.",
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

PyMethodDef gis_functions[] = {
    method_def<kReadShapefile>("read_shapefile"),
    method_def<kWriteShapefile>("write_shapefile"),
    method_def<kReadGeoJson>("read_geojson"),
    method_def<kWriteGeoJson>("write_geojson"),
};

}  // namespace

void register_gis_functions(PyObject* module) {
    for (auto& f : gis_functions) add_module_function(module, &f);
}

}  // namespace orvanta::py
