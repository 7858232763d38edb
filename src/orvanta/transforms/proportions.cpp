/*
 * Bins categorical samples into slices by height, turns each slice's weight per category into
 * proportions, and reads the resulting curve at a height, averaged over slices, or combined with
 * areal proportions. A curve built from samples passes through check_proportion_curve, which sets
 * what the readers rely on: at least one slice, strictly increasing elevations and rows of equal
 * length that sum to 1. The combination takes the global proportions once and an interpolated row
 * per target, with the targets run in parallel.
 */
#include "orvanta/transforms/proportions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvanta/base/scaling.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms {

namespace {

bool non_negative(double x) { return std::isfinite(x) && x >= 0.0; }

// Slices include their lower face: with size 10, height -0.5 falls in slice -1 and 10 in slice 1.
// A huge height over a tiny size can leave the int64 range, where the cast would be undefined, so
// the index saturates first.
std::int64_t slice_index(double height, double size) {
    const double k = std::floor(height / size);
    if (k >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (k <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(k);
}

}  // namespace

ProportionCurve vertical_proportion_curve(std::span<const double> heights, std::span<const std::uint32_t> codes,
                                          std::size_t categories, std::optional<std::span<const double>> weights,
                                          double size) {
    if (heights.size() != codes.size() || (weights && weights->size() != codes.size()))
        throw TransformError::invalid_parameters("one height, category and weight per sample");
    if (!(std::isfinite(size) && size > 0)) throw TransformError::invalid_parameters("size must be positive");
    for (double h : heights)
        if (!std::isfinite(h)) throw TransformError::invalid_parameters("heights must be finite");
    // Codes index straight into the per-category sums below, so this is also their bounds check.
    for (std::uint32_t c : codes)
        if (c >= categories)
            throw TransformError::invalid_parameters("category " + std::to_string(c) + " is not below " +
                                                     std::to_string(categories));
    if (weights)
        for (double w : *weights)
            if (!non_negative(w))
                throw TransformError::invalid_parameters("weights must be finite and non-negative");
    // Sums over weights scaled by the power of two that brings the largest near 1, which cancels in
    // the proportions; a slice's weight is scaled back and refused when beyond the float range.
    const int e = weights ? scale_exponent(*weights) : 0;
    // Ordered by slice index, so the elevations come out in the ascending order
    // check_proportion_curve demands.
    std::map<std::int64_t, std::vector<double>> slices;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const double w = weights ? std::ldexp((*weights)[i], -e) : 1.0;
        auto [it, fresh] = slices.try_emplace(slice_index(heights[i], size));
        if (fresh) it->second.assign(categories, 0.0);
        it->second[codes[i]] += w;
    }
    std::vector<double> elevations, totals;
    std::vector<std::vector<double>> rows;
    for (auto& [k, sums] : slices) {
        double total = 0.0;
        for (double s : sums) total += s;
        // A slice of zero weight has no sum to divide by, and check_proportion_curve would refuse
        // the whole curve over it.
        if (!(total > 0)) continue;
        // Index -1 with size 10 gives the centre -5. For indices beyond about 2^53 the added half
        // is lost and neighbouring centres can round to the same value, which
        // check_proportion_curve refuses.
        elevations.push_back((static_cast<double>(k) + 0.5) * size);
        const double weight = std::ldexp(total, e);
        if (std::isinf(weight))
            throw TransformError::invalid_parameters("the weight of a slice overflows the float range");
        totals.push_back(weight);
        rows.push_back(std::move(sums));
    }
    if (rows.empty()) throw TransformError::insufficient_data("no sample with a positive weight");
    return check_proportion_curve(std::move(elevations), std::move(totals), std::move(rows));
}

// Accepts raw sums as well as proportions, since each row is divided by its own sum: {1, 3, 0}
// becomes {0.25, 0.75, 0}. A row without categories sums to 0 and is refused, so a returned curve
// has at least one category.
ProportionCurve check_proportion_curve(std::vector<double> elevations, std::vector<double> weights,
                                       std::vector<std::vector<double>> rows) {
    const std::size_t n = elevations.size();
    if (n == 0 || weights.size() != n || rows.size() != n)
        throw TransformError::invalid_parameters("one weight and one row of proportions per slice");
    // Interpolation bisects the elevations and divides by their gaps, so equal neighbours are
    // refused too.
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(elevations[i]) || (i > 0 && !(elevations[i] > elevations[i - 1])))
            throw TransformError::invalid_parameters("slice heights must be finite and increasing");
    double total = 0.0;
    for (double w : weights) {
        if (!non_negative(w)) throw TransformError::invalid_parameters("slice weights must be non-negative, not all zero");
        total += w;
    }
    if (!(total > 0)) throw TransformError::invalid_parameters("slice weights must be non-negative, not all zero");
    const std::size_t k = rows[0].size();
    for (auto& row : rows) {
        if (row.size() != k) throw TransformError::invalid_parameters("every slice needs the same categories");
        double sum = 0.0;
        for (double p : row) {
            if (!non_negative(p))
                throw TransformError::invalid_parameters("proportions must be finite and non-negative, not all zero");
            sum += p;
        }
        if (!(sum > 0))
            throw TransformError::invalid_parameters("proportions must be finite and non-negative, not all zero");
        for (double& p : row) p /= sum;
    }
    return {std::move(elevations), std::move(weights), std::move(rows)};
}

// Here b counts the elevations at or below height. With centres 5 and 15 holding {0.5, 0.5} and
// {0, 1}, height 12.5 gives t = 0.75 and {0.125, 0.875}. Outside the centres the nearest end row
// is returned. The curve must have at least one slice.
std::vector<double> proportion_curve_at(const ProportionCurve& curve, double height) {
    const auto& e = curve.elevations;
    const std::size_t b = static_cast<std::size_t>(std::upper_bound(e.begin(), e.end(), height) - e.begin());
    if (b == 0) return curve.proportions.front();
    if (b == e.size()) return curve.proportions.back();
    const double t = (height - e[b - 1]) / (e[b] - e[b - 1]);
    const auto &lo = curve.proportions[b - 1], &hi = curve.proportions[b];
    std::vector<double> out(lo.size());
    for (std::size_t c = 0; c < lo.size(); ++c) out[c] = (hi[c] - lo[c]) * t + lo[c];
    return out;
}

// Averages the slice rows by slice weight; the common power of two cancels in the division by
// total.
std::vector<double> global_proportions(const ProportionCurve& curve) {
    // Slice weights near the top of the float range would sum to infinity and every share to 0.
    const int e = scale_exponent(curve.weights);
    double total = 0.0;
    for (double w : curve.weights) total += std::ldexp(w, -e);
    std::vector<double> g(curve.proportions.empty() ? 0 : curve.proportions[0].size(), 0.0);
    for (std::size_t i = 0; i < curve.weights.size(); ++i)
        for (std::size_t c = 0; c < g.size(); ++c)
            g[c] += std::ldexp(curve.weights[i], -e) * curve.proportions[i][c] / total;
    return g;
}

// Multiplies each vertical proportion by the ratio of areal to global proportion, then rescales
// the row to sum to 1. Vertical {0.25, 0.75}, areal {0.9, 0.1} and global {0.3125, 0.6875} give
// products 0.72 and about 0.109, hence about {0.868, 0.132}.
std::vector<std::vector<double>> combine_proportion_curves(
    const ProportionCurve& curve, std::span<const double> heights,
    std::span<const std::optional<std::vector<double>>> areal) {
    if (heights.size() != areal.size())
        throw TransformError::invalid_parameters("one height and one areal row per target");
    const std::vector<double> g = global_proportions(curve);
    const std::size_t k = g.size();
    std::vector<std::vector<double>> out(heights.size());
    // Targets run on the pool; each keeps its own failure so that the first failing target in order
    // is the one reported, whatever the number of threads.
    std::vector<const char*> failure(heights.size(), nullptr);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, heights.size(), 256), [&](const tbb::blocked_range<std::size_t>& r) {
        // Scratch row local to the task; the shared out and failure vectors are written only at
        // the target's own slot.
        std::vector<double> q(k);
        for (std::size_t t = r.begin(); t != r.end(); ++t) {
            if (!std::isfinite(heights[t])) {
                failure[t] = "heights must be finite";
                continue;
            }
            std::vector<double> v = proportion_curve_at(curve, heights[t]);
            if (areal[t]) {
                const auto& a = *areal[t];
                if (a.size() != k) {
                    // A marker, not the message: the final text needs k, so it is built after the
                    // parallel loop.
                    failure[t] = "categories";
                    continue;
                }
                if (!std::all_of(a.begin(), a.end(), non_negative)) {
                    failure[t] = "areal proportions must be finite and non-negative";
                    continue;
                }
                double u = 0.0;
                bool ok = true;
                for (std::size_t c = 0; c < k; ++c) {
                    // A category with no global share would divide by zero, so it gets 0.
                    q[c] = g[c] > 0 ? v[c] * a[c] / g[c] : 0.0;
                    ok = ok && non_negative(q[c]);
                    u += q[c];
                }
                // When the products are all zero, or a tiny global proportion pushes one to
                // infinity, v stays the plain vertical row.
                if (ok && u > 0) {
                    for (std::size_t c = 0; c < k; ++c) v[c] = q[c] / u;
                }
            }
            out[t] = std::move(v);
        }
    });
    for (const char* f : failure) {
        if (!f) continue;
        if (std::string_view(f) == "categories")
            throw TransformError::invalid_parameters("areal proportions need " + std::to_string(k) + " categories");
        throw TransformError::invalid_parameters(f);
    }
    return out;
}

}  // namespace orvanta::transforms
