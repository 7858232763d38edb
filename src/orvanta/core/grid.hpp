#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace orvanta::core {

using Vec3 = std::array<double, 3>;
// A 3 x 3 matrix stored row by row.
using Mat3 = std::array<double, 9>;

// Grid rotation R = A(azimuth) * D(dip) * K(rake), angles in degrees. Its columns are the grid's
// axes in world coordinates; zero angles give the identity. Only grids use this convention.
Mat3 grid_rotation_matrix(double azimuth, double dip, double rake);

// Anisotropy-ellipsoid matrix (grid rotation times a quarter turn): its columns are the major,
// semi-major and minor axes. Variograms and neighbourhood search use this convention.
Mat3 anisotropy_rotation_matrix(double azimuth, double dip, double rake);

// (azimuth, dip, rake) in degrees of the ellipsoid with these unit major and semi-major axes; the
// inverse of anisotropy_rotation_matrix. Azimuth and rake lie in [0, 360), dip in [-90, 90].
Vec3 anisotropy_angles_from_axes(const Vec3& major, const Vec3& semi);

struct LocatedPoint {
    std::uint64_t cell;
    Vec3 fraction;
};

// A box of cells on a regular, optionally rotated lattice. Cell index c = i + nx * (j + ny * k).
struct BlockGrid {
    Vec3 origin{0.0, 0.0, 0.0};
    Vec3 size{1.0, 1.0, 1.0};
    std::array<std::uint64_t, 3> count{1, 1, 1};
    Vec3 rotation{0.0, 0.0, 0.0};  // azimuth, dip, rake in degrees

    // Throws CoreError::InvalidGeometry.
    void validate() const;

    // Wraps when nx * ny * nz exceeds 64 bits; a validated grid never does.
    std::uint64_t cell_count() const noexcept { return count[0] * count[1] * count[2]; }
    double cell_volume() const noexcept { return size[0] * size[1] * size[2]; }
    bool is_rotated() const noexcept { return rotation[0] != 0.0 || rotation[1] != 0.0 || rotation[2] != 0.0; }
    Mat3 rotation_matrix() const { return grid_rotation_matrix(rotation[0], rotation[1], rotation[2]); }

    std::uint64_t linear_index(std::uint64_t i, std::uint64_t j, std::uint64_t k) const noexcept {
        return i + count[0] * (j + count[1] * k);
    }
    std::array<std::uint64_t, 3> cell_ijk(std::uint64_t c) const noexcept {
        return {c % count[0], (c / count[0]) % count[1], c / (count[0] * count[1])};
    }

    Vec3 point_in_cell(std::uint64_t c, const Vec3& fraction) const;
    Vec3 cell_center(std::uint64_t c) const { return point_in_cell(c, {0.5, 0.5, 0.5}); }
    std::optional<LocatedPoint> locate(const Vec3& p) const;
    std::array<Vec3, 8> corner_points() const;

    // The same as point_in_cell and locate with a rotation matrix computed once by the caller, for
    // loops over many blocks or points.
    Vec3 point_in_cell(const Mat3& r, std::uint64_t c, const Vec3& fraction) const noexcept;
    std::optional<LocatedPoint> locate(const Mat3& r, const Vec3& p) const noexcept;

    friend bool operator==(const BlockGrid&, const BlockGrid&) = default;
};

}  // namespace orvanta::core
