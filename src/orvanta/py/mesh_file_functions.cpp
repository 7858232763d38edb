/*
 * Gives Python two functions that move meshes between files and Mesh objects. Each body turns its
 * Python arguments into C++ values while it holds the interpreter lock, releases the lock for the
 * file work alone, and takes it back before it touches a Python object again. The two EntryDef
 * constants pair a body with its signature and help text, and the method table built from them is
 * what registration hands to the module.
 */
#include "orvanta/py/mesh_file_functions.hpp"

#include "orvanta/io/mesh/mesh_files.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/io_functions.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py {
namespace {

Ref read_mesh_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    const std::optional<std::string> unit = optional_text_arg(a.optional(1), "length_unit");
    // Optional because the mesh is filled inside the block without the interpreter lock but is
    // used after it, once the lock is held again.
    std::optional<core::Mesh> mesh;
    {
        ReleaseGil released;
        mesh.emplace(io::read_mesh_file(path));
    }
    // Only a file that could be read reaches the unit check.
    mesh->length_unit = resolve_length_unit(unit);
    return new_mesh_object(std::move(*mesh));
}

Ref write_mesh_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    const core::Mesh& mesh = downcast_mesh(a[1], "mesh");
    bool ascii = false;
    if (PyObject* obj = a.optional(2)) {
        // Only a real bool passes, so ascii=1 is an error instead of counting as True.
        if (!PyBool_Check(obj))
            raise_wrong_kind("ascii", obj, "a bool");
        ascii = obj == Py_True;
    }
    const std::string entity_text = a.optional(3) ? text_arg(a[3], "dxf_entity") : std::string("3dface");
    io::DxfEntity entity;
    // The name is checked whatever the path's ending, so a misspelt dxf_entity is refused for an
    // STL file too, and before the writer is called.
    if (entity_text == "3dface") entity = io::DxfEntity::ThreeDFace;
    else if (entity_text == "polyface") entity = io::DxfEntity::Polyface;
    else raise_invalid("dxf_entity must be '3dface' or 'polyface', got '" + entity_text + "'");
    {
        // Mesh objects never change after they are made, so the mesh is read in place.
        ReleaseGil released;
        io::write_mesh_file(path, mesh, ascii, entity);
    }
    return Ref::borrow(Py_None);
}

constexpr EntryDef kReadMesh{
    "read_mesh(path, *, length_unit=None)\n--\n\n"
    "Reads a `.obj`, `.stl`, `.dxf`, `.ply`, `.off` or `.msh` mesh.\n\n"
    "OBJ `g` groups become a face column `group` when the file has any. PLY, ASCII or\n"
    "binary: vertex and face properties other than the positions and the vertex indices\n"
    "become float columns, NaN as null. Gmsh MSH, 4.1 ASCII or binary or 2.2 ASCII:\n"
    "triangles and quadrangles are read; physical groups become a face column `physical`;\n"
    "node and element data become float columns, one per component, null where the data\n"
    "has no value. STL facets are welded where their corners agree exactly. The mesh takes\n"
    "`length_unit`, by default that of `set_units`; a closed mesh comes with its inside test.",
    &read_mesh_body};

constexpr EntryDef kWriteMesh{
    "write_mesh(path, mesh, *, ascii=False, dxf_entity=\"3dface\")\n--\n\n"
    "Writes a `.obj`, `.stl`, `.ply`, `.off`, Gmsh 4.1 `.msh` or ASCII R2000\n"
    "`.dxf` mesh.\n\n"
    "`ascii` asks for ASCII instead of binary STL, PLY or MSH; OBJ and OFF are always text.\n"
    "OBJ writes the face column `group` as `g` lines; PLY writes the numeric vertex and face\n"
    "columns as properties, nulls as NaN; MSH writes them as node and element data, nulls\n"
    "left out, and the face column `physical` as physical groups. `dxf_entity` is \"3dface\"\n"
    "or \"polyface\". The file is replaced only once its whole content is ready.",
    &write_mesh_body};

PyMethodDef mesh_file_functions[] = {
    method_def<kReadMesh>("read_mesh"),
    method_def<kWriteMesh>("write_mesh"),
};

}  // namespace

void register_mesh_file_functions(PyObject* module) {
    // Taken by reference because CPython keeps the PyMethodDef pointer for as long as the function
    // object lives; the address of a loop copy would dangle. The table needs no null entry at its
    // end, since this loop knows its length.
    for (auto& f : mesh_file_functions) add_module_function(module, &f);
}

}  // namespace orvanta::py
