#include "orvanta/estimation/search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "orvanta/core/grid.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kTwoPi = 6.283185307179586;

std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

Matrix3 rotation_of_angles(double azimuth, double dip, double rake) {
    const core::Mat3 r = core::grid_rotation_matrix(azimuth, dip, rake);
    return Matrix3{{{r[0], r[1], r[2]}, {r[3], r[4], r[5]}, {r[6], r[7], r[8]}}};
}

double Soft::distance_for(std::uint32_t target, std::uint32_t sample) const {
    if (distance) return *distance;
    for (const SoftPair& p : pairs)
        if (p.target == target && p.sample == sample) return p.distance;
    return 0.0;
}

std::optional<EstimationError> Search::check() const {
    auto fail = [](const char* m) { return std::optional<EstimationError>(EstimationError::invalid_parameters(m)); };
    if (!(radius > 0) || min_samples < 1 || min_samples > max_samples)
        return fail("need radius > 0 and 1 <= min_samples <= max_samples");
    if (sectors) {
        if (octant) return fail("give octant or sectors, not both");
        if (sectors->count < 2 || sectors->max_per_sector < 1)
            return fail("sectors need count >= 2 and max_per_sector >= 1");
        if (max_per_octant) return fail("max_per_octant needs octant");
    } else if (max_per_octant) {
        if (!octant) return fail("max_per_octant needs octant");
        if (*max_per_octant == 0) return fail("max_per_sector must be >= 1");
    }
    const std::uint64_t n_sectors = sectors ? sectors->count : (octant ? 8 : 0);
    const std::uint64_t ring = sectors ? sectors->count : (octant ? 4 : 0);
    const bool sectored = octant || sectors.has_value();
    if (min_sectors) {
        if (!sectored) return fail("min_sectors and max_empty_sectors need octant or sectors");
        if (*min_sectors == 0 || *min_sectors > n_sectors || *min_sectors > max_samples)
            return fail(
                "min_sectors must be at least 1 and at most the number of sectors (8 octants) and max_samples");
    } else if (max_empty_sectors && !sectored) {
        return fail("min_sectors and max_empty_sectors need octant or sectors");
    }
    if (max_empty_sectors && *max_empty_sectors >= ring)
        return fail("max_empty_sectors must be below the number of sectors (4 octants per half)");
    if (min_holes && (*min_holes == 0 || *min_holes > max_samples))
        return fail("min_holes must be at least 1 and at most max_samples");
    return std::nullopt;
}

void Search::validate() const {
    if (auto e = check()) throw *e;
}

std::uint64_t SectorFrame::sector_of(const Point3& s, const Point3& t) const {
    const Point3 l = mat_tvec(rotation, sub(s, t));
    if (plane) {
        double theta = std::fmod(std::atan2(-l[0], l[1]), kTwoPi);
        if (theta < 0) theta += kTwoPi;
        const double f = std::floor(static_cast<double>(count) * theta / kTwoPi);
        std::uint64_t sec = 0;
        if (f > 0) sec = f >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(f);
        return std::min(sec, count - 1);
    }
    if (flat) return 2 * (l[0] >= 0) + (l[1] >= 0);
    return 4 * (l[0] >= 0) + 2 * (l[1] >= 0) + (l[2] >= 0);
}

Point3 SearchIndex::to_frame(const Point3& p) const {
    const Point3 o = origin.value_or(Point3{0, 0, 0});
    return mat_vec(frame, sub(p, o));
}

SearchIndex SearchIndex::build(std::span<const SampleRecord> samples, const Search& search,
                               const std::optional<Anisotropy>& fallback) {
    if (samples.size() >= (std::uint64_t{1} << 32))
        throw EstimationError::invalid_parameters("a search index holds fewer than 4294967296 samples");
    SearchIndex idx;
    const std::optional<Anisotropy>& chosen = search.anisotropy ? search.anisotropy : fallback;
    idx.frame = chosen ? chosen->scaled_rotation() : kIdentity3;
    const std::size_t n = samples.size();
    idx.coords.reserve(n);
    for (const SampleRecord& s : samples) idx.coords.push_back(s.point());
    for (const Point3& p : idx.coords)
        if (all_finite(p)) {
            idx.origin = p;
            break;
        }
    idx.sector_frame.flat = true;
    for (std::size_t i = 1; i < n; ++i)
        if (!(samples[i].z == samples[0].z)) {
            idx.sector_frame.flat = false;
            break;
        }
    idx.sector_frame.plane = search.sectors.has_value();
    idx.sector_frame.count = search.sectors ? search.sectors->count : 0;
    idx.sector_frame.rotation = chosen ? rotation_of_angles(chosen->azimuth(), chosen->dip(), chosen->rake())
                                       : kIdentity3;
    idx.frame_coords.reserve(n);
    Point3 lo{0, 0, 0}, hi{0, 0, 0};
    bool any = false;
    for (const Point3& p : idx.coords) {
        const Point3 f = idx.to_frame(p);
        idx.frame_coords.push_back(f);
        if (!all_finite(f)) continue;
        for (int a = 0; a < 3; ++a) {
            if (!any || f[a] < lo[a]) lo[a] = f[a];
            if (!any || f[a] > hi[a]) hi[a] = f[a];
        }
        any = true;
    }
    idx.grid = SearchGrid::build(idx.frame_coords, lo, hi);
    idx.holes.reserve(n);
    idx.values.reserve(n);
    idx.domains.reserve(n);
    for (const SampleRecord& s : samples) {
        idx.holes.push_back(s.hole);
        idx.values.push_back(s.value);
        idx.domains.push_back(s.domain);
    }
    idx.search = search;
    return idx;
}

void SearchIndex::add_node(const SampleRecord& node) {
    if (!coords.empty()) sector_frame.flat = sector_frame.flat && (coords[0][2] == node.z);
    const Point3 p = node.point();
    if (!origin && all_finite(p)) origin = p;
    frame_coords.push_back(to_frame(p));
    coords.push_back(p);
    holes.push_back(node.hole);
    values.push_back(node.value);
    domains.push_back(node.domain);
    grid.insert(frame_coords);
}

double SearchIndex::search_distance(const Point3& a, const Point3& b) const {
    const Point3 fa = to_frame(a), fb = to_frame(b);
    const double dx = fa[0] - fb[0], dy = fa[1] - fb[1], dz = fa[2] - fb[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool SearchIndex::admits_sample(const Point3& target, std::optional<std::uint32_t> domain, std::uint32_t i,
                                double d) const {
    if (const auto& hg = search.high_grade; hg && hg->mode == HighGradeMode::Drop && values[i] > hg->threshold) {
        const double dh = hg->anisotropy ? hg->anisotropy->scaled_distance(target, coords[i]) : d;
        if (dh > hg->radius) return false;
    }
    if (domain && domains[i] && *domain != *domains[i]) {
        const double soft = search.soft ? search.soft->distance_for(*domain, *domains[i]) : 0.0;
        if (!(d < soft)) return false;
    }
    return true;
}

namespace {

// The sector occupancy rules of a finished selection.
std::uint64_t longest_empty_run(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& counts,
                                const SectorFrame& sf, bool octant) {
    auto occupied = [&](std::uint64_t s) {
        for (const auto& c : counts)
            if (c.first == s && c.second > 0) return true;
        return false;
    };
    auto ring_run = [&](std::initializer_list<std::uint64_t> ring) {
        const std::vector<std::uint64_t> r(ring);
        const std::size_t len = r.size();
        std::size_t start = len;
        for (std::size_t k = 0; k < len; ++k)
            if (occupied(r[k])) {
                start = k;
                break;
            }
        if (start == len) return static_cast<std::uint64_t>(len);
        std::uint64_t best = 0, run = 0;
        for (std::size_t k = 1; k <= len; ++k) {
            if (occupied(r[(start + k) % len])) {
                best = std::max(best, run);
                run = 0;
            } else {
                ++run;
            }
        }
        return std::max(best, run);
    };
    if (sf.plane) {
        std::vector<std::uint64_t> occ;
        for (const auto& c : counts)
            if (c.second > 0) occ.push_back(c.first);
        if (occ.empty()) return sf.count;
        std::sort(occ.begin(), occ.end());
        std::uint64_t best = occ.front() + sf.count - occ.back() - 1;
        for (std::size_t k = 1; k < occ.size(); ++k) best = std::max(best, occ[k] - occ[k - 1] - 1);
        return best;
    }
    if (!octant) return 0;
    if (sf.flat) return ring_run({3, 1, 0, 2});
    return std::max(ring_run({7, 3, 1, 5}), ring_run({6, 2, 0, 4}));
}

struct LocationHash {
    std::size_t operator()(const Point3& p) const {
        std::uint64_t h = 1469598103934665603ull;
        for (double v : p) h = (h ^ std::bit_cast<std::uint64_t>(v + 0.0)) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};
struct LocationEq {
    bool operator()(const Point3& a, const Point3& b) const {
        return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
    }
};

}  // namespace

std::optional<EstimationError> SearchIndex::find_neighbors_into(const Point3& target,
                                                                std::optional<std::uint32_t> domain,
                                                                std::optional<std::uint32_t> exclude,
                                                                SearchScratch& scratch) const {
    const Search& s = search;
    auto& out = scratch.out;
    auto& hole_counts = scratch.hole_counts;
    auto& sector_counts = scratch.sector_counts;
    out.clear();
    hole_counts.clear();
    sector_counts.clear();
    std::uint64_t no_hole_count = 0;
    const bool sectored = s.octant || s.sectors.has_value();
    const std::uint64_t n_sectors = sector_frame.sector_count(s.octant);
    std::uint64_t sector_cap = std::numeric_limits<std::uint64_t>::max();
    if (s.sectors) {
        sector_cap = s.sectors->max_per_sector;
    } else if (s.octant) {
        sector_cap = s.max_per_octant ? *s.max_per_octant : (s.max_samples + n_sectors - 1) / n_sectors;
    }

    auto offer = [&](std::uint32_t i) -> bool {
        if (out.size() >= s.max_samples) return true;
        const auto& hole = holes[i];
        std::pair<std::uint32_t, std::uint64_t>* hc = nullptr;
        if (hole) {
            for (auto& h : hole_counts)
                if (h.first == *hole) {
                    hc = &h;
                    break;
                }
            if (s.max_per_hole && hc && hc->second >= *s.max_per_hole) return false;
        }
        if (sectored) {
            const std::uint64_t sec = sector_frame.sector_of(coords[i], target);
            std::pair<std::uint64_t, std::uint64_t>* sc = nullptr;
            for (auto& c : sector_counts)
                if (c.first == sec) {
                    sc = &c;
                    break;
                }
            const std::uint64_t have = sc ? sc->second : 0;
            if (have >= sector_cap) return false;
            if (sc)
                ++sc->second;
            else
                sector_counts.push_back({sec, 1});
        }
        if (hole) {
            if (hc)
                ++hc->second;
            else
                hole_counts.push_back({*hole, 1});
        } else {
            ++no_hole_count;
        }
        out.push_back(i);
        return out.size() == s.max_samples;
    };

    if (!coords.empty() && s.max_samples > 0 && all_finite(target)) {
        const Point3 ft = to_frame(target);
        const double r2 = s.radius * s.radius;
        std::unordered_map<Point3, std::size_t, LocationHash, LocationEq> big_map;
        std::vector<std::uint32_t> dedup;
        grid.visit_nearest(ft, r2, scratch.grid, [&](std::span<const std::uint32_t> group, double d2) {
            const double d = std::sqrt(d2);
            auto& kept = scratch.kept;
            kept.clear();
            for (std::uint32_t i : group)
                if (admits_sample(target, domain, i, d)) kept.push_back(i);
            std::span<const std::uint32_t> candidates(kept);
            if (domain && kept.size() > 1) {
                dedup.clear();
                // Position in `dedup` of each recorded location; the excluded sample never records one.
                std::vector<std::pair<Point3, std::size_t>> small;
                const bool use_map = kept.size() > 32;
                big_map.clear();
                for (std::uint32_t i : kept) {
                    if (exclude && i == *exclude) {
                        dedup.push_back(i);
                        continue;
                    }
                    const Point3 loc = coords[i];
                    std::size_t* pos = nullptr;
                    if (use_map) {
                        auto it = big_map.find(loc);
                        if (it != big_map.end()) pos = &it->second;
                    } else {
                        for (auto& e : small)
                            if (LocationEq{}(e.first, loc)) {
                                pos = &e.second;
                                break;
                            }
                    }
                    if (!pos) {
                        if (use_map)
                            big_map.emplace(loc, dedup.size());
                        else
                            small.push_back({loc, dedup.size()});
                        dedup.push_back(i);
                        continue;
                    }
                    const std::uint32_t there = dedup[*pos];
                    if (domains[there] == domain) continue;
                    if (domains[i] == domain) dedup[*pos] = i;
                }
                candidates = std::span<const std::uint32_t>(dedup);
            }
            for (std::uint32_t i : candidates)
                if (offer(i)) return true;
            return false;
        });
    }

    if (out.size() < s.min_samples)
        return EstimationError::search_failed("found " + num(out.size()) + " samples, need at least " +
                                              num(s.min_samples));
    if (s.min_sectors) {
        std::uint64_t used = 0;
        for (const auto& c : sector_counts) used += c.second > 0;
        if (used < *s.min_sectors)
            return EstimationError::search_failed("samples in " + num(used) + " sectors, need at least " +
                                                  num(*s.min_sectors));
    }
    if (s.max_empty_sectors && sectored) {
        const std::uint64_t run = longest_empty_run(sector_counts, sector_frame, s.octant);
        if (run > *s.max_empty_sectors)
            return EstimationError::search_failed(num(run) + " consecutive empty sectors, at most " +
                                                  num(*s.max_empty_sectors));
    }
    if (s.min_holes) {
        const std::uint64_t n_holes = hole_counts.size() + no_hole_count;
        if (n_holes < *s.min_holes)
            return EstimationError::search_failed("samples from " + num(n_holes) + " holes, need at least " +
                                                  num(*s.min_holes));
    }
    return std::nullopt;
}

Expected<std::vector<std::uint32_t>> SearchIndex::find_neighbors(const Point3& target,
                                                                 std::optional<std::uint32_t> domain,
                                                                 std::optional<std::uint32_t> exclude) const {
    SearchScratch scratch;
    if (auto e = find_neighbors_into(target, domain, exclude, scratch)) return std::move(*e);
    return std::move(scratch.out);
}

std::pair<bool, double> SearchIndex::high_grade_cap(const Point3& target, const Anisotropy* local,
                                                    std::uint32_t i) const {
    const auto& hg = search.high_grade;
    if (!hg || hg->mode != HighGradeMode::Clamp) return {false, hg ? hg->threshold : 0.0};
    if (!(values[i] > hg->threshold)) return {false, hg->threshold};
    double d;
    if (hg->anisotropy)
        d = hg->anisotropy->scaled_distance(target, coords[i]);
    else if (local)
        d = local->scaled_distance(target, coords[i]);
    else
        d = search_distance(target, coords[i]);
    return {d > hg->radius, hg->threshold};
}

void SearchIndex::neighbor_records_into(const Point3& target, const Anisotropy* local,
                                        std::span<const std::uint32_t> selected,
                                        std::span<const SampleRecord> samples,
                                        std::vector<SampleRecord>& out) const {
    out.clear();
    for (std::uint32_t i : selected) {
        SampleRecord r = samples[i];
        const auto [restricted, threshold] = high_grade_cap(target, local, i);
        if (restricted) r.value = threshold;
        out.push_back(r);
    }
}

std::vector<SampleRecord> SearchIndex::neighbor_records(const Point3& target, const Anisotropy* local,
                                                        std::span<const std::uint32_t> selected,
                                                        std::span<const SampleRecord> samples) const {
    std::vector<SampleRecord> out;
    out.reserve(selected.size());
    neighbor_records_into(target, local, selected, samples, out);
    return out;
}

void SearchIndex::order_by_distance_in_place(const Point3& target, const std::optional<Point3>& local_angles,
                                             std::vector<std::uint32_t>& selected, SearchScratch& scratch) const {
    if (!search.calibration || !(search.octant || search.sectors)) return;
    SectorFrame sf = sector_frame;
    if (local_angles) sf.rotation = rotation_of_angles((*local_angles)[0], (*local_angles)[1], (*local_angles)[2]);
    auto& counts = scratch.sector_counts;
    counts.clear();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> ranked;
    ranked.reserve(selected.size());
    for (std::uint32_t i : selected) {
        const std::uint64_t sec = sf.sector_of(coords[i], target);
        std::uint64_t rank = 0;
        for (auto& c : counts)
            if (c.first == sec) {
                rank = ++c.second;
                break;
            }
        if (rank == 0) {
            counts.push_back({sec, 1});
            rank = 1;
        }
        ranked.push_back({rank, i});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < ranked.size(); ++k) selected[k] = ranked[k].second;
}

std::vector<std::uint32_t> SearchIndex::order_by_distance(const Point3& target,
                                                          const std::optional<Point3>& local_angles,
                                                          std::vector<std::uint32_t> selected) const {
    SearchScratch scratch;
    order_by_distance_in_place(target, local_angles, selected, scratch);
    return selected;
}

}  // namespace orvanta::estimation
