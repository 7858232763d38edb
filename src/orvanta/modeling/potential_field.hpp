#pragma once

#include <cstdint>
#include <vector>

#include "orvanta/modeling/constraints.hpp"
#include "orvanta/modeling/rbf.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::modeling {

struct PotentialFieldOptions {
    std::uint64_t degree = 1;
    double boundary_tolerance = 0.0;  // in units of the total sill
    double gradient_nugget = 0.0;     // in units of the total sill
};

// Dual kriging of values and directional derivatives with a constant or linear drift.
struct PotentialField {
    variogram::Variogram variogram;
    std::vector<Point3> value_points;
    std::vector<double> value_weights;
    std::vector<Point3> derivative_points;
    std::vector<Point3> derivative_directions;
    std::vector<double> derivative_weights;
    std::vector<double> drift_coefficients;
    Mat3 transform{};
    bool linear_drift = true;
    Point3 centre{};
    double scale = 1.0;

    double value(const Point3& p) const noexcept;
    Point3 gradient(const Point3& p) const noexcept;
};

// Throws ModelingError.
PotentialField fit_potential_field(const ConstraintSet& set, const variogram::Variogram& variogram,
                                   const PotentialFieldOptions& options);

}  // namespace orvanta::modeling
