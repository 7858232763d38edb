/*
 * Reads VTK files into the library's containers and writes those containers back to VTK files.
 * Both directions pass through one variant, VtkData: reading turns the alternative it holds into
 * the matching Python object, and writing fills it from whichever container class the argument
 * belongs to. Arguments are converted while the GIL is held, and file work runs without it on
 * native values only. The method table at the end is added to the module by the registration
 * function.
 */
#include "orvanta/py/vtk_functions.hpp"

#include <optional>
#include <string>
#include <utility>

#include "orvanta/io/vtk/writer.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/containers/polylines.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/io_functions.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {
namespace {

// `nodata` of read_vtk: numbers only, since VTK arrays hold nothing else.
io::MissingValues vtk_nodata(PyObject* obj) {
    // Leaving the argument out and passing None both select the default missing values. An empty
    // sequence does not: it reaches the loop and adds no entry.
    if (!obj || obj == Py_None) return io::default_missing_values();
    // Bytes are refused by name because iterating over them gives integers, which would otherwise
    // be taken as missing values.
    if (PyBytes_Check(obj) || !is_item_sequence(obj))
        raise_wrong_kind("nodata", obj, "a sequence");
    check_buffer_fits(obj);
    check_real_numbers(obj, "nodata");
    io::MissingValues out;
    Ref it = check(PyObject_GetIter(obj));
    while (PyObject* raw = PyIter_Next(it.get())) {
        // PyIter_Next returns a new reference, so the Ref takes it over and releases it on every
        // path, including the throws below.
        Ref item = Ref::steal(raw);
        double v = 0.0;
        // Text and bytes items are refused before the conversion is tried, so a quoted number such
        // as "-99" is an error and not the value -99.
        if (PyUnicode_Check(item.get()) || PyBytes_Check(item.get()) || !try_as_f64(item.get(), v))
            raise_argument_error("nodata", "'" + type_qualname(item.get()) + "' object cannot be interpreted as a float");
        out.entries.emplace_back(v);
    }
    // PyIter_Next returns null both at the end and when the iterator raises, so the error state
    // has to be looked at to tell a finished list from a broken one.
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return out;
}

Ref read_vtk_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    const bool point_data = a.given(1) ? to_bool(a[1], "point_data", Reading::Converted) : false;
    // Arguments in order, then the unit, all before the file is opened.
    const io::MissingValues missing = vtk_nodata(a.optional(2));
    const auto given_unit = optional_text_arg(a.optional(3), "length_unit");
    const std::optional<std::string> unit = resolve_length_unit(given_unit);
    // Asked for before the GIL is released and handed to the reader along with the path and
    // options.
    const std::uint64_t memory = available_memory();
    // An optional lets the variant be declared outside the block and filled inside it, since the
    // Python objects below can be made only once the GIL is held again.
    std::optional<io::vtk::VtkData> data;
    {
        ReleaseGil released;
        data = io::vtk::read_vtk_file(path, point_data, missing, memory);
    }
    return std::visit(
        [&](auto& value) -> Ref {
            using T = std::decay_t<decltype(value)>;
            // Set on whichever container was read, before it is moved into its Python object.
            value.length_unit = unit;
            // The branch is chosen at compile time for each alternative. The last one takes every
            // type not named above it, so a new alternative in VtkData needs its own branch before
            // it.
            if constexpr (std::is_same_v<T, core::PointSet>) return new_point_set_object(std::move(value));
            else if constexpr (std::is_same_v<T, core::Polylines>) return new_polylines_object(std::move(value));
            else if constexpr (std::is_same_v<T, core::Mesh>) return new_mesh_object(std::move(value));
            else return new_block_model_object(std::move(value));
        },
        *data);
}

Ref write_vtk_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    PyObject* obj = a[1];
    const bool ascii = a.given(2) ? to_bool(a[2], "ascii", Reading::Converted) : false;
    // The variant holds a container value of its own, filled while the GIL is held, so the writer
    // below is given no Python object.
    std::optional<io::vtk::VtkData> data;
    if (PointSetClass::is_instance(obj))
        data.emplace(PointSetClass::value(obj));
    else if (PolylinesClass::is_instance(obj))
        data.emplace(PolylinesClass::value(obj));
    else if (MeshClass::is_instance(obj))
        data.emplace(downcast_mesh(obj, "data"));
    else if (BlockModelClass::is_instance(obj))
        data.emplace(BlockModelClass::value(obj).clone());
    else
        raise_invalid("data must be a PointSet, Polylines, Mesh or BlockModel");
    {
        ReleaseGil released;
        io::vtk::write_vtk_file(path, *data, ascii);
    }
    // None is not owned by this function, so it is borrowed and not stolen.
    return Ref::borrow(Py_None);
}

constexpr EntryDef kReadVtk{
    "read_vtk(path, *, point_data=False, nodata=None, length_unit=None)\n--\n\n"
    "Reads a VTK XML `.vtp`, `.vtu`, `.vti`, `.vtr` or `.vts` file.\n\n"
    "ASCII, binary and appended arrays are read, zlib-compressed or not. With `point_data`\n"
    "the points (grid nodes) come back with their point data as a PointSet. Otherwise\n"
    "surface cells give a Mesh (point data as vertex columns, cell data as face columns);\n"
    "else line cells give Polylines, one part per cell, closed when it ends where it\n"
    "starts, cells sharing a `feature` value forming one feature; else hexahedra or voxels\n"
    "on one lattice give a BlockModel, other cells the points. Grid files give a BlockModel\n"
    "of the cell data when the cells are equal boxes (rotated by the grid axes, masked\n"
    "where `vtkGhostType` hides cells), else a PointSet of cell centres; a grid with point\n"
    "data only gives its nodes. A flat axis makes cells one spacing thick (1 in `.vtr` and\n"
    "`.vts`), centred on the nodes. Arrays with several components become `name_0`,\n"
    "`name_1`, ...; Float32 stays float32, the rest float64; values whose `<name>_valid`\n"
    "is 0, NaN and the `nodata` numbers (by default -99, -999 and 1e21) are null.\n"
    "`length_unit` is the unit of the coordinates, by default that of `set_units`.",
    &read_vtk_body};
constexpr EntryDef kWriteVtk{
    "write_vtk(path, data, *, ascii=False)\n--\n\n"
    "Writes a PointSet, Polylines, Mesh or BlockModel as a VTK XML file.\n\n"
    "The extension picks the format: `.vtp` PolyData, `.vtu` UnstructuredGrid, `.vti`\n"
    "ImageData (block models only). Points become vertex cells with their columns as point\n"
    "data; each polyline part a polyline cell (a closed part repeats its first point) with\n"
    "the feature columns and a `feature` index as cell data; a mesh its triangles with\n"
    "vertex and face columns. A BlockModel goes to `.vti` as image data (regular or\n"
    "masked, its rotation as `Direction`, absent cells hidden by `vtkGhostType`) or to\n"
    "`.vtu` as one hexahedron per row. Numeric and bool columns are written, float32 as\n"
    "Float32 and the rest as Float64; nulls as NaN plus a UInt8 array `<name>_valid`.\n"
    "`ascii` writes inline text arrays instead of appended raw binary.",
    &write_vtk_body};

// No null entry ends this table, because the range loop below knows its length; it could not be
// passed to CPython as a method list as it stands.
PyMethodDef vtk_functions[] = {
    method_def<kReadVtk>("read_vtk"),
    method_def<kWriteVtk>("write_vtk"),
};

}  // namespace

void register_vtk_functions(PyObject* module) {
    // The loop variable has to be a reference: the address handed over must be that of the static
    // entry, as a copy would be gone after each turn.
    for (auto& f : vtk_functions) add_module_function(module, &f);
}

}  // namespace orvanta::py
