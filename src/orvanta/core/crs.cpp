/*
 * Resolves coordinate system names and WKT against a fixed table of datums and zones, and converts
 * points between geographic degrees and UTM metres. parse_crs turns an EPSG code into a Crs, with
 * its projection built by utm_projection. A conversion folds two such systems into a
 * ConversionPlan and sends points in small groups through inverse projection, datum change and
 * forward projection, skipping the stages the pair does not need. The WKT half runs both ways:
 * esri_wkt writes a text from a Crs, and wkt_epsg_code parses one and looks its datum and zone up
 * in the same tables.
 */
#include "orvanta/core/crs.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/text.hpp"
#include "orvanta/core/units.hpp"

namespace orvanta::core {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 57.29577951308232;
// One arc second is 1/3600 of a degree, so this equals kDegToRad / 3600. make_plan applies it to
// the rotations of a datum.
constexpr double kArcSecondToRad = 4.84813681109536e-06;

// Each row holds the ellipsoid (semi-major axis, inverse flattening) and then the shift to WGS 84.
// Only SAD69 has a shift other than zero, so a conversion between any two of the others leaves out
// the datum change.
constexpr Datum kWgs84{"WGS 84", 6378137.0, 298.257223563, 0, 0, 0, 0, 0, 0, 0};
constexpr Datum kSirgas2000{"SIRGAS 2000", 6378137.0, 298.257222101, 0, 0, 0, 0, 0, 0, 0};
constexpr Datum kSad69{"SAD69", 6378160.0, 298.25, -67.35, 3.88, -38.22, 0, 0, 0, 0};
constexpr Datum kNad83{"NAD83", 6378137.0, 298.257222101, 0, 0, 0, 0, 0, 0, 0};
constexpr Datum kEtrs89{"ETRS89", 6378137.0, 298.257222101, 0, 0, 0, 0, 0, 0, 0};
constexpr Datum kGda2020{"GDA2020", 6378137.0, 298.257222101, 0, 0, 0, 0, 0, 0, 0};

// Shown in the error for a system that cannot be resolved. It is written by hand and not derived
// from kCodes, so a range added there has to be added here too.
const char* const kSupported =
    "EPSG geographic 2D and UTM codes on WGS 84 (4326, 32601-32660, 32701-32760), SIRGAS 2000 (4674, "
    "31965-31985), SAD69 (4618, 29168-29172, 29187-29195), NAD83 (4269, 26901-26923), ETRS89 (4258, "
    "25828-25838) and GDA2020 (7844, 7846-7859)";

// A run of consecutive EPSG codes on one datum. Inside a UTM run the code rises with the zone, so
// a single offset serves the whole run: 31983 lies in 31977 to 31985 and is zone 31983 - 31960 =
// 23 south. Geographic rows hold one code and their offset is not used.
struct CodeRange {
    std::uint32_t first, last;
    const Datum* datum;
    Crs::Kind kind;
    bool south;
    std::uint32_t zone_offset;  // zone = code - offset
};

// The ranges do not overlap, so the first row that contains a code is the only one. Rows point at
// the datum constants above, and code_of compares those addresses, so a row must not point at a
// copy.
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

// Accepts decimal digits alone: an empty text, a sign or a space gives nullopt. Leading zeros are
// fine.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so v never exceeds 32 bits before the next multiplication and
        // the 64-bit sum cannot wrap, however long the text is.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Finds the code in either of two forms: "EPSG:4326" in any letter case, or a WKT text whose last
// EPSG entry closes it. The argument must already be trimmed, since the prefix is matched at
// position 0.
std::optional<std::uint32_t> epsg_code(std::string_view trimmed) {
    // Six characters are the prefix and at least one more, which also keeps trimmed[i] in range
    // below.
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
            // Once the prefix has matched, the result is final: "EPSG:abc" gives nullopt and is
            // not searched as WKT.
            return parse_u32(rest);
        }
    }
    // In WKT 1 the authority of the whole system comes after those of its parts, so the last one
    // is wanted, not the one of the spheroid or datum.
    const std::size_t at = trimmed.rfind("\"EPSG\"");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = at + 6;
    while (p < trimmed.size() && (trimmed[p] == ' ' || trimmed[p] == '"' || trimmed[p] == ',')) ++p;
    const std::size_t start = p;
    while (p < trimmed.size() && is_ascii_digit(trimmed[p])) ++p;
    const std::string_view digits = trimmed.substr(start, p - start);
    // After the digits only quotes, closing brackets and white space may follow. Anything else
    // means the entry found belongs to an inner node, as in a text whose outer system has no EPSG
    // entry, and its code must not be taken for the system's.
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

// u_toupper maps one code point to one code point without regard to locale, so the result is the
// same on every machine, and letters whose capital form takes two characters stay as they are.
std::string upper_scalars(std::string_view s) {
    std::string out;
    for (std::size_t p = 0; p < s.size();)
        text::append_utf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(text::next_scalar(s, p)))));
    return out;
}

// Takes off every quote at both ends, not just one pair.
std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// Compares the shifts exactly and leaves the ellipsoids out. WGS 84 and SIRGAS 2000 therefore
// count as equal although their inverse flattenings differ in the sixth decimal.
bool same_shift(const Datum& a, const Datum& b) {
    return a.dx == b.dx && a.dy == b.dy && a.dz == b.dz && a.rx == b.rx && a.ry == b.ry && a.rz == b.rz &&
           a.ds == b.ds;
}

// Brings an angle difference into [-pi, pi).
double wrap_pi(double x) {
    // In degrees, 190 gives y = 370, a remainder of 10 and a result of -170.
    const double y = x + kPi;
    // fmod returns y itself when it is already in [0, 2 pi); skipping the call changes no bit.
    double r = (y >= 0.0 && y < 2.0 * kPi) ? y : std::fmod(y, 2.0 * kPi);
    // fmod keeps the sign of its first argument: in degrees, -190 gives y = -10, which becomes 350
    // here and 170 in the result.
    if (r < 0.0) r += 2.0 * kPi;
    return r - kPi;
}

// sin, cos of 2j x and sinh, cosh of 2j y for j = 1 to 6 from one evaluation each, by the angle
// addition formulas: the series terms cost four transcendental calls instead of twenty-four.
struct Harmonics {
    std::array<double, 6> sin, cos, sinh, cosh;
};

// From sin 2x, cos 2x, sinh 2y and cosh 2y.
Harmonics harmonics_of(double s1, double c1, double sh1, double ch1) {
    // Index j holds the multiple 2(j + 1), so the given values are entry 0 and each later entry
    // adds one more 2x or 2y to the one before. All four arrays read index j - 1 only, so the
    // order of the lines inside the loop does not matter. The hyperbolic cosine adds its second
    // product where the cosine subtracts it.
    Harmonics h;
    h.sin[0] = s1, h.cos[0] = c1, h.sinh[0] = sh1, h.cosh[0] = ch1;
    for (int j = 1; j < 6; ++j) {
        h.sin[j] = h.sin[j - 1] * c1 + h.cos[j - 1] * s1;
        h.cos[j] = h.cos[j - 1] * c1 - h.sin[j - 1] * s1;
        h.sinh[j] = h.sinh[j - 1] * ch1 + h.cosh[j - 1] * sh1;
        h.cosh[j] = h.cosh[j - 1] * ch1 + h.sinh[j - 1] * sh1;
    }
    return h;
}

// Used for single points. The lane functions compute the four starting values in loops of their
// own and call harmonics_of directly.
Harmonics harmonics(double x, double y) {
    const double s1 = std::sin(2.0 * x), c1 = std::cos(2.0 * x);
    const double sh1 = std::sinh(2.0 * y), ch1 = std::cosh(2.0 * y);
    return harmonics_of(s1, c1, sh1, ch1);
}

// The identity atanh x = ln((1 + x) / (1 - x)) / 2, written with log1p so that small x keeps its
// digits. x must lie strictly between -1 and 1; the argument in tau_prime is e times the sine of
// the latitude, which stays below e.
double atanh_series(double x) { return 0.5 * std::log1p(2.0 * x / (1.0 - x)); }

// Takes the tangent of the geodetic latitude to the tangent of the conformal latitude, the
// latitude on a sphere that keeps angles true. With e = 0 sigma is 0 and tau comes back unchanged.
double tau_prime(double tau, double e) {
    const double sigma = std::sinh(e * atanh_series(e * tau / std::sqrt(1.0 + tau * tau)));
    return tau * std::sqrt(1.0 + sigma * sigma) - sigma * std::sqrt(1.0 + tau * tau);
}

// lon0 is the longitude of origin in radians.
std::array<double, 2> tm_forward_raw(const TransverseMercator& tm, double lon, double lat, double origin_northing,
                                     double lon0) {
    // Without the wrap, points across the 180 degree meridian would land far away: in zone 60 the
    // origin is 177 degrees, and longitude -179 gives -356, which wraps to 4.
    const double dl = wrap_pi(lon - lon0);
    const double tp = tau_prime(std::tan(lat), tm.eccentricity);
    const double cl = std::cos(dl);
    // xi_p and eta_p are the transverse Mercator coordinates on the conformal sphere, northward
    // and eastward. The series below then corrects them for the ellipsoid.
    const double xi_p = std::atan2(tp, cl);
    const double eta_p = std::asinh(std::sin(dl) / std::sqrt(tp * tp + cl * cl));
    const auto h = harmonics(xi_p, eta_p);
    double xi = xi_p, eta = eta_p;
    // Every term uses the harmonics of the uncorrected xi_p and eta_p, so the sums go into
    // separate variables.
    for (int j = 0; j < 6; ++j) {
        xi += tm.alpha[j] * h.sin[j] * h.cosh[j];
        eta += tm.alpha[j] * h.cos[j] * h.sinh[j];
    }
    const double k = tm.scale * tm.rectifying_radius;
    // The origin northing is an argument and not read from tm, because utm_projection calls this
    // function with 0 to work that field out.
    return {tm.false_easting + k * eta, tm.false_northing + k * xi - origin_northing};
}

// Unlike ==, this treats a NaN as equal to the same NaN, so a point that has gone bad does not by
// itself keep the iterations running to their limit. 0.0 and -0.0 count as different.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

double eccentricity_squared(const Datum& d) {
    const double f = 1.0 / d.inverse_flattening;
    return f * (2.0 - f);
}

// Everything about a pair of systems that does not depend on the point, worked out once per
// conversion. Each constant is the same expression the per-point formulas would evaluate, so hoisting
// it changes no result.
struct ConversionPlan {
    // convert_lanes chooses its stages by these three flags. make_plan fills the constants of
    // every stage, but those of a stage that is off are not read.
    bool utm_source = false, utm_target = false, shift = false;
    // Source projection (inverse).
    std::array<double, 6> beta{};
    double src_k = 0, src_fe = 0, src_fn = 0, src_on = 0, src_lon0 = 0, src_e = 0, src_one_e2 = 0;
    // Target projection (forward).
    TransverseMercator target_tm{};
    double tgt_lon0 = 0;
    // Datum change: source to WGS 84, WGS 84 to target.
    double from_a = 0, from_e2 = 0, from_dx = 0, from_dy = 0, from_dz = 0, from_rx = 0, from_ry = 0, from_rz = 0,
           from_s = 0;
    double to_a = 0, to_e2 = 0, to_dx = 0, to_dy = 0, to_dz = 0, to_rx = 0, to_ry = 0, to_rz = 0, to_s = 0;
};

// Turns the stored degrees, arc seconds and parts per million into radians and plain factors, so
// that the lane functions need no unit conversion of their own. The plan is read-only afterwards
// and can be shared between threads.
ConversionPlan make_plan(const Crs& source, const Crs& target) {
    ConversionPlan c;
    c.utm_source = source.kind == Crs::Kind::Utm;
    c.utm_target = target.kind == Crs::Kind::Utm;
    c.shift = !same_shift(source.datum, target.datum);
    const auto& s = source.projection;
    c.beta = s.beta;
    c.src_k = s.scale * s.rectifying_radius;
    c.src_fe = s.false_easting;
    c.src_fn = s.false_northing;
    c.src_on = s.origin_northing;
    c.src_lon0 = s.longitude_of_origin * kDegToRad;
    c.src_e = s.eccentricity;
    c.src_one_e2 = 1.0 - c.src_e * c.src_e;
    c.target_tm = target.projection;
    c.tgt_lon0 = target.projection.longitude_of_origin * kDegToRad;
    const Datum &f = source.datum, &t = target.datum;
    c.from_a = f.a;
    c.from_e2 = eccentricity_squared(f);
    c.from_dx = f.dx, c.from_dy = f.dy, c.from_dz = f.dz;
    c.from_rx = f.rx * kArcSecondToRad, c.from_ry = f.ry * kArcSecondToRad, c.from_rz = f.rz * kArcSecondToRad;
    c.from_s = 1.0 + f.ds * 1e-6;
    c.to_a = t.a;
    c.to_e2 = eccentricity_squared(t);
    c.to_dx = t.dx, c.to_dy = t.dy, c.to_dz = t.dz;
    c.to_rx = t.rx * kArcSecondToRad, c.to_ry = t.ry * kArcSecondToRad, c.to_rz = t.rz * kArcSecondToRad;
    // The target's shift is applied backwards, from WGS 84 to the target, hence the minus here
    // where the source has a plus.
    c.to_s = 1.0 - t.ds * 1e-6;
    return c;
}

// Points go through the projections and the datum change a few at a time, one stage for all of them
// before the next: the library calls, square roots and divisions of neighbouring points are
// independent and overlap in the pipeline instead of waiting on one long chain per point (about
// twice as fast as point by point).
constexpr std::size_t kLanes = 8;

// Easting and northing of m <= kLanes points to longitude and latitude in radians.
void utm_inverse_lanes(const ConversionPlan& c, const double* easting, const double* northing, std::size_t m,
                       double* lon, double* lat) {
    double tp[kLanes], tau[kLanes], q[kLanes], w[kLanes];
    const double k = c.src_k, e = c.src_e, one_e2 = c.src_one_e2;
    double xi_p[kLanes], eta_p[kLanes], sh[kLanes], cx[kLanes], sx[kLanes], chh[kLanes];
    // Takes off the false origin and the scale, which undoes the last line of tm_forward_raw. What
    // remains is xi and eta on the ellipsoid.
    for (std::size_t i = 0; i < m; ++i) {
        xi_p[i] = (northing[i] - c.src_fn + c.src_on) / k;
        eta_p[i] = (easting[i] - c.src_fe) / k;
    }
    for (std::size_t i = 0; i < m; ++i) {
        sx[i] = std::sin(2.0 * xi_p[i]);
        cx[i] = std::cos(2.0 * xi_p[i]);
    }
    for (std::size_t i = 0; i < m; ++i) sh[i] = std::sinh(2.0 * eta_p[i]);
    for (std::size_t i = 0; i < m; ++i) chh[i] = std::cosh(2.0 * eta_p[i]);
    for (std::size_t i = 0; i < m; ++i) {
        // sx, cx, sh and chh were taken from the values before correction, so xi_p and eta_p can
        // be corrected in place.
        const auto h = harmonics_of(sx[i], cx[i], sh[i], chh[i]);
        for (int j = 0; j < 6; ++j) {
            xi_p[i] -= c.beta[j] * h.sin[j] * h.cosh[j];
            eta_p[i] -= c.beta[j] * h.cos[j] * h.sinh[j];
        }
    }
    // The buffers are used again, now for the plain angles instead of the doubled ones. The
    // doubled values are no longer needed at this point.
    for (std::size_t i = 0; i < m; ++i) sh[i] = std::sinh(eta_p[i]);
    for (std::size_t i = 0; i < m; ++i) {
        cx[i] = std::cos(xi_p[i]);
        sx[i] = std::sin(xi_p[i]);
    }
    for (std::size_t i = 0; i < m; ++i) {
        // tp is the tangent of the conformal latitude. Dividing it by 1 - e^2 gives a starting
        // value close enough for the few Newton steps below.
        tp[i] = sx[i] / std::sqrt(sh[i] * sh[i] + cx[i] * cx[i]);
        tau[i] = tp[i] / one_e2;
    }
    // The sum can pass pi near the 180 degree meridian. It is left so here, because the forward
    // projection wraps its difference and convert_lanes wraps the longitudes it writes out.
    for (std::size_t i = 0; i < m; ++i) lon[i] = c.src_lon0 + std::atan2(sh[i], cx[i]);
    // Newton's method, six steps. Each step is a fixed function of tau alone, so once a step leaves
    // every tau bit for bit unchanged the remaining steps would too, and stopping there gives
    // exactly the six-step result.
    for (int step = 0; step < 6; ++step) {
        // The body of tau_prime, split so that the sinh and log1p calls get a loop to themselves.
        // q is kept for the update further down.
        for (std::size_t i = 0; i < m; ++i) {
            q[i] = std::sqrt(1.0 + tau[i] * tau[i]);
            const double x = e * tau[i] / q[i];
            w[i] = 2.0 * x / (1.0 - x);
        }
        for (std::size_t i = 0; i < m; ++i) w[i] = std::sinh(e * (0.5 * std::log1p(w[i])));
        // One flag serves the whole group: the loop ends once no lane moves. A lane that has
        // settled is recomputed to the same bits, so its result does not depend on which points
        // share its group.
        bool changed = false;
        for (std::size_t i = 0; i < m; ++i) {
            const double sigma = w[i], t = tau[i];
            const double t1 = t * std::sqrt(1.0 + sigma * sigma) - sigma * q[i];
            // t1 is tau_prime of the current tau, tp - t1 the remaining error, and the other
            // factors are one over the derivative of tau_prime at tau.
            const double next = t + (tp[i] - t1) / std::sqrt(1.0 + t1 * t1) * (1.0 + one_e2 * t * t) / (one_e2 * q[i]);
            changed |= !same_bits(next, t);
            tau[i] = next;
        }
        if (!changed) break;
    }
    for (std::size_t i = 0; i < m; ++i) lat[i] = std::atan(tau[i]);
}

// Longitude and latitude of m <= kLanes points in radians to easting and northing, the same
// arithmetic as tm_forward_raw stage by stage across the lanes.
void utm_forward_lanes(const ConversionPlan& c, const double* lon, const double* lat, std::size_t m,
                       double* easting, double* northing) {
    const TransverseMercator& tm = c.target_tm;
    const double e = tm.eccentricity;
    double dl[kLanes], t[kLanes], q[kLanes], w[kLanes], tp[kLanes], cl[kLanes], sl[kLanes], xi_p[kLanes],
        eta_p[kLanes], s2[kLanes], c2[kLanes], sh2[kLanes], ch2[kLanes];
    for (std::size_t i = 0; i < m; ++i) dl[i] = wrap_pi(lon[i] - c.tgt_lon0);
    for (std::size_t i = 0; i < m; ++i) t[i] = std::tan(lat[i]);
    // This pass and the two after it are tau_prime spread over the lanes. Keep them in step with
    // that function: utm_projection takes origin_northing from the single-point version, and the
    // two must agree on where the origin lies.
    for (std::size_t i = 0; i < m; ++i) {
        q[i] = std::sqrt(1.0 + t[i] * t[i]);
        const double x = e * t[i] / q[i];
        w[i] = 2.0 * x / (1.0 - x);
    }
    for (std::size_t i = 0; i < m; ++i) w[i] = std::sinh(e * (0.5 * std::log1p(w[i])));
    for (std::size_t i = 0; i < m; ++i) tp[i] = t[i] * std::sqrt(1.0 + w[i] * w[i]) - w[i] * q[i];
    for (std::size_t i = 0; i < m; ++i) {
        cl[i] = std::cos(dl[i]);
        sl[i] = std::sin(dl[i]);
    }
    // From here on the same path as in tm_forward_raw: coordinates on the sphere, doubled angles,
    // then the series.
    for (std::size_t i = 0; i < m; ++i) xi_p[i] = std::atan2(tp[i], cl[i]);
    for (std::size_t i = 0; i < m; ++i) eta_p[i] = std::asinh(sl[i] / std::sqrt(tp[i] * tp[i] + cl[i] * cl[i]));
    for (std::size_t i = 0; i < m; ++i) {
        s2[i] = std::sin(2.0 * xi_p[i]);
        c2[i] = std::cos(2.0 * xi_p[i]);
    }
    for (std::size_t i = 0; i < m; ++i) sh2[i] = std::sinh(2.0 * eta_p[i]);
    for (std::size_t i = 0; i < m; ++i) ch2[i] = std::cosh(2.0 * eta_p[i]);
    const double k = tm.scale * tm.rectifying_radius;
    for (std::size_t i = 0; i < m; ++i) {
        const auto h = harmonics_of(s2[i], c2[i], sh2[i], ch2[i]);
        double xi = xi_p[i], eta = eta_p[i];
        for (int j = 0; j < 6; ++j) {
            xi += tm.alpha[j] * h.sin[j] * h.cosh[j];
            eta += tm.alpha[j] * h.cos[j] * h.sinh[j];
        }
        easting[i] = tm.false_easting + k * eta;
        northing[i] = tm.false_northing + k * xi - tm.origin_northing;
    }
}

// Geodetic (radians) on the source datum to geodetic on the target datum, through WGS 84, for
// m <= kLanes points in place; h holds the heights.
void change_datum_lanes(const ConversionPlan& c, double* lon, double* lat, const double* h, std::size_t m) {
    double x2[kLanes], y2[kLanes], z2[kLanes], p[kLanes], phi[kLanes], s1[kLanes], c1[kLanes], s2[kLanes],
        c2[kLanes], den[kLanes];
    // Takes all sines and cosines before the main loop, since lon and lat are overwritten with the
    // results later.
    for (std::size_t i = 0; i < m; ++i) {
        s1[i] = std::sin(lat[i]);
        c1[i] = std::cos(lat[i]);
    }
    for (std::size_t i = 0; i < m; ++i) {
        s2[i] = std::sin(lon[i]);
        c2[i] = std::cos(lon[i]);
    }
    const double e2 = c.from_e2;
    const double rx = c.from_rx, ry = c.from_ry, rz = c.from_rz, s = c.from_s;
    const double tx = c.to_rx, ty = c.to_ry, tz = c.to_rz, ts = c.to_s;
    const double te2 = c.to_e2, ta = c.to_a;
    for (std::size_t i = 0; i < m; ++i) {
        const double sl = s1[i];
        // n is the distance from the surface to the polar axis along the normal. With it, x, y and
        // z are the earth-centred coordinates on the source ellipsoid, in metres, so h has to be
        // in metres as well.
        const double n = c.from_a / std::sqrt(1.0 - e2 * sl * sl);
        const double x = (n + h[i]) * c1[i] * c2[i];
        const double y = (n + h[i]) * c1[i] * s2[i];
        const double z = ((1.0 - e2) * n + h[i]) * sl;

        // To WGS 84: a rotation by small angles, a scale and a translation. For SAD69 the
        // rotations are zero and the scale is 1, which leaves x1 = x - 67.35.
        const double x1 = c.from_dx + s * (x - rz * y + ry * z);
        const double y1 = c.from_dy + s * (rz * x + y - rx * z);
        const double z1 = c.from_dz + s * (-ry * x + rx * y + z);

        // From WGS 84 to the target, with every sign turned round: a target of SAD69 gives x2 = x1
        // + 67.35.
        x2[i] = -c.to_dx + ts * (x1 + tz * y1 - ty * z1);
        y2[i] = -c.to_dy + ts * (-tz * x1 + y1 + tx * z1);
        z2[i] = -c.to_dz + ts * (ty * x1 - tx * y1 + z1);
        p[i] = std::sqrt(x2[i] * x2[i] + y2[i] * y2[i]);
    }
    for (std::size_t i = 0; i < m; ++i) lon[i] = std::atan2(y2[i], x2[i]);
    // This start is the exact latitude for a point on the ellipsoid itself; the steps below
    // account for its height.
    for (std::size_t i = 0; i < m; ++i) phi[i] = std::atan2(z2[i], (1.0 - te2) * p[i]);
    // Ten steps; as in the inverse projection, a step that changes no bit ends the walk with the
    // same result.
    for (int step = 0; step < 10; ++step) {
        for (std::size_t i = 0; i < m; ++i) {
            s1[i] = std::sin(phi[i]);
            c1[i] = std::cos(phi[i]);
        }
        for (std::size_t i = 0; i < m; ++i) {
            const double sp = s1[i];
            const double w = std::sqrt(1.0 - te2 * sp * sp);
            const double nu = ta / w;
            // The height above the target ellipsoid at the current latitude. This form does not
            // divide by the cosine of the latitude, which would fail at the poles, where p goes to
            // zero.
            const double hh = p[i] * c1[i] + z2[i] * sp - ta * w;
            den[i] = p[i] * (1.0 - te2 * nu / (nu + hh));
        }
        bool changed = false;
        for (std::size_t i = 0; i < m; ++i) {
            // atan2 takes a denominator of zero, so a point on the polar axis gives plus or minus
            // 90 degrees.
            const double next = std::atan2(z2[i], den[i]);
            changed |= !same_bits(next, phi[i]);
            phi[i] = next;
        }
        if (!changed) break;
    }
    // Only the longitude and latitude change. h is read-only, and the height on the target datum
    // is not handed back.
    for (std::size_t i = 0; i < m; ++i) lat[i] = phi[i];
}

// Converts m <= kLanes points; x and y of a UTM source and every z are first multiplied by h.
void convert_lanes(const ConversionPlan& c, Vec3* pts, std::size_t m, double h) {
    double x[kLanes], y[kLanes], z[kLanes], lon[kLanes], lat[kLanes];
    for (std::size_t i = 0; i < m; ++i) {
        // Heights are scaled for both kinds of source, but x and y only for UTM, because degrees
        // are not lengths. The datum change then gets its heights in the same unit as the
        // ellipsoid axes.
        z[i] = pts[i][2] * h;
        if (c.utm_source) {
            x[i] = pts[i][0] * h;
            y[i] = pts[i][1] * h;
        } else {
            lon[i] = pts[i][0] * kDegToRad;
            lat[i] = pts[i][1] * kDegToRad;
        }
    }
    if (c.utm_source) utm_inverse_lanes(c, x, y, m, lon, lat);
    // Must stand between the two projections: it expects radians on the source datum and leaves
    // radians on the target datum in the same arrays.
    if (c.shift) change_datum_lanes(c, lon, lat, z, m);
    if (c.utm_target) {
        double xy[2][kLanes];
        utm_forward_lanes(c, lon, lat, m, xy[0], xy[1]);
        for (std::size_t i = 0; i < m; ++i) pts[i] = {xy[0][i], xy[1][i], z[i]};
    } else {
        // A point in UTM zone 60 can come out of the inverse at 183 degrees; the wrap makes that
        // -177. z is written back scaled but otherwise as given.
        for (std::size_t i = 0; i < m; ++i) pts[i] = {wrap_pi(lon[i]) * kRadToDeg, lat[i] * kRadToDeg, z[i]};
    }
}

// ---- WKT 1 ----

// How GIS tools name a datum: the ESRI names written, and the names either form reads with (upper
// case, letters and digits only).
struct DatumWkt {
    const Datum* datum;
    const char* geographic;  // ESRI geographic system
    const char* name;        // ESRI datum
    const char* spheroid;
    const char* utm_prefix;  // ESRI projected system, before the zone
    bool zone_letter;        // N or S after the zone
    // These must be in the form name_key produces, or they will never match. geographic_datum
    // rejects an empty key before it searches, so an unused slot matches nothing.
    std::array<std::string_view, 3> aliases;  // empty ones unused
};

// No alias appears in two rows, which lets geographic_datum stop at the first match. A datum
// without a row here cannot be written by esri_wkt or recognised from its description.
const DatumWkt kDatumWkt[] = {
    {&kWgs84, "GCS_WGS_1984", "D_WGS_1984", "WGS_1984", "WGS_1984_UTM_Zone_", true,
     {"WGS1984", "WGS84", "WORLDGEODETICSYSTEM1984"}},
    {&kSirgas2000, "GCS_SIRGAS_2000", "D_SIRGAS_2000", "GRS_1980", "SIRGAS_2000_UTM_Zone_", true,
     {"SIRGAS2000", "SISTEMADEREFERENCIAGEOCENTRICOPARALASAMERICAS2000", ""}},
    {&kSad69, "GCS_South_American_1969", "D_South_American_1969", "GRS_1967_Truncated", "SAD_1969_UTM_Zone_", true,
     {"SOUTHAMERICAN1969", "SOUTHAMERICANDATUM1969", "SAD69"}},
    {&kNad83, "GCS_North_American_1983", "D_North_American_1983", "GRS_1980", "NAD_1983_UTM_Zone_", true,
     {"NORTHAMERICAN1983", "NORTHAMERICANDATUM1983", "NAD83"}},
    {&kEtrs89, "GCS_ETRS_1989", "D_ETRS_1989", "GRS_1980", "ETRS_1989_UTM_Zone_", true,
     {"ETRS1989", "ETRS89", "EUROPEANTERRESTRIALREFERENCESYSTEM1989"}},
    {&kGda2020, "GDA2020", "GDA2020", "GRS_1980", "GDA2020_MGA_Zone_", false,
     {"GDA2020", "GEOCENTRICDATUMOFAUSTRALIA2020", ""}},
};

// Fixed text, so that the digits written do not depend on number formatting. It lies within the
// 1e-15 that geographic_datum allows around kDegToRad, so texts written here can be read back.
constexpr const char* kDegreeText = "0.0174532925199433";

// Whole numbers with ".0", as the ESRI form writes them.
std::string wkt_number(double v) {
    // 6378137 becomes "6378137.0", while 298.257223563 goes to plain_number. The bound keeps the
    // cast to long long in range.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v)) + ".0";
    return plain_number(v);
}

// Matches by name, not by address, because a Crs carries its own copy of the Datum.
const DatumWkt* datum_wkt(const Datum& d) {
    for (const auto& w : kDatumWkt)
        if (std::string_view(w.datum->name) == d.name) return &w;
    return nullptr;
}

// A bracketed WKT node: its keyword, its plain values (quoted texts unquoted, numbers and words as
// written) and its child nodes.
struct WktNode {
    // Values and children are kept apart, so an index counts plain values only: in
    // SPHEROID["WGS_1984",6378137.0,298.257223563,AUTHORITY["EPSG","7030"]] the axis is value 1
    // and the inverse flattening value 2. Their order relative to child nodes is not kept.
    std::string keyword;
    std::vector<std::string> values;
    std::vector<WktNode> children;

    // Looks at direct children only and returns the first match. Keywords are stored in upper
    // case, so the name has to be given that way. The pointer is valid as long as this node is
    // neither changed nor destroyed.
    const WktNode* child(std::string_view name) const {
        for (const WktNode& c : children)
            if (c.keyword == name) return &c;
        return nullptr;
    }
};

// A recursive descent parser in which all methods move the one cursor p_ forward through s_. It
// keeps a view, so the text has to outlive it, and since the cursor is not reset, one object
// parses one text. A failed parse may leave nodes half filled; parse() then drops the tree.
class WktParser {
public:
    explicit WktParser(std::string_view s) : s_(s) {}

    std::optional<WktNode> parse() {
        WktNode root;
        if (!node(root, 0)) return std::nullopt;
        skip_space();
        // Anything but white space after the root node makes the whole text invalid.
        if (p_ != s_.size()) return std::nullopt;
        return root;
    }

private:
    // Bounds the recursion, and with it the stack, whatever the input. The root is at depth 0, so
    // 17 levels are accepted.
    static constexpr int kMaxDepth = 16;

    void skip_space() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n')) ++p_;
    }
    // Covers numbers such as -45.0 and 1e-5 as well as bare words; the text is not checked to be a
    // number until wkt_value reads it.
    bool word_char(char c) const { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '-' || c == '+'; }

    // Reads one KEYWORD[...] from the cursor on and leaves the cursor just after its closing
    // bracket. On false the cursor and the output are left wherever the reading stopped.
    bool node(WktNode& out, int depth) {
        if (depth > kMaxDepth) return false;
        skip_space();
        const std::size_t start = p_;
        while (p_ < s_.size() && (is_ascii_alnum(s_[p_]) || s_[p_] == '_')) ++p_;
        if (p_ == start) return false;
        for (char c : s_.substr(start, p_ - start))
            out.keyword += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        skip_space();
        if (p_ >= s_.size() || (s_[p_] != '[' && s_[p_] != '(')) return false;
        // WKT allows both kinds of bracket, but a node has to close with the kind it opened with.
        const char close = s_[p_] == '[' ? ']' : ')';
        ++p_;
        for (;;) {
            skip_space();
            if (p_ >= s_.size()) return false;
            if (s_[p_] == '"') {
                std::string text;
                for (++p_;; ++p_) {
                    if (p_ >= s_.size()) return false;
                    if (s_[p_] == '"') {
                        // Two quotes in a row inside a quoted text stand for one quote character:
                        // "a""b" is read as a"b. A single one ends the text.
                        if (p_ + 1 < s_.size() && s_[p_ + 1] == '"') {
                            text += '"';
                            ++p_;
                            continue;
                        }
                        ++p_;
                        break;
                    }
                    text += s_[p_];
                }
                out.values.push_back(std::move(text));
            } else {
                const std::size_t begin = p_;
                while (p_ < s_.size() && word_char(s_[p_])) ++p_;
                // Refuses an empty entry, so A[] and A[1,] are both invalid.
                if (p_ == begin) return false;
                // A word is a child node if a bracket follows it and a plain value if not, so the
                // parser looks past the blanks without moving the cursor.
                std::size_t after = p_;
                while (after < s_.size() && (s_[after] == ' ' || s_[after] == '\t')) ++after;
                if (after < s_.size() && (s_[after] == '[' || s_[after] == '(')) {
                    // Goes back to the start of the word, because the nested call reads the
                    // keyword itself.
                    p_ = begin;
                    WktNode c;
                    if (!node(c, depth + 1)) return false;
                    out.children.push_back(std::move(c));
                } else {
                    out.values.emplace_back(s_.substr(begin, p_ - begin));
                }
            }
            skip_space();
            if (p_ >= s_.size()) return false;
            if (s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (s_[p_] != close) return false;
            ++p_;
            return true;
        }
    }

    std::string_view s_;
    std::size_t p_ = 0;
};

// Upper-case letters and digits only, so that "D_WGS_1984", "WGS_1984" and "WGS 1984" compare equal.
std::string name_key(std::string_view name) {
    std::string out;
    for (char c : name)
        if (is_ascii_alnum(c)) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return out;
}

// The whole value has to be a number: "6378137.0m" gives nullopt, and so does a leading plus sign,
// which from_chars does not take. An index past the end is also nullopt.
std::optional<double> wkt_value(const WktNode& n, std::size_t i) {
    if (i >= n.values.size()) return std::nullopt;
    const std::string& t = n.values[i];
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// A missing value is never near, so callers can pass one on without checking it first. A tolerance
// of 0 asks for exact equality.
bool near(std::optional<double> v, double expected, double tolerance) {
    return v && std::fabs(*v - expected) <= tolerance;
}

// The reverse of parse_crs. SIRGAS 2000, zone 23 south: the row 31977 to 31985 covers zones 17 to
// 25, so the code is 23 + 31960 = 31983. A zone the datum has no code for gives nullopt. For a
// geographic system zone and south are ignored.
std::optional<std::uint32_t> code_of(const Datum* datum, Crs::Kind kind, std::uint32_t zone, bool south) {
    for (const auto& r : kCodes) {
        if (r.datum != datum || r.kind != kind) continue;
        if (kind == Crs::Kind::Geographic) return r.first;
        if (r.south == south && zone >= r.first - r.zone_offset && zone <= r.last - r.zone_offset)
            return zone + r.zone_offset;
    }
    return std::nullopt;
}

bool known_code(std::uint32_t code) {
    return std::any_of(std::begin(kCodes), std::end(kCodes),
                       [&](const CodeRange& r) { return code >= r.first && code <= r.last; });
}

// The datum of a GEOGCS node, by its datum's name and ellipsoid, in degrees from Greenwich.
const Datum* geographic_datum(const WktNode& g) {
    const WktNode* datum = g.child("DATUM");
    if (!datum || datum->values.empty()) return nullptr;
    std::string key = name_key(datum->values[0]);
    // "D_WGS_1984" has become "DWGS1984" by now; dropping the D left over from the ESRI prefix
    // gives the alias "WGS1984".
    if (datum->values[0].starts_with("D_")) key.erase(0, 1);
    // Newer texts say "World Geodetic System 1984 ensemble". The suffix has 8 letters.
    if (key.ends_with("ENSEMBLE")) key.resize(key.size() - 8);
    const WktNode* spheroid = datum->child("SPHEROID");
    const WktNode* meridian = g.child("PRIMEM");
    const WktNode* unit = g.child("UNIT");
    // A text without a prime meridian or a unit is refused, not assumed to be in degrees from
    // Greenwich, since near is false for a missing value.
    if (!spheroid || !near(meridian ? wkt_value(*meridian, 1) : std::nullopt, 0.0, 1e-12) ||
        !near(unit ? wkt_value(*unit, 1) : std::nullopt, kDegToRad, 1e-15))
        return nullptr;
    for (const auto& w : kDatumWkt) {
        if (key.empty() || std::find(w.aliases.begin(), w.aliases.end(), key) == w.aliases.end()) continue;
        // The name alone is not enough: the axis must agree to a millimetre and the inverse
        // flattening to 1e-9. That is tight enough to tell WGS 84 from GRS 1980, which are about
        // 1.5e-6 apart. A mismatch ends the search, as no other row has this name.
        if (!near(wkt_value(*spheroid, 1), w.datum->a, 1e-3) ||
            !near(wkt_value(*spheroid, 2), w.datum->inverse_flattening, 1e-9))
            return nullptr;
        return w.datum;
    }
    return nullptr;
}

// Recognises a UTM zone from its parameters, not from its title, so the name given to the system
// has no effect. The unit factor has to be exactly 1, that is, metres.
std::optional<std::uint32_t> projected_code(const WktNode& p) {
    const WktNode* geographic = p.child("GEOGCS");
    const WktNode* projection = p.child("PROJECTION");
    const WktNode* unit = p.child("UNIT");
    const Datum* datum = geographic ? geographic_datum(*geographic) : nullptr;
    if (!datum || !projection || projection->values.empty() ||
        name_key(projection->values[0]) != "TRANSVERSEMERCATOR" ||
        !near(unit ? wkt_value(*unit, 1) : std::nullopt, 1.0, 0.0))
        return std::nullopt;
    // Parameters a text leaves out take their WKT defaults.
    double origin = 0, meridian = 0, scale = 1, easting = 0, northing = 0;
    // A parameter that is unknown or has no readable number rejects the text, because ignoring it
    // could match a different projection to a UTM code.
    for (const WktNode& c : p.children) {
        if (c.keyword != "PARAMETER" || c.values.empty()) continue;
        const auto v = wkt_value(c, 1);
        if (!v) return std::nullopt;
        const std::string key = name_key(c.values[0]);
        if (key == "LATITUDEOFORIGIN") origin = *v;
        else if (key == "CENTRALMERIDIAN") meridian = *v;
        else if (key == "SCALEFACTOR") scale = *v;
        else if (key == "FALSEEASTING") easting = *v;
        else if (key == "FALSENORTHING") northing = *v;
        else return std::nullopt;
    }
    // Inverts the central meridian 6 zone - 183: a meridian of -45 gives 138 / 6 = 23. A meridian
    // that is not the centre of a zone gives a fraction and is refused below.
    const double zone = (meridian + 183.0) / 6.0;
    // Exact comparisons are enough, as these are short decimals that parse to the same double as
    // the literals. A NaN parameter is refused too, and the zone is known to be 1 to 60 before it
    // is cast.
    if (origin != 0 || scale != 0.9996 || easting != 500000 || (northing != 0 && northing != 10000000) ||
        zone != std::floor(zone) || zone < 1 || zone > 60)
        return std::nullopt;
    return code_of(datum, Crs::Kind::Utm, static_cast<std::uint32_t>(zone), northing != 0);
}

// Builds the error without throwing it, so that the throw stays visible at the call.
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
        // A geographic system keeps the default zone, hemisphere and projection; they have no
        // meaning for it.
        if (r.kind == Crs::Kind::Utm) {
            crs.zone = *code - r.zone_offset;
            crs.south = r.south;
            crs.projection = utm_projection(crs.datum.a, crs.datum.inverse_flattening, crs.zone, crs.south);
        }
        return crs;
    }
    throw unsupported(text);
}

// Gives names that mean the same system one spelling, for check_same_crs to compare as text.
// Nothing is looked up in kCodes, so systems this program cannot convert are handled as well, and
// no input is an error.
std::string normalize_crs_name(std::string_view input) {
    const std::string_view s = text::trim(input);
    const std::size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view before = s.substr(0, colon);
        const std::string_view after = text::trim(s.substr(colon + 1));
        auto alnum = [](std::string_view t) {
            return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return is_ascii_alnum(c); });
        };
        // The short form: "epsg: 4326" becomes "EPSG:4326". The part after the colon keeps its
        // letter case. Anything with further punctuation, such as a URN with several colons, goes
        // on to the general path.
        if (alnum(before) && alnum(after)) {
            std::string out;
            for (char c : before) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            return out + ":" + std::string(after);
        }
    }
    // Outside quotes, white space is dropped and letters are raised to upper case; inside quotes
    // the text stays as it is. WKT texts that differ only in layout or keyword case become equal.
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
    // Looks for an ID or AUTHORITY entry directly under the outermost node, which is what depth 1
    // means; entries of a datum or spheroid lie deeper and are passed over. If there are several,
    // the last one counts.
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
                // p is at the comma, so p + 4 is just past "ID[" and p + 11 just past
                // "AUTHORITY[".
                if (after.starts_with("ID[")) entry = p + 4;
                else if (after.starts_with("AUTHORITY[")) entry = p + 11;
            }
        }
    }
    // Without an authority the compacted text itself is the name, so two such systems agree only
    // if their whole texts do.
    if (entry == std::string::npos) return compact;
    const std::string_view rest = std::string_view(compact).substr(entry);
    const std::size_t end_authority = rest.find_first_of(",]");
    if (end_authority == std::string_view::npos) return compact;
    // The authority was quoted and so kept its letter case until now. AUTHORITY["epsg","4326"]
    // ends as EPSG:4326, equal to the short form.
    const std::string authority = upper_scalars(strip_quotes(rest.substr(0, end_authority)));
    const std::string_view tail = rest.substr(end_authority + 1);
    const std::size_t end_code = tail.find_first_of(",]");
    const std::string_view code = strip_quotes(tail.substr(0, end_code));
    return authority + ":" + std::string(code);
}

// Writes the text on a single line. The geographic part is a complete system by itself and is
// nested unchanged in the projected one. wkt_epsg_code accepts the result and finds the code from
// the description, since no AUTHORITY is written.
std::string esri_wkt(const Crs& crs) {
    const DatumWkt* w = datum_wkt(crs.datum);
    if (!w) throw unsupported(crs.datum.name);
    const std::string geographic = std::string("GEOGCS[\"") + w->geographic + "\",DATUM[\"" + w->name +
                                   "\",SPHEROID[\"" + w->spheroid + "\"," + wkt_number(crs.datum.a) + "," +
                                   wkt_number(crs.datum.inverse_flattening) +
                                   "]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\"," + kDegreeText + "]]";
    if (crs.kind == Crs::Kind::Geographic) return geographic;
    // Zone 23 south on WGS 84 gives "WGS_1984_UTM_Zone_23S"; GDA2020 zones carry no letter, as in
    // "GDA2020_MGA_Zone_55".
    const std::string name =
        w->utm_prefix + std::to_string(crs.zone) + (w->zone_letter ? (crs.south ? "S" : "N") : "");
    const auto parameter = [](const char* key, double v) {
        return std::string(",PARAMETER[\"") + key + "\"," + wkt_number(v) + "]";
    };
    return "PROJCS[\"" + name + "\"," + geographic + ",PROJECTION[\"Transverse_Mercator\"]" +
           parameter("False_Easting", 500000.0) + parameter("False_Northing", crs.south ? 10000000.0 : 0.0) +
           parameter("Central_Meridian", 6.0 * crs.zone - 183.0) + parameter("Scale_Factor", 0.9996) +
           parameter("Latitude_Of_Origin", 0.0) + ",UNIT[\"Meter\",1.0]]";
}

// Gives nullopt both for a text that does not parse and for a system outside kCodes, without
// throwing. Only the roots GEOGCS and PROJCS are read, which are the WKT 1 keywords.
std::optional<std::uint32_t> wkt_epsg_code(std::string_view wkt) {
    const auto root = WktParser(wkt).parse();
    if (!root) return std::nullopt;
    if (root->keyword != "GEOGCS" && root->keyword != "PROJCS") return std::nullopt;
    // An EPSG authority on the whole system names it; the description decides otherwise.
    if (const WktNode* authority = root->child("AUTHORITY"); authority && authority->values.size() == 2 &&
                                                             name_key(authority->values[0]) == "EPSG") {
        // A code outside kCodes is not returned; the text then still gets its chance through its
        // parameters.
        if (const auto code = parse_u32(authority->values[1]); code && known_code(*code)) return code;
    }
    if (root->keyword == "PROJCS") return projected_code(*root);
    const Datum* datum = geographic_datum(*root);
    return datum ? code_of(datum, Crs::Kind::Geographic, 0, false) : std::nullopt;
}

void check_same_crs(std::string_view label_a, const std::optional<std::string>& crs_a, std::string_view label_b,
                    const std::optional<std::string>& crs_b) {
    // An undeclared system is compatible with anything, so the check applies only when both sides
    // name one.
    if (!crs_a || !crs_b) return;
    if (normalize_crs_name(*crs_a) != normalize_crs_name(*crs_b))
        throw CoreError::units(std::string(label_a) + " are in CRS " + *crs_a + " and " + std::string(label_b) + " in " +
                               *crs_b + "; give them one CRS");
}

// Builds the Krueger series for one ellipsoid and zone. The zone is not checked here; parse_crs
// passes zones from kCodes, which lie between 1 and 60.
TransverseMercator utm_projection(double a, double inverse_flattening, std::uint32_t zone, bool south) {
    TransverseMercator tm;
    const double f = 1.0 / inverse_flattening;
    const double e2 = f * (2.0 - f);
    tm.eccentricity = std::sqrt(e2);
    // The third flattening f / (2 - f), written in terms of 1 / f. It is about 0.0017 for these
    // ellipsoids, so powers beyond the sixth no longer matter.
    const double n = 1.0 / (2.0 * inverse_flattening - 1.0);
    const double n2 = n * n, n3 = n2 * n, n4 = n3 * n, n5 = n4 * n, n6 = n5 * n;
    tm.rectifying_radius = a / (1.0 + n) * (1.0 + n2 / 4.0 + n4 / 64.0 + n6 / 256.0);
    // Coefficients from sphere to ellipsoid, used by the forward projection. Entry j belongs to
    // the multiple 2(j + 1) of the angles, matching the index in Harmonics.
    tm.alpha = {
        n / 2.0 - 2.0 * n2 / 3.0 + 5.0 * n3 / 16.0 + 41.0 * n4 / 180.0 - 127.0 * n5 / 288.0 + 7891.0 * n6 / 37800.0,
        13.0 * n2 / 48.0 - 3.0 * n3 / 5.0 + 557.0 * n4 / 1440.0 + 281.0 * n5 / 630.0 - 1983433.0 * n6 / 1935360.0,
        61.0 * n3 / 240.0 - 103.0 * n4 / 140.0 + 15061.0 * n5 / 26880.0 + 167603.0 * n6 / 181440.0,
        49561.0 * n4 / 161280.0 - 179.0 * n5 / 168.0 + 6601661.0 * n6 / 7257600.0,
        34729.0 * n5 / 80640.0 - 3418889.0 * n6 / 1995840.0,
        212378941.0 * n6 / 319334400.0,
    };
    // Coefficients from ellipsoid to sphere, which the inverse projection subtracts.
    tm.beta = {
        n / 2.0 - 2.0 * n2 / 3.0 + 37.0 * n3 / 96.0 - n4 / 360.0 - 81.0 * n5 / 512.0 + 96199.0 * n6 / 604800.0,
        n2 / 48.0 + n3 / 15.0 - 437.0 * n4 / 1440.0 + 46.0 * n5 / 105.0 - 1118711.0 * n6 / 3870720.0,
        17.0 * n3 / 480.0 - 37.0 * n4 / 840.0 - 209.0 * n5 / 4480.0 + 5569.0 * n6 / 90720.0,
        4397.0 * n4 / 161280.0 - 11.0 * n5 / 504.0 - 830251.0 * n6 / 7257600.0,
        4583.0 * n5 / 161280.0 - 108847.0 * n6 / 3991680.0,
        20648693.0 * n6 / 638668800.0,
    };
    tm.latitude_of_origin = 0.0;
    // Zones are 6 degrees wide and zone 1 is centred on -177: zone 23 gives 138 - 183 = -45.
    tm.longitude_of_origin = 6.0 * static_cast<double>(zone) - 183.0;
    tm.scale = 0.9996;
    tm.false_easting = 500000.0;
    tm.false_northing = south ? 10000000.0 : 0.0;
    tm.origin_northing = 0.0;
    // Has to come last, as the call reads the coefficients, radius, scale and false origin set
    // above. The raw northing includes the false northing, which is taken off again to leave the
    // distance of the origin alone.
    tm.origin_northing =
        tm_forward_raw(tm, tm.longitude_of_origin * kDegToRad, tm.latitude_of_origin, 0.0,
                       tm.longitude_of_origin * kDegToRad)[1] - tm.false_northing;
    return tm;
}

// Longitude and latitude are in radians, while the longitude of origin is stored in degrees and
// converted here.
std::array<double, 2> transverse_mercator_forward(const TransverseMercator& tm, double lon, double lat) {
    return tm_forward_raw(tm, lon, lat, tm.origin_northing, tm.longitude_of_origin * kDegToRad);
}

// True if coordinates can be carried over unchanged. Codes and ellipsoids are not compared: 4326
// and 4674 coincide, as do 32723 and 31983, because their datums have equal shifts and their zones
// the same parameters.
bool crs_coincide(const Crs& a, const Crs& b) {
    if (!same_shift(a.datum, b.datum) || a.kind != b.kind) return false;
    if (a.kind == Crs::Kind::Geographic) return true;
    const auto &p = a.projection, &q = b.projection;
    return p.latitude_of_origin == q.latitude_of_origin && p.longitude_of_origin == q.longitude_of_origin &&
           p.scale == q.scale && p.false_easting == q.false_easting && p.false_northing == q.false_northing;
}

Vec3 transform_point(const Crs& source, const Crs& target, const Vec3& p) {
    // Comes before the latitude check, so between coinciding systems any value passes through,
    // even one that is not a latitude.
    if (crs_coincide(source, target)) return p;
    // Written as a negated range so that a NaN latitude is refused too.
    if (source.kind == Crs::Kind::Geographic && !(p[1] >= -90.0 && p[1] <= 90.0))
        throw CoreError::crs("latitude " + plain_number(p[1]) + " is outside [-90, 90]");
    Vec3 q = p;
    // A group of one point with scale 1, so x, y and z of a UTM source must already be in metres.
    // Building the plan costs more than using it here; for many points convert_coordinates_crs
    // builds it once.
    convert_lanes(make_plan(source, target), &q, 1, 1.0);
    return q;
}

// Converts coords in place and returns the name and length unit that now describe them. Everything
// that can throw comes before the first write, so the caller's points are intact after an error.
CrsConversion convert_coordinates_crs(const std::optional<std::string>& source_crs,
                                      const std::optional<std::string>& source_length_unit,
                                      std::string_view target_crs, std::span<Vec3> coords) {
    if (!source_crs) throw CoreError::crs("declare the CRS of the coordinates to convert them");
    const Crs source = parse_crs(*source_crs);
    const Crs target = parse_crs(target_crs);
    std::string name = "EPSG:" + std::to_string(target.code);
    // The numbers stay as they are and so does their unit, but they take the target's name: points
    // in 4674 converted to 4326 are relabelled only.
    if (crs_coincide(source, target)) return {std::move(name), source_length_unit};
    // The factor to metres, in which the projections and ellipsoids work. Without a declared unit
    // the lengths are taken as metres.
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
    const ConversionPlan plan = make_plan(source, target);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, coords.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          // Steps through the block in groups; the last one may be short, so 20
                          // points go as 8, 8 and 4. Each block writes its own rows and only reads
                          // the plan.
                          for (std::size_t i = r.begin(); i < r.end(); i += kLanes)
                              convert_lanes(plan, coords.data() + i, std::min(kLanes, r.end() - i), h);
                      });
    // UTM results are in metres whatever the source unit was. For a geographic target no unit is
    // returned, since x and y are degrees.
    std::optional<std::string> unit;
    if (target.kind == Crs::Kind::Utm) unit = "m";
    return {std::move(name), std::move(unit)};
}

}  // namespace orvanta::core
