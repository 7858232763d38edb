/*
 * Converts compositions to log-ratio coordinates (clr, alr, ilr) and back. Each forward transform
 * first goes through the closure, which validates the parts and scales them to sum to 1. Most
 * inverses rebuild clr-like coordinates and hand them to composition_from_clr, which exponentiates
 * and normalises; composition_from_alr does this itself. The vector forms of the closure, clr and
 * ilr size the buffers and call the _into forms, which write through spans without checking their
 * length.
 */
#include "orvanta/coda/logratio.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/base/scaling.hpp"
#include "orvanta/coda/error.hpp"

namespace orvanta::coda {

namespace {

// Sums run in index order from negative zero, so that results repeat bit for bit.
double sum(std::span<const double> v) {
    double s = -0.0;
    for (double x : v) s += x;
    return s;
}

std::string reference_message(std::size_t r, std::size_t d) {
    return "reference " + std::to_string(r) + " is not one of " + std::to_string(d) + " parts";
}

}  // namespace

// `out` must have room for parts.size() values. The test is written as !(x > 0) so that NaN is
// refused along with zero and negatives.
void close_composition_into(std::span<const double> parts, double total, std::span<double> out) {
    if (parts.empty()) throw CodaError::invalid_composition("empty composition");
    for (double x : parts)
        if (!(x > 0) || !std::isfinite(x)) throw CodaError::invalid_composition("all parts must be positive and finite");
    const double s = sum(parts);
    if (std::isfinite(s)) {
        for (std::size_t i = 0; i < parts.size(); ++i) out[i] = (parts[i] / s) * total;
        return;
    }
    // Parts near the top of the range overflow their sum: sum them scaled by a power of two.
    const int e = scale_exponent(parts);
    // The same power of two scales every part and the sum, so it cancels in the quotient.
    double scaled = -0.0;
    for (double x : parts) scaled += std::ldexp(x, -e);
    for (std::size_t i = 0; i < parts.size(); ++i) out[i] = (std::ldexp(parts[i], -e) / scaled) * total;
}

std::vector<double> close_composition(std::span<const double> parts, double total) {
    std::vector<double> out(parts.size());
    close_composition_into(parts, total, out);
    return out;
}

// {1, 4} closes to {0.2, 0.8} with geometric mean 0.4, giving log 0.5 and log 2. The mean is taken
// through logs, so a long product of small parts cannot underflow.
void composition_clr_into(std::span<const double> parts, std::span<double> out) {
    close_composition_into(parts, 1.0, out);
    double logs = -0.0;
    for (double x : out) logs += std::log(x);
    const double g = std::exp(logs / static_cast<double>(out.size()));
    for (double& x : out) x = std::log(x / g);
}

std::vector<double> composition_clr(std::span<const double> parts) {
    std::vector<double> c(parts.size());
    composition_clr_into(parts, c);
    return c;
}

// Subtracting the largest coordinate makes the largest exponent 0, so finite coordinates cannot
// overflow exp; the shift cancels in the division. A NaN is passed over by the maximum but reaches
// the sum, and so turns every part into NaN.
std::vector<double> composition_from_clr(std::span<const double> z) {
    if (z.empty()) throw CodaError::invalid_parameters("empty coordinates");
    double m = std::numeric_limits<double>::lowest();
    for (double x : z)
        if (x > m) m = x;
    std::vector<double> e(z.size());
    for (std::size_t i = 0; i < z.size(); ++i) e[i] = std::exp(z[i] - m);
    const double s = sum(e);
    for (double& x : e) x /= s;
    return e;
}

std::vector<double> composition_alr(std::span<const double> parts) {
    const std::vector<double> c = close_composition(parts, 1.0);
    // Tested after the closure, so an empty input reports the closure's error, and this one is for
    // a single part.
    if (c.size() < 2) throw CodaError::invalid_composition("need ≥ 2 parts");
    std::vector<double> out(c.size() - 1);
    for (std::size_t i = 0; i + 1 < c.size(); ++i) out[i] = std::log(c[i] / c.back());
    return out;
}

std::vector<double> composition_alr_with_reference(std::span<const double> parts, std::size_t r) {
    const std::vector<double> c = close_composition(parts, 1.0);
    if (c.size() < 2 || r >= c.size()) throw CodaError::invalid_parameters(reference_message(r, c.size()));
    std::vector<double> out;
    out.reserve(c.size() - 1);
    for (std::size_t i = 0; i < c.size(); ++i)
        if (i != r) out.push_back(std::log(c[i] / c[r]));
    return out;
}

// The reference part comes last and has an implied coordinate of 0, which is why the maximum
// starts at 0 and the part is exp(-o). For {1000} the shift is 1000, the exponentials are 1 and 0,
// and the result is {1, 0}. No coordinates at all give {1}.
std::vector<double> composition_from_alr(std::span<const double> y) {
    double o = 0;
    for (double x : y)
        if (x > o) o = x;
    std::vector<double> out(y.size() + 1);
    double g = -0.0;
    for (std::size_t k = 0; k < y.size(); ++k) g += (out[k] = std::exp(y[k] - o));
    const double h = std::exp(-o);
    g += h;
    for (std::size_t k = 0; k < y.size(); ++k) out[k] /= g;
    out.back() = h / g;
    return out;
}

// r may equal y.size(), which puts the reference last. Its log-ratio to itself is 0, so inserting
// that 0 at r gives coordinates that differ from the clr by a constant, which composition_from_clr
// cancels.
std::vector<double> composition_from_alr_with_reference(std::span<const double> y, std::size_t r) {
    if (r > y.size()) throw CodaError::invalid_parameters(reference_message(r, y.size() + 1));
    std::vector<double> z(y.begin(), y.end());
    z.insert(z.begin() + static_cast<std::ptrdiff_t>(r), 0.0);
    return composition_from_clr(z);
}

// `scratch` receives the closed parts, so `parts` must not view it: the resize may move its
// storage.
void composition_ilr_into(std::span<const double> parts, std::span<double> out, std::vector<double>& scratch) {
    scratch.resize(parts.size());
    close_composition_into(parts, 1.0, scratch);
    const std::span<const double> c = scratch;
    if (c.size() < 2) throw CodaError::invalid_composition("need ≥ 2 parts");
    double prefix = -0.0;
    for (std::size_t i = 1; i < c.size(); ++i) {
        // prefix holds the log sum of the first i parts, so each geometric mean costs one step
        // rather than a new loop. {3, 1} closes to {0.75, 0.25} and gives sqrt(1/2) * ln 3.
        prefix += std::log(c[i - 1]);
        const double di = static_cast<double>(i);
        const double gm = std::exp(prefix / di);
        out[i - 1] = std::sqrt(di / (di + 1)) * std::log(gm / c[i]);
    }
}

std::vector<double> composition_ilr(std::span<const double> parts) {
    // The size is unsigned, so subtracting 1 from an empty input would wrap; such inputs get an
    // empty buffer and fail in the call below.
    std::vector<double> out(parts.size() > 1 ? parts.size() - 1 : 0), scratch;
    composition_ilr_into(parts, out, scratch);
    return out;
}

void composition_ilr_with_basis_into(std::span<const double> parts, const Basis& basis, std::span<double> out,
                                     std::vector<double>& scratch) {
    // Runs before the clr, so a width mismatch is reported even when the parts are bad too.
    for (const auto& row : basis)
        if (row.size() != parts.size())
            throw CodaError::invalid_parameters("the basis has " + std::to_string(row.size()) + " parts, the composition " +
                                                std::to_string(parts.size()));
    scratch.resize(parts.size());
    composition_clr_into(parts, scratch);
    const std::span<const double> z = scratch;
    for (std::size_t r = 0; r < basis.size(); ++r) {
        double s = -0.0;
        for (std::size_t j = 0; j < z.size(); ++j) s += z[j] * basis[r][j];
        out[r] = s;
    }
}

std::vector<double> composition_ilr_with_basis(std::span<const double> parts, const Basis& basis) {
    std::vector<double> out(basis.size()), scratch;
    composition_ilr_with_basis_into(parts, basis, out, scratch);
    return out;
}

// Coordinate j - 1 adds c / j times its value to each of the first j entries and takes c times its
// value from entry j, so z keeps a zero sum. For ln 3 * sqrt(1/2), z is {ln 3 / 2, -ln 3 / 2},
// which gives {0.75, 0.25}.
std::vector<double> composition_from_ilr(std::span<const double> y) {
    if (y.empty()) throw CodaError::invalid_parameters("empty coordinates");
    const std::size_t d = y.size() + 1;
    std::vector<double> z(d, 0.0);
    for (std::size_t j = 1; j < d; ++j) {
        const double t = y[j - 1];
        const double dj = static_cast<double>(j);
        const double c = std::sqrt(dj / (dj + 1));
        const double a = (c / dj) * t;
        for (std::size_t k = 0; k < j; ++k) z[k] += a;
        z[j] = z[j] - t * c;
    }
    return composition_from_clr(z);
}

// Multiplies by the transposed basis, which undoes the forward product when the rows are
// orthonormal and sum to zero. The width is taken from the first row, so all rows must share it.
std::vector<double> composition_from_ilr_with_basis(std::span<const double> y, const Basis& basis) {
    if (basis.empty() || y.size() != basis.size() || basis.front().empty())
        throw CodaError::invalid_parameters("expected " + std::to_string(basis.size()) + " coordinates, got " +
                                            std::to_string(y.size()));
    const std::size_t d = basis.front().size();
    std::vector<double> z(d);
    for (std::size_t i = 0; i < d; ++i) {
        double s = -0.0;
        for (std::size_t k = 0; k < y.size(); ++k) s += y[k] * basis[k][i];
        z[i] = s;
    }
    return composition_from_clr(z);
}

Basis build_partition_basis(const std::vector<std::vector<std::int8_t>>& signs) {
    const std::size_t m = signs.size();
    bool shaped = m >= 1 && signs.front().size() == m + 1;
    for (const auto& row : signs) shaped = shaped && row.size() == m + 1;
    if (!shaped) throw CodaError::invalid_parameters("a partition of D parts has D - 1 rows of D signs");
    Basis basis;
    basis.reserve(m);
    for (const auto& row : signs) {
        std::size_t r = 0, s = 0;
        bool valid = true;
        for (std::int8_t v : row) {
            if (v == 1) ++r;
            else if (v == -1) ++s;
            else if (v != 0) valid = false;
        }
        if (!valid || r == 0 || s == 0)
            throw CodaError::invalid_parameters("each balance needs signs 1, -1 or 0, with at least one 1 and one -1");
        const double dr = static_cast<double>(r), ds = static_cast<double>(s);
        // With r ones and s minus ones, the weights a / r and -a / s sum to 0 and their squares to
        // 1. The row {1, 1, -1} has a = sqrt(2/3) and weights a / 2, a / 2 and -a.
        const double a = std::sqrt(dr * ds / (dr + ds));
        std::vector<double> out(row.size(), 0.0);
        for (std::size_t j = 0; j < row.size(); ++j)
            out[j] = row[j] == 1 ? a / dr : row[j] == -1 ? (-a) / ds : 0.0;
        basis.push_back(std::move(out));
    }
    // Each pair of rows must be orthogonal, up to rounding. {1, -1, 0} and {1, 0, -1} share only
    // the first part, their dot product is 0.5, and they are refused.
    for (std::size_t i = 1; i < m; ++i)
        for (std::size_t k = 0; k < i; ++k) {
            double dot = -0.0;
            for (std::size_t j = 0; j <= m; ++j) dot += basis[i][j] * basis[k][j];
            if (std::abs(dot) > 1e-9)
                throw CodaError::invalid_parameters("the signs are not a sequential binary partition: balances overlap");
        }
    return basis;
}

}  // namespace orvanta::coda
