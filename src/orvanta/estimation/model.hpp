#pragma once

// Small geometry helpers shared by the search and the solvers.

#include <array>
#include <cmath>

#include "orvanta/variogram/model.hpp"

namespace orvanta::estimation {

using variogram::Anisotropy;
using variogram::Matrix3;
using variogram::Point3;
using variogram::Variogram;

inline Point3 mat_vec(const Matrix3& m, const Point3& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}
inline Point3 mat_tvec(const Matrix3& m, const Point3& v) {
    return {m[0][0] * v[0] + m[1][0] * v[1] + m[2][0] * v[2], m[0][1] * v[0] + m[1][1] * v[1] + m[2][1] * v[2],
            m[0][2] * v[0] + m[1][2] * v[1] + m[2][2] * v[2]};
}
inline constexpr Matrix3 kIdentity3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
inline bool all_finite(const Point3& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}
inline Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Grid rotation R (world = R * local) for a rotation triple in degrees.
Matrix3 rotation_of_angles(double azimuth, double dip, double rake);

}  // namespace orvanta::estimation
