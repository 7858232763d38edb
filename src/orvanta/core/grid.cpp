/*
 * Converts between cell indices and world points on a rotated lattice of blocks, and between
 * angles and rotation matrices. Cell to world scales an index plus a fraction by the cell size,
 * rotates it and adds the origin; world to cell runs the same steps backwards. Both directions
 * rely on positive sizes and nonzero counts, which validate() enforces, so a grid should pass it
 * before its cells are addressed.
 */
#include "orvanta/core/grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/core/error.hpp"

namespace orvanta::core {
namespace {

constexpr double kGridDegToRad = 0.017453292519943295;
constexpr double kGridRadToDeg = 57.29577951308232;

// fmod keeps the sign of its input, so a negative remainder is shifted up one turn: -30 becomes
// 330.
double wrap_degrees(double v) {
    double r = std::fmod(v, 360.0);
    if (r < 0.0) r += 360.0;
    // A tiny negative angle rounds up to 360 when shifted; the range is [0, 360).
    return r >= 360.0 ? 0.0 : r;
}

}  // namespace

Mat3 grid_rotation_matrix(double azimuth, double dip, double rake) {
    const double a = azimuth * kGridDegToRad, d = dip * kGridDegToRad, k = rake * kGridDegToRad;
    const double s0 = std::sin(a), c0 = std::cos(a);
    const double s1 = std::sin(d), c1 = std::cos(d);
    const double s2 = std::sin(k), c2 = std::cos(k);
    // Entries run row by row, so an axis is read down a column: azimuth 90 alone makes column 1
    // equal (1, 0, 0), turning the second axis clockwise from +y to +x.
    return {c0 * c2 - s0 * s1 * s2, s0 * c1, s0 * s1 * c2 + c0 * s2,
            -(c0 * s1 * s2 + s0 * c2), c0 * c1, c0 * s1 * c2 - s0 * s2,
            -c1 * s2, -s1, c1 * c2};
}

Mat3 anisotropy_rotation_matrix(double azimuth, double dip, double rake) {
    const double a = azimuth * kGridDegToRad, d = dip * kGridDegToRad, k = rake * kGridDegToRad;
    const double s0 = std::sin(a), c0 = std::cos(a);
    const double s1 = std::sin(d), c1 = std::cos(d);
    const double s2 = std::sin(k), c2 = std::cos(k);
    // Column 0 is the grid matrix's column 1 and column 1 is minus its column 0; column 2 is
    // shared.
    return {s0 * c1, s0 * s1 * s2 - c0 * c2, s0 * s1 * c2 + c0 * s2,
            c0 * c1, c0 * s1 * s2 + s0 * c2, c0 * s1 * c2 - s0 * s2,
            -s1, c1 * s2, c1 * c2};
}

Vec3 anisotropy_angles_from_axes(const Vec3& major, const Vec3& semi) {
    // The major axis has z = -sin(dip). Rounding can push a unit vector's component slightly past
    // 1, where asin would return NaN, hence the clamp.
    const double dip = std::asin(std::clamp(-major[2], -1.0, 1.0));
    // The plan part of the major axis is cos(dip) times (sin, cos) of the azimuth. Since asin
    // yields a dip with cosine of at least 0, an input dip of 95 comes back as 85 with azimuth and
    // rake each turned by 180.
    const double azimuth = std::atan2(major[0], major[1]);
    const double sa = std::sin(azimuth), ca = std::cos(azimuth);
    const double sd = std::sin(dip), cd = std::cos(dip);
    // Substituting the matrix's semi-major column reduces the two arguments to sin(rake) and
    // cos(rake), so the quadrant is kept.
    const double rake =
        std::atan2(cd * semi[2] + sa * sd * semi[0] + ca * sd * semi[1], sa * semi[1] - ca * semi[0]);
    return {wrap_degrees(azimuth * kGridRadToDeg), dip * kGridRadToDeg, wrap_degrees(rake * kGridRadToDeg)};
}

void BlockGrid::validate() const {
    // Written as a negated test so that NaN is refused along with zero, negative and infinite
    // sizes.
    for (double s : size)
        if (!(std::isfinite(s) && s > 0.0)) throw CoreError::invalid_geometry("cell sizes must be positive");
    // Must precede the corner loop: count - 1 would wrap for a zero count, and cell_ijk would
    // divide by zero.
    for (auto n : count)
        if (n == 0) throw CoreError::invalid_geometry("cell counts must be positive");
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(origin[a]) || !std::isfinite(rotation[a]))
            throw CoreError::invalid_geometry("origin and rotation must be finite");
    // Cell indices are 64-bit: a product that wraps would alias cells.
    std::uint64_t xy = 0, xyz = 0;
    if (__builtin_mul_overflow(count[0], count[1], &xy) || __builtin_mul_overflow(xy, count[2], &xyz))
        throw CoreError::invalid_geometry("too many cells");
    // Bounds, centres and written coordinates all come from the corners: one beyond the float range
    // would make them infinite.
    const Mat3 r = rotation_matrix();
    // Bits 0, 1 and 2 of m choose the low or high end along each axis; m = 5 is high in the first
    // and third. Fraction 1 reaches the outer face of the last cell.
    for (unsigned m = 0; m < 8; ++m) {
        const std::uint64_t cell = linear_index((m & 1u) ? count[0] - 1 : 0, (m & 2u) ? count[1] - 1 : 0,
                                                (m & 4u) ? count[2] - 1 : 0);
        const Vec3 f{(m & 1u) ? 1.0 : 0.0, (m & 2u) ? 1.0 : 0.0, (m & 4u) ? 1.0 : 0.0};
        const Vec3 p = point_in_cell(r, cell, f);
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])))
            throw CoreError::invalid_geometry("far corner must be finite");
    }
}

Vec3 BlockGrid::point_in_cell(const Mat3& r, std::uint64_t c, const Vec3& f) const noexcept {
    const auto ijk = cell_ijk(c);
    const double l0 = (static_cast<double>(ijk[0]) + f[0]) * size[0];
    const double l1 = (static_cast<double>(ijk[1]) + f[1]) * size[1];
    const double l2 = (static_cast<double>(ijk[2]) + f[2]) * size[2];
    return {origin[0] + (r[0] * l0 + r[1] * l1 + r[2] * l2), origin[1] + (r[3] * l0 + r[4] * l1 + r[5] * l2),
            origin[2] + (r[6] * l0 + r[7] * l1 + r[8] * l2)};
}

Vec3 BlockGrid::point_in_cell(std::uint64_t c, const Vec3& fraction) const {
    return point_in_cell(rotation_matrix(), c, fraction);
}

std::optional<LocatedPoint> BlockGrid::locate(const Mat3& r, const Vec3& p) const noexcept {
    const double d0 = p[0] - origin[0], d1 = p[1] - origin[1], d2 = p[2] - origin[2];
    std::array<std::uint64_t, 3> n{};
    Vec3 fraction{};
    for (int a = 0; a < 3; ++a) {
        // The matrix is orthonormal, so its transpose undoes the rotation: each local coordinate
        // is the offset dotted with one column.
        const double local = r[a] * d0 + r[3 + a] * d1 + r[6 + a] * d2;
        // With origin 100, size 10 and no rotation, x = 125 gives t = 2.5, hence index 2 and
        // fraction 0.5. Index -1 or an index equal to the count is outside, so lower faces belong
        // to the grid and upper ones do not.
        const double t = local / size[a];
        const double fl = std::floor(t);
        // NaN fails both comparisons.
        if (!(fl >= 0.0 && fl < static_cast<double>(count[a]))) return std::nullopt;
        n[a] = static_cast<std::uint64_t>(fl);
        fraction[a] = t - fl;
    }
    return LocatedPoint{linear_index(n[0], n[1], n[2]), fraction};
}

std::optional<LocatedPoint> BlockGrid::locate(const Vec3& p) const { return locate(rotation_matrix(), p); }

std::array<Vec3, 8> BlockGrid::corner_points() const {
    const Mat3 r = rotation_matrix();
    std::array<Vec3, 8> out{};
    for (unsigned m = 0; m < 8; ++m) {
        const bool bx = m & 1u, by = m & 2u, bz = m & 4u;
        const std::uint64_t c = linear_index(bx ? count[0] - 1 : 0, by ? count[1] - 1 : 0, bz ? count[2] - 1 : 0);
        // The fraction stays just below 1 because locate() treats an upper face as outside; these
        // points are meant to fall in the corner cells themselves.
        out[m] = point_in_cell(r, c, {bx ? 0.999999999 : 0.0, by ? 0.999999999 : 0.0, bz ? 0.999999999 : 0.0});
    }
    return out;
}

}  // namespace orvanta::core
