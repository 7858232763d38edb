/*
 * Finds the neighbours of one target under an anisotropy given for that query, not the one the
 * index was built with. The grid hands over rough candidates, which are then measured by the local
 * scaled distance, filtered and sorted. With a target domain, co-located samples are merged next,
 * and a nearest-first pass applies the hole and sector limits. Every list lives in the caller's
 * scratch and is cleared on entry, so the result in `scratch.out` lasts until the next query with
 * that scratch.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "orvanta/estimation/search.hpp"

namespace orvanta::estimation {

std::optional<EstimationError> SearchIndex::find_neighbors_local_anisotropy_into(const Point3& target,
                                                                                 std::optional<std::uint32_t> domain,
                                                                                 const Anisotropy& local,
                                                                                 SearchScratch& scratch) const {
    const Search& s = search;
    auto& out = scratch.out;
    auto& hole_counts = scratch.hole_counts;
    auto& sector_counts = scratch.sector_counts;
    out.clear();
    hole_counts.clear();
    sector_counts.clear();
    std::uint64_t no_hole_count = 0;

    // A copy, so the local angles turn the sectors for this query only and the shared index stays
    // unchanged.
    SectorFrame sf = sector_frame;
    sf.rotation = rotation_of_angles(local.azimuth(), local.dip(), local.rake());

    auto& kept = scratch.kept;
    kept.clear();
    if (!coords.empty() && s.max_samples > 0 && all_finite(target)) {
        double widest = 0;
        for (double r : {local.major(), local.semi(), local.minor()})
            if (r > widest) widest = r;
        // `s.radius` limits the scaled distance, so it is multiplied by the largest local axis:
        // radius 2 with axes 40, 25 and 10 asks the grid for 80.
        const double r_wide = s.radius * widest;
        for (std::uint32_t i : grid.collect_within(to_frame(target), r_wide * r_wide)) {
            const double d = local.scaled_distance(target, coords[i]);
            // The `d2` field holds the plain scaled distance here, not its square; only its order
            // is used below.
            if (d <= s.radius && admits_sample(target, domain, i, d)) kept.push_back({d, i, 0});
        }
        auto before = [](const GridCandidate& a, const GridCandidate& b) {
            return a.d2 < b.d2 || (a.d2 == b.d2 && a.index < b.index);
        };
        // The grid's order follows the index's frame, which the local anisotropy can reverse.
        std::stable_sort(kept.begin(), kept.end(), before);
    }

    std::span<const GridCandidate> ordered = kept;
    if (domain && kept.size() > 1) {
        // Co-located samples: the first stays, replaced in place by a later one of the target's domain.
        auto& dedup = scratch.dedup;
        dedup.clear();
        // Ordered by value, so -0.0 and 0.0 are one location; a NaN coordinate never gets this far.
        std::map<Point3, std::size_t> where;
        for (const GridCandidate& c : kept) {
            auto [it, fresh] = where.try_emplace(coords[c.index], dedup.size());
            if (fresh) {
                dedup.push_back(c);
                continue;
            }
            const std::uint32_t there = dedup[it->second].index;
            if (domains[there] == domain) continue;
            // The replacement takes over the earlier sample's rank; once a sample of the target's
            // domain is there, later ones are dropped.
            if (domains[c.index] == domain) dedup[it->second] = c;
        }
        ordered = dedup;
    }

    const bool sectored = s.octant || s.sectors.has_value();
    const std::uint64_t cap = sector_cap();
    for (const GridCandidate& c : ordered) {
        if (out.size() >= s.max_samples) break;
        const std::uint32_t i = c.index;
        const auto& hole = holes[i];
        std::pair<std::uint32_t, std::uint64_t>* hc = nullptr;
        if (hole) {
            // `hc` points into `hole_counts`, which grows below only when no entry was found.
            for (auto& h : hole_counts)
                if (h.first == *hole) hc = &h;
            if (s.max_per_hole && (hc ? hc->second : 0) >= *s.max_per_hole) continue;
        }
        // Counts change only after the hole limit has passed, so a rejected sample uses up no
        // room.
        if (sectored) {
            const std::uint64_t sec = sf.sector_of(coords[i], target);
            auto it = std::find_if(sector_counts.begin(), sector_counts.end(),
                                   [&](const auto& e) { return e.first == sec; });
            if (it != sector_counts.end() && it->second >= cap) continue;
            if (it == sector_counts.end() && cap == 0) continue;
            if (it == sector_counts.end())
                sector_counts.push_back({sec, 1});
            else
                ++it->second;
        }
        if (hole) {
            if (hc)
                ++hc->second;
            else
                hole_counts.push_back({*hole, 1});
        } else {
            // Each sample without a hole counts as a hole of its own.
            ++no_hole_count;
        }
        out.push_back(i);
    }
    return acceptance_failure(out.size(), sector_counts, hole_counts.size() + no_hole_count, sf);
}

Expected<std::vector<std::uint32_t>> SearchIndex::find_neighbors_local_anisotropy(const Point3& target,
                                                                                  std::optional<std::uint32_t> domain,
                                                                                  const Anisotropy& local) const {
    SearchScratch scratch;
    // An empty optional means success, and the list is then moved out of the local scratch.
    if (auto e = find_neighbors_local_anisotropy_into(target, domain, local, scratch)) return std::move(*e);
    return std::move(scratch.out);
}

}  // namespace orvanta::estimation
