/*
 * Checks the VTK XML reader, and the writer it is paired with, on small files built as text inside
 * each test. String helpers assemble a document, `read_text` passes its bytes to `read_vtk_bytes`,
 * and the test takes the container type it expects out of the returned variant, so a wrong kind of
 * container fails by throwing. Attribute tables, grid fitting and row selection are also called
 * directly, without a file around them. The later tests go the other way, from container to text
 * or raw bytes, and some read the result back. Columns are compared as doubles with NaN in place
 * of null, and failures by their full displayed message.
 */
#include "orvanta/io/vtk/reader.hpp"

#include <cmath>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>
#include <zlib.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/test_files.hpp"
#include "orvanta/io/vtk/writer.hpp"

namespace orvanta::io::vtk {
namespace {

using core::Vec3;
using testing::error_of;

// Returns the whole displayed text of the error, so a check pins the wording and the array names
// and counts inside it, not just the fact that something failed.
std::string message_of(std::function<void()> f) { return error_of(f).display(); }

// Values of a column, NaN standing for null.
std::vector<double> values(const core::AttributeTable& t, std::string_view name) {
    // With duplicate column names the tests rely on the first one being found: `a` occurs twice in
    // the first table below, and the expected values are those of the earlier array.
    const auto idx = t.index_of(name);
    EXPECT_TRUE(idx) << name;
    // EXPECT_TRUE does not stop the test, so this return keeps the missing index from being
    // dereferenced; the empty result then fails the caller's comparison as well.
    if (!idx) return {};
    // Casting to double lets one helper serve integer, 32-bit and 64-bit columns. A test that
    // cares about the stored type has to look at the column itself.
    const auto f = columnar::cast(t.column(*idx), columnar::float64());
    std::vector<double> out;
    for (std::int64_t i = 0; i < f->length; ++i) out.push_back(f->is_null(i) ? NAN : f->values<double>()[i]);
    return out;
}

std::vector<std::string> names(const core::AttributeTable& t) {
    std::vector<std::string> out;
    for (const auto& f : t.schema()->fields) out.push_back(f.name);
    return out;
}

// Vector equality would fail on any null, since NaN compares unequal to itself. Here two NaN in
// the same row count as equal, and differing lengths are refused before any indexing.
bool same(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    return true;
}

// Parses a document and asks for a table straight from it. The parse has to use the member `text`,
// because the argument has already been moved from when the body runs.
struct Doc {
    std::string text;
    VtkDocument doc;
    explicit Doc(std::string t, std::vector<double> nodata = {-99, -999, 1e21}) : text(std::move(t)) {
        // The nodata list goes in after this assignment, which replaces the whole document; set
        // earlier, the list would be lost.
        doc = parse_vtk_document(text);
        doc.nodata_values = std::move(nodata);
    }
    core::AttributeTable table(std::uint64_t rows) const {
        // A stand-alone element whose content is the document's full XML text, so arrays placed
        // directly under VTKFile are found without a PointData or CellData element around them.
        const XmlElement root{{}, doc.xml_text};
        return attribute_table(doc, &root, rows);
    }
};

// Writes one array with its numbers as plain text. `extra` lands inside the opening tag right
// after the name, so it must bring its own leading space; `name` is not escaped.
std::string array(const std::string& type, const std::string& name, const std::string& body,
                  const std::string& extra = "") {
    return "<DataArray type=\"" + type + "\" Name=\"" + name + "\"" + extra + ">" + body + "</DataArray>";
}

TEST(VtkAttributeTable, ColumnsNullsAndValidity) {
    const Doc d("<VTKFile>" + array("Float64", "a", "-99 1 NaN") + array("Float32", "f", "1e21 2 3") +
                array("Float64", "g", "1e21 4 5") + array("Float64", "g32", "1.00000002004e21 4 5") +
                array("Int32", "i", "-999 1 2") + array("Float64", "v", "1 2 3 4 5 6 7 8 9", " NumberOfComponents=\"3\"") +
                array("Float64", "z", "7 8 9", " NumberOfComponents=\"0\"") + array("Bogus", "skip", "x y") +
                array("Float64", "a", "1 2 3"));
    const auto t = d.table(3);
    // Shows the naming rules together: three components give the suffixes _0 to _2, a component
    // count of 0 reads as one plain column, the array of unknown type is dropped, and a repeated
    // name is kept as a second column.
    EXPECT_EQ(names(t), (std::vector<std::string>{"a", "f", "g", "g32", "i", "v_0", "v_1", "v_2", "z", "a"}));
    EXPECT_TRUE(same(values(t, "a"), {NAN, 1, NAN}));
    EXPECT_EQ(t.column(1)->type.id, columnar::TypeId::Float32);
    EXPECT_TRUE(same(values(t, "f"), {NAN, 2, 3}));  // 1e21 as a 32-bit float is the nodata rounded
    EXPECT_TRUE(same(values(t, "g"), {NAN, 4, 5}));
    // This Float64 value is about what 1e21 becomes when rounded to 32 bits. It has to stay a
    // number: the rounded nodata applies to Float32 arrays, while a Float64 array is compared with
    // 1e21 itself.
    EXPECT_TRUE(std::isnan(values(t, "g32")[0]) == false);
    // The Int32 array arrives as a Float64 column; the Float32 array above keeps its own type.
    EXPECT_EQ(t.column(4)->type.id, columnar::TypeId::Float64);
    EXPECT_TRUE(same(values(t, "i"), {NAN, 1, 2}));
    // Values are stored tuple by tuple, (1 2 3) (4 5 6) (7 8 9), so component 1 is every third
    // value starting from the second: 2, 5, 8.
    EXPECT_TRUE(same(values(t, "v_1"), {2, 5, 8}));
    EXPECT_EQ(message_of([&] { d.table(4); }), "VTK: array `a` has 3 values, expected 4");
    // A null element is accepted, and the table still carries the requested row count.
    EXPECT_EQ(attribute_table(d.doc, nullptr, 5).num_rows(), 5);
    // With no rows nothing bounds the component count but the memory its columns take.
    Doc wide("<VTKFile>" + array("Float64", "w", "", " NumberOfComponents=\"4294967296\""));
    // The budget of 2^34 bytes shared among 2^32 components leaves 4 bytes for each, so the
    // request must be refused before any columns are made.
    wide.doc.memory = std::uint64_t{1} << 34;
    EXPECT_EQ(message_of([&] { wide.table(0); }), "VTK: array `w` of 4294967296 components does not fit in the free memory");
}

TEST(VtkAttributeTable, AMissingValueAnywhereInALongColumnIsFound) {
    // Past one parallel stretch, at each lane of a pair and in an odd tail.
    constexpr std::size_t kRows = 150001;
    // Rows 0 and 1 are the two halves of the first pair, 65536 is 2^16, 100001 is an odd row deep
    // in the column, and 150000 is the last row, left without a partner because the row count is
    // odd.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{100001}, kRows - 1}) {
        for (const char* missing : {"NaN", "-999"}) {
            std::string body;
            for (std::size_t r = 0; r < kRows; ++r) body += r == at ? std::string(missing) + " " : "1.5 ";
            const auto t = Doc("<VTKFile>" + array("Float64", "a", body)).table(kRows);
            // A count of exactly one also shows that no neighbouring row was marked by mistake;
            // the next check shows that the right row was.
            EXPECT_EQ(t.column(0)->null_count, 1) << at << " " << missing;
            EXPECT_TRUE(std::isnan(values(t, "a")[at])) << at << " " << missing;
        }
    }
}

TEST(VtkAttributeTable, ValidPairs) {
    // Of the mask values 1, 0, 2 and NaN, just the 1 keeps its row. There is no array called
    // `lonely`, so `lonely_valid` masks nothing and stays an ordinary column.
    const Doc d("<VTKFile>" + array("Float64", "grade", "1 2 3 4") + array("Float64", "grade_valid", "1 0 2 NaN") +
                array("Float64", "lonely_valid", "0 0 0 0"));
    const auto t = d.table(4);
    EXPECT_EQ(names(t), (std::vector<std::string>{"grade", "lonely_valid"}));
    EXPECT_TRUE(same(values(t, "grade"), {1, NAN, NAN, NAN}));
}

TEST(VtkAttributeTable, SelectRows) {
    auto t = core::AttributeTable::from_columns({{"a", columnar::make_float64_array({1, 2, 3})}});
    // Rows may repeat and come in any order: picking 2, 0, 2 from 1, 2, 3 gives 3, 1, 3.
    const auto picked = select_table_rows(t, {2, 0, 2});
    EXPECT_TRUE(same(values(picked, "a"), {3, 1, 3}));
    // Without columns there is nothing to take a length from, so the row count must follow the
    // list of picks: five picks from a three-row table give five rows.
    EXPECT_EQ(select_table_rows(core::empty_table(3), {0, 1, 2, 0, 1}).num_rows(), 5);
    // Picking no rows still keeps the column, so the schema survives an empty selection.
    EXPECT_EQ(select_table_rows(t, {}).num_columns(), 1u);
}

TEST(VtkBlockGrid, Fit) {
    // The edges are the step vectors from one block to the next along each axis. Their lengths 2,
    // 3 and 1 become the block size, and axis-aligned edges give no rotation.
    auto g = fit_block_grid({10, 20, 30}, {Vec3{2, 0, 0}, Vec3{0, 3, 0}, Vec3{0, 0, 1}}, {4, 5, 6});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->size, (Vec3{2, 3, 1}));
    EXPECT_EQ(g->rotation, (Vec3{0, 0, 0}));
    // Negative zero compares equal to zero, so the check above would let it through; the sign has
    // to be looked at separately.
    EXPECT_FALSE(std::signbit(g->rotation[0]));
    // The first edge points along -y and the fit reports +90, so a positive first angle turns
    // clockwise seen from above. The three edges still form a right-handed set, which the fit
    // requires.
    g = fit_block_grid({0, 0, 0}, {Vec3{0, -1, 0}, Vec3{1, 0, 0}, Vec3{0, 0, 1}}, {1, 1, 1});
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->rotation[0], 90, 1e-9);
    EXPECT_FALSE(fit_block_grid({0, 0, 0}, {Vec3{0, 1, 0}, Vec3{1, 0, 0}, Vec3{0, 0, 1}}, {1, 1, 1}));  // left-handed
    // This and the next line bracket the tolerance on right angles for unit edges: a skew of 1e-9
    // is refused, one of 1e-10 passes.
    EXPECT_FALSE(fit_block_grid({0, 0, 0}, {Vec3{1, 0, 0}, Vec3{1e-9, 1, 0}, Vec3{0, 0, 1}}, {1, 1, 1}));
    EXPECT_TRUE(fit_block_grid({0, 0, 0}, {Vec3{1, 0, 0}, Vec3{1e-10, 1, 0}, Vec3{0, 0, 1}}, {1, 1, 1}));
    // A zero-length edge, a zero block count and a NaN origin each give no grid instead of an
    // error, which leaves the caller free to fall back to points.
    EXPECT_FALSE(fit_block_grid({0, 0, 0}, {Vec3{0, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {1, 1, 1}));
    EXPECT_FALSE(fit_block_grid({0, 0, 0}, {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {1, 0, 1}));
    EXPECT_FALSE(fit_block_grid({NAN, 0, 0}, {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {1, 1, 1}));
    // The tolerance is 1e-7 of the largest absolute coordinate, with NaN passed over: 5e6 gives
    // 0.5, and the -1 in the next check gives 1e-7.
    EXPECT_EQ(lattice_tolerance(std::vector<Vec3>{{5e6, -1, NAN}}), 0.5);
    EXPECT_EQ(lattice_tolerance(std::vector<Vec3>{{0.5, -1, 0}}), 1e-7);
}

// The made-up path is there for error texts, such as "f.vtu is not a UnstructuredGrid file"; the
// data itself comes from `text`.
VtkData read_text(const std::string& text, const std::string& kind, bool point_data = false) {
    return read_vtk_bytes(text, "f." + kind, kind, point_data, default_missing_values());
}

// Builds a one-piece unstructured file. `offsets` lists where each cell ends in `conn`, without a
// leading 0, so "5 7" means a cell of five points followed by one of two.
std::string vtu(const std::string& points, std::size_t n, const std::string& conn, const std::string& offsets,
                const std::string& types, const std::string& cell_data = "") {
    return "<VTKFile type=\"UnstructuredGrid\"><UnstructuredGrid><Piece NumberOfPoints=\"" + std::to_string(n) +
           "\"><Points>" + array("Float64", "p", points, " NumberOfComponents=\"3\"") + "</Points><Cells>" +
           array("Int64", "connectivity", conn) + array("Int64", "offsets", offsets) + array("UInt8", "types", types) +
           "</Cells><CellData>" + cell_data + "</CellData></Piece></UnstructuredGrid></VTKFile>";
}

// Corners in order round the unit square, so 0 1 2 3 is a valid ring for a quad.
const std::string kSquare = "0 0 0 1 0 0 1 1 0 0 1 0";

TEST(VtkCells, SurfaceCells) {
    // A quad (type 9) is cut as a fan from its first point, giving 0 1 2 and 0 2 3.
    auto m = std::get<core::Mesh>(read_text(vtu(kSquare, 4, "0 1 2 3", "4", "9"), "vtu"));
    EXPECT_EQ(m.triangles(), (std::vector<core::Triangle>{{0, 1, 2}, {0, 2, 3}}));
    // A pixel (type 8) lists its points row by row, so the ring is 0 1 3 2 and the fan becomes 0 1
    // 3 and 0 3 2. Read as a quad, the same ids would give crossed triangles on real pixel data.
    m = std::get<core::Mesh>(read_text(vtu(kSquare, 4, "0 1 2 3", "4", "8"), "vtu"));
    EXPECT_EQ(m.triangles(), (std::vector<core::Triangle>{{0, 1, 3}, {0, 3, 2}}));
    const std::string five = kSquare + " 0 2 0";
    // A strip (type 6) of five points gives three triangles. Each second one swaps its first two
    // points, 2 1 3 instead of 1 2 3, so that all three face the same way.
    m = std::get<core::Mesh>(read_text(vtu(five, 5, "0 1 2 3 4 0 1", "5 7", "6 3", array("Float64", "c", "7 8")), "vtu"));
    EXPECT_EQ(m.triangles(), (std::vector<core::Triangle>{{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}));
    // The strip's value 7 is repeated for each triangle cut from it. The 8 belongs to the second
    // cell, so rows must follow the source cell and not the triangle's own position.
    EXPECT_TRUE(same(values(m.face_attributes(), "c"), {7, 7, 7}));  // the line cell is left out
    // Two-point polygons still make a mesh, without triangles; unused points stay vertices.
    m = std::get<core::Mesh>(read_text(vtu(kSquare, 4, "0 1", "2", "7"), "vtu"));
    EXPECT_TRUE(m.triangles().empty());
    EXPECT_EQ(m.vertices().size(), 4u);
}

TEST(VtkCells, LineCellsAndFeatures) {
    const std::string pts = "0 0 0 1 0 0 2 0 0 3 0 0 4 0 0 5 0 0 6 0 0 7 0 0";
    // The first cell, 5 6 7 5, ends on its first point: it becomes a closed part and the repeat is
    // dropped, leaving three vertices. The other four cells keep two each, hence part offsets 0 3
    // 5 7 9 11.
    auto l = std::get<core::Polylines>(read_text(
        vtu(pts, 8, "5 6 7 5 0 1 2 3 4 5 6 7", "4 6 8 10 12", "4 3 4 4 4", array("Float64", "feature", "1 1 2 1 1") +
                                                                             array("Float64", "x", "10 11 12 13 14")),
        "vtu"));
    EXPECT_EQ(l.closed(), (std::vector<bool>{true, false, false, false, false}));
    EXPECT_EQ(l.part_offsets(), (std::vector<std::uint32_t>{0, 3, 5, 7, 9, 11}));
    // Features are runs of equal neighbouring values: 1 1 | 2 | 1 1 gives three features with
    // offsets 0 2 3 5. The later 1s do not join the earlier ones.
    EXPECT_EQ(l.feature_offsets(), (std::vector<std::uint32_t>{0, 2, 3, 5}));
    EXPECT_EQ(names(l.attributes()), std::vector<std::string>{"x"});
    // Each feature takes the row of its first part, here cells 0, 2 and 3; the `feature` column is
    // used up by the grouping and does not show up as an attribute.
    EXPECT_TRUE(same(values(l.attributes(), "x"), {10, 12, 13}));
    // A closed part of two vertices is refused by the container.
    EXPECT_EQ(error_of([&] { read_text(vtu(pts, 8, "5 6 5", "3", "4"), "vtu"); }).kind(), FileFormatError::Kind::Core);
    // A two-point cell naming the same point twice stays an open part instead of becoming a ring
    // of one vertex. Without a `feature` array each cell is a feature of its own.
    l = std::get<core::Polylines>(read_text(vtu(pts, 8, "5 5 1 2", "2 4", "4 4"), "vtu"));
    EXPECT_EQ(l.feature_count(), 2u);
    EXPECT_EQ(l.closed(), (std::vector<bool>{false, false}));
}

// Gives every block its own eight corners, x running fastest, then y, then z, which is voxel
// order. Corners are not shared between neighbours, so cell n owns points 8n to 8n + 7 and `ids`
// can simply count upwards.
std::string voxel_points(std::initializer_list<Vec3> corners, Vec3 e, bool hexahedron_order = false) {
    std::string out;
    for (const Vec3& c : corners)
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) {
                    int ii = i, jj = j;
                    // Reversing x on the second row turns the row order (0,0) (1,0) (0,1) (1,1)
                    // into (0,0) (1,0) (1,1) (0,1), the order that a hexahedron needs.
                    if (hexahedron_order && j == 1) ii = 1 - i;  // 0 1 2 3 going round the face
                    out += std::to_string(c[0] + ii * e[0]) + " " + std::to_string(c[1] + jj * e[1]) + " " +
                           std::to_string(c[2] + k * e[2]) + " ";
                }
    return out;
}

std::string ids(std::size_t cells) {
    std::string out;
    for (std::size_t i = 0; i < cells * 8; ++i) out += std::to_string(i) + " ";
    return out;
}

TEST(VtkCells, BlocksOnALattice) {
    const Vec3 e{2, 3, 1};
    auto b = std::get<core::BlockModel>(
        read_text(vtu(voxel_points({{0, 0, 0}, {2, 0, 0}}, e), 16, ids(2), "8 16", "11 11"), "vtu"));
    // Two voxels of edge 2 starting at x = 0 and x = 2 fill every place of a 2 x 1 x 1 grid, so
    // the layout is regular and needs no mask.
    EXPECT_EQ(b.grid().count, (std::array<std::uint64_t, 3>{2, 1, 1}));
    EXPECT_TRUE(std::holds_alternative<core::RegularLayout>(b.layout()));
    // Listed out of order with a gap: masked, rows sorted by block, each with its own cell's row.
    b = std::get<core::BlockModel>(read_text(
        vtu(voxel_points({{4, 0, 0}, {0, 0, 0}}, e), 16, ids(2), "8 16", "11 11", array("Float64", "g", "5 6")), "vtu"));
    EXPECT_EQ(b.grid().count, (std::array<std::uint64_t, 3>{3, 1, 1}));
    // With an edge of 2, the corners x = 4 and x = 0 are steps 2 and 0 of a three-block row, and
    // block 1 is absent. Sorting by block also has to swap the attributes, from 5 6 to 6 5.
    EXPECT_EQ(std::get<core::MaskedLayout>(b.layout()).index, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_TRUE(same(values(b.attributes(), "g"), {6, 5}));
    // Hexahedra in their own point order make the same model.
    b = std::get<core::BlockModel>(
        read_text(vtu(voxel_points({{0, 0, 0}}, e, true), 8, ids(1), "8", "12"), "vtu"));
    EXPECT_EQ(b.grid().size, e);
    // Two cells at one place, or a hexahedron in voxel order: the centres.
    auto p = std::get<core::PointSet>(
        read_text(vtu(voxel_points({{0, 0, 0}, {0, 0, 0}}, e), 16, ids(2), "8 16", "11 11"), "vtu"));
    // Two cells claiming the same block cannot both be rows of a block model. Each becomes its
    // centre instead, half the edges 2, 3, 1 from the corner.
    EXPECT_EQ(p.coords()[1], (Vec3{1, 1.5, 0.5}));
    p = std::get<core::PointSet>(read_text(vtu(voxel_points({{0, 0, 0}}, e), 8, ids(1), "8", "12"), "vtu"));
    EXPECT_EQ(p.size(), 1u);
    // A hexahedron beside a tetrahedron, or no cells: the points.
    p = std::get<core::PointSet>(
        read_text(vtu(voxel_points({{0, 0, 0}}, e), 8, ids(1) + "0 1 2 3", "8 12", "12 10"), "vtu"));
    // The count tells the outcomes apart: eight points were kept as they are, whereas centres
    // would have given two.
    EXPECT_EQ(p.size(), 8u);
}

TEST(VtkCells, FileChecks) {
    // The offsets run backwards, 3 then 2, so the second cell would have a negative length.
    EXPECT_EQ(message_of([] { read_text(vtu(kSquare, 4, "0 1 2", "3 2", "5 5"), "vtu"); }),
              "VTK: cell offsets outside the connectivity");
    EXPECT_EQ(message_of([] { read_text(vtu(kSquare, 4, "0 1 2", "3", "5 5"), "vtu"); }),
              "VTK: one cell type per cell expected");
    EXPECT_EQ(message_of([] { read_text(vtu(kSquare, 4, "-1 1 2", "3", "5"), "vtu"); }),
              "VTK: cell point index outside the points");
    // A type is a whole number from 0 to 255: cut or clamped, 7.9 would be a polygon and 300 an unknown cell.
    EXPECT_TRUE(std::holds_alternative<core::PointSet>(read_text(vtu(kSquare, 4, "0 1 2", "3", "255"), "vtu")));
    EXPECT_TRUE(std::holds_alternative<core::Mesh>(read_text(vtu(kSquare, 4, "0 1 2", "3", "7.0"), "vtu")));
    for (const char* type : {"7.9", "300", "-1", "NaN", "5.5"})
        EXPECT_EQ(message_of([&] { read_text(vtu(kSquare, 4, "0 1 2", "3", type), "vtu"); }),
                  "VTK: cell type is not a whole number from 0 to 255")
            << type;
    // With point_data the cell checks still hold, but a broken CellData does not matter.
    EXPECT_EQ(message_of([] { read_text(vtu(kSquare, 4, "0 1 9", "3", "5"), "vtu", true); }),
              "VTK: cell point index outside the points");
    EXPECT_EQ(std::get<core::PointSet>(read_text(vtu(kSquare, 4, "0 1 2", "3", "5", array("Float64", "c", "1 2")), "vtu",
                                                 true))
                  .size(),
              4u);
    // The extension decides which dataset is expected, and the file's own type has to agree with
    // it.
    EXPECT_EQ(message_of([] { read_text("<VTKFile type=\"PolyData\"><PolyData/></VTKFile>", "vtu"); }),
              "VTK: f.vtu is not a UnstructuredGrid file");
    EXPECT_EQ(message_of([] { read_text("<VTKFile type=\"PolyData\"></VTKFile>", "vtp"); }), "VTK: no PolyData");
    // A piece that claims two points needs a Points element. The empty piece below claims none and
    // may leave it out.
    EXPECT_EQ(message_of([] { read_text("<VTKFile type=\"PolyData\"><PolyData><Piece NumberOfPoints=\"2\"/>"
                                        "</PolyData></VTKFile>",
                                        "vtp"); }),
              "VTK: no Points");
    const auto empty = std::get<core::PointSet>(read_text(
        "<VTKFile type=\"UnstructuredGrid\"><UnstructuredGrid><Piece NumberOfPoints=\"0\"/></UnstructuredGrid></VTKFile>",
        "vtu"));
    EXPECT_EQ(empty.size(), 0u);
    // Verts of one point each: the points.
    const auto verts = std::get<core::PointSet>(read_text(
        "<VTKFile type=\"PolyData\"><PolyData><Piece NumberOfPoints=\"2\"><Points>" +
            array("Float64", "p", "0 0 0 1 1 1", " NumberOfComponents=\"3\"") + "</Points><Verts>" +
            array("Int64", "connectivity", "0 1") + array("Int64", "offsets", "1 2") + "</Verts></Piece></PolyData></VTKFile>",
        "vtp"));
    EXPECT_EQ(verts.size(), 2u);
}

// `attrs` goes on the ImageData element and `extent` on the piece. An extent counts nodes with
// both ends included, so "0 2 0 1 0 1" is 3 x 2 x 2 nodes and two cells, matching the two values
// most cases pass.
std::string vti(const std::string& attrs, const std::string& extent, const std::string& cell_data,
                const std::string& point_data = "") {
    return "<VTKFile type=\"ImageData\"><ImageData " + attrs + "><Piece Extent=\"" + extent + "\"><PointData>" +
           point_data + "</PointData><CellData>" + cell_data + "</CellData></Piece></ImageData></VTKFile>";
}

TEST(VtkGrids, ImageData) {
    auto b = std::get<core::BlockModel>(read_text(vti("", "0 2 0 1 0 1", array("Float64", "g", "1 2")), "vti"));
    EXPECT_EQ(b.grid().count, (std::array<std::uint64_t, 3>{2, 1, 1}));
    EXPECT_EQ(b.grid().size, (Vec3{1, 1, 1}));
    b = std::get<core::BlockModel>(
        read_text(vti("Origin=\"10 20 30\" Spacing=\"2 3 4\"", "1 3 0 1 0 1", array("Float64", "g", "1 2")), "vti"));
    // The extent starts at node 1 along x, so the grid begins one spacing past the stated origin:
    // 10 + 1 * 2 = 12.
    EXPECT_EQ(b.grid().origin, (Vec3{12, 20, 30}));
    EXPECT_EQ(b.grid().size, (Vec3{2, 3, 4}));
    b = std::get<core::BlockModel>(
        read_text(vti("Direction=\"0 -1 0 1 0 0 0 0 1\"", "0 2 0 1 0 1", array("Float64", "g", "1 2")), "vti"));
    // The nine numbers are the rows of a matrix whose columns are the axes. The first axis is
    // therefore +y, which is 270 under the clockwise angle; reading rows as axes would give 90.
    EXPECT_NEAR(b.grid().rotation[0], 270, 1e-9);
    // Not perpendicular, or mirrored: the centres.
    EXPECT_TRUE(std::holds_alternative<core::PointSet>(
        read_text(vti("Direction=\"1 0.1 0 0 1 0 0 0 1\"", "0 2 0 1 0 1", array("Float64", "g", "1 2")), "vti")));
    EXPECT_TRUE(std::holds_alternative<core::PointSet>(
        read_text(vti("Spacing=\"-1 1 1\"", "0 2 0 1 0 1", array("Float64", "g", "1 2")), "vti")));
    // One negative spacing mirrors the grid, but two amount to a half turn that keeps it
    // right-handed, so it still fits as a block model rotated by 180.
    b = std::get<core::BlockModel>(read_text(vti("Spacing=\"-1 -1 1\"", "0 2 0 1 0 1", array("Float64", "g", "1 2")), "vti"));
    EXPECT_NEAR(b.grid().rotation[0], 180, 1e-9);
    // A flat grid: one layer of blocks, one spacing thick, centred on the node plane.
    b = std::get<core::BlockModel>(read_text(vti("Spacing=\"1 1 5\"", "0 3 0 2 0 0", ""), "vti"));
    EXPECT_EQ(b.grid().count, (std::array<std::uint64_t, 3>{3, 2, 1}));
    // The layer is 5 thick and centred on the node plane at z = 0, so it starts at -2.5.
    EXPECT_EQ(b.grid().origin[2], -2.5);
    EXPECT_EQ(b.grid().size[2], 5);
    // A flat axis with zero spacing has no thickness to borrow, so a thickness of 1 is used; a
    // zero edge would not fit a grid.
    b = std::get<core::BlockModel>(read_text(vti("Spacing=\"1 1 0\"", "0 3 0 2 0 0", ""), "vti"));
    EXPECT_EQ(b.grid().size[2], 1);
    // A row of nodes: midpoints.
    auto p = std::get<core::PointSet>(read_text(vti("", "0 2 0 0 0 0", array("Float64", "g", "1 2")), "vti"));
    EXPECT_EQ(p.coords(), (std::vector<Vec3>{{0.5, 0, 0}, {1.5, 0, 0}}));
    // No nodes, point data only, or the point_data flag.
    EXPECT_EQ(std::get<core::PointSet>(read_text(vti("", "0 -1 0 0 0 0", ""), "vti")).size(), 0u);
    // Two nodes make one cell, but with node values and no cell values the result is the nodes,
    // hence two points.
    p = std::get<core::PointSet>(read_text(vti("", "0 1 0 0 0 0", "", array("Float64", "n", "1 2")), "vti"));
    EXPECT_EQ(p.size(), 2u);
    // Both kinds of data are present here and the flag picks the node side; the cell column `g`
    // must not leak into the result.
    p = std::get<core::PointSet>(
        read_text(vti("", "0 1 0 0 0 0", array("Float64", "g", "1"), array("Float64", "n", "1 2")), "vti", true));
    EXPECT_EQ(names(p.attributes()), std::vector<std::string>{"n"});
    // All cells hidden: a masked model without blocks.
    b = std::get<core::BlockModel>(read_text(vti("", "0 2 0 1 0 1", array("UInt8", "vtkGhostType", "32 33")), "vti"));
    EXPECT_EQ(b.row_count(), 0u);
    EXPECT_EQ(message_of([] { read_text(vti("", "0 2 0 1", ""), "vti"); }), "VTK: `Extent` must hold 6 numbers");
    EXPECT_EQ(message_of([] { read_text(vti("Spacing=\"1 x 1\"", "0 2 0 1 0 1", ""), "vti"); }),
              "VTK: `Spacing` must hold numbers");
    EXPECT_EQ(message_of([] { read_text(vti("Direction=\"1 0 0\"", "0 2 0 1 0 1", ""), "vti"); }),
              "VTK: `Direction` must hold 9 numbers");
}

// The piece has no extent of its own, so the reader has to take WholeExtent. Only the x nodes vary
// between cases; y and z stay one cell thick, and `g` holds values for two cells.
std::string vtr(const std::string& x, const std::string& extent) {
    return "<VTKFile type=\"RectilinearGrid\"><RectilinearGrid WholeExtent=\"" + extent + "\"><Piece><Coordinates>" +
           array("Float64", "x", x) + array("Float64", "y", "0 1") + array("Float64", "z", "0 1") +
           "</Coordinates><CellData>" + array("Float64", "g", "1 2") + "</CellData></Piece></RectilinearGrid></VTKFile>";
}

TEST(VtkGrids, RectilinearAndStructured) {
    EXPECT_TRUE(std::holds_alternative<core::BlockModel>(read_text(vtr("0 1 2", "0 2 0 1 0 1"), "vtr")));
    const auto p = std::get<core::PointSet>(read_text(vtr("0 1 3", "0 2 0 1 0 1"), "vtr"));
    // Nodes at 0, 1 and 3 are unevenly spaced, so no single block size fits. The second centre
    // lies midway between 1 and 3.
    EXPECT_EQ(p.coords()[1], (Vec3{2, 0.5, 0.5}));
    EXPECT_EQ(message_of([] { read_text(vtr("0 1 2 3", "0 2 0 1 0 1"), "vtr"); }),
              "VTK: coordinate arrays do not match the extent");
    // A sheared structured grid: centres of 8 corners.
    const std::string sheared = "<VTKFile type=\"StructuredGrid\"><StructuredGrid WholeExtent=\"0 1 0 1 0 1\"><Piece>"
                                "<Points>" +
                                array("Float64", "p", "0 0 0 1 0 0 1 1 0 2 1 0 0 0 1 1 0 1 1 1 1 2 1 1",
                                      " NumberOfComponents=\"3\"") +
                                "</Points><CellData>" + array("Float64", "g", "1") +
                                "</CellData></Piece></StructuredGrid></VTKFile>";
    // The centre is the mean of the eight corners: their x values 0 1 1 2 0 1 1 2 add up to 8,
    // giving 1.
    EXPECT_EQ(std::get<core::PointSet>(read_text(sheared, "vts")).coords()[0], (Vec3{1, 0.5, 0.5}));
}

// Every point set a file yields is refused as the PointSet constructor refuses it, whichever way
// the positions were made: read, as centres, or from the grid's origin, spacing and direction.
TEST(VtkFile, PointSetsWithNonFiniteCoordinatesAreRefused) {
    const std::string g = array("Float64", "g", "1 2");
    // Each case carries its own reading kind and flag, because the positions are made by different
    // routes. With a spacing of 1e308 the node at index 2 would lie at 2e308, beyond the largest
    // double of about 1.8e308.
    const struct {
        std::string text, kind;
        bool point_data;
    } cases[] = {
        // Vertex cells: the points themselves, with and without point_data.
        {vtu("0 0 0 1 nan 0 2 0 0", 3, "0 1 2", "1 2 3", "1 1 1"), "vtu", false},
        {vtu("0 0 0 1 0 0 2 0 inf", 3, "0 1 2", "1 2 3", "1 1 1"), "vtu", true},
        {"<VTKFile type=\"PolyData\"><PolyData><Piece NumberOfPoints=\"2\"><Points>" +
             array("Float64", "p", "0 0 0 -inf 1 1", " NumberOfComponents=\"3\"") +
             "</Points></Piece></PolyData></VTKFile>",
         "vtp", false},
        // Hexahedra off any lattice: their centres.
        {vtu("0 0 0 1 0 0 1 1 0 0 1 0 0 0 nan 1 0 1 1 1 1 0 1 1", 8, "0 1 2 3 4 5 6 7", "8", "12"), "vtu", false},
        // Grids whose positions leave the doubles: an infinite origin, a spacing whose multiples
        // overflow, a direction of NaN; as cell centres and as nodes.
        {vti("Origin=\"inf 0 0\"", "0 2 0 1 0 1", g), "vti", false},
        {vti("Spacing=\"1e308 1 1\"", "0 2 0 1 0 1", g), "vti", false},
        {vti("Spacing=\"1e308 1 1\"", "0 2 0 1 0 1", g), "vti", true},
        {vti("Direction=\"nan 0 0 0 1 0 0 0 1\"", "0 2 0 1 0 1", g), "vti", false},
        {vti("Direction=\"1 0 0 0 1 0 0 0 nan\"", "0 2 0 1 0 1", "",
             array("Float64", "n", "1 2 3 4 5 6 7 8 9 0 1 2")),
         "vti", false},
        {vtr("0 1 inf", "0 2 0 1 0 1"), "vtr", false},
    };
    // One message is expected for every route, without the "VTK:" prefix of the reader's own
    // errors, and the file text is printed on failure because the cases have no names.
    for (const auto& c : cases)
        EXPECT_EQ(message_of([&] { read_text(c.text, c.kind, c.point_data); }), "coordinates must be finite")
            << c.text;
    // An infinite point that no cell frame uses does not widen the lattice tolerance: cubes half a
    // step apart stay off one lattice.
    const std::string cube = "0 0 0 1 0 0 1 1 0 0 1 0 0 0 1 1 0 1 1 1 1 0 1 1";
    // The cubes have edge 1 and this one starts at 1.5, half a step off any lattice through the
    // first. Had the infinite point set the tolerance, any offset would have passed.
    const std::string moved = "1.5 0 0 2.5 0 0 2.5 1 0 1.5 1 0 1.5 0 1 2.5 0 1 2.5 1 1 1.5 1 1";
    const auto apart = std::get<core::PointSet>(read_text(
        vtu(cube + " " + moved + " inf 0 0", 17, "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", "8 16", "12 12"), "vtu"));
    EXPECT_EQ(apart.coords(), (std::vector<Vec3>{{0.5, 0.5, 0.5}, {2, 0.5, 0.5}}));
    // Large but finite positions still read.
    const auto far = std::get<core::PointSet>(read_text(vti("Spacing=\"1e307 1 1\"", "0 2 0 1 0 1", g), "vti"));
    EXPECT_DOUBLE_EQ(far.coords()[1][0], 1.5e307);
}

TEST(VtkFile, FileReadsAsItsBytes) {
    // A file whose appended data is read block by block from the file gives what its bytes give in
    // memory: the same container, or the same failure, whole or cut anywhere, raw or compressed.
    auto t = core::AttributeTable::from_columns({{"g", columnar::make_float64_array({1.5, NAN, 3})}});
    // A null in the face column and two kinds of tables give the file several appended arrays, so
    // the cuts below can fall inside different blocks.
    const auto mesh =
        core::Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}}, {{0, 1, 2}, {1, 3, 2}, {0, 3, 1}}).with_attributes(
            core::empty_table(4), t);
    const std::string raw = vtk_file_bytes("vtu", mesh, false);
    std::string zipped = raw;
    {
        // The same arrays in a compressed file: each raw block as one zlib stream.
        std::string xml = raw.substr(0, raw.find("<AppendedData"));
        // The 20 is the length of the replaced text, header_type="UInt64" with its quotes. The
        // compressor has to be declared there, or the rebuilt blocks would be read as raw ones.
        xml.replace(xml.find("header_type=\"UInt64\""), 20, "header_type=\"UInt64\" compressor=\"vtkZLibDataCompressor\"");
        // The payload starts right after the underscore, and the offsets in the XML count from
        // that point.
        const std::string data = raw.substr(raw.find("\n_") + 2);
        std::string blocks;
        std::size_t at = 0;
        // Walks the offset attributes in XML order while `at` walks the raw blocks in step. This
        // works as long as the arrays are declared in the order of their blocks, since the old
        // offset values are not consulted.
        for (std::size_t pos = 0; (pos = xml.find("offset=\"", pos)) != std::string::npos;) {
            const std::size_t end = xml.find('"', pos + 8);
            std::uint64_t size = 0;
            // Every raw block starts with its byte count in 8 bytes. It is copied out because `at`
            // need not be a multiple of 8.
            std::memcpy(&size, data.data() + at, 8);
            uLongf zsize = compressBound(size);
            std::string z(zsize, '\0');
            compress(reinterpret_cast<Bytef*>(z.data()), &zsize, reinterpret_cast<const Bytef*>(data.data() + at + 8), size);
            // The buffer was made for the worst case; `compress` has put the real length in
            // `zsize`, and keeping the spare bytes would shift the blocks that follow.
            z.resize(zsize);
            // The layout is the number of blocks, the size of a full block, the size of the last
            // one, then each compressed size. With a single block the two raw sizes are the same.
            const std::uint64_t header[4] = {1, size, size, zsize};
            // The new offset has to be taken before the append, while the length of `blocks` is
            // still the start of this array.
            xml.replace(pos + 8, end - pos - 8, std::to_string(blocks.size()));
            blocks.append(reinterpret_cast<const char*>(header), 32);
            blocks += z;
            // Steps over the 8-byte count and the data of the old block; `pos` then moves past the
            // attribute just handled so that the next search finds the following one.
            at += 8 + size;
            pos += 8;
        }
        zipped = xml + "<AppendedData encoding=\"raw\">\n_" + blocks + "\n</AppendedData>\n</VTKFile>\n";
    }
    testing::TempDir dir;
    // Turns either result into one comparable string: a container is written out again as text
    // behind "ok ", a failure gives its message. Any exception other than FileFormatError escapes
    // and fails the test.
    const auto outcome = [](const std::function<VtkData()>& read) {
        try {
            const VtkData d = read();
            return std::string("ok ") + vtk_file_bytes("vtu", d, true);
        } catch (const FileFormatError& e) {
            return e.display();
        }
    };
    for (const std::string& file : {raw, zipped}) {
        const std::string* full = &file;
        // Cuts run from the full length down to about 40 bytes below half. For a file of 2000
        // bytes that is 2000, 1993 and so on while the cut stays above 960; files of 400 bytes or
        // fewer lose one byte at a time.
        for (std::size_t cut = full->size(); cut + 40 > full->size() / 2; cut -= full->size() > 400 ? 7 : 1) {
            const std::string bytes = full->substr(0, cut);
            const std::string path = dir.write("m.vtu", bytes);
            // The in-memory read gets the same path, so a message that names the file comes out
            // the same on both sides.
            const std::string in_memory = outcome([&] {
                return read_vtk_bytes(bytes, path, "vtu", false, default_missing_values());
            });
            EXPECT_EQ(outcome([&] { return read_vtk_file(path, false, default_missing_values()); }), in_memory)
                << cut << " of " << full->size();
            // Two equal failures would satisfy the comparison above, so the uncut file must also
            // be shown to read successfully.
            if (cut == full->size()) {
                EXPECT_EQ(in_memory.rfind("ok ", 0), 0u) << in_memory;
            }
        }
    }
}

// ---- the writer ----

core::PointSet two_points(core::AttributeTable t) { return core::PointSet::make({{0, 0, 0}, {1, 2, 3}}, std::move(t)); }

TEST(VtkWriter, ArraysInBothModes) {
    const auto t = core::AttributeTable::from_columns(
        {{"vtkGhostType", columnar::make_float64_array({300, -4})},
         {"f", columnar::make_float32_array({0.1f, 2.0f})},
         {"a&b<c>\"'", columnar::make_int64_array({1, 2}, nullptr)}});
    const std::string text = vtk_file_bytes("vtu", two_points(t), true);
    EXPECT_NE(text.find("Name=\"a&amp;b&lt;c&gt;&quot;'\""), std::string::npos);
    // A 32-bit value is written with the digits it needs as a float; widened to double first, 0.1f
    // would print as 0.10000000149011612.
    EXPECT_NE(text.find("type=\"Float32\" Name=\"f\" NumberOfComponents=\"1\" format=\"ascii\">\n0.1 2 \n"),
              std::string::npos);
    const std::string raw = vtk_file_bytes("vtu", two_points(t), false);
    const std::string block = raw.substr(raw.find("\n_") + 2);
    // The block is its length, 2, in 8 little-endian bytes, then one byte per row. The explicit
    // length of 10 is needed because the literal holds zero bytes, at which a plain C string would
    // end.
    EXPECT_EQ(block.substr(0, 10), std::string("\x02\0\0\0\0\0\0\0\xff\x00", 10));  // 300 -> 255, -4 -> 0
    EXPECT_EQ(block.substr(10, 8), std::string("\x08\0\0\0\0\0\0\0", 8));          // two 4-byte floats
    // Offsets of cells of 1, 2 and 3 points.
    VtkWriter w(true);
    // Offsets go in with a leading 0 and come out as cell ends, 1 3 6. The final false leaves out
    // the types array, although types are passed.
    w.write_cell_arrays({0, 1, 2, 3, 4, 5}, {0, 1, 3, 6}, {4, 4, 4}, false);
    const std::string cells = w.finish_vtk_document("X");
    EXPECT_NE(cells.find("\n1 3 6 \n"), std::string::npos);
    EXPECT_EQ(cells.find("types"), std::string::npos);
}

TEST(VtkWriter, EmptyAndColumnlessData) {
    const std::string empty = vtk_file_bytes("vtp", core::PointSet::make({}, core::empty_table(0)), true);
    EXPECT_NE(empty.find("NumberOfVerts=\"0\" NumberOfLines=\"0\" NumberOfStrips=\"0\" NumberOfPolys=\"0\""),
              std::string::npos);
    // An array without values is still written as an element with an empty body, so the section
    // keeps its connectivity.
    EXPECT_NE(empty.find("<Polys>\n<DataArray type=\"Int64\" Name=\"connectivity\" NumberOfComponents=\"1\" "
                         "format=\"ascii\">\n\n</DataArray>"),
              std::string::npos);
    const core::BlockGrid grid{{0, 0, 0}, {1, 1, 1}, {2, 1, 1}, {0, 0, 0}};
    const std::string regular = vtk_file_bytes("vti", core::BlockModel::new_regular(grid, core::empty_table(2)), true);
    EXPECT_NE(regular.find("<CellData>\n</CellData>"), std::string::npos);
    const std::string masked = vtk_file_bytes("vti", core::BlockModel::new_masked(grid, {1}, core::empty_table(1)), true);
    // Block 1 is the one present, so block 0 gets the hidden mark 32 and block 1 gets 0. The mask
    // is written even though the model has no columns of its own.
    EXPECT_NE(masked.find("<CellData>\n<DataArray type=\"UInt8\" Name=\"vtkGhostType\" NumberOfComponents=\"1\" "
                          "format=\"ascii\">\n32 0 \n</DataArray>\n</CellData>"),
              std::string::npos);
    EXPECT_EQ(masked.find("AppendedData"), std::string::npos);
}

TEST(VtkWriter, RefusesWhatItCannotWrite) {
    const auto text = core::AttributeTable::from_columns({{"s", columnar::make_utf8_array({"x", "y"})}});
    EXPECT_EQ(message_of([&] { vtk_file_bytes("vtp", two_points(text), false); }), "column `s` is not numeric");
    testing::TempDir dir;
    const std::string path = dir.write("p.vtp", "old");
    // The target already exists. A column that cannot be written must be noticed before the file
    // is replaced, so the old content has to survive the throw.
    EXPECT_THROW(write_vtk_file(path, two_points(text), false), FileFormatError);
    EXPECT_EQ(testing::slurp(path), "old");
}

TEST(VtkWriter, CellDatasets) {
    // The feature offsets 0 1 1 2 give part 0 to feature 0, nothing to feature 1 and part 1 to
    // feature 2.
    auto lines = core::Polylines::make({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {5, 5, 5}, {6, 6, 6}}, {0, 3, 5}, {0, 1, 1, 2},
                                       {true, false}, core::empty_table(3));
    const CellDataset d = cell_dataset_from_container(lines);
    // The closed part repeats its first point at the end, which makes it four ids long and gives
    // the offsets 0 4 6. The reader recognises a ring by that same repeat.
    EXPECT_EQ(d.connectivity, (std::vector<std::uint64_t>{0, 1, 2, 0, 3, 4}));
    EXPECT_EQ(d.offsets, (std::vector<std::uint64_t>{0, 4, 6}));
    EXPECT_TRUE(same(values(d.cell_table, "feature"), {0, 2}));  // the empty feature still counts
    const auto model = core::BlockModel::new_regular({{0, 0, 0}, {1, 1, 1}, {2, 1, 1}, {0, 0, 0}}, core::empty_table(2));
    const CellDataset b = cell_dataset_from_container(model);
    // Two blocks with eight corners each; the four corners on their common face are stored twice.
    EXPECT_EQ(b.points.size(), 16u);
    // The second block's ids swap the last two of each face, 8 9 11 10, turning row-by-row corners
    // into the round-the-face order of a hexahedron.
    EXPECT_EQ(std::vector<std::uint64_t>(b.connectivity.begin() + 8, b.connectivity.end()),
              (std::vector<std::uint64_t>{8, 9, 11, 10, 12, 13, 15, 14}));
    // Every container comes back from its own file.
    const auto back = std::get<core::BlockModel>(read_text(vtk_file_bytes("vtu", model, false), "vtu"));
    EXPECT_EQ(back.grid().count, model.grid().count);
    const auto again = std::get<core::Polylines>(read_text(vtk_file_bytes("vtp", lines, true), "vtp"));
    EXPECT_EQ(again.closed(), lines.closed());
}

}  // namespace
}  // namespace orvanta::io::vtk
