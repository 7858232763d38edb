/*
 * Gives each target a label and a confidence, either from its winding number against a closed mesh
 * or from a vote among its nearest samples. Argument checks run first, then targets are handled in
 * parallel, where each task writes only its own slots of the result and merely reads the samples,
 * tree and mesh. In the sample methods the tree proposes candidates, recomputed distances with
 * labels rank them, and the first k go to the vote.
 */
#include "orvanta/blocks/domains.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/base/kdtree.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/solid.hpp"

namespace orvanta::blocks {

namespace {

// Rejects infinities as well as NaN, so an infinite target also ends up without a label.
bool finite(const core::Vec3& p) noexcept { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Left squared because only the order matters. A difference of 1e200 squares to infinity, which
// assign_domains has to catch after ranking.
double squared_distance(const core::Vec3& a, const core::Vec3& b) noexcept {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return (dx * dx + dy * dy) + dz * dz;
}

struct Ranked {
    double d2;
    std::uint32_t sample;
};

// Votes over the k nearest, in rank order.
DomainAssignment vote(const std::vector<Ranked>& kept, const std::vector<DomainSample>& samples, bool majority) {
    // Points into the samples, which outlive the vote, so no label is copied until the result is
    // built.
    struct Tally {
        const std::string* label;
        std::size_t votes;
    };
    std::vector<Tally> tallies;  // in order of first rank
    for (const Ranked& r : kept) {
        const std::string& label = samples[r.sample].label;
        auto it = std::find_if(tallies.begin(), tallies.end(), [&](const Tally& t) { return *t.label == label; });
        if (it == tallies.end())
            tallies.push_back({&label, 1});
        else
            ++it->votes;
    }
    // Needs at least one kept entry, which holds because k is at least 1 and the samples are not
    // empty. The front tally belongs to the nearest sample and is already the answer for Nearest.
    const Tally* chosen = &tallies.front();
    // The strict comparison leaves a tie with the label ranked first: A, B, C, B, C tallies A 1, B
    // 2, C 2, and B wins.
    if (majority)
        for (const Tally& t : tallies)
            if (t.votes > chosen->votes) chosen = &t;
    // Divides by the entries kept, not by the n asked for. Nearest does so too: its label A in the
    // example above gets 1/5.
    return {*chosen->label, static_cast<double>(chosen->votes) / static_cast<double>(kept.size())};
}

}  // namespace

std::vector<DomainAssignment> assign_domains(const std::vector<core::Vec3>& targets,
                                             const std::vector<DomainSample>& samples, DomainMethod method,
                                             std::uint64_t n, const core::Mesh* mesh) {
    std::vector<DomainAssignment> out(targets.size());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (method == DomainMethod::Solid) {
        if (!mesh) throw BlocksError::domain_assignment("Wireframe required for point-in-solid");
        // The 0.5 threshold below separates inside from outside only for a surface without holes.
        if (!mesh->closed()) throw BlocksError::invalid_mesh("mesh is not closed; this needs a solid");
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size(), 16), [&](const auto& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                if (!finite(targets[i])) {
                    out[i] = {std::nullopt, nan};
                    continue;
                }
                const double w = mesh_winding_number(*mesh, targets[i]);
                // The absolute value makes the answer independent of whether the faces are
                // oriented outward or inward.
                out[i] = {std::string(std::fabs(w) > 0.5 ? "inside" : "outside"), 1.0};
            }
        });
        return out;
    }
    if (samples.empty()) throw BlocksError::domain_assignment("No samples available");
    if (n == 0) throw BlocksError::domain_assignment("n must be at least 1");
    // The minimum is taken in 64 bits before narrowing; n = 50 with 6 samples gives k = 6.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, samples.size()));
    // A single non-finite sample point turns the tree off for the whole call, and each target then
    // scans all samples.
    const bool all_finite =
        samples.size() < (std::uint64_t{1} << 32) &&
        std::all_of(samples.begin(), samples.end(), [](const DomainSample& s) { return finite(s.point); });
    std::optional<KdTree> tree;
    if (all_finite) {
        // Triples are laid out in sample order, so a hit's index is also the index into samples.
        std::vector<double> xyz;
        xyz.reserve(samples.size() * 3);
        for (const auto& s : samples) xyz.insert(xyz.end(), s.point.begin(), s.point.end());
        tree.emplace(xyz);
    }
    // Sorting needs a consistent order even when a non-finite sample gives a NaN distance, which a
    // plain less-than would not provide. Entries equal in both distance and label may swap freely,
    // since the vote sees only labels.
    auto before = [&](const Ranked& a, const Ranked& b) {
        if (total_order_less(a.d2, b.d2)) return true;
        if (total_order_less(b.d2, a.d2)) return false;
        return samples[a.sample].label < samples[b.sample].label;
    };
    const bool majority = method == DomainMethod::Majority;
    try {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size(), 64), [&](const auto& r) {
            // Local to a block of targets, so the buffers are reused from one target to the next
            // without being shared between threads.
            std::vector<KdHit> hits;
            std::vector<Ranked> ranked;
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                const core::Vec3& p = targets[i];
                if (!finite(p)) {
                    out[i] = {std::nullopt, nan};
                    continue;
                }
                ranked.clear();
                if (tree) {
                    // Every sample as near as the k-th (ties included, with room for the tree's own
                    // rounding), then the exact order of distance and label.
                    const double q[3] = {p[0], p[1], p[2]};
                    tree->nearest(q, k, hits);
                    // Must be read before the next query refills hits.
                    const double reach = hits.back().d2;
                    tree->within(q, reach + reach * 1e-12, hits);
                    // Distances are recomputed here so that both branches rank by the same
                    // arithmetic.
                    for (const KdHit& h : hits) ranked.push_back({squared_distance(samples[h.index].point, p), h.index});
                } else {
                    for (std::size_t s = 0; s < samples.size(); ++s)
                        ranked.push_back({squared_distance(samples[s].point, p), static_cast<std::uint32_t>(s)});
                }
                // The radius query can return more than k candidates. With k = 1 and three samples
                // at distance 1, all three are ranked and the label decides which one stays.
                const std::size_t keep = std::min(k, ranked.size());
                std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), before);
                ranked.resize(keep);
                // Distances that overflow all compare equal: the vote would go by label, not by nearness.
                for (const Ranked& rk : ranked)
                    if (rk.d2 == std::numeric_limits<double>::infinity() && finite(samples[rk.sample].point))
                        throw KdTreeReach();
                // A sample whose own point is not finite passes the overflow check and still votes
                // if it ranks among the first k.
                out[i] = vote(ranked, samples, majority);
            }
        });
    } catch (const KdTreeReach&) {
        // An exception thrown inside a parallel task is rethrown by parallel_for in this thread,
        // so one handler covers every target.
        throw BlocksError::domain_assignment("targets lie too far from coords: their squared distances overflow");
    }
    return out;
}

}  // namespace orvanta::blocks
