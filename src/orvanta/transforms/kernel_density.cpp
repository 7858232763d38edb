#include "orvanta/transforms/kernel_density.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/numeric.hpp"

namespace orvanta::transforms {
namespace {

constexpr double kKernelDensityInf = std::numeric_limits<double>::infinity();
constexpr double kKernelDensitySqrt2Pi = 2.5066282746310002;

double to_kernel_space(const KernelDensity& kd, double x) {
    if (!kd.log) return x;
    return x > 0.0 ? std::log(x) : -kKernelDensityInf;
}

}  // namespace

double weighted_midpoint_quantile(std::span<const double> v, std::span<const double> w, double p) noexcept {
    if (w.empty()) return v[0];
    std::vector<double> mid(w.size());
    double cum = 0.0;
    for (std::size_t k = 0; k < w.size(); ++k) {
        cum += w[k];
        mid[k] = cum - w[k] / 2.0;
    }
    std::size_t c = 0;
    while (c < mid.size() && mid[c] < p) ++c;
    if (c == 0) return v[0];
    if (c == mid.size()) return v[mid.size() - 1];
    return v[c - 1] + (p - mid[c - 1]) * (v[c] - v[c - 1]) / (mid[c] - mid[c - 1]);
}

KernelDensity fit_kernel_density(std::span<const double> values, std::optional<std::span<const double>> weights,
                                 Bandwidth bandwidth, std::optional<double> lower, std::optional<double> upper,
                                 bool log) {
    const std::size_t n = values.size();
    if (n < 2) throw TransformError::insufficient_data("fewer than 2 values");
    for (double v : values)
        if (!std::isfinite(v)) throw TransformError::invalid_parameters("values must be finite");
    if (weights) checked_weight_sum(*weights, n, "weights must match values, be ≥ 0 and sum > 0");
    const double L = lower.value_or(-kKernelDensityInf), U = upper.value_or(kKernelDensityInf);
    if (std::isnan(L) || std::isnan(U) || U <= L) throw TransformError::invalid_parameters("lower must be below upper");
    for (double v : values)
        if (v < L || v > U) throw TransformError::invalid_parameters("values must lie within lower and upper");
    if (log)
        for (double v : values)
            if (v <= 0.0) throw TransformError::invalid_parameters("log space needs positive values");

    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t i, std::uint32_t j) { return total_key(values[i]) < total_key(values[j]); });
    KernelDensity kd;
    kd.log = log;
    double total = static_cast<double>(n);
    // Weights near the top of the double range can add up to infinity, which would turn every normalised
    // weight into 0; only then are they summed relative to the largest, so finite totals keep their bits.
    double scale = 1.0;
    if (weights) {
        total = 0.0;
        for (double w : *weights) total += w;
        if (!std::isfinite(total)) {
            scale = *std::max_element(weights->begin(), weights->end());
            total = 0.0;
            for (double w : *weights) total += w / scale;
        }
    }
    kd.centers.resize(n);
    kd.weights.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double v = values[order[k]];
        kd.centers[k] = log ? std::log(v) : v;
        kd.weights[k] = (weights ? (*weights)[order[k]] / scale : 1.0) / total;
    }
    double mean = 0.0, sq = 0.0, ssq = 0.0;
    for (std::size_t k = 0; k < n; ++k) mean += kd.weights[k] * kd.centers[k];
    for (std::size_t k = 0; k < n; ++k) {
        const double d = kd.centers[k] - mean;
        ssq += kd.weights[k] * (d * d);
        sq += kd.weights[k] * kd.weights[k];
    }
    const double sd = std::sqrt(ssq);
    const double shrink = std::pow(1.0 / sq, -0.2);
    double h = 0.0;
    switch (bandwidth.kind) {
        case Bandwidth::Kind::Silverman: {
            const double q75 = weighted_midpoint_quantile(kd.centers, kd.weights, 0.75);
            const double q25 = weighted_midpoint_quantile(kd.centers, kd.weights, 0.25);
            const double a = (q75 - q25) / 1.34;
            const double s = a > 0.0 ? std::min(sd, a) : sd;
            h = shrink * (0.9 * s);
            break;
        }
        case Bandwidth::Kind::Scott: h = shrink * (1.06 * sd); break;
        case Bandwidth::Kind::Given: h = bandwidth.width; break;
    }
    if (!(std::isfinite(h) && h > 0.0))
        throw TransformError::invalid_parameters("the bandwidth must be positive; are the values constant?");
    kd.bandwidth = h;
    if (log)
        kd.bounds = {L > 0.0 ? std::log(L) : -kKernelDensityInf, U > 0.0 ? std::log(U) : -kKernelDensityInf};
    else
        kd.bounds = {L, U};
    kd.mass = kernel_density_raw_cdf(kd, kd.bounds.second) - kernel_density_raw_cdf(kd, kd.bounds.first);
    // A width far beyond a narrow bounded range leaves no kernel mass to divide by.
    if (!(kd.mass > 0.0)) throw TransformError::invalid_parameters("no kernel mass lies within the bounds");
    return kd;
}

double kernel_density_raw_cdf(const KernelDensity& kd, double t) noexcept {
    if (t == -kKernelDensityInf) return 0.0;
    const auto [L, U] = kd.bounds;
    const bool lf = std::isfinite(L), uf = std::isfinite(U);
    const double h = kd.bandwidth;
    double sum = 0.0;
    for (std::size_t i = 0; i < kd.centers.size(); ++i) {
        const double c = kd.centers[i];
        double term = standard_normal_cdf((t - c) / h);
        if (lf) term += standard_normal_cdf((t - (2.0 * L - c)) / h);
        if (uf) term += standard_normal_cdf((t - (2.0 * U - c)) / h);
        sum += kd.weights[i] * term;
    }
    return sum;
}

double kernel_density_cdf(const KernelDensity& kd, double x) noexcept {
    if (std::isnan(x)) return x;
    double t = std::clamp(to_kernel_space(kd, x), kd.bounds.first, kd.bounds.second);
    const double f = (kernel_density_raw_cdf(kd, t) - kernel_density_raw_cdf(kd, kd.bounds.first)) / kd.mass;
    return std::clamp(f, 0.0, 1.0);
}

double kernel_density_pdf(const KernelDensity& kd, double x) noexcept {
    const double t = to_kernel_space(kd, x);
    const auto [L, U] = kd.bounds;
    if (!std::isfinite(t) || t < L || t > U) return 0.0;
    const bool lf = std::isfinite(L), uf = std::isfinite(U);
    const double h = kd.bandwidth;
    double sum = 0.0;
    for (std::size_t i = 0; i < kd.centers.size(); ++i) {
        const double c = kd.centers[i];
        double u = (t - c) / h;
        double term = std::exp(-u * u / 2.0);
        if (lf) {
            u = (t - (2.0 * L - c)) / h;
            term += std::exp(-u * u / 2.0);
        }
        if (uf) {
            u = (t - (2.0 * U - c)) / h;
            term += std::exp(-u * u / 2.0);
        }
        sum += kd.weights[i] * term;
    }
    double d = sum / (h * kKernelDensitySqrt2Pi * kd.mass);
    if (kd.log) d /= x;
    return d;
}

double kernel_density_quantile(const KernelDensity& kd, double p) noexcept {
    const double h = kd.bandwidth;
    double lo = std::max(kd.centers.front() - 12.0 * h, kd.bounds.first);
    double hi = std::min(kd.centers.back() + 12.0 * h, kd.bounds.second);
    double mid = (lo + hi) * 0.5;
    int it = 0;
    for (; it < 200; ++it) {
        mid = (lo + hi) * 0.5;
        if (!(mid > lo && mid < hi)) break;
        const double f = (kernel_density_raw_cdf(kd, mid) - kernel_density_raw_cdf(kd, kd.bounds.first)) / kd.mass;
        if (p > f)
            lo = mid;
        else
            hi = mid;
    }
    if (it == 200) mid = (lo + hi) * 0.5;
    return kd.log ? std::exp(mid) : mid;
}

namespace {
template <class F>
void map_each(std::span<double> x, F&& f) {
    // Every point costs a pass over all kernels, so even small blocks are worth a task.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, x.size(), 64), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) x[i] = f(x[i]);
    });
}

// Terms, and sums, below this are where the exponential and the products lose relative precision in
// the subnormal range; the bound below holds only above it.
constexpr double kTiny = 0x1p-1000;

// Half the distance from a finite s ≥ 0 up to the next double; 0 for s below kTiny, where no addition is
// ever left out.
double half_gap_above(double s) {
    if (s < kTiny) return 0.0;
    const double power = std::bit_cast<double>(std::bit_cast<std::uint64_t>(s) & 0x7ff0000000000000ULL);
    return power * 0x1p-53;
}

// The density at x, to the bit of kernel_density_pdf, on ascending centers, non-negative weights and no
// upper bound. Past t every later kernel, and its reflection at the lower bound, is farther from t than
// the current one, so its term is no larger than the current one, or than kTiny if that is larger, to
// within the exponential's rounding, which a factor of two covers. Once twice the largest later weight
// times that bound is below half the gap to the next double above the sum, every later product rounds
// away against the sum, which stays as it is: those kernels are left out.
double pdf_stopping_in_the_tail(const KernelDensity& kd, std::span<const double> later_weight, double x) {
    const double t = kd.log ? (x > 0.0 ? std::log(x) : -kKernelDensityInf) : x;
    const double L = kd.bounds.first, U = kd.bounds.second;
    if (!std::isfinite(t) || t < L || t > U) return 0.0;
    const bool lf = std::isfinite(L);
    const double h = kd.bandwidth;
    const std::size_t n = kd.centers.size();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = kd.centers[i];
        double u = (t - c) / h;
        double term = std::exp(-u * u / 2.0);
        if (lf) {
            u = (t - (2.0 * L - c)) / h;
            term += std::exp(-u * u / 2.0);
        }
        sum += kd.weights[i] * term;
        if (c > t && i + 1 < n && std::isfinite(sum) &&
            2.0 * (later_weight[i + 1] * std::max(term, kTiny)) < half_gap_above(sum))
            break;
    }
    double d = sum / (h * kKernelDensitySqrt2Pi * kd.mass);
    if (kd.log) d /= x;
    return d;
}
}  // namespace

void kernel_density_pdf_each(const KernelDensity& kd, std::span<double> x) {
    const std::size_t n = kd.centers.size();
    bool ascending = n == kd.weights.size() && !std::isfinite(kd.bounds.second) && std::isfinite(kd.bandwidth) &&
                     kd.bandwidth > 0.0;
    for (std::size_t i = 0; ascending && i < n; ++i)
        ascending = std::isfinite(kd.centers[i]) && (i == 0 || kd.centers[i - 1] <= kd.centers[i]) &&
                    std::isfinite(kd.weights[i]) && kd.weights[i] >= 0.0;
    if (!ascending) {
        map_each(x, [&](double v) { return kernel_density_pdf(kd, v); });
        return;
    }
    std::vector<double> later_weight(n);  // the largest weight from each kernel on
    double most = 0.0;
    for (std::size_t i = n; i-- > 0;) later_weight[i] = most = std::max(most, kd.weights[i]);
    map_each(x, [&](double v) { return pdf_stopping_in_the_tail(kd, later_weight, v); });
}

void kernel_density_cdf_each(const KernelDensity& kd, std::span<double> x) {
    map_each(x, [&](double v) { return kernel_density_cdf(kd, v); });
}

std::pair<double, double> kernel_density_bounds(const KernelDensity& kd) noexcept {
    if (kd.log) return {std::exp(kd.bounds.first), std::exp(kd.bounds.second)};
    return kd.bounds;
}

std::vector<double> sample_kernel_density(const KernelDensity& kd, std::size_t n, std::uint64_t seed) {
    random::Rng rng(seed);
    const std::size_t count = kd.centers.size();
    std::vector<double> cum(count);
    double total = 0.0;
    for (std::size_t k = 0; k < count; ++k) cum[k] = total += kd.weights[k];
    const auto [L, U] = kd.bounds;
    const bool lf = std::isfinite(L), uf = std::isfinite(U);
    const std::uint64_t images = 1 + (lf ? 1 : 0) + (uf ? 1 : 0);
    std::vector<double> out;
    out.reserve(n);
    // Bounds far inside the kernels would otherwise loop for ever.
    const double max_rejections = 1000.0 * static_cast<double>(n) + 1e6;
    double rejections = 0.0;
    while (out.size() < n) {
        const double u = rng.uniform(0.0, total);
        const std::size_t k = std::min<std::size_t>(
            static_cast<std::size_t>(std::upper_bound(cum.begin(), cum.end(), u) - cum.begin()), count - 1);
        const std::uint64_t j = rng.below_u64(images);
        const double c = kd.centers[k];
        double center = c;
        if (j == 1) center = lf ? 2.0 * L - c : 2.0 * U - c;
        if (j == 2) center = 2.0 * U - c;
        const double t = center + rng.standard_normal() * kd.bandwidth;
        if (t < L || t > U) {
            if (++rejections > max_rejections)
                throw TransformError::fitting_failed("bounds reject nearly every draw; use a narrower bandwidth");
            continue;
        }
        out.push_back(kd.log ? std::exp(t) : t);
    }
    return out;
}

ReferenceDistribution as_reference(const KernelDensity& kd) noexcept {
    return {&kd, [](const void* s, double p) { return kernel_density_quantile(*static_cast<const KernelDensity*>(s), p); },
            [](const void* s) { return kernel_density_bounds(*static_cast<const KernelDensity*>(s)); }};
}

NormalScore fit_normal_score_from_kernel_density(std::span<const double> values, const KernelDensity& reference) {
    return fit_normal_score_from_reference(values, as_reference(reference));
}

}  // namespace orvanta::transforms
