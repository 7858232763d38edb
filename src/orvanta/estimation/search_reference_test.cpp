// The neighbour search against a plain reference: every sample's squared frame distance, sorted by
// (d2, index), cut into groups of equal d2 and run through the selection rules one by one, with no
// grid, no pruning and no early stop. Random data sets, targets and rule combinations must give the
// same neighbours in the same order, or the same failure message.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <variant>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "orvanta/estimation/search.hpp"

namespace orvanta::estimation {
namespace {

using Outcome = std::variant<std::vector<std::uint32_t>, std::string>;

// Tells whether sample `i`, at search distance `d` from the target, may be used at all. It looks
// at the high-grade and domain rules only; limits that depend on earlier picks belong to `offer`.
bool admitted(const SearchIndex& idx, const Point3& t, std::optional<std::uint32_t> dom, std::uint32_t i, double d) {
    const Search& s = idx.search;
    if (s.high_grade && s.high_grade->mode == HighGradeMode::Drop && idx.values[i] > s.high_grade->threshold) {
        // The drop radius is measured with the high-grade anisotropy if there is one, else with
        // the search distance. A value equal to the threshold, or a distance equal to the radius,
        // still passes.
        const double dh = s.high_grade->anisotropy ? s.high_grade->anisotropy->scaled_distance(t, idx.coords[i]) : d;
        if (dh > s.high_grade->radius) return false;
    }
    // The domain rule needs both domains: a target or a sample without one passes.
    if (dom && idx.domains[i] && *dom != *idx.domains[i]) {
        double soft = 0;
        if (s.soft && s.soft->distance) {
            soft = *s.soft->distance;
        } else if (s.soft) {
            // The first matching pair decides, and pairs have a direction: {0, 1, 5} lets a target
            // of domain 0 use samples of domain 1 nearer than 5, but not the reverse.
            for (const SoftPair& p : s.soft->pairs)
                if (p.target == *dom && p.sample == *idx.domains[i]) {
                    soft = p.distance;
                    break;
                }
        }
        // Strictly below, so the default of 0 shuts out every sample of another domain, even one
        // at the target itself.
        if (!(d < soft)) return false;
    }
    return true;
}

// Length of the longest run of sectors without an entry in `count`, going round the ring. With
// ring {3, 1, 0, 2} and only sector 1 occupied, the start at 0 passes 0, 2 and, wrapped round, 3,
// which gives 3. The `run < n` test ends the count on a wholly empty ring.
std::uint64_t longest_run(const std::vector<std::uint64_t>& ring, const std::map<std::uint64_t, std::uint64_t>& count) {
    const std::size_t n = ring.size();
    std::uint64_t best = 0;
    for (std::size_t start = 0; start < n; ++start) {
        std::uint64_t run = 0;
        while (run < n && count.count(ring[(start + run) % n]) == 0) ++run;
        best = std::max(best, run);
    }
    return best;
}

// Gives the list of sample indices in the order they were picked, or the text of the first
// acceptance rule that fails. Speed is of no concern: each query measures every sample, so nothing
// here depends on the grid under test.
Outcome search_reference_reference(const SearchIndex& idx, const Point3& t, std::optional<std::uint32_t> dom,
                                   std::optional<std::uint32_t> exclude) {
    const Search& s = idx.search;
    const SectorFrame& sf = idx.sector_frame;
    const bool sectored = s.octant || s.sectors.has_value();
    const std::uint64_t n_sec = sf.sector_count(s.octant);
    std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
    // Plane sectors take precedence over octants. An octant cap left open is the room divided by
    // the sectors, rounded up: 24 samples over 8 octants give 3, and 25 give (25 + 7) / 8 = 4.
    if (s.sectors)
        cap = s.sectors->max_per_sector;
    else if (s.octant)
        cap = s.max_per_octant ? *s.max_per_octant : (s.max_samples + n_sec - 1) / n_sec;
    std::vector<std::uint32_t> out;
    std::map<std::uint32_t, std::uint64_t> per_hole;
    std::uint64_t no_hole = 0;
    std::map<std::uint64_t, std::uint64_t> per_sector;

    // Takes a sample if the hole and sector limits allow it. True means that the selection is full
    // and the walk must end; false covers both a rejected sample and one taken with room left.
    auto offer = [&](std::uint32_t i) {
        if (out.size() >= s.max_samples) return true;
        const auto& h = idx.holes[i];
        // Checked before the sector is counted, so a sample refused for its hole leaves its
        // sector's count alone.
        if (h && s.max_per_hole && (per_hole.count(*h) ? per_hole[*h] : 0) >= *s.max_per_hole) return false;
        if (sectored) {
            const std::uint64_t sec = sf.sector_of(idx.coords[i], t);
            if (per_sector.count(sec) && per_sector[sec] >= cap) return false;
            ++per_sector[sec];
        }
        if (h)
            ++per_hole[*h];
        else
            ++no_hole;
        out.push_back(i);
        return out.size() == s.max_samples;
    };

    if (idx.size() > 0 && s.max_samples > 0 && all_finite(t)) {
        const Point3 o = idx.origin.value_or(Point3{0, 0, 0});
        // The target must go through the same origin and frame as `frame_coords`, or the distances
        // would mix two systems.
        const Point3 ft = mat_vec(idx.frame, sub(t, o));
        std::vector<std::pair<double, std::uint32_t>> all;
        for (std::uint32_t i = 0; i < idx.size(); ++i) {
            const Point3& f = idx.frame_coords[i];
            const double dx = f[0] - ft[0], dy = f[1] - ft[1], dz = f[2] - ft[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            // A NaN distance fails this comparison, so samples with NaN coordinates never enter
            // the list. A sample exactly at the radius does.
            if (d2 <= s.radius * s.radius) all.push_back({d2, i});
        }
        // Pairs sort by squared distance, then by index, which is the order the search promises
        // for ties.
        std::sort(all.begin(), all.end());
        bool full = false;
        for (std::size_t a = 0; a < all.size() && !full;) {
            std::size_t b = a;
            while (b < all.size() && all[b].first == all[a].first) ++b;
            // Groups are cut on the exact squared distance, while the admission rules take the
            // distance itself, hence the root.
            const double d = std::sqrt(all[a].first);
            std::vector<std::uint32_t> kept;
            for (std::size_t k = a; k < b; ++k)
                if (admitted(idx, t, dom, all[k].second, d)) kept.push_back(all[k].second);
            std::vector<std::uint32_t> cand;
            // Merging runs inside one group and after admission, so a sample refused by its domain
            // or grade cannot hold a location against an admitted one.
            if (dom) {
                std::vector<std::pair<Point3, std::size_t>> seen;
                for (std::uint32_t i : kept) {
                    // The excluded sample is not removed here. It only stays out of the merge: it
                    // neither takes a location nor gives way to another sample there.
                    if (exclude && i == *exclude) {
                        cand.push_back(i);
                        continue;
                    }
                    const Point3& p = idx.coords[i];
                    // Compared by value, so -0.0 and 0.0 are the same location.
                    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) {
                        return e.first[0] == p[0] && e.first[1] == p[1] && e.first[2] == p[2];
                    });
                    if (it == seen.end()) {
                        seen.push_back({p, cand.size()});
                        cand.push_back(i);
                    } else if (idx.domains[cand[it->second]] != dom && idx.domains[i] == dom) {
                        // Replaced in place, so the newcomer is offered at the first sample's
                        // turn. If samples 4 (domain 1) and 9 (domain 2) share a spot and the
                        // target has domain 2, 9 is offered where 4 stood.
                        cand[it->second] = i;
                    }
                }
            } else {
                cand = kept;
            }
            // The limits see the candidates only now, after merging, so a replaced sample uses up
            // no hole or sector room.
            for (std::uint32_t i : cand)
                if (offer(i)) {
                    full = true;
                    break;
                }
            a = b;
        }
    }
    // `longest_run` tests for the presence of a key, so only sectors with a positive count may be
    // in this map.
    std::map<std::uint64_t, std::uint64_t> occupied;
    for (const auto& [sec, c] : per_sector)
        if (c > 0) occupied[sec] = c;
    auto num = [](std::uint64_t v) { return std::to_string(v); };
    // The messages are compared word for word with those of the search, and only the first broken
    // rule is reported. Both the wording and the order of these checks must therefore match:
    // samples, sectors, empty run, holes.
    if (out.size() < s.min_samples)
        return "found " + num(out.size()) + " samples, need at least " + num(s.min_samples);
    if (s.min_sectors && occupied.size() < *s.min_sectors)
        return "samples in " + num(occupied.size()) + " sectors, need at least " + num(*s.min_sectors);
    if (s.max_empty_sectors && sectored) {
        // Each ring lists sectors in the order they are met going round. Plane sectors form one
        // ring in numeric order.
        std::vector<std::vector<std::uint64_t>> rings;
        if (s.sectors) {
            rings.emplace_back();
            for (std::uint64_t k = 0; k < sf.count; ++k) rings.back().push_back(k);
        } else if (sf.flat) {
            // Neighbours in the octant rings differ in a single bit, the last and first included:
            // 3, 1, 0, 2 is 11, 01, 00, 10.
            rings = {{3, 1, 0, 2}};
        } else {
            // Two rings of four, counted apart, so a run never passes from one to the other and is
            // at most 4.
            rings = {{7, 3, 1, 5}, {6, 2, 0, 4}};
        }
        std::uint64_t run = 0;
        for (const auto& r : rings) run = std::max(run, longest_run(r, occupied));
        if (run > *s.max_empty_sectors)
            return num(run) + " consecutive empty sectors, at most " + num(*s.max_empty_sectors);
    }
    // Samples without a hole count as one hole each: 2 named holes and 3 such samples make 5.
    if (s.min_holes && per_hole.size() + no_hole < *s.min_holes)
        return "samples from " + num(per_hole.size() + no_hole) + " holes, need at least " + num(*s.min_holes);
    return out;
}

// Runs the search through both entry points. The one returning a list must agree with the one
// filling the scratch, and the caller's scratch is passed on as it is, so anything left over from
// an earlier query would show up as a difference.
Outcome actual(const SearchIndex& idx, const Point3& t, std::optional<std::uint32_t> dom,
               std::optional<std::uint32_t> exclude, SearchScratch& scratch) {
    if (auto e = idx.find_neighbors_into(t, dom, exclude, scratch)) return e->message();
    auto copy = idx.find_neighbors(t, dom, exclude);
    EXPECT_TRUE(copy.has_value());
    if (copy) {
        EXPECT_EQ(*copy, scratch.out);
    }
    return scratch.out;
}

// Samples of one random scene: drill-hole strings, integer lattices (exact ties and samples on the
// sector planes), co-located repeats and a few non-finite coordinates.
SampleRecords scene(std::mt19937_64& rng, bool flat, double size) {
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> pick(0, 9);
    SampleRecords s;
    // Between 20 and 619 samples. A string is added whole, so a scene can pass `n` by up to 27
    // before the repeats are added.
    const int n = 20 + static_cast<int>(u(rng) * 600);
    const bool lattice = pick(rng) < 4;
    std::uint32_t hole = 0;
    while (static_cast<int>(s.size()) < n) {
        if (lattice) {
            SampleRecord r;
            r.x = std::floor(u(rng) * 11) - 5;
            r.y = std::floor(u(rng) * 11) - 5;
            r.z = flat ? 0.0 : std::floor(u(rng) * 7) - 3;
            // Whole steps from -5 to 5 become multiples of a tenth of the size: with size 100,
            // coordinates run from -50 to 50 in steps of 10. Samples can share a site by chance.
            r.x *= size / 10, r.y *= size / 10, r.z *= size / 10;
            r.hole = pick(rng) < 8 ? std::optional<std::uint32_t>(pick(rng)) : std::nullopt;
            r.domain = pick(rng) < 8 ? std::optional<std::uint32_t>(pick(rng) % 3) : std::nullopt;
            r.value = u(rng) * 10;
            s.push_back(r);
            continue;
        }
        const double x0 = (u(rng) - 0.5) * size, y0 = (u(rng) - 0.5) * size, z0 = (u(rng) - 0.5) * size;
        // The string drops by a twentieth of the size per sample, 5 units for size 100, and drifts
        // sideways by at most half of that along each axis.
        const double dx = u(rng) - 0.5, dy = u(rng) - 0.5, dz = -1;
        const int len = 1 + pick(rng) * 3;
        for (int k = 0; k < len; ++k) {
            SampleRecord r;
            r.x = x0 + k * dx * size / 20;
            r.y = y0 + k * dy * size / 20;
            // Flat strings lie at 1.5 and flat lattices at 0, so the common plane is not always at
            // zero.
            r.z = flat ? 1.5 : z0 + k * dz * size / 20;
            r.hole = pick(rng) < 9 ? std::optional<std::uint32_t>(hole) : std::nullopt;
            r.domain = pick(rng) < 8 ? std::optional<std::uint32_t>(pick(rng) % 3) : std::nullopt;
            r.value = u(rng) * 10;
            s.push_back(r);
        }
        ++hole;
    }
    // Co-located repeats with other holes, domains and values.
    const std::size_t base = s.size();
    // `base` is fixed before the loop, so repeats are drawn from the original samples and not from
    // other repeats.
    for (std::size_t k = 0; k < base / 10; ++k) {
        SampleRecord r = s[static_cast<std::size_t>(u(rng) * static_cast<double>(base))];
        r.domain = pick(rng) < 5 ? std::optional<std::uint32_t>(pick(rng) % 3) : std::nullopt;
        // String holes are numbered below 619 and lattice holes below 10, so these numbers clash
        // with neither.
        r.hole = std::uint32_t(1000 + k);
        if (pick(rng) == 0 && r.x == 0) r.x = -0.0;
        s.push_back(r);
    }
    if (pick(rng) < 3) s[static_cast<std::size_t>(u(rng) * static_cast<double>(s.size()))].y = std::nan("");
    // After shuffling, the index order says nothing about strings or repeats, so ties by index are
    // tested on mixed data.
    std::shuffle(s.begin(), s.end(), rng);
    return s;
}

// Draws a search with each rule switched on independently in some share of the scenes, so that
// rules meet in many combinations. About half use octants, a fifth plane sectors and the rest
// neither.
Search random_search(std::mt19937_64& rng, double size) {
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> pick(0, 9);
    Search s;
    s.max_samples = 1 + static_cast<std::uint64_t>(u(rng) * 40);
    // More than any scene holds (at most 710 samples), so the selection never fills up.
    if (pick(rng) == 0) s.max_samples = 1000;
    // From 1 to the smaller of 6 and `max_samples`, so the minimum never exceeds the room.
    s.min_samples = 1 + static_cast<std::uint64_t>(u(rng) * static_cast<double>(std::min<std::uint64_t>(s.max_samples, 6)));
    const int mode = pick(rng);
    if (mode < 5) {
        s.octant = true;
        if (pick(rng) < 4) s.max_per_octant = 1 + pick(rng) % 4;
    } else if (mode < 7) {
        s.sectors = PlaneSectors{static_cast<std::uint64_t>(2 + pick(rng)), static_cast<std::uint64_t>(1 + pick(rng) % 4)};
        // Now and then more sectors than the dense counters hold.
        if (pick(rng) == 0) s.sectors->count = 70;
    }
    const bool sectored = s.octant || s.sectors;
    if (sectored && pick(rng) < 3) s.min_sectors = 1 + pick(rng) % 3;
    if (sectored && pick(rng) < 3) s.max_empty_sectors = pick(rng) % 3;
    // May be 0, which refuses every sample that has a hole and leaves only those without.
    if (pick(rng) < 4) s.max_per_hole = pick(rng) % 4;
    if (pick(rng) < 2) s.min_holes = 1 + pick(rng) % 3;
    if (pick(rng) < 6) {
        const double angles[] = {0, 90, 30, 137.5, 211};
        // A last ratio of 0.002 makes the frame extremely uneven, now and then.
        s.anisotropy = Anisotropy::make(angles[pick(rng) % 5], pick(rng) < 5 ? 0 : angles[pick(rng) % 5] / 4,
                                        pick(rng) < 5 ? 0 : angles[pick(rng) % 5], 1, 0.2 + u(rng) * 0.8,
                                        pick(rng) == 0 ? 0.002 : 0.05 + u(rng) * 0.5);
    }
    // Radii from a few cells to far beyond the offset table (ring phase), in frame units.
    const double r[] = {0.05, 0.15, 0.3, 0.6, 1.5, 1e6};
    s.radius = r[pick(rng) % 6] * size;
    if (pick(rng) < 3) {
        HighGrade hg;
        // Values are spread over 0 to 10, so about four samples in ten lie above the threshold.
        hg.threshold = 6;
        hg.radius = s.radius * (0.2 + 0.5 * u(rng));
        hg.mode = pick(rng) < 7 ? HighGradeMode::Drop : HighGradeMode::Clamp;
        if (pick(rng) < 4) hg.anisotropy = Anisotropy::make(45, 0, 0, size / 4, size / 8, size / 10);
        s.high_grade = hg;
    }
    // Three draws in ten give one soft distance for all domains, three give a list of directed
    // pairs, and the rest leave the domain boundaries hard.
    const int soft = pick(rng);
    if (soft < 3) s.soft = Soft{s.radius * u(rng), {}};
    if (soft >= 3 && soft < 6) s.soft = Soft{std::nullopt, {{0, 1, s.radius * u(rng)}, {2, 0, s.radius * u(rng)}}};
    // The reference never reads the calibration, so a match also shows that it leaves the
    // selection alone.
    if (pick(rng) < 2) s.calibration = Calibration{Calibration::Kind::Slope, 0.9};
    return s;
}

// Counts what the scenes produced. A comparison of nothing but empty or failing results would pass
// while testing little, so the tests set lower limits on these numbers.
struct Tally {
    int lists = 0, long_lists = 0, failures = 0;
};

// Narrows the random rules to a case that mixed scenes would seldom reach.
enum class Focus {
    Any,
    // A search that reaches every sample and has room for all of them (a unique neighbourhood).
    Whole,
    // Octants with room for every octant's cap and no rule that reads what came before (holes,
    // domains, drops): each octant's nearest, found octant by octant.
    NearestPerOctant,
};

// Builds one scene, search and index from the seed and compares 60 queries with the reference. A
// mismatch ends this function only, so the calling loop goes on with the next seed.
void compare_scene(std::uint64_t seed, Tally& tally, Focus focus = Focus::Any) {
    // Scene, rules and targets all draw from this one generator. An added or removed draw shifts
    // everything after it and changes the scenes behind the tally limits.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> pick(0, 9);
    const double size = pick(rng) < 5 ? 100.0 : 3.0;
    const bool flat = pick(rng) < 2;
    SampleRecords samples = scene(rng, flat, size);
    // Map-grid coordinates: large values, whose rounding the octant margins must absorb.
    const Point3 shift = pick(rng) < 3 ? Point3{512345.25, 7123456.5, 1234.0} : Point3{0, 0, 0};
    for (SampleRecord& r : samples) r.x += shift[0], r.y += shift[1], r.z += shift[2];
    Search search = random_search(rng, size);
    const bool whole = focus == Focus::Whole, per_octant = focus == Focus::NearestPerOctant;
    if (per_octant) {
        search.octant = true;
        search.sectors.reset();
        search.max_per_hole.reset();
        search.min_holes.reset();
        if (search.high_grade && search.high_grade->mode == HighGradeMode::Drop) search.high_grade.reset();
        // Cap times octants up to the room, or below it now and then (the general walk then).
        // Now and then caps about the largest the octant-by-octant walk takes on, or the cap left to
        // follow from max_samples.
        std::uint64_t cap = 1 + static_cast<std::uint64_t>(pick(rng) % 6);
        if (pick(rng) == 0) cap = 60 + static_cast<std::uint64_t>(pick(rng));
        search.max_per_octant = cap;
        // Room for all eight octants at their cap, at times with up to 9 to spare: cap 3 gives 24
        // to 33.
        search.max_samples = cap * 8 + (pick(rng) < 2 ? static_cast<std::uint64_t>(pick(rng)) : 0);
        if (pick(rng) == 0) search.max_samples = cap * 4;
        // Without a cap the reference derives it from the room: 24 gives 3 again, but 25 gives 4.
        if (pick(rng) < 3) search.max_per_octant.reset();
        search.min_samples = 1 + static_cast<std::uint64_t>(pick(rng) % 4);
    }
    if (whole) {
        search.octant = false;
        search.sectors.reset();
        search.max_per_octant.reset();
        search.min_sectors.reset();
        search.max_empty_sectors.reset();
        // The room is the sample count or one more, so neither radius nor room cuts the list
        // short. Hole, domain and high-grade rules still apply if they were drawn.
        search.radius = 1e6 * size;
        search.max_samples = samples.size() + static_cast<std::uint64_t>(pick(rng) % 2);
    }
    const std::optional<Anisotropy> fallback =
        pick(rng) < 3 ? std::optional<Anisotropy>(Anisotropy::make(60, 10, 0, size / 2, size / 3, size / 7)) : std::nullopt;
    // Some scenes grow node by node after the build, so that extra lists and rebuilds take part.
    const std::size_t built = pick(rng) < 3 ? samples.size() / 2 : samples.size();
    SearchIndex idx = SearchIndex::build(std::span<const SampleRecord>(samples).first(built), search, fallback);
    // Added in their order in `samples`, since the queries below use a position in that list as
    // the sample's index.
    for (std::size_t k = built; k < samples.size(); ++k) idx.add_node(samples[k]);
    // Shared by all 60 queries on purpose: state kept from one query to the next would break a
    // later comparison.
    SearchScratch scratch;
    for (int k = 0; k < 60; ++k) {
        Point3 t;
        std::optional<std::uint32_t> exclude;
        const int kind = pick(rng);
        if (kind < 3) {
            // A sample's own location, as in leave-one-out.
            const std::uint32_t i = static_cast<std::uint32_t>(u(rng) * static_cast<double>(samples.size()));
            // This may be the sample with the NaN coordinate. The reference then finds nothing and
            // reports too few samples, and the search must do the same.
            t = samples[i].point();
            if (pick(rng) < 6) exclude = i;
        } else if (kind < 5) {
            // Rounded to the steps of the lattice scenes, which gives many samples at equal
            // distances and on sector planes.
            t = {std::round((u(rng) - 0.5) * 10) * size / 10, std::round((u(rng) - 0.5) * 10) * size / 10,
                 flat ? 0.0 : std::round((u(rng) - 0.5) * 6) * size / 10};
        } else if (kind < 9) {
            t = {(u(rng) - 0.5) * size, (u(rng) - 0.5) * size, (u(rng) - 0.5) * size};
        } else {
            // Up to four times the size from the centre on each axis, so mostly outside the data,
            // where the search has to start from a border cell of the grid.
            t = {(u(rng) - 0.5) * size * 8, (u(rng) - 0.5) * size * 8, (u(rng) - 0.5) * size * 8};
        }
        // The first kind copies a sample that is already shifted; a second shift would move the
        // target away from it.
        if (kind >= 3) t = {t[0] + shift[0], t[1] + shift[1], t[2] + shift[2]};
        std::optional<std::uint32_t> dom = pick(rng) < 5 ? std::optional<std::uint32_t>(pick(rng) % 3) : std::nullopt;
        if (per_octant) dom.reset(), exclude.reset();
        const Outcome want = search_reference_reference(idx, t, dom, exclude);
        const Outcome got = actual(idx, t, dom, exclude, scratch);
        // The variant compares kind and content, so a list never equals a message, and the same
        // samples in another order also fail.
        ASSERT_EQ(got, want) << "seed " << seed << " target " << t[0] << " " << t[1] << " " << t[2];
        if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&want)) {
            ++tally.lists;
            tally.long_lists += list->size() >= 8;
        } else {
            ++tally.failures;
        }
    }
}

TEST(SearchReference, RandomScenesMatchThePlainSelection) {
    Tally tally;
    // 400 seeds with 60 targets make 24000 queries, so the limits below ask for long lists in
    // about one query of six and failures in one of twelve.
    for (std::uint64_t seed = 1; seed <= 400; ++seed) compare_scene(seed, tally);
    // The scenes must exercise both long selections and every kind of failure often.
    EXPECT_GT(tally.long_lists, 4000);
    EXPECT_GT(tally.failures, 2000);
}

TEST(SearchReference, UniqueNeighbourhoodsMatchThePlainSelection) {
    Tally tally;
    for (std::uint64_t seed = 1; seed <= 150; ++seed) compare_scene(seed, tally, Focus::Whole);
    EXPECT_GT(tally.long_lists, 2000);
    // Failures are rare here, as every finite target reaches all samples with finite coordinates;
    // hence the low limit.
    EXPECT_GT(tally.failures, 30);
}

TEST(SearchReference, NearestPerOctantScenesMatchThePlainSelection) {
    // Lattices (ties at equal distance, samples on the octant planes), co-located repeats, flat data,
    // turned and flattened frames, radii that leave octants empty or short of their cap.
    Tally tally;
    // 18000 queries. The hole rules and high-grade drops are removed, so failures come from the
    // sample and sector minimums.
    for (std::uint64_t seed = 1; seed <= 300; ++seed) compare_scene(seed, tally, Focus::NearestPerOctant);
    EXPECT_GT(tally.long_lists, 4000);
    EXPECT_GT(tally.failures, 300);
}

TEST(SearchReference, ParallelQueriesWithPerThreadScratchMatchSerialOnes) {
    // Drill-hole-like strings in an anisotropic frame, octants with caps: one index, many targets at once.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    SampleRecords samples;
    // 40 samples per hole make exactly 100 holes.
    for (std::uint32_t hole = 0; samples.size() < 4000; ++hole) {
        const double x0 = 200 * u(rng), y0 = 200 * u(rng), z0 = 100 + 20 * u(rng);
        for (int k = 0; k < 40; ++k) {
            SampleRecord r;
            r.x = x0 + k * 0.4, r.y = y0 - k * 0.2, r.z = z0 - k * 2.5, r.hole = hole, r.value = u(rng);
            samples.push_back(r);
        }
    }
    std::vector<Point3> targets;
    for (int k = 0; k < 3000; ++k) targets.push_back({200 * u(rng), 200 * u(rng), 120 * u(rng)});
    // With a cap per hole, and without one (each octant's nearest kept octant by octant).
    for (bool per_hole : {true, false}) {
        Search search;
        search.radius = 1;
        // No octant cap is given, so it follows from the room: 24 over 8 octants is 3.
        search.max_samples = 24;
        search.octant = true;
        if (per_hole) search.max_per_hole = 4;
        search.anisotropy = Anisotropy::make(30, 20, 10, 40, 25, 10);
        const SearchIndex idx = SearchIndex::build(samples, search, std::nullopt);
        std::vector<Outcome> serial;
        SearchScratch scratch;
        for (const Point3& t : targets) serial.push_back(actual(idx, t, std::nullopt, std::nullopt, scratch));
        // One thread checks the parallel path without any sharing; eight run queries on the one
        // index at the same time.
        for (int threads : {1, 8}) {
            tbb::task_arena arena(threads);
            // Sized in advance, so each query writes only its own slot and no lock is needed,
            // whichever thread runs it.
            std::vector<Outcome> got(targets.size());
            // A query writes to its scratch throughout, so threads may share the index but never a
            // scratch. Each thread gets its own, reused from block to block.
            tbb::enumerable_thread_specific<SearchScratch> local;
            arena.execute([&] {
                tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size(), 16), [&](const auto& r) {
                    SearchScratch& sc = local.local();
                    for (std::size_t k = r.begin(); k < r.end(); ++k) {
                        if (auto e = idx.find_neighbors_into(targets[k], std::nullopt, std::nullopt, sc))
                            got[k] = e->message();
                        else
                            got[k] = sc.out;
                    }
                });
            });
            // Compared as a whole, in target order, so the result must not depend on how the
            // blocks were spread over threads.
            EXPECT_EQ(got, serial) << threads << " threads";
        }
        // The serial results were only a yardstick so far; this ties them, and through them the
        // parallel ones, to the plain reference.
        for (std::size_t k = 0; k < targets.size(); ++k)
            ASSERT_EQ(serial[k], search_reference_reference(idx, targets[k], std::nullopt, std::nullopt))
                << "target " << k;
    }
}

}  // namespace
}  // namespace orvanta::estimation
