/*
 * Turns the kriging of one target into indicator or category probabilities, or into a distribution
 * in data units. The krige_ functions get weights or Gaussian pairs, trying the caller's solver
 * first where it applies and otherwise using the general kriging routines. Indicator and category
 * estimates combine those weights with the neighbours' values. For normal scores,
 * summarize_multigaussian_target averages over 200 equal-probability slices of each pair and finds
 * quantiles by bisection. Apart from the slice table, built on first use, no state is kept between
 * calls.
 */
#include "orvanta/estimation/variants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/base/error.hpp"
#include "orvanta/estimation/block.hpp"
#include "orvanta/estimation/kriging_solver.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kVariantsNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSqrt2Pi = 2.5066282746310002;

double density(double x) { return std::exp(-x * x / 2) / kSqrt2Pi; }

}  // namespace

// Integrating x times the density over a slice gives the density at its lower edge less that at
// its upper edge, so dividing by h yields the mean. The density vanishes at infinity, hence the 0
// at the outer edges. Classes count from 1. With h = 0.005 the first upper edge has density
// 0.01446, and the mean is -0.01446 / 0.005 = -2.892.
std::vector<double> gaussian_class_means(double p, double h, std::uint64_t first, std::uint64_t last) {
    std::vector<double> out;
    for (std::uint64_t k = first; k <= last; ++k) {
        const double lower = k == 1 ? 0.0 : density(standard_normal_quantile(static_cast<double>(k - 1) * h));
        const double upper =
            (k == kGaussianClasses && p >= 1) ? 0.0 : density(standard_normal_quantile(static_cast<double>(k) * h));
        out.push_back((lower - upper) / h);
    }
    return out;
}

const std::array<double, kGaussianClasses>& gaussian_class_means_table() {
    static const std::array<double, kGaussianClasses> table = gaussian_slice_means(1.0);
    return table;
}

// u must be above 0, because gaussian_class_means divides by the slice width u / 200.
std::array<double, kGaussianClasses> gaussian_slice_means(double u) {
    const std::vector<double> m = gaussian_class_means(u, u / static_cast<double>(kGaussianClasses), 1, kGaussianClasses);
    std::array<double, kGaussianClasses> out{};
    std::copy(m.begin(), m.end(), out.begin());
    return out;
}

std::vector<double> multigaussian_quantiles(std::span<const double> probabilities, double lo, double hi,
                                            std::span<const std::pair<double, double>> pairs,
                                            const NormalScoreTable& table) {
    const double n = static_cast<double>(pairs.size());
    // Cumulative probability of the mixture at score y, the plain average of the pairs' own. A
    // pair with s = 0 is a step that adds 0 below m and 1 from m upwards, which avoids a division
    // by zero.
    auto mixture = [&](double y) {
        double f = 0;
        for (const auto& [m, s] : pairs) f += 1 - (s > 0 ? standard_normal_cdf((m - y) / s) : (y < m ? 1.0 : 0.0));
        return f / n;
    };
    std::vector<double> out;
    out.reserve(probabilities.size());
    for (double q : probabilities) {
        // The bracket starts one unit outside lo and hi so that it has a width even when all pairs
        // are one point mass. A hundred halvings shrink it to about the resolution of a double.
        double a = lo - 1, b = hi + 1;
        for (int it = 0; it < 100; ++it) {
            const double mid = 0.5 * (a + b);
            // Equality moves b, so the search closes in on the smallest score whose cumulative
            // probability reaches q. For point masses at 0 and 1 and q = 0.5 the mixture is 0.5 on
            // all of [0, 1), and b descends to 0.
            if (q <= mixture(mid))
                b = mid;
            else
                a = mid;
        }
        out.push_back(transforms::back_transform_normal_score(table, b));
    }
    return out;
}

TargetDistribution summarize_multigaussian_target(const NormalScoreTable& table,
                                                  std::span<const std::pair<double, double>> pairs,
                                                  std::span<const double> cutoffs,
                                                  std::span<const double> quantiles) {
    TargetDistribution out;
    const auto& z = gaussian_class_means_table();
    const double n = static_cast<double>(pairs.size());
    const double classes = static_cast<double>(kGaussianClasses);
    double sum_a = 0, sum_b = 0;
    for (const auto& [m, s] : pairs) {
        double a = -0.0, b = -0.0;
        for (double zk : z) {
            const double v = transforms::back_transform_normal_score(table, m + s * zk);
            a += v;
            b += v * v;
        }
        sum_a += a / classes;
        sum_b += b / classes;
    }
    out.mean = sum_a / n;
    // Moments are averaged over the pairs first, so the spread between pairs counts as well as the
    // spread within them. Rounding can push the difference slightly below 0, which becomes 0.
    const double var = sum_b / n - out.mean * out.mean;
    out.variance = var > 0 ? var : 0.0;

    for (double c : cutoffs) {
        const double y = transforms::transform_normal_score(table, c);
        double sum_u = 0, sum_vu = 0;
        for (const auto& [m, s] : pairs) {
            const double u = s > 0 ? standard_normal_cdf((m - y) / s) : (y < m ? 1.0 : 0.0);
            double v = c;
            if (u > 1e-12) {
                // The upper tail of probability u mirrors the lower one: the nodes are slice means
                // over [0, u], and m - s * node reflects them above the cutoff. At u = 1 the
                // slices are those of the shared table, which spares recomputing them.
                const auto nodes = u >= 1 ? z : gaussian_slice_means(u);
                double acc = -0.0;
                for (double node : nodes) acc += transforms::back_transform_normal_score(table, m - s * node);
                v = acc / classes;
            }
            sum_u += u;
            sum_vu += v * u;
        }
        out.probability_above.push_back(sum_u / n);
        // Means above the cutoff are weighted by how much of each pair lies there. With u = 0.2, v
        // = 10 and u = 0.6, v = 6 the result is (2 + 3.6) / 0.8 = 7, not the plain average 8.
        out.mean_above.push_back(sum_u > 0 ? sum_vu / sum_u : kVariantsNaN);
    }

    double lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
    for (const auto& [m, s] : pairs) {
        const double l = m - 9 * s, h = m + 9 * s;
        if (!std::isnan(l)) lo = std::min(lo, l);
        if (!std::isnan(h)) hi = std::max(hi, h);
    }
    out.quantile_values = multigaussian_quantiles(quantiles, lo, hi, pairs, table);
    return out;
}

double dot_over_shorter(std::span<const double> a, std::span<const double> b) {
    double s = -0.0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

std::vector<double> collect_disjunctive_estimates(std::span<const std::optional<std::vector<double>>> factors,
                                                  const HermiteAnamorphosis& anamorphosis) {
    const std::span<const double> coefficients = anamorphosis.coefficients;
    std::vector<double> out;
    out.reserve(factors.size());
    for (const auto& f : factors) out.push_back(f ? dot_over_shorter(coefficients, *f) : kVariantsNaN);
    return out;
}

std::pair<std::vector<double>, double> correct_category_probabilities(std::span<const double> kriged,
                                                                      std::span<const double> proportions) {
    std::vector<double> p;
    p.reserve(kriged.size());
    double sum = 0;
    for (double v : kriged) {
        // A NaN goes through unclipped and turns the sum into NaN; the test sum > 0 then fails and
        // the proportions replace the whole list.
        const double c = std::isnan(v) ? v : std::clamp(v, 0.0, 1.0);
        p.push_back(c);
        sum += c;
    }
    if (sum > 0) {
        for (double& v : p) v /= sum;
    } else {
        p.assign(proportions.begin(), proportions.end());
    }
    double correction = 0;
    const std::size_t n = std::min(p.size(), kriged.size());
    // Measured against the raw kriged values, so clipping and rescaling both count. For 1.2, -0.1,
    // 0.3 the clipped sum is 1.3, the result 0.769, 0, 0.231, and the correction 0.431 + 0.1 +
    // 0.069 = 0.6.
    for (std::size_t i = 0; i < n; ++i) correction += std::abs(p[i] - kriged[i]);
    return {std::move(p), correction};
}

// Simple kriging weighs the departures of the indicators from p and adds p back; ordinary kriging
// weighs the indicators themselves. With weights 0.5 and 0.2, indicators 1 and 0 and p = 0.4 the
// first gives 0.4 + 0.3 - 0.08 = 0.62, the second 0.5. Weights beyond the number of records are
// ignored.
double indicator_estimate_at_cutoff(std::span<const double> w, double t, double p, bool simple,
                                    std::span<const SampleRecord> records) {
    if (w.size() < records.size()) throw InternalFault("fewer weights than neighbours");
    double s = -0.0;
    if (simple) {
        for (std::size_t i = 0; i < records.size(); ++i) s += w[i] * (indicator_of(records[i].value, t) - p);
        return p + s;
    }
    for (std::size_t i = 0; i < records.size(); ++i) s += w[i] * indicator_of(records[i].value, t);
    return s;
}

// Same arithmetic as indicator_estimate_at_cutoff, but the indicator is exact equality with the
// code, so a value of 2.0000001 belongs to no category.
double category_estimate_at_code(std::span<const double> w, std::uint64_t code, double p, bool simple,
                                 std::span<const SampleRecord> records) {
    if (w.size() < records.size()) throw InternalFault("fewer weights than neighbours");
    const double c = static_cast<double>(code);
    double s = -0.0;
    if (simple) {
        for (std::size_t i = 0; i < records.size(); ++i) s += w[i] * ((records[i].value == c ? 1.0 : 0.0) - p);
        return p + s;
    }
    for (std::size_t i = 0; i < records.size(); ++i) s += w[i] * (records[i].value == c ? 1.0 : 0.0);
    return s;
}

std::vector<double> estimate_indicator_thresholds(std::span<const KrigingResult> solved,
                                                  std::span<const SampleRecord> records,
                                                  std::span<const double> thresholds,
                                                  std::span<const double> proportions, bool simple) {
    std::vector<double> out;
    out.reserve(proportions.size());
    for (std::size_t j = 0; j < proportions.size(); ++j) {
        if (j >= thresholds.size()) throw InternalFault("a threshold position beyond the thresholds");
        // solved must hold at least one result, as size() - 1 would wrap for none. With 3 results
        // and 5 thresholds the indices used are 0, 1, 2, 2, 2.
        const auto& w = solved[std::min(j, solved.size() - 1)].weights;
        out.push_back(indicator_estimate_at_cutoff(w, thresholds[j], proportions[j], simple, records));
    }
    return out;
}

namespace {

// Solves for weights only. Simple kriging runs with mean 0 because its weights do not depend on
// the mean; the proportions enter later, when the estimates are formed, so one solve can serve
// thresholds with different proportions.
Expected<std::vector<KrigingResult>> weights_of_each(std::span<const Variogram> variograms, bool simple,
                                                     const Point3& target, std::span<const SampleRecord> records,
                                                     const std::optional<Anisotropy>& local,
                                                     std::optional<std::span<const Point3>> offsets,
                                                     KrigingSolver* solver) {
    if (variograms.empty()) throw InternalFault("a kriging variant without a variogram");
    const Kind kind = simple ? Kind::simple(0.0) : Kind::ordinary();
    // The solver was made for one variogram and a point target, so several variograms, a local
    // anisotropy or block offsets rule it out. Without neighbours the general routine reports the
    // error.
    if (solver && variograms.size() == 1 && !local && !offsets && !records.empty()) {
        KrigingRequest request;
        request.target = target;
        request.neighbors = records;
        request.kind = kind;
        request.drift = simple ? DriftKind::None : DriftKind::Constant;
        // A declined system is solved the general way below, which reports its error.
        if (auto r = solver->solve(request)) return std::vector<KrigingResult>{std::move(*r)};
    }
    std::optional<std::optional<Anisotropy>> override_anisotropy;
    if (local) override_anisotropy = local;
    return krige_with_each_variogram(kind, target, offsets, records, variograms, override_anisotropy);
}

}  // namespace

Expected<std::vector<double>> krige_indicators_at_target(const IndicatorModel& model, const Point3& target,
                                                         std::span<const SampleRecord> records,
                                                         std::span<const double> proportions,
                                                         const std::optional<Anisotropy>& local,
                                                         std::optional<std::span<const Point3>> offsets,
                                                         KrigingSolver* solver) {
    auto solved = weights_of_each(model.variograms, model.simple, target, records, local, offsets, solver);
    if (!solved) return solved.error();
    return estimate_indicator_thresholds(*solved, records, model.thresholds, proportions, model.simple);
}

// The position in proportions doubles as the category code, so its length, not model.categories,
// fixes how many estimates are returned.
Expected<std::vector<double>> krige_categories_at_target(const CategoricalModel& model, const Point3& target,
                                                         std::span<const SampleRecord> records,
                                                         const std::optional<Anisotropy>& local,
                                                         std::optional<std::span<const Point3>> offsets,
                                                         std::span<const double> proportions,
                                                         KrigingSolver* solver) {
    auto solved = weights_of_each(model.variograms, model.simple, target, records, local, offsets, solver);
    if (!solved) return solved.error();
    std::vector<double> out;
    out.reserve(proportions.size());
    for (std::size_t c = 0; c < proportions.size(); ++c) {
        const auto& w = (*solved)[std::min(c, solved->size() - 1)].weights;
        out.push_back(category_estimate_at_code(w, c, proportions[c], model.simple, records));
    }
    return out;
}

Expected<std::vector<std::pair<double, double>>> krige_gaussian_at_target(
    const Variogram& variogram, const Point3& target, std::span<const SampleRecord> records,
    std::optional<std::span<const Point3>> offsets, const std::optional<Anisotropy>& local, KrigingSolver* solver) {
    if (solver && !local && !offsets && !records.empty()) {
        KrigingRequest request;
        request.target = target;
        request.neighbors = records;
        request.kind = Kind::simple(0.0);
        request.drift = DriftKind::None;
        request.weights = false;
        if (auto r = solver->solve(request))
            return std::vector<std::pair<double, double>>{{r->estimate, std::sqrt(clamp_variance(r->variance))}};
    }
    // turned owns the rebuilt variogram, and v refers either to it or to the caller's, so it has
    // to outlive the kriging calls below.
    std::optional<Variogram> turned;
    if (local) turned = Variogram(variogram.nugget(), variogram.structures(), local);
    const Variogram& v = turned ? *turned : variogram;
    if (offsets) return simple_kriging_at_points(target, *offsets, records, v);
    auto r = krige_point(Kind::simple(0.0), target, records, v);
    if (!r) return r.error();
    return std::vector<std::pair<double, double>>{{r->estimate, std::sqrt(clamp_variance(r->variance))}};
}

// The pointer refers into the caller's storage and is valid only while that list is neither
// changed nor destroyed.
const Variogram* single_variogram(std::span<const Variogram> variograms) {
    return variograms.size() == 1 ? &variograms.front() : nullptr;
}

}  // namespace orvanta::estimation
