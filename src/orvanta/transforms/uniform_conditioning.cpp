/*
 * Estimates, from the grade of a panel, what share of its smaller units lies above each cutoff and
 * how much they hold. Constructors derive block-scale anamorphoses from a point-scale one through
 * support coefficients. A panel grade then becomes a Gaussian value, which fixes a conditional
 * Hermite expansion of the unit values, and tail integrals of that expansion give the recoveries.
 * Cutoff thresholds do not depend on the panel, so the parallel loop over panels shares one
 * read-only set. Models read from JSON get their numeric limits checked in a separate function.
 */
#include "orvanta/transforms/uniform_conditioning.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "orvanta/core/work_limit.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/variogram/pair_sum.hpp"

namespace orvanta::transforms {

namespace {

// Keeps s below 1 so that sigma = sqrt(1 - s * s) stays positive; the recoveries divide by it.
constexpr double kMaxS = 0.999999999;
// Leaves room for a coefficient that rounding has pushed slightly above 1.
constexpr double kRTolerance = 1.000000000001;

// r in [0, 1] with Σ_{i≥1} φ_i² r^{2i} = target, by bisection.
double solve_support_coefficient(std::span<const double> phi, double target) {
    // The sum of squared terms cannot fall as r grows, so bisection applies. phi[0] is the mean
    // and takes no part. With phi = {m, 2} and target 1, 4 * r * r = 1 gives r = 0.5. A target
    // above the sum at r = 1 drives the result to 1.
    double lo = 0.0, hi = 1.0;
    for (int it = 0; it < 200; ++it) {
        const double mid = (lo + hi) / 2;
        double sum = 0.0, r2 = mid * mid, power = 1.0;
        for (std::size_t i = 1; i < phi.size(); ++i) {
            power *= r2;
            sum += phi[i] * phi[i] * power;
        }
        if (sum < target)
            lo = mid;
        else
            hi = mid;
        // The interval halves each time, so this stops after 40 steps, well before the cap.
        if (hi - lo < 1e-12) break;
    }
    return (lo + hi) / 2;
}

}  // namespace

// Averages the covariance over all ordered pairs of grid points in the block, each point with
// itself included, and divides by the total sill.
double block_correlation(const variogram::Variogram& variogram, const Point3& centre, const Point3& size,
                         const Discretization& discretization) {
    std::uint64_t counts[3], total = 1;
    for (int a = 0; a < 3; ++a) {
        // A zero count on an axis is treated as one point.
        counts[a] = std::max<std::uint64_t>(discretization[a], 1);
        // A wrapped product would pass the memory checks below while the loops still ran over the
        // full counts.
        if (__builtin_mul_overflow(total, counts[a], &total))
            throw TransformError::invalid_parameters("the discretization has too many points");
    }
    std::vector<Point3> points;
    // Reserving far beyond free memory would succeed under overcommit and fail only while filling.
    if (const auto avail = core::available_memory_bytes();
        avail && static_cast<long double>(total) * sizeof(Point3) > static_cast<long double>(*avail))
        throw TransformError::invalid_parameters("the discretization has too many points");
    try {
        if (total > points.max_size()) throw std::bad_alloc();
        points.reserve(static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
        throw TransformError::invalid_parameters("the discretization has too many points");
    }
    // Points sit at cell centres: an axis of size 10 centred on 0 with two cells gets -2.5 and
    // 2.5.
    for (std::uint64_t i = 0; i < counts[0]; ++i)
        for (std::uint64_t j = 0; j < counts[1]; ++j)
            for (std::uint64_t k = 0; k < counts[2]; ++k)
                points.push_back({(centre[0] - size[0] / 2) + size[0] / static_cast<double>(counts[0]) * (static_cast<double>(i) + 0.5),
                                  (centre[1] - size[1] / 2) + size[1] / static_cast<double>(counts[1]) * (static_cast<double>(j) + 0.5),
                                  (centre[2] - size[2] / 2) + size[2] / static_cast<double>(counts[2]) * (static_cast<double>(k) + 0.5)});
    const double n = static_cast<double>(total);
    const double s = variogram::sum_pair_covariances(variogram, points, points, variogram::PairCovariance::NoNugget);
    const double c = s / n / n / variogram.total_sill();
    if (std::isnan(c)) return c;  // a zero total sill has no correlation to give
    return std::clamp(c, 0.0, 1.0);
}

std::pair<double, HermiteAnamorphosis> change_of_support_anamorphosis(const HermiteAnamorphosis& a,
                                                                      const variogram::Variogram& variogram,
                                                                      const Point3& centre, const Point3& size,
                                                                      const Discretization& discretization) {
    // The negated test also refuses NaN sizes.
    if (!(size[0] > 0 && size[1] > 0 && size[2] > 0))
        throw TransformError::invalid_parameters("block size must be positive on every axis");
    double cbar = block_correlation(variogram, centre, size, discretization);
    double r = 1.0;
    const auto& phi = a.coefficients;
    if (phi.size() >= 2) {
        cbar = std::clamp(cbar, 0.0, 1.0);
        double target = 0.0, v = 0.0, power = 1.0;
        // The target is the variance left at block scale: each squared coefficient is weighted by
        // a power of cbar. With coefficients {m, 2, 1} and cbar = 0.5 it is 4 * 0.5 + 1 * 0.25 =
        // 2.25, out of v = 5. If the target is not below v, r stays 1 and no search is needed.
        for (std::size_t i = 1; i < phi.size(); ++i) {
            power *= cbar;
            target += phi[i] * phi[i] * power;
            v += phi[i] * phi[i];
        }
        if (v > 0 && target < v) r = solve_support_coefficient(phi, target);
    }
    return {r, block_anamorphosis(a, r)};
}

UniformConditioning new_uniform_conditioning(const HermiteAnamorphosis& a, double r_smu, double r_panel) {
    if (!(r_panel > 0 && r_panel <= r_smu && r_smu <= kRTolerance))
        throw TransformError::invalid_parameters("require 0 < r_panel ≤ r_smu ≤ 1");
    // The ratio links unit and panel: r_smu = 0.8 and r_panel = 0.6 give s = 0.75, and r_smu * s
    // restores 0.6 for the panel anamorphosis. Only when the two are nearly equal does the cap
    // lower it slightly.
    const double s = std::min(r_panel / r_smu, kMaxS);
    return {a, block_anamorphosis(a, r_smu), block_anamorphosis(a, r_smu * s), s, r_smu};
}

UniformConditioning new_uniform_conditioning_smu(const HermiteAnamorphosis& a, double r_smu) {
    if (!(r_smu > 0 && r_smu <= kRTolerance)) throw TransformError::invalid_parameters("require 0 < r_smu ≤ 1");
    // With no panel anamorphosis, the s of 0 is not used: each panel gets its own from its
    // estimate variance.
    return {a, block_anamorphosis(a, r_smu), std::nullopt, 0.0, r_smu};
}

// Starts from the basic inversion and sharpens it with up to three Newton steps on the expansion.
// The value is first limited to the range of the anamorphosis, whose ends may come in either
// order.
double gaussian_from_value_refined(const HermiteAnamorphosis& a, double value) {
    const double lo = std::fmin(a.z_min, a.z_max), hi = std::fmax(a.z_min, a.z_max);
    const double z = std::clamp(value, lo, hi);
    double y = hermite_gaussian_from_value(a, z);
    for (int step = 0; step < 3; ++step) {
        const double g = hermite_expansion_derivative(a.coefficients, y);
        // A slope that is zero, negative or NaN would send the step the wrong way or nowhere, so
        // the last y is kept.
        if (!(g > 0)) break;
        y = std::clamp(y - (hermite_expansion_value(a.coefficients, y) - z) / g, a.y_min, a.y_max);
    }
    return y;
}

// Integrates each normalized Hermite polynomial times the Gaussian density from u upwards. Entry 0
// is the probability above u; the others follow from the polynomial one degree lower. At u = 0
// entry 0 is 0.5 and entry 1 is minus the density at 0.
std::vector<double> hermite_tail_integrals(double u, std::size_t m) {
    std::vector<double> out(m + 1, 0.0);
    if (u == INFINITY) return out;
    out[0] = 1.0 - std::erfc(-u / std::sqrt(2.0)) / 2.0;
    // At minus infinity entry 0 is 1 and the rest stay 0, since the higher polynomials integrate
    // to zero over the whole line.
    if (std::isfinite(u) && m > 0) {
        const double g = std::exp(-u * u / 2.0) / 2.5066282746310002;
        const std::vector<double> h = normalized_hermite_polynomials(u, m);
        for (std::size_t k = 1; k <= m; ++k) out[k] = -g * h[k - 1] / std::sqrt(static_cast<double>(k));
    }
    return out;
}

// Expresses the unit value, given the panel grade, as a series in a standard Gaussian U. The
// Gaussian value of a unit is mu + sigma * U, so the work is to re-expand each polynomial of that
// sum in polynomials of U.
ConditionalExpansion uc_conditional_expansion(const UniformConditioning& model, double grade,
                                              std::optional<double> estimate_variance) {
    if (!std::isfinite(grade)) throw TransformError::invalid_parameters("panel grades must be finite");
    double s = model.s;
    // Declared outside the branch because the panel pointer may refer to it until the grade is
    // inverted.
    HermiteAnamorphosis derived;
    const HermiteAnamorphosis* panel = nullptr;
    if (!model.panel) {
        if (!estimate_variance)
            throw TransformError::invalid_parameters("without r_panel, every panel needs its estimate variance");
        const double v = *estimate_variance;
        if (!(v > 0 && v < INFINITY)) throw TransformError::invalid_parameters("estimate variances must be positive");
        double r_v = 1.0;
        const auto& phi = model.point.coefficients;
        if (phi.size() >= 2) {
            const double total = hermite_variance(model.point);
            // A variance at or above that of the points has no solution below 1, so r_v stays 1.
            if (total > 0 && v < total) r_v = solve_support_coefficient(phi, v);
        }
        // r_v can exceed r_smu, so s is held between 1e-6 and the cap. For example, r_v = 0.6 with
        // r_smu = 0.8 gives 0.75.
        s = std::min(kMaxS, std::max(1e-6, r_v / model.r_smu));
        derived = block_anamorphosis(model.point, model.r_smu * s);
        panel = &derived;
    } else {
        if (estimate_variance)
            throw TransformError::invalid_parameters("r_panel is fixed; estimate variances apply without it");
        panel = &*model.panel;
    }
    const double y_v = gaussian_from_value_refined(*panel, grade);
    const double mu = s * y_v, sigma = std::sqrt(1 - s * s);
    const std::size_t n = model.smu.coefficients.size();
    // Row i: coefficients of H_i(μ + σU) in H_0(U) .. H_{n−1}(U), by the three-term recurrence.
    std::vector<std::vector<double>> c(n, std::vector<double>(n, 0.0));
    if (n >= 1) c[0][0] = 1.0;
    if (n >= 2) {
        // The first polynomial here is -y, so -(mu + sigma * U) is -mu plus sigma times the first
        // polynomial of U.
        c[1][0] = -mu;
        c[1][1] = sigma;
    }
    std::vector<double> w(n);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
            const double below = k >= 1 ? c[i][k - 1] : 0.0, above = k + 1 < n ? c[i][k + 1] : 0.0;
            // w holds U times row i, in the same basis. Row i has no entries beyond column i, so
            // cutting off at n columns loses nothing.
            w[k] = -std::sqrt(static_cast<double>(k)) * below - std::sqrt(static_cast<double>(k + 1)) * above;
        }
        const double root_i = std::sqrt(static_cast<double>(i)), root_next = std::sqrt(static_cast<double>(i + 1));
        // Uses rows i and i - 1, so rows must be built in ascending order. With mu = 0 and sigma =
        // 1 the matrix comes out as the identity.
        for (std::size_t k = 0; k < n; ++k) c[i + 1][k] = (-mu * c[i][k] - sigma * w[k] - root_i * c[i - 1][k]) / root_next;
    }
    ConditionalExpansion e{std::vector<double>(n, 0.0), mu, sigma};
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < n; ++i) e.d[k] += model.smu.coefficients[i] * c[i][k];
    return e;
}

namespace {

// Gaussian threshold of each cutoff under the SMU anamorphosis; the same for every panel.
std::vector<double> cutoff_thresholds(const UniformConditioning& model, std::span<const double> cutoffs) {
    std::vector<double> out;
    out.reserve(cutoffs.size());
    // Cutoffs at or below the lowest unit value select everything, and those at or above the
    // highest select nothing; the infinities make the tail integrals say exactly that.
    for (double zc : cutoffs) {
        if (zc <= model.smu.z_min)
            out.push_back(-INFINITY);
        else if (zc >= model.smu.z_max)
            out.push_back(INFINITY);
        else
            out.push_back(gaussian_from_value_refined(model.smu, zc));
    }
    return out;
}

std::vector<CutoffRecovery> recoveries(const UniformConditioning& model, double grade,
                                       std::optional<double> estimate_variance, std::span<const double> cutoffs,
                                       std::span<const double> thresholds) {
    const ConditionalExpansion e = uc_conditional_expansion(model, grade, estimate_variance);
    const std::size_t n = model.smu.coefficients.size();
    std::vector<CutoffRecovery> out;
    out.reserve(cutoffs.size());
    for (std::size_t c = 0; c < cutoffs.size(); ++c) {
        const double zc = cutoffs[c];
        // Restates the threshold in terms of U; infinite thresholds stay infinite.
        const std::vector<double> integrals = hermite_tail_integrals((thresholds[c] - e.mu) / e.sigma, n == 0 ? 0 : n - 1);
        const double t = integrals[0];
        double q = 0.0;
        for (std::size_t k = 0; k < n; ++k) q += e.d[k] * integrals[k];
        // The mean above the cutoff is q / t, or NaN where almost nothing lies above it. With zc =
        // 2, t = 0.4 and q = 1, the mean is 2.5 and the excess over the cutoff is 1 - 0.8 = 0.2.
        out.push_back({zc, t, q, t > 1e-12 ? q / t : std::nan(""), q - zc * t});
    }
    return out;
}

}  // namespace

// Recomputes the thresholds on each call; for many panels the version below does it once.
std::vector<CutoffRecovery> uc_recoveries_at_cutoffs(const UniformConditioning& model, double grade,
                                                     std::optional<double> estimate_variance,
                                                     std::span<const double> cutoffs) {
    return recoveries(model, grade, estimate_variance, cutoffs, cutoff_thresholds(model, cutoffs));
}

std::vector<std::optional<std::vector<CutoffRecovery>>> uc_recoveries_by_panel(
    const UniformConditioning& model, std::span<const std::optional<double>> grades,
    std::optional<std::span<const std::optional<double>>> variances, std::span<const double> cutoffs) {
    const std::size_t n = grades.size();
    if (variances && variances->size() != n)
        throw TransformError::invalid_parameters("panel columns need one value per panel");
    // An infinite cutoff would turn zc * t into NaN where t is 0.
    for (double c : cutoffs)
        if (!std::isfinite(c)) throw TransformError::invalid_parameters("cutoffs must be finite");
    std::vector<std::optional<std::vector<CutoffRecovery>>> out(n);
    // Errors are kept per panel and thrown after the loop, so the one reported is that of the
    // lowest panel index, whatever the thread timing.
    std::vector<std::optional<TransformError>> errors(n);
    const std::vector<double> thresholds = cutoff_thresholds(model, cutoffs);
    // Each index writes only its own slots in out and errors, so no lock is needed. A panel
    // without a grade keeps an empty result.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            if (!grades[i]) continue;
            try {
                if (variances && !(*variances)[i])
                    throw TransformError::invalid_parameters("an estimated panel has no estimate variance");
                out[i] = recoveries(model, *grades[i], variances ? (*variances)[i] : std::nullopt, cutoffs, thresholds);
            } catch (const TransformError& e) {
                errors[i] = e;
            }
        }
    });
    for (auto& e : errors)
        if (e) throw *e;
    return out;
}

// Refuses NaN, infinite and negative densities; zero passes.
void check_panel_densities(std::span<const double> densities) {
    for (double d : densities)
        if (!(std::isfinite(d) && d >= 0.0))
            throw TransformError::invalid_parameters("density must be finite and >= 0");
}

void write_uniform_conditioning(const UniformConditioning& u, json::Writer& w) {
    w.begin_object();
    w.key("point");
    write_hermite(u.point, w);
    w.key("smu");
    write_hermite(u.smu, w);
    // The key is written even without a panel, as null, so the record keeps its five entries.
    w.key("panel");
    if (u.panel)
        write_hermite(*u.panel, w);
    else
        w.null();
    w.key("s");
    w.number(u.s);
    w.key("r_smu");
    w.number(u.r_smu);
    w.end_object();
}

UniformConditioning read_uniform_conditioning(const json::Value& v) {
    UniformConditioning u;
    json::Field fields[] = {
        {"point", [&](const json::Value& x) { u.point = read_hermite(x); }},
        {"smu", [&](const json::Value& x) { u.smu = read_hermite(x); }},
        {"panel", [&](const json::Value& x) { u.panel = read_optional_hermite(x); }, true},
        {"s", [&](const json::Value& x) { u.s = json::read_number(x); }},
        {"r_smu", [&](const json::Value& x) { u.r_smu = json::read_number(x); }, true}};
    // The array form may leave out only r_smu.
    if (v.is_array() && v.items().size() < 4)
        throw json::invalid_length(v.items().size(), "struct UniformConditioning with 5 elements");
    json::read_record(v, {"struct UniformConditioning", "struct UniformConditioning"}, fields);
    // The refinement clamps y between these two bounds, which needs them in order.
    for (const HermiteAnamorphosis* h : {&u.point, &u.smu, u.panel ? &*u.panel : nullptr})
        if (h && h->y_min > h->y_max) throw json::JsonError::read("an anamorphosis needs y_min ≤ y_max");
    return u;
}

void check_uniform_conditioning(const UniformConditioning& u) {
    // A missing r_smu reads as 0, which the constructor refuses: so is every value it would refuse.
    if (!(u.r_smu > 0 && u.r_smu <= kRTolerance)) throw TransformError::invalid_parameters("require 0 < r_smu ≤ 1");
    // s matters only next to a stored panel anamorphosis; without one it is 0 and must not be
    // refused.
    if (u.panel && !(u.s > 0 && u.s <= kMaxS)) throw TransformError::invalid_parameters("require 0 < r_panel ≤ r_smu ≤ 1");
    // The three expansions describe one variable at different scales, so their coefficients must
    // match one to one.
    const std::size_t n = u.point.coefficients.size();
    if (u.smu.coefficients.size() != n || (u.panel && u.panel->coefficients.size() != n))
        throw TransformError::invalid_parameters("the point, SMU and panel anamorphoses need the same number of coefficients");
}

}  // namespace orvanta::transforms
