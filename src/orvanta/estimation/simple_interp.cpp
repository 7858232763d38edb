/*
 * Estimates a value at a target point from nearby sample records by simple rules: inverse
 * distance, nearest record, mean, median or a local polynomial fit. Each estimator starts from the
 * same preparation, which measures distances, drops what lies beyond dmax, sorts the rest and
 * fails when too few remain. The resulting pairs hold positions in the caller's record span, so
 * they index back into it for the values. No state is kept between calls; failures come back as
 * the error side of Expected.
 */
#include "orvanta/estimation/simple_interp.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <string>

namespace orvanta::estimation {

namespace {

// Ascending, NaN after every number: a NaN never stops a run.
bool before(double a, double b) {
    // Keeps this a strict weak ordering, which the standard sorts require: two NaNs count as
    // equal, before(1, NaN) is true and before(NaN, 1) is false. A bare a < b would make NaN
    // equivalent to every number and break the sort.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// The common preparation: pairs within dmax, stably sorted by distance, and the neighbour minimum.
Expected<std::vector<std::pair<std::uint64_t, double>>> prepared(const Point3& t, std::span<const SampleRecord> r,
                                                                  const InterpolationOptions& o) {
    auto pairs = neighbor_distances(t, r, o);
    // The pairs arrive in record order, so the stable sort leaves equal distances in that order,
    // and the nearest of several tied records is the one that comes first in the input.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return before(a.second, b.second); });
    // Raising 0 to 1 guarantees a non-empty list on success, so callers may use front() and divide
    // by the count without a check.
    const std::uint64_t need = std::max<std::uint64_t>(o.min_neighbors, 1);
    if (pairs.size() < need)
        return EstimationError::search_failed("found " + std::to_string(pairs.size()) + " neighbors within dmax, need " +
                                              std::to_string(need));
    return pairs;
}

// Divides by n, not n - 1, so a single value gives 0. The caller guarantees at least one value. A
// NaN sum passes through std::max unchanged, so a NaN value shows up as a NaN spread.
double population_spread(std::span<const double> values, double mean) {
    double ss = 0.0;
    for (double v : values) ss += (v - mean) * (v - mean);
    return std::sqrt(std::max(ss / static_cast<double>(values.size()), 0.0));
}

}  // namespace

std::vector<std::pair<std::uint64_t, double>> neighbor_distances(const Point3& t, std::span<const SampleRecord> r,
                                                                 const InterpolationOptions& o) {
    std::vector<std::pair<std::uint64_t, double>> out;
    out.reserve(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
        const Point3 p = r[i].point();
        double d;
        if (o.anisotropy) {
            d = o.anisotropy->scaled_distance(t, p);
        } else {
            const double dx = p[0] - t[0], dy = p[1] - t[1], dz = p[2] - t[2];
            d = std::sqrt(dx * dx + dy * dy + dz * dz);
        }
        // The limit is inclusive, and a NaN distance fails the comparison, so a record with a NaN
        // coordinate is left out under the plain distance.
        if (d <= o.dmax) out.push_back({i, d});
    }
    return out;
}

Expected<std::vector<double>> inverse_distance_weights(const Point3& t, std::span<const SampleRecord> r, double power,
                                                       const InterpolationOptions& o) {
    auto pairs = prepared(t, r, o);
    if (!pairs) return pairs.error();
    std::vector<double> w(r.size(), 0.0);
    // A target practically on a sample would make 1 / d^power blow up, so the nearest record takes
    // the whole weight. The neighbour minimum has been checked by then: a coincident sample alone
    // still fails when two are needed.
    if (pairs->front().second < 1e-12) {
        w[pairs->front().first] = 1.0;
        return w;
    }
    // Records outside dmax keep weight 0. Distances 1 and 2 with power 2 give 1 and 0.25, which
    // the division by their sum 1.25 turns into 0.8 and 0.2.
    for (const auto& [i, d] : *pairs) w[i] = 1.0 / std::pow(d, power);
    double sum = 0.0;
    for (double x : w) sum += x;
    for (double& x : w) x /= sum;
    return w;
}

Expected<InterpolationResult> inverse_distance(const Point3& t, std::span<const SampleRecord> r, double power,
                                               const InterpolationOptions& o) {
    auto w = inverse_distance_weights(t, r, power, o);
    if (!w) return w.error();
    double est = 0.0, wsum = 0.0;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < r.size(); ++i)
        if ((*w)[i] > 0) {
            // The weights already sum to 1, so the sum is the estimate without a further division.
            // Values 10 and 20 with weights 0.8 and 0.2 give 12.
            est += r[i].value * (*w)[i];
            wsum += (*w)[i];
            ++n;
        }
    double spread = 0.0;
    if (wsum > 0) {
        double ss = 0.0;
        // Needs the finished estimate, hence a second loop. In the same example the spread is
        // sqrt(0.8 * 4 + 0.2 * 64) = 4.
        for (std::size_t i = 0; i < r.size(); ++i)
            if ((*w)[i] > 0) ss += (r[i].value - est) * (r[i].value - est) * (*w)[i];
        spread = std::sqrt(std::max(ss / wsum, 0.0));
    }
    return InterpolationResult{est, spread, n};
}

Expected<std::uint64_t> nearest_neighbor_index(const Point3& t, std::span<const SampleRecord> r,
                                               const InterpolationOptions& o) {
    auto pairs = prepared(t, r, o);
    if (!pairs) return pairs.error();
    return pairs->front().first;
}

Expected<InterpolationResult> nearest_neighbor(const Point3& t, std::span<const SampleRecord> r,
                                               const InterpolationOptions& o) {
    auto i = nearest_neighbor_index(t, r, o);
    if (!i) return i.error();
    // One record says nothing about variation, so the spread is absent rather than 0.
    return InterpolationResult{r[*i].value, std::nullopt, 1};
}

namespace {

// The neighbours' values in neighbour order, and their mean summed in that order.
template <class Pairs>
std::vector<double> neighbor_values(const Pairs& pairs, std::span<const SampleRecord> r) {
    std::vector<double> values;
    values.reserve(pairs.size());
    for (const auto& p : pairs) values.push_back(r[p.first].value);
    return values;
}

double mean_in_order(const std::vector<double>& values) {
    double s = 0.0;
    for (double v : values) s += v;
    return s / static_cast<double>(values.size());
}

}  // namespace

Expected<InterpolationResult> moving_average(const Point3& t, std::span<const SampleRecord> r,
                                             const InterpolationOptions& o) {
    auto pairs = prepared(t, r, o);
    if (!pairs) return pairs.error();
    std::vector<double> values = neighbor_values(*pairs, r);
    const double mean = mean_in_order(values);
    return InterpolationResult{mean, population_spread(values, mean), values.size()};
}

Expected<InterpolationResult> moving_median(const Point3& t, std::span<const SampleRecord> r,
                                            const InterpolationOptions& o) {
    auto pairs = prepared(t, r, o);
    if (!pairs) return pairs.error();
    std::vector<double> values = neighbor_values(*pairs, r);
    const double mean = mean_in_order(values);
    // The spread is taken around the mean, not the median, and before the sort, so that it is
    // summed in neighbour order as in moving_average.
    const double spread = population_spread(values, mean);
    std::stable_sort(values.begin(), values.end(), before);
    const std::size_t m = values.size();
    // An even count averages the two middle values: 1, 2, 4, 9 gives 3. NaN values sit at the end
    // and still count towards m.
    const double median = m % 2 == 1 ? values[m / 2] : (values[m / 2 - 1] + values[m / 2]) / 2.0;
    return InterpolationResult{median, spread, m};
}

Expected<InterpolationResult> local_least_squares(const Point3& t, std::span<const SampleRecord> r,
                                                  std::uint64_t degree, const InterpolationOptions& o) {
    auto pairs = prepared(t, r, o);
    if (!pairs) return pairs.error();
    const std::size_t p = degree == 0 ? 1 : (degree == 1 ? 4 : 10);
    const std::size_t m = pairs->size();
    // Fewer neighbours than coefficients cannot fix the polynomial, so the plain mean stands in.
    if (m < p) return moving_average(t, r, o);
    Eigen::MatrixXd x(m, p);
    Eigen::VectorXd y(m);
    for (std::size_t i = 0; i < m; ++i) {
        const SampleRecord& s = r[(*pairs)[i].first];
        // Coordinates are taken relative to the target, so every term but the constant vanishes
        // there and b[0] is the estimate itself. Anisotropy affects which records are chosen, not
        // these offsets.
        const double dx = s.x - t[0], dy = s.y - t[1], dz = s.z - t[2];
        x(i, 0) = 1.0;
        if (p >= 4) x(i, 1) = dx, x(i, 2) = dy, x(i, 3) = dz;
        if (p == 10) {
            x(i, 4) = dx * dx, x(i, 5) = dy * dy, x(i, 6) = dz * dz;
            x(i, 7) = dx * dy, x(i, 8) = dx * dz, x(i, 9) = dy * dz;
        }
        y[i] = s.value;
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(x, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd sv = svd.singularValues();
    Eigen::VectorXd inv = Eigen::VectorXd::Zero(sv.size());
    // Directions with a vanishing singular value are zeroed instead of inverted. Neighbours all in
    // one plane, for example, leave a slope undetermined; this picks the least-squares solution of
    // smallest norm rather than dividing by nearly 0.
    for (Eigen::Index k = 0; k < sv.size(); ++k)
        if (sv[k] > 1e-12) inv[k] = 1.0 / sv[k];
    const Eigen::VectorXd b = svd.matrixV() * inv.asDiagonal() * (svd.matrixU().transpose() * y);
    const Eigen::VectorXd res = x * b - y;
    // Divides by the number of neighbours, not by the degrees of freedom, so an exact fit with m
    // equal to p gives a spread near 0.
    const double spread = std::sqrt(std::max(res.squaredNorm() / static_cast<double>(m), 0.0));
    return InterpolationResult{b[0], spread, m};
}

}  // namespace orvanta::estimation
