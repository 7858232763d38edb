#include "orvanta/estimation/search.hpp"

#include <algorithm>
#include <array>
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

std::uint64_t SectorFrame::plane_sector(const Point3& l) const {
    double theta = std::fmod(std::atan2(-l[0], l[1]), kTwoPi);
    if (theta < 0) theta += kTwoPi;
    const double f = std::floor(static_cast<double>(count) * theta / kTwoPi);
    std::uint64_t sec = 0;
    if (f > 0) sec = f >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(f);
    return std::min(sec, count - 1);
}

namespace {

double norm_inf(const Matrix3& m) {
    double n = 0;
    for (const auto& row : m) n = std::max(n, std::abs(row[0]) + std::abs(row[1]) + std::abs(row[2]));
    return n;
}

// Rᵀ·M⁻¹, which turns a search-frame offset into sector coordinates; nothing when M is singular or so
// ill-conditioned that the inverse could be off by more than the margins of the cell test allow.
std::optional<std::pair<Matrix3, double>> frame_to_sector(const Matrix3& m, const Matrix3& r) {
    Matrix3 adj;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
            adj[i][j] = m[a][c] * m[b][d] - m[a][d] * m[b][c];
        }
    const double det = m[0][0] * adj[0][0] + m[0][1] * adj[1][0] + m[0][2] * adj[2][0];
    if (!std::isfinite(det) || det == 0) return std::nullopt;
    Matrix3 inv;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) inv[i][j] = adj[i][j] / det;
    const double cond = norm_inf(m) * norm_inf(inv);
    if (!(cond <= 1e6)) return std::nullopt;
    Matrix3 c{};
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j) {
            c[k][j] = r[0][k] * inv[0][j] + r[1][k] * inv[1][j] + r[2][k] * inv[2][j];
            if (!std::isfinite(c[k][j])) return std::nullopt;
        }
    return std::make_pair(c, cond);
}

double max_abs(const Point3& p) { return std::max({std::abs(p[0]), std::abs(p[1]), std::abs(p[2])}); }

}  // namespace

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
    if (const auto c = frame_to_sector(idx.frame, idx.sector_frame.rotation)) {
        idx.sector_map = c->first;
        idx.sector_conditioning = c->second;
        idx.cell_sectors = true;
    }
    for (const Point3& p : idx.coords)
        if (all_finite(p)) idx.coord_scale = std::max(idx.coord_scale, max_abs(p));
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
    if (all_finite(p)) coord_scale = std::max(coord_scale, max_abs(p));
    frame_coords.push_back(to_frame(p));
    coords.push_back(p);
    holes.push_back(node.hole);
    values.push_back(node.value);
    domains.push_back(node.domain);
    grid.insert(frame_coords);
}

void SearchIndex::reserve(std::size_t nodes) {
    const std::size_t n = size() + nodes;
    frame_coords.reserve(n);
    coords.reserve(n);
    holes.reserve(n);
    values.reserve(n);
    domains.reserve(n);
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

namespace {

constexpr std::uint32_t kUnknownSector = std::numeric_limits<std::uint32_t>::max();
// The largest cap per octant that the walk keeping each octant's nearest takes on; larger caps go the
// general way, whose lists grow with what it finds rather than with the cap.
constexpr std::uint64_t kLargestOctantCap = 64;

// Octants (quadrants for flat data) as bit masks: bit b of kOctantSide[k][s] is set when octant b has
// [l_k >= 0] == s for sector coordinate k; quadrants ignore the third coordinate.
constexpr std::uint64_t kOctantSide[3][2] = {{0x0F, 0xF0}, {0x33, 0xCC}, {0x55, 0xAA}};
constexpr std::uint64_t kQuadrantSide[3][2] = {{0x3, 0xC}, {0x5, 0xA}, {0xF, 0xF}};

// Per query: for each axis and layer of cells around the target's cell, the octants (bit mask) that
// a cell in that layer may touch as far as that axis decides. Each sector coordinate is read from the
// frame axis that weighs most in it; the others' share, bounded over the reach of the walk, widens its
// margin, so a cell's octants are the AND of its three layers' masks.
struct SectorSpans {
    std::array<std::array<std::uint64_t, CellSpans::kSide>, 3> mask;  // [axis][offset]
    double margin = 0;
};

// The product c·v for the bound of an interval, where a zero coefficient ignores an infinite end.
double scaled(double c, double v) { return c == 0 ? 0.0 : c * v; }

// Merges the sorted runs [a, mid) and [mid, end) into `out` in (d2, index) order, without a branch on
// which run gives the next entry.
void merge_runs(const GridCandidate* a, const GridCandidate* mid, const GridCandidate* end, GridCandidate* out) {
    const GridCandidate* b = mid;
    while (a != mid && b != end) {
        const bool take_b = (b->d2 < a->d2) | ((b->d2 == a->d2) & (b->index < a->index));
        *out++ = *(take_b ? b : a);
        b += take_b;
        a += !take_b;
    }
    out = std::copy(a, mid, out);
    std::copy(b, end, out);
}

// Whether the search sphere of squared radius r2 about frame point t holds every corner of the grid's
// box, hence (being convex) the whole box and every sample of a grid that keeps its samples inside it.
bool holds_whole_box(const SearchGrid& grid, const Point3& t, double r2) {
    if (!grid.contained || !std::isfinite(r2)) return false;
    double d2 = 0;
    for (int a = 0; a < 3; ++a) {
        const double d = std::max(std::abs(grid.min[a] - t[a]), std::abs(grid.max[a] - t[a]));
        d2 += d * d;
    }
    return d2 <= r2;
}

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
    const std::uint64_t sector_cap = this->sector_cap();

    // Sector counters: dense for up to 64 sectors (octants and most plane sectors), with a bit per full
    // sector; sparse above.
    std::array<std::uint64_t, 64> dense{};
    const bool use_dense = n_sectors <= dense.size();
    std::uint64_t full_sectors = 0;
    std::uint64_t full_mask = 0;
    auto sector_count = [&](std::uint64_t sec) -> std::uint64_t {
        if (use_dense) return dense[sec];
        for (const auto& c : sector_counts)
            if (c.first == sec) return c.second;
        return 0;
    };
    auto sector_full = [&](std::uint64_t sec) {
        return use_dense ? ((full_mask >> sec) & 1) != 0 : sector_count(sec) >= sector_cap;
    };
    auto count_sector = [&](std::uint64_t sec) {
        std::uint64_t now;
        if (use_dense) {
            now = ++dense[sec];
        } else {
            auto it = std::find_if(sector_counts.begin(), sector_counts.end(),
                                   [&](const auto& c) { return c.first == sec; });
            if (it == sector_counts.end()) {
                sector_counts.push_back({sec, 1});
                now = 1;
            } else {
                now = ++it->second;
            }
        }
        if (now == sector_cap) {
            ++full_sectors;
            if (use_dense) full_mask |= std::uint64_t{1} << sec;
        }
    };

    // Holes are only counted for the rules that read the counts.
    const bool track_holes = s.max_per_hole || s.min_holes;
    auto offer = [&](const GridCandidate& c) -> bool {
        if (out.size() >= s.max_samples) return true;
        const std::uint32_t i = c.index;
        static const std::optional<std::uint32_t> no_hole;
        const auto& hole = track_holes ? holes[i] : no_hole;
        std::pair<std::uint32_t, std::uint64_t>* hc = nullptr;
        if (hole) {
            for (auto& h : hole_counts)
                if (h.first == *hole) {
                    hc = &h;
                    break;
                }
            // A hole not met yet holds no sample, which already fills a cap of 0.
            if (s.max_per_hole && (hc ? hc->second : 0) >= *s.max_per_hole) return false;
        }
        if (sectored) {
            const std::uint64_t sec = c.tag != kUnknownSector ? c.tag : sector_frame.sector_of(coords[i], target);
            if (sector_count(sec) >= sector_cap) return false;
            count_sector(sec);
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
    // Once every sector is at its cap nothing more can be accepted, so the walk may stop there. A
    // sample whose sector is already full would be rejected whenever it came, and so would every
    // sample at its location (same sector): it need not enter the candidate heap, nor reach the group.
    const bool capped = sectored && sector_cap != std::numeric_limits<std::uint64_t>::max() && n_sectors > 0;

    // Only the high-grade drop rule and soft boundaries (which need a target domain) refuse samples.
    const bool may_refuse = domain.has_value() || (s.high_grade && s.high_grade->mode == HighGradeMode::Drop);
    auto consume = [&](std::span<const GridCandidate> group, double d2) -> bool {
        // Squared distances that overflow all compare equal, so from a finite target the nearest among
        // them cannot be told, nor whether they lie within a radius whose square overflows too.
        if (d2 == std::numeric_limits<double>::infinity())
            for (const GridCandidate& c : group)
                if (all_finite(coords[c.index]))
                    throw EstimationError::invalid_parameters(
                        "targets lie too far from the samples: their squared distances overflow");
        const double d = std::sqrt(d2);
        auto& kept = scratch.kept;
        std::span<const GridCandidate> candidates = group;
        if (may_refuse) {
            kept.clear();
            for (const GridCandidate& c : group)
                if (admits_sample(target, domain, c.index, d)) kept.push_back(c);
            candidates = kept;
        }
        if (domain && candidates.size() > 1) {
            auto& dedup = scratch.dedup;
            dedup.clear();
            // Position in `dedup` of each recorded location; the excluded sample never records one.
            auto& small = scratch.locations;
            small.clear();
            std::unordered_map<Point3, std::size_t, LocationHash, LocationEq> big_map;
            const bool use_map = candidates.size() > 32;
            for (const GridCandidate& c : candidates) {
                const std::uint32_t i = c.index;
                if (exclude && i == *exclude) {
                    dedup.push_back(c);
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
                    dedup.push_back(c);
                    continue;
                }
                const std::uint32_t there = dedup[*pos].index;
                if (domains[there] == domain) continue;
                if (domains[i] == domain) dedup[*pos] = c;
            }
            candidates = std::span<const GridCandidate>(dedup);
        }
        for (const GridCandidate& c : candidates)
            if (offer(c)) return true;
        return capped && full_sectors == n_sectors;
    };

    const bool searching = !coords.empty() && s.max_samples > 0 && all_finite(target);
    if (searching && !sectored && s.max_samples >= frame_coords.size() &&
        holds_whole_box(grid, to_frame(target), s.radius * s.radius)) {
        // Every sample is within reach and none is refused for want of room: the distances of all of
        // them, sorted, are the walk's candidates in the walk's (d2, index) order, at less cost.
        const Point3 ft = to_frame(target);
        const double r2 = s.radius * s.radius;
        // Samples out of reach (non-finite coordinates) sort last, at an infinite distance.
        constexpr double kOut = std::numeric_limits<double>::infinity();
        const std::size_t n = frame_coords.size();
        auto& all = scratch.whole;
        if (scratch.whole_of != this || all.size() != n) {
            all.resize(n);
            for (std::size_t i = 0; i < n; ++i) all[i].index = static_cast<std::uint32_t>(i);
        }
        scratch.whole_of = this;
        for (GridCandidate& c : all) {
            const Point3& f = frame_coords[c.index];
            const double dx = f[0] - ft[0], dy = f[1] - ft[1], dz = f[2] - ft[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            c.d2 = d2 <= r2 ? d2 : kOut;
            c.tag = kUnknownSector;
        }
        const auto before = [](const GridCandidate& a, const GridCandidate& b) {
            return a.d2 < b.d2 || (a.d2 == b.d2 && a.index < b.index);
        };
        // Insertion from the last order while it stays cheap; a full sort once it does not. Either way
        // the order is the one (d2, index) order, whatever came before.
        const std::size_t budget = 8 * n + 64;
        std::size_t moves = 0;
        bool sorted = true;
        for (std::size_t i = 1; i < n && sorted; ++i) {
            const GridCandidate v = all[i];
            std::size_t j = i;
            for (; j > 0 && before(v, all[j - 1]); --j) all[j] = all[j - 1];
            all[j] = v;
            moves += i - j;
            sorted = moves <= budget;
        }
        if (!sorted) std::sort(all.begin(), all.end(), before);
        std::size_t reach = n;
        while (reach > 0 && all[reach - 1].d2 == kOut) --reach;
        std::size_t k = 0;
        while (k < reach) {
            std::size_t e = k + 1;
            while (e < reach && all[e].d2 == all[k].d2) ++e;
            if (consume(std::span<const GridCandidate>(all.data() + k, e - k), all[k].d2)) break;
            k = e;
        }
    } else if (searching) {
        const Point3 ft = to_frame(target);
        const double r2 = s.radius * s.radius;
        const std::int64_t cx = grid.axis_cell(ft[0], 0), cy = grid.axis_cell(ft[1], 1), cz = grid.axis_cell(ft[2], 2);
        CellSpans& spans = scratch.grid.spans;
        grid.cell_spans(ft, cx, cy, cz, r2, spans);

        // Octants of whole cells: only with finite radius (every candidate then has finite frame
        // coordinates, inside the grid's box) and margins far above the rounding of either route to a
        // sector coordinate, the raw one of the selection rules and the frame one of the cells.
        SectorSpans sec_spans;
        bool classify = s.octant && !s.sectors && capped && cell_sectors && spans.prune && grid.contained &&
                        std::isfinite(r2) && use_dense;
        const int n_coords = sector_frame.flat ? 2 : 3;
        constexpr int kMid = CellOffsetTable::kReach;
        if (classify) {
            double frame_scale = grid.cell + max_abs(ft);
            frame_scale = std::max({frame_scale, max_abs(grid.min), max_abs(grid.max)});
            // The rounding of either route grows with the frame's condition number; this keeps the
            // margin above it by a factor of some 10^5.
            sec_spans.margin = 1e-9 * (1 + sector_conditioning) *
                               (coord_scale + max_abs(target) + norm_inf(sector_map) * frame_scale);
            classify = std::isfinite(sec_spans.margin);
        }
        // Filled on first use: only once a sector is full does the octant of a cell matter.
        bool sectors_ready = false;
        auto prepare_sectors = [&] {
            sectors_ready = true;
            double reach[3] = {0, 0, 0};
            for (int a = 0; a < 3; ++a)
                for (int d = 0; d < CellSpans::kSide; ++d)
                    if (spans.gap2[a][d] <= r2)
                        reach[a] = std::max({reach[a], std::abs(spans.lo[a][d]), std::abs(spans.hi[a][d])});
            int owner[3];
            double margin[3];
            for (int k = 0; k < 3; ++k) {
                owner[k] = 0;
                for (int a = 1; a < 3; ++a)
                    if (std::abs(sector_map[k][a]) > std::abs(sector_map[k][owner[k]])) owner[k] = a;
                margin[k] = sec_spans.margin;
                for (int a = 0; a < 3; ++a)
                    if (a != owner[k]) margin[k] += std::abs(sector_map[k][a]) * reach[a];
            }
            const auto& side = sector_frame.flat ? kQuadrantSide : kOctantSide;
            for (int a = 0; a < 3; ++a)
                for (int d = 0; d < CellSpans::kSide; ++d) {
                    std::uint64_t m = ~std::uint64_t{0};
                    if (spans.gap2[a][d] <= r2)
                        for (int k = 0; k < n_coords; ++k) {
                            if (owner[k] != a) continue;
                            const double c = sector_map[k][a];
                            const double p = scaled(c, spans.lo[a][d]), q = scaled(c, spans.hi[a][d]);
                            const double lo = std::min(p, q), hi = std::max(p, q);
                            // NaN (an infinite margin) leaves both sides open.
                            m &= (lo > margin[k] ? 0 : side[k][0]) | (hi < -margin[k] ? 0 : side[k][1]);
                        }
                    sec_spans.mask[a][d] = m;
                }
        };

        // Sector coordinates of a point from its frame offset, where they are clear of the margin: the
        // point's octant without reading its raw coordinates.
        const double* cmap = &sector_map[0][0];
        // All coordinates at once, without a branch per coordinate.
        const bool flat_sectors = n_coords == 2;
        auto octant_from_frame = [&](double dx, double dy, double dz) -> std::uint32_t {
            const double m = sec_spans.margin;
            const double l0 = cmap[0] * dx + cmap[1] * dy + cmap[2] * dz;
            const double l1 = cmap[3] * dx + cmap[4] * dy + cmap[5] * dz;
            const double l2 = cmap[6] * dx + cmap[7] * dy + cmap[8] * dz;
            const bool clear = (int{std::abs(l0) > m} & int{std::abs(l1) > m} & (int{flat_sectors} | int{std::abs(l2) > m})) != 0;
            const std::uint32_t sec =
                flat_sectors ? 2u * (l0 > 0) + (l1 > 0) : 4u * (l0 > 0) + 2u * (l1 > 0) + (l2 > 0);
            return clear ? sec : kUnknownSector;
        };
        // Without rules that read what came before (holes, domains, drops) and with room for every
        // octant's cap, the selection is the `cap` nearest samples of each octant in (d2, index) order,
        // taken in that order. Each octant then keeps its nearest so far, sorted, and the walk passes over
        // a cell once every octant it may touch holds its cap of samples all nearer than the cell, and
        // stops once they all do nearer than the cells left.
        const bool per_octant = classify && !may_refuse && !track_holes && sector_cap <= kLargestOctantCap &&
                                sector_cap <= s.max_samples / n_sectors;
        if (per_octant) {
            prepare_sectors();
            auto& best = scratch.kept;  // one run of `sector_cap` per octant
            best.resize(static_cast<std::size_t>(n_sectors * sector_cap));
            std::array<double, 8> worst{};  // the farthest kept of each full octant
            std::uint64_t worst_changes = 0;
            auto before = [](double d2, std::uint32_t index, const GridCandidate& c) {
                return d2 < c.d2 || (d2 == c.d2 && index < c.index);
            };
            auto keep = [&](std::uint32_t sec, double d2, std::uint32_t index) {
                GridCandidate* run = best.data() + sec * sector_cap;
                std::uint64_t k = dense[sec];
                if (k == sector_cap) {
                    if (!before(d2, index, run[k - 1])) return;
                    --k;
                }
                for (; k > 0 && before(d2, index, run[k - 1]); --k) run[k] = run[k - 1];
                run[k] = {d2, index, sec};
                if (dense[sec] < sector_cap && ++dense[sec] == sector_cap) {
                    full_mask |= std::uint64_t{1} << sec;
                    ++full_sectors;
                }
                if (dense[sec] == sector_cap) {
                    worst[sec] = run[sector_cap - 1].d2;
                    ++worst_changes;
                }
            };
            auto visit_best = [&](std::int64_t cell, const CellOffsetTable::Offset* o) {
                std::uint32_t known = kUnknownSector;
                if (o) {
                    const std::uint64_t possible = sec_spans.mask[0][o->dx + kMid] &
                                                   sec_spans.mask[1][o->dy + kMid] & sec_spans.mask[2][o->dz + kMid];
                    if ((possible & (possible - 1)) == 0 && possible != 0)
                        known = static_cast<std::uint32_t>(std::countr_zero(possible));
                }
                auto take = [&](const GridEntry& e) {
                    const double dx = e.x - ft[0], dy = e.y - ft[1], dz = e.z - ft[2];
                    const double d2 = dx * dx + dy * dy + dz * dz;
                    if (!(d2 <= r2)) return;
                    std::uint32_t sec = known;
                    if (sec == kUnknownSector) sec = octant_from_frame(dx, dy, dz);
                    if (sec == kUnknownSector)
                        sec = static_cast<std::uint32_t>(sector_frame.sector_of(coords[e.index], target));
                    keep(sec, d2, e.index);
                };
                for (std::uint32_t k = grid.starts[cell], end = grid.starts[cell + 1]; k < end; ++k)
                    take(grid.points[k]);
                if (grid.holds_extra(cell))
                    for (const GridEntry& e : grid.extra[cell]) take(e);
            };
            // A layer's octants are those whose side on each sector coordinate it allows (a mask of the
            // form S0 x S1 x S2), and so are a cell's, the sides it allows being those all three of its
            // layers allow. Each layer's sides are packed two bits per coordinate (bit 0: below, bit
            // 1: above), so that a cell's are the AND of its layers'. For the cells of a shell, the
            // farthest kept sample of their octants then comes from a table of those 64 codes,
            // without a branch per cell: +inf when one of them is not full yet, -inf when the cell
            // touches none.
            const auto& side = sector_frame.flat ? kQuadrantSide : kOctantSide;
            // Layers out of reach touch nothing (their cells are out of reach too).
            std::array<std::array<std::uint8_t, CellSpans::kSide>, 3> sides;
            const unsigned third = n_coords == 2 ? 3u << 4 : 0u;
            for (int a = 0; a < 3; ++a)
                for (int d = 0; d < CellSpans::kSide; ++d) {
                    const std::uint64_t m = sec_spans.mask[a][d];
                    unsigned code = ((m & side[0][0]) != 0) | ((m & side[0][1]) != 0) << 1 |
                                    ((m & side[1][0]) != 0) << 2 | ((m & side[1][1]) != 0) << 3;
                    code |= n_coords == 2 ? third : ((m & side[2][0]) != 0) << 4 | ((m & side[2][1]) != 0) << 5;
                    sides[a][d] = spans.gap2[a][d] <= r2 ? static_cast<std::uint8_t>(code) : std::uint8_t{0};
                }
            std::array<double, 64> farthest;
            farthest.fill(-std::numeric_limits<double>::infinity());
            std::uint64_t farthest_at = ~std::uint64_t{0};
            auto fill_farthest = [&] {
                farthest_at = worst_changes;
                // Quadrants stand for both octants of their side of the third coordinate.
                double w[8];
                for (int o = 0; o < 8; ++o) {
                    const int sec = n_coords == 2 ? o >> 1 : o;
                    w[o] = (full_mask >> sec) & 1 ? worst[sec] : std::numeric_limits<double>::infinity();
                }
                // The largest over the allowed sides, one coordinate at a time (index 1: below, 2: above,
                // 3: both).
                double t2[4][4], t1[2][4][4];
                for (int q = 0; q < 4; ++q) {
                    t2[q][1] = w[2 * q];
                    t2[q][2] = w[2 * q + 1];
                    t2[q][3] = std::max(w[2 * q], w[2 * q + 1]);
                }
                for (int b0 = 0; b0 < 2; ++b0)
                    for (int c2 = 1; c2 < 4; ++c2) {
                        t1[b0][1][c2] = t2[2 * b0][c2];
                        t1[b0][2][c2] = t2[2 * b0 + 1][c2];
                        t1[b0][3][c2] = std::max(t2[2 * b0][c2], t2[2 * b0 + 1][c2]);
                    }
                for (int c1 = 1; c1 < 4; ++c1)
                    for (int c2 = 1; c2 < 4; ++c2) {
                        const int rest = c1 << 2 | c2 << 4;
                        farthest[1 | rest] = t1[0][c1][c2];
                        farthest[2 | rest] = t1[1][c1][c2];
                        farthest[3 | rest] = std::max(t1[0][c1][c2], t1[1][c1][c2]);
                    }
            };
            // A cell's index as the sum of its three layers' parts, each read from the middle of its
            // table by the signed offset, without a multiplication per cell.
            std::array<std::array<std::int64_t, CellSpans::kSide>, 3> layer_cell;
            for (int d = -kMid; d <= kMid; ++d) {
                layer_cell[0][d + kMid] = cx + d;
                layer_cell[1][d + kMid] = (cy + d) * grid.nx;
                layer_cell[2][d + kMid] = (cz + d) * grid.ny * grid.nx;
            }
            const double* gap_x = spans.gap2[0].data() + kMid;
            const double* gap_y = spans.gap2[1].data() + kMid;
            const double* gap_z = spans.gap2[2].data() + kMid;
            const std::uint8_t* side_x = sides[0].data() + kMid;
            const std::uint8_t* side_y = sides[1].data() + kMid;
            const std::uint8_t* side_z = sides[2].data() + kMid;
            const std::int64_t* cell_x = layer_cell[0].data() + kMid;
            const std::int64_t* cell_y = layer_cell[1].data() + kMid;
            const std::int64_t* cell_z = layer_cell[2].data() + kMid;
            auto& live = scratch.grid.cells;
            auto scan_best = [&](const CellOffsetTable::Offset* first, const CellOffsetTable::Offset* last) {
                const auto shell_size = static_cast<std::size_t>(last - first);
                if (live.size() < shell_size) live.resize(shell_size);
                if (farthest_at != worst_changes) {
                    fill_farthest();
                    // One test for both bounds: a gap within the radius and within its octants' farthest.
                    for (double& f : farthest) f = std::min(f, r2);
                }
                std::size_t n = 0;
                for (const CellOffsetTable::Offset* p = first; p != last; ++p) {
                    const auto& o = *p;
                    const double gap = gap_x[o.dx] + gap_y[o.dy] + gap_z[o.dz];
                    const unsigned code = side_x[o.dx] & side_y[o.dy] & side_z[o.dz];
                    const bool wanted = gap <= farthest[code];
                    // Cells out of the grid are never read: the first cell stands in for them, chosen
                    // through a mask, which the compiler keeps free of a branch.
                    const std::int64_t c =
                        (cell_x[o.dx] + cell_y[o.dy] + cell_z[o.dz]) & -static_cast<std::int64_t>(wanted);
                    const bool filled = grid.holds_points(c);
                    live[n] = {c, p};
                    n += wanted & filled;
                }
                for (std::size_t k = 0; k < n; ++k) visit_best(live[k].first, live[k].second);
            };
            auto release_best = [&](double bound) {
                if (full_sectors < n_sectors) return false;
                for (std::uint64_t sec = 0; sec < n_sectors; ++sec)
                    if (!(worst[sec] < bound)) return false;
                return true;
            };
            grid.walk_cells(r2, cx, cy, cz, spans, release_best, visit_best, scan_best);
            // The octants' runs, each sorted, merged pairwise into one (d2, index) order.
            auto* from = &scratch.dedup;
            auto* to = &scratch.grid.tagged_group;
            from->clear();
            std::array<std::size_t, 9> ends{};
            std::size_t runs = 0;
            for (std::uint64_t sec = 0; sec < n_sectors; ++sec) {
                if (dense[sec] == 0) continue;
                from->insert(from->end(), best.begin() + static_cast<std::ptrdiff_t>(sec * sector_cap),
                             best.begin() + static_cast<std::ptrdiff_t>(sec * sector_cap + dense[sec]));
                ends[++runs] = from->size();
            }
            while (runs > 1) {
                to->resize(from->size());
                std::size_t merged = 0;
                for (std::size_t r = 0; r < runs; r += 2) {
                    const std::size_t last = std::min(r + 2, runs);
                    merge_runs(from->data() + ends[r], from->data() + ends[r + 1], from->data() + ends[last],
                               to->data() + ends[r]);
                    ends[++merged] = ends[last];
                }
                runs = merged;
                std::swap(from, to);
            }
            for (const GridCandidate& c : *from) out.push_back(c.index);
        } else {
            auto& group = scratch.grid.tagged_group;
            group.clear();
            double last = std::numeric_limits<double>::quiet_NaN();
            bool stopped = false;

            // Visited candidates wait in buckets of q = d2 / (g² · 0.999999999), one per unit of q (the
            // last takes everything beyond), so that every bound of the walk, some whole number of those
            // units, splits at most the two buckets next to it. A release sorts each bucket below its bound
            // on its own and hands it on; buckets straddling the bound give up only their entries below
            // it. As q rises with d2, the buckets in turn are in (d2, index) order.
            const double inv_unit = 1.0 / (grid.cell * grid.cell * 0.999999999);
            const double top = r2 * inv_unit;
            const std::size_t n_buckets = top < 1000.0 ? static_cast<std::size_t>(top) + 2 : 1002;
            const std::size_t last_bucket = n_buckets - 1;
            auto& buckets = scratch.grid.buckets;
            if (buckets.size() < n_buckets) buckets.resize(n_buckets);
            std::size_t drained = 0;     // buckets below this one are empty for good (wholly below a bound)
            std::size_t used = 0;        // one past the highest bucket filled
            std::size_t n_pending = 0;
            // The walk can only stop once this many samples are accepted: the selection is full, or every
            // sector is at its cap. Until then a release may as well wait for the next bound, which
            // releases the same candidates in the same order together with more.
            std::uint64_t need = s.max_samples;
            if (capped && sector_cap <= need / n_sectors) need = std::min(need, sector_cap * n_sectors);
            auto hand_on = [&](std::vector<GridCandidate>& list, std::size_t count) {
                if (full_sectors > 0) {
                    // Entries of sectors filled meanwhile would only be rejected.
                    const auto end = std::remove_if(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count),
                                                    [&](const GridCandidate& e) {
                                                        return e.tag != kUnknownSector && sector_full(e.tag);
                                                    });
                    count = static_cast<std::size_t>(end - list.begin());
                }
                std::sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count),
                          [](const GridCandidate& a, const GridCandidate& b) {
                              return a.d2 < b.d2 || (a.d2 == b.d2 && a.index < b.index);
                          });
                for (std::size_t k = 0; k < count; ++k) {
                    const GridCandidate& e = list[k];
                    if (full_sectors > 0 && e.tag != kUnknownSector && sector_full(e.tag)) continue;
                    if (!(e.d2 == last)) {
                        if (!group.empty()) {
                            if (consume(group, last)) return true;
                            group.clear();
                        }
                        last = e.d2;
                    }
                    group.push_back(e);
                }
                return false;
            };
            auto release = [&](double bound) {
                // The final release (bound +inf) takes everything, infinite distances included.
                const bool all = bound == std::numeric_limits<double>::infinity();
                if (!all && out.size() + n_pending < need) return false;
                const double kb = bound * inv_unit;
                for (std::size_t v = drained; v < used; ++v) {
                    auto& list = buckets[v];
                    const double lo = static_cast<double>(v);
                    if (!all && v != last_bucket && (lo + 1.0) * (1 + 1e-9) < kb * (1 - 1e-9)) {
                        // Wholly below the bound.
                        n_pending -= list.size();
                        if (hand_on(list, list.size())) return stopped = true;
                        list.clear();
                        if (v == drained) ++drained;
                        continue;
                    }
                    if (!all && lo * (1 - 1e-9) > kb * (1 + 1e-9)) break;  // wholly above, as all beyond
                    std::size_t taken = list.size();
                    if (!all) taken = static_cast<std::size_t>(
                        std::partition(list.begin(), list.end(),
                                       [&](const GridCandidate& e) { return e.d2 < bound; }) -
                        list.begin());
                    n_pending -= taken;
                    if (hand_on(list, taken)) return stopped = true;
                    // A bucket across the bound may still receive entries above it from later cells.
                    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(taken));
                }
                return false;
            };
            auto visit = [&](std::int64_t cell, const CellOffsetTable::Offset* o) __attribute__((always_inline)) {
                std::uint32_t known = kUnknownSector;
                if (classify && o && full_sectors > 0) {
                    if (!sectors_ready) prepare_sectors();
                    const std::uint64_t possible = sec_spans.mask[0][o->dx + kMid] & sec_spans.mask[1][o->dy + kMid] &
                                                   sec_spans.mask[2][o->dz + kMid];
                    if ((possible & ~full_mask) == 0) return;
                    if ((possible & (possible - 1)) == 0)
                        known = static_cast<std::uint32_t>(std::countr_zero(possible));
                }
                auto take = [&](const GridEntry& e) __attribute__((always_inline)) {
                    const double dx = e.x - ft[0], dy = e.y - ft[1], dz = e.z - ft[2];
                    const double d2 = dx * dx + dy * dy + dz * dz;
                    if (!(d2 <= r2)) return;
                    std::uint32_t sec = known;
                    // The octant from the frame offset at hand where it is clear; from the raw coordinates
                    // (a further memory access) only when a full sector makes it needed now.
                    if (sec == kUnknownSector && classify) sec = octant_from_frame(dx, dy, dz);
                    if (sec == kUnknownSector && full_sectors > 0)
                        sec = static_cast<std::uint32_t>(sector_frame.sector_of(coords[e.index], target));
                    if (sec != kUnknownSector && full_sectors > 0 && sector_full(sec)) return;
                    const double q = d2 * inv_unit;
                    const std::size_t v =
                        q < static_cast<double>(last_bucket) ? static_cast<std::size_t>(q) : last_bucket;
                    buckets[v].push_back({d2, e.index, sec});
                    used = std::max(used, v + 1);
                    ++n_pending;
                };
                for (std::uint32_t k = grid.starts[cell], end = grid.starts[cell + 1]; k < end; ++k)
                    take(grid.points[k]);
                if (grid.holds_extra(cell))
                    for (const GridEntry& e : grid.extra[cell]) take(e);
            };
            // A shell's cells are sifted first in one pass without branches (out of reach, in full octants
            // only, empty), so that the cells visited are mostly those holding points that count: in
            // sparse data most cells are empty, and the tests would otherwise be guessed at one by one.
            auto& live = scratch.grid.cells;
            auto scan = [&](const CellOffsetTable::Offset* first, const CellOffsetTable::Offset* last) {
                const bool masking = classify && full_sectors > 0;
                if (masking && !sectors_ready) prepare_sectors();
                const std::uint64_t open = masking ? ~full_mask : ~std::uint64_t{0};
                const auto shell_size = static_cast<std::size_t>(last - first);
                if (live.size() < shell_size) live.resize(shell_size);
                std::size_t n = 0;
                for (const CellOffsetTable::Offset* p = first; p != last; ++p) {
                    const auto& o = *p;
                    const double gap =
                        spans.gap2[0][o.dx + kMid] + spans.gap2[1][o.dy + kMid] + spans.gap2[2][o.dz + kMid];
                    const std::uint64_t possible = masking ? sec_spans.mask[0][o.dx + kMid] &
                                                                 sec_spans.mask[1][o.dy + kMid] &
                                                                 sec_spans.mask[2][o.dz + kMid]
                                                           : ~std::uint64_t{0};
                    const bool wanted = (gap <= r2) & ((possible & open) != 0);
                    // Cells out of the grid are never read: the first cell stands in for them.
                    const std::int64_t c = wanted ? grid.linear(cx + o.dx, cy + o.dy, cz + o.dz) : 0;
                    const bool filled = grid.holds_points(c);
                    live[n] = {c, p};
                    n += wanted & filled;
                }
                for (std::size_t k = 0; k < n; ++k) visit(live[k].first, live[k].second);
            };
            if (spans.prune)
                grid.walk_cells(r2, cx, cy, cz, spans, release, visit, scan);
            else
                grid.walk_cells(r2, cx, cy, cz, spans, release, visit);
            for (std::size_t v = 0; v < used; ++v) buckets[v].clear();
            if (!stopped && !group.empty()) consume(group, last);
        }
    }
    if (use_dense && sectored)
        for (std::uint64_t sec = 0; sec < n_sectors; ++sec)
            if (dense[sec] > 0) sector_counts.push_back({sec, dense[sec]});

    return acceptance_failure(out.size(), sector_counts, hole_counts.size() + no_hole_count, sector_frame);
}

std::uint64_t SearchIndex::sector_cap() const {
    const Search& s = search;
    if (s.sectors) return s.sectors->max_per_sector;
    if (s.octant) {
        const std::uint64_t n_sectors = sector_frame.sector_count(true);
        return s.max_per_octant ? *s.max_per_octant : s.max_samples / n_sectors + (s.max_samples % n_sectors != 0);
    }
    return std::numeric_limits<std::uint64_t>::max();
}

std::optional<EstimationError> SearchIndex::acceptance_failure(
    std::uint64_t n, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sector_counts,
    std::uint64_t n_holes, const SectorFrame& frame) const {
    const Search& s = search;
    const bool sectored = s.octant || s.sectors.has_value();
    if (n < s.min_samples)
        return EstimationError::search_failed("found " + num(n) + " samples, need at least " +
                                              num(s.min_samples));
    if (s.min_sectors) {
        std::uint64_t used = 0;
        for (const auto& c : sector_counts) used += c.second > 0;
        if (used < *s.min_sectors)
            return EstimationError::search_failed("samples in " + num(used) + " sectors, need at least " +
                                                  num(*s.min_sectors));
    }
    if (s.max_empty_sectors && sectored) {
        const std::uint64_t run = longest_empty_run(sector_counts, frame, s.octant);
        if (run > *s.max_empty_sectors)
            return EstimationError::search_failed(num(run) + " consecutive empty sectors, at most " +
                                                  num(*s.max_empty_sectors));
    }
    if (s.min_holes) {
        if (n_holes < *s.min_holes)
            return EstimationError::search_failed("samples from " + num(n_holes) + " holes, need at least " +
                                                  num(*s.min_holes));
    }
    return std::nullopt;
}

bool SearchIndex::every_sample_into(const Point3& target, std::optional<std::uint32_t> domain,
                                    SearchScratch& scratch) const {
    const Search& s = search;
    // Domains, drops, hole rules and sectors decide sample by sample in distance order.
    const bool plain = !domain && !s.octant && !s.sectors && !s.max_per_hole && !s.min_holes && !s.min_sectors &&
                       !(s.high_grade && s.high_grade->mode == HighGradeMode::Drop);
    if (!plain || coords.empty() || s.max_samples < frame_coords.size() || !all_finite(target) ||
        !holds_whole_box(grid, to_frame(target), s.radius * s.radius))
        return false;
    auto& out = scratch.out;
    const std::size_t n = frame_coords.size();
    out.resize(n);
    // A sample with a non-finite coordinate is out of reach of every target.
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[k] = static_cast<std::uint32_t>(i);
        k += all_finite(frame_coords[i]);
    }
    out.resize(k);
    return k >= s.min_samples;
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
                                        SampleRecords& out) const {
    out.clear();
    const auto& hg = search.high_grade;
    if (!hg || hg->mode != HighGradeMode::Clamp) {
        // No value is capped: a plain gather.
        out.resize(selected.size());
        for (std::size_t k = 0; k < selected.size(); ++k) out[k] = samples[selected[k]];
        return;
    }
    for (std::uint32_t i : selected) {
        SampleRecord r = samples[i];
        const auto [restricted, threshold] = high_grade_cap(target, local, i);
        if (restricted) r.value = threshold;
        out.push_back(r);
    }
}

SampleRecords SearchIndex::neighbor_records(const Point3& target, const Anisotropy* local,
                                            std::span<const std::uint32_t> selected,
                                            std::span<const SampleRecord> samples) const {
    SampleRecords out;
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
