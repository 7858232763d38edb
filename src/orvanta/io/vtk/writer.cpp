/*
 * Turns point sets, polylines, meshes and block models into VTK XML documents, as bytes in memory
 * or as a file. Work has two phases that share one VtkWriter. Planning checks the container and
 * appends the XML text, which holds the numbers themselves in ascii mode; in appended mode it
 * queues one encoder per array instead. `write_to` then closes the document and runs the encoders
 * in the order they were queued, which is the order their offsets were given out. Planning must
 * therefore follow document order, and data that an encoder only points at must stay alive until
 * `write_to` returns.
 */
#include "orvanta/io/vtk/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/file_points.hpp"

namespace orvanta::io::vtk {

// Counts and values are copied into the block with memcpy and no byte swapping, while the prologue
// declares LittleEndian.
static_assert(std::endian::native == std::endian::little, "the appended block is written in host byte order");

using core::AttributeTable;
using core::Vec3;

namespace {

FileFormatError writer_err(std::string text) { return FileFormatError::vtk(std::move(text)); }

// Names end up inside double-quoted XML attributes, so these four characters must become entities.
// An apostrophe can stay as it is there.
std::string escape_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The column types that `write_attribute_section` agrees to cast to float64. Booleans and decimals
// count as numbers; a type not listed makes the whole write fail with a not-numeric error naming
// the field.
bool writable_type(columnar::TypeId id) {
    using columnar::TypeId;
    switch (id) {
        case TypeId::Boolean:
        case TypeId::Int8:
        case TypeId::Int16:
        case TypeId::Int32:
        case TypeId::Int64:
        case TypeId::UInt8:
        case TypeId::UInt16:
        case TypeId::UInt32:
        case TypeId::UInt64:
        case TypeId::Float16:
        case TypeId::Float32:
        case TypeId::Float64:
        case TypeId::Decimal128:
        case TypeId::Decimal256: return true;
        default: return false;
    }
}

// Reads `n` consecutive doubles from `v`. The space goes before each value but the first, so the
// attribute text has none at either end.
std::string join_numbers(const double* v, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back(' ');
        out += plain_number(v[i]);
    }
    return out;
}

// Rethrows core and columnar errors as FileFormatError, so that callers of the writer meet one
// error type. Other exceptions pass through. Plain `auto` returns by value, so a reference
// returned by `f` comes back as a copy.
template <class F>
auto wrap_errors(F&& f) {
    try {
        return f();
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
}

// Plans a block model as ImageData, where a cell's position in the table is its place in the grid.
// `table` is gone before `write_to` runs; this works because the encoders queued by
// `write_attribute_section` hold the converted columns themselves.
void plan_image_data(const core::BlockModel& model, VtkWriter& w) {
    const core::BlockGrid& grid = model.grid();
    const AttributeTable& attrs = model.attributes();
    AttributeTable table;
    if (std::holds_alternative<core::SubblockedLayout>(model.layout()))
        throw writer_err("sub-blocked models go to .vtu");
    const std::uint64_t cells = grid.cell_count();
    // Below this limit the row numbers of a model with at most one row per cell fit the 32-bit
    // `map` used for masked grids.
    if (cells >= (std::uint64_t{1} << 32)) throw writer_err("grids of 2^32 cells or more go to .vtu");
    if (const auto* masked = std::get_if<core::MaskedLayout>(&model.layout())) {
        // A masked grid may claim far more cells than the model has rows, and every cell is written:
        // the map, the ghost values, each gathered column and its encoding.
        const long double per_cell = 32.0L + 48.0L * static_cast<long double>(attrs.num_columns());
        // With two columns the estimate is 32 + 48 * 2 = 128 bytes per cell, so 10^9 cells ask for
        // 128 GB. The product is taken in long double because it could overflow an integer. When
        // the free memory is unknown the check is skipped.
        if (const auto avail = core::available_memory_bytes();
            avail && static_cast<long double>(cells) * per_cell > static_cast<long double>(*avail))
            throw writer_err("a grid of " + std::to_string(cells) + " cells does not fit in the free memory");
        // Inverts the mask from row-to-cell into cell-to-row. With index {5, 2}, map[5] = 0 and
        // map[2] = 1, yet cells without a row also hold 0; only `present` tells them from row 0.
        // Passed as validity, it makes their index null, so `take` gives them null attributes.
        std::vector<std::uint32_t> map(cells, 0);
        std::vector<bool> present(cells, false);
        for (std::size_t r = 0; r < masked->index.size(); ++r) {
            map[masked->index[r]] = static_cast<std::uint32_t>(r);
            present[masked->index[r]] = true;
        }
        // With no columns there is nothing to gather, but the table must still have one row per
        // cell for the ghost column added below.
        if (attrs.num_columns() == 0) {
            table = core::empty_table(static_cast<std::int64_t>(cells));
        } else {
            table = wrap_errors([&] {
                const auto index = columnar::make_uint32_array(std::move(map), &present);
                return columnar::take(attrs, *index);
            });
        }
        // 32 is VTK's hidden-cell flag, set on cells that have no row so that viewers leave them
        // out. The values are built as doubles, and `write_attribute_section` writes them as UInt8
        // because of the column name.
        std::vector<double> ghost(cells);
        for (std::uint64_t c = 0; c < cells; ++c) ghost[c] = present[c] ? 0.0 : 32.0;
        table = wrap_errors(
            [&] { return core::batch_with_column(table, "vtkGhostType", columnar::make_float64_array(std::move(ghost))); });
    } else {
        // Without a mask, row r is written as cell r and no ghost column is needed.
        table = attrs.num_columns() == 0 ? core::empty_table(static_cast<std::int64_t>(cells)) : attrs;
    }
    // An extent numbers grid points, not cells. Counts 4, 3, 2 give "0 4 0 3 0 2": 5 * 4 * 3
    // points around 24 cells.
    const std::string extent = "0 " + std::to_string(grid.count[0]) + " 0 " + std::to_string(grid.count[1]) + " 0 " +
                               std::to_string(grid.count[2]);
    const core::Mat3 r = grid.rotation_matrix();
    const std::string extra = " WholeExtent=\"" + extent + "\" Origin=\"" + join_numbers(grid.origin.data(), 3) +
                              "\" Spacing=\"" + join_numbers(grid.size.data(), 3) + "\" Direction=\"" +
                              join_numbers(r.data(), 9) + "\"";
    w.write_vtk_prologue("ImageData", extra);
    w.line("<Piece Extent=\"" + extent + "\">");
    w.write_attribute_section("PointData", core::empty_table(0));
    w.write_attribute_section("CellData", table);
    w.line("</Piece>");
}

// Plans a PolyData or UnstructuredGrid document; returns the dataset type. The points, the tables and
// whatever `connectivity(i)`, `end(k)` (the connectivity position past cell k) and `type(k)` read must
// outlive the writing.
template <class Conn, class End, class Type>
const char* plan_cell_file(const std::string& kind, const std::vector<Vec3>& points, const AttributeTable& point_table,
                           const AttributeTable& cell_table, std::size_t cells, std::size_t connectivity_count,
                           Conn connectivity, End end, Type type, VtkWriter& w) {
    check_finite_coordinates(points, FileFormatError::Kind::Vtk);
    const bool vtu = kind == "vtu";
    const char* dataset = vtu ? "UnstructuredGrid" : "PolyData";
    w.write_vtk_prologue(dataset, "");
    // PolyData sorts cells into elements by type, and here the type of cell 0 decides for the
    // whole list, so a PolyData list must hold a single type. The codes are VTK's: 1 vertex, 4
    // polyline, 5 triangle. `type` is not called when there are no cells.
    const std::uint8_t first = cells ? static_cast<std::uint8_t>(type(0)) : 0;
    if (vtu) {
        w.line("<Piece NumberOfPoints=\"" + std::to_string(points.size()) + "\" NumberOfCells=\"" +
               std::to_string(cells) + "\">");
    } else {
        // Gives the full cell count to the matching kind and 0 to the others: ten polylines yield
        // 0 verts, 10 lines, 0 polys.
        const auto n = [&](std::uint8_t t) { return std::to_string(cells && first == t ? cells : 0); };
        w.line("<Piece NumberOfPoints=\"" + std::to_string(points.size()) + "\" NumberOfVerts=\"" + n(1) +
               "\" NumberOfLines=\"" + n(4) + "\" NumberOfStrips=\"0\" NumberOfPolys=\"" + n(5) + "\">");
    }
    w.write_attribute_section("PointData", point_table);
    w.write_attribute_section("CellData", cell_table);
    w.write_points(points);
    // Must agree with the counts in the Piece tag, since a reader looks for the cells under the
    // element whose count is not zero.
    const char* element = vtu ? "Cells" : first == 1 ? "Verts" : first == 4 ? "Lines" : "Polys";
    if (!vtu && cells == 0) element = "Polys";
    w.line(std::string("<") + element + ">");
    w.write_array("Int64", "connectivity", 1, connectivity_count, connectivity);
    // VTK offsets are end positions with no leading 0, so two triangles give 3 and 6. Only
    // UnstructuredGrid needs the types array; in PolyData the element name already tells the type.
    w.write_array("Int64", "offsets", 1, cells, end);
    if (vtu) w.write_array("UInt8", "types", 1, cells, type);
    w.line(std::string("</") + element + ">");
    w.line("</Piece>");
    return dataset;
}

// Adapts a CellDataset by capturing raw pointers into its vectors, so `d` must stay alive and
// unchanged until the bytes are written. `d.offsets` starts with 0, hence the end of cell k is at
// k + 1. Ids travel as doubles, which are exact up to 2^53.
const char* plan_cell_file(const std::string& kind, const CellDataset& d, VtkWriter& w) {
    return plan_cell_file(
        kind, d.points, d.point_table, d.cell_table, d.cell_types.size(), d.connectivity.size(),
        [ids = d.connectivity.data()](std::size_t i) { return static_cast<double>(ids[i]); },
        [ends = d.offsets.data()](std::size_t k) { return static_cast<double>(ends[k + 1]); },
        [codes = d.cell_types.data()](std::size_t k) { return static_cast<double>(codes[k]); }, w);
}

}  // namespace

// Opens VTKFile and the dataset element, both closed by `write_to`. The UInt64 header type matches
// the 8-byte count put before each appended array. `extra` must bring its own leading space.
void VtkWriter::write_vtk_prologue(std::string_view dataset, std::string_view extra) {
    line("<?xml version=\"1.0\"?>");
    line("<VTKFile type=\"" + std::string(dataset) +
         "\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">");
    line("<" + std::string(dataset) + std::string(extra) + ">");
}

// Leaves the tag unfinished: `write_array` adds the format attribute and the closing bracket,
// which differ between ascii and appended mode.
void VtkWriter::open_array(std::string_view type, std::string_view name, std::uint64_t components) {
    text_ += "<DataArray type=\"" + std::string(type) + "\" Name=\"" + escape_name(name) + "\" NumberOfComponents=\"" +
             std::to_string(components) + "\"";
}

// A Float32 value is narrowed before formatting, so the text shows the float that is meant and not
// the digits of its double.
void VtkWriter::put_number(double v, bool f32) {
    text_ += f32 ? plain_number_f32(static_cast<float>(v)) : plain_number(v);
    text_.push_back(' ');
}

// Copies `values`, since an appended array is read only in `write_to`, when the caller's vector
// may be gone. The shared pointer lets copies of the encoder use one vector.
void VtkWriter::write_data_array(std::string_view type, std::string_view name, std::uint64_t components,
                                 const std::vector<double>& values) {
    const auto held = std::make_shared<const std::vector<double>>(values);
    write_array(type, name, components, values.size(), [held](std::size_t i) { return (*held)[i]; });
}

void VtkWriter::write_attribute_section(std::string_view section, const AttributeTable& table) {
    line("<" + std::string(section) + ">");
    // Stays within both the schema and the columns should their lengths differ.
    const std::size_t n = std::min(table.schema()->fields.size(), table.num_columns());
    for (std::size_t i = 0; i < n; ++i) {
        const columnar::Field& field = table.field(i);
        const columnar::ArrayPtr& column = table.column(i);
        if (!writable_type(column->type.id)) throw FileFormatError::not_numeric(field.name);
        // Integers, decimals and booleans go out as Float64. Float32 keeps its type: its values
        // pass through double and back without change. The ghost column is UInt8, the type VTK
        // expects for it.
        const char* type = field.name == "vtkGhostType"                    ? "UInt8"
                           : column->type.id == columnar::TypeId::Float32 ? "Float32"
                                                                          : "Float64";
        const columnar::ArrayPtr f = wrap_errors([&] { return columnar::cast(column, columnar::float64()); });
        const auto rows = static_cast<std::size_t>(f->length);
        // The converted column is kept for the write: a null is NaN, and its validity array 0.
        write_array(type, field.name, 1, rows, [f](std::size_t r) {
            return f->is_null(static_cast<std::int64_t>(r)) ? std::nan("") : f->values<double>()[r];
        });
        // The validity array is added only when a null really occurs, and the scan stops at the
        // first one. A column "au" holding 2.5 and null is written as 2.5 and NaN, followed by
        // "au_valid" with 1 and 0, which tells a null from a stored NaN.
        bool any_null = false;
        for (std::size_t r = 0; r < rows && f->has_validity() && !any_null; ++r)
            any_null = f->is_null(static_cast<std::int64_t>(r));
        if (any_null)
            write_array("UInt8", field.name + "_valid", 1, rows,
                        [f](std::size_t r) { return f->is_null(static_cast<std::int64_t>(r)) ? 0.0 : 1.0; });
    }
    line("</" + std::string(section) + ">");
}

void VtkWriter::write_points(const std::vector<Vec3>& points) {
    line("<Points>");
    // Treats the points as one run of doubles, so Vec3 must be exactly three doubles without
    // padding: value 7 is the second coordinate of point 2. The null pointer for an empty list is
    // never read, as the count is then 0.
    const double* flat = points.empty() ? nullptr : points.front().data();
    write_array("Float64", "Points", 3, points.size() * 3, [flat](std::size_t i) { return flat[i]; });
    line("</Points>");
}

void VtkWriter::write_cell_arrays(const std::vector<std::uint64_t>& connectivity,
                                  const std::vector<std::uint64_t>& offsets, const std::vector<std::uint8_t>& types,
                                  bool write_types) {
    write_array("Int64", "connectivity", 1, connectivity.size(),
                [ids = connectivity.data()](std::size_t i) { return static_cast<double>(ids[i]); });
    // `offsets` has a leading 0 and so one entry more than there are cells: {0, 3, 6} is two cells
    // ending at 3 and 6. The test keeps an empty vector from wrapping around to a huge count.
    const std::size_t cells = offsets.size() > 1 ? offsets.size() - 1 : 0;
    write_array("Int64", "offsets", 1, cells,
                [ends = offsets.data()](std::size_t i) { return static_cast<double>(ends[i + 1]); });
    if (write_types)
        write_array("UInt8", "types", 1, types.size(),
                    [codes = types.data()](std::size_t i) { return static_cast<double>(codes[i]); });
}

// Call it once, after all planning: it appends the closing tags to the stored text. In ascii mode
// that text is the whole file and goes to `sink` in one piece.
void VtkWriter::write_to(std::string_view dataset, const std::function<void(std::string_view)>& sink) {
    line("</" + std::string(dataset) + ">");
    if (ascii_) {
        line("</VTKFile>");
        sink(text_);
        return;
    }
    // The underscore marks the start of the raw data. The offsets in the DataArray tags count from
    // the byte after it, so nothing may come between it and the first array.
    text_ += "<AppendedData encoding=\"raw\">\n_";
    sink(text_);
    // Each array as its byte count and its values, encoded a stretch at a time.
    constexpr std::size_t kStretch = std::size_t{1} << 20;
    const std::unique_ptr<char[]> buffer(new char[kStretch]);
    std::size_t used = 0;
    const auto flush = [&] {
        if (used) sink(std::string_view(buffer.get(), used));
        used = 0;
    };
    for (const Block& b : blocks_) {
        // The count is copied whole, so it needs 8 free bytes in the buffer.
        if (kStretch - used < 8) flush();
        std::memcpy(buffer.get() + used, &b.bytes, 8);
        used += 8;
        const auto count = static_cast<std::size_t>(b.bytes / b.width);
        for (std::size_t first = 0; first < count;) {
            // Guarantees room for at least one value; otherwise `n` would be 0 and the loop would
            // never end. If the first array has 200000 doubles, 131071 fit behind its 8-byte
            // count, then a flush makes room for the other 68929.
            if (kStretch - used < b.width) flush();
            const std::size_t n = std::min(count - first, (kStretch - used) / b.width);
            b.encode(buffer.get() + used, first, n);
            used += n * b.width;
            first += n;
        }
    }
    // The last partly filled stretch must go out before the closing tags.
    flush();
    sink("\n</AppendedData>\n</VTKFile>\n");
}

std::string VtkWriter::finish_vtk_document(std::string_view dataset) {
    std::string out;
    write_to(dataset, [&](std::string_view bytes) { out.append(bytes); });
    return out;
}

// Copies a container into explicit points and cells. In each branch `offsets` keeps its leading 0
// and ends with one entry more than `cell_types`, which `plan_cell_file` relies on when it reads k
// + 1.
CellDataset cell_dataset_from_container(const VtkData& data) {
    CellDataset d;
    d.offsets.push_back(0);
    if (const auto* p = std::get_if<core::PointSet>(&data)) {
        const std::size_t n = p->size();
        d.points = p->coords();
        d.point_table = p->attributes();
        // Each point becomes a vertex cell of its own, so cell i refers to point i. The attributes
        // stay on the points, and the cell table has rows but no values.
        d.cell_types.assign(n, 1);
        d.connectivity.resize(n);
        d.offsets.resize(n + 1);
        for (std::size_t i = 0; i < n; ++i) {
            d.connectivity[i] = i;
            d.offsets[i + 1] = i + 1;
        }
        d.cell_table = core::empty_table(static_cast<std::int64_t>(n));
    } else if (const auto* l = std::get_if<core::Polylines>(&data)) {
        d.points = l->vertices();
        // One entry per part, naming the feature the part belongs to. It selects the attribute
        // rows below.
        const std::vector<std::uint32_t> owner = core::part_feature_indices(*l);
        for (std::size_t part = 0; part < l->part_count(); ++part) {
            const std::uint64_t t = l->part_offsets()[part];
            const std::uint64_t k = l->part_offsets()[part + 1] - t;
            for (std::uint64_t i = 0; i < k; ++i) d.connectivity.push_back(t + i);
            // VTK polylines have no closed flag, so a ring repeats its first vertex: a closed part
            // of vertices 5, 6, 7 is written 5 6 7 5. A part of one vertex is left alone, as
            // repeating it would only add a segment of no length.
            if (l->closed()[part] && k >= 2) d.connectivity.push_back(t);
            d.offsets.push_back(d.connectivity.size());
            d.cell_types.push_back(4);
        }
        // Cells are parts, not features, so a feature's row is repeated for each of its parts.
        // With owners {0, 0, 1} row 0 appears twice, and the "feature" column keeps the grouping
        // that would otherwise be lost.
        AttributeTable rows = select_table_rows(l->attributes(), owner);
        d.cell_table = wrap_errors(
            [&] { return core::batch_with_column(rows, "feature", columnar::make_uint32_array(owner)); });
        d.point_table = core::empty_table(static_cast<std::int64_t>(d.points.size()));
    } else if (const auto* m = std::get_if<core::Mesh>(&data)) {
        d.points = m->vertices();
        const auto& tris = m->triangles();
        d.connectivity.reserve(tris.size() * 3);
        d.offsets.reserve(tris.size() + 1);
        for (const auto& t : tris) {
            for (std::uint32_t v : t) d.connectivity.push_back(v);
            d.offsets.push_back(d.connectivity.size());
        }
        d.cell_types.assign(tris.size(), 5);
        d.point_table = m->vertex_attributes();
        d.cell_table = m->face_attributes();
    } else {
        const auto& b = std::get<core::BlockModel>(data);
        // Every block gets eight points of its own, a cell list and their encoding in the file: many
        // times what the model itself holds.
        if (const auto avail = core::available_memory_bytes();
            avail && static_cast<long double>(b.row_count()) * 1024.0L > static_cast<long double>(*avail))
            throw writer_err("a model of " + std::to_string(b.row_count()) +
                             " blocks does not fit in the free memory");
        const auto corners = wrap_errors([&] { return b.corners(); });
        const std::size_t n = corners.size();
        d.points.reserve(n * 8);
        for (const auto& c : corners) d.points.insert(d.points.end(), c.begin(), c.end());
        d.connectivity.reserve(n * 8);
        d.offsets.reserve(n + 1);
        // A VTK hexahedron lists one face as a ring and then the opposite face the same way, so
        // the last two corners of each group of four are swapped. Block 1 gets 8 9 11 10 12 13 15
        // 14.
        static constexpr std::uint64_t order[8] = {0, 1, 3, 2, 4, 5, 7, 6};
        for (std::uint64_t r = 0; r < n; ++r) {
            for (std::uint64_t c : order) d.connectivity.push_back(8 * r + c);
            d.offsets.push_back(d.connectivity.size());
        }
        d.cell_types.assign(n, 12);
        d.point_table = core::empty_table(static_cast<std::int64_t>(n * 8));
        // Attribute row r goes to cell r, so `corners()` has to list the blocks in row order.
        d.cell_table = b.attributes();
    }
    return d;
}

namespace {

// Plans the file and hands its bytes to `sink`; every failure comes before the first byte.
void write_vtk_bytes(const std::string& kind, const VtkData& data, bool ascii,
                     const std::function<void(std::string_view)>& sink) {
    // Polylines and block models bound for .vtu go through a CellDataset; the other cases are
    // planned straight from the container.
    VtkWriter w(ascii);
    const bool blocks = std::holds_alternative<core::BlockModel>(data);
    if (kind == "vti") {
        if (!blocks) throw writer_err(".vti files hold block models");
        plan_image_data(std::get<core::BlockModel>(data), w);
        w.write_to("ImageData", sink);
        return;
    }
    if (kind == "vtr" || kind == "vts") throw writer_err(".vtr and .vts files are read only");
    if (kind == "vtp" && blocks) throw writer_err("block models go to .vti or .vtu");
    // Points and meshes are written from the container itself: their cell lists follow from its size
    // and triangles, and nothing is copied.
    if (const auto* p = std::get_if<core::PointSet>(&data)) {
        const AttributeTable no_columns = core::empty_table(static_cast<std::int64_t>(p->size()));
        const auto index = [](std::size_t i) { return static_cast<double>(i); };
        const auto end = [](std::size_t k) { return static_cast<double>(k + 1); };
        const auto vertex = [](std::size_t) { return 1.0; };
        // The plan is an argument of `write_to`, so it is complete before any byte is sent. The
        // lambdas compute the cell list: point k is a cell with id k that ends at k + 1.
        w.write_to(plan_cell_file(kind, p->coords(), p->attributes(), no_columns, p->size(), p->size(), index, end,
                                  vertex, w),
                   sink);
        return;
    }
    if (const auto* m = std::get_if<core::Mesh>(&data)) {
        const auto& tris = m->triangles();
        // Reads the triangles as one run of ids, three to a triangle, so id 4 is the second corner
        // of triangle 1. The pointer leads into the container, which the caller keeps alive during
        // the call.
        const std::uint32_t* ids = tris.empty() ? nullptr : tris.front().data();
        const auto corner = [ids](std::size_t i) { return static_cast<double>(ids[i]); };
        const auto end = [](std::size_t k) { return static_cast<double>(3 * (k + 1)); };
        const auto triangle = [](std::size_t) { return 5.0; };
        w.write_to(plan_cell_file(kind, m->vertices(), m->vertex_attributes(), m->face_attributes(), tris.size(),
                                  3 * tris.size(), corner, end, triangle, w),
                   sink);
        return;
    }
    // `d` must be a named local: the encoders point into its vectors until `write_to` returns.
    const CellDataset d = cell_dataset_from_container(data);
    w.write_to(plan_cell_file(kind, d, w), sink);
}

}  // namespace

std::string vtk_file_bytes(const std::string& kind, const VtkData& data, bool ascii) {
    std::string out;
    write_vtk_bytes(kind, data, ascii, [&](std::string_view bytes) { out.append(bytes); });
    return out;
}

void write_vtk_file(const std::string& path, const VtkData& data, bool ascii) {
    const std::string kind = vtk_file_kind(path);
    // The file is made at the first byte, once the whole document is planned: a failure before
    // leaves the disk untouched.
    std::optional<OutputFile> out;
    write_vtk_bytes(kind, data, ascii, [&](std::string_view bytes) {
        if (!out) out.emplace(path, 0);
        out->write(bytes);
    });
    // `out` is set by now, since `write_to` calls the sink at least once even for a dataset
    // without arrays. If a write throws, this line is not reached and the file is not committed.
    out->commit();
}

}  // namespace orvanta::io::vtk
