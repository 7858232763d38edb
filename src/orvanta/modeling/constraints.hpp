#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/variogram/model.hpp"

namespace orvanta::modeling {

using Point3 = std::array<double, 3>;

enum class RbfKernel : std::uint8_t { Biharmonic = 0, Triharmonic = 1, ThinPlate = 2 };

// Options of one implicit model, fixed at construction; texts are kept exactly as given.
struct ImplicitModelOptions {
    std::string engine = "rbf";
    std::string kernel = "biharmonic";
    std::optional<variogram::Variogram> variogram;
    std::uint64_t degree = 1;
    double smoothing = 0.0;
    std::optional<std::array<double, 3>> rotation;  // azimuth, dip, rake
    std::optional<std::array<double, 2>> ratios;    // semi-major/major, minor/major
    std::optional<std::uint64_t> patch;
};

// The kernel code; throws Error (InvalidInput) with the option rule's text.
RbfKernel parse_rbf_kernel(const std::string& text);
const char* rbf_kernel_name(RbfKernel k) noexcept;
// The option rules in order; the first failing one throws Error (InvalidInput) with its text.
void validate_implicit_model_options(const ImplicitModelOptions& o);

// One fit input as the model keeps and stores it.
struct ImplicitConstraint {
    enum class Kind : std::uint8_t { Value, Boundary, Plane, Lineation };
    Point3 position{};
    Kind kind = Kind::Value;
    double a = 0.0;  // value, dip or plunge
    double b = 0.0;  // dip direction or trend
};

enum class ValueKind : std::uint8_t { Sample = 0, Boundary = 1 };

struct ValueConstraint {
    Point3 position{};
    double value = 0.0;
    ValueKind kind = ValueKind::Sample;
};

struct DerivativeConstraint {
    Point3 position{};
    Point3 direction{};
    double target = 0.0;
};

struct ConstraintSet {
    std::vector<ValueConstraint> values;
    std::vector<DerivativeConstraint> derivatives;

    void add_value(const Point3& p, double value) { values.push_back({p, value, ValueKind::Sample}); }
    void add_boundary(const Point3& p) { values.push_back({p, 0.0, ValueKind::Boundary}); }
    // Two rows, down-dip then strike; throws ModelingError.
    void add_plane(const Point3& p, double dip, double dip_direction);
    // One row down the plunge; throws ModelingError.
    void add_lineation(const Point3& p, double plunge, double trend);
};

// Unit down-dip and strike directions; throws ModelingError on bad angles.
std::array<Point3, 2> check_plane_angles(double dip, double dip_direction);
Point3 lineation_direction(double plunge, double trend);

// Throws ModelingError when the set cannot be fitted by any engine.
void check_constraint_set(const ConstraintSet& set);

// The inputs in list order; the first failing input's error is thrown.
ConstraintSet constraint_set_from(const std::vector<ImplicitConstraint>& inputs);

}  // namespace orvanta::modeling
