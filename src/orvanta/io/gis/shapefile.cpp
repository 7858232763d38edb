#include "orvanta/io/gis/shapefile.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "orvanta/base/system_memory.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/text.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/file_points.hpp"
#include "orvanta/io/forward_bytes.hpp"
#include "orvanta/io/gis/dbase.hpp"
#include "orvanta/io/gis/polygons.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {

using core::Vec3;

namespace {

[[noreturn]] void shapefile_fail(std::string text) { throw FileFormatError::shapefile(std::move(text)); }

// The path with the extension of its file name replaced (appended when it has none).
std::string companion(const std::string& path, const char* ext) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    const std::string stem = dot != std::string::npos && dot > name ? path.substr(0, dot) : path;
    return stem + "." + ext;
}

// Bounds-checked little- and big-endian reads inside one span of bytes.
struct Bytes {
    std::string_view d;
    void need(std::size_t at, std::size_t n) const {
        if (at > d.size() || n > d.size() - at) shapefile_fail("file is truncated");
    }
    std::int32_t le32(std::size_t at) const {
        need(at, 4);
        std::uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(k)]);
        return static_cast<std::int32_t>(v);
    }
    std::int32_t be32(std::size_t at) const {
        need(at, 4);
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(k)]);
        return static_cast<std::int32_t>(v);
    }
    double f64(std::size_t at) const {
        need(at, 8);
        std::uint64_t v = 0;
        for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(k)]);
        return std::bit_cast<double>(v);
    }
};

std::uint64_t count(std::int32_t v) {
    if (v < 0) shapefile_fail("negative length");
    return static_cast<std::uint64_t>(v);
}

// A little-endian double at `p`, whose bounds the caller checked.
double f64_at(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return std::bit_cast<double>(v);
}

// The shapes of a .shp, read record by record straight into the columns of what the file becomes:
// polylines (each part a run of `vertices`) or points (each with the record it came from).
struct ShapeColumns {
    bool lines = false;
    bool polygons = false;
    std::uint64_t records = 0;
    std::vector<Vec3> vertices;
    std::vector<std::uint32_t> part_offsets{0}, feature_offsets{0};
    std::vector<bool> closed;
    std::vector<std::int64_t> rows;
    // More vertices than the offsets can address: reported once the attributes have been read.
    bool too_many = false;
    std::vector<std::uint64_t> starts;

    // The points of one part, from the bounds-checked arrays `xy` and `z` (none: z = 0).
    void add_part(const char* xy, const char* z, std::uint64_t first, std::uint64_t end) {
        const std::size_t before = vertices.size();
        for (std::uint64_t k = first; k < end; ++k)
            vertices.push_back({f64_at(xy + 16 * k), f64_at(xy + 16 * k + 8), z ? f64_at(z + 8 * k) : 0.0});
        if (!lines) {
            rows.insert(rows.end(), vertices.size() - before, static_cast<std::int64_t>(records));
            return;
        }
        // A polygon ring repeats its first point at its end; the closed part holds it once.
        if (polygons && vertices.size() - before >= 2 && vertices[before] == vertices.back()) vertices.pop_back();
        if (vertices.size() > 0xFFFFFFFFull || too_many) {
            too_many = true;
            vertices.resize(before);
        }
        part_offsets.push_back(static_cast<std::uint32_t>(vertices.size()));
        closed.push_back(polygons);
    }

    void add_record(std::string_view content) {
        const Bytes b{content};
        const std::int32_t type = b.le32(0);
        switch (type) {
            case 0: break;
            case 1: case 21: b.need(4, 16); add_part(content.data() + 4, nullptr, 0, 1); break;
            case 11: b.need(4, 24); add_part(content.data() + 4, content.data() + 20, 0, 1); break;
            case 3: case 5: case 13: case 15: case 23: case 25: {
                const std::uint64_t parts = count(b.le32(36));
                const std::uint64_t points = count(b.le32(40));
                const std::uint64_t xy = 44 + 4 * parts;
                // Both arrays must lie in the content before anything is sized by the counts.
                b.need(xy, 16 * points);
                const bool z = type == 13 || type == 15;
                const std::uint64_t zs = xy + 16 * points + 16;
                if (z) b.need(zs, 8 * points);
                starts.clear();
                for (std::uint64_t j = 0; j < parts; ++j) starts.push_back(count(b.le32(44 + 4 * j)));
                starts.push_back(points);
                for (std::uint64_t j = 0; j < parts; ++j) {
                    if (starts[j + 1] < starts[j] || starts[j + 1] > points)
                        shapefile_fail("part offsets outside the points");
                    add_part(content.data() + xy, z ? content.data() + zs : nullptr, starts[j], starts[j + 1]);
                }
                break;
            }
            case 8: case 18: case 28: {
                const std::uint64_t points = count(b.le32(36));
                b.need(40, 16 * points);
                const bool z = type == 18;
                const std::uint64_t zs = 40 + 16 * points + 16;
                if (z) b.need(zs, 8 * points);
                add_part(content.data() + 40, z ? content.data() + zs : nullptr, 0, points);
                break;
            }
            case 31:
                shapefile_fail("MultiPatch shapes are not supported");
            default:
                shapefile_fail("shape type " + std::to_string(type) + " is not supported");
        }
        if (lines) feature_offsets.push_back(static_cast<std::uint32_t>(part_offsets.size() - 1));
        ++records;
    }
};

// The records of a .shp, read front to back a block at a time.
ShapeColumns read_shapes(InputFile& shp_file) {
    ForwardBytes shp(shp_file);
    const Bytes b{shp.get(0, 100)};
    if (b.d.size() < 4) shapefile_fail("file is truncated");
    if (b.be32(0) != 9994) shapefile_fail("not a shapefile");
    const std::int32_t file_type = b.le32(32);
    ShapeColumns shapes;
    shapes.lines = file_type == 3 || file_type == 5 || file_type == 13 || file_type == 15 || file_type == 23 ||
                   file_type == 25;
    shapes.polygons = file_type == 5 || file_type == 15 || file_type == 25;
    // Every vertex takes at least 16 bytes of the file: room for as many as it could hold, of which
    // only the pages written are ever resident, lets the columns grow in place. The room is held to
    // what the process may take, since a memory limit counts reserved room as used.
    std::uint64_t most = shp.size() > 100 ? (shp.size() - 100) / 16 : 0;
    if (const auto free = system_available_memory())
        most = std::min<std::uint64_t>(most, *free / (sizeof(Vec3) + (shapes.lines ? 0 : sizeof(std::int64_t))));
    shapes.vertices.reserve(most);
    if (!shapes.lines) shapes.rows.reserve(most);
    for (std::uint64_t at = 100; !shp.get(at, 1).empty();) {
        const Bytes h{shp.get(at, 8)};
        const std::uint64_t words = count(h.be32(4));
        const std::string_view content = shp.get(at + 8, 2 * words);
        if (content.size() < 2 * words) shapefile_fail("file is truncated");
        shapes.add_record(content);
        at += 8 + 2 * words;
    }
    return shapes;
}

// The iconv name of the code page a .cpg declares: a bare number is a Windows code page or, from
// 8859, an ISO 8859 part; "ANSI 1252" and "8859_1" are written too. Empty for UTF-8.
std::string cpg_code_page(std::string_view text) {
    std::string name;
    for (char c : core::text::trim(text)) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    const auto digits = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (name == "UTF-8" || name == "UTF8" || name == "65001") return {};
    for (const char* prefix : {"ANSI ", "ANSI_", "ANSI"})
        if (name.starts_with(prefix) && digits(std::string_view(name).substr(std::strlen(prefix))))
            return "CP" + name.substr(std::strlen(prefix));
    if (name.size() > 5 && name.starts_with("8859") && (name[4] == '_' || name[4] == '-') &&
        digits(std::string_view(name).substr(5)))
        return "ISO-8859-" + name.substr(5);
    if (digits(name))
        return name.starts_with("8859") && name.size() > 4 ? "ISO-8859-" + name.substr(4) : "CP" + name;
    return name;
}

// The members of a set being read, all opened before any is read and held open until the whole set
// is read: a member that changed meanwhile, even one read before another, makes a set that is neither
// the old one nor the new.
struct SetFiles {
    // Held while the members are opened, and no longer.
    FolderLock opening;
    SetMember shp, cpg, dbf, prj;

    explicit SetFiles(const std::string& path)
        : opening(std::array{companion(path, "shp"), companion(path, "cpg"), companion(path, "dbf"),
                             companion(path, "prj")},
                  false),
          shp(companion(path, "shp")), cpg(optional_member(path, "cpg")),
          dbf(companion(path, "dbf")), prj(optional_member(path, "prj")) {
        opening.release();
        for (SetMember* m : {&shp, &cpg, &dbf, &prj}) m->open_rest();
    }

    // The member with `extension`, when the set has one.
    static SetMember optional_member(const std::string& path, const char* extension) {
        std::string member = companion(path, extension);
        std::error_code ec;
        if (!std::filesystem::exists(member, ec)) return SetMember::absent(std::move(member));
        return SetMember(std::move(member));
    }
    // A set replaced while its members were being opened, or while they were read, holds members of
    // both: checked once all are open and again once all are read.
    void check_named() const {
        for (const SetMember* m : {&shp, &cpg, &dbf, &prj}) m->check_named();
    }
    void check_unchanged() const { check_named(); }
};

// ---- writing ----

void put_be32(std::string& out, std::uint32_t v) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
void shapefile_put_le32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
void shapefile_put_f64(std::string& out, double d) {
    const auto v = std::bit_cast<std::uint64_t>(d);
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
// Xmin, Ymin, Zmin, Xmax, Ymax, Zmax; a NaN never replaces a number found; empty gives zeros.
std::array<double, 6> points_bounding_box(std::span<const Vec3> points) {
    if (points.empty()) return {0, 0, 0, 0, 0, 0};
    std::array<double, 6> b{};
    for (int a = 0; a < 3; ++a) {
        b[a] = points[0][a];
        b[a + 3] = points[0][a];
    }
    for (const Vec3& p : points)
        for (int a = 0; a < 3; ++a) {
            if (p[a] < b[a] || std::isnan(b[a])) b[a] = p[a];
            if (p[a] > b[a + 3] || std::isnan(b[a + 3])) b[a + 3] = p[a];
        }
    return b;
}

struct Files {
    std::string shp = std::string(100, '\0'), shx = std::string(100, '\0');
    std::uint32_t records = 0;

    void add(const std::string& content) {
        if (shp.size() >= (std::uint64_t{1} << 32) || content.size() > 0xFFFFFFFFull)
            shapefile_fail("too large for a shapefile");
        const auto words = static_cast<std::uint32_t>(content.size() / 2);
        put_be32(shx, static_cast<std::uint32_t>(shp.size() / 2));
        put_be32(shx, words);
        put_be32(shp, ++records);
        put_be32(shp, words);
        shp += content;
    }

    void finish(std::int32_t type, std::span<const Vec3> all) {
        const auto box = points_bounding_box(all);
        for (std::string* f : {&shp, &shx}) {
            if (f->size() >= (std::uint64_t{1} << 32)) shapefile_fail("too large for a shapefile");
            std::string h;
            put_be32(h, 9994);
            h.append(20, '\0');
            put_be32(h, static_cast<std::uint32_t>(f->size() / 2));
            shapefile_put_le32(h, 1000);
            shapefile_put_le32(h, static_cast<std::uint32_t>(type));
            for (double v : {box[0], box[1], box[3], box[4], box[2], box[5], 0.0, 0.0})
                shapefile_put_f64(h, v);
            f->replace(0, 100, h);
        }
    }
};

// A system the package knows goes out as the ESRI WKT that GIS tools read; any other text as held.
std::string prj_text(const std::string& crs) {
    try {
        return core::esri_wkt(core::parse_crs(crs));
    } catch (const core::CoreError&) {
        return crs;
    }
}

OutputFile written(const std::string& path, std::string_view bytes) {
    OutputFile out(path, 0);
    out.write(bytes);
    return out;
}

// The parts go in as one set, the .shp last: a failure anywhere leaves the old set whole.
void write_files(const std::string& path, const Files& f, const std::string& dbf, const std::optional<std::string>& crs) {
    OutputFile shp = written(companion(path, "shp"), f.shp);
    OutputFile shx = written(companion(path, "shx"), f.shx);
    OutputFile dbf_file = written(companion(path, "dbf"), dbf);
    OutputFile cpg = written(companion(path, "cpg"), "UTF-8");
    const std::string prj_path = companion(path, "prj");
    std::vector<std::string> removed;
    OutputFile prj;
    if (crs) {
        prj = written(prj_path, prj_text(*crs));
    } else {
        removed.push_back(prj_path);
    }
    OutputFile* const set[] = {&shx, &dbf_file, &cpg, &prj, &shp};
    commit_together(set, removed);
}

std::variant<core::PointSet, core::Polylines> read_set(SetFiles& set, const MissingValues& nodata) {
    set.check_named();
    ShapeColumns shapes = read_shapes(set.shp.file());
    // The code page of the set's .cpg; none (UTF-8) when there is no such file.
    const std::string code_page = set.cpg.present() ? cpg_code_page(set.cpg.file().read_all(256)) : std::string();
    columnar::RecordBatch table = read_dbase_file(set.dbf.file(), nodata, code_page);
    if (static_cast<std::uint64_t>(table.num_rows()) != shapes.records)
        shapefile_fail(std::to_string(shapes.records) + " shapes but " + std::to_string(table.num_rows()) +
                       " attribute rows");
    std::optional<std::string> crs;
    {
        if (set.prj.present()) {
            const std::string prj = set.prj.file().read_all();
            if (!valid_utf8(prj)) throw FileFormatError::io_text("stream did not contain valid UTF-8");
            const std::string_view t = core::text::trim(prj);
            // A WKT of a system the package knows reads as its code; any other text stays as written.
            if (const auto code = core::wkt_epsg_code(t)) crs = "EPSG:" + std::to_string(*code);
            else if (!t.empty()) crs = std::string(t);
        }
    }
    try {
        if (shapes.lines) {
            if (shapes.too_many) shapefile_fail("too many points");
            core::Polylines out = core::Polylines::make(std::move(shapes.vertices), std::move(shapes.part_offsets),
                                                        std::move(shapes.feature_offsets), std::move(shapes.closed),
                                                        std::move(table));
            out.crs = crs;
            return out;
        }
        std::vector<Vec3>& points = shapes.vertices;
        const std::vector<std::int64_t>& rows = shapes.rows;
        columnar::RecordBatch point_rows =
            table.num_columns() == 0 ? columnar::RecordBatch::make(std::make_shared<const columnar::Schema>(), {},
                                                                   static_cast<std::int64_t>(rows.size()))
                                     : columnar::take(table, std::span<const std::int64_t>(rows));
        core::PointSet out = point_set_from_file(std::move(points), std::move(point_rows));
        out.crs = crs;
        return out;
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
}

}  // namespace

std::variant<core::PointSet, core::Polylines> read_shapefile_file(const std::string& path, const MissingValues& nodata) {
    SetFiles set(path);
    return read_unchanged(set, [&] { return read_set(set, nodata); });
}

void write_shapefile_points(const std::string& path, const core::PointSet& points) {
    check_finite_coordinates(points.coords(), FileFormatError::Kind::Shapefile);
    const std::string dbf = write_dbase_table(points.attributes());
    Files f;
    for (const Vec3& p : points.coords()) {
        std::string c;
        shapefile_put_le32(c, 11);
        for (double v : {p[0], p[1], p[2], 0.0}) shapefile_put_f64(c, v);
        f.add(c);
    }
    f.finish(11, points.coords());
    write_files(path, f, dbf, points.crs);
}

void write_shapefile_polylines(const std::string& path, const core::Polylines& lines) {
    check_finite_coordinates(lines.vertices(), FileFormatError::Kind::Shapefile);
    std::size_t n_closed = 0;
    for (bool c : lines.closed()) n_closed += c ? 1 : 0;
    if (n_closed != 0 && n_closed != lines.closed().size())
        shapefile_fail("parts mix open and closed; split by `closed`");
    const bool polygons = n_closed != 0;
    const std::string dbf = write_dbase_table(lines.attributes());
    Files f;
    for (std::size_t feature = 0; feature < lines.feature_count(); ++feature) {
        const std::uint32_t first = lines.feature_offsets()[feature], end = lines.feature_offsets()[feature + 1];
        if (first == end) {
            std::string c;
            shapefile_put_le32(c, 0);
            f.add(c);
            continue;
        }
        const auto parts = core::collect_part_vertices(lines, first, end);
        std::vector<std::vector<Vec3>> rings;
        if (polygons) {
            const std::vector<std::uint64_t> depth = ring_depths(parts);
            for (std::size_t i = 0; i < parts.size(); ++i) {
                std::vector<Vec3> ring(parts[i].begin(), parts[i].end());
                const bool hole = depth[i] % 2 == 1;
                if (hole != (twice_signed_area(parts[i]) > 0) && ring.size() >= 2) std::reverse(ring.begin(), ring.end());
                ring.push_back(ring.front());
                rings.push_back(std::move(ring));
            }
        } else {
            for (const auto& p : parts) rings.emplace_back(p.begin(), p.end());
        }
        std::vector<Vec3> all;
        for (const auto& r : rings) all.insert(all.end(), r.begin(), r.end());
        const auto box = points_bounding_box(all);
        std::string c;
        shapefile_put_le32(c, polygons ? 15 : 13);
        for (double v : {box[0], box[1], box[3], box[4]}) shapefile_put_f64(c, v);
        shapefile_put_le32(c, static_cast<std::uint32_t>(rings.size()));
        shapefile_put_le32(c, static_cast<std::uint32_t>(all.size()));
        std::uint32_t start = 0;
        for (const auto& r : rings) {
            shapefile_put_le32(c, start);
            start += static_cast<std::uint32_t>(r.size());
        }
        for (const Vec3& p : all) {
            shapefile_put_f64(c, p[0]);
            shapefile_put_f64(c, p[1]);
        }
        shapefile_put_f64(c, box[2]);
        shapefile_put_f64(c, box[5]);
        for (const Vec3& p : all) shapefile_put_f64(c, p[2]);
        shapefile_put_f64(c, 0.0);
        shapefile_put_f64(c, 0.0);
        for (std::size_t k = 0; k < all.size(); ++k) shapefile_put_f64(c, 0.0);
        f.add(c);
    }
    f.finish(polygons ? 15 : 13, lines.vertices());
    write_files(path, f, dbf, lines.crs);
}

}  // namespace orvanta::io
