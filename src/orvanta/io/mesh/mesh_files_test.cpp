/*
 * Runs the mesh readers and writers on small hand-made inputs and pins exact output bytes,
 * triangle order, attribute columns and error texts. Helpers build a mesh or a byte string, a
 * reader or writer takes it in memory or through a file in a temporary directory, and the result
 * is compared with values worked out by hand or with the other route's result. Failure tables pair
 * an input with its whole message, so rewording an error means changing the table too. The helpers
 * that assemble binary PLY and MSH copy values in host byte order, so their expectations hold on a
 * little-endian host. No test depends on another having run.
 */
#include "orvanta/io/mesh/mesh_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/io/mesh/mesh_text.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using testing::error_of;
using testing::slurp;
using testing::TempDir;

// A unit square cut along the diagonal from vertex 0 to vertex 2. Callers that attach columns rely
// on the sizes: a vertex column needs four values and a face column two.
core::Mesh two_triangles() {
    return core::Mesh::make({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}});
}

// Vertex i takes x, y and z from bits 0, 1 and 2 of i, so vertex 5 (binary 101) is (1, 0, 1). The
// eight corners are distinct, which lets a test tell by the count alone whether welding joined too
// much or too little.
core::Mesh cube() {
    std::vector<core::Vec3> v;
    for (int i = 0; i < 8; ++i) v.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    // Two triangles per side, wound so that the normals point outward. Twelve triangles have 36
    // loose corners, which must weld back to 8 vertices.
    std::vector<core::Triangle> t = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                     {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    return core::Mesh::make(v, t);
}

// The error object is a temporary and its what() text lives inside it, so the text is copied into
// a string before that object goes away. Where the kind of error matters too, tests call error_of
// directly.
std::string what(const std::function<void()>& f) { return error_of(f).what(); }

// Reads a column through values<double>(), so it suits columns stored as doubles. The readers are
// expected to widen file types to that: a uchar property such as "red" comes back as 0, 1 and 255
// in doubles.
std::vector<std::optional<double>> floats(const core::AttributeTable& t, std::string_view name) {
    const auto c = t.column_by_name(name);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so cannot stand in
    // a function that returns a vector. The early return below does its job.
    EXPECT_TRUE(c) << name;
    std::vector<std::optional<double>> out;
    if (!c) return out;
    // Nulls become nullopt without a look at their value slot, so expectations do not depend on
    // what a reader stores under a null.
    for (std::int64_t i = 0; i < c->length; ++i)
        out.push_back(c->is_valid(i) ? std::optional<double>(c->values<double>()[i]) : std::nullopt);
    return out;
}

// An absent column is recorded as a failure and gives an empty vector, so the caller's comparison
// fails with readable output instead of dereferencing an empty optional.
std::vector<std::optional<std::string>> mesh_files_texts(const core::Mesh& m, std::string_view name) {
    auto t = face_text_column(m, name);
    EXPECT_TRUE(t) << name;
    return t ? *t : std::vector<std::optional<std::string>>{};
}

// ---- dispatch and shared helpers ----

TEST(MeshFiles, ExtensionDecidesTheFormatBeforeTheFileIsTouched) {
    // Case is ignored, and what follows the last dot decides: "archive.tar.stl" is STL whatever
    // stands before it.
    EXPECT_EQ(mesh_format_from_path("MODEL.OBJ"), MeshFormat::Obj);
    EXPECT_EQ(mesh_format_from_path("d/model.Obj"), MeshFormat::Obj);
    EXPECT_EQ(mesh_format_from_path("archive.tar.stl"), MeshFormat::Stl);
    EXPECT_EQ(mesh_format_from_path("x.MSH"), MeshFormat::Msh);
    // Refused are no dot, nothing after the dot, a name that is an extension and nothing else,
    // near misses, and a dot that belongs to a directory. The last literal is split in two because
    // "b" is a hex digit and would otherwise be read as part of the \xb6 escape.
    for (const char* bad : {"model", "model.", ".obj", "model.objx", "model.ob", "model.stl.bak", "dir.obj/model",
                            "m.\xc3\xb6" "bj"}) {
        const auto e = error_of([&] { mesh_format_from_path(bad); });
        EXPECT_EQ(std::string(e.what()),
                  std::string("invalid mesh file: ") + bad + ": mesh files must be .obj, .stl, .dxf, .ply, .off or .msh");
    }
    TempDir dir;
    // Neither file exists, so the two kinds show the order of the checks: a bad extension is a
    // Mesh error before any open, and a good one gets as far as the Io error.
    EXPECT_EQ(error_of([&] { read_mesh_file(dir.file("missing.xyz")); }).kind(), FileFormatError::Kind::Mesh);
    EXPECT_EQ(error_of([&] { read_mesh_file(dir.file("missing.obj")); }).kind(), FileFormatError::Kind::Io);
    // The same order holds for writing: the refusal comes before a file is created.
    error_of([&] { write_mesh_file(dir.file("out.txt"), two_triangles(), false, DxfEntity::ThreeDFace); });
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.txt")));
    // Only the triangle count is compared, so how the DXF reader numbers or welds vertices is not
    // pinned here.
    write_mesh_file(dir.file("out.dxf"), two_triangles(), false, DxfEntity::ThreeDFace);
    EXPECT_EQ(read_mesh_file(dir.file("out.dxf")).triangles().size(), 2u);
}

TEST(MeshFiles, TextFormatsNeedUtf8AndRefusedWritesKeepTheOldFile) {
    TempDir dir;
    // The byte \xe9 opens a three-byte sequence in UTF-8, but a line feed follows it. It sits in
    // an OBJ comment, so the check must cover the whole text and not just the parts that are
    // parsed.
    const auto e = error_of([&] { read_mesh_file(dir.write("cp.obj", "v 0 0 0 # caf\xe9\n")); });
    EXPECT_EQ(e.kind(), FileFormatError::Kind::Io);
    EXPECT_STREQ(e.what(), "stream did not contain valid UTF-8");

    // "old" is no mesh at all, so even a truncated or half-written file would differ from it.
    const std::string path = dir.write("keep.obj", "old");
    // Written as it stands, this group name would end its g line and add a vertex line of its own,
    // which would shift what later indices mean.
    core::Mesh bad = two_triangles().with_face_column(
        "group", columnar::make_utf8_array({"a", "x\nv 0 0 0"}));
    EXPECT_STREQ(what([&] { write_mesh_file(path, bad, false, DxfEntity::ThreeDFace); }).c_str(),
                 "invalid mesh file: column \"group\" holds a line break");
    EXPECT_EQ(slurp(path), "old");

    // OBJ has neither a binary form nor DXF entities, so the two last arguments must leave the
    // bytes unchanged.
    write_mesh_file(dir.file("a.obj"), two_triangles(), true, DxfEntity::ThreeDFace);
    write_mesh_file(dir.file("b.obj"), two_triangles(), false, DxfEntity::Polyface);
    EXPECT_EQ(slurp(dir.file("a.obj")), slurp(dir.file("b.obj")));
    EXPECT_EQ(read_mesh_file(dir.file("a.obj")).triangles(), two_triangles().triangles());
}

TEST(MeshFiles, CornersWeldOnlyWhenEveryBitAgrees) {
    // Corners 3 and 4 repeat corners 1 and 2 bit for bit and reuse their vertices. The last corner
    // equals the first as a number, but -0.0 has the sign bit set, so it becomes vertex 3.
    // Vertices are numbered by first appearance, which gives the index sequence 0 1 2, 1 2 3.
    const core::Mesh m = mesh_from_corners({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {-0.0, 0, 0}});
    EXPECT_EQ(m.vertices().size(), 4u);
    EXPECT_EQ(m.triangles(), (std::vector<core::Triangle>{{0, 1, 2}, {1, 2, 3}}));
    // The refusal comes from the mesh's own geometry check, hence "invalid geometry" and not
    // "invalid mesh file".
    EXPECT_STREQ(what([] { mesh_from_corners({{0, 0, 0}, {1, 0, 0}, {0, NAN, 0}}); }).c_str(),
                 "invalid geometry: mesh vertices must be finite");
    std::vector<core::Triangle> t;
    // A face of n corners gives n - 2 triangles around its first corner: two corners add nothing,
    // five add three. Both calls append to the same vector, so earlier triangles must survive.
    fan_triangles({7, 8}, t);
    fan_triangles({1, 2, 3, 4, 5}, t);
    EXPECT_EQ(t, (std::vector<core::Triangle>{{1, 2, 3}, {1, 3, 4}, {1, 4, 5}}));
}

TEST(MeshFiles, FastNumberTextMatchesThePlainForm) {
    // A fixed seed gives the same values on each run, so a mismatch can be reproduced.
    std::mt19937_64 rng(7);
    // Edge values: both zeros, whole numbers beyond 2^53 where doubles no longer hold each integer
    // (9007199254740993 rounds to ...992), the smallest subnormal 5e-324, and magnitudes that need
    // long runs of zeros without an exponent.
    std::vector<double> values = {0.0, -0.0, 1e21, 1e22, 1e-7, 123456789012345678.0, 9007199254740993.0, 5e-324, 1e300};
    for (int i = 0; i < 20000; ++i) {
        // Raw bit patterns spread over the whole exponent range and can also give subnormals,
        // infinities and NaN, so both functions have to agree on those as well.
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, 8);
        values.push_back(d);
        // Shifting by 11 leaves 53 bits, which a double holds exactly, and the scale runs from
        // 2^-60 to 2^59. This covers moderate magnitudes with full mantissas, which random bit
        // patterns seldom reach.
        values.push_back(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 60));
    }
    for (double d : values) {
        // The append functions add to the string they are given, so each value needs fresh
        // strings.
        std::string a, b;
        append_plain(a, d);
        EXPECT_EQ(a, plain_number(d));
        append_plain32(b, static_cast<float>(d));
        EXPECT_EQ(b, plain_number_f32(static_cast<float>(d)));
    }
}

// ---- OBJ ----

TEST(Obj, FacesGroupsAndIndexForms) {
    // The input mixes a byte order mark, CRLF, a fourth vertex number and a trailing note, none of
    // which may disturb the four vertices. From "1/2/3" only the number before the first slash
    // counts. Negative indices count back from the vertices read so far: with four of them, -3 -2
    // -1 is {1, 2, 3}. The four-corner face fans into two triangles, which makes five in all.
    const core::Mesh m = read_obj_file(
        "\xEF\xBB\xBFv 0 0 0\nv 1 0 0 1.0\r\nv 1 1 0 # note\nv 0 1 0\n"
        "f 1/2/3 2/5/6 3/8/9\ng left  wall\nf -3 -2 -1\nvt 0 0\nf 1//4 2//5 3//6 4\ng\nf 1 2 4\n");
    EXPECT_EQ(m.vertices().size(), 4u);
    EXPECT_EQ(m.triangles(), (std::vector<core::Triangle>{{0, 1, 2}, {1, 2, 3}, {0, 1, 2}, {0, 2, 3}, {0, 1, 3}}));
    // The first face comes before any g line and is null. "left  wall" is joined with one space
    // and lasts until the next g line, covering the face and both halves of the quad. A bare g
    // means "default".
    EXPECT_EQ(mesh_files_texts(m, "group"),
              (std::vector<std::optional<std::string>>{std::nullopt, "left wall", "left wall", "left wall",
                                                       "default"}));
    // Without a single g line there is no column at all, which callers can tell apart from a
    // column of nulls.
    EXPECT_FALSE(read_obj_file("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n").face_attributes().column_by_name("group"));
    EXPECT_EQ(read_obj_file("").vertices().size(), 0u);
    // A forward reference is fine while the file has the vertex in the end.
    EXPECT_EQ(read_obj_file("f 1 2 4\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 1").triangles().size(), 1u);
}

TEST(Obj, FailuresNameTheLine) {
    // Blank and comment lines count towards the reported line. With three vertices, -4 points
    // before the first. 4294967297 is 2^32 + 1 and would become a valid 1 if cut to 32 bits. A
    // note after a face is taken as a further corner and refused. An index past the last vertex
    // can only be judged once the whole file is read, so that error names no line.
    const std::pair<const char*, const char*> cases[] = {
        {"v 0 0\n", "line 1: vertex needs three numbers"},
        {"\n\r\n# c\nv 0 0 x\n", "line 4: vertex needs three numbers"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf -4 -2 -1\n", "line 4: face needs three or more vertex indices"},
        {"v 0 0 0\nf 1 2\n", "line 2: face needs three or more vertex indices"},
        {"f 0 1 2\n", "line 1: face needs three or more vertex indices"},
        {"f x 1 2\n", "line 1: face needs three or more vertex indices"},
        {"f /1 1 2\n", "line 1: face needs three or more vertex indices"},
        {"f 4294967297 1 2\n", "line 1: face needs three or more vertex indices"},
        {"v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nf 1 2 3 # c\r\n", "line 4: face needs three or more vertex indices"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "invalid geometry: triangle index outside the vertices"},
        {"v nan 0 0\n", "invalid geometry: mesh vertices must be finite"},
    };
    // The init capture gives the lambda a name for the structured binding, which a C++17 lambda
    // cannot capture directly. The tables further down use the same form.
    for (const auto& [text, message] : cases) EXPECT_EQ(what([&, &text = text] { read_obj_file(text); }), message) << text;
}

TEST(Obj, WriterUsesPlainNumbersAndOneGLinePerRun) {
    // Group A appears twice with other groups between, so the test can tell one g line per run
    // from one per distinct name.
    const core::Mesh m = core::Mesh::make({{1, 0.5, -0.0}, {1e-7, 1e21, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {2, 1, 0}})
                             .with_face_column("group", columnar::make_utf8_optional_array({"A", std::nullopt, "B", "A"}));
    // Numbers are written without an exponent, and -0.0 keeps its sign. Triangles stay in mesh
    // order, so A gets a second g line instead of being gathered into one block.
    const std::string text = write_obj_file(m);
    EXPECT_EQ(text, "v 1 0.5 -0\nv 0.0000001 1000000000000000000000 0\nv 0 0 1\n"
                    "g A\nf 1 2 3\ng default\nf 1 3 2\ng B\nf 2 3 1\ng A\nf 3 2 1\n");
    // A null group does not survive the round trip: it is written as "g default" and comes back as
    // that text.
    EXPECT_EQ(mesh_files_texts(read_obj_file(text), "group"),
              (std::vector<std::optional<std::string>>{"A", "default", "B", "A"}));
}

// ---- STL ----

TEST(Stl, BinaryCubeWeldsBackEvenWithASolidHeader) {
    std::string bytes = write_stl_file(cube(), false);
    // 80 header bytes and a 4-byte count, then 50 bytes per triangle: twelve 32-bit floats and two
    // bytes more.
    ASSERT_EQ(bytes.size(), 84u + 50 * 12);
    EXPECT_EQ(bytes.substr(0, 8), std::string("orvanta\0", 8));
    // ASCII files start with the same word, so the opening bytes alone cannot decide the form.
    // This file is still read as binary.
    bytes.replace(0, 5, "solid");
    const core::Mesh m = read_stl_file(bytes);
    EXPECT_EQ(m.vertices().size(), 8u);
    EXPECT_EQ(m.triangles().size(), 12u);
    // Corners are compared by position and not by index, because welding numbers the vertices by
    // first use. Coordinates of 0 and 1 pass through 32-bit floats without loss.
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(m.triangle_corners(i), cube().triangle_corners(i));
    // One byte more and the size no longer matches the triangle count. The bytes are no ASCII file
    // either, so neither form is left.
    EXPECT_STREQ(what([&] { read_stl_file(bytes + "x"); }).c_str(), "invalid mesh file: not a binary or ASCII STL file");
    // An empty mesh is just the header and a zero count, and reading it back gives no vertices
    // instead of an error.
    EXPECT_EQ(write_stl_file(core::Mesh::make({}, {}), false).size(), 84u);
    EXPECT_EQ(read_stl_file(write_stl_file(core::Mesh::make({}, {}), false)).vertices().size(), 0u);
}

TEST(Stl, AsciiUses32BitDigitsAndReadsLooseLayouts) {
    // The three points lie on the x axis, so the triangle has no area and its normal is written as
    // 0 0 0. The double 0.1 comes out as "0.1" and not as the long expansion of its 32-bit
    // neighbour.
    const core::Mesh m = core::Mesh::make({{0.1, 0, 0}, {2, 0, 0}, {4, 0, 0}}, {{0, 1, 2}});
    EXPECT_EQ(write_stl_file(m, true),
              "solid orvanta\nfacet normal 0 0 0\nouter loop\nvertex 0.1 0 0\nvertex 2 0 0\nvertex 4 0 0\n"
              "endloop\nendfacet\nendsolid orvanta\n");
    EXPECT_EQ(write_stl_file(core::Mesh::make({}, {}), true), "solid orvanta\nendsolid orvanta\n");
    // Blanks before "solid" and the absence of facet and loop lines are accepted: three vertex
    // entries are enough to make a triangle.
    const core::Mesh back =
        read_stl_file("  \n solid x\n  vertex 0.1 0 0\n vertex 1e-6 0 -0\nvertex 0 1 0\nendsolid\n");
    // Coordinates are rounded to 32 bits before they are widened, as a binary file would hold
    // them. The double 0.1 would not compare equal to this.
    EXPECT_EQ(back.vertices()[0][0], static_cast<double>(0.1f));
    EXPECT_EQ(back.vertices()[1][0], static_cast<double>(1e-6f));
    // -0 and 0 compare equal, so the sign bit is tested by itself.
    EXPECT_TRUE(std::signbit(back.vertices()[1][2]));
    // Keywords are matched in lower case. "VERTEX" is passed over, and the file is a valid empty
    // solid.
    EXPECT_EQ(read_stl_file("solid\nVERTEX 0 0 0\nendsolid\n").triangles().size(), 0u);
    // Without line breaks the facets and endsolid share the one line.
    EXPECT_EQ(read_stl_file("solid x facet normal 0 0 1 outer loop vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 "
                            "endloop endfacet endsolid x")
                  .triangles()
                  .size(),
              1u);
    // Three complete vertices do not excuse a missing endsolid, because a file cut off at this
    // point would look just the same.
    EXPECT_THROW(read_stl_file("solid x facet normal 0 0 1 outer loop vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 "
                               "endloop endfacet"),
                 FileFormatError);
    // In turn: an upper-case opening word, a byte order mark (which OBJ and OFF accept), four
    // vertices where a multiple of three is needed, a vertex with two numbers, and a byte that is
    // not UTF-8.
    for (const char* bad : {"SOLID\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendsolid\n",
                            "\xEF\xBB\xBFsolid\nendsolid\n",
                            "solid\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 0 0 1\nendsolid\n",
                            "solid vertex 1 2\nendsolid", "solid \xff\nendsolid"})
        EXPECT_STREQ(what([&] { read_stl_file(bad); }).c_str(), "invalid mesh file: not a binary or ASCII STL file") << bad;
    // A text that begins as ASCII STL but stops too soon has a message of its own. "endsol" does
    // not count as the closing word, and in the last case the second solid needs its own endsolid
    // even though the first one was closed.
    for (const char* cut : {"solid x\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n", "solid", "solid x\nendsol",
                            "solid a\nendsolid a\nsolid b\nvertex 0 0 0\n"})
        EXPECT_EQ(what([&] { read_stl_file(cut); }), "invalid mesh file: ASCII STL ends before endsolid")
            << cut;
    // After endsolid: white space and NUL or Ctrl-Z padding in any mix; anything else is named.
    const std::string one = "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                            "endloop\nendfacet\nendsolid x";
    using namespace std::string_literals;
    // The s suffix makes strings with a known length. A plain literal passed as a char pointer
    // would end at its first NUL, and the padding would never reach the reader.
    for (const std::string& tail : {"\x1a"s, "\n\x1a"s, std::string(509, '\0'), "\r\n\0\0\x1a \n\0"s})
        EXPECT_EQ(read_stl_file(one + tail).triangles().size(), 1u);
    // Here the padding follows the solid's name directly, in a file without any line break, so it
    // has to be recognised without a line end before it.
    EXPECT_EQ(read_stl_file("solid x vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 endfacet endsolid x\x1a\0"s)
                  .triangles()
                  .size(),
              1u);
    // Padding does not hide what follows it: text after Ctrl-Z or NUL bytes is still refused, and
    // so is a second endsolid with no solid of its own.
    for (const std::string& tail : {"\n# written by a tool\n"s, "\n\x1a\x1a trailer"s, "\n\0\0more\0"s,
                                    "\nfacet\n"s, "\nendsolid\nvertex 0 0 0\n"s})
        EXPECT_EQ(what([&] { read_stl_file(one + tail); }), "invalid mesh file: data after endsolid") << tail;
    // 1e39 is above the largest 32-bit float, about 3.4e38, so the coordinate is not finite once
    // it is read at that precision.
    EXPECT_EQ(what([] { read_stl_file("solid\nvertex 1e39 0 0\nvertex 1 0 0\nvertex 0 1 0\nendsolid\n"); }),
              "invalid geometry: mesh vertices must be finite");
}

// ---- OFF ----

TEST(Off, ReadsVariantsCommentsAndFans) {
    const std::vector<core::Triangle> one = {{0, 1, 2}};
    // Three layouts of one triangle: counts on their own line, counts after the keyword, and a
    // file with byte order mark, comments, CRLF, a blank line and no edge count. Colour values
    // after the coordinates and after the face indices are dropped, so what remains on a line must
    // not spill into the next record.
    for (const char* text : {"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", "OFF 3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2",
                             "\xEF\xBB\xBF# c\r\nCOFF # x\r\n\r\n3 1\n0 0 0 1 1 1 1\n1 0 0 #a\n0 1 0\n3 0 1 2 9 9 9\n"})
        EXPECT_EQ(read_off_file(text).triangles(), one) << text;
    // "4OFF" is accepted with three coordinates per vertex. The quad gives two triangles and the
    // five-corner face three. Faces of two corners and of none add no triangle, but they still
    // count towards the four faces announced.
    const core::Mesh m = read_off_file("4OFF\n5 4\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n.5 .5 1\n4 0 1 2 3\n5 0 1 2 3 4\n2 0 1\n0\n");
    EXPECT_EQ(m.triangles(), (std::vector<core::Triangle>{{0, 1, 2}, {0, 2, 3}, {0, 1, 2}, {0, 2, 3}, {0, 3, 4}}));
    // The writer puts 0 for the edge count, the third number on the count line.
    const std::string written = write_off_file(two_triangles());
    EXPECT_EQ(written, "OFF\n4 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n3 0 2 3\n");
    EXPECT_EQ(read_off_file(written).vertices(), two_triangles().vertices());
}

TEST(Off, Failures) {
    // An unknown keyword is "not an OFF file", while an empty or comment-only text is "malformed".
    // Counts must be plain whole numbers, so "3.0", "-3" and a lone "+" fail. The last count is
    // refused before anything is sized by it: 10^18 vertices of 24 bytes are 2.4e19 bytes, more
    // than 64 bits can express.
    const std::pair<const char*, const char*> cases[] = {
        {"PLY\n", "invalid mesh file: not an OFF file"},
        {"OFFX 3 1\n", "invalid mesh file: not an OFF file"},
        {"", "invalid mesh file: malformed OFF file"},
        {"# only\n", "invalid mesh file: malformed OFF file"},
        {"OFF\n3\n", "invalid mesh file: malformed OFF file"},
        {"OFF -3 1\n", "invalid mesh file: malformed OFF file"},
        {"OFF 3.0 1\n", "invalid mesh file: malformed OFF file"},
        {"OFF + 1\n", "invalid mesh file: malformed OFF file"},
        {"OFF 1 0\n0 0\n", "invalid mesh file: malformed OFF file"},
        {"OFF 3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1\n", "invalid mesh file: malformed OFF file"},
        {"OFF 3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 x\n", "invalid mesh file: malformed OFF file"},
        {"OFF 3 2\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", "invalid mesh file: malformed OFF file"},
        {"OFF 3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n", "invalid geometry: triangle index outside the vertices"},
        {"OFF 1 0\nnan 0 0\n", "invalid geometry: mesh vertices must be finite"},
        {"OFF 1000000000000000000 0\n", "invalid mesh file: malformed OFF file"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(what([&, &text = text] { read_off_file(text); }), message) << text;
}

// ---- PLY ----

std::string ply_binary(bool big) {
    // One triangle with an extra scalar on vertices and on the face. A vertex row takes 13 bytes
    // and the face row 21, so the floats and doubles do not fall on aligned offsets.
    std::string s = std::string("ply\nformat ") + (big ? "binary_big_endian" : "binary_little_endian") +
                    " 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                    "property uchar red\nelement face 1\nproperty list uchar int vertex_indices\n"
                    "property double quality\nend_header\n";
    // The width written follows from the argument's static type, so callers cast each value to the
    // type the header declares. Reversing the bytes for the big-endian form assumes a
    // little-endian host.
    auto put = [&](auto v) {
        char b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        if (big) std::reverse(b, b + sizeof v);
        s.append(b, sizeof v);
    };
    const float xyz[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    for (int i = 0; i < 3; ++i) {
        for (float c : xyz[i]) put(c);
        // Red is 0, 1 and 255. The last would read as -1 if the byte were taken as signed.
        put(std::uint8_t(i == 2 ? 255 : i));
    }
    // The comma operator runs the calls from left to right, so the bytes land in the order of the
    // header: count, three indices, then the double.
    put(std::uint8_t(3)), put(std::int32_t(0)), put(std::int32_t(1)), put(std::int32_t(2)), put(0.5);
    return s;
}

TEST(PlyRead, EncodingsAgreeAndExtraPropertiesBecomeColumns) {
    // The ASCII form adds a signed count, the sized type names and an edge element after the
    // faces, which must be passed over. The vertex values share one line, so values are read as a
    // stream and not row by line.
    const char* ascii =
        "ply\nformat ascii 1.0\ncomment hi\nelement vertex +3\nproperty float x\nproperty float y\nproperty float z\n"
        "property uint8 red\nelement face 1\nproperty list uchar int32 vertex_indices\nproperty float64 quality\n"
        "element edge 1\nproperty int a\nproperty int b\nend_header\n0 0 0 0 1 0 0 1 0 1 0 255\n3 0 1 2 0.5\n7 8\n";
    for (const std::string& bytes : {std::string(ascii), ply_binary(false), ply_binary(true)}) {
        const core::Mesh m = read_ply_file(bytes);
        EXPECT_EQ(m.triangles(), (std::vector<core::Triangle>{{0, 1, 2}}));
        EXPECT_EQ(m.vertices()[1], (core::Vec3{1, 0, 0}));
        EXPECT_EQ(floats(m.vertex_attributes(), "red"), (std::vector<std::optional<double>>{0, 1, 255}));
        EXPECT_EQ(floats(m.face_attributes(), "quality"), (std::vector<std::optional<double>>{0.5}));
        // Only "quality" is left as a column: the index list became the triangles.
        EXPECT_EQ(m.face_attributes().num_columns(), 1u);
    }
    // A single byte short cuts into the face's last double, and that is enough for an error.
    EXPECT_STREQ(what([] { read_ply_file(ply_binary(false).substr(0, ply_binary(false).size() - 1)); }).c_str(),
                 "invalid mesh file: PLY data ends early");
    // "vertex_index" is accepted as well as "vertex_indices". A NaN value becomes a null, and the
    // quad's value 7 is repeated on both of its triangles so that the column has one row per
    // triangle.
    const core::Mesh quad = read_ply_file(
        "ply\nformat ascii 1.0\nelement vertex 4\nproperty double x\nproperty double y\nproperty double z\n"
        "property double c\nelement face 1\nproperty list uchar uint vertex_index\nproperty float q\nend_header\n"
        "0 0 0 nan\n1 0 0 1\n1 1 0 2\n0 1 0 3\n4 0 1 2 3 7\n");
    EXPECT_EQ(quad.triangles(), (std::vector<core::Triangle>{{0, 1, 2}, {0, 2, 3}}));
    EXPECT_EQ(floats(quad.face_attributes(), "q"), (std::vector<std::optional<double>>{7, 7}));
    EXPECT_EQ(floats(quad.vertex_attributes(), "c"), (std::vector<std::optional<double>>{std::nullopt, 1, 2, 3}));
}

TEST(PlyRead, Failures) {
    // A valid vertex element shared by the cases whose fault lies elsewhere.
    const std::string v = "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n";
    // The end of the header is looked for first: without it the error is "no PLY header", whatever
    // the first word is. Type names are matched with their case. A format line without a version
    // leaves the format name empty in the message. A vertex element without z is not refused as
    // such: its vertices fail the finite check.
    const std::pair<std::string, const char*> cases[] = {
        {"ply", "invalid mesh file: no PLY header"},
        {"ply\nformat ascii 1.0\n", "invalid mesh file: no PLY header"},
        {"ply\n\xff\nend_header\n", "invalid mesh file: PLY header is not text"},
        {"PLY\nformat ascii 1.0\nend_header\n", "invalid mesh file: not a PLY file"},
        {"end_header\n", "invalid mesh file: not a PLY file"},
        {"ply\nformat ascii 1.0\nelement vertex 1\nproperty int64 x\nend_header\n", "invalid mesh file: unknown PLY type `int64`"},
        {"ply\nformat ascii 1.0\nelement vertex 1\nproperty Float x\nend_header\n", "invalid mesh file: unknown PLY type `Float`"},
        {"ply\nformat ascii 1.0\nelement vertex -3\nend_header\n", "invalid mesh file: bad PLY element count"},
        {"ply\nformat ascii 1.0\nproperty float x\nend_header\n", "invalid mesh file: PLY property before any element"},
        {"ply\nformat ascii\n" + v + "end_header\n0 0 0\n", "invalid mesh file: unknown PLY format ``"},
        {"ply\nformat binary 1.0\n" + v + "end_header\n0 0 0\n", "invalid mesh file: unknown PLY format `binary`"},
        {"ply\nformat ascii 1.0\n" + v + "end_header\n0 0 \xff\n", "invalid mesh file: ASCII PLY data is not text"},
        {"ply\nformat ascii 1.0\n" + v + "end_header\n0 0\n", "invalid mesh file: PLY data ends early or holds a non-number"},
        {"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n0 0\n",
         "invalid geometry: mesh vertices must be finite"},
        // A negative or NaN index is refused, not read as vertex 0.
        {"ply\nformat ascii 1.0\n" + v + "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n3 0 0 -1\n",
         "invalid mesh file: PLY face index is negative, fractional or not a number"},
        {"ply\nformat ascii 1.0\n" + v + "element face 1\nproperty list uchar float vertex_indices\nend_header\n0 0 0\n3 0 0 nan\n",
         "invalid mesh file: PLY face index is negative, fractional or not a number"},
        // A property-less vertex element of a huge count fails at once instead of walking its rows.
        {"ply\nformat ascii 1.0\nelement vertex 1000000000000000000\nend_header\n",
         "invalid geometry: mesh vertices must be finite"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(what([&, &text = text] { read_ply_file(text); }), message) << text;
    // Property-less elements of other names are passed over without walking their rows.
    EXPECT_EQ(read_ply_file("ply\nformat ascii 1.0\nelement junk 18446744073709551615\n" + v + "end_header\n1 2 3\n")
                  .vertices()
                  .size(),
              1u);
}

// A face index or list count that is no whole number from 0 up is refused, ASCII and binary, as the
// other mesh formats refuse it; cut to a whole number it would name another vertex.
TEST(PlyRead, FractionalIndicesAndCountsAreRefused) {
    const std::string v = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
    const std::string index = "invalid mesh file: PLY face index is negative, fractional or not a number";
    const std::string count = "invalid mesh file: PLY list count is negative, fractional or not a number";
    // The list types and the face row vary while the three vertices stay valid, so a refusal can
    // only come from the face.
    const auto ascii = [&](const std::string& list, const std::string& face) {
        return "ply\nformat ascii 1.0\n" + v + "element face 1\nproperty list " + list +
               " vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n" + face + "\n";
    };
    // The index type is taken from index_value, so the caller must pass C++ types that match the
    // text in list: "uchar float" goes with std::uint8_t and float. Otherwise the bytes would not
    // fit the header.
    const auto binary = [&](bool big, const std::string& list, auto count_value, auto index_value) {
        std::string s = std::string("ply\nformat ") + (big ? "binary_big_endian" : "binary_little_endian") + " 1.0\n" +
                        v + "element face 1\nproperty list " + list + " vertex_indices\nend_header\n";
        auto put = [&](auto x) {
            char b[sizeof x];
            std::memcpy(b, &x, sizeof x);
            if (big) std::reverse(b, b + sizeof x);
            s.append(b, sizeof x);
        };
        for (float c : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) put(c);
        // Three indices follow even if the count is not 3. A bad count has to be refused before
        // its list is walked.
        put(count_value), put(decltype(index_value)(0)), put(decltype(index_value)(1)), put(index_value);
        return s;
    };
    // The value decides and not the declared type: 2.0 in a float or double list is a whole number
    // and names vertex 2, and a count of 3.0 is fine too.
    EXPECT_EQ(read_ply_file(ascii("uchar float", "3 0 1 2.0")).triangles(), (std::vector<core::Triangle>{{0, 1, 2}}));
    EXPECT_EQ(read_ply_file(binary(true, "float double", 3.0f, 2.0)).triangles(),
              (std::vector<core::Triangle>{{0, 1, 2}}));
    // In ASCII the text can disagree with the header, so "2.5" in an int list must be caught.
    // 1e-300 is almost 0 but not whole, so no tolerance is applied. The binary rows repeat the
    // same faults in both byte orders.
    const std::pair<std::string, std::string> cases[] = {
        {ascii("uchar float", "3 0 1 2.5"), index},
        {ascii("uchar int", "3 0 1 2.5"), index},
        {ascii("uchar uint", "3 0 1 1e-300"), index},
        {ascii("float int", "3.5 0 1 2"), count},
        {ascii("char int", "-1 0 1 2"), count},
        {ascii("float int", "nan 0 1 2"), count},
        {binary(false, "uchar float", std::uint8_t{3}, 2.5f), index},
        {binary(true, "uchar double", std::uint8_t{3}, 2.5), index},
        {binary(false, "float int", 3.5f, std::int32_t{2}), count},
        {binary(true, "char int", std::int8_t{-1}, std::int32_t{2}), count},
    };
    for (const auto& [bytes, message] : cases) {
        EXPECT_EQ(what([&, &bytes = bytes] { read_ply_file(bytes); }), message) << bytes;
        // Reading from disk goes a piece at a time and not over one string, so each case runs
        // through both routes and must give the same message.
        TempDir dir;
        EXPECT_EQ(what([&, &bytes = bytes] { read_mesh_file(dir.write("f.ply", bytes)); }), message) << bytes;
    }
}

TEST(PlyRead, HeaderEndsAtTheLineEndHeaderOnly) {
    const std::string v = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
    // One data block serves the variants that have no further property, so a difference between
    // them can only come from the header.
    const std::string data = "0 0 0\n1 0 0\n0 1 0\n";
    // The word in a comment, an obj_info line or a property name ends nothing; blanks around the line
    // and a carriage return before its line feed are allowed.
    for (const std::string& text : {"ply\nformat ascii 1.0\ncomment end_header\n" + v + "end_header\n" + data,
                                    "ply\nformat ascii 1.0\nobj_info see end_header\n" + v + "end_header \t\r\n" + data,
                                    "ply\r\nformat ascii 1.0\r\n" + v + "property uchar end_header\n  end_header\r\n"
                                    "0 0 0 7\n1 0 0 8\n0 1 0 9\n"}) {
        const core::Mesh m = read_ply_file(text);
        EXPECT_EQ(m.vertices(), (std::vector<core::Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}})) << text;
    }
    // The line must hold this one word: neither a second word after it nor a longer word ends the
    // header.
    EXPECT_EQ(what([&] { read_ply_file("ply\nformat ascii 1.0\n" + v + "end_header 1\n" + data); }),
              "invalid mesh file: no PLY header");
    EXPECT_EQ(what([&] { read_ply_file("ply\nformat ascii 1.0\n" + v + "end_headers\n" + data); }),
              "invalid mesh file: no PLY header");
    // At the very end of the file the line needs no line feed; the data are then empty.
    EXPECT_EQ(read_ply_file("ply\nformat ascii 1.0\nelement vertex 0\nend_header").vertices().size(), 0u);
}

// A binary file of many rows of every kind, read from disk a piece at a time, reads as it does whole.
// `face_values`: whether faces carry two scalar properties; `negative_face`: a face given index -1.
std::string mixed_ply(bool big, int vertices, int faces, bool face_values = true, int negative_face = -1) {
    // Vertex rows are 22 bytes, with x, y and z in mixed widths and separated from the start by a
    // short. The edge element between vertices and faces has a list of its own, so a reader must
    // walk its rows to find the first face.
    std::string s = std::string("ply\nformat ") + (big ? "binary_big_endian" : "binary_little_endian") +
                    " 1.0\nelement vertex " + std::to_string(vertices) +
                    "\nproperty short a\nproperty double x\nproperty float y\nproperty double z\n"
                    "element edge 2\nproperty int p\nproperty list uchar int q\n"
                    "element face " + std::to_string(faces) +
                    "\nproperty list uchar int vertex_indices\n" +
                    (face_values ? "property ushort g\nproperty double w\n" : "") + "end_header\n";
    auto put = [&](auto v) {
        char b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        if (big) std::reverse(b, b + sizeof v);
        s.append(b, sizeof v);
    };
    // Random numbers are drawn for vertex indices only. Files made with and without face values
    // therefore hold the same faces, which the comparison of the two relies on.
    std::mt19937 rng(4);
    // Each expression has the type of its property: short from -300 to 399, double, float, double.
    // Changing a literal's type would change the row's width.
    for (int i = 0; i < vertices; ++i) put(std::int16_t(i % 700 - 300)), put(i * 0.25), put(float(i % 97)), put(-i * 1e-3);
    for (int i = 0; i < 2; ++i) put(std::int32_t(i)), put(std::uint8_t(2)), put(std::int32_t(5)), put(std::int32_t(6));
    for (int i = 0; i < faces; ++i) {
        // Mostly triangles, some quads and short faces, so rows change size across the pieces.
        const int n = i % 11 == 0 ? 4 : i % 13 == 0 ? 2 : 3;
        // Multiples of 11 are quads, other multiples of 13 have two corners and the rest are
        // triangles. Face 0 is thus a quad and face 13 adds no triangle.
        put(std::uint8_t(n));
        // In the chosen face the second index is lowered by twice the vertex count. With 60000
        // vertices a draw from 0 to 59999 becomes -120000 to -60001, so it is negative whatever
        // was drawn. The default of -1 matches no face.
        for (int k = 0; k < n; ++k)
            put(std::int32_t(rng() % vertices) - (i == negative_face && k == 1 ? vertices * 2 : 0));
        if (face_values) put(std::uint16_t(i % 60000)), put(i * 0.5);
    }
    return s;
}

TEST(PlyRead, FromAFileAPieceAtATimeAsWhole) {
    TempDir dir;
    for (bool big : {false, true}) {
        // About 3.4 MB: 1.3 MB of vertices and 2 MB of faces, so rows have to cross the borders
        // between pieces.
        const std::string bytes = mixed_ply(big, 60000, 90000);
        const core::Mesh whole = read_ply_file(bytes);
        const core::Mesh read = read_mesh_file(dir.write("m.ply", bytes));
        // 8182 quads count twice and 6294 short faces not at all, which makes 91888 triangles from
        // 90000 faces. The columns below must have that many rows and not one per face.
        EXPECT_GT(whole.triangles().size(), 90000u);
        EXPECT_EQ(read.vertices(), whole.vertices());
        EXPECT_EQ(read.triangles(), whole.triangles());
        for (const char* c : {"a", "g", "w"}) {
            const auto& t = std::string_view(c) == "a" ? whole.vertex_attributes() : whole.face_attributes();
            const auto& u = std::string_view(c) == "a" ? read.vertex_attributes() : read.face_attributes();
            EXPECT_EQ(floats(u, c), floats(t, c)) << c;
        }
        // Face 0 is a quad: its value repeats on triangles 0 and 1.
        EXPECT_EQ(floats(read.face_attributes(), "w")[2], 0.5);
        // Cut anywhere in the data, both fail alike.
        for (std::size_t cut : {bytes.size() - 1, bytes.size() / 2 + 5, bytes.size() - 800000}) {
            // The three cut points all fall inside the face rows. The whole-string reader supplies
            // the expected text, so the test asks for agreement and does not fix the wording.
            const std::string part = bytes.substr(0, cut);
            EXPECT_EQ(what([&] { read_mesh_file(dir.write("c.ply", part)); }), what([&] { read_ply_file(part); }));
        }
    }
}

TEST(PlyRead, FacesWithoutValuesReadInRunsAsRowByRow) {
    TempDir dir;
    for (bool big : {false, true}) {
        // The version with values serves as the reference: its faces carry the same indices, with
        // ten more bytes per row that keep the lists apart.
        const core::Mesh with_values = read_ply_file(mixed_ply(big, 60000, 90000));
        const std::string bytes = mixed_ply(big, 60000, 90000, false);
        EXPECT_EQ(read_ply_file(bytes).triangles(), with_values.triangles());
        EXPECT_EQ(read_mesh_file(dir.write("m.ply", bytes)).triangles(), with_values.triangles());
        // A negative index deep in a run of triangles, or on a quad, is refused.
        for (int face : {89998, 50001, 44}) {
            // Faces 89998 and 50001 are triangles, while 44 is a multiple of 11 and so a quad.
            // Both shapes have to make the check.
            const std::string bad = mixed_ply(big, 60000, 90000, false, face);
            EXPECT_EQ(what([&] { read_mesh_file(dir.write("n.ply", bad)); }),
                      "invalid mesh file: PLY face index is negative, fractional or not a number")
                << face;
        }
    }
}

TEST(PlyRead, FaceValuesRepeatedPastTheMemoryAreRefused) {
    // Each face value is repeated per triangle: 200000 one-byte properties and one face of a million
    // one-byte indices, about 4 MB, would need 1.6 TB of face values.
    std::string text = "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                       "property float z\nelement face 1\n";
    // The one face fans into 999998 triangles. With 200000 values of 8 bytes on each, that gives
    // the 1.6 TB, so the product has to be checked and not either number alone.
    const int properties = 200000, indices = 1000000;
    for (int i = 0; i < properties; ++i) text += "property uchar p" + std::to_string(i) + "\n";
    text += "property list uint uchar vertex_indices\nend_header\n";
    // 36 zero bytes are the three vertices of three floats each. The property values come next,
    // before the list, because the header declares them in that order.
    text.append(36, '\0');
    text.append(properties, '\1');
    put_le(text, std::uint32_t{indices});
    // The remainder by 3 keeps each index within the three vertices, so the size is the only
    // ground for refusal.
    for (int i = 0; i < indices; ++i) text += static_cast<char>(i % 3);
    EXPECT_EQ(what([&] { read_ply_file(text); }), "invalid mesh file: PLY face values too large for the available memory");
}

TEST(PlyWrite, HeaderTypesNamesAndRoundTrip) {
    const core::Mesh one = core::Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    const std::string bin = write_ply_file(one, false);
    const std::string header =
        "ply\nformat binary_little_endian 1.0\ncomment orvanta\nelement vertex 3\nproperty double x\n"
        "property double y\nproperty double z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
    EXPECT_EQ(bin.substr(0, header.size()), header);
    // 72 bytes are nine double coordinates. 13 bytes are the face: a one-byte count and three
    // 4-byte indices.
    EXPECT_EQ(bin.size(), header.size() + 72 + 13);
    const std::string ascii = write_ply_file(one, true);
    EXPECT_NE(ascii.find("end_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"), std::string::npos);

    // True marks a row that has a value, so only the middle row is null.
    const std::vector<bool> one_null = {true, false, true};
    // Each column tests one rule. Outer blanks go and inner ones become underscores, giving
    // "Au_ppm". An int column with a null is written as double, which can hold NaN for the null. "
    // x " and "vertex_indices" would clash with the mesh's own properties and are left out, and
    // the bool column is not written either.
    core::Mesh m = one.with_vertex_column(" Au ppm ", columnar::make_int32_array({1, 2, 3}))
                       .with_vertex_column("n", columnar::make_int32_array({1, 2, 3}, &one_null))
                       .with_vertex_column(" x ", columnar::make_float64_array({9, 9, 9}))
                       .with_vertex_column("flag", columnar::make_bool_array({true, false, true}))
                       .with_face_column("f", columnar::make_float32_array({1.5f}))
                       .with_face_column("vertex_indices", columnar::make_float64_array({4}));
    for (bool a : {false, true}) {
        const std::string text = write_ply_file(m, a);
        EXPECT_NE(text.find("property int Au_ppm\nproperty double n\nelement face 1\n"
                            "property list uchar int vertex_indices\nproperty float f\nend_header\n"),
                  std::string::npos);
        const core::Mesh back = read_ply_file(text);
        EXPECT_EQ(back.vertices(), one.vertices());
        EXPECT_EQ(floats(back.vertex_attributes(), "Au_ppm"), (std::vector<std::optional<double>>{1, 2, 3}));
        EXPECT_EQ(floats(back.vertex_attributes(), "n"), (std::vector<std::optional<double>>{1, std::nullopt, 3}));
        EXPECT_EQ(floats(back.face_attributes(), "f"), (std::vector<std::optional<double>>{1.5}));
        // Two columns remain of the four vertex columns, which confirms that " x " and "flag" were
        // dropped and not just renamed.
        EXPECT_EQ(back.vertex_attributes().num_columns(), 2u);
    }
    // Two columns that give one property name would read back as one column.
    const core::Mesh twice = one.with_vertex_column("a b", columnar::make_float64_array({1, 2, 3}))
                                 .with_vertex_column("a_b", columnar::make_float64_array({4, 5, 6}));
    // The message gives both original names, since the shared property name alone would not tell
    // the user which columns to rename.
    EXPECT_EQ(what([&] { write_ply_file(twice, true); }),
              "invalid mesh file: columns \"a b\" and \"a_b\" share the PLY property name \"a_b\"");
    // A name of white space alone would give a header line no reader takes for a property.
    const core::Mesh blank = one.with_vertex_column(" \t", columnar::make_float64_array({1, 2, 3}));
    // The tab appears as \t in the message, so a name of white space can still be seen.
    EXPECT_EQ(what([&] { write_ply_file(blank, false); }), "invalid mesh file: column \" \\t\" has no PLY property name");
}

// ---- Gmsh MSH ----

const char* kMinimal22 =
    "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n$EndNodes\n"
    "$Elements\n1\n1 2 2 5 1 1 2 3\n$EndElements\n";

TEST(MshRead, VersionTwoPhysicalGroupsAndNames) {
    // The element line "1 2 2 5 1 1 2 3" is tag 1, type 2, two tags (5 and 1) and nodes 1 2 3. The
    // first tag is the physical group, and without a name it is shown as its number. Node tags
    // start at 1 here, the mesh's indices at 0.
    const core::Mesh m = read_msh_file(kMinimal22);
    EXPECT_EQ(m.triangles(), (std::vector<core::Triangle>{{0, 1, 2}}));
    EXPECT_EQ(mesh_files_texts(m, "physical"), (std::vector<std::optional<std::string>>{"5"}));
    // The names stand after the elements here and still apply, so groups can be turned into text
    // only once the file has been read.
    const std::string named = std::string(kMinimal22) + "$PhysicalNames\n1\n2 5 \"top\"\n$EndPhysicalNames\n";
    EXPECT_EQ(mesh_files_texts(read_msh_file(named), "physical"),
              (std::vector<std::optional<std::string>>{"top"}));
    // An unknown section is skipped to its end line even if it holds a "$". Blank lines and blanks
    // around a section name are allowed. An element with zero tags has no group, and if that holds
    // for the whole file there is no column.
    const std::string untagged = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n$EndNodes\n"
                                 "$Comments\nfree text $x\n$EndComments\n\r\n"
                                 "  $Elements  \r\n1\n1 2 0 1 2 3\n$EndElements\n";
    EXPECT_FALSE(read_msh_file(untagged).face_attributes().column_by_name("physical"));
}

TEST(MshRead, QuadsSecondOrderDataAndEntities) {
    // Surface 3 lists two groups, of which the first counts, with its sign dropped: -7 becomes
    // "7". The first node block is parametric and has two extra numbers per node. Element 10 is a
    // quad and gives two triangles, element 11 a six-node triangle of which the corners are kept,
    // and element 12 a line that is dropped.
    const std::string text =
        "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n"
        "$Entities\n0 0 1 0\n3 0 0 0 1 1 0 2 -7 3 0\n$EndEntities\n"
        "$Nodes\n2 7 1 7\n2 3 1 2\n1\n2\n0 0 0 0 0\n1 0 0 1 0\n1 1 0 5\n3\n4\n5\n6\n7\n1 1 0\n0 1 0\n0.5 0 0\n0.5 0.5 0\n0 0.5 0\n$EndNodes\n"
        "$Elements\n3 3 1 3\n2 3 3 1\n10 1 2 3 4\n2 3 9 1\n11 1 2 4 5 6 7\n1 9 1 1\n12 1 2\n$EndElements\n"
        "$NodeData\n2\n\"T\"\nextra\n1\n0\n3\n0\n1\n2\n1 20.5\n3 21\n$EndNodeData\n"
        "$ElementData\n1\nq\n0\n3\n0\n2\n3\n10 1 2\n99 5 5\n12 4 4\n$EndElementData\n";
    const core::Mesh m = read_msh_file(text);
    EXPECT_EQ(m.triangles(), (std::vector<core::Triangle>{{0, 1, 2}, {0, 2, 3}, {0, 1, 3}}));
    EXPECT_EQ(mesh_files_texts(m, "physical"), (std::vector<std::optional<std::string>>{"7", "7", "7"}));
    // Data name two nodes, tags 1 and 3. Node 2 has no entry and stays null. The second string,
    // "extra", is read past and only the first names the column.
    const auto T = floats(m.vertex_attributes(), "T");
    EXPECT_EQ(T[0], 20.5);
    EXPECT_EQ(T[1], std::nullopt);
    EXPECT_EQ(T[2], 21.0);
    EXPECT_EQ(floats(m.face_attributes(), "q_0"), (std::vector<std::optional<double>>{1, 1, std::nullopt}));
    EXPECT_EQ(floats(m.face_attributes(), "q_1"), (std::vector<std::optional<double>>{2, 2, std::nullopt}));
    // The lowest 64-bit tag has a magnitude past the signed range: shown unsigned, with no name matched.
    std::string lowest = text;
    // The count in front goes from 2 to 1 together with the tags, so the entity still has as many
    // fields as it announces.
    lowest.replace(lowest.find("2 -7 3"), 6, "1 -9223372036854775808");
    lowest.insert(lowest.find("$Nodes"), "$PhysicalNames\n1\n2 -9223372036854775808 \"n\"\n$EndPhysicalNames\n");
    EXPECT_EQ(mesh_files_texts(read_msh_file(lowest), "physical"),
              (std::vector<std::optional<std::string>>{"9223372036854775808", "9223372036854775808",
                                                       "9223372036854775808"}));
}

TEST(MshRead, SharedElementTagsTakeTheirLastEntryAndManyGroupsStayLinear) {
    const std::string head = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n$EndNodes\n";
    // Tag 4 names two elements; its later entry overwrites the earlier on both triangles.
    const core::Mesh m = read_msh_file(head + "$Elements\n3\n4 2 0 1 2 3\n5 2 0 1 2 3\n4 2 0 1 2 3\n$EndElements\n"
                                              "$ElementData\n1\nq\n0\n3\n0\n1\n3\n4 1\n5 2\n4 3\n$EndElementData\n");
    // Elements 0 and 2 share tag 4, and both get its last value 3, not 1 and 3 in order.
    EXPECT_EQ(floats(m.face_attributes(), "q"), (std::vector<std::optional<double>>{3, 2, 3}));
    // Hostile sizes: one tag on every element with an entry each, and a physical group per element; both
    // read in one pass (pairwise work would take minutes here).
    const int n = 100000;
    // Both texts start with the same head and element count, and only the element lines differ.
    std::string shared = head + "$Elements\n" + std::to_string(n) + "\n", groups = shared;
    for (int i = 0; i < n; ++i) {
        shared += "1 2 0 1 2 3\n";
        groups += std::to_string(i + 1) + " 2 1 " + std::to_string(i + 1) + " 1 2 3\n";
    }
    shared += "$EndElements\n$ElementData\n1\nq\n0\n3\n0\n1\n" + std::to_string(n) + "\n";
    for (int i = 0; i < n; ++i) shared += "1 " + std::to_string(i) + "\n";
    shared += "$EndElementData\n";
    groups += "$EndElements\n";
    const auto q = floats(read_msh_file(shared).face_attributes(), "q");
    ASSERT_EQ(q.size(), std::size_t(n));
    // The entries run from 0 to n - 1 for the one tag, so the last, 99999, must stand on the first
    // and the last triangle alike.
    EXPECT_EQ(q.front(), n - 1.0);
    EXPECT_EQ(q.back(), n - 1.0);
    const auto physical = mesh_files_texts(read_msh_file(groups), "physical");
    ASSERT_EQ(physical.size(), std::size_t(n));
    EXPECT_EQ(physical.back(), std::to_string(n));
}

TEST(MeshFiles, VeryManyColumnsCostTimeInProportion) {
    // A few bytes of MSH ask for 100000 components; a PLY header names 100000 vertex properties. Each
    // table is built once: column by column it would take hours.
    const core::Mesh msh = read_msh_file("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$NodeData\n0\n0\n2\n0\n100000\n$EndNodeData\n");
    // Two integer tags give a step and a component count but no number of entries, and the file
    // has no nodes. The columns therefore have no rows, and the cost comes from their number
    // alone.
    ASSERT_EQ(msh.vertex_attributes().num_columns(), 100000u);
    // Data without a name are called "data", with the component's number appended when there are
    // several.
    EXPECT_EQ(msh.vertex_attributes().field(99999).name, "data_99999");
    std::string ply = "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n";
    // The remainder makes the last property "p0" again: 100000 properties under 99999 names.
    for (int i = 0; i < 100000; ++i) ply += "property uchar p" + std::to_string(i % 99999) + "\n";
    ply += "end_header\n";
    ply.append(12, '\0');
    // The byte for the first p0 is 0 and for the last 99999 % 7 = 4, so the two can be told apart.
    for (int i = 0; i < 100000; ++i) ply += static_cast<char>(i % 7);
    const core::Mesh m = read_ply_file(ply);
    // The repeated name p0 keeps its first place and takes its last value.
    ASSERT_EQ(m.vertex_attributes().num_columns(), 99999u);
    EXPECT_EQ(floats(m.vertex_attributes(), "p0"), (std::vector<std::optional<double>>{99999 % 7}));
    EXPECT_EQ(m.vertex_attributes().field(0).name, "p0");
}

TEST(MshRead, Failures) {
    const std::string fmt = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n";
    const std::string nodes = "$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n$EndNodes\n";
    // Binary texts are built with an explicit length because they contain NUL bytes: 12 + 8 + 4 +
    // 1 + 15 = 40 for a whole format section, and 22 cuts its 4-byte marker after two bytes. A
    // marker of 1 with its bytes reversed means the other byte order. "1,5" and a vertical tab
    // show that neither a decimal comma nor odd white space passes within a number line.
    const std::pair<std::string, const char*> cases[] = {
        {"$MeshFormat\n4.0 0 8\n$EndMeshFormat\n", "invalid mesh file: MSH: version 4.0 ASCII is not read"},
        {"$MeshFormat\n2.2 1 8\n$EndMeshFormat\n", "invalid mesh file: MSH: version 2.2 binary is not read"},
        {std::string("$MeshFormat\n4.1 1 8\n\x00\x00\x00\x01\n$EndMeshFormat\n", 40),
         "invalid mesh file: MSH: only little-endian binary with 8-byte sizes is read"},
        {std::string("$MeshFormat\n4.1 1 4\n\x01\x00\x00\x00\n$EndMeshFormat\n", 40),
         "invalid mesh file: MSH: only little-endian binary with 8-byte sizes is read"},
        {std::string("$MeshFormat\n4.1 1 8\n\x01\x00", 22), "invalid mesh file: MSH: file ends early"},
        {"$MeshFormat\n4.1 256 8\n", "invalid mesh file: MSH: bad or missing number"},
        {fmt + nodes + "$Elements\n1\n1 32 0 1 2 3\n$EndElements\n", "invalid mesh file: MSH: unsupported element type 32"},
        {fmt + nodes + "$Elements\n1\n1 -1 0 1 2 3\n$EndElements\n", "invalid mesh file: MSH: unsupported element type -1"},
        {fmt + nodes + "$Elements\n1\n8 4 0 1 2 3 9\n$EndElements\n", "invalid mesh file: MSH: element 8 has unknown node 9"},
        {fmt + nodes + "$Elements\n1\n1 2 0 1 2 3\n", "invalid mesh file: MSH: no $EndElements"},
        {fmt + "junk\n", "invalid mesh file: MSH: expected a $section"},
        {"$Comments\nx\n$EndComments\n", "invalid mesh file: MSH: no $MeshFormat"},
        {"", "invalid mesh file: MSH: no $MeshFormat"},
        {fmt + "$Nodes\n1\n1 1,5 0 0\n$EndNodes\n", "invalid mesh file: MSH: bad or missing number"},
        {fmt + "$Nodes\n1\n1 1\v2 0 0\n$EndNodes\n", "invalid mesh file: MSH: bad or missing number"},
        {fmt + "$Nodes\n1\n-1 0 0 0\n$EndNodes\n", "invalid mesh file: MSH: bad or missing number"},
        {fmt + nodes + "$NodeData\n0\n0\n3\n0\n1\n1\n99 1\n$EndNodeData\n", "invalid mesh file: MSH: data for unknown node 99"},
        {fmt + "$PhysicalNames\n1\n2 5\n", "invalid mesh file: MSH: file ends early"},
        {fmt + "$Nodes\n1\n1 nan 0 0\n$EndNodes\n", "invalid geometry: mesh vertices must be finite"},
        // A component count from the file is checked before the columns are sized.
        {fmt + nodes + "$NodeData\n0\n0\n3\n0\n18446744073709551615\n0\n$EndNodeData\n",
         "invalid mesh file: MSH: data component count too large for the available memory"},
        {fmt + "$NodeData\n0\n0\n2\n0\n1\n" + nodes, "invalid mesh file: MSH: no $EndNodeData"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(what([&, &text = text] { read_msh_file(text); }), message) << text;
    // Data before the nodes it belongs to has the wrong length for the mesh.
    EXPECT_STREQ(what([&] { read_msh_file(fmt + "$NodeData\n0\n0\n2\n0\n1\n$EndNodeData\n" + nodes); }).c_str(),
                 "expected 3 rows, found 0");
}

// MSH 4.1 section bodies in either form: values as text separated by spaces, or little-endian binary.
struct Msh41 {
    // Chosen at construction and kept for the whole text: it decides how numbers and line ends are
    // written, while section names look the same in both forms.
    bool binary;
    std::string out = "";
    // Returns the builder itself so that calls can be chained in file order. The text goes in
    // unchanged in both forms.
    Msh41& text(std::string_view t) {
        out += t;
        return *this;
    }
    template <class T>
    Msh41& put(std::initializer_list<T> values) {
        for (T v : values) {
            if (binary) {
                // Copies the bytes of T as they lie in memory, so the element type alone sets the
                // width: 4 bytes for i, 8 for s and d.
                out.append(reinterpret_cast<const char*>(&v), sizeof v);
            } else {
                std::ostringstream s;
                // 17 significant digits bring any double back exactly, so values such as .1 are
                // equal in the text and the binary form.
                s.precision(17);
                s << v << ' ';
                out += s.str();
            }
        }
        return *this;
    }
    // Three fixed types instead of a deduced one: a bare literal such as 1 would be an int and
    // take 4 bytes where the format needs an 8-byte size.
    Msh41& i(std::initializer_list<std::int32_t> v) { return put(v); }
    Msh41& s(std::initializer_list<std::uint64_t> v) { return put(v); }
    Msh41& d(std::initializer_list<double> v) { return put(v); }
    // Line ends within a block exist in the text form only. In the binary one the extra byte would
    // shift all numbers after it.
    Msh41& line() { return text(binary ? "" : "\n"); }
    // Unlike line(), this puts a line feed in both forms, so that the end marker stands on a line
    // of its own even after binary data.
    Msh41& end(std::string_view section) {
        out += '\n';
        return text("$End").text(section).text("\n");
    }
    Msh41& format() {
        text(binary ? "$MeshFormat\n4.1 1 8\n" : "$MeshFormat\n4.1 0 8\n");
        // The binary form carries the integer 1 after its header line, from which the reader can
        // tell the byte order.
        if (binary) i({1}).text("\n");
        return text("$EndMeshFormat\n");
    }
    // Nodes 1 to 4 of a unit square, one block.
    Msh41& square() {
        // The section header reads one block, four nodes, tags 1 to 4. Within the block the four
        // tags come first and then the twelve coordinates, so tag and position are not side by
        // side.
        text("$Nodes\n").s({1, 4, 1, 4}).line().i({2, 1, 0}).s({4}).line().s({1, 2, 3, 4}).line();
        return d({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}).end("Nodes");
    }
};

TEST(MshRead, BinaryBlocksReadAsTheirTextForm) {
    // Every kind of block in both forms: the binary one is read a block at a time, the text one value
    // by value, and both must give the same mesh.
    auto file = [](bool binary) {
        // One builder serves both forms, so the two files cannot drift apart in content.
        Msh41 m{binary};
        m.format().text("$PhysicalNames\n1\n2 7 \"seven\"\n$EndPhysicalNames\n");
        m.text("$Entities\n").s({0, 0, 2, 0}).line();
        // Surface 1 has the groups -7 and 3, of which the first counts and finds the name "seven"
        // through its magnitude. Surface 2 has none, so its triangles must come back as nulls.
        m.i({1}).d({0, 0, 0, 1, 1, 0}).s({2}).i({-7, 3}).s({0}).line();
        m.i({2}).d({0, 0, 0, 1, 1, 0}).s({0}).s({0}).end("Entities");
        // Scattered tags (one far past the others), a parametric surface block and a line block.
        m.text("$Nodes\n").s({3, 9, 1, 1000000000000}).line();
        m.i({2, 1, 0}).s({4}).line().s({1, 2, 3, 4}).line().d({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}).line();
        // Tag 1000000000000 becomes vertex 4, by position and not by value. A table indexed
        // directly by tag could not be held in memory.
        m.i({2, 2, 1}).s({3}).line().s({1000000000000, 6, 7}).line();
        // Five doubles per node: three coordinates and two surface parameters to be skipped.
        // Reading three at a time would misplace the second node, which vertex 5 checks as (2, 1,
        // 0).
        m.d({2, 0, 0, .1, .2, 2, 1, 0, .3, .4, 3, 3, 3, .5, .6}).line();
        m.i({1, 1, 0}).s({2}).line().s({8, 9}).line().d({9, 9, 9, 8, 8, 8}).end("Nodes");
        // Triangles on the named group, then a quadrangle, a line (dropped), a 6-node triangle and a
        // tetrahedron (dropped) on the entity without groups.
        m.text("$Elements\n").s({5, 9, 1, 99}).line();
        m.i({2, 1, 2}).s({2}).line().s({1, 1, 2, 3}).line().s({2, 1, 3, 4}).line();
        // The quad's nodes 1, 2, 1000000000000 and 6 are vertices 0, 1, 4 and 5, which gives {0,
        // 1, 4} and {0, 4, 5}.
        m.i({2, 2, 3}).s({1}).line().s({3, 1, 2, 1000000000000, 6}).line();
        m.i({1, 1, 1}).s({1}).line().s({4, 9, 2}).line();
        // The corners are the first three nodes, so this gives {0, 1, 2} and the nodes 4, 6 and 7
        // are left out.
        m.i({2, 2, 9}).s({1}).line().s({60, 1, 2, 3, 4, 6, 7}).line();
        m.i({3, 5, 4}).s({1}).line().s({70, 1, 2, 3, 4}).end("Elements");
        m.text("$ElementData\n1\n\"q\"\n0\n3\n0\n1\n2\n").i({1}).d({10}).line().i({60}).d({60}).end("ElementData");
        // More elements whose tags go on from the last triangle's, after data that has looked tags up:
        // the data section after them must still find them.
        m.text("$Elements\n").s({1, 2, 61, 62}).line();
        m.i({2, 1, 2}).s({2}).line().s({61, 4, 3, 2}).line().s({62, 9, 7, 6}).end("Elements");
        // This section has the name of the earlier one and replaces its column as a whole. Element
        // 60 had the value 60 before and has no entry now, so it ends as null.
        m.text("$ElementData\n1\n\"q\"\n0\n3\n0\n1\n3\n").i({1}).d({11}).line().i({61}).d({50}).line().i({62}).d({66});
        m.end("ElementData");
        m.text("$NodeData\n0\n0\n3\n0\n1\n2\n").i({6}).d({-1}).line().i({9}).d({9.5}).end("NodeData");
        return m.out;
    };
    const std::string text = file(false), binary = file(true);
    // A NUL in the text form would mean that raw numbers had slipped in, and the comparison below
    // would no longer test the text route.
    ASSERT_EQ(text.find('\0'), std::string::npos);
    const core::Mesh m = read_msh_file(binary);
    EXPECT_EQ(m.vertices().size(), 9u);
    EXPECT_EQ(m.vertices()[5], (core::Vec3{2, 1, 0}));
    EXPECT_EQ(m.vertices()[8], (core::Vec3{8, 8, 8}));
    EXPECT_EQ(m.triangles(),
              (std::vector<core::Triangle>{{0, 1, 2}, {0, 2, 3}, {0, 1, 4}, {0, 4, 5}, {0, 1, 2}, {3, 2, 1}, {8, 6, 5}}));
    EXPECT_EQ(mesh_files_texts(m, "physical"),
              (std::vector<std::optional<std::string>>{"seven", "seven", std::nullopt, std::nullopt, std::nullopt,
                                                       "seven", "seven"}));
    EXPECT_EQ(floats(m.face_attributes(), "q"),
              (std::vector<std::optional<double>>{11, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 50, 66}));
    const auto data = floats(m.vertex_attributes(), "data");
    EXPECT_EQ(data[5], -1.0);
    EXPECT_EQ(data[8], 9.5);
    const core::Mesh t = read_msh_file(text);
    EXPECT_EQ(t.vertices(), m.vertices());
    EXPECT_EQ(t.triangles(), m.triangles());
    EXPECT_EQ(mesh_files_texts(t, "physical"), mesh_files_texts(m, "physical"));
    EXPECT_EQ(floats(t.face_attributes(), "q"), floats(m.face_attributes(), "q"));
    EXPECT_EQ(floats(t.vertex_attributes(), "data"), data);
}

TEST(MshRead, BinaryBlocksFailWhereTheirFirstFaultIs) {
    // Builds a binary file with one element block that announces n elements but holds only the
    // given numbers and no end marker. The reader must therefore report the first fault it meets
    // in file order, whether that is a bad node or the end of the data.
    auto elements = [](std::int32_t type, std::uint64_t n, std::initializer_list<std::uint64_t> records) {
        Msh41 m{true};
        m.format().square().text("$Elements\n").s({1, n, 1, n}).i({2, 1, type}).s({n}).s(records);
        return m.out;
    };
    // In the first case three elements are announced and two and a half are present. Element 2
    // names node 9 while the square has four, and that comes before the shortfall. The second case
    // has the same length with known nodes, so the shortfall itself is the fault.
    const std::pair<std::string, const char*> cases[] = {
        // An unknown node before the block runs short: the node is the fault.
        {elements(2, 3, {1, 1, 2, 3, 2, 1, 9, 3, 3, 1}), "invalid mesh file: MSH: element 2 has unknown node 9"},
        {elements(2, 3, {1, 1, 2, 3, 2, 1, 3, 4, 3, 1}), "invalid mesh file: MSH: file ends early"},
        {elements(3, 2, {1, 1, 2, 3, 4, 2, 1, 2, 3, 5}), "invalid mesh file: MSH: element 2 has unknown node 5"},
        // A dropped type still needs known nodes.
        {elements(15, 2, {1, 4, 2, 8}), "invalid mesh file: MSH: element 2 has unknown node 8"},
        // The element's tag is read before its type is judged.
        {elements(32, 1, {1, 1, 2, 3}), "invalid mesh file: MSH: unsupported element type 32"},
        {elements(32, 1, {}), "invalid mesh file: MSH: file ends early"},
        {Msh41{true}.format().text("$Nodes\n").s({1, 2, 1, 2}).i({2, 1, 0}).s({2, 1, 2}).d({0, 0, 0, 1, 0}).out,
         "invalid mesh file: MSH: file ends early"},
        {Msh41{true}.format().text("$Nodes\n").s({1, 2, 1, 2}).i({2, 1, 1}).s({2, 1, 2}).d({0, 0, 0, 1, 1, 0, 1}).out,
         "invalid mesh file: MSH: file ends early"},
    };
    for (const auto& [bytes, message] : cases) EXPECT_EQ(what([&, &bytes = bytes] { read_msh_file(bytes); }), message);
    // Whole, the first case's data are read once its node is known.
    std::string fixed = elements(2, 3, {1, 1, 2, 3, 2, 1, 4, 3, 3, 2, 3, 4});
    fixed += "\n$EndElements\n";
    EXPECT_EQ(read_msh_file(fixed).triangles(), (std::vector<core::Triangle>{{0, 1, 2}, {0, 3, 2}, {1, 2, 3}}));
}

TEST(MshRead, FromAFileAsFromItsBytes) {
    TempDir dir;
    // The chained calls return references to a temporary builder, so out is copied within the same
    // expression, before the builder goes away.
    std::string bytes = Msh41{true}.format().square().text("$Elements\n").s({1, 1, 1, 1}).out;
    bytes += Msh41{true}.i({2, 1, 3}).s({1, 5, 1, 2, 3, 4}).out;
    bytes += "\n$EndElements\n";
    const core::Mesh m = read_mesh_file(dir.write("m.msh", bytes));
    EXPECT_EQ(m.triangles(), read_msh_file(bytes).triangles());
    EXPECT_EQ(m.vertices(), read_msh_file(bytes).vertices());
    EXPECT_EQ(what([&] { read_mesh_file(dir.write("empty.msh", "")); }), "invalid mesh file: MSH: no $MeshFormat");
    // A pipe has no size to read ahead of: it is read whole.
    const std::string fifo = dir.file("p.msh");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing waits until someone opens it for reading, so the writer needs a
    // thread of its own. In one thread the test would hang.
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << bytes; });
    const core::Mesh piped = read_mesh_file(fifo);
    // The thread must be joined before it goes out of scope: destroying one that is still joinable
    // ends the program.
    writer.join();
    EXPECT_EQ(piped.triangles(), m.triangles());
}

TEST(MshRead, FileChangedAfterOpeningIsAnError) {
    TempDir dir;
    std::string bytes = Msh41{true}.format().square().text("$Elements\n").s({1, 1, 1, 1}).out;
    bytes += Msh41{true}.i({2, 1, 3}).s({1, 5, 1, 2, 3, 4}).out;
    bytes += "\n$EndElements\n";
    const std::string path = dir.write("m.msh", bytes);
    // Cut short by another program between the open and the read: the text ends early, an error.
    for (std::size_t cut : {std::size_t{0}, bytes.size() / 2, bytes.size() - 5}) {
        // The previous round shortened the file, so the whole content is written again before the
        // next cut.
        dir.write("m.msh", bytes);
        // Opening before the truncation is the point of the test: the reader gets an open file
        // whose size has changed since, which a call by path could not arrange.
        InputFile file(path);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        EXPECT_THROW(read_msh_input(file), FileFormatError) << cut;
    }
    // Grown: as much a changed file.
    dir.write("m.msh", bytes.substr(0, bytes.size() / 2));
    InputFile file(path);
    {
        // The inner scope closes the stream, so the added half has reached the file before it is
        // read.
        std::ofstream grow(path, std::ios::binary | std::ios::app);
        grow << bytes.substr(bytes.size() / 2);
    }
    EXPECT_EQ(testing::error_of([&] { read_msh_input(file); }).display(), "the file changed while it was read");
}

TEST(MshWrite, LayoutGroupsAndDataRoundTrip) {
    // True marks rows with a value, so vertices 0 and 2 are null. Row 2 also holds a NaN beneath
    // its null.
    const std::vector<bool> nulls = {false, true, false, true};
    core::Mesh m = core::Mesh::make({{1, 0.5, -2}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}, {1, 2, 3}, {0, 1, 3}})
                       .with_vertex_column("t\"c", columnar::make_float64_array({1, 2, NAN, 4}, &nulls))
                       .with_face_column("physical", columnar::make_utf8_optional_array({"b", "a", std::nullopt, "b"}))
                       .with_face_column("flag", columnar::make_bool_array({true, true, false, false}))
                       .with_face_column("k", columnar::make_int32_array({1, 2, 3, 4}));
    const std::string ascii = write_msh_file(m, true);
    // Groups are numbered by first appearance in the triangles, so "b" is 1 and "a" is 2. The null
    // gets no name.
    EXPECT_NE(ascii.find("$PhysicalNames\n2\n2 1 \"b\"\n2 2 \"a\"\n$EndPhysicalNames\n"), std::string::npos);
    // Each run of equal groups makes a block that starts with dimension, entity, type and count.
    // The entities are 1 for b, 2 for a and 3 for no group, and the last triangle goes back to
    // entity 1. Group b thus has two blocks, because gathering it into one would reorder the
    // triangles.
    EXPECT_NE(ascii.find("$Elements\n4 4 1 4\n2 1 2 1\n1 1 2 3\n2 2 2 1\n2 1 3 4\n2 3 2 1\n3 2 3 4\n2 1 2 1\n4 1 2 4\n"),
              std::string::npos);
    EXPECT_NE(ascii.find("1 0.5 -2\n"), std::string::npos);
    // A double quote would end the name early, so it is written as an apostrophe. Only the two
    // rows with values are listed, which is how nulls survive in this format.
    EXPECT_NE(ascii.find("$NodeData\n1\n\"t'c\"\n1\n0\n3\n0\n1\n2\n2 2\n4 4\n$EndNodeData\n"), std::string::npos);
    EXPECT_EQ(ascii.find("flag"), std::string::npos);
    const std::string binary = write_msh_file(m, false);
    EXPECT_EQ(binary.substr(0, 25), std::string("$MeshFormat\n4.1 1 8\n\x01\x00\x00\x00\n", 25));
    for (const std::string& bytes : {ascii, binary}) {
        const core::Mesh back = read_msh_file(bytes);
        EXPECT_EQ(back.vertices(), m.vertices());
        EXPECT_EQ(back.triangles(), m.triangles());
        EXPECT_EQ(mesh_files_texts(back, "physical"),
                  (std::vector<std::optional<std::string>>{"b", "a", std::nullopt, "b"}));
        EXPECT_EQ(floats(back.vertex_attributes(), "t'c"), (std::vector<std::optional<double>>{std::nullopt, 2, std::nullopt, 4}));
        EXPECT_EQ(floats(back.face_attributes(), "k"), (std::vector<std::optional<double>>{1, 2, 3, 4}));
    }
    // Without triangles there is still one surface entity and one node block of size zero, and
    // reading such a file gives an empty mesh again.
    const std::string empty = write_msh_file(core::Mesh::make({}, {}), true);
    EXPECT_NE(empty.find("$Entities\n0 0 1 0\n1 0 0 0 0 0 0 0 0\n$EndEntities\n$Nodes\n1 0 1 0\n2 1 0 0\n$EndNodes\n"
                         "$Elements\n0 0 1 0\n$EndElements\n"),
              std::string::npos);
    EXPECT_EQ(read_msh_file(write_msh_file(core::Mesh::make({}, {}), false)).vertices().size(), 0u);
    // A carriage return alone counts as a line break, not just a line feed.
    core::Mesh injected = two_triangles().with_face_column("physical", columnar::make_utf8_array({"a\r", "b"}));
    EXPECT_STREQ(what([&] { write_msh_file(injected, true); }).c_str(),
                 "invalid mesh file: column \"physical\" holds a line break");
    core::Mesh bad_name = two_triangles().with_vertex_column("a\nb", columnar::make_float64_array({1, 2, 3, 4}));
    EXPECT_STREQ(what([&] { write_msh_file(bad_name, false); }).c_str(),
                 "invalid mesh file: column \"a\\nb\" holds a line break");
    // A group per triangle: each name is numbered once, without comparing it with every earlier one.
    const std::size_t n = 200000;
    // The same triangle n times over: geometry is irrelevant here, and the 200000 distinct labels
    // are what puts load on the numbering of groups.
    std::vector<core::Triangle> fan(n, core::Triangle{0, 1, 2});
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < n; ++i) labels.push_back("g" + std::to_string(i));
    const core::Mesh many = core::Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, fan)
                                .with_face_column("physical", columnar::make_utf8_array(labels));
    const auto back = mesh_files_texts(read_msh_file(write_msh_file(many, false)), "physical");
    ASSERT_EQ(back.size(), n);
    EXPECT_EQ(back[n - 1], "g" + std::to_string(n - 1));
}

// ---- PLY and MSH to a file ----

TEST(MeshWriteToFile, StreamsTheWholeContentAndRefusesBeforeAnyByte) {
    // Large enough for many pieces, with every kind of record: columns with nulls, physical groups.
    const int n = 300;
    std::vector<core::Vec3> v;
    std::vector<core::Triangle> t;
    // A grid of 300 by 300 gives 90000 vertices, and its 299 by 299 cells give two triangles each,
    // 178802 in all.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) v.push_back({i * 0.1, j * 1e-3, std::sin(i * j * 1.0)});
    for (std::uint32_t i = 0; i + 1 < n; ++i)
        for (std::uint32_t j = 0; j + 1 < n; ++j)
            t.push_back({i * n + j, i * n + j + 1, (i + 1) * n + j}), t.push_back({i * n + j + 1, (i + 1) * n + j + 1, (i + 1) * n + j});
    std::vector<double> grade(v.size()), q(t.size());
    std::vector<bool> valid(v.size());
    std::vector<std::optional<std::string>> physical(t.size());
    // Vertices 0, 7, 14 and so on are null, so text lines and data entries do not fall into an
    // even pattern across pieces.
    for (std::size_t i = 0; i < v.size(); ++i) grade[i] = i * 0.5, valid[i] = i % 7 != 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        q[i] = 1.0 / (i + 1);
        // The first 11 triangles of each thousand have no group, which breaks the groups into many
        // runs. The names change every 20000 triangles, from "zone 0" to "zone 8".
        if (i % 1000 > 10) physical[i] = "zone " + std::to_string(i / 20000);
    }
    const core::Mesh plain = core::Mesh::make(v, t);
    const core::Mesh rich = plain.with_vertex_column("grade", columnar::make_float64_array(grade, &valid))
                                .with_face_column("q", columnar::make_float64_array(q))
                                .with_face_column("physical", columnar::make_utf8_optional_array(physical));
    TempDir dir;
    for (const core::Mesh* m : {&plain, &rich})
        for (bool ascii : {false, true}) {
            // The in-memory writer gives the expected bytes, so a piece lost, doubled or out of
            // order on the way to the file shows up as a difference.
            write_mesh_file(dir.file("m.ply"), *m, ascii, DxfEntity::ThreeDFace);
            EXPECT_EQ(slurp(dir.file("m.ply")), write_ply_file(*m, ascii));
            write_mesh_file(dir.file("m.msh"), *m, ascii, DxfEntity::ThreeDFace);
            EXPECT_EQ(slurp(dir.file("m.msh")), write_msh_file(*m, ascii));
        }
    // A refused mesh leaves the old file as it was and no temporary beside it.
    const std::string before = slurp(dir.file("m.msh"));
    const core::Mesh bad = two_triangles().with_face_column("physical", columnar::make_utf8_array({"a\n", "b"}));
    EXPECT_EQ(what([&] { write_mesh_file(dir.file("m.msh"), bad, false, DxfEntity::ThreeDFace); }),
              "invalid mesh file: column \"physical\" holds a line break");
    EXPECT_EQ(slurp(dir.file("m.msh")), before);
    // m.ply and m.msh are the two entries allowed. A third would be a temporary left behind by the
    // refused write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("")), std::filesystem::directory_iterator()), 2);
}

}  // namespace
}  // namespace orvanta::io
