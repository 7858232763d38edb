/*
 * Converts between GeoPackage geometry blobs and plain vertex lists. Decoding checks the header,
 * finds the start of the WKB body from the envelope code and walks the body with a Reader, whose
 * position the helpers share and advance, so fields must be read in exactly the order they are
 * stored. Multi-geometries are flattened into one list of parts. Encoding appends to a string: the
 * header first, with an envelope when there are two or more vertices, then a little-endian body
 * with z. Bad input and oversized counts end in geopackage_fail, which throws.
 */
#include "orvanta/io/gis/geopackage.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "orvanta/io/error.hpp"
#include "orvanta/io/gis/polygons.hpp"

namespace orvanta::io {

using core::Vec3;

namespace {

// Marked noreturn so that the default branch of read_wkb_geometry may end without returning a
// value.
[[noreturn]] void geopackage_fail(std::string text) { throw FileFormatError::geopackage(std::move(text)); }

// A cursor over bytes it does not own, so the blob must outlive it. `at` must not exceed the size
// of `d`: raw subtracts the two as unsigned numbers. Reads check the remaining length first and
// advance afterwards, which keeps this true once the start is valid.
struct Reader {
    std::string_view d;
    std::size_t at = 0;

    std::uint8_t byte() {
        if (at >= d.size()) geopackage_fail("geometry is truncated");
        return static_cast<std::uint8_t>(d[at++]);
    }
    // Reads n bytes, at most 8, as an unsigned number. Bytes are taken from the most significant
    // down, so little-endian data is walked backwards: 02 00 00 00 gives 2 when little and
    // 0x02000000 when big.
    std::uint64_t raw(int n, bool little) {
        if (d.size() - at < static_cast<std::size_t>(n)) geopackage_fail("geometry is truncated");
        std::uint64_t v = 0;
        for (int k = 0; k < n; ++k) {
            const auto b = static_cast<std::uint64_t>(static_cast<unsigned char>(d[at + static_cast<std::size_t>(little ? n - 1 - k : k)]));
            v = (v << 8) | b;
        }
        at += static_cast<std::size_t>(n);
        return v;
    }
    std::uint32_t u32(bool little) { return static_cast<std::uint32_t>(raw(4, little)); }
    double f64(bool little) { return std::bit_cast<double>(raw(8, little)); }
};

// `code` is the type as stored, kept for error messages; `kind` is the type without its Z and M
// markers.
struct WkbType {
    std::uint32_t code;
    std::uint32_t kind;
    bool z, m;
};

// Accepts both ways of marking Z and M: the two top bits, or an added 1000 for Z, 2000 for M and
// 3000 for both. So 3006 gives kind 6 with z and m, and 0x80000003 gives kind 3 with z.
WkbType wkb_type(std::uint32_t t) {
    const std::uint32_t c = t & 0x0FFFFFFFu;
    WkbType w{t, c % 1000, (t & 0x80000000u) || (c >= 1000 && c < 2000) || (c >= 3000 && c < 4000),
              (t & 0x40000000u) || c >= 2000};
    return w;
}

Vec3 coordinate(Reader& r, bool little, const WkbType& w) {
    // Elements of a braced list are evaluated left to right, so x is read before y; as arguments
    // of an ordinary call their order would be open.
    Vec3 v{r.f64(little), r.f64(little), 0.0};
    if (w.z) v[2] = r.f64(little);
    // M is not kept, but its 8 bytes must be consumed or the next coordinate would start in the
    // wrong place.
    if (w.m) (void)r.f64(little);
    return v;
}

std::vector<Vec3> coordinates(Reader& r, bool little, const WkbType& w) {
    const std::uint32_t n = r.u32(little);
    std::vector<Vec3> out;
    // Room grows as coordinates arrive: a count larger than the data ends in truncation.
    for (std::uint32_t k = 0; k < n; ++k) out.push_back(coordinate(r, little, w));
    return out;
}

// One geometry; `expected` is the kind a multi-geometry's member must have (0: any). The member's type
// is checked before its body is read, so nested collections never recurse.
std::uint32_t read_wkb_geometry(Reader& r, std::vector<GeometryPart>& parts, std::uint32_t expected) {
    // Each geometry states its own byte order, so a member may differ from the geometry that holds
    // it.
    const std::uint8_t order = r.byte();
    if (order > 1) geopackage_fail("invalid WKB byte order");
    const bool little = order == 1;
    const WkbType w = wkb_type(r.u32(little));
    if (expected && w.kind != expected) geopackage_fail("multi-geometry member of the wrong type");
    switch (w.kind) {
        case 1: {
            const Vec3 p = coordinate(r, little, w);
            // A point with NaN for both x and y is WKB's empty point. It adds no part, yet its
            // kind is still reported.
            if (!(std::isnan(p[0]) && std::isnan(p[1]))) parts.push_back({{p}, false});
            return 1;
        }
        case 2: parts.push_back({coordinates(r, little, w), false}); return 2;
        case 3: {
            const std::uint32_t rings = r.u32(little);
            for (std::uint32_t k = 0; k < rings; ++k) {
                std::vector<Vec3> ring = coordinates(r, little, w);
                // Closed parts are stored without the repeated last position. The comparison
                // includes z, so ends that differ in height both stay, and a ring of one position
                // is left alone.
                if (ring.size() >= 2 && ring.front() == ring.back()) ring.pop_back();
                parts.push_back({std::move(ring), true});
            }
            return 3;
        }
        case 4: case 5: case 6: {
            const std::uint32_t members = r.u32(little);
            // Kinds 4, 5 and 6 hold members of kinds 1, 2 and 3, hence the subtraction. As a
            // member can thus not be a multi-geometry, the recursion goes one level deep.
            for (std::uint32_t k = 0; k < members; ++k) read_wkb_geometry(r, parts, w.kind - 3);
            return w.kind;
        }
        default:
            geopackage_fail("WKB geometry type " + std::to_string(w.code) + " is not supported");
    }
}

// Writes the low byte first whatever the platform's order: 1001 (0x3E9) becomes E9 03 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
void put_count(std::string& out, std::size_t n) {
    if (n > 0xFFFFFFFFull) geopackage_fail("too many entries for a WKB count");
    put_u32(out, static_cast<std::uint32_t>(n));
}
void put_f64(std::string& out, double d) {
    const auto v = std::bit_cast<std::uint64_t>(d);
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
void put_vertex(std::string& out, const Vec3& p) {
    put_f64(out, p[0]);
    put_f64(out, p[1]);
    put_f64(out, p[2]);
}

// `each` is handed a visitor and must pass it every vertex; it is called just when n_vertices is 2
// or more. Flag 0x01 means little-endian without envelope, and 0x05 adds envelope code 2, x, y and
// z ranges, making the header 8 + 48 = 56 bytes.
template <class Each>
std::string header(std::int32_t srs_id, std::size_t n_vertices, Each&& each) {
    std::string out = "GP";
    out += '\0';
    out += static_cast<char>(n_vertices < 2 ? 0x01 : 0x05);
    put_u32(out, static_cast<std::uint32_t>(srs_id));
    if (n_vertices < 2) return out;
    // NaN stands for "no value yet", so the first real number on an axis sets both ends. An axis
    // holding nothing but NaN keeps NaN in the envelope.
    double lo[3] = {NAN, NAN, NAN}, hi[3] = {NAN, NAN, NAN};
    each([&](const Vec3& v) {
        for (int a = 0; a < 3; ++a) {
            if (std::isnan(v[a])) continue;
            if (std::isnan(lo[a]) || v[a] < lo[a]) lo[a] = v[a];
            if (std::isnan(hi[a]) || v[a] > hi[a]) hi[a] = v[a];
        }
    });
    for (int a = 0; a < 3; ++a) {
        put_f64(out, lo[a]);
        put_f64(out, hi[a]);
    }
    return out;
}

}  // namespace

DecodedGeometry decode_geopackage_geometry(std::string_view blob) {
    // The length check comes first, as it also covers the flags byte read below.
    if (blob.size() < 8 || blob[0] != 'G' || blob[1] != 'P') geopackage_fail("not a GeoPackage geometry");
    const auto flags = static_cast<unsigned char>(blob[3]);
    if (flags & 0x20) geopackage_fail("extended geometry types are not supported");
    const unsigned code = (flags >> 1) & 7;
    if (code > 4) geopackage_fail("invalid envelope code");
    // Where the WKB begins for envelope codes 0 to 4: the 8 fixed bytes plus 0, 32, 48, 48 or 64
    // bytes of envelope. The envelope itself is skipped unread.
    static constexpr std::size_t kStart[5] = {8, 40, 56, 56, 72};
    Reader r{blob, kStart[code]};
    // Must come before the first read, since Reader relies on its position lying within the blob.
    if (r.at > blob.size()) geopackage_fail("geometry is truncated");
    DecodedGeometry g;
    g.kind = read_wkb_geometry(r, g.parts, 0);
    return g;
}

std::string encode_point_blob(const Vec3& p, std::int32_t srs_id) {
    // A single vertex gets no envelope, so the callback is not called and can be empty.
    std::string out = header(srs_id, 1, [](auto&&) {});
    out += '\x01';
    put_u32(out, 1001);
    put_vertex(out, p);
    return out;
}

std::vector<std::string> encode_geopackage_blobs(std::span<const Vec3> points, std::int32_t srs_id) {
    std::vector<std::string> out;
    out.reserve(points.size());
    for (const Vec3& p : points) out.push_back(encode_point_blob(p, srs_id));
    return out;
}

std::string encode_feature_geometry_blob(std::span<const std::span<const Vec3>> parts, bool polygons,
                                         std::int32_t srs_id) {
    // Vertices are counted over all parts first, because the total decides whether the header
    // carries an envelope.
    std::size_t n = 0;
    for (const auto& p : parts) n += p.size();
    std::string out = header(srs_id, n, [&](auto&& f) {
        for (const auto& p : parts)
            for (const Vec3& v : p) f(v);
    });
    out += '\x01';
    // Even a single open part is written as a multi-geometry, with its own byte order and type in
    // front of it.
    if (!polygons) {
        put_u32(out, 1005);
        put_count(out, parts.size());
        for (const auto& p : parts) {
            out += '\x01';
            put_u32(out, 1002);
            put_count(out, p.size());
            for (const Vec3& v : p) put_vertex(out, v);
        }
        return out;
    }
    // The rings come back already closed, a ring of 4 vertices having 5 positions, so they are
    // written as they are.
    const std::vector<Polygon> grouped = assemble_polygons(parts);
    put_u32(out, 1006);
    put_count(out, grouped.size());
    for (const Polygon& polygon : grouped) {
        out += '\x01';
        put_u32(out, 1003);
        put_count(out, polygon.size());
        for (const auto& ring : polygon) {
            put_count(out, ring.size());
            for (const Vec3& v : ring) put_vertex(out, v);
        }
    }
    return out;
}

}  // namespace orvanta::io
