/*
 * Computes an equivalent data spacing for each target, either from the number of composites inside
 * a search ellipsoid or from the plan distances to the nearest samples or holes. The entry point
 * checks the input, then hands it to one of two form functions. Both shift data and targets by the
 * first datum, refuse offsets that overflow, build a kd-tree on the data and search it for the
 * targets in parallel. NaN marks a target without a spacing, while invalid input ends in an
 * EdaError.
 */
#include "orvanta/eda/data_spacing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvanta/base/error.hpp"
#include "orvanta/base/kdtree.hpp"
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void data_spacing_fail(std::string message) {
    throw EdaError::invalid_input(std::move(message));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

// Turns an error from building the tree into this module's invalid-input error and keeps its text.
KdTree build_tree(std::span<const double> xyz) {
    try {
        return KdTree(xyz);
    } catch (const Error& e) {
        data_spacing_fail(e.display());
    }
}

[[noreturn]] void too_far() { data_spacing_fail("targets and data lie too far apart: their squared distances overflow"); }

// Offsets from the first datum that overflow cannot be searched.
void check_offsets(std::span<const double> xyz) {
    for (double v : xyz)
        if (!std::isfinite(v)) too_far();
}

// Each task writes only its own slots of out, so no lock is needed. The hits buffer is shared by
// the targets of one range, so f has to clear it before searching.
template <class F>
std::vector<double> per_target(std::size_t n, F&& f) {
    std::vector<double> out(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 64), [&](const tbb::blocked_range<std::size_t>& r) {
        std::vector<KdHit> hits;
        for (std::size_t t = r.begin(); t != r.end(); ++t) out[t] = f(t, hits);
    });
    return out;
}

std::vector<double> volume_spacing(std::span<const double> data, std::span<const double> targets,
                                   const VolumeSpacing& form) {
    // Reading the first datum needs non-empty data, which the caller ensures by returning early.
    const double o[3] = {data[0], data[1], data[2]};
    variogram::Matrix3 m{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    if (form.anisotropy) m = form.anisotropy->scaled_rotation();
    // Data and targets get the same shift and matrix, so the ellipsoid search becomes a plain
    // radius test. Subtracting the origin first keeps small offsets between large coordinates from
    // being rounded away in the products.
    auto prepare = [&](std::span<const double> xyz) {
        std::vector<double> out(xyz.size());
        for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) {
            const double d[3] = {xyz[i] - o[0], xyz[i + 1] - o[1], xyz[i + 2] - o[2]};
            for (int a = 0; a < 3; ++a) out[i + a] = m[a][0] * d[0] + m[a][1] * d[1] + m[a][2] * d[2];
        }
        return out;
    };
    const std::vector<double> pts = prepare(data), tgt = prepare(targets);
    // Finite coordinates can still give infinite offsets, for example 1e308 minus -1e308.
    check_offsets(pts);
    check_offsets(tgt);
    const KdTree tree = build_tree(pts);
    const double volume = search_volume(form.anisotropy, form.radius);
    const double r2 = form.radius * form.radius;
    return per_target(tgt.size() / 3, [&](std::size_t t, std::vector<KdHit>& hits) {
        const double p[3] = {tgt[3 * t], tgt[3 * t + 1], tgt[3 * t + 2]};
        hits.clear();
        tree.within(p, r2, hits);
        if (hits.empty()) return kNaN;
        // With radius 10, no anisotropy, 5 hits and length 2, this is sqrt(4188.79 / 10), about
        // 20.47.
        return std::sqrt(volume / (static_cast<double>(hits.size()) * form.composite_length));
    });
}

std::vector<double> plan_spacing(std::span<const double> data, std::span<const double> targets, const PlanSpacing& form,
                                 std::optional<std::span<const std::uint32_t>> holes) {
    const std::size_t n_data = data.size() / 3;
    const std::uint64_t largest = *std::max_element(form.ranks.begin(), form.ranks.end());
    // A rank at or beyond the data count can never have its (n + 1)-th neighbour.
    if (largest >= n_data) return std::vector<double>(targets.size() / 3, kNaN);
    // Rank n reads the n-th and (n + 1)-th distances, so the largest rank sets how many are
    // needed. The return above also keeps this + 1 from wrapping at the largest 64-bit rank.
    const std::size_t k = static_cast<std::size_t>(largest) + 1;
    // Elevation is set to zero on both sides, so the tree measures plan distance.
    auto prepare = [&](std::span<const double> xyz) {
        std::vector<double> out(xyz.size());
        for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) {
            out[i] = xyz[i] - data[0];
            out[i + 1] = xyz[i + 1] - data[1];
            out[i + 2] = 0;
        }
        return out;
    };
    const std::vector<double> pts = prepare(data), tgt = prepare(targets);
    check_offsets(pts);
    check_offsets(tgt);
    const KdTree tree = build_tree(pts);
    return per_target(tgt.size() / 3, [&](std::size_t t, std::vector<KdHit>& hits) {
        const double p[3] = {tgt[3 * t], tgt[3 * t + 1], 0};
        std::vector<double> d;
        std::size_t q = std::min(n_data, k);
        // With holes, the q nearest samples may belong to too few holes, so the search is repeated
        // with a larger q until k distinct holes are found or all data have been fetched.
        for (;;) {
            hits.clear();
            tree.nearest(p, q, hits);
            d.clear();
            if (!holes) {
                for (const KdHit& h : hits) d.push_back(std::sqrt(h.d2));
                break;
            }
            std::unordered_set<std::uint32_t> seen;
            for (const KdHit& h : hits) {
                if (d.size() == k) break;
                // The hits are taken as nearest first, so the first one from a hole gives that
                // hole's distance and later ones are skipped.
                if (seen.insert((*holes)[h.index]).second) d.push_back(std::sqrt(h.d2));
            }
            if (d.size() >= k || q >= n_data) break;
            // Doubles q up to the data count; comparing with half the count first avoids overflow
            // in 2 * q. With 5 samples and k = 2, q runs 2, 4, 5.
            q = std::min(n_data, q > n_data / 2 ? n_data : 2 * q);
        }
        // One missing distance makes the whole target NaN, even if the smaller ranks could be
        // computed.
        if (d.size() < k) return kNaN;
        // Negative zero is the exact additive identity, so the first term enters unchanged.
        double sum = -0.0;
        for (std::uint64_t n : form.ranks) {
            // For distances 3 and 5 and n = 1, r is 4 and the side is sqrt(16 pi), about 7.09.
            const double r = (d[n - 1] + d[n]) * 0.5;
            sum += std::sqrt(((r * kPi) * r) / static_cast<double>(n));
        }
        return sum / static_cast<double>(form.ranks.size());
    });
}

}  // namespace

double search_volume(const std::optional<variogram::Anisotropy>& anisotropy, double radius) {
    const double factors = anisotropy ? anisotropy->major() * anisotropy->semi() * anisotropy->minor() : 1.0;
    return radius * radius * radius * 4.1887902047863905 * factors;
}

std::vector<double> equivalent_data_spacing(std::span<const double> data_xyz, std::span<const double> target_xyz,
                                            const SpacingForm& form,
                                            std::optional<std::span<const std::uint32_t>> holes) {
    for (auto list : {data_xyz, target_xyz})
        for (double v : list)
            if (!std::isfinite(v)) data_spacing_fail("coordinates must be finite");
    const std::size_t n_data = data_xyz.size() / 3;
    if (holes && holes->size() != n_data) data_spacing_fail("holes need one code per sample");
    if (const auto* plan = std::get_if<PlanSpacing>(&form)) {
        // Rank 0 would read d[n - 1] before the start of the distances.
        if (plan->ranks.empty() || std::find(plan->ranks.begin(), plan->ranks.end(), 0u) != plan->ranks.end())
            data_spacing_fail("n must be at least 1");
    } else {
        const auto& volume = std::get<VolumeSpacing>(form);
        if (!(std::isfinite(volume.radius) && volume.radius > 0))
            data_spacing_fail("radius must be finite and > 0");
        if (!(std::isfinite(volume.composite_length) && volume.composite_length > 0))
            data_spacing_fail("composite_length must be finite and > 0");
        if (holes) data_spacing_fail("holes apply to the plan form only");
    }
    // This follows the parameter checks, so a bad form is reported even without data.
    if (n_data == 0) return std::vector<double>(target_xyz.size() / 3, kNaN);
    try {
        if (const auto* plan = std::get_if<PlanSpacing>(&form)) return plan_spacing(data_xyz, target_xyz, *plan, holes);
        return volume_spacing(data_xyz, target_xyz, std::get<VolumeSpacing>(form));
    } catch (const KdTreeReach&) {
        // TBB rethrows an exception from a parallel task on the calling thread, so this handler
        // also covers the searches.
        too_far();
    }
}

}  // namespace orvanta::eda
