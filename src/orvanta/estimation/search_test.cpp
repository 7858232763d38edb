/*
 * Checks the neighbour search of the estimation code at three levels: the spatial grid, the index
 * built on it, and the validation of search parameters. Most expected results come from a plain
 * scan over the points, sorted by (distance, index), which the grid or index must reproduce
 * exactly, ties included. Hand-placed samples cover the rules layered on top: sector and hole
 * caps, acceptance limits, soft boundaries, high-grade handling and calibrated order. Random data
 * comes from engines with fixed seeds. Indices in expected lists are positions in the sample
 * vector, so reordering a fixture changes the answers.
 */
#include "orvanta/estimation/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace orvanta::estimation {
namespace {

constexpr double kSearchNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSearchInf = std::numeric_limits<double>::infinity();

// Without a hole or domain the record belongs to none, which differs from hole 0 or domain 0: hole
// caps, for example, pass over a sample that has no hole.
SampleRecord search_rec(double x, double y, double z, double v = 0, std::optional<std::uint32_t> hole = {},
                        std::optional<std::uint32_t> domain = {}) {
    SampleRecord r;
    r.x = x, r.y = y, r.z = z, r.value = v, r.hole = hole, r.domain = domain;
    return r;
}

// Sets just the three limits that validation looks at first; each test then switches on the rules
// it needs. With octants and no explicit cap, max_samples also fixes the share per octant, so its
// value matters even where few samples exist.
Search search_basic(double radius, std::uint64_t max_samples, std::uint64_t min_samples = 1) {
    Search s;
    s.radius = radius;
    s.min_samples = min_samples;
    s.max_samples = max_samples;
    return s;
}

// Every point with d2 <= r2 as (d2, index) ascending: the reference the grid must reproduce.
std::vector<std::pair<double, std::uint32_t>> brute(const std::vector<Point3>& pts, const Point3& t, double r2) {
    std::vector<std::pair<double, std::uint32_t>> out;
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
        const double dx = pts[i][0] - t[0], dy = pts[i][1] - t[1], dz = pts[i][2] - t[2];
        const double d2 = dx * dx + dy * dy + dz * dz;
        // A NaN coordinate makes d2 NaN, the comparison is false and the point drops out, even at
        // an infinite radius. The bound is inclusive, so radius 0 still finds points exactly at
        // the target.
        if (d2 <= r2) out.push_back({d2, i});
    }
    // Pair ordering settles equal d2 by the lower index, which is the tie rule the grid has to
    // follow.
    std::sort(out.begin(), out.end());
    return out;
}

// Runs one query through both grid entry points and compares each with the scan. The ASSERT leaves
// only this helper on failure, so the calling test goes on with its next target or radius.
void expect_grid_matches(const SearchGrid& g, const std::vector<Point3>& pts, const Point3& t, double r2) {
    const auto want = brute(pts, t, r2);
    std::vector<std::pair<double, std::uint32_t>> got;
    GridScratch scratch;
    g.visit_nearest(t, r2, scratch, [&](std::span<const std::uint32_t> group, double d2) {
        for (std::size_t k = 0; k < group.size(); ++k) {
            if (k > 0) {
                // Indices within a group must rise strictly, which also rules out a point being
                // reported twice in it.
                EXPECT_LT(group[k - 1], group[k]);
            }
            got.push_back({d2, group[k]});
        }
        // Once an earlier group exists, the entry just before the current group must have another
        // distance. This proves that a tie arrives as one group and is not split over two calls;
        // the comparison with the sorted list alone would not notice a split.
        if (!got.empty() && got.size() > group.size()) {
            EXPECT_NE(got[got.size() - group.size() - 1].first, d2);
        }
        // Returning false keeps the walk going. The full list is compared below, so the visitor
        // must never stop it early.
        return false;
    });
    ASSERT_EQ(got, want) << "target " << t[0] << "," << t[1] << "," << t[2] << " r2 " << r2;
    std::vector<std::uint32_t> want_idx;
    for (auto& w : want) want_idx.push_back(w.second);
    // collect_within must give the same order as the streamed walk, by distance and then index,
    // not by index alone.
    EXPECT_EQ(g.collect_within(t, r2), want_idx);
}

// Non-finite points are left out, so one NaN record cannot spoil the box handed to the grid. With
// no finite point at all, the result stays at plus infinity, and box_max at minus infinity.
Point3 box_min(const std::vector<Point3>& pts) {
    Point3 m{kSearchInf, kSearchInf, kSearchInf};
    for (auto& p : pts)
        if (all_finite(p))
            for (int a = 0; a < 3; ++a) m[a] = std::min(m[a], p[a]);
    return m;
}
Point3 box_max(const std::vector<Point3>& pts) {
    Point3 m{-kSearchInf, -kSearchInf, -kSearchInf};
    for (auto& p : pts)
        if (all_finite(p))
            for (int a = 0; a < 3; ++a) m[a] = std::max(m[a], p[a]);
    return m;
}

TEST(SearchGrid, StreamsLikeBruteForce) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 100);
    std::vector<Point3> pts;
    for (int i = 0; i < 600; ++i) pts.push_back({u(rng), u(rng), u(rng) * 0.1});
    // Integer lattice points give many exactly equal distances; a cluster stresses dense cells.
    for (int i = 0; i < 60; ++i) pts.push_back({double(i % 5), double(i / 5 % 4), 3.0});
    for (int i = 0; i < 40; ++i) pts.push_back({50 + u(rng) * 1e-3, 50, 5});
    pts.push_back({kSearchNaN, 1, 1});
    const SearchGrid g = SearchGrid::build(pts, box_min(pts), box_max(pts));
    // Bounds memory by the number of points and not by the extent: 701 points allow at most 4 *
    // 701 + 64 = 2868 cells.
    EXPECT_LE(g.nx * g.ny * g.nz, 4 * std::int64_t(pts.size()) + 64);
    // The third target lies far outside the box, so small radii must give an empty result and
    // large ones must still reach back into the grid.
    const Point3 targets[] = {{2, 1.5, 3}, {50, 50, 5}, {-300, 400, 80}, {99, 0, 0}, {0, 0, 3}};
    for (const Point3& t : targets)
        for (double r : {0.5, 1.0, 5.0, 30.0, 200.0, 1000.0, kSearchInf})
            expect_grid_matches(g, pts, t, r * r);
}

TEST(SearchGrid, DegenerateAndLongGrids) {
    std::vector<Point3> same(5, Point3{3, 3, 3});
    const SearchGrid one = SearchGrid::build(same, box_min(same), box_max(same));
    // With no extent on any axis there is nothing to derive a cell size from, so the size falls
    // back to 1 and a single cell holds everything.
    EXPECT_EQ(one.cell, 1.0);
    EXPECT_EQ(one.nx * one.ny * one.nz, 1);
    // Radius 0 must still return all five points, as one group with d2 = 0.
    expect_grid_matches(one, same, {3, 3, 3}, 0.0);

    // Spread along x only: the cell follows that axis alone; a radius of many cells reaches the rings.
    std::vector<Point3> line;
    for (int i = 0; i < 200; ++i) line.push_back({double(i), 0, 0});
    const SearchGrid g = SearchGrid::build(line, box_min(line), box_max(line));
    // The extent of 199 is divided by the 200 points. The flat axes must not enter the
    // calculation, or the cell size would collapse to zero.
    EXPECT_NEAR(g.cell, 199.0 / 200.0, 1e-12);
    EXPECT_EQ(g.ny, 1);
    EXPECT_EQ(g.nz, 1);
    for (double r : {3.0, 40.0, 150.0}) expect_grid_matches(g, line, {0.25, 0, 0}, r * r);

    // One layer of cells: the walk takes the offsets of that layer alone, out to the rings beyond them.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0, 60);
    std::vector<Point3> plane;
    for (int i = 0; i < 900; ++i) plane.push_back({double(i % 30) * 2, double(i / 30) * 2, 4.0});
    for (int i = 0; i < 300; ++i) plane.push_back({u(rng), u(rng), 4.0});
    const SearchGrid flat = SearchGrid::build(plane, box_min(plane), box_max(plane));
    EXPECT_EQ(flat.nz, 1);
    // The grid has to be wider than the span of the offset table, 2 * kReach + 1 cells, or the
    // queries below would never leave the table and the rings would go untested.
    EXPECT_GT(flat.nx, 2 * CellOffsetTable::kReach + 1);
    // The third target hovers 5 above the layer, so radii 1 and 2 find nothing; the fourth lies
    // outside the box in x and y.
    for (const Point3& t : {Point3{30, 30, 4}, Point3{0.5, 59, 4}, Point3{31, 17, 9}, Point3{-20, 80, 4}})
        for (double r : {1.0, 2.0, 5.0, 25.0, 70.0, kSearchInf}) expect_grid_matches(flat, plane, t, r * r);
}

TEST(SearchGrid, InsertRebuildsOnCountAndOutsidePoints) {
    std::vector<Point3> pts;
    for (int i = 0; i < 40; ++i) pts.push_back({double(i % 7), double(i % 5), double(i % 3)});
    SearchGrid g = SearchGrid::build(pts, box_min(pts), box_max(pts));
    // The 39 inserts bring the count from 41 to 79, still under twice the 40 points of the build,
    // so the grid files them without rebuilding. Each call takes the whole vector with the new
    // point at its end.
    for (int i = 40; i < 79; ++i) {
        pts.push_back({1.5, 1.5, 1.0});
        g.insert(pts);
        EXPECT_EQ(g.built_count, 40u);
    }
    // Queries read the extra lists of the cells that have one, and only those.
    for (const Point3& t : {Point3{1.5, 1.5, 1.0}, Point3{5.5, 4, 0}, Point3{0, 0, 0}})
        for (double r : {0.5, 2.0, 9.0}) expect_grid_matches(g, pts, t, r * r);
    // This point lies inside the box, so only the count can cause the rebuild: 80 is twice 40. The
    // box then fits the points tightly, with x ending at 6, and the extra lists are empty again.
    pts.push_back({2.5, 0.5, 0.5});
    g.insert(pts);
    EXPECT_EQ(g.built_count, 80u);
    EXPECT_EQ(g.max[0], 6.0);
    EXPECT_EQ(g.extra_count, 0u);
    // A NaN point lies in no cell and must not count as outside the box, or it would force a
    // rebuild. It still takes an index, which is why the next rebuild reports 82 points and not
    // 81.
    pts.push_back({kSearchNaN, 0, 0});
    g.insert(pts);
    EXPECT_EQ(g.built_count, 80u);
    // x = 10 is beyond the box, so the grid rebuilds at once, whatever the count. This kind of
    // rebuild pads the box: x spans 0 to 10 and a quarter of that, 2.5, is added at each end,
    // leaving room for further points nearby.
    pts.push_back({10, 0, 0});
    g.insert(pts);
    EXPECT_EQ(g.built_count, 82u);
    EXPECT_EQ(g.min[0], -2.5);
    EXPECT_EQ(g.max[0], 12.5);
    expect_grid_matches(g, pts, {1, 1, 1}, 9.0);
}

TEST(SearchIndex, BuildFrameOriginAndFlatness) {
    // The first sample has a NaN x, so the origin must come from the second one. A NaN origin
    // would turn every frame coordinate into NaN.
    SampleRecords s = {search_rec(kSearchNaN, 0, 0), search_rec(1, 2, 0), search_rec(3, 4, 0)};
    SearchIndex idx = SearchIndex::build(s, search_basic(10, 4), std::nullopt);
    ASSERT_TRUE(idx.origin);
    EXPECT_EQ(*idx.origin, (Point3{1, 2, 0}));
    EXPECT_TRUE(idx.sector_frame.flat);  // a NaN x does not touch flatness
    SampleRecords flat = {search_rec(0, 0, 5), search_rec(1, 2, 5)};
    EXPECT_TRUE(SearchIndex::build(flat, search_basic(10, 4), std::nullopt).sector_frame.flat);
    // A NaN z, unlike a NaN x, ends flatness, since it does not equal the common elevation.
    flat.push_back(search_rec(0, 0, kSearchNaN));
    EXPECT_FALSE(SearchIndex::build(flat, search_basic(10, 4), std::nullopt).sector_frame.flat);

    // The search's own anisotropy wins over the fallback, for the frame and the sectors.
    Search s2 = search_basic(10, 4);
    s2.anisotropy = Anisotropy::make(90, 0, 0, 1, 0.5, 0.25);
    const Anisotropy fallback = Anisotropy::make(0, 0, 0, 2, 2, 2);
    SearchIndex a = SearchIndex::build(flat, s2, fallback);
    EXPECT_EQ(a.frame, s2.anisotropy->scaled_rotation());
    EXPECT_NEAR(a.search_distance({0, 0, 0}, {1, 0, 0}), 1.0, 1e-12);  // east is the major axis
    // North lies across the major axis, where the ratio is 0.5, so one unit of real distance
    // counts as 1 / 0.5 = 2.
    EXPECT_NEAR(a.search_distance({0, 0, 0}, {0, 1, 0}), 2.0, 1e-12);
    EXPECT_EQ(a.search_distance({1, 2, 3}, {1, 2, 3}), 0.0);

    SearchIndex empty = SearchIndex::build({}, search_basic(10, 4), std::nullopt);
    EXPECT_FALSE(empty.find_neighbors_any({0, 0, 0}));
    // The NaN node sets no origin but keeps index 0. The next node supplies the origin and is
    // therefore found as index 1.
    empty.add_node(search_rec(kSearchNaN, 0, 0));
    empty.add_node(search_rec(5, 6, 7));
    EXPECT_EQ(*empty.origin, (Point3{5, 6, 7}));
    EXPECT_EQ(empty.find_neighbors_any({5, 6, 7}).value(), (std::vector<std::uint32_t>{1}));
}

TEST(SearchIndex, MatchesBruteForceWithAnisotropy) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0, 200);
    SampleRecords s;
    for (int i = 0; i < 2000; ++i)
        s.push_back(search_rec(std::round(u(rng)), std::round(u(rng)), std::round(u(rng) / 10)));
    Search search = search_basic(40, 25);
    search.anisotropy = Anisotropy::make(30, 10, 5, 1, 0.5, 0.2);
    const SearchIndex idx = SearchIndex::build(s, search, std::nullopt);
    const Matrix3 m = search.anisotropy->scaled_rotation();
    for (int k = 0; k < 50; ++k) {
        const Point3 t{u(rng), u(rng), u(rng) / 10};
        std::vector<std::pair<double, std::uint32_t>> want;
        const Point3 o = *idx.origin;
        // Target and samples are shifted by the index's origin before the rotation. Order among
        // near-equal distances depends on rounding, so doing these steps in another order could
        // swap neighbours and break the exact comparison.
        const Point3 ft = mat_vec(m, sub(t, o));
        for (std::uint32_t i = 0; i < s.size(); ++i) {
            const Point3 f = mat_vec(m, sub(s[i].point(), o));
            const double dx = f[0] - ft[0], dy = f[1] - ft[1], dz = f[2] - ft[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (d2 <= 40.0 * 40.0) want.push_back({d2, i});
        }
        std::sort(want.begin(), want.end());
        std::vector<std::uint32_t> expect;
        for (std::size_t j = 0; j < std::min<std::size_t>(25, want.size()); ++j) expect.push_back(want[j].second);
        auto got = idx.find_neighbors_any(t);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, expect);
    }
}

TEST(SearchIndex, EqualDistancesTakeLowerIndexFirst) {
    // Distances 1, 2, 2, 2, 3 at indices 4, 0, 7, 2, 1.
    SampleRecords s(8, search_rec(100, 100, 100));
    s[4] = search_rec(1, 0, 0);
    s[0] = search_rec(0, 2, 0);
    s[7] = search_rec(-2, 0, 0);
    s[2] = search_rec(0, 0, 2);
    s[1] = search_rec(3, 0, 0);
    const SearchIndex idx = SearchIndex::build(s, search_basic(10, 3), std::nullopt);
    EXPECT_EQ(idx.find_neighbors_any({0, 0, 0}).value(), (std::vector<std::uint32_t>{4, 0, 2}));
}

TEST(SearchIndex, NonFiniteTargetsAndSamplesFindNothing) {
    SampleRecords s = {search_rec(0, 0, 0), search_rec(1, 0, 0), search_rec(kSearchNaN, 0, 0),
                       search_rec(kSearchInf, 0, 0)};
    const SearchIndex idx = SearchIndex::build(s, search_basic(kSearchInf, 10), std::nullopt);
    const auto found = idx.find_neighbors_any({0, 0, 0}).value();
    EXPECT_EQ(found, (std::vector<std::uint32_t>{0, 1}));  // non-finite samples have NaN frame distances
    for (const Point3& t :
         {Point3{kSearchNaN, 0, 0}, Point3{0, kSearchInf, 0}, Point3{-kSearchInf, kSearchNaN, 1}}) {
        const auto r = idx.find_neighbors_any(t);
        ASSERT_FALSE(r);
        EXPECT_STREQ(r.error().what(), "search failed: found 0 samples, need at least 1");
    }
}

TEST(SearchIndex, OctantAndSectorCaps) {
    // A 5 x 5 x 5 lattice around the target.
    SampleRecords s;
    for (int x = -2; x <= 2; ++x)
        for (int y = -2; y <= 2; ++y)
            for (int z = -2; z <= 2; ++z) s.push_back(search_rec(x + 0.1, y + 0.2, z + 0.3));
    // 16 samples over 8 octants give a derived cap of 2 each. The sparsest octant holds 2 x 2 x 2
    // = 8 samples, so all of them can fill up.
    Search oct = search_basic(100, 16);
    oct.octant = true;
    const SearchIndex idx = SearchIndex::build(s, oct, std::nullopt);
    const auto got = idx.find_neighbors_any({0, 0, 0}).value();
    ASSERT_EQ(got.size(), 16u);
    std::vector<int> per(8, 0);
    for (auto i : got) ++per[idx.sector_frame.sector_of(idx.coords[i], {0, 0, 0})];
    for (int c : per) EXPECT_EQ(c, 2);
    // The derived cap is max_samples divided by the sector count, rounded up. Adding 7 to the
    // largest 64-bit value before dividing would wrap to 6 and give a cap of 0; all 125 samples
    // must come back instead.
    Search unlimited = search_basic(100, std::numeric_limits<std::uint64_t>::max());
    unlimited.octant = true;
    EXPECT_EQ(SearchIndex::build(s, unlimited, std::nullopt).find_neighbors_any({0, 0, 0}).value().size(), s.size());

    SampleRecords flat;
    for (int x = -3; x <= 3; ++x)
        for (int y = -3; y <= 3; ++y) flat.push_back(search_rec(x + 0.1, y + 0.2, 0));
    // Flat data uses four quadrants in place of eight octants, so the same search now allows 16 /
    // 4 = 4 samples in each.
    const SearchIndex fidx = SearchIndex::build(flat, oct, std::nullopt);
    const auto fgot = fidx.find_neighbors_any({0, 0, 0}).value();
    std::vector<int> q(4, 0);
    for (auto i : fgot) ++q[fidx.sector_frame.sector_of(fidx.coords[i], {0, 0, 0})];
    for (int c : q) EXPECT_EQ(c, 4);

    SectorFrame f;
    f.flat = false;
    // The sample comes first and the target second. Dropping from 7 to 6 shows that a negative lz
    // clears the lowest bit of the octant number.
    EXPECT_EQ(f.sector_of({0, 1, -1}, {0, 0, 0}), 6u);  // lx = 0 counts as lx >= 0
    EXPECT_EQ(f.sector_of({0, 0, 0}, {0, 0, 0}), 7u);
    f.flat = true;
    // Flat frames ignore lz, so two sign bits remain and a sample at the target gets 3 instead of
    // 7.
    EXPECT_EQ(f.sector_of({0, 0, 0}, {0, 0, 0}), 3u);
    f.plane = true;
    // Four plane sectors span 90 degrees each, counted counter-clockwise from the major axis. (-1,
    // 0.01) lies at about 89.4 degrees, in sector 0; (-1, -0.01) at about 90.6, in sector 1; (1,
    // 0.01) at about 270.6, in sector 3.
    f.count = 4;
    EXPECT_EQ(f.sector_of({0, 0, 0}, {0, 0, 0}), 0u);
    EXPECT_EQ(f.sector_of({0, 1, 0}, {0, 0, 0}), 0u);   // major axis
    EXPECT_EQ(f.sector_of({-1, 0.01, 0}, {0, 0, 0}), 0u);  // counter-clockwise towards -lx
    EXPECT_EQ(f.sector_of({-1, -0.01, 0}, {0, 0, 0}), 1u);
    EXPECT_EQ(f.sector_of({1, 0.01, 0}, {0, 0, 0}), 3u);
    // Azimuth 90: a sample due east lies on the major axis.
    f.rotation = rotation_of_angles(90, 0, 0);
    // The slight shift north is counter-clockwise from east, so rounding in the rotation cannot
    // tip the sample back across the axis into sector 3.
    EXPECT_EQ(f.sector_of({5, 0.001, 0}, {0, 0, 0}), 0u);
    f.plane = false;
    f.flat = false;
    EXPECT_EQ(f.sector_of({5, 0, 0}, {0, 0, 0}), 7u);
}

TEST(SearchIndex, AcceptanceRuleMessages) {
    // All three samples lie in octant 7. Two share hole 5 and the third has none, so the hole
    // rules see both kinds.
    SampleRecords s = {search_rec(1, 1, 1, 0, 5), search_rec(2, 2, 2, 0, 5), search_rec(1.5, 1, 1, 0)};
    struct Case {
        Search search;
        const char* message;
    };
    std::vector<Case> cases;
    Search a = search_basic(10, 8, 4);
    cases.push_back({a, "search failed: found 3 samples, need at least 4"});
    // The derived cap is 8 / 8 = 1 per octant, so one sample survives. That satisfies min_samples
    // = 1 and lets the sector rule be the one that fails.
    Search b = search_basic(10, 8);
    b.octant = true;
    b.min_sectors = 2;
    cases.push_back({b, "search failed: samples in 1 sectors, need at least 2"});
    Search c = search_basic(10, 8);
    c.octant = true;
    c.max_empty_sectors = 3;  // only octant 7 holds samples: the lower ring is empty (4)
    cases.push_back({c, "search failed: 4 consecutive empty sectors, at most 3"});
    Search d = search_basic(10, 8);
    // The sample without a hole adds one to the count, so the three samples come from 2 holes.
    d.min_holes = 3;
    cases.push_back({d, "search failed: samples from 2 holes, need at least 3"});
    for (const Case& k : cases) {
        const SearchIndex idx = SearchIndex::build(s, k.search, std::nullopt);
        const auto r = idx.find_neighbors_any({0, 0, 0});
        ASSERT_FALSE(r);
        EXPECT_STREQ(r.error().what(), k.message);
        EXPECT_EQ(r.error().kind(), EstimationError::Kind::SearchFailed);
    }
    // Only octant 7 occupied, ring of 4 sectors in the plane form: a run of 3 passes at most 3.
    Search e = search_basic(10, 8);
    e.sectors = PlaneSectors{4, 8};
    e.max_empty_sectors = 3;
    EXPECT_TRUE(SearchIndex::build(s, e, std::nullopt).find_neighbors_any({0, 0, 0}));
    e.max_empty_sectors = 2;
    EXPECT_STREQ(SearchIndex::build(s, e, std::nullopt).find_neighbors_any({0, 0, 0}).error().what(),
                 "search failed: 3 consecutive empty sectors, at most 2");
    // By distance the order is 0, 2, 1. Sample 1 is the second from hole 5 and is skipped, while
    // sample 2 has no hole and is not capped.
    Search hole_cap = search_basic(10, 8);
    hole_cap.max_per_hole = 1;
    EXPECT_EQ(SearchIndex::build(s, hole_cap, std::nullopt).find_neighbors_any({0, 0, 0}).value(),
              (std::vector<std::uint32_t>{0, 2}));
    // A cap of 0 refuses every sample that has a hole, the first of each hole included.
    hole_cap.max_per_hole = 0;
    EXPECT_EQ(SearchIndex::build(s, hole_cap, std::nullopt).find_neighbors_any({0, 0, 0}).value(),
              (std::vector<std::uint32_t>{2}));
}

TEST(SearchIndex, CoincidentLocationsSoftBoundariesAndHighGrade) {
    // Three samples at one location: with a target domain one survives, preferring the target's domain.
    SampleRecords s = {search_rec(1, 0, 0, 1, {}, 2), search_rec(1, 0, 0, 2, {}, 1),
                       search_rec(-0.0 + 1, 0, 0, 3, {}, 1), search_rec(2, 0, 0, 4, {}, 1)};
    Search soft = search_basic(10, 8);
    // A target in domain 1 may use domain 2 samples closer than 5, so sample 0 is admitted here
    // and then competes with samples 1 and 2 for their shared location.
    soft.soft = Soft{std::nullopt, {SoftPair{1, 2, 5.0}}};
    const SearchIndex idx = SearchIndex::build(s, soft, std::nullopt);
    // Sample 0 gives way to the target's own domain, and of the two remaining the lower index, 1,
    // is kept. Without a target domain, as in the next check, co-located samples are all returned.
    EXPECT_EQ(idx.find_neighbors({0, 0, 0}, 1, std::nullopt).value(), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(idx.find_neighbors_any({0, 0, 0}).value(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // The excluded sample is kept as it is and never replaces or is replaced.
    EXPECT_EQ(idx.find_neighbors({0, 0, 0}, 1, 1).value(), (std::vector<std::uint32_t>{2, 1, 3}));
    // Soft pairs are read one way: domain 2 targets never admit domain 1 samples.
    EXPECT_EQ(idx.find_neighbors({0, 0, 0}, 2, std::nullopt).value(), (std::vector<std::uint32_t>{0}));
    Search one = soft;
    // A single distance now applies to all other domains. Samples 1 and 2 come in at distance 1
    // but lose the location to sample 0, which has the target's domain; sample 3 at distance 2 is
    // too far.
    one.soft = Soft{1.5, {}};
    EXPECT_EQ(SearchIndex::build(s, one, std::nullopt).find_neighbors({0, 0, 0}, 2, std::nullopt).value(),
              (std::vector<std::uint32_t>{0}));  // distance 1 is strictly inside for index 1, which is co-located

    // High grade exactly at the high-grade radius: admitted in drop mode, not restricted in clamp mode.
    SampleRecords h = {search_rec(3, 0, 0, 50), search_rec(4, 0, 0, 60), search_rec(1, 0, 0, 1)};
    Search drop = search_basic(10, 8);
    // Values above 10 are limited beyond distance 3. The 50 lies exactly at 3 and stays, the 60 at
    // distance 4 is dropped.
    drop.high_grade = HighGrade{10, 3, std::nullopt, HighGradeMode::Drop};
    EXPECT_EQ(SearchIndex::build(h, drop, std::nullopt).find_neighbors_any({0, 0, 0}).value(),
              (std::vector<std::uint32_t>{2, 0}));
    Search clamp = drop;
    clamp.high_grade->mode = HighGradeMode::Clamp;
    const SearchIndex cidx = SearchIndex::build(h, clamp, std::nullopt);
    const auto sel = cidx.find_neighbors_any({0, 0, 0}).value();
    EXPECT_EQ(sel, (std::vector<std::uint32_t>{2, 0, 1}));
    // Records follow the order of the selection, not of the samples: entry 1 is the 50 at distance
    // 3, left alone, and entry 2 is the 60 at distance 4, cut to 10. The selection alone carries
    // no values, so clamping shows up only here.
    const auto records = cidx.neighbor_records({0, 0, 0}, nullptr, sel, h);
    EXPECT_EQ(records[1].value, 50);
    EXPECT_EQ(records[2].value, 10);
}

TEST(SearchIndex, CalibratedOrderTakesSectorsInTurn) {
    SampleRecords s = {search_rec(1, 1, 1), search_rec(1.1, 1.1, 1.1), search_rec(-2, -2, -2),
                       search_rec(1.2, 1.2, 1.2)};
    Search search = search_basic(10, 8);
    search.octant = true;
    // Without this cap the derived share would be 8 / 8 = 1 per octant, and samples 1 and 3 would
    // be gone before any ordering.
    search.max_per_octant = 4;
    const SearchIndex plain = SearchIndex::build(s, search, std::nullopt);
    const auto sel = plain.find_neighbors_any({0, 0, 0}).value();
    EXPECT_EQ(sel, (std::vector<std::uint32_t>{0, 1, 3, 2}));
    EXPECT_EQ(plain.order_by_distance({0, 0, 0}, std::nullopt, sel), sel);
    search.calibration = Calibration{Calibration::Kind::Efficiency, 0.5};
    const SearchIndex cal = SearchIndex::build(s, search, std::nullopt);
    // The nearest sample of each sector comes first, then the second nearest, and so on: 0 and 2
    // open their octants, then 1 and 3 follow from the crowded one. Sample 2 moves up although it
    // is the farthest.
    EXPECT_EQ(cal.order_by_distance({0, 0, 0}, std::nullopt, sel), (std::vector<std::uint32_t>{0, 2, 1, 3}));
}

TEST(Search, ValidationMessagesInOrder) {
    // Starts from a valid search and applies one edit, so the message can only stem from that
    // edit. Where an edit breaks several rules, the expected text fixes which is checked first.
    auto with = [](auto f) {
        Search s = search_basic(10, 8);
        f(s);
        return s;
    };
    struct Case {
        Search s;
        const char* message;  // nullptr: valid
    };
    const char* r1 = "need radius > 0 and 1 <= min_samples <= max_samples";
    const char* r3 = "min_sectors must be at least 1 and at most the number of sectors (8 octants) and max_samples";
    const char* r4 = "max_empty_sectors must be below the number of sectors (4 octants per half)";
    const Case cases[] = {
        {with([](Search& s) { s.radius = 0; }), r1},
        {with([](Search& s) { s.radius = -1; }), r1},
        {with([](Search& s) { s.radius = kSearchNaN; }), r1},
        {with([](Search& s) { s.min_samples = 0; }), r1},
        {with([](Search& s) { s.max_samples = 0; }), r1},
        {with([](Search& s) { s.min_samples = 8; }), nullptr},
        {with([](Search& s) {
             // The sector values are bad as well, but the conflict between the two forms has to be
             // reported first.
             s.octant = true, s.sectors = PlaneSectors{1, 0};
         }),
         "give octant or sectors, not both"},
        {with([](Search& s) {
             s.sectors = PlaneSectors{1, 1};
         }),
         "sectors need count >= 2 and max_per_sector >= 1"},
        {with([](Search& s) {
             s.sectors = PlaneSectors{2, 1};
         }),
         nullptr},
        {with([](Search& s) {
             s.sectors = PlaneSectors{2, 1}, s.max_per_octant = 1;
         }),
         "max_per_octant needs octant"},
        {with([](Search& s) { s.max_per_octant = 1; }), "max_per_octant needs octant"},
        {with([](Search& s) { s.octant = true, s.max_per_octant = 0; }), "max_per_sector must be >= 1"},
        {with([](Search& s) { s.min_sectors = 1; }),
         "min_sectors and max_empty_sectors need octant or sectors"},
        {with([](Search& s) { s.max_empty_sectors = 1; }),
         "min_sectors and max_empty_sectors need octant or sectors"},
        {with([](Search& s) { s.octant = true, s.min_sectors = 8; }), nullptr},
        {with([](Search& s) { s.octant = true, s.min_sectors = 9; }), r3},
        {with([](Search& s) { s.octant = true, s.min_sectors = 8, s.max_samples = 6; }), r3},
        {with([](Search& s) { s.octant = true, s.min_sectors = 0; }), r3},
        {with([](Search& s) { s.octant = true, s.max_empty_sectors = 3; }), nullptr},
        {with([](Search& s) { s.octant = true, s.max_empty_sectors = 4; }), r4},
        {with([](Search& s) {
             s.sectors = PlaneSectors{6, 1}, s.max_empty_sectors = 5;
         }),
         nullptr},
        {with([](Search& s) {
             s.sectors = PlaneSectors{6, 1}, s.max_empty_sectors = 6;
         }),
         r4},
        {with([](Search& s) { s.min_holes = 8; }), nullptr},
        {with([](Search& s) { s.min_holes = 9; }), "min_holes must be at least 1 and at most max_samples"},
        {with([](Search& s) { s.min_holes = 0; }), "min_holes must be at least 1 and at most max_samples"},
    };
    for (const Case& c : cases) {
        const auto e = c.s.check();
        if (!c.message) {
            EXPECT_FALSE(e) << e->what();
            continue;
        }
        ASSERT_TRUE(e) << c.message;
        // check returns the bare message while what() adds the prefix; validate turns the same
        // finding into an exception.
        EXPECT_EQ(e->message(), c.message);
        EXPECT_EQ(std::string(e->what()), std::string("invalid parameters: ") + c.message);
        EXPECT_THROW(c.s.validate(), EstimationError);
    }
}

}  // namespace
}  // namespace orvanta::estimation

namespace orvanta::estimation {
namespace {

// The selection rules applied to every candidate in (distance, index) order, without the grid.
std::vector<std::uint32_t> brute_selection(const SearchIndex& idx, const Point3& t) {
    const Search& s = idx.search;
    std::vector<std::pair<double, std::uint32_t>> c;
    for (std::uint32_t i = 0; i < idx.size(); ++i) {
        const double d = idx.search_distance(t, idx.coords[i]);
        if (d * d <= s.radius * s.radius) c.push_back({d, i});
    }
    std::sort(c.begin(), c.end());
    const std::uint64_t n_sec = idx.sector_frame.sector_count(s.octant);
    // An explicit cap wins; otherwise max_samples is shared over the sectors, rounded up. With 24
    // samples and 8 octants that is (24 + 7) / 8 = 3.
    const std::uint64_t cap = s.sectors ? s.sectors->max_per_sector
                                        : (s.max_per_octant ? *s.max_per_octant : (s.max_samples + n_sec - 1) / n_sec);
    std::map<std::uint64_t, std::uint64_t> per_sector, per_hole;
    std::vector<std::uint32_t> out;
    for (const auto& [d, i] : c) {
        if (out.size() == s.max_samples) break;
        // A sample refused by either cap must leave both counters untouched, so they are raised
        // only after both checks. Counting refused samples would use up room that later candidates
        // are entitled to.
        if (idx.holes[i] && s.max_per_hole && per_hole[*idx.holes[i]] >= *s.max_per_hole) continue;
        const std::uint64_t sec = idx.sector_frame.sector_of(idx.coords[i], t);
        if (per_sector[sec] >= cap) continue;
        ++per_sector[sec];
        if (idx.holes[i]) ++per_hole[*idx.holes[i]];
        out.push_back(i);
    }
    return out;
}

TEST(SearchIndex, SectorSelectionMatchesRulesAppliedInOrder) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> u(0, 100);
    SampleRecords s;
    for (int i = 0; i < 3000; ++i)
        s.push_back(search_rec(u(rng), u(rng), u(rng) / 5, 0, std::uint32_t(i / 7)));
    std::vector<Search> searches;
    // The caps stop this search at 8 * 2 = 16 samples, below max_samples, so the walk cannot end
    // on the total and has to end on full sectors or the radius. The plane sectors further down do
    // the same with 6 * 3 = 18 of 30.
    Search a = search_basic(30, 24);
    a.octant = true;
    a.max_per_octant = 2;
    searches.push_back(a);
    Search b = search_basic(25, 24);
    b.octant = true;
    b.max_per_hole = 2;
    b.anisotropy = Anisotropy::make(40, 20, 0, 1, 0.7, 0.4);
    searches.push_back(b);
    Search c = search_basic(30, 30);
    c.sectors = PlaneSectors{6, 3};
    searches.push_back(c);
    for (const Search& search : searches) {
        const SearchIndex idx = SearchIndex::build(s, search, std::nullopt);
        for (int k = 0; k < 40; ++k) {
            const Point3 t{u(rng), u(rng), u(rng) / 5};
            EXPECT_EQ(idx.find_neighbors_any(t).value(), brute_selection(idx, t));
        }
    }
}

}  // namespace
}  // namespace orvanta::estimation

namespace orvanta::estimation {
namespace {

TEST(SearchIndex, GrowsNodeByNode) {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> u(0, 50);
    SampleRecords all;
    for (int i = 0; i < 10; ++i) all.push_back(search_rec(u(rng), u(rng), 0));
    SearchIndex idx = SearchIndex::build(all, search_basic(15, 12), std::nullopt);
    EXPECT_TRUE(idx.sector_frame.flat);
    for (int i = 0; i < 300; ++i) {
        // Later nodes spread beyond the first box, so the grid both files and rebuilds.
        const SampleRecord node = search_rec(u(rng) * (1 + i / 50.0), u(rng), i < 150 ? 0 : u(rng) / 10);
        all.push_back(node);
        idx.add_node(node);
    }
    EXPECT_FALSE(idx.sector_frame.flat);
    for (int k = 0; k < 50; ++k) {
        const Point3 t{u(rng) * 3, u(rng), u(rng) / 10};
        std::vector<std::pair<double, std::uint32_t>> d;
        for (std::uint32_t i = 0; i < all.size(); ++i) {
            // No anisotropy is set, so raw coordinates give the same distances as the index's
            // frame; 225 is the squared radius of 15.
            const double dx = all[i].x - t[0], dy = all[i].y - t[1], dz = all[i].z - t[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (d2 <= 225) d.push_back({d2, i});
        }
        std::sort(d.begin(), d.end());
        std::vector<std::uint32_t> want;
        for (std::size_t j = 0; j < std::min<std::size_t>(12, d.size()); ++j) want.push_back(d[j].second);
        auto got = idx.find_neighbors_any(t);
        // An empty neighbourhood breaks min_samples = 1, so the index reports an error and not an
        // empty list.
        if (want.empty()) {
            EXPECT_FALSE(got);
        } else {
            EXPECT_EQ(got.value(), want);
        }
    }
}

}  // namespace
}  // namespace orvanta::estimation
