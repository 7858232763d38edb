/*
 * Builds and validates models in which several variables share the same structures, and evaluates
 * their covariances over lists of point pairs. Direct construction, stored records and models
 * derived from a single variogram all end in the same check, which takes the nugget first and then
 * the sill matrices in order, so an object exists only once its matrices have passed. Anisotropy
 * is attached after that check.
 */
#include "orvanta/variogram/coregionalization.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvanta::variogram {

VariogramError coreg_matrix_error(std::string_view name, std::string_view problem) {
    return VariogramError::invalid_parameters(std::string(name) + " " + std::string(problem) +
                                              "; use Coregionalization.fit for a valid model");
}

// The exponent is reparsed to drop its padding: -0.25 prints as "-2.500e-01" and becomes
// "-2.500e-1", and "3.000e+12" becomes "3.000e12". Non-finite values leave early because their
// text has no 'e' to find.
std::string eigenvalue_text(double v) {
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3e", v);
    std::string s(buf);
    const std::size_t e = s.find('e');
    const int exponent = std::atoi(s.c_str() + e + 1);
    return s.substr(0, e + 1) + std::to_string(exponent);
}

// The order of the checks matters: row lengths are confirmed before entries are read across the
// diagonal, and finiteness before the eigenvalue solver runs.
void check_psd_matrix(std::string_view name, const Rows& m, std::size_t n, bool stored) {
    // A stored record's refusal names the problem alone, its eigenvalue with three decimals.
    auto fail = [&](const std::string& problem) {
        if (stored) return VariogramError::invalid_parameters(std::string(name) + " " + problem);
        return coreg_matrix_error(name, problem);
    };
    bool shape = m.size() == n;
    for (std::size_t r = 0; shape && r < n; ++r) shape = m[r].size() == n;
    if (!shape) throw fail("is not " + std::to_string(n) + " x " + std::to_string(n));
    double amax = 0.0;
    for (const auto& row : m)
        for (double v : row) {
            if (!std::isfinite(v)) throw fail("has a non-finite entry");
            amax = std::max(amax, std::fabs(v));
        }
    // An empty matrix passes here, since the smallest coefficient of an empty vector is undefined
    // in Eigen.
    if (n == 0) return;
    // The tolerance follows the largest entry: with a maximum of 100, mirrored entries may differ
    // by 1e-8.
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < r; ++c)
            if (std::fabs(m[r][c] - m[c][r]) > 1e-10 * amax)
                throw fail("is not symmetric");
    Eigen::MatrixXd a(n, n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) a(r, c) = m[r][c];
    // The solver reads just the lower triangle, so asymmetry has to be ruled out beforehand.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(a, Eigen::EigenvaluesOnly);
    const Eigen::VectorXd& ev = eig.eigenvalues();
    const double lmin = ev.minCoeff(), labs = ev.cwiseAbs().maxCoeff();
    // Rounding can push a zero eigenvalue slightly negative. Eigenvalues 1 and -1e-12 pass, 1 and
    // -1e-9 do not, and a zero matrix passes because 0 is not below 0.
    if (lmin < -1e-10 * labs) {
        std::string value = eigenvalue_text(lmin);
        if (stored) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.3f", lmin);
            value = buf;
        }
        throw fail("is not positive semi-definite: smallest eigenvalue " + value);
    }
}

Coregionalization Coregionalization::make(Rows nugget, std::vector<CoregStructure> structures) {
    return checked(std::move(nugget), std::move(structures), false);
}

Coregionalization Coregionalization::checked(Rows nugget, std::vector<CoregStructure> structures, bool stored) {
    // The nugget's row count defines the number of variables, and the sill matrices must match it.
    const std::size_t n = nugget.size();
    check_psd_matrix("nugget", nugget, n, stored);
    for (std::size_t k = 0; k < structures.size(); ++k)
        check_psd_matrix("structure " + std::to_string(k) + " sills", structures[k].sills, n, stored);
    Coregionalization c;
    c.nugget_ = std::move(nugget);
    c.structures_ = std::move(structures);
    return c;
}

Coregionalization Coregionalization::from_unchecked(CoregUnchecked raw) {
    if (raw.nvar != raw.nugget.size())
        throw VariogramError::invalid_parameters("nvar " + std::to_string(raw.nvar) + " but a " +
                                                 std::to_string(raw.nugget.size()) + "-row nugget");
    return checked(std::move(raw.nugget), std::move(raw.structures), true)
        .with_anisotropy(std::move(raw.anisotropy));
}

Coregionalization Coregionalization::intrinsic(const Variogram& v, const Rows& covariance, std::size_t nvar) {
    const double s = v.total_sill();
    if (!v.has_finite_sill() || !(std::isfinite(s) && s > 0))
        throw VariogramError::invalid_parameters(
            "an intrinsic model needs a variogram with a finite positive sill");
    // Checked before scaling so that a refusal names the covariance and not a matrix derived from
    // it.
    check_psd_matrix("covariance", covariance, nvar);
    // Splits the covariance in proportion to the variogram's sills. With a total sill of 2, a
    // nugget of 0.5 and one sill of 1.5, a covariance entry of 4 becomes 1 in the nugget and 3 in
    // the structure. The factors are non-negative shares, so the parts stay positive
    // semi-definite.
    auto scaled = [&](double factor) {
        Rows m(nvar, std::vector<double>(nvar));
        for (std::size_t i = 0; i < nvar; ++i)
            for (std::size_t j = 0; j < nvar; ++j) m[i][j] = covariance[i][j] * factor / s;
        return m;
    };
    std::vector<CoregStructure> st;
    for (const Structure& x : v.structures()) st.push_back(CoregStructure{x.model, x.range, scaled(x.sill)});
    return make(scaled(v.nugget()), std::move(st)).with_anisotropy(v.anisotropy());
}

std::vector<double> collect_cross_covariances_between_pairs(const Coregionalization& model, std::size_t i,
                                                            std::size_t j, std::span<const Point3> a,
                                                            std::span<const Point3> b, std::size_t first,
                                                            std::size_t end) {
    // Positions form the half-open range from first to end. An empty or reversed range skips this
    // test and returns an empty list, even if it lies past the points.
    if (end > first && (end > a.size() || end > b.size()))
        throw VariogramError::invalid_parameters("pair positions " + std::to_string(first) + " to " +
                                                 std::to_string(end) + " lie outside the " +
                                                 std::to_string(std::min(a.size(), b.size())) + " points");
    std::vector<double> out;
    out.reserve(end > first ? end - first : 0);
    for (std::size_t t = first; t < end; ++t)
        out.push_back(model.cross_covariance_between_points(i, j, a[t], b[t]));
    return out;
}

}  // namespace orvanta::variogram
