/*
 * Averages sample values in bins, either slices along a direction or distances to the other domain
 * within a hole. Both profiles check their input, add each usable sample to a map keyed by signed
 * bin index, and turn the map into parallel lists through one shared helper. The map's key order
 * makes the output ascending, and a bin that received no sample has no entry. Swaths also keep a
 * second map of tonnage and metal, filled under the same keys so that its lists line up with the
 * means.
 */
#include "orvanta/eda/profiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "orvanta/base/scaling.hpp"
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void profiles_fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

// The count is kept apart from the weight because a sample of zero weight still counts. A bin
// holding only such samples has a mean of 0 / 0, which is NaN.
struct BinSum {
    double weight = 0;
    double weighted_value = 0;
    std::uint64_t count = 0;
};
using BinSums = std::map<std::int64_t, BinSum>;

BinnedMeans binned_means_from_sums(const BinSums& sums, double width) {
    BinnedMeans out;
    for (const auto& [k, s] : sums) {
        // Bin k covers k to k + 1 widths: with width 5, key 1 gives 7.5 and key -1 gives -2.5.
        out.center.push_back((static_cast<double>(k) + 0.5) * width);
        out.mean.push_back(s.weighted_value / s.weight);
        out.n.push_back(s.count);
    }
    return out;
}

}  // namespace

std::int64_t saturating_index(double v) {
    if (std::isnan(v)) return 0;
    // The cast below is undefined for values outside the integer range. 2^63 is the first double
    // too large, hence >=, while -2^63 itself still fits, hence the strict < on the next line.
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

BinnedMeans swath_means(std::span<const Point3> points, std::span<const double> values, OptWeights weights,
                        OptWeights densities, double width, const SwathDirection& direction) {
    check_values_and_weights(points.size(), values, weights);
    check_values_and_weights(points.size(), values, densities, "density");
    // Written as a negation so that a NaN width is refused too.
    if (!(width > 0)) profiles_fail("width must be positive");
    Point3 u{0, 0, 0};
    if (direction.kind == SwathDirection::Kind::Axis) {
        if (direction.axis > 2) profiles_fail("axis must be x, y or z");
        u[direction.axis] = 1;
    } else {
        // A NaN or infinite angle has no sine: every position would be NaN, every sample one slice.
        if (!std::isfinite(direction.azimuth)) profiles_fail("azimuth must be finite");
        const double t = direction.azimuth * 0.017453292519943295;
        // Azimuth runs clockwise from +y, so x takes the sine and y the cosine: 0 gives (0, 1, 0),
        // and 90 gives +x up to rounding.
        u = {std::sin(t), std::cos(t), 0};
    }
    BinSums sums;
    std::map<std::int64_t, std::pair<double, double>> tonnage;
    // The means are ratios of sums of weights, taken over the power of two that brings the largest
    // near 1, which changes no bit of an ordinary mean: sums of weights near the top of the float range
    // would overflow, and products with weights near the bottom would round in the subnormals.
    const int e = weights ? scale_exponent(*weights) : 0;
    // Tonnages alike, scaled back as totals, which are refused when beyond the float range.
    std::optional<std::vector<double>> products;
    if (weights && densities) products = tonnage_products(*weights, *densities);
    // With only one of the two lists, that list alone acts as the tonnage; with neither, each
    // sample counts 1. The result may view `products`, which therefore has to stay in scope until
    // the loop is done.
    const OptWeights tonnages =
        products ? OptWeights(std::span<const double>(*products)) : weights ? weights : densities;
    const int et = tonnages ? scale_exponent(*tonnages) : 0;
    const std::size_t n = std::min(points.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (std::isnan(v)) continue;
        const double ws = weights ? std::ldexp((*weights)[i], -e) : 1.0;
        const double ts = tonnages ? std::ldexp((*tonnages)[i], -et) : 1.0;
        const auto& p = points[i];
        const double pos = (p[0] * u[0] + p[1] * u[1]) + p[2] * u[2];
        // Floor comes before the conversion, which truncates: -0.1 with width 1 must land in slice
        // -1, not 0.
        const std::int64_t k = saturating_index(std::floor(pos / width));
        BinSum& s = sums[k];
        s.weight += ws;
        s.weighted_value += v * ws;
        s.count += 1;
        // Touched in the same pass as `sums`, so both maps hold the same keys. The loop after the
        // means relies on this.
        auto& t = tonnage[k];
        t.first += ts;
        t.second += v * ts;
    }
    BinnedMeans out = binned_means_from_sums(sums, width);
    for (const auto& [k, t] : tonnage) {
        out.tonnage.push_back(unscaled_total(t.first, et, "the tonnage of a slice"));
        out.metal.push_back(unscaled_total(t.second, et, "the metal of a slice"));
    }
    return out;
}

// Each sample is compared with every sample of the other domain in its hole, so the cost grows
// with the square of the samples per hole.
BinnedMeans contact_profile(std::span<const Point3> points, std::span<const double> values,
                            std::span<const std::int32_t> domains, std::span<const std::uint32_t> holes,
                            std::int32_t inside, std::int32_t outside, double max_distance, double bin) {
    if (values.size() != points.size())
        profiles_fail("expected " + std::to_string(points.size()) + " values, got " +
                      std::to_string(values.size()));
    for (double v : values)
        if (std::isinf(v)) profiles_fail("values must be finite or NaN");
    if (domains.size() != values.size() || holes.size() != values.size())
        profiles_fail("domains and holes need " + std::to_string(points.size()) + " values");
    if (!(max_distance > 0) || !(bin > 0)) profiles_fail("bin and max_distance must be positive");
    if (inside == outside) profiles_fail("inside and outside must differ");

    // Samples of further domains are left out here, so the search below sees two domains only, and
    // a differing domain means the opposite side.
    std::map<std::uint32_t, std::vector<std::size_t>> by_hole;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (domains[i] == inside || domains[i] == outside) by_hole[holes[i]].push_back(i);

    std::int64_t n_bins = saturating_index(std::ceil(max_distance / bin));
    // The quotient can underflow to 0 when max_distance is tiny beside bin; one bin is still
    // needed.
    if (n_bins < 2) n_bins = 1;
    const std::int64_t last = n_bins - 1;

    BinSums sums;
    for (const auto& [hole, rows] : by_hole) {
        for (std::size_t m : rows) {
            const double v = values[m];
            // A sample without a value adds nothing to a bin, but it remains in `rows` and can
            // still be the nearest partner of others.
            if (std::isnan(v)) continue;
            double t = std::numeric_limits<double>::infinity();
            for (std::size_t o : rows) {
                if (domains[o] == domains[m]) continue;
                const double dx = points[m][0] - points[o][0], dy = points[m][1] - points[o][1],
                             dz = points[m][2] - points[o][2];
                t = std::min(t, std::sqrt((dx * dx + dy * dy) + dz * dz));
            }
            if (!(t <= max_distance)) continue;
            // The cap matters when max_distance is a multiple of bin: with 8 and 4 there are bins
            // 0 and 1, and a distance of exactly 8 would otherwise open bin 2.
            const std::int64_t k = std::min(last, saturating_index(std::floor(t / bin)));
            // Inside bins are numbered -1, -2 and so on, so bin 0 of each side keeps its own key.
            BinSum& s = sums[domains[m] == outside ? k : -(k + 1)];
            s.weight += 1;
            s.weighted_value += v;
            s.count += 1;
        }
    }
    BinnedMeans out = binned_means_from_sums(sums, bin);
    // The last bin runs from `edge` to max_distance and may be narrower than the rest. Only its
    // center lies beyond `edge`, so only that one is replaced by the midpoint, keeping its sign:
    // for 10 and 4, (10 + 8) / 2 = 9.
    const double edge = bin * static_cast<double>(last);
    for (double& c : out.center)
        if (std::fabs(c) > edge) c = std::copysign((max_distance + edge) / 2, c);
    return out;
}

}  // namespace orvanta::eda
