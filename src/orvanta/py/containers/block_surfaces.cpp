/*
 * Turns a block model into a triangle mesh for Python in two ways: as the outer skin of its
 * blocks, or as a surface through the elevations of one layer. Each entry body copies a named
 * attribute column through numpy into a plain vector, hands the geometry to the blocks library and
 * wraps the resulting mesh in a new Python object. The skin comes back as flat arrays and goes
 * through the array-to-mesh helper, while the grid surface is already a mesh.
 */
#include "orvanta/py/containers/block_surfaces.hpp"

#include <optional>
#include <span>
#include <string>

#include "orvanta/blocks/shell.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/grid.hpp"
#include "orvanta/py/args/elements.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py {

core::Mesh mesh_from_flat_arrays(const std::vector<double>& vertices, const std::vector<std::uint32_t>& triangles) {
    // Integer division sets the count: 7 coordinates give 2 points and the seventh is ignored,
    // which also keeps index 3 * i + 2 inside the array.
    std::vector<core::Vec3> points(vertices.size() / 3);
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = {vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]};
    std::vector<core::Triangle> faces(triangles.size() / 3);
    for (std::size_t i = 0; i < faces.size(); ++i) faces[i] = {triangles[3 * i], triangles[3 * i + 1], triangles[3 * i + 2]};
    return core::Mesh::make(std::move(points), std::move(faces));
}

namespace {

// block_shell(model, *, column=None)
Ref block_shell_body(PyObject*, const Args& a) {
    const core::BlockModel& model = downcast_block_model(a[0], "model");
    std::optional<std::string> column;
    if (a.optional(1)) column = text_arg(a[1], "column");
    const std::vector<core::Vec3> centroids = model.centroids();
    std::optional<std::vector<double>> values;
    if (column) {
        Ref array = column_to_numpy(model.attributes(), *column);
        // Must be finite, unlike the elevations in grid_surface_body, where NaN marks a hole.
        values = extract_finite_f64_vector(array.get(), "column");
    }
    const core::Mat3 r = model.grid().rotation_matrix();
    // Regroups the nine matrix entries with a stride of 3, so entries 0, 3 and 6 form the first
    // axis; with row-by-row storage these are the matrix columns.
    const blocks::Axes axes = blocks::check_grid_orientation(
        {{{r[0], r[3], r[6]}, {r[1], r[4], r[7]}, {r[2], r[5], r[8]}}});
    std::optional<std::span<const double>> value_span;
    // The span only views the vector, so values must stay alive and unchanged until the shell is
    // built.
    if (values) value_span = std::span<const double>(*values);
    blocks::ShellArrays shell =
        blocks::build_block_shell(centroids, model.grid().size, value_span, blocks::ShellLimits{}, axes);
    core::Mesh mesh = mesh_from_flat_arrays(shell.vertices, shell.triangles);
    if (values) {
        std::vector<double> face_values(shell.triangles.size() / 3);
        // shell.values is indexed by vertex, so each triangle takes the value of its first corner.
        // With triangles {0, 1, 2, 4, 5, 6}, triangle 1 reads triangles[3], which is 4, and gets
        // values[4]. This relies on all corners of a triangle carrying the same block's value.
        for (std::size_t t = 0; t < face_values.size(); ++t) face_values[t] = shell.values[shell.triangles[3 * t]];
        mesh = mesh.with_face_column("value", columnar::make_float64_array(std::move(face_values)));
    }
    return new_mesh_object(std::move(mesh));
}

// grid_surface(model, column)
Ref grid_surface_body(PyObject*, const Args& a) {
    const core::BlockModel& model = downcast_block_model(a[0], "model");
    const std::string column = text_arg(a[1], "column");
    Ref array = column_to_numpy(model.attributes(), column);
    // NaN elevations become empty optionals, the form in which build_grid_surface receives its
    // gaps.
    const std::vector<std::optional<double>> elevations =
        convert_nan_to_null(extract_f64_vector(array.get(), "column"));
    return new_mesh_object(blocks::build_grid_surface(model, elevations));
}

constexpr EntryDef block_shell_def{
    "block_shell(model, *, column=None)\n--\n\n"
    "The visible skin of a block model as a Mesh: every block face that touches no other block, as two\n"
    "triangles wound outward. With `column` (finite numbers) the mesh carries each face's block value in\n"
    "the face column \"value\". The shell has no CRS or length unit. A sub-blocked model counts each row\n"
    "as a whole cell at its centroid, and one whose blocks do not sit on one lattice (more than one row in\n"
    "twenty off it) is refused.",
    block_shell_body};
constexpr EntryDef grid_surface_def{
    "grid_surface(model, column)\n--\n\n"
    "Triangulated surface from the elevations in `column` of a regular or masked model with one layer: a\n"
    "vertex at each block's plan centre, two triangles per four neighbouring blocks, one per three; missing\n"
    "or NaN elevations and absent blocks leave holes. Carries the model's CRS and length unit.",
    grid_surface_body};

// CPython function objects keep a pointer to their PyMethodDef, so these entries need static
// storage.
PyMethodDef block_shell_method = method_def<block_shell_def>("block_shell");
PyMethodDef grid_surface_method = method_def<grid_surface_def>("grid_surface");

}  // namespace

void add_block_shell_function(PyObject* module) { add_module_function(module, &block_shell_method); }
void add_grid_surface_function(PyObject* module) { add_module_function(module, &grid_surface_method); }

}  // namespace orvanta::py
