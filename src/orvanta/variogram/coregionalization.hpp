#pragma once

// Linear model of coregionalization: nested structures shared by nvar variables, each with a
// positive semi-definite sill matrix, plus a nugget matrix and one optional anisotropy.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/variogram/error.hpp"
#include "orvanta/variogram/least_squares.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::variogram {

struct CoregStructure {
    Model model;
    double range = 0.0;
    Rows sills;
    friend bool operator==(const CoregStructure&, const CoregStructure&) = default;
};

// The record as read from JSON, before any check.
struct CoregUnchecked {
    std::uint64_t nvar = 0;
    Rows nugget;
    std::vector<CoregStructure> structures;
    std::optional<Anisotropy> anisotropy;
};

class Coregionalization {
  public:
    // Checks the nugget, then each structure's sills; the result has no anisotropy.
    static Coregionalization make(Rows nugget, std::vector<CoregStructure> structures);
    // A stored record: nvar against the nugget's rows, then the checks of `make`, whose refusals here
    // carry no advice and give the eigenvalue with three decimals.
    static Coregionalization from_unchecked(CoregUnchecked raw);
    static Coregionalization intrinsic(const Variogram& variogram, const Rows& covariance, std::size_t nvar);
    // The same model with the given shared anisotropy.
    Coregionalization with_anisotropy(std::optional<Anisotropy> anisotropy) && {
        anisotropy_ = std::move(anisotropy);
        return std::move(*this);
    }

    std::size_t nvar() const noexcept { return nugget_.size(); }
    const Rows& nugget() const noexcept { return nugget_; }
    const std::vector<CoregStructure>& structures() const noexcept { return structures_; }
    const std::optional<Anisotropy>& anisotropy() const noexcept { return anisotropy_; }

    // C_ij(p, q); i and j below nvar.
    double cross_covariance_between_points(std::size_t i, std::size_t j, const Point3& p,
                                           const Point3& q) const noexcept {
        const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
        const double l2 = anisotropy_ ? anisotropy_->scaled_lag2(dx, dy, dz) : dx * dx + dy * dy + dz * dz;
        double c = l2 == 0 ? nugget_[i][j] : 0.0;
        const double h = std::sqrt(l2);
        for (const CoregStructure& s : structures_)
            c += s.sills[i][j] * (1.0 - s.model.normalized_gamma(h, s.range));
        return c;
    }
    // (nugget + Σ sills, Σ sills) of the pair.
    std::pair<double, double> pair_sills(std::size_t i, std::size_t j) const noexcept {
        double s = -0.0;
        for (const CoregStructure& st : structures_) s += st.sills[i][j];
        return {nugget_[i][j] + s, s};
    }

    friend bool operator==(const Coregionalization&, const Coregionalization&) = default;

  private:
    static Coregionalization checked(Rows nugget, std::vector<CoregStructure> structures, bool stored);
    Coregionalization() = default;
    Rows nugget_;
    std::vector<CoregStructure> structures_;
    std::optional<Anisotropy> anisotropy_;
};

VariogramError coreg_matrix_error(std::string_view name, std::string_view problem);
void check_psd_matrix(std::string_view name, const Rows& m, std::size_t n, bool stored = false);
// "-2.500e-1": three digits after the point, exponent without '+' or leading zeros.
std::string eigenvalue_text(double v);

std::vector<double> collect_cross_covariances_between_pairs(const Coregionalization& model, std::size_t i,
                                                            std::size_t j, std::span<const Point3> a,
                                                            std::span<const Point3> b, std::size_t first,
                                                            std::size_t end);

}  // namespace orvanta::variogram
