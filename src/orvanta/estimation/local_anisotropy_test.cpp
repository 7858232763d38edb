/*
 * Checks local anisotropy fields from construction through nearest-location lookup to the
 * neighbour searches that use their ellipsoids. The larger lookup tests store each location's
 * index as its first angle; `at` copies angles unchanged, so the angle of a result names the
 * location it chose. That choice is compared with a brute-force scan, with the general search, or
 * with both. Adding one NaN location sends a whole field to the general search, which is how the
 * two routes inside `at` are set against each other. The search tests pass an ellipsoid per call
 * to an index built without one.
 */
#include "orvanta/estimation/local_anisotropy.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>

namespace orvanta::estimation {
namespace {

constexpr double kLocalAnisotropyNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLocalAnisotropyInf = std::numeric_limits<double>::infinity();

// Only EstimationError is turned into text; another exception type leaves the helper and fails the
// test. The "no error" result lets one comparison cover both a wrong message and a missing throw.
std::string local_anisotropy_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EstimationError& e) {
        return e.what();
    }
    return "no error";
}

SampleRecord rec(double x, double y, double z, std::optional<std::uint32_t> hole = {},
                 std::optional<std::uint32_t> domain = {}) {
    SampleRecord r;
    r.x = x, r.y = y, r.z = z, r.hole = hole, r.domain = domain;
    return r;
}

// The minimum sample count keeps its default, which the expected text "need at least 1" further
// down depends on.
Search basic(double radius, std::uint64_t max_samples) {
    Search s;
    s.radius = radius;
    s.max_samples = max_samples;
    return s;
}

TEST(LocalAnisotropy, ConstructionChecks) {
    // Three coords, three angles and two ratios: the lengths are compared before a ratio is looked
    // at.
    EXPECT_EQ(local_anisotropy_error_of([] {
                  LocalAnisotropy::make({{}, {}, {}}, {{}, {}, {}}, {{0.5, 0.5}, {0.5, 0.5}});
              }),
              "invalid parameters: coords, angles and ratios need equal lengths");
    // Equal lengths of zero pass, so an empty field can be built; it is refused only once targets
    // are looked up in it.
    EXPECT_EQ(LocalAnisotropy::make({}, {}, {}).size(), 0u);
    EXPECT_EQ(local_anisotropy_error_of([] { LocalAnisotropy::make({{}}, {{}}, {{1.0, 1.0}}); }), "no error");
    // Zero is outside the range and 1 inside it. NaN is caught because the check negates `v > 0 &&
    // v <= 1`, which is false for NaN; testing `v <= 0 || v > 1` instead would let it through.
    for (double bad : {0.0, -0.5, 1.0000001, kLocalAnisotropyNaN}) {
        EXPECT_EQ(local_anisotropy_error_of([&] {
                      LocalAnisotropy::make({{}}, {{}}, {{0.5, bad}});
                  }),
                  "invalid parameters: ratios must be in (0, 1]")
            << bad;
        // The bad value moves to the first ratio, so a check that read only the second would fail
        // here.
        EXPECT_EQ(local_anisotropy_error_of([&] {
                      LocalAnisotropy::make({{}}, {{}}, {{bad, 0.5}});
                  }),
                  "invalid parameters: ratios must be in (0, 1]")
            << bad;
    }
    // A new field is made on each call, so no case sees scales set by an earlier one.
    const auto two = [] { return LocalAnisotropy::make({{}, {}}, {{}, {}}, {{1, 1}, {1, 1}}); };
    EXPECT_EQ(local_anisotropy_error_of([&] { LocalAnisotropy::with_scales(two(), {1}); }),
              "invalid parameters: one scale per location");
    // Infinity passes `s > 0`, so it is the finiteness test that refuses it.
    for (double bad : {0.0, -1.0, kLocalAnisotropyInf, kLocalAnisotropyNaN})
        EXPECT_EQ(local_anisotropy_error_of([&] {
                      LocalAnisotropy::with_scales(two(), {1, bad});
                  }),
                  "invalid parameters: scales must be positive")
            << bad;
    // 5e-324 is the smallest positive double, so a positive scale has no lower limit, and it must
    // come back unchanged rather than flushed to zero.
    EXPECT_EQ(LocalAnisotropy::with_scales(two(), {1, 5e-324}).scales[1], 5e-324);
}

TEST(LocalAnisotropy, AnisotropyAtScalesRangesAndKeepsTheConvention) {
    // The ranges are 2, 2 * 0.5 = 1 and 2 * 0.25 = 0.5. These products are exact in binary, so
    // they are compared without a tolerance.
    auto f = LocalAnisotropy::with_scales(LocalAnisotropy::make({{0, 0, 0}}, {{0, 0, 0}}, {{0.5, 0.25}}), {2});
    const Anisotropy a = f.anisotropy_at(0);
    EXPECT_EQ(a.major(), 2);
    EXPECT_EQ(a.semi(), 1);
    EXPECT_EQ(a.minor(), 0.5);
    const Matrix3 want{{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}};  // major north, semi-major west, minor up
    // The matrix is built from the angles alone, so the scale of 2 must not show in it. The
    // tolerance is for the rounding of the trigonometric functions.
    const Matrix3 r = f.rotation_matrices()[0];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], want[i][j], 1e-15);
}

TEST(LocalAnisotropy, AtTakesTheNearestLocationLowestIndexOnTies) {
    // The extents 10, 10 and 0 give a cell side of sqrt(2/3) * 10, about 8.16, and so 2 x 2 x 1
    // cells. The first two locations share a cell and the third has the opposite corner cell to
    // itself.
    auto f = LocalAnisotropy::make({{0, 0, 0}, {2, 0, 0}, {10, 10, 0}}, {{10, 0, 0}, {20, 0, 0}, {30, 0, 0}},
                                   {{1, 1}, {0.5, 0.5}, {0.25, 0.25}});
    // The third target is at squared distance 1 + 1 + 25 = 27 from location 2 and 49 + 81 + 25 =
    // 155 from location 1. The fourth lies far outside the cells, so its cell number is clamped to
    // the edge, and location 0 wins at 100 against 102.
    const std::vector<Point3> targets{{1, 0, 0}, {2, 0, 0}, {9, 9, 5}, {-100, 0, 0}};
    const LocalAnisotropy at = f.at(targets);
    EXPECT_EQ(at.coords, targets);
    ASSERT_EQ(at.size(), 4u);
    EXPECT_EQ(at.angles[0][0], 10);  // exactly between locations 0 and 1
    EXPECT_EQ(at.angles[1][0], 20);
    EXPECT_EQ(at.ratios[2][0], 0.25);
    EXPECT_EQ(at.angles[3][0], 10);
    // Without targets `at` returns before it looks at the field, so this also holds for an empty
    // field.
    EXPECT_EQ(f.at({}).size(), 0u);
    const LocalAnisotropy empty;
    EXPECT_EQ(local_anisotropy_error_of([&] { empty.at(targets); }),
              "invalid parameters: the anisotropy field is empty");
}

TEST(LocalAnisotropy, AtMatchesBruteForceNearest) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 100);
    std::vector<Point3> locs(400), targets(300);
    std::vector<Point3> angles(locs.size());
    for (std::size_t i = 0; i < locs.size(); ++i) {
        // Whole-number coordinates make the squared distances exact, so ties are true ties and not
        // a matter of rounding.
        locs[i] = {std::floor(u(rng)), std::floor(u(rng)), std::floor(u(rng) / 10)};  // many ties
        angles[i] = {static_cast<double>(i), 0, 0};
    }
    for (auto& t : targets) t = {std::floor(u(rng)), std::floor(u(rng)), std::floor(u(rng) / 10)};
    const auto f = LocalAnisotropy::make(locs, angles, std::vector<std::array<double, 2>>(locs.size(), {1, 1}));
    const auto at = f.at(targets);
    for (std::size_t k = 0; k < targets.size(); ++k) {
        std::size_t best = 0;
        double bd = kLocalAnisotropyInf;
        for (std::size_t i = 0; i < locs.size(); ++i) {
            // Offsets are taken straight from the target here, not through the first location as
            // `at` does; with small whole numbers both give the same values.
            const Point3 d = sub(locs[i], targets[k]);
            const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            // The strict comparison keeps the first index met at a given distance, which is the
            // tie rule `at` must follow.
            if (d2 < bd) bd = d2, best = i;
        }
        EXPECT_EQ(at.angles[k][0], static_cast<double>(best)) << k;
    }
}

// Targets over several lookup blocks, with non-finite ones in more than one block, take the nearest
// location (lowest index on ties) on 1 and 8 threads alike.
TEST(LocalAnisotropy, AtOverManyBlocksMatchesBruteForce) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0, 50);
    // Blocks hold 16384 targets, so 40000 make three: two full ones and a last one of 7232.
    std::vector<Point3> locs(300), targets(40000);
    std::vector<Point3> angles(locs.size());
    for (std::size_t i = 0; i < locs.size(); ++i) {
        locs[i] = {std::floor(u(rng)), std::floor(u(rng)), std::floor(u(rng) / 10)};
        angles[i] = {static_cast<double>(i), 0, 0};
    }
    // Targets reach down to -5 in x and y while no location is below 0, so some start from a
    // clamped edge cell.
    for (auto& t : targets) t = {u(rng) - 5, u(rng) - 5, std::floor(u(rng) / 5)};
    // One target in each of the three blocks gets a NaN, in y, z and x in turn, since 7, 20000 and
    // 39999 leave 1, 2 and 0 when divided by 3.
    for (std::size_t k : {7u, 20000u, 39999u}) targets[k][k % 3] = std::nan("");
    const auto f = LocalAnisotropy::make(locs, angles, std::vector<std::array<double, 2>>(locs.size(), {1, 1}));
    std::vector<LocalAnisotropy> runs;
    // The arena bounds the threads that the parallel loops inside `at` can use. `execute` returns
    // only when its work is done, so the two results are appended one after the other.
    for (int threads : {1, 8}) tbb::task_arena(threads).execute([&] { runs.push_back(f.at(targets)); });
    EXPECT_EQ(runs[0].angles, runs[1].angles);
    for (std::size_t k = 0; k < targets.size(); ++k) {
        std::size_t best = 0;
        double bd = kLocalAnisotropyInf;
        const Point3 ft = sub(targets[k], locs[0]);
        // For a non-finite target the loop body never runs and the expected index stays 0, the
        // value `at` fills its result with before searching.
        for (std::size_t i = 0; i < locs.size() && std::isfinite(ft[0] + ft[1] + ft[2]); ++i) {
            const Point3 fl = sub(locs[i], locs[0]);
            const double dx = fl[0] - ft[0], dy = fl[1] - ft[1], dz = fl[2] - ft[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (d2 < bd) bd = d2, best = i;
        }
        ASSERT_EQ(runs[0].angles[k][0], static_cast<double>(best)) << k;
    }
}

// The lookup measures offsets from the first location, as the neighbour search does, so far from the
// origin its choice among near-ties follows those offsets; flat fields, targets far outside and
// non-finite targets take the nearest by that same rule.
TEST(LocalAnisotropy, AtMatchesTheSearchDistanceEverywhere) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    const Point3 shift{512345.25, 7123456.5, 1234.0};
    // Layout 0 has coincident locations, layout 1 is flat in z so that the grid has a single layer
    // of cells, and layout 2 is moved far from the origin.
    for (int layout = 0; layout < 3; ++layout) {
        std::vector<Point3> locs(3000), targets(4000);
        for (auto& p : locs) {
            p = {std::round(400 * u(rng)) / 4, std::round(400 * u(rng)) / 4, layout == 1 ? 0.0 : std::round(40 * u(rng))};
            if (layout == 2) p = {p[0] + shift[0], p[1] + shift[1], p[2] + shift[2]};
        }
        // Fifty locations share one point and always tie, so of these only index 0 may be chosen.
        // Index 0 is also the origin of the offsets.
        if (layout == 0) std::fill(locs.begin(), locs.begin() + 50, Point3{7, 7, 7});
        for (auto& t : targets) {
            // Targets span -50 to 150 in x and y and -10 to 50 in z, against 0 to 100 and at most
            // 0 to 40 for the locations, so many lie outside the cells.
            t = {std::round(1600 * u(rng)) / 8 - 50, std::round(1600 * u(rng)) / 8 - 50, std::round(60 * u(rng)) - 10};
            if (layout == 2) t = {t[0] + shift[0], t[1] + shift[1], t[2] + shift[2]};
        }
        // These three are compared only with the general search, in the last loop; the brute-force
        // loop starts at 3.
        targets[0] = {1e12, -1e12, 3};
        targets[1] = {std::nan(""), 0, 0};
        targets[2] = {kLocalAnisotropyInf, 0, 0};
        std::vector<Point3> angles(locs.size());
        for (std::size_t i = 0; i < locs.size(); ++i) angles[i] = {static_cast<double>(i), 0, 0};
        const auto f = LocalAnisotropy::make(locs, angles, std::vector<std::array<double, 2>>(locs.size(), {1, 1}));
        const LocalAnisotropy at = f.at(targets);
        const LocalAnisotropy general = [&] {
            // Every target through the general search: a non-finite location sends the whole field there.
            std::vector<Point3> with_nan = locs;
            // It goes last so that the first location, from which the offsets are measured, and
            // all the other indices stay as they were.
            with_nan.push_back({std::nan(""), 0, 0});
            std::vector<Point3> a = angles;
            // An angle of -1 matches no real index, so choosing the NaN location would show up as
            // a mismatch.
            a.push_back({-1, 0, 0});
            return LocalAnisotropy::make(with_nan, a, std::vector<std::array<double, 2>>(a.size(), {1, 1})).at(targets);
        }();
        for (std::size_t k = 3; k < targets.size(); ++k) {
            const Point3 ft = sub(targets[k], locs[0]);
            std::size_t best = 0;
            double bd = kLocalAnisotropyInf;
            for (std::size_t i = 0; i < locs.size(); ++i) {
                const Point3 fl = sub(locs[i], locs[0]);
                const double dx = fl[0] - ft[0], dy = fl[1] - ft[1], dz = fl[2] - ft[2];
                const double d2 = dx * dx + dy * dy + dz * dz;
                if (d2 < bd) bd = d2, best = i;
            }
            ASSERT_EQ(at.angles[k][0], static_cast<double>(best)) << layout << " " << k;
        }
        for (std::size_t k = 0; k < targets.size(); ++k) ASSERT_EQ(at.angles[k], general.angles[k]) << layout << " " << k;
    }
}

// Offsets from the first location that overflow, and fields far wider along one axis than another,
// give the general search's choice.
TEST(LocalAnisotropy, AtOnExtremeExtentsMatchesTheGeneralSearch) {
    const auto lookup = [](std::vector<Point3> locs, const std::vector<Point3>& targets, bool general) {
        if (general) locs.push_back({kLocalAnisotropyNaN, 0, 0});
        std::vector<Point3> angles(locs.size());
        for (std::size_t i = 0; i < locs.size(); ++i) angles[i] = {static_cast<double>(i), 0, 0};
        const auto f = LocalAnisotropy::make(locs, angles, std::vector<std::array<double, 2>>(locs.size(), {1, 1}));
        std::vector<double> chosen;
        // The loop's range refers to a member of the returned field, which keeps that temporary
        // alive until the loop ends.
        for (const Point3& a : f.at(targets).angles) chosen.push_back(a[0]);
        return chosen;
    };
    struct Case {
        std::vector<Point3> locs, targets;
    };
    std::vector<Case> cases = {
        // The third location lies 2e308 from the first.
        {{{1e308, 0, 0}, {1e308, 1, 0}, {-1e308, 0, 0}},
         {{1e308, 0.4, 0}, {-1e308, 0, 0}, {0, 0, 0}, {-1e308, 0.6, 0}}},
        // Finite field, targets whose offsets overflow.
        {{{1e308, 0, 0}, {1e308, 1, 0}, {1e308, 2, 0}}, {{-1e308, 0.4, 0}, {-1e308, 1.6, 0}, {1e308, 1.6, 0}}},
    };
    Case skew;
    // The product of roots gives a cell side of about 28, while z extends to 3.99e32. The side is
    // therefore doubled until the grid has at most 4 * 400 + 8 = 1608 cells, which leaves a single
    // cell along x.
    for (int i = 0; i < 400; ++i) skew.locs.push_back({i * 1e-30, 0, i * 1e30});
    for (int i = 0; i < 300; ++i) skew.targets.push_back({(i % 17) * 3e-29, 0, i * 1.37e30});
    cases.push_back(skew);
    for (std::size_t c = 0; c < cases.size(); ++c)
        for (const Point3& t : cases[c].targets) {
            // Where the offsets the search compares overflow, the nearest cannot be told: refused by both,
            // never answered with the first location.
            const auto one = [&](bool general) -> std::optional<double> {
                // Targets are looked up one at a time because a single refused target makes the
                // whole call to `at` throw.
                try {
                    return lookup(cases[c].locs, {t}, general)[0];
                } catch (const EstimationError&) {
                    return std::nullopt;
                }
            };
            // In the first two cases a target whose x is not 1e308 is at least 1e308 from the
            // first location, so the square of that offset overflows even where the offset itself
            // is finite, as for x = 0. A target that coincides with the third location is refused
            // for the same reason.
            const bool beyond = t[0] != 1e308 && c < 2;
            // Two refusals compare equal as empty optionals, so the next check is needed to tell
            // agreement on an answer from agreement on a refusal.
            EXPECT_EQ(one(false), one(true)) << c << " " << t[0] << " " << t[1];
            EXPECT_EQ(one(false).has_value(), !beyond) << c << " " << t[0] << " " << t[1];
        }
}

TEST(LocalAnisotropy, FromAxes) {
    struct Case {
        Point3 major, second;
        double azimuth, dip;
    };
    // A major axis that points up is reversed first: (0.6, 0, 0.8) becomes (-0.6, 0, -0.8), which
    // heads west at azimuth 270 and dips by asin(0.8), about 53.13 degrees. The axis of length 2
    // must give the same angles as its unit version.
    const Case cases[] = {
        {{0, 0, 1}, {1, 0, 0}, 0, 90},     {{1, 0, 0}, {0, 1, 0}, 90, 0},  {{0, -1, 0}, {1, 0, 0}, 180, 0},
        {{0.6, 0, 0.8}, {0, 1, 0}, 270, 53.13010235415598}, {{0, 1, 0}, {1, 0, 0}, 0, 0},
        {{0, 2, 0}, {1, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        const auto f = LocalAnisotropy::from_axes({{1, 2, 3}}, {{c.major, c.second, {0.5, 0.2}}});
        EXPECT_NEAR(f.angles[0][0], c.azimuth, 1e-12) << c.major[0] << c.major[1] << c.major[2];
        EXPECT_NEAR(f.angles[0][1], c.dip, 1e-12);
        EXPECT_EQ(f.scales, std::vector<double>{1.0});
        // The frame rebuilt from the angles has the orthonormalised axes.
        const auto [u, v] = orthonormalize_axis_pair(c.major, c.second);
        const Matrix3 r = f.rotation_matrices()[0];
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(r[0][i], u[i], 1e-12);
            EXPECT_NEAR(r[1][i], v[i], 1e-12);
        }
    }
    // Equality treats -0 and +0 alike, so the signs of the horizontal zeros are covered by the
    // azimuth of 0 expected for the vertical axis above, not by this line.
    EXPECT_EQ(orthonormalize_axis_pair({0, 0, 1}, {1, 0, 0}).first, (Point3{0, 0, -1}));
    std::vector<Point3> angles;
    std::vector<std::array<double, 2>> ratios;
    angles_from_axis_pairs({}, angles, ratios);
    EXPECT_TRUE(angles.empty() && ratios.empty());
    // Ratios of 3 and -1 would be refused by `make`, but this route passes them on as given.
    angles_from_axis_pairs({{{0, 1, 0}, {1, 0, 0}, {0.5, 0.2}}, {{0, 1, 0}, {1, 0, 0}, {3, -1}}}, angles, ratios);
    EXPECT_EQ(ratios, (std::vector<std::array<double, 2>>{{0.5, 0.2}, {3, -1}}));
    // These items are appended at indices 2 and 3. A second axis parallel to the major leaves a
    // zero remainder, and dividing it by its length of 0 gives NaN, which reaches the rake. A zero
    // major axis gives NaN already in the azimuth. Neither case throws.
    angles_from_axis_pairs({{{0, 1, 0}, {0, 3, 0}, {1, 1}}, {{0, 0, 0}, {0, 1, 0}, {1, 1}}}, angles, ratios);
    EXPECT_TRUE(std::isnan(angles[2][2]));
    EXPECT_TRUE(std::isnan(angles[3][0]));
}

// Samples within `radius` of the local metric, ascending (distance, index).
std::vector<std::uint32_t> brute_local(const SampleRecords& s, const Point3& t, const Anisotropy& a,
                                       double radius, std::size_t max) {
    std::vector<std::pair<double, std::uint32_t>> d;
    for (std::uint32_t i = 0; i < s.size(); ++i) {
        const double di = a.scaled_distance(t, s[i].point());
        // The radius itself is included. A NaN distance fails the comparison and is left out,
        // which also keeps the sort's ordering valid.
        if (di <= radius) d.push_back({di, i});
    }
    // Pairs compare by distance and then by index, so ties come out in ascending index order.
    std::sort(d.begin(), d.end());
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < d.size() && k < max; ++k) out.push_back(d[k].second);
    return out;
}

TEST(LocalAnisotropySearch, SelectsInsideTheLocalEllipsoid) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-20, 20);
    SampleRecords s;
    for (int i = 0; i < 600; ++i) s.push_back(rec(std::round(u(rng)), std::round(u(rng)), std::round(u(rng) / 4)));
    // Distances are divided by the local ranges, so a radius of 1 means the ellipsoid's own
    // surface: with ranges of 6 it reaches 6 units.
    const Search search = basic(1.0, 25);
    const SearchIndex index = SearchIndex::build(s, search, std::nullopt);
    const Anisotropy iso = Anisotropy::make(0, 0, 0, 6, 6, 6);
    const Anisotropy turned = Anisotropy::make(35, 20, 10, 12, 4, 2);
    for (const Point3& t : {Point3{0, 0, 0}, Point3{3.5, -2, 1}, Point3{19, 19, 5}}) {
        for (const Anisotropy* a : {&iso, &turned}) {
            const auto got = index.find_neighbors_local_anisotropy(t, std::nullopt, *a);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, brute_local(s, t, *a, 1.0, 25));
        }
    }
    // An east-west ellipsoid finds a sample 5 east but none 5 north.
    const SampleRecords two{rec(0, 5, 0), rec(5, 0, 0), rec(1, 0, 0)};
    const SearchIndex small = SearchIndex::build(two, basic(1.0, 10), std::nullopt);
    // With the major axis turned east, the samples at 1 and 5 east have scaled distances 0.1 and
    // 0.5, hence the order 2, 1. The one 5 north is at 5 / 1 = 5, beyond the radius of 1.
    EXPECT_EQ(*small.find_neighbors_local_anisotropy({0, 0, 0}, std::nullopt, Anisotropy::make(90, 0, 0, 10, 1, 1)),
              (std::vector<std::uint32_t>{2, 1}));
    // Exactly on the radius, and ties by index.
    const SampleRecords ring{rec(0, 2, 0), rec(2, 0, 0), rec(0, -2, 0), rec(3, 0, 0)};
    const SearchIndex r = SearchIndex::build(ring, basic(1.0, 10), std::nullopt);
    // Three samples are at exactly 2 / 2 = 1 and are kept; the fourth is at 3 / 2 = 1.5.
    EXPECT_EQ(*r.find_neighbors_local_anisotropy({0, 0, 0}, std::nullopt, Anisotropy::make(0, 0, 0, 2, 2, 2)),
              (std::vector<std::uint32_t>{0, 1, 2}));
    // Non-finite angles give NaN distances: nothing is found.
    const auto none = r.find_neighbors_local_anisotropy({0, 0, 0}, std::nullopt,
                                                        Anisotropy::make(kLocalAnisotropyNaN, 0, 0, 2, 2, 2));
    ASSERT_FALSE(none);
    EXPECT_STREQ(none.error().what(), "search failed: found 0 samples, need at least 1");
}

TEST(LocalAnisotropySearch, KeepsTheOtherRulesInTheLocalFrame) {
    // Sectors turn with the local azimuth: east lies on the local major axis.
    SectorFrame sf;
    sf.flat = false;
    sf.rotation = rotation_of_angles(90, 0, 0);
    EXPECT_EQ(sf.sector_of({1, 0, 0}, {0, 0, 0}), 7u);

    // Plane sectors of 4, one sample each: two samples share a sector unturned, not turned by 45.
    Search sectors = basic(1.0, 10);
    sectors.sectors = PlaneSectors{4, 1};
    const SampleRecords s{rec(1, 0.5, 0), rec(0.5, 1, 0)};
    const SearchIndex idx = SearchIndex::build(s, sectors, std::nullopt);
    // At azimuth 45 the major axis runs between the two samples, so they fall on opposite sides of
    // it and each fills its own sector.
    EXPECT_EQ(*idx.find_neighbors_local_anisotropy({0, 0, 0}, std::nullopt, Anisotropy::make(45, 0, 0, 5, 5, 5)),
              (std::vector<std::uint32_t>{0, 1}));
    // Both samples are at distance sqrt(1.25), so the limit of one per sector is settled by the
    // lower index.
    EXPECT_EQ(*idx.find_neighbors_local_anisotropy({0, 0, 0}, std::nullopt, Anisotropy::make(0, 0, 0, 5, 5, 5)),
              (std::vector<std::uint32_t>{0}));
    // Equal ranges make a sphere, so the turn by 90 changes no distance, and samples 1, 2 and 3
    // units away all lie within the range of 5.
    const Anisotropy a = Anisotropy::make(90, 0, 0, 5, 5, 5);

    // Per-hole cap and minimum holes.
    Search holes = basic(1.0, 10);
    holes.max_per_hole = 1;
    holes.min_holes = 3;
    const SampleRecords h{rec(1, 0, 0, 7), rec(2, 0, 0, 7), rec(3, 0, 0, 8)};
    const auto fail = SearchIndex::build(h, holes, std::nullopt).find_neighbors_local_anisotropy({0, 0, 0}, {}, a);
    ASSERT_FALSE(fail);
    // Three samples are in range but come from holes 7 and 8 only, so the count in the message is
    // of distinct holes.
    EXPECT_STREQ(fail.error().what(), "search failed: samples from 2 holes, need at least 3");

    // Co-located samples with a target domain: one of the target's domain replaces the first.
    const SampleRecords d{rec(1, 0, 0, {}, 2), rec(1, 0, 0, {}, 1), rec(2, 0, 0, {}, 1)};
    Search soft = basic(1.0, 10);
    soft.soft = Soft{10.0, {}};
    const SearchIndex di = SearchIndex::build(d, soft, std::nullopt);
    EXPECT_EQ(*di.find_neighbors_local_anisotropy({0, 0, 0}, 1u, a), (std::vector<std::uint32_t>{1, 2}));
    // With no target domain there is nothing to prefer, and both co-located samples stay.
    EXPECT_EQ(*di.find_neighbors_local_anisotropy({0, 0, 0}, std::nullopt, a), (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(LocalAnisotropySearch, IndexOfAPassDropsTheSearchEllipsoid) {
    Search s = basic(2.0, 4);
    s.anisotropy = Anisotropy::make(0, 0, 0, 100, 1, 1);
    const auto field = LocalAnisotropy::make({{0, 0, 0}}, {{0, 0, 0}}, {{1, 1}});
    const SampleRecords samples{rec(0, 50, 0)};
    // Two targets against a field of one location: the count is checked before an index is built.
    EXPECT_EQ(local_anisotropy_error_of([&] { build_local_anisotropy_index(2, field, samples, s); }),
              "invalid parameters: one local anisotropy per target");
    const SearchIndex idx = build_local_anisotropy_index(1, field, samples, s);
    // The ellipsoid is dropped from a copy of the search, so the caller's `s` keeps its own.
    EXPECT_FALSE(idx.search.anisotropy);
    // With no ellipsoid left the index works in unrotated axes, so the matrix is exactly the
    // identity and needs no tolerance.
    EXPECT_EQ(idx.frame, kIdentity3);
}

}  // namespace
}  // namespace orvanta::estimation
