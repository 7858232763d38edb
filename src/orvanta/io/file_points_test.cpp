// Every writer refuses coordinates its readers would refuse, before the file is made or touched.

#include "orvanta/io/file_points.hpp"

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/core/mesh.hpp"
#include "orvanta/core/polylines.hpp"
#include "orvanta/io/geotiff.hpp"
#include "orvanta/io/gis/geojson.hpp"
#include "orvanta/io/gis/shapefile.hpp"
#include "orvanta/io/jpeg.hpp"
#include "orvanta/io/mesh/mesh_files.hpp"
#include "orvanta/io/parquet_contents.hpp"
#include "orvanta/io/segy.hpp"
#include "orvanta/io/test_files.hpp"
#include "orvanta/io/vtk/writer.hpp"

namespace orvanta::io {
namespace {

using core::Vec3;
using testing::error_of;
using testing::slurp;
using testing::TempDir;

// One coordinate of the last point made infinite: the constructors refuse it, a mapping does not.
Vec3 spoil(const Vec3& v) { return v[0] == 1.0 ? Vec3{v[0], INFINITY, v[2]} : v; }

core::PointSet bad_points() {
    return core::PointSet::make({{0, 0, 0}, {1, NAN, 0}}, core::empty_table(2));
}

// One line over two vertices. The mapping runs after make and turns (1, 0, 0) into (1, inf, 0),
// leaving (0, 0, 0) as it was.
core::Polylines bad_lines() {
    return core::Polylines::make({{0, 0, 0}, {1, 0, 0}}, {0, 2}, {0, 1}, {false}, core::empty_table(1))
        .with_mapped_vertices(spoil);
}

// Only the second vertex has x equal to 1, so a single bad corner among three has to be noticed.
core::Mesh bad_mesh() { return core::Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}).with_mapped_vertices(spoil); }

// Origin and sizes are finite, as the grid's checks ask; its far corner is not.
// A grid whose far corner leaves the doubles is refused when a model is made, so the writers' own
// check is reached through a model moved onto such a grid afterwards.
core::BlockModel far_model() {
    core::BlockGrid g;
    g.origin = {0, 0, 0};
    g.size = {1, 1, 1};
    g.count = {2, 1, 1};
    // One row for each of the two blocks. The column name is the one the SEG-Y case asks for.
    const auto table = columnar::RecordBatch::from_columns({{"g", columnar::make_float64_array({1.0, 2.0})}});
    const core::BlockModel near = core::BlockModel::new_regular(g, table);
    // Each number is finite, but the far corner in x is 1e308 + 2 * 1e308 = 3e308, beyond the
    // largest double of about 1.8e308, so it becomes infinite.
    g.origin = {1e308, 0, 0};
    g.size = {1e308, 1, 1};
    return near.with_grid(g);
}

// One writer call with the exact error text it must give. The path is a parameter because the same
// call runs on an existing file and on a missing one.
struct WriterCase {
    std::string name;
    std::string file;
    std::function<void(const std::string&)> write;
    const char* message;
};

// A writer that opened its target before checking would truncate the old file or leave a new one
// behind, so both the message and the state of the folder are compared.
TEST(Writers, RefuseNonFiniteCoordinatesBeforeTouchingTheFile) {
    const std::vector<WriterCase> cases = {
        {"geojson points", "p.geojson", [](auto& p) { write_geojson_points(p, bad_points()); },
         "GeoJSON: coordinates must be finite"},
        {"geojson lines", "l.geojson", [](auto& p) { write_geojson_polylines(p, bad_lines()); },
         "GeoJSON: coordinates must be finite"},
        // Finite, but outside the zone's projection: longitude and latitude come out NaN.
        {"geojson projected", "u.geojson",
         [](auto& p) {
             auto points = core::PointSet::make({{1e20, 5e6, 0}}, core::empty_table(1));
             points.crs = "EPSG:32633";
             write_geojson_points(p, points);
         },
         "GeoJSON: coordinates must be finite"},
        {"shapefile points", "p.shp", [](auto& p) { write_shapefile_points(p, bad_points()); },
         "shapefile: coordinates must be finite"},
        {"shapefile lines", "l.shp", [](auto& p) { write_shapefile_polylines(p, bad_lines()); },
         "shapefile: coordinates must be finite"},
        {"parquet points", "p.parquet", [](auto& p) { write_parquet_points(p, bad_points()); },
         "coordinates must be finite"},
        {"vtk points", "p.vtp", [](auto& p) { vtk::write_vtk_file(p, bad_points(), false); },
         "VTK: coordinates must be finite"},
        {"vtk lines", "l.vtp", [](auto& p) { vtk::write_vtk_file(p, bad_lines(), true); },
         "VTK: coordinates must be finite"},
        {"vtk mesh", "m.vtu", [](auto& p) { vtk::write_vtk_file(p, bad_mesh(), false); },
         "VTK: coordinates must be finite"},
        {"vtk blocks", "b.vtu", [](auto& p) { vtk::write_vtk_file(p, far_model(), false); },
         "VTK: coordinates must be finite"},
        {"geotiff", "b.tif", [](auto& p) { write_geotiff_file(p, far_model(), -9999.0); },
         "GeoTIFF: coordinates must be finite"},
        {"jpeg", "b.jpg", [](auto& p) { write_jpeg_file(p, far_model(), 95); }, "JPEG: coordinates must be finite"},
        {"segy", "b.sgy", [](auto& p) { write_segy_file(p, far_model(), "g", 0.0); },
         "SEG-Y: coordinates must be finite"},
    };
    std::vector<WriterCase> all = cases;
    // These formats share one entry point and one message; only the extension in the path differs
    // between the calls. The entity argument is passed for all of them alike.
    for (const char* ext : {"obj", "stl", "ply", "off", "msh", "dxf"})
        all.push_back({ext, std::string("m.") + ext, [](auto& p) { write_mesh_file(p, bad_mesh(), false, DxfEntity::ThreeDFace); },
                       "invalid mesh file: coordinates must be finite"});
    for (const WriterCase& c : all) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps files of earlier cases out of the count at the end.
        TempDir dir;
        const auto old = dir.write(c.file, "old");
        EXPECT_EQ(error_of([&] { c.write(old); }).display(), c.message);
        // Opening with truncation would already have emptied the file, even if nothing was written
        // afterwards.
        EXPECT_EQ(slurp(old), "old");
        // The prefix goes in front so that the extension stays the same, as in new_m.obj.
        const auto fresh = dir.file("new_" + c.file);
        EXPECT_EQ(error_of([&] { c.write(fresh); }).display(), c.message);
        EXPECT_FALSE(std::filesystem::exists(fresh));
        // Only the old file may remain. The count also catches leftovers under other names, such
        // as a temporary file or the .shx and .dbf companions of a shapefile, which the checks on
        // the two paths would miss.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("")), {}), 1);
    }
}

}  // namespace
}  // namespace orvanta::io
