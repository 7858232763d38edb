#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "orvanta/modeling/constraints.hpp"

namespace orvanta::modeling {

using Mat3 = std::array<std::array<double, 3>, 3>;

// Angles (azimuth, dip, rake in degrees) and the three axis factors of an RBF anisotropy.
struct RbfAnisotropySpec {
    std::array<double, 3> angles{};
    std::array<double, 3> factors{1.0, 1.0, 1.0};
};

// Rows of `rotation` are the major, semi-major and minor axes.
struct RbfAnisotropy {
    Mat3 rotation{};
    std::array<double, 3> factors{1.0, 1.0, 1.0};

    Point3 map_point(const Point3& p) const noexcept;
    Mat3 scaled_matrix() const noexcept;
};

struct RbfOptions {
    std::optional<RbfAnisotropySpec> anisotropy;
    std::optional<std::uint64_t> patch;
    std::uint64_t degree = 1;
    double smoothing = 0.0;
    double boundary_tolerance = 0.0;
    double gradient_nugget = 0.0;
    RbfKernel kernel = RbfKernel::Biharmonic;
};

// Throws ModelingError::InvalidParameter with the variogram's anisotropy text on a factor <= 0.
RbfAnisotropy build_rbf_anisotropy(const RbfAnisotropySpec& spec);

// Centre and single scale of the mapped positions of both lists.
struct CentreScale {
    Point3 centre{};
    double scale = 1.0;
};
CentreScale constraint_centre_and_scale(const std::vector<Point3>& mapped);
// Positions of the value constraints, then the derivative constraints, mapped by the anisotropy when
// one is given: the frame both the dense and the partitioned fits centre and scale.
std::vector<Point3> mapped_constraint_positions(const ConstraintSet& set,
                                                const std::optional<RbfAnisotropy>& anisotropy);
// Population standard deviation; 1.0 when the variance is not > 0 or there are no values.
double value_standard_deviation(const std::vector<ValueConstraint>& values);
// Exponent p by which the kernel scales with distance.
int kernel_exponent(RbfKernel k) noexcept;

struct DenseRbf {
    std::optional<RbfAnisotropy> anisotropy;
    Point3 centre{};
    double scale = 1.0;
    Mat3 direction_map{};
    std::vector<Point3> value_points;
    std::vector<double> value_weights;
    std::vector<Point3> derivative_points;
    std::vector<Point3> derivative_directions;
    std::vector<double> derivative_weights;
    std::vector<double> drift_coefficients;
    bool linear_drift = true;
    RbfKernel kernel = RbfKernel::Biharmonic;

    Point3 normalise(const Point3& x) const noexcept;
    double value(const Point3& x) const noexcept;
    Point3 gradient(const Point3& x) const noexcept;
};

// One global system; throws ModelingError. `patch`: the set is one patch of a partition of unity,
// which an error about the points names.
DenseRbf fit_dense_rbf(const ConstraintSet& set, const RbfOptions& options, bool patch = false);

}  // namespace orvanta::modeling
