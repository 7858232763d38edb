/*
 * Compares the statistics of one domain under a hard boundary, using only its own samples, with
 * those under a soft boundary, which adds samples of other domains within a buffer distance. The
 * target's points go into a k-d tree, and each other sample is tested in parallel by the distance
 * to its nearest target point. The resulting flags select the soft rows, and both selections pass
 * through the same statistics helper.
 */
#include "orvanta/eda/boundary.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvanta/base/error.hpp"
#include "orvanta/base/kdtree.hpp"
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

// Copies the selected rows into dense vectors, with values and weights in the same order, so that
// they stay paired. The weights view points into the local `w`, which lives until the call
// returns.
WeightedStats row_stats(std::span<const double> values, OptWeights weights, const std::vector<std::size_t>& rows,
                        std::span<const double> probabilities) {
    std::vector<double> v, w;
    v.reserve(rows.size());
    for (std::size_t i : rows) {
        v.push_back(values[i]);
        if (weights) w.push_back((*weights)[i]);
    }
    return compute_weighted_stats(v, weights ? OptWeights(std::span<const double>(w)) : std::nullopt, probabilities);
}

}  // namespace

SoftBoundaryStats soft_boundary_stats(std::span<const double> xyz, std::span<const double> values,
                                      std::span<const std::uint32_t> domains, OptWeights weights,
                                      std::uint32_t target, double buffer, std::span<const double> probabilities) {
    const std::size_t n = xyz.size() / 3;
    check_values_and_weights(n, values, weights);
    if (domains.size() != n)
        fail("expected " + std::to_string(n) + " domains, got " + std::to_string(domains.size()));
    // Written as a negation so that NaN is rejected too; an infinite buffer passes and is handled
    // in the search below.
    if (!(buffer > 0)) fail("buffer must be positive");
    std::vector<double> target_points;
    std::vector<std::size_t> others, hard;
    for (std::size_t i = 0; i < n; ++i) {
        if (domains[i] == target) {
            hard.push_back(i);
            target_points.insert(target_points.end(), {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
        } else {
            others.push_back(i);
        }
    }
    if (hard.empty()) fail("target must be a domain present in domains");
    std::optional<KdTree> tree;
    // Rethrows a failure to build the tree as this module's own error type, so callers see one
    // kind of error for bad input.
    try {
        tree.emplace(target_points);
    } catch (const Error& e) {
        fail(e.display());
    }
    // One char per sample rather than vector<bool>, whose packed bits would make writes to
    // neighbouring elements from different threads a data race.
    std::vector<char> near(others.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, others.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          // Shared by the samples of one block and cleared before each query,
                          // which saves an allocation per sample without sharing it between
                          // threads.
                          std::vector<KdHit> hits;
                          for (std::size_t j = r.begin(); j != r.end(); ++j) {
                              const std::size_t i = others[j];
                              const double p[3] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
                              hits.clear();
                              try {
                                  tree->nearest(p, 1, hits);
                              } catch (const KdTreeReach&) {
                                  // Beyond any finite squared distance: within only an infinite
                                  // buffer, and surely outside one whose square is finite.
                                  if (!std::isinf(buffer) && std::isinf(buffer * buffer))
                                      fail("coords lie too far apart for buffer: their squared distances overflow");
                                  // An infinite buffer takes in every sample; for a finite one
                                  // whose square is also finite, the overflowing distance is
                                  // already out of reach.
                                  near[j] = std::isinf(buffer);
                                  continue;
                              }
                              // The limit is inclusive: a squared distance of 25 is within a
                              // buffer of 5. Taking the root avoids squaring the buffer, which
                              // could overflow.
                              near[j] = !hits.empty() && buffer >= std::sqrt(hits[0].d2);
                          }
                      });
    SoftBoundaryStats out;
    // Holds one flag for each sample outside the target, in row order, so it is shorter than the
    // input and its index is not a row number.
    out.added.assign(near.begin(), near.end());
    std::vector<bool> mask(n, false);
    for (std::size_t j = 0; j < others.size(); ++j)
        if (near[j]) mask[others[j]] = true;
    // Collected by a pass over all rows, so target and added samples stay in input order instead
    // of the added ones being appended.
    std::vector<std::size_t> soft;
    for (std::size_t i = 0; i < n; ++i)
        if (domains[i] == target || mask[i]) soft.push_back(i);
    // The hard row comes first, then the soft one.
    out.rows.push_back({BoundaryKind::HardBoundary, row_stats(values, weights, hard, probabilities)});
    out.rows.push_back({BoundaryKind::SoftBoundary, row_stats(values, weights, soft, probabilities)});
    return out;
}

}  // namespace orvanta::eda
