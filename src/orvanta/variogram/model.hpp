#pragma once

// Variogram models and their evaluation. Everything called per sample pair is inline and
// allocation-free; the header stays light so that every estimator can include it.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::variogram {

using Point3 = std::array<double, 3>;
using Matrix3 = std::array<std::array<double, 3>, 3>;

// Ranges at or below zero (and NaN) are replaced by the smallest positive normal before dividing.
inline constexpr double kMinRange = 2.2250738585072014e-308;

enum class ModelKind : std::uint8_t {
    Spherical,
    Exponential,
    Gaussian,
    Cubic,
    PentaSpherical,
    Circular,
    SineHole,
    Matern,
    Power,
};

inline constexpr int kModelKindCount = 9;

// The normalised shape of one structure. `parameter` is the Matérn order or the power exponent and is
// ignored by the other kinds.
struct Model {
    ModelKind kind = ModelKind::Spherical;
    double parameter = 0.0;

    static constexpr Model of(ModelKind k) noexcept { return Model{k, 0.0}; }
    static constexpr Model matern(double order) noexcept { return Model{ModelKind::Matern, order}; }
    static constexpr Model power(double exponent) noexcept { return Model{ModelKind::Power, exponent}; }

    bool has_parameter() const noexcept { return kind == ModelKind::Matern || kind == ModelKind::Power; }

    // Shape value at x = h / range for a finite x > 0.
    inline double unit_shape(double x) const noexcept;
    // Value at lag h: 0 for h that is not a positive number, the shape's limit at an infinite x.
    inline double normalized_gamma(double h, double range) const noexcept;
    // (first, second) derivative of the shape with respect to x, for x >= 0.
    inline std::pair<double, double> unit_shape_derivatives(double x) const noexcept;
    inline double normalized_gamma_slope(double h, double range) const noexcept;
    inline double normalized_gamma_curvature(double h, double range) const noexcept;
    // Smooth enough at the origin for gradient data.
    bool supports_gradients() const noexcept;

    std::string_view name() const noexcept;
    // "Spherical", "Matern { order: 1.5 }", "Power { exponent: 1.0 }".
    std::string display() const;

    friend bool operator==(const Model& a, const Model& b) noexcept {
        if (a.kind != b.kind) return false;
        if (!a.has_parameter()) return true;
        return a.parameter == b.parameter || (std::isnan(a.parameter) && std::isnan(b.parameter));
    }
};

std::string_view model_kind_name(ModelKind kind) noexcept;

struct Structure {
    Model model;
    double sill = 0.0;
    double range = 0.0;

    friend bool operator==(const Structure&, const Structure&) = default;
};

// A validated geometric anisotropy: three angles in degrees and three positive axis lengths.
class Anisotropy {
  public:
    // Fails with InvalidAnisotropy "all ranges must be positive" unless every length is > 0.
    static Anisotropy make(double azimuth, double dip, double rake, double major, double semi, double minor);
    static void check_ranges(double azimuth, double dip, double rake, double major, double semi,
                             double minor);

    double azimuth() const noexcept { return azimuth_; }
    double dip() const noexcept { return dip_; }
    double rake() const noexcept { return rake_; }
    double major() const noexcept { return major_; }
    double semi() const noexcept { return semi_; }
    double minor() const noexcept { return minor_; }
    // Rows: unit vectors of the major, semi-major and minor axes in world coordinates.
    const Matrix3& rotation() const noexcept { return rotation_; }
    // Rows of the rotation divided by their axis lengths: M·d = (u / major, v / semi, w / minor).
    Matrix3 scaled_rotation() const noexcept;

    // Squared scaled length of the offset d.
    double scaled_lag2(double dx, double dy, double dz) const noexcept {
        const Matrix3& r = rotation_;
        double u = (r[0][0] * dx + r[0][1] * dy + r[0][2] * dz) / major_;
        double v = (r[1][0] * dx + r[1][1] * dy + r[1][2] * dz) / semi_;
        double w = (r[2][0] * dx + r[2][1] * dy + r[2][2] * dz) / minor_;
        return u * u + v * v + w * w;
    }
    double scaled_distance(const Point3& p, const Point3& q) const noexcept {
        return std::sqrt(scaled_lag2(q[0] - p[0], q[1] - p[1], q[2] - p[2]));
    }

    friend bool operator==(const Anisotropy& a, const Anisotropy& b) noexcept {
        return a.azimuth_ == b.azimuth_ && a.dip_ == b.dip_ && a.rake_ == b.rake_ && a.major_ == b.major_ &&
               a.semi_ == b.semi_ && a.minor_ == b.minor_;
    }

  private:
    Anisotropy() = default;
    double azimuth_ = 0, dip_ = 0, rake_ = 0, major_ = 1, semi_ = 1, minor_ = 1;
    Matrix3 rotation_{};
};

// The rotation whose rows are the major, semi-major and minor axes for the three angles in degrees.
Matrix3 anisotropy_rotation_matrix(double azimuth, double dip, double rake) noexcept;
// (azimuth, dip, rake) in degrees of the ellipsoid with unit major axis p and second axis w; azimuth
// and rake in [0, 360). Inverse of anisotropy_rotation_matrix for its first two rows.
std::array<double, 3> anisotropy_angles_from_axes(const std::array<double, 3>& p,
                                                  const std::array<double, 3>& w) noexcept;

// Nugget plus nested structures sharing one optional anisotropy. Immutable once built.
class Variogram {
  public:
    Variogram() = default;
    // Takes the numbers as given (the record form); `checked` refuses non-finite values.
    Variogram(double nugget, std::vector<Structure> structures,
              std::optional<Anisotropy> anisotropy = std::nullopt);
    // Refuses a non-finite nugget or sill and out-of-domain Matérn orders and power exponents.
    static Variogram checked(double nugget, std::vector<Structure> structures,
                             std::optional<Anisotropy> anisotropy = std::nullopt);
    static Variogram single_structure(Model model, double sill, double range);

    double nugget() const noexcept { return nugget_; }
    const std::vector<Structure>& structures() const noexcept { return structures_; }
    const std::optional<Anisotropy>& anisotropy() const noexcept { return anisotropy_; }

    double total_sill() const noexcept { return total_sill_; }
    // Σ sills of the structures (the continuous part).
    double structure_sill() const noexcept { return sill_sum_; }
    bool has_finite_sill() const noexcept { return finite_sill_; }

    // S(h): Σ sill_k · normalised_k(h) in structure order, for h > 0.
    double structure_gamma(double h) const noexcept {
        double s = -0.0;
        for (const Structure& st : structures_) s += st.sill * st.model.normalized_gamma(h, st.range);
        return s;
    }

    double gamma_at_lag(double h) const noexcept { return h > 0 ? structure_gamma(h) + nugget_ : 0.0; }
    double covariance_at_lag(double h) const noexcept {
        if (h > 0) return total_sill_ - (nugget_ + structure_gamma(h));
        return total_sill_;
    }

    // Squared lag of the offset d as the model measures it.
    double lag2(double dx, double dy, double dz) const noexcept {
        if (anisotropy_) return anisotropy_->scaled_lag2(dx, dy, dz);
        return dx * dx + dy * dy + dz * dz;
    }
    double lag_between_points(const Point3& p, const Point3& q) const noexcept {
        return std::sqrt(lag2(q[0] - p[0], q[1] - p[1], q[2] - p[2]));
    }

    // Evaluations from a squared lag computed by the caller (for example from coordinates already
    // transformed by Anisotropy::scaled_rotation).
    double gamma_from_lag2(double l2) const noexcept {
        return l2 > 0 ? structure_gamma(std::sqrt(l2)) + nugget_ : 0.0;
    }
    double covariance_from_lag2(double l2) const noexcept {
        if (l2 > 0) return total_sill_ - (nugget_ + structure_gamma(std::sqrt(l2)));
        return total_sill_;
    }
    double covariance_no_nugget_from_lag2(double l2) const noexcept {
        if (l2 == 0) return total_sill_ - nugget_;
        if (l2 > 0) return total_sill_ - (nugget_ + structure_gamma(std::sqrt(l2)));
        return total_sill_;
    }

    double gamma_between_points(const Point3& p, const Point3& q) const noexcept {
        return gamma_from_lag2(lag2(q[0] - p[0], q[1] - p[1], q[2] - p[2]));
    }
    double covariance_between_points(const Point3& p, const Point3& q) const noexcept {
        return covariance_from_lag2(lag2(q[0] - p[0], q[1] - p[1], q[2] - p[2]));
    }
    double covariance_between_points_no_nugget(const Point3& p, const Point3& q) const noexcept {
        return covariance_no_nugget_from_lag2(lag2(q[0] - p[0], q[1] - p[1], q[2] - p[2]));
    }
    // Covariance of the lag vector d = q - p.
    double covariance_of_offset(double dx, double dy, double dz) const noexcept {
        return covariance_from_lag2(lag2(dx, dy, dz));
    }

    inline double covariance_slope_at_lag(double h) const noexcept;
    inline double covariance_curvature_at_lag(double h) const noexcept;

    bool supports_gradients() const noexcept;
    std::vector<Model> non_gradient_models() const;
    // Nugget and sills multiplied by target / total sill.
    Variogram rescaled_to_sill(double target) const;

    friend bool operator==(const Variogram& a, const Variogram& b) noexcept {
        return a.nugget_ == b.nugget_ && a.structures_ == b.structures_ && a.anisotropy_ == b.anisotropy_;
    }

  private:
    double nugget_ = 0.0;
    std::vector<Structure> structures_;
    std::optional<Anisotropy> anisotropy_;
    double sill_sum_ = -0.0;
    double total_sill_ = 0.0;
    bool finite_sill_ = true;
};

// Refuses what evaluation cannot give a meaning: a non-finite nugget or sill, a Matérn order that is
// not finite and above 0.25, a power exponent that is not finite and positive.
void check_model_parameters(const Model& model);
void check_variogram_numbers(double nugget, const std::vector<Structure>& structures);

// γ between a_i and b_i for every row i; a and b must have equal lengths.
std::vector<double> collect_gamma_between_pairs(const Variogram& variogram, std::span<const Point3> a,
                                                std::span<const Point3> b);

// ---- inline evaluators ----

inline double Model::unit_shape(double x) const noexcept {
    switch (kind) {
        case ModelKind::Spherical: {
            if (x >= 1) return 1.0;
            double x3 = x * x * x;
            return 1.5 * x - 0.5 * x3;
        }
        case ModelKind::Exponential:
            return 1.0 - std::exp(-3.0 * x);
        case ModelKind::Gaussian:
            return 1.0 - std::exp(-3.0 * (x * x));
        case ModelKind::Cubic: {
            if (x >= 1) return 1.0;
            double x2 = x * x, x3 = x2 * x, x5 = x3 * x2, x7 = x5 * x2;
            return 7.0 * x2 - 8.75 * x3 + 3.5 * x5 - 0.75 * x7;
        }
        case ModelKind::PentaSpherical: {
            if (x >= 1) return 1.0;
            double x3 = x * x * x, x5 = x3 * x * x;
            return 1.875 * x - 1.25 * x3 + 0.375 * x5;
        }
        case ModelKind::Circular: {
            if (x >= 1) return 1.0;
            constexpr double k2OverPi = 0.6366197723675814;
            return 1.0 - k2OverPi * std::acos(x) + k2OverPi * x * std::sqrt(1.0 - x * x);
        }
        case ModelKind::SineHole: {
            double u = M_PI * x;
            return 1.0 - std::sin(u) / u;
        }
        case ModelKind::Matern: {
            double nu = parameter;
            if (std::fabs(nu - 0.5) < 0.25) return 1.0 - std::exp(-3.0 * x);
            // Once the exponential has underflowed the shape is exactly 1; the polynomial alone may
            // overflow there, and infinity times zero is NaN.
            if (std::fabs(nu - 1.5) < 0.5) {
                double s = 5.196152422706632 * x, e = std::exp(-s);
                return e == 0 ? 1.0 : 1.0 - (1.0 + s) * e;
            }
            double s = 6.708203932499369 * x, e = std::exp(-s);
            return e == 0 ? 1.0 : 1.0 - (1.0 + s + s * s / 3.0) * e;
        }
        case ModelKind::Power:
            return std::pow(x, parameter);
    }
    return 0.0;
}

inline double Model::normalized_gamma(double h, double range) const noexcept {
    if (!(h > 0)) return 0.0;
    double r = range > kMinRange ? range : kMinRange;
    double x = h / r;
    // Beyond every range: bounded and asymptotic shapes have reached 1.
    if (x == std::numeric_limits<double>::infinity())
        return kind == ModelKind::Power ? std::pow(x, parameter) : 1.0;
    return unit_shape(x);
}

inline std::pair<double, double> Model::unit_shape_derivatives(double x) const noexcept {
    switch (kind) {
        case ModelKind::Spherical:
            if (x >= 1) return {0.0, 0.0};
            return {1.5 - 1.5 * (x * x), -3.0 * x};
        case ModelKind::Exponential: {
            double e = std::exp(-3.0 * x);
            return {3.0 * e, -9.0 * e};
        }
        case ModelKind::Gaussian: {
            double e = std::exp(-3.0 * (x * x));
            return {6.0 * x * e, (6.0 - 36.0 * (x * x)) * e};
        }
        case ModelKind::Cubic: {
            if (x >= 1) return {0.0, 0.0};
            double x2 = x * x, x3 = x2 * x, x4 = x2 * x2, x5 = x4 * x, x6 = x4 * x2;
            return {14.0 * x - 26.25 * x2 + 17.5 * x4 - 5.25 * x6, 14.0 - 52.5 * x + 70.0 * x3 - 31.5 * x5};
        }
        case ModelKind::PentaSpherical: {
            if (x >= 1) return {0.0, 0.0};
            double x2 = x * x, x3 = x2 * x, x4 = x2 * x2;
            return {1.875 - 3.75 * x2 + 1.875 * x4, -7.5 * x + 7.5 * x3};
        }
        case ModelKind::Circular: {
            if (x >= 1) return {0.0, 0.0};
            constexpr double k4OverPi = 1.2732395447351628;
            double root = std::sqrt(1.0 - x * x);
            return {k4OverPi * root, -k4OverPi * x / root};
        }
        case ModelKind::SineHole: {
            double u = M_PI * x;
            if (std::fabs(u) < 1e-4) return {M_PI * u / 3.0, 3.289868133696453};
            double su = std::sin(u), cu = std::cos(u);
            double u2 = u * u;
            return {M_PI * (su - u * cu) / u2,
                    9.869604401089358 * (u2 * su - 2.0 * su + 2.0 * u * cu) / (u2 * u)};
        }
        case ModelKind::Matern: {
            double nu = parameter;
            if (std::fabs(nu - 0.5) < 0.25) {
                double e = std::exp(-3.0 * x);
                return {3.0 * e, -9.0 * e};
            }
            if (std::fabs(nu - 1.5) < 0.5) {
                constexpr double k = 5.196152422706632;
                double s = k * x, e = std::exp(-s);
                if (e == 0) return {0.0, 0.0};
                return {k * s * e, 27.0 * (1.0 - s) * e};
            }
            constexpr double k = 6.708203932499369;
            constexpr double kk = k * k;
            double s = k * x, e = std::exp(-s);
            if (e == 0) return {0.0, 0.0};
            return {k * (s / 3.0) * (1.0 + s) * e, kk * (1.0 + s - s * s) * e / 3.0};
        }
        case ModelKind::Power: {
            double p = parameter;
            constexpr double inf = std::numeric_limits<double>::infinity();
            if (x > 0) return {p * std::pow(x, p - 1.0), p * (p - 1.0) * std::pow(x, p - 2.0)};
            double first = p > 1 ? 0.0 : inf;
            double second = p > 2 ? 0.0 : (p == 2 ? 2.0 : inf);
            return {first, second};
        }
    }
    return {0.0, 0.0};
}

inline double Model::normalized_gamma_slope(double h, double range) const noexcept {
    if (!(h >= 0) || !std::isfinite(h)) return 0.0;
    double r = range > kMinRange ? range : kMinRange;
    return unit_shape_derivatives(h / r).first / r;
}

inline double Model::normalized_gamma_curvature(double h, double range) const noexcept {
    if (!(h >= 0) || !std::isfinite(h)) return 0.0;
    double r = range > kMinRange ? range : kMinRange;
    // A range below 1e-154 squares to zero: a flat shape stays zero rather than 0/0.
    const double c = unit_shape_derivatives(h / r).second;
    return c == 0 ? c : c / (r * r);
}

inline double Variogram::covariance_slope_at_lag(double h) const noexcept {
    if (!(h >= 0) || !std::isfinite(h)) return 0.0;
    double s = -0.0;
    for (const Structure& st : structures_) {
        double r = st.range > kMinRange ? st.range : kMinRange;
        s += st.sill * st.model.unit_shape_derivatives(h / r).first / r;
    }
    return -s;
}

inline double Variogram::covariance_curvature_at_lag(double h) const noexcept {
    if (!(h >= 0) || !std::isfinite(h)) return 0.0;
    double s = -0.0;
    for (const Structure& st : structures_) {
        double r = st.range > kMinRange ? st.range : kMinRange;
        // A range below 1e-154 squares to zero: a flat term stays zero rather than 0/0.
        const double c = st.sill * st.model.unit_shape_derivatives(h / r).second;
        s += c == 0 ? c : c / (r * r);
    }
    return -s;
}

}  // namespace orvanta::variogram
