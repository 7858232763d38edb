// Every file reader against a file that another program rewrites in place between the reader's open and
// the end of its read: the read fails, whatever the file then holds, and reads as before once left alone.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/core/mesh.hpp"
#include "orvanta/core/point_set.hpp"
#include "orvanta/io/csv.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/geotiff.hpp"
#include "orvanta/io/gis/geojson.hpp"
#include "orvanta/io/gis/shapefile.hpp"
#include "orvanta/io/gslib.hpp"
#include "orvanta/io/jpeg.hpp"
#include "orvanta/io/mesh/mesh_files.hpp"
#include "orvanta/io/parquet_table.hpp"
#include "orvanta/io/segy.hpp"
#include "orvanta/io/test_files.hpp"
#include "orvanta/io/vtk/reader.hpp"
#include "orvanta/io/vtk/writer.hpp"

namespace orvanta::io {
namespace {

using testing::error_of;
using testing::slurp;
using testing::TempDir;

const std::string kChanged = "the file changed while it was read";

std::string table_text(const columnar::RecordBatch& t) {
    std::string out;
    for (std::size_t c = 0; c < t.num_columns(); ++c) {
        out += t.field(c).name + ":";
        for (std::int64_t i = 0; i < t.num_rows(); ++i) out += " " + columnar::value_text(*t.column(c), i);
        out += ";";
    }
    return out;
}

std::string points_text(const std::vector<core::Vec3>& points) {
    std::string out;
    for (const core::Vec3& p : points)
        out += std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + " ";
    return out;
}

std::string point_set_text(const core::PointSet& p) { return points_text(p.coords()) + table_text(p.attributes()); }
std::string model_text(const core::BlockModel& m) { return table_text(m.attributes()); }

// Two versions of everything, alike in every size: values 1.5 and 2.5 against 1.5 and 3.5, and a
// vertex at z 0 or 1.
columnar::RecordBatch grades(int version) {
    return columnar::RecordBatch::from_columns({{"g", columnar::make_float64_array({1.5, version ? 3.5 : 2.5})}});
}
core::PointSet two_points(int version) {
    return core::PointSet::make({{0, 0, 0}, {1, 2, version ? 4.0 : 3.0}}, grades(version));
}
core::Mesh square(int version) {
    return core::Mesh::make({{0, 0, 0}, {1, 0, 0}, {1, 1, version ? 1.0 : 0.0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}});
}
core::BlockModel grid(columnar::RecordBatch values) {
    core::BlockGrid g;
    g.origin = {100, 200, 0};
    g.size = {10, 10, 10};
    g.count = {2, 1, 1};
    return core::BlockModel::new_regular(g, std::move(values));
}

// A file's bytes written over it in place, without cutting it first (a file of another size is then
// given the new one), and its time set a second on,
// as a program rewriting it does on a file system with coarse times.
void rewrite_in_place(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    std::timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += 1;
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

// Runs `read` with `change` made once, as soon as the file `when` is opened.
template <class Read>
FileFormatError error_with_change(const std::string& when, std::function<void()> change, Read&& read) {
    static std::string trigger;
    static std::function<void()> pending;
    trigger = when;
    pending = std::move(change);
    testing::after_open = [](const std::string& path) {
        if (path != trigger || !pending) return;
        auto run = std::move(pending);
        pending = nullptr;
        run();
    };
    FileFormatError e = error_of(read);
    testing::after_open = nullptr;
    EXPECT_FALSE(pending) << "the file " << when << " was never opened";
    pending = nullptr;
    return e;
}

struct Case {
    const char* name;
    // The file that is read; the member that changes, and the one whose opening starts the change,
    // given by extension ("" for the file read).
    const char* file;
    const char* member;
    const char* when;
    std::function<void(const std::string&, int)> write;
    std::function<std::string(const std::string&)> read;
    // Whether the two versions of the member have one size.
    bool same_size = true;
};

std::string with(const std::string& path, const char* extension) {
    return *extension ? path.substr(0, path.rfind('.') + 1) + extension : path;
}

// Two versions of a shapefile set and of a georeferenced JPEG set, each told apart in every member
// (the points or values, the origin, the CRS), and the text of what a read gives.
void write_shapefile_version(const std::string& p, int v) {
    core::PointSet points = two_points(v);
    points.crs = v ? "EPSG:32634" : "EPSG:32633";
    write_shapefile_points(p, points);
}
std::string read_shapefile_text(const std::string& p) {
    const auto points = std::get<core::PointSet>(read_shapefile_file(p, {}));
    return point_set_text(points) + points.crs.value_or("");
}
void write_jpeg_version(const std::string& p, int v) {
    core::BlockGrid g;
    g.origin = {v ? 150.0 : 100.0, 200, 0};
    g.size = {10, 10, 10};
    g.count = {2, 1, 1};
    core::BlockModel model = core::BlockModel::new_regular(
        g, columnar::RecordBatch::from_columns({{"g", columnar::make_float64_array({v ? 30.0 : 10, 20})}}));
    model.crs = v ? "EPSG:32634" : "EPSG:32633";
    write_jpeg_file(p, model, 90);
}
std::string read_jpeg_text(const std::string& p) {
    const core::BlockModel m = read_jpeg_file(p);
    return points_text({m.grid().origin}) + model_text(m) + m.crs.value_or("");
}

TEST(ChangedFile, EveryReaderFailsOnAFileRewrittenInPlaceBetweenItsOpeningAndTheEndOfItsRead) {
    const auto shapefile = [](const std::string& p, int v) { write_shapefile_points(p, two_points(v)); };
    const auto read_shapefile = [](const std::string& p) {
        return point_set_text(std::get<core::PointSet>(read_shapefile_file(p, {})));
    };
    const auto mesh = [](bool ascii) {
        return [ascii](const std::string& p, int v) { write_mesh_file(p, square(v), ascii, DxfEntity{}); };
    };
    const auto read_mesh = [](const std::string& p) { return points_text(read_mesh_file(p).vertices()); };
    const auto vtk_points = [](bool ascii) {
        return [ascii](const std::string& p, int v) { vtk::write_vtk_file(p, two_points(v), ascii); };
    };
    const auto read_vtk_points = [](const std::string& p) {
        return point_set_text(std::get<core::PointSet>(vtk::read_vtk_file(p, true, {})));
    };
    const auto segy_options = [] {
        SegyReadOptions o;
        o.column = "g";
        return o;
    };
    const std::vector<Case> cases = {
        {"shapefile .shp", "s.shp", "shp", "shp", shapefile, read_shapefile},
        {"shapefile .dbf", "s.shp", "dbf", "dbf", shapefile, read_shapefile},
        // Read before the .dbf is opened, and changed after: the set read is neither version.
        {"shapefile .shp read first", "s.shp", "shp", "dbf", shapefile, read_shapefile},
        {"shapefile .cpg read before the .dbf", "s.shp", "cpg", "dbf",
         [](const std::string& p, int v) {
             write_shapefile_points(p, two_points(0));
             testing::write_file(with(p, "cpg"), v ? "65001" : "UTF-8");
         },
         read_shapefile},
        {"shapefile .prj", "s.shp", "prj", "prj",
         [](const std::string& p, int v) {
             write_shapefile_points(p, two_points(0));
             testing::write_file(with(p, "prj"), v ? "local b" : "local a");
         },
         read_shapefile},
        {"PLY text", "m.ply", "", "", mesh(true), read_mesh},
        {"PLY binary", "m.ply", "", "", mesh(false), read_mesh},
        {"MSH text", "m.msh", "", "", mesh(true), read_mesh},
        {"MSH binary", "m.msh", "", "", mesh(false), read_mesh},
        {"OBJ", "m.obj", "", "", mesh(true), read_mesh},
        {"STL", "m.stl", "", "", mesh(false), read_mesh},
        {"OFF", "m.off", "", "", mesh(true), read_mesh},
        {"DXF", "m.dxf", "", "", mesh(true), read_mesh},
        {"VTK appended", "p.vtp", "", "", vtk_points(false), read_vtk_points},
        {"VTK text", "p.vtp", "", "", vtk_points(true), read_vtk_points},
        {"CSV", "t.csv", "", "", [](const std::string& p, int v) { write_csv_file(p, grades(v)); },
         [](const std::string& p) { return table_text(read_csv_file(p, {})); }},
        {"GSLIB", "t.dat", "", "", [](const std::string& p, int v) { write_gslib_file(p, grades(v), -999); },
         [](const std::string& p) { return table_text(read_gslib_file(p, {})); }},
        {"GeoJSON", "p.geojson", "", "", [](const std::string& p, int v) { write_geojson_points(p, two_points(v)); },
         [](const std::string& p) { return point_set_text(std::get<core::PointSet>(read_geojson_file(p, {}))); }},
        {"Parquet", "t.parquet", "", "",
         [](const std::string& p, int v) { write_parquet_with_metadata(p, grades(v), std::nullopt); },
         [](const std::string& p) { return table_text(read_parquet_table(p)); }, false},
        {"GeoTIFF", "r.tif", "", "", [](const std::string& p, int v) { write_geotiff_file(p, grid(grades(v)), -999); },
         [](const std::string& p) { return model_text(read_geotiff_file(p, std::nullopt)); }, false},
        {"SEG-Y", "c.sgy", "", "", [](const std::string& p, int v) { write_segy_file(p, grid(grades(v)), "g", -999); },
         [&](const std::string& p) { return model_text(read_segy_file(p, segy_options())); }},
        {"JPEG world file", "r.jpg", "jgw", "jgw",
         [](const std::string& p, int v) {
             write_jpeg_file(
                 p, grid(columnar::RecordBatch::from_columns({{"g", columnar::make_float64_array({10, 20})}})), 90);
             std::string world = slurp(with(p, "jgw"));
             world[world.rfind('5')] = v ? '6' : '5';
             testing::write_file(with(p, "jgw"), world);
         },
         [](const std::string& p) { return points_text({read_jpeg_file(p).grid().origin}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file(c.file);
        const std::string member = with(path, c.member);
        c.write(path, 1);
        const std::string second = slurp(member);
        const std::string new_text = c.read(path);
        c.write(path, 0);
        const std::string old_text = c.read(path);
        ASSERT_NE(slurp(member), second);
        if (c.same_size) {
            ASSERT_EQ(slurp(member).size(), second.size());
        }
        const bool whole = !*c.member;
        if (whole) {
            ASSERT_NE(old_text, new_text);
        }
        const FileFormatError e = error_with_change(
            with(path, c.when), [&] { rewrite_in_place(member, second); }, [&] { c.read(path); });
        EXPECT_EQ(e.kind(), FileFormatError::Kind::Io);
        EXPECT_EQ(e.display(), kChanged);
        // Left alone, the file reads as what it now holds.
        const std::string now = c.read(path);
        if (whole) {
            EXPECT_EQ(now, new_text);
        }
    }
}

TEST(ChangedFile, ADbfThatGrowsWhileItIsReadIsAChangedFile) {
    TempDir dir;
    const std::string path = dir.file("s.shp");
    write_shapefile_points(path, two_points(0));
    const std::string dbf = with(path, "dbf");
    const std::string grown = slurp(dbf) + std::string(64, ' ');
    const FileFormatError e = error_with_change(
        dbf, [&] { testing::write_file(dbf, grown); }, [&] { read_shapefile_file(path, {}); });
    EXPECT_EQ(e.display(), kChanged);
}

// A set of files put in place anew by another program (every member renamed over the old one) while
// the reader opens its members: what the reader holds would be members of both sets, and is refused.
// Both the first member opened and the last are tried. (Our own writers wait for the reader to have
// its members open.)
TEST(ChangedFile, ASetReplacedUnderItsNamesWhileItsMembersAreOpenedIsAChangedFile) {
    const auto shapefile = write_shapefile_version;
    const auto read_shapefile = read_shapefile_text;
    const auto jpeg = write_jpeg_version;
    const auto read_jpeg = read_jpeg_text;
    struct SetCase {
        const char* name;
        const char* file;
        const char* when;
        std::function<void(const std::string&, int)> write;
        std::function<std::string(const std::string&)> read;
    };
    const std::vector<SetCase> cases = {
        {"shapefile, at the .shp", "s.shp", "shp", shapefile, read_shapefile},
        {"shapefile, at the .prj", "s.shp", "prj", shapefile, read_shapefile},
        {"JPEG, at the world file", "r.jpg", "jgw", jpeg, read_jpeg},
        {"JPEG, at the .aux.xml", "r.jpg", "jpg.aux.xml", jpeg, read_jpeg},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file(c.file);
        const std::string staged = dir.file("staged");
        std::filesystem::create_directory(staged);
        c.write(staged + "/" + c.file, 1);
        const std::string second = c.read(staged + "/" + c.file);
        c.write(path, 0);
        ASSERT_NE(c.read(path), second);
        const auto replace = [&] {
            for (const auto& f : std::filesystem::directory_iterator(staged))
                std::filesystem::rename(f.path(), dir.file(f.path().filename().string()));
        };
        const FileFormatError e = error_with_change(with(path, c.when), replace, [&] { c.read(path); });
        EXPECT_EQ(e.display(), kChanged);
        EXPECT_EQ(c.read(path), second);
    }
}

// A set opened while another program is between two renames of its members (one member already new,
// the others old) reads as a plausible set; the next rename, made while the set is read, then takes a
// member's name from the file read (or gives a name the set had no file under one), and the read is
// refused. A member read after the others were checked is a pipe, so that the rename comes once the
// reader is inside that member, after every check made at opening.
TEST(ChangedFile, ASetWhoseMemberIsRenamedOverWhileItIsReadIsAChangedFile) {
    const auto shapefile = [](const std::string& p, int v) {
        core::PointSet points = two_points(v);
        points.crs = "EPSG:32633";
        write_shapefile_points(p, points);
    };
    const auto shapefile_crs_later = [](const std::string& p, int v) {
        core::PointSet points = two_points(v);
        if (v) points.crs = "EPSG:32633";
        write_shapefile_points(p, points);
    };
    const auto read_shapefile = read_shapefile_text;
    const auto jpeg = [](const std::string& p, int v) {
        core::BlockGrid g;
        g.origin = {v ? 150.0 : 100.0, 200, 0};
        g.size = {10, 10, 10};
        g.count = {2, 1, 1};
        write_jpeg_file(p,
                        core::BlockModel::new_regular(
                            g, columnar::RecordBatch::from_columns({{"g", columnar::make_float64_array({10, 20})}})),
                        90);
    };
    const auto read_jpeg = [](const std::string& p) { return points_text({read_jpeg_file(p).grid().origin}); };
    struct SetCase {
        const char* name;
        const char* file;
        // The member already new when the set is opened, the one renamed while it is read, and one
        // read after the opening checks (through a pipe).
        const char* early;
        const char* late;
        const char* piped;
        std::function<void(const std::string&, int)> write;
        std::function<std::string(const std::string&)> read;
    };
    const std::vector<SetCase> cases = {
        {"shapefile", "s.shp", "dbf", "shp", "prj", shapefile, read_shapefile},
        {"shapefile, a .prj coming", "s.shp", "dbf", "prj", "cpg", shapefile_crs_later, read_shapefile},
        {"JPEG", "r.jpg", "jgw", "jpg", "jpg", jpeg, read_jpeg},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file(c.file);
        const std::string next = dir.file(std::string("next_") + c.file);
        c.write(next, 1);
        c.write(path, 0);
        const std::string old_text = c.read(path);
        // The writer's first rename is made; the member read last becomes a pipe of the same bytes.
        ASSERT_EQ(::rename(with(next, c.early).c_str(), with(path, c.early).c_str()), 0);
        const std::string piped = with(path, c.piped);
        const std::string piped_bytes = slurp(piped);
        ASSERT_EQ(::unlink(piped.c_str()), 0);
        ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
        std::thread writer([&] {
            const int fd = ::open(piped.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, piped_bytes.data(), 1), 1);
            // The reader has taken the first byte: it is inside the last member.
            int pending = 1;
            while (pending > 0) {
                ASSERT_EQ(::ioctl(fd, FIONREAD, &pending), 0);
                std::this_thread::yield();
            }
            EXPECT_EQ(::rename(with(next, c.late).c_str(), with(path, c.late).c_str()), 0);
            const auto rest = static_cast<ssize_t>(piped_bytes.size() - 1);
            EXPECT_EQ(::write(fd, piped_bytes.data() + 1, static_cast<std::size_t>(rest)), rest);
            ::close(fd);
        });
        const FileFormatError e = error_of([&] { c.read(path); });
        writer.join();
        EXPECT_EQ(e.display(), kChanged);
        if (piped != with(path, c.late)) {
            ASSERT_EQ(::unlink(piped.c_str()), 0);
            testing::write_file(piped, piped_bytes);
        }
        EXPECT_NE(c.read(path), old_text);
    }
}

// Our own writers against readers of the same set, for about a second each: every read gives one of
// the two sets written, whole, or the refusal; none mixes them.
TEST(ChangedFile, ReadersOfASetWhileItsWriterReplacesItAgainAndAgainNeverMixTwoSets) {
    const auto shapefile = write_shapefile_version;
    const auto read_shapefile = read_shapefile_text;
    const auto jpeg = write_jpeg_version;
    const auto read_jpeg = read_jpeg_text;
    struct SetCase {
        const char* name;
        const char* file;
        std::function<void(const std::string&, int)> write;
        std::function<std::string(const std::string&)> read;
    };
    const std::vector<SetCase> cases = {
        {"shapefile", "s.shp", shapefile, read_shapefile},
        {"JPEG", "r.jpg", jpeg, read_jpeg},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file(c.file);
        c.write(path, 1);
        const std::string second = c.read(path);
        c.write(path, 0);
        const std::string first = c.read(path);
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (int v = 1; !done; v = 1 - v) c.write(path, v);
        });
        int whole = 0, refused = 0, mixed = 0;
        std::vector<std::string> other;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            try {
                const std::string text = c.read(path);
                ++(text == first || text == second ? whole : mixed);
            } catch (const FileFormatError& e) {
                if (e.display() == kChanged)
                    ++refused;
                else
                    other.push_back(e.display());
            }
        }
        done = true;
        writer.join();
        EXPECT_EQ(mixed, 0) << whole << " whole, " << refused << " refused";
        EXPECT_TRUE(other.empty()) << other.front();
        EXPECT_GT(whole, 0);
    }
}

// A member of a set keeps the file it opened, and tells when its name has gone to another; one that
// could not be opened fails where it is read.
TEST(ChangedFile, ASetMemberHoldsTheFileItOpened) {
    TempDir dir;
    const std::string path = dir.write("a", "first");
    SetMember member(path);
    member.check_named();
    dir.write("b", "second!");
    ASSERT_EQ(::rename(dir.file("b").c_str(), path.c_str()), 0);
    EXPECT_EQ(error_of([&] { member.check_named(); }).display(), kChanged);
    EXPECT_EQ(member.file().read_all(), "first");
    SetMember missing(dir.file("none"));
    EXPECT_TRUE(missing.present());
    missing.check_named();
    EXPECT_EQ(error_of([&] { missing.file(); }).kind(), FileFormatError::Kind::Io);
    EXPECT_FALSE(SetMember().present());
}

// The file itself: its size and time at opening are what every way of reading it is held to; a pipe
// and a file with no size at opening have none, and read as before.
TEST(ChangedFile, TheSizeAndTimeAtOpeningAreCompared) {
    TempDir dir;
    const std::string path = dir.write("f", "abcdef");
    {
        InputFile file(path);
        rewrite_in_place(path, "uvwxyz");
        EXPECT_FALSE(file.unchanged());
        EXPECT_EQ(error_of([&] { file.read_all(); }).display(), kChanged);
        char buffer[6];
        file.read_at(0, buffer, 6);
        EXPECT_EQ(std::string(buffer, 6), "uvwxyz");
        EXPECT_EQ(error_of([&] { file.check_unchanged(); }).display(), kChanged);
    }
    {
        // Grown, with its time as it was.
        InputFile file(path);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        testing::write_file(path, "uvwxyz!");
        const std::timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        EXPECT_EQ(error_of([&] { file.read_all(); }).display(), kChanged);
    }
    {
        // Replaced under its name: the file opened is still the one read, unchanged.
        InputFile file(path);
        dir.write("g", "other");
        ASSERT_EQ(::rename(dir.file("g").c_str(), path.c_str()), 0);
        EXPECT_TRUE(file.unchanged());
        EXPECT_EQ(file.read_all(), "uvwxyz!");
    }
    {
        // Empty when opened: no size to hold it to.
        const std::string empty = dir.write("e", "");
        InputFile file(empty);
        testing::write_file(empty, "late");
        EXPECT_EQ(file.read_all(), "late");
    }
    const std::string fifo = dir.file("p");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << "abc"; });
    InputFile pipe(fifo);
    EXPECT_EQ(pipe.read_all(), "abc");
    EXPECT_TRUE(pipe.unchanged());
    writer.join();
}

}  // namespace
}  // namespace orvanta::io
