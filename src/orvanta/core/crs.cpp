#include "orvanta/core/crs.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/text.hpp"
#include "orvanta/core/units.hpp"

namespace orvanta::core {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kArcSecondToRad = 4.84813681109536e-06;

constexpr Datum kWgs84{"WGS 84", 6378137.0, 298.257223563, 0, 0, 0, 0, 0, 0, 0};
constexpr Datum kSirgas2000{"SIRGAS 2000", 6378137.0, 298.257222101, 0, 0, 0, 0, 0, 0, 0};
constexpr Datum kSad69{"SAD69", 6378160.0, 298.25, -67.35, 3.88, -38.22, 0, 0, 0, 0};
constexpr Datum kNad83{"NAD83", 6378137.0, 298.257222101, 0, 0, 0, 0, 0, 0, 0};
constexpr Datum kEtrs89{"ETRS89", 6378137.0, 298.257222101, 0, 0, 0, 0, 0, 0, 0};
constexpr Datum kGda2020{"GDA2020", 6378137.0, 298.257222101, 0, 0, 0, 0, 0, 0, 0};

const char* const kSupported =
    "EPSG geographic 2D and UTM codes on WGS 84 (4326, 32601-32660, 32701-32760), SIRGAS 2000 (4674, "
    "31965-31985), SAD69 (4618, 29168-29172, 29187-29195), NAD83 (4269, 26901-26923), ETRS89 (4258, "
    "25828-25838) and GDA2020 (7844, 7846-7859)";

struct CodeRange {
    std::uint32_t first, last;
    const Datum* datum;
    Crs::Kind kind;
    bool south;
    std::uint32_t zone_offset;  // zone = code - offset
};

constexpr CodeRange kCodes[] = {
    {4326, 4326, &kWgs84, Crs::Kind::Geographic, false, 0},
    {32601, 32660, &kWgs84, Crs::Kind::Utm, false, 32600},
    {32701, 32760, &kWgs84, Crs::Kind::Utm, true, 32700},
    {4674, 4674, &kSirgas2000, Crs::Kind::Geographic, false, 0},
    {31965, 31976, &kSirgas2000, Crs::Kind::Utm, false, 31954},
    {31977, 31985, &kSirgas2000, Crs::Kind::Utm, true, 31960},
    {4618, 4618, &kSad69, Crs::Kind::Geographic, false, 0},
    {29168, 29172, &kSad69, Crs::Kind::Utm, false, 29150},
    {29187, 29195, &kSad69, Crs::Kind::Utm, true, 29170},
    {4269, 4269, &kNad83, Crs::Kind::Geographic, false, 0},
    {26901, 26923, &kNad83, Crs::Kind::Utm, false, 26900},
    {4258, 4258, &kEtrs89, Crs::Kind::Geographic, false, 0},
    {25828, 25838, &kEtrs89, Crs::Kind::Utm, false, 25800},
    {7844, 7844, &kGda2020, Crs::Kind::Geographic, false, 0},
    {7846, 7859, &kGda2020, Crs::Kind::Utm, true, 7800},
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> epsg_code(std::string_view trimmed) {
    if (trimmed.size() >= 6) {
        bool prefix = true;
        const char* epsg = "epsg:";
        for (int i = 0; i < 5; ++i) {
            char c = trimmed[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != epsg[i]) prefix = false;
        }
        if (prefix) {
            std::string_view rest = text::trim(trimmed.substr(5));
            if (rest.starts_with('+')) rest.remove_prefix(1);
            return parse_u32(rest);
        }
    }
    const std::size_t at = trimmed.rfind("\"EPSG\"");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = at + 6;
    while (p < trimmed.size() && (trimmed[p] == ' ' || trimmed[p] == '"' || trimmed[p] == ',')) ++p;
    const std::size_t start = p;
    while (p < trimmed.size() && is_ascii_digit(trimmed[p])) ++p;
    const std::string_view digits = trimmed.substr(start, p - start);
    while (p < trimmed.size()) {
        const char c = trimmed[p];
        if (c == ' ' || c == '"' || c == ')' || c == ']') {
            ++p;
            continue;
        }
        std::size_t q = p;
        if (!text::is_white_space(text::next_scalar(trimmed, q))) return std::nullopt;
        p = q;
    }
    return parse_u32(digits);
}

std::string upper_scalars(std::string_view s) {
    std::string out;
    for (std::size_t p = 0; p < s.size();)
        text::append_utf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(text::next_scalar(s, p)))));
    return out;
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

bool same_shift(const Datum& a, const Datum& b) {
    return a.dx == b.dx && a.dy == b.dy && a.dz == b.dz && a.rx == b.rx && a.ry == b.ry && a.rz == b.rz &&
           a.ds == b.ds;
}

// Brings an angle difference into [-pi, pi).
double wrap_pi(double x) {
    double r = std::fmod(x + kPi, 2.0 * kPi);
    if (r < 0.0) r += 2.0 * kPi;
    return r - kPi;
}

// sin, cos of 2j x and sinh, cosh of 2j y for j = 1 to 6 from one evaluation each, by the angle
// addition formulas: the series terms cost four transcendental calls instead of twenty-four.
struct Harmonics {
    std::array<double, 6> sin, cos, sinh, cosh;
};

Harmonics harmonics(double x, double y) {
    Harmonics h;
    const double s1 = std::sin(2.0 * x), c1 = std::cos(2.0 * x);
    const double sh1 = std::sinh(2.0 * y), ch1 = std::cosh(2.0 * y);
    h.sin[0] = s1, h.cos[0] = c1, h.sinh[0] = sh1, h.cosh[0] = ch1;
    for (int j = 1; j < 6; ++j) {
        h.sin[j] = h.sin[j - 1] * c1 + h.cos[j - 1] * s1;
        h.cos[j] = h.cos[j - 1] * c1 - h.sin[j - 1] * s1;
        h.sinh[j] = h.sinh[j - 1] * ch1 + h.cosh[j - 1] * sh1;
        h.cosh[j] = h.cosh[j - 1] * ch1 + h.sinh[j - 1] * sh1;
    }
    return h;
}

double atanh_series(double x) { return 0.5 * std::log1p(2.0 * x / (1.0 - x)); }

double tau_prime(double tau, double e) {
    const double sigma = std::sinh(e * atanh_series(e * tau / std::sqrt(1.0 + tau * tau)));
    return tau * std::sqrt(1.0 + sigma * sigma) - sigma * std::sqrt(1.0 + tau * tau);
}

std::array<double, 2> tm_forward_raw(const TransverseMercator& tm, double lon, double lat, double origin_northing) {
    const double dl = wrap_pi(lon - tm.longitude_of_origin * kDegToRad);
    const double tp = tau_prime(std::tan(lat), tm.eccentricity);
    const double cl = std::cos(dl);
    const double xi_p = std::atan2(tp, cl);
    const double eta_p = std::asinh(std::sin(dl) / std::sqrt(tp * tp + cl * cl));
    const auto h = harmonics(xi_p, eta_p);
    double xi = xi_p, eta = eta_p;
    for (int j = 0; j < 6; ++j) {
        xi += tm.alpha[j] * h.sin[j] * h.cosh[j];
        eta += tm.alpha[j] * h.cos[j] * h.sinh[j];
    }
    const double k = tm.scale * tm.rectifying_radius;
    return {tm.false_easting + k * eta, tm.false_northing + k * xi - origin_northing};
}

// Easting and northing to longitude and latitude in radians.
std::array<double, 2> tm_inverse(const TransverseMercator& tm, double easting, double northing) {
    const double k = tm.scale * tm.rectifying_radius;
    const double xi = (northing - tm.false_northing + tm.origin_northing) / k;
    const double eta = (easting - tm.false_easting) / k;
    const auto h = harmonics(xi, eta);
    double xi_p = xi, eta_p = eta;
    for (int j = 0; j < 6; ++j) {
        xi_p -= tm.beta[j] * h.sin[j] * h.cosh[j];
        eta_p -= tm.beta[j] * h.cos[j] * h.sinh[j];
    }
    const double sh = std::sinh(eta_p), cx = std::cos(xi_p);
    const double tp = std::sin(xi_p) / std::sqrt(sh * sh + cx * cx);
    const double e = tm.eccentricity, e2 = e * e, one_e2 = 1.0 - e2;
    double tau = tp / one_e2;
    for (int step = 0; step < 6; ++step) {
        const double t1 = tau_prime(tau, e);
        tau = tau + (tp - t1) / std::sqrt(1.0 + t1 * t1) * (1.0 + one_e2 * tau * tau) /
                        (one_e2 * std::sqrt(1.0 + tau * tau));
    }
    return {tm.longitude_of_origin * kDegToRad + std::atan2(sh, cx), std::atan(tau)};
}

double eccentricity_squared(const Datum& d) {
    const double f = 1.0 / d.inverse_flattening;
    return f * (2.0 - f);
}

// Geodetic (radians) on the source datum to geodetic on the target datum, through WGS 84.
std::array<double, 2> change_datum(const Datum& from, const Datum& to, double lon, double lat, double h) {
    const double e2 = eccentricity_squared(from);
    const double sl = std::sin(lat);
    const double n = from.a / std::sqrt(1.0 - e2 * sl * sl);
    const double x = (n + h) * std::cos(lat) * std::cos(lon);
    const double y = (n + h) * std::cos(lat) * std::sin(lon);
    const double z = ((1.0 - e2) * n + h) * sl;

    const double rx = from.rx * kArcSecondToRad, ry = from.ry * kArcSecondToRad, rz = from.rz * kArcSecondToRad;
    const double s = 1.0 + from.ds * 1e-6;
    const double x1 = from.dx + s * (x - rz * y + ry * z);
    const double y1 = from.dy + s * (rz * x + y - rx * z);
    const double z1 = from.dz + s * (-ry * x + rx * y + z);

    const double tx = to.rx * kArcSecondToRad, ty = to.ry * kArcSecondToRad, tz = to.rz * kArcSecondToRad;
    const double ts = 1.0 - to.ds * 1e-6;
    const double x2 = -to.dx + ts * (x1 + tz * y1 - ty * z1);
    const double y2 = -to.dy + ts * (-tz * x1 + y1 + tx * z1);
    const double z2 = -to.dz + ts * (ty * x1 - tx * y1 + z1);

    const double te2 = eccentricity_squared(to);
    const double p = std::sqrt(x2 * x2 + y2 * y2);
    const double out_lon = std::atan2(y2, x2);
    double phi = std::atan2(z2, (1.0 - te2) * p);
    for (int i = 0; i < 10; ++i) {
        const double sp = std::sin(phi);
        const double w = std::sqrt(1.0 - te2 * sp * sp);
        const double nu = to.a / w;
        const double hh = p * std::cos(phi) + z2 * sp - to.a * w;
        phi = std::atan2(z2, p * (1.0 - te2 * nu / (nu + hh)));
    }
    return {out_lon, phi};
}

CoreError unsupported(std::string_view text) {
    return CoreError::crs("unsupported CRS " + std::string(text) + "; supported are " + kSupported);
}

}  // namespace

Crs parse_crs(std::string_view text) {
    const auto code = epsg_code(text::trim(text));
    if (!code) throw unsupported(text);
    for (const auto& r : kCodes) {
        if (*code < r.first || *code > r.last) continue;
        Crs crs;
        crs.kind = r.kind;
        crs.datum = *r.datum;
        crs.code = *code;
        if (r.kind == Crs::Kind::Utm) {
            crs.zone = *code - r.zone_offset;
            crs.south = r.south;
            crs.projection = utm_projection(crs.datum.a, crs.datum.inverse_flattening, crs.zone, crs.south);
        }
        return crs;
    }
    throw unsupported(text);
}

std::string normalize_crs_name(std::string_view input) {
    const std::string_view s = text::trim(input);
    const std::size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view before = s.substr(0, colon);
        const std::string_view after = text::trim(s.substr(colon + 1));
        auto alnum = [](std::string_view t) {
            return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return is_ascii_alnum(c); });
        };
        if (alnum(before) && alnum(after)) {
            std::string out;
            for (char c : before) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            return out + ":" + std::string(after);
        }
    }
    std::string compact;
    bool quoted = false;
    for (std::size_t p = 0; p < s.size();) {
        const std::size_t start = p;
        const char32_t c = text::next_scalar(s, p);
        if (c == U'"') {
            quoted = !quoted;
            compact += '"';
        } else if (quoted) {
            compact.append(s.substr(start, p - start));
        } else if (!text::is_white_space(c)) {
            text::append_utf8(compact, static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
        }
    }
    std::size_t entry = std::string::npos;
    quoted = false;
    int depth = 0;
    for (std::size_t p = 0; p < compact.size(); ++p) {
        const char c = compact[p];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted) {
            if (c == '(' || c == '[') ++depth;
            else if (c == ')' || c == ']') --depth;
            else if (c == ',' && depth == 1) {
                const std::string_view after = std::string_view(compact).substr(p + 1);
                if (after.starts_with("ID[")) entry = p + 4;
                else if (after.starts_with("AUTHORITY[")) entry = p + 11;
            }
        }
    }
    if (entry == std::string::npos) return compact;
    const std::string_view rest = std::string_view(compact).substr(entry);
    const std::size_t end_authority = rest.find_first_of(",]");
    if (end_authority == std::string_view::npos) return compact;
    const std::string authority = upper_scalars(strip_quotes(rest.substr(0, end_authority)));
    const std::string_view tail = rest.substr(end_authority + 1);
    const std::size_t end_code = tail.find_first_of(",]");
    const std::string_view code = strip_quotes(tail.substr(0, end_code));
    return authority + ":" + std::string(code);
}

void check_same_crs(std::string_view label_a, const std::optional<std::string>& crs_a, std::string_view label_b,
                    const std::optional<std::string>& crs_b) {
    if (!crs_a || !crs_b) return;
    if (normalize_crs_name(*crs_a) != normalize_crs_name(*crs_b))
        throw CoreError::units(std::string(label_a) + " are in CRS " + *crs_a + " and " + std::string(label_b) + " in " +
                               *crs_b + "; give them one CRS");
}

TransverseMercator utm_projection(double a, double inverse_flattening, std::uint32_t zone, bool south) {
    TransverseMercator tm;
    const double f = 1.0 / inverse_flattening;
    const double e2 = f * (2.0 - f);
    tm.eccentricity = std::sqrt(e2);
    const double n = 1.0 / (2.0 * inverse_flattening - 1.0);
    const double n2 = n * n, n3 = n2 * n, n4 = n3 * n, n5 = n4 * n, n6 = n5 * n;
    tm.rectifying_radius = a / (1.0 + n) * (1.0 + n2 / 4.0 + n4 / 64.0 + n6 / 256.0);
    tm.alpha = {
        n / 2.0 - 2.0 * n2 / 3.0 + 5.0 * n3 / 16.0 + 41.0 * n4 / 180.0 - 127.0 * n5 / 288.0 + 7891.0 * n6 / 37800.0,
        13.0 * n2 / 48.0 - 3.0 * n3 / 5.0 + 557.0 * n4 / 1440.0 + 281.0 * n5 / 630.0 - 1983433.0 * n6 / 1935360.0,
        61.0 * n3 / 240.0 - 103.0 * n4 / 140.0 + 15061.0 * n5 / 26880.0 + 167603.0 * n6 / 181440.0,
        49561.0 * n4 / 161280.0 - 179.0 * n5 / 168.0 + 6601661.0 * n6 / 7257600.0,
        34729.0 * n5 / 80640.0 - 3418889.0 * n6 / 1995840.0,
        212378941.0 * n6 / 319334400.0,
    };
    tm.beta = {
        n / 2.0 - 2.0 * n2 / 3.0 + 37.0 * n3 / 96.0 - n4 / 360.0 - 81.0 * n5 / 512.0 + 96199.0 * n6 / 604800.0,
        n2 / 48.0 + n3 / 15.0 - 437.0 * n4 / 1440.0 + 46.0 * n5 / 105.0 - 1118711.0 * n6 / 3870720.0,
        17.0 * n3 / 480.0 - 37.0 * n4 / 840.0 - 209.0 * n5 / 4480.0 + 5569.0 * n6 / 90720.0,
        4397.0 * n4 / 161280.0 - 11.0 * n5 / 504.0 - 830251.0 * n6 / 7257600.0,
        4583.0 * n5 / 161280.0 - 108847.0 * n6 / 3991680.0,
        20648693.0 * n6 / 638668800.0,
    };
    tm.latitude_of_origin = 0.0;
    tm.longitude_of_origin = 6.0 * static_cast<double>(zone) - 183.0;
    tm.scale = 0.9996;
    tm.false_easting = 500000.0;
    tm.false_northing = south ? 10000000.0 : 0.0;
    tm.origin_northing = 0.0;
    tm.origin_northing =
        tm_forward_raw(tm, tm.longitude_of_origin * kDegToRad, tm.latitude_of_origin, 0.0)[1] - tm.false_northing;
    return tm;
}

std::array<double, 2> transverse_mercator_forward(const TransverseMercator& tm, double lon, double lat) {
    return tm_forward_raw(tm, lon, lat, tm.origin_northing);
}

bool crs_coincide(const Crs& a, const Crs& b) {
    if (!same_shift(a.datum, b.datum) || a.kind != b.kind) return false;
    if (a.kind == Crs::Kind::Geographic) return true;
    const auto &p = a.projection, &q = b.projection;
    return p.latitude_of_origin == q.latitude_of_origin && p.longitude_of_origin == q.longitude_of_origin &&
           p.scale == q.scale && p.false_easting == q.false_easting && p.false_northing == q.false_northing;
}

Vec3 transform_point(const Crs& source, const Crs& target, const Vec3& p) {
    if (crs_coincide(source, target)) return p;
    double lon, lat;
    if (source.kind == Crs::Kind::Utm) {
        const auto g = tm_inverse(source.projection, p[0], p[1]);
        lon = g[0];
        lat = g[1];
    } else {
        if (!(p[1] >= -90.0 && p[1] <= 90.0))
            throw CoreError::crs("latitude " + plain_number(p[1]) + " is outside [-90, 90]");
        lon = p[0] * kDegToRad;
        lat = p[1] * kDegToRad;
    }
    if (!same_shift(source.datum, target.datum)) {
        const auto g = change_datum(source.datum, target.datum, lon, lat, p[2]);
        lon = g[0];
        lat = g[1];
    }
    if (target.kind == Crs::Kind::Utm) {
        const auto xy = transverse_mercator_forward(target.projection, lon, lat);
        return {xy[0], xy[1], p[2]};
    }
    return {wrap_pi(lon) * kRadToDeg, lat * kRadToDeg, p[2]};
}

CrsConversion convert_coordinates_crs(const std::optional<std::string>& source_crs,
                                      const std::optional<std::string>& source_length_unit,
                                      std::string_view target_crs, std::span<Vec3> coords) {
    if (!source_crs) throw CoreError::crs("declare the CRS of the coordinates to convert them");
    const Crs source = parse_crs(*source_crs);
    const Crs target = parse_crs(target_crs);
    std::string name = "EPSG:" + std::to_string(target.code);
    if (crs_coincide(source, target)) return {std::move(name), source_length_unit};
    const double h = source_length_unit ? unit_conversion(*source_length_unit, "m") : 1.0;
    const bool utm_source = source.kind == Crs::Kind::Utm;
    // Latitudes are checked first so that a failing row leaves every row untouched.
    if (!utm_source) {
        for (const auto& p : coords)
            if (!(p[1] >= -90.0 && p[1] <= 90.0))
                throw CoreError::crs("latitude " + plain_number(p[1]) + " is outside [-90, 90]");
    }
    // Rows are independent and cannot fail any more, so they are converted in parallel; each row's
    // result is the same whatever the number of threads.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, coords.size(), 2048),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              Vec3& p = coords[i];
                              const Vec3 q = utm_source ? Vec3{p[0] * h, p[1] * h, p[2] * h} : Vec3{p[0], p[1], p[2] * h};
                              p = transform_point(source, target, q);
                          }
                      });
    std::optional<std::string> unit;
    if (target.kind == Crs::Kind::Utm) unit = "m";
    return {std::move(name), std::move(unit)};
}

}  // namespace orvanta::core
