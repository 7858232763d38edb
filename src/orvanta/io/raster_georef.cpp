/*
 * Converts between a model grid and the ways raster files state their position, band names and
 * CRS: axis steps with a corner, world files, aux.xml and GDAL metadata texts, and GeoTIFF key
 * directories. The model counts rows upwards from its origin while a raster is written from the
 * last row down, so the geometry functions move between the origin and the far end of the rows.
 * Writers and readers come in pairs that must stay in step, in escaping, key numbers and units.
 * The functions share no state, and most readers answer malformed input with nullopt or a default.
 */
#include "orvanta/io/raster_georef.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "orvanta/base/number_text.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file_points.hpp"
#include "orvanta/io/missing_values.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {
namespace {

constexpr double kDegrees = 57.29577951308232;
constexpr double kRadians = 0.017453292519943295;

// Goes through the text once and does not look again at what it has inserted, so a replacement may
// contain `from`. `from` must not be empty, or pos would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t k = s.find(from, pos);
        if (k == std::string::npos) break;
        out.append(s, pos, k - pos);
        out += to;
        pos = k + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

// The ampersand goes first; replaced later, it would turn the "&lt;" just written into "&amp;lt;".
std::string escape(std::string_view text, bool quotes) {
    std::string s(text);
    replace_all(s, "&", "&amp;");
    replace_all(s, "<", "&lt;");
    replace_all(s, ">", "&gt;");
    if (quotes) replace_all(s, "\"", "&quot;");
    return s;
}

// Takes one optional plus sign and one to five digits, leading zeros included, so the sum stays
// below 100000 and cannot overflow. On failure `code` may already have been changed.
bool parse_u16_code(std::string_view s, std::uint32_t& code) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 5) return false;
    code = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        code = code * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return code <= 65535;
}

}  // namespace

std::optional<RasterGeometry> raster_geometry_from_axes(const Xy& c, const Xy& r, const Xy& p, std::uint64_t height) {
    RasterGeometry g;
    g.pixel_width = std::hypot(c[0], c[1]);
    g.pixel_height = std::hypot(r[0], r[1]);
    // The sine of the angle from the column step to the row step: -1 when rows run clockwise of
    // columns, as in an image stored top row first, and 1 when they run the other way.
    const double s = (c[0] * r[1] - c[1] * r[0]) / (g.pixel_width * g.pixel_height);
    const auto n = static_cast<double>(height);
    if (s < -0.999999999) {
        g.top_down = true;
        // The origin is at the far end of the rows. With column step (10, 0), row step (0, -10),
        // corner (500, 900) and 20 rows it is (500, 700).
        g.origin_x = p[0] + n * r[0];
        g.origin_y = p[1] + n * r[1];
    } else if (s > 0.999999999) {
        g.origin_x = p[0];
        g.origin_y = p[1];
    } else {
        return std::nullopt;  // NaN lands here too
    }
    // The azimuth turns clockwise from the x axis, the inverse of raster_axes_of_grid: a column
    // step of (0, -1) gives 90, and (0, 1) gives -90, raised to 270.
    double a = std::fmod(std::atan2(-c[1] / g.pixel_width, c[0] / g.pixel_width) * kDegrees, 360.0);
    if (a < 0) a += 360.0;
    g.azimuth = a;
    return g;
}

Xy raster_corner_from_tiepoint(const Xy& raster_tie, const Xy& world_tie, const Xy& c, const Xy& r,
                               bool pixel_is_point) {
    // A point raster ties the centre of a pixel, half a pixel away from the corner wanted here.
    // With tie (0, 0) at (105, 95) and steps (10, 0) and (0, -10), the corner is (100, 100).
    const double off = pixel_is_point ? 0.5 : 0.0;
    const double i = raster_tie[0] + off, j = raster_tie[1] + off;
    return {world_tie[0] - c[0] * i - r[0] * j, world_tie[1] - c[1] * i - r[1] * j};
}

// Only the first rotation angle is used. The corner is the origin moved along the full height h,
// and the row step points back towards the origin, so raster_geometry_from_axes recovers the same
// origin, up to rounding.
RasterAxes raster_axes_of_grid(const core::BlockGrid& grid) {
    const double t = grid.rotation[0] * kRadians;
    const double st = std::sin(t), ct = std::cos(t);
    const double dx = grid.size[0], dy = grid.size[1];
    const double h = static_cast<double>(grid.count[1]) * dy;
    return {{dx * ct, -(dx * st)}, {-dy * st, -dy * ct}, {grid.origin[0] + h * st, grid.origin[1] + h * ct}};
}

void check_finite_grid_corners(const core::BlockGrid& grid, FileFormatError::Kind kind) {
    const core::Mat3 r = grid.rotation_matrix();
    std::array<core::Vec3, 8> corners;
    for (int c = 0; c < 8; ++c) {
        core::Vec3 local;
        // Bit a of c chooses the near or far side along axis a: corner 5, binary 101, is far along
        // axes 0 and 2 and near along axis 1.
        for (int a = 0; a < 3; ++a)
            local[a] = (c >> a) & 1 ? static_cast<double>(grid.count[a]) * grid.size[a] : 0.0;
        for (int a = 0; a < 3; ++a)
            corners[c][a] = grid.origin[a] + (r[3 * a] * local[0] + r[3 * a + 1] * local[1] + r[3 * a + 2] * local[2]);
    }
    check_finite_coordinates(corners, kind);
}

// The last two numbers locate the centre of the first pixel, not its corner: half a column step
// and half a row step are added. A corner at (500, 900) with steps (10, 0) and (0, -10) gives 505
// and 895.
std::array<double, 6> world_file_numbers(const core::BlockGrid& grid) {
    const auto ax = raster_axes_of_grid(grid);
    const double a = ax.column_step[0], d = ax.column_step[1], b = ax.row_step[0], e = ax.row_step[1];
    return {a, d, b, e, ax.corner[0] + (a + b) / 2, ax.corner[1] + (d + e) / 2};
}

std::string positional_number(double v) { return plain_number(v); }

std::string world_file_text(const std::array<double, 6>& numbers) {
    std::string out;
    for (double v : numbers) out += positional_number(v) + "\n";
    return out;
}

std::optional<std::array<double, 6>> parse_world_file(std::string_view text) {
    std::vector<std::string_view> words;
    split_space(text, words, 7);
    if (words.size() != 6) return std::nullopt;
    std::array<double, 6> out{};
    for (std::size_t i = 0; i < 6; ++i)
        if (!parse_float_text(words[i], out[i])) return std::nullopt;
    return out;
}

std::string aux_xml_path(const std::string& raster_path) { return raster_path + ".aux.xml"; }

std::string aux_xml_text(std::string_view crs) {
    return "<PAMDataset>\n  <SRS>" + escape(crs, false) + "</SRS>\n</PAMDataset>\n";
}

// Takes the first SRS element that has a closing tag, attributes allowed. If its text is empty,
// the result is nullopt and later elements are not tried.
std::optional<std::string> srs_from_aux_xml(std::string_view text) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find("<SRS", pos);
        if (open == std::string_view::npos) return std::nullopt;
        const std::size_t gt = text.find('>', open + 4);
        if (gt == std::string_view::npos) return std::nullopt;
        const std::size_t close = text.find("</SRS>", gt + 1);
        if (close == std::string_view::npos) {
            pos = open + 1;
            continue;
        }
        std::string crs = xml_unescape(trim_space(text.substr(gt + 1, close - gt - 1)));
        if (crs.empty()) return std::nullopt;
        return crs;
    }
}

// The ampersand goes last, so "&amp;lt;" becomes "&lt;" and is not decoded twice into "<". Numeric
// character references are left as they are.
std::string xml_unescape(std::string_view text) {
    std::string s(text);
    replace_all(s, "&lt;", "<");
    replace_all(s, "&gt;", ">");
    replace_all(s, "&quot;", "\"");
    replace_all(s, "&apos;", "'");
    replace_all(s, "&amp;", "&");
    return s;
}

// Samples count from 0. An empty name is written as an empty item, which
// band_names_from_gdal_metadata skips, so that band reads back under its default name.
std::string gdal_metadata_text(const std::vector<std::string>& names) {
    std::string out = "<GDALMetadata>\n";
    for (std::size_t k = 0; k < names.size(); ++k)
        out += "  <Item name=\"DESCRIPTION\" sample=\"" + std::to_string(k) + "\" role=\"description\">" +
               escape(names[k], true) + "</Item>\n";
    return out + "</GDALMetadata>\n";
}

// Bands without a usable item keep the default names, which count from 1 while samples count from
// 0. If two items name the same sample, the later one wins.
std::vector<std::string> band_names_from_gdal_metadata(std::string_view text, std::size_t bands) {
    std::vector<std::string> names;
    for (std::size_t b = 0; b < bands; ++b) names.push_back("band_" + std::to_string(b + 1));
    std::size_t pos = 0;
    for (;;) {
        // "<Item" + attributes without ">" + ">" + text without "<" + "</Item>"
        const std::size_t open = text.find("<Item", pos);
        if (open == std::string_view::npos) break;
        const std::size_t gt = text.find('>', open + 5);
        if (gt == std::string_view::npos) break;
        const std::size_t lt = text.find('<', gt + 1);
        if (lt == std::string_view::npos) break;
        // Resumes just behind this opening, not behind the tag found, so that an item nested
        // inside is still seen.
        if (text.substr(lt, 7) != "</Item>") {
            pos = open + 1;
            continue;
        }
        pos = lt + 7;
        const std::string_view attrs = text.substr(open + 5, gt - open - 5);
        const std::string_view body = text.substr(gt + 1, lt - gt - 1);
        if (attrs.find("name=\"DESCRIPTION\"") == std::string_view::npos) continue;
        std::optional<std::uint64_t> sample;
        for (std::size_t k = attrs.find("sample=\""); k != std::string_view::npos; k = attrs.find("sample=\"", k + 1)) {
            std::size_t d = k + 8, e = d;
            while (e < attrs.size() && attrs[e] >= '0' && attrs[e] <= '9') ++e;
            // Without digits closed by a quote, the next sample attribute is tried.
            if (e == d || e >= attrs.size() || attrs[e] != '"') continue;
            std::uint64_t v = 0;
            bool overflow = false;
            for (std::size_t i = d; i < e; ++i) {
                const auto digit = static_cast<std::uint64_t>(attrs[i] - '0');
                // Tested before the multiplication. Once set, the flag stays, so the wrapped v is
                // not used and the item is skipped.
                if (v > (UINT64_MAX - digit) / 10) overflow = true;
                v = v * 10 + digit;
            }
            if (!overflow) sample = v;
            break;
        }
        if (!sample || *sample >= bands || body.empty()) continue;
        names[*sample] = xml_unescape(body);
    }
    return names;
}

// For "epsg:4326" the directory is the header 1, 1, 0, 3 followed by 1024, 0, 1, 2, then 1025, 0,
// 1, 1, then 2048, 0, 1, 4326. Without a CRS only key 1025 is written.
GeoKeys geokeys_for_crs(const std::optional<std::string>& crs) {
    // A sorted map, because GeoTIFF wants the keys in ascending order.
    std::map<std::uint16_t, std::array<std::uint16_t, 3>> keys;  // id -> location, count, value
    keys[1025] = {0, 1, 1};
    GeoKeys out;
    if (crs) {
        const std::string_view t = trim_space(*crs);
        std::uint32_t code = 0;
        const bool epsg = t.size() >= 5 && (t[0] == 'E' || t[0] == 'e') && (t[1] == 'P' || t[1] == 'p') &&
                          (t[2] == 'S' || t[2] == 's') && (t[3] == 'G' || t[3] == 'g') && t[4] == ':' &&
                          parse_u16_code(trim_space(t.substr(5)), code) && code >= 1 && code <= 32766;
        if (epsg) {
            // The code range alone decides between the geographic key 2048 and the projected key
            // 3072; crs_from_geokeys reads either back as the same EPSG code.
            const bool geographic = code >= 4000 && code <= 4999;
            keys[1024] = {0, 1, static_cast<std::uint16_t>(geographic ? 2 : 1)};
            keys[geographic ? 2048 : 3072] = {0, 1, static_cast<std::uint16_t>(code)};
        } else {
            std::string citation = *crs;
            // The bar ends a citation, so bars within the text become slashes. The count includes
            // the closing bar, which leaves 65534 bytes for the text.
            std::replace(citation.begin(), citation.end(), '|', '/');
            citation += '|';
            if (citation.size() > 65535)
                throw FileFormatError::geotiff("a CRS text of more than 65534 bytes does not fit a GeoKey citation");
            keys[1026] = {34737, static_cast<std::uint16_t>(citation.size()), 0};
            out.ascii_params = std::move(citation);
        }
    }
    out.directory = {1, 1, 0, static_cast<std::uint16_t>(keys.size())};
    for (const auto& [id, v] : keys) out.directory.insert(out.directory.end(), {id, v[0], v[1], v[2]});
    return out;
}

// Entries of four numbers follow a header of four. The key count in the header is not consulted:
// the vector's length sets the end, and an incomplete last entry is ignored. The first match wins.
std::optional<GeoKeyEntry> geokey_lookup(const std::vector<std::uint16_t>& dir, std::uint16_t key) {
    if (dir.size() < 4) return std::nullopt;
    for (std::size_t i = 4; i + 4 <= dir.size(); i += 4)
        if (dir[i] == key) return GeoKeyEntry{dir[i + 2], dir[i + 1], dir[i + 3]};
    return std::nullopt;
}

// Codes come before citations, and a projected code before a geographic one. An entry that cannot
// be used is passed over for the next key.
std::optional<std::string> crs_from_geokeys(const std::vector<std::uint16_t>& dir, std::string_view ascii) {
    for (std::uint16_t key : {3072, 2048}) {
        auto e = geokey_lookup(dir, key);
        if (e && e->location == 0 && e->value >= 1 && e->value <= 32766) return "EPSG:" + std::to_string(e->value);
    }
    // True at the end of the text or at a byte that does not continue a UTF-8 character, so a
    // piece never starts or ends inside one. k must not exceed the size, which the test on `end`
    // ensures before either call.
    auto boundary = [&](std::size_t k) {
        return k == ascii.size() || (static_cast<unsigned char>(ascii[k]) & 0xC0) != 0x80;
    };
    for (std::uint16_t key : {1026, 3073, 2049}) {
        auto e = geokey_lookup(dir, key);
        if (!e || e->location != 34737) continue;
        // Both parts have 16 bits, so the sum cannot overflow. For "WGS 84|" with offset 0 and
        // count 7 the piece is the whole text, and the bar is then removed.
        const std::size_t start = e->value, end = start + e->count;
        if (end > ascii.size() || !boundary(start) || !boundary(end)) continue;
        std::string_view piece = ascii.substr(start, end - start);
        while (!piece.empty() && piece.back() == '|') piece.remove_suffix(1);
        piece = trim_space(piece);
        if (!piece.empty()) return std::string(piece);
    }
    return std::nullopt;
}

// A missing key, or one whose value is not stored inline, counts as not point.
bool geokeys_pixel_is_point(const std::vector<std::uint16_t>& dir) {
    auto e = geokey_lookup(dir, 1025);
    return e && e->location == 0 && e->value == 2;
}

}  // namespace orvanta::io
