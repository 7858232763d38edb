/*
 * Tests the kriging diagnostics, the neighbourhood statistics, the hole distances and the simple
 * interpolators against two kinds of reference: small cases worked by hand, and a second, more
 * direct computation of the same numbers. The nested quality entries are held to a fresh kriging
 * of each prefix within 1e-9, whereas the neighbourhood statistics must agree bit for bit between
 * input orders, thread counts, and the indexed and single-target paths. Random input comes from
 * fixed seeds and feeds only comparisons of two computations, so no expected number depends on
 * what the generator draws.
 */
#include "orvanta/estimation/quality.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "orvanta/estimation/block.hpp"
#include "orvanta/estimation/neighborhood.hpp"
#include "orvanta/estimation/simple_interp.hpp"

namespace orvanta::estimation {
namespace {

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

constexpr double kQualityNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kQualityInf = std::numeric_limits<double>::infinity();

// Without a hole argument the sample belongs to no hole, which the statistics treat differently
// from sharing one.
SampleRecord quality_rec(double x, double y, double z, double v, std::optional<std::uint32_t> hole = {}) {
    SampleRecord r;
    r.x = x, r.y = y, r.z = z, r.value = v, r.hole = hole;
    return r;
}

// Coordinates fill a flat box of 100 x 100 x 10 and values run from 0 to 5. C++ does not fix the
// order in which the four draws are evaluated as arguments, so the samples may differ between
// compilers; tests must not rely on particular ones.
SampleRecords quality_random_samples(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 100);
    SampleRecords s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(quality_rec(u(rng), u(rng), u(rng) / 10, u(rng) / 20));
    return s;
}

const Variogram kQualityVariogram(0.2, {Structure{Model::of(ModelKind::Spherical), 0.8, 60}});

// Solves the system anew for each k and expects entry k - 1 to match, which shows that the single
// factorisation really gives the result of every prefix.
TEST(Quality, NestedEntriesEqualKrigingWithEachPrefix) {
    const auto nb = quality_random_samples(12, 1);
    const Point3 t{50, 50, 5};
    std::vector<double> c0;
    // Covariances must be in the order of the samples, since entry k uses the first k of both
    // lists.
    for (const auto& s : nb) c0.push_back(kQualityVariogram.covariance_between_points(s.point(), t));
    struct Case {
        Kind kind;
        DriftRows drift;
    };
    const std::vector<Case> cases = {{Kind::ordinary(), ordinary_drift_rows(nb.size())},
                                     {Kind::simple(0), simple_drift_rows(nb.size())}};
    for (const Case& c : cases) {
        // The estimate is for a point, so the support variance is the total sill.
        const auto entries =
            nested_kriging_quality(nb, kQualityVariogram, c0, c.drift, kQualityVariogram.total_sill());
        ASSERT_EQ(entries.size(), nb.size());
        for (std::size_t k = 1; k <= nb.size(); ++k) {
            // Stops the test before an absent entry would be dereferenced below.
            ASSERT_TRUE(entries[k - 1]);
            const auto r = krige_point(c.kind, t, std::span(nb).first(k), kQualityVariogram).value();
            const QualityMeasures q = quality_measures(r);
            EXPECT_NEAR(entries[k - 1]->slope, q.slope, 1e-9);
            EXPECT_NEAR(entries[k - 1]->efficiency, q.efficiency, 1e-9);
            if (c.kind.tag == Kind::Tag::Simple) {
                // Exact, not merely near: with no drift term the multiplier part is zero, and the
                // slope is a number divided by itself.
                EXPECT_EQ(entries[k - 1]->slope, 1.0);
                EXPECT_EQ(q.slope, 1.0);
            }
        }
    }
    // Universal drift of p terms: the first p - 1 entries are absent.
    const DriftRows uk = build_polynomial_drift(points_of(nb), t, 1);
    const auto ue = nested_kriging_quality(nb, kQualityVariogram, c0, uk, kQualityVariogram.total_sill());
    // A drift of degree 1 in three dimensions has the four terms 1, x, y and z, so sizes 1 to 3
    // cannot be solved and size 4 is the first that might be.
    for (std::size_t k = 1; k < 4; ++k) EXPECT_FALSE(ue[k - 1]);
    const auto r = krige_point_with_drift(t, nb, uk, kQualityVariogram).value();
    EXPECT_NEAR(ue.back()->slope, quality_measures(r).slope, 1e-9);
}

TEST(Quality, BlockPrefixesUseBlockCovariances) {
    const auto nb = quality_random_samples(9, 2);
    const auto pts = block_points({2, 2, 2}, {50, 50, 5}, {10, 10, 4});
    // Going from point to block changes only the right-hand side and the support variance; the
    // sample covariances stay as they are. The nested routine therefore needs no knowledge of
    // blocks, just these two terms.
    const auto [kbar, bv] = block_covariance_terms(pts, nb, kQualityVariogram);
    const auto e = nested_kriging_quality(nb, kQualityVariogram, kbar, ordinary_drift_rows(nb.size()), bv);
    const auto r = block_krige_point(Kind::ordinary(), pts, nb, kQualityVariogram).value();
    EXPECT_NEAR(e.back()->efficiency, quality_measures(r).efficiency, 1e-9);
    EXPECT_NEAR(e.back()->slope, quality_measures(r).slope, 1e-9);
}

TEST(Quality, CalibratedCountAndNegativeWeights) {
    using K = Calibration::Kind;
    // Position i stands for i + 1 neighbours: size 1 could not be solved, and size 4 has NaN
    // measures.
    const std::vector<std::optional<QualityEntry>> e = {
        std::nullopt, QualityEntry{0.5, 0.2}, QualityEntry{0.9, 0.4}, QualityEntry{kQualityNaN, kQualityNaN},
        QualityEntry{0.95, 0.6}};
    // A minimum of 0 starts at size 1, which is absent; size 2 has 0.5, and size 3 meets the
    // target exactly, which is enough.
    EXPECT_EQ(calibrated_sample_count(K::Slope, 0.9, 0, e, 5), std::make_pair(std::uint64_t{3}, true));
    // Size 3 lies below the minimum and the NaN of size 4 never reaches a target, which leaves
    // size 5 with 0.95.
    EXPECT_EQ(calibrated_sample_count(K::Slope, 0.9, 4, e, 5), std::make_pair(std::uint64_t{5}, true));
    // The best efficiency is 0.6, so the full count comes back with false.
    EXPECT_EQ(calibrated_sample_count(K::Efficiency, 0.7, 1, e, 5), std::make_pair(std::uint64_t{5}, false));
    EXPECT_EQ(calibrated_sample_count(K::Slope, kQualityNaN, 1, e, 5),
              std::make_pair(std::uint64_t{5}, false));
    // The minimum exceeds the number of entries, so nothing is examined although every finite
    // slope would do.
    EXPECT_EQ(calibrated_sample_count(K::Slope, 0.1, 9, e, 5), std::make_pair(std::uint64_t{5}, false));
    EXPECT_NEAR(negative_weight_sum(std::vector<double>{0.5, -0.2, 0.7, -0.1}), -0.3, 1e-15);
    const double none = negative_weight_sum(std::vector<double>{1.0});
    // Comparing with 0.0 accepts either zero; the sign bit pins the negative one.
    EXPECT_TRUE(none == 0.0 && std::signbit(none));
    EXPECT_TRUE(std::isnan(negative_weight_sum({})));
}

TEST(Quality, CompareEstimates) {
    // The fourth pair has a NaN estimate and the fifth an infinite truth, so three remain. Both
    // means are 2, the squared deviations sum to 2 for the estimates and 0.5 for the truths, and
    // their products to 1. That gives correlation 1 / sqrt(2 * 0.5) = 1 and slope 1 / 2; the
    // squared errors are 0.25, 0 and 0.25.
    const std::vector<double> e = {1, 2, 3, kQualityNaN, 5}, t = {1.5, 2, 2.5, 9, kQualityInf};
    const Comparison c = compare_estimates(e, t).value();
    EXPECT_EQ(c.n, 3u);
    EXPECT_DOUBLE_EQ(c.mean_error, 0.0);
    EXPECT_DOUBLE_EQ(c.rmse, std::sqrt(0.5 / 3));
    EXPECT_DOUBLE_EQ(c.correlation, 1.0);
    EXPECT_DOUBLE_EQ(c.slope, 0.5);
    const Comparison same = compare_estimates(std::vector<double>{1, 2, 4}, std::vector<double>{1, 2, 4}).value();
    EXPECT_EQ(same.rmse, 0.0);
    EXPECT_EQ(same.slope, 1.0);
    // No usable pair is still a result, with count 0 and NaN measures. Only lists of different
    // length are an error.
    const Comparison empty =
        compare_estimates(std::vector<double>{kQualityNaN}, std::vector<double>{1}).value();
    EXPECT_EQ(empty.n, 0u);
    EXPECT_TRUE(std::isnan(empty.rmse));
    EXPECT_STREQ(compare_estimates(e, std::vector<double>{1}).error().what(),
                 "invalid parameters: 5 estimates for 1 true values");
}

TEST(NeighborhoodStats, HandWorkedRecord) {
    const SampleRecords s = {quality_rec(3, 0, 0, 30, 1), quality_rec(0, 0, 0, 10),
                             quality_rec(0, 4, 0, 20, 1), quality_rec(0, 0, 10, kQualityNaN, 2)};
    // The distances are 3, 0, 4 and 10. The three nearest hold 10, 30 and 20, so the mean is 20
    // and the variance (100 + 100 + 0) / 3, divided by the count and not by one less. The sample
    // at distance 0 alone decides the inverse-distance value.
    const NeighborhoodStats st = neighborhood_stats_at({0, 0, 0}, s, 3, 5, nullptr);
    EXPECT_EQ(st.n_within, 3u);
    EXPECT_EQ(st.n_holes, 2u);  // hole 1 twice and one sample without a hole
    EXPECT_EQ(st.nearest_dist, 0.0);
    EXPECT_EQ(st.max_dist_knn, 4.0);
    EXPECT_DOUBLE_EQ(st.mean_dist_knn, 7.0 / 3);
    EXPECT_DOUBLE_EQ(st.value_mean, 20.0);
    EXPECT_DOUBLE_EQ(st.value_var, 200.0 / 3);
    EXPECT_EQ(st.value_idw, 10.0);
    // The radius limits the count within it but not the nearest k: one sample lies within 0.5, yet
    // the maximum is 30, from distance 3. With k = 10 all four are used, and the missing value
    // makes the mean NaN while minimum and maximum pass over it.
    const NeighborhoodStats far = neighborhood_stats_at({0, 0, 0}, s, 10, 0.5, nullptr);
    EXPECT_EQ(far.n_within, 1u);
    EXPECT_TRUE(std::isnan(far.value_mean));
    EXPECT_EQ(far.value_min, 10.0);
    EXPECT_EQ(far.value_max, 30.0);
    // A single sample off the target gets the whole weight after normalisation, so its value must
    // return exactly.
    const NeighborhoodStats idw =
        neighborhood_stats_at({1, 0, 0}, std::span(s).first(1), 1, kQualityInf, nullptr);
    EXPECT_EQ(idw.value_idw, 30.0);
    // With k = 0 there is no nearest sample: its distance is infinite and the values are NaN,
    // without an error.
    const NeighborhoodStats empty = neighborhood_stats_at({0, 0, 0}, s, 0, 5, nullptr);
    EXPECT_EQ(empty.nearest_dist, kQualityInf);
    EXPECT_TRUE(std::isnan(empty.value_idw));
    // A NaN distance orders last and stops nothing.
    const SampleRecords nan_first = {quality_rec(kQualityNaN, 0, 0, 1), quality_rec(1, 0, 0, 2)};
    const NeighborhoodStats n = neighborhood_stats_at({0, 0, 0}, nan_first, 1, kQualityInf, nullptr);
    EXPECT_EQ(n.nearest_dist, 1.0);
    EXPECT_EQ(n.value_mean, 2.0);
}

TEST(NeighborhoodStats, HolesCountedOnceWhateverTheirCodes) {
    // Codes that share their low and their high bits, repeats far apart, and more holes than the
    // small set of the usual neighbourhoods holds.
    std::mt19937_64 rng(7);
    // Sizes on both sides of 64, from a single sample to 200.
    for (const std::size_t n : {1, 2, 17, 40, 64, 65, 200}) {
        SampleRecords s;
        std::vector<std::uint32_t> codes;
        for (std::size_t i = 0; i < n; ++i) {
            // Picks lie between 0 and n / 2, so many codes occur more than once.
            const std::uint32_t pick = static_cast<std::uint32_t>(rng() % (n / 2 + 1));
            // Three families of codes: multiples of 2^25 have equal low bits, multiples of 128
            // have their low seven bits clear, and those counted down from the top share their
            // high bits. The largest pick is 100, so the shift stays within 32 bits.
            const std::uint32_t code = pick % 3 == 0 ? pick << 25 : (pick % 3 == 1 ? pick * 128 : 0xFFFFFFFFu - pick);
            SampleRecord r = quality_rec(static_cast<double>(i), 0, 0, 1.0, code);
            if (i % 7 == 3) r.hole.reset();
            s.push_back(r);
            if (r.hole) codes.push_back(code);
        }
        std::sort(codes.begin(), codes.end());
        const auto holes = static_cast<std::uint64_t>(std::unique(codes.begin(), codes.end()) - codes.begin());
        // Samples without a hole count one each. They are i = 3, 10, 17 and so on, and (n + 3) / 7
        // counts those below n: for n = 17 that is 20 / 7 = 2, namely 3 and 10.
        const auto without = static_cast<std::uint64_t>((n + 3) / 7);
        // With k = 1 and an infinite radius the hole count must still cover all the samples, so it
        // follows the radius and not k.
        EXPECT_EQ(neighborhood_stats_at({0, 0, 0}, s, 1, kQualityInf, nullptr).n_holes, holes + without) << n;
    }
}

// Neighbours given nearest first are read in place; in any other order they are sorted first. Both
// must give the same bits for the same neighbours: here all at distinct distances, so the sorted order
// is the given one whatever the input order.
TEST(NeighborhoodStats, NearestFirstAndShuffledAgreeBitForBit) {
    const Anisotropy turned = Anisotropy::make(30, 10, 0, 40, 20, 5);
    struct Case {
        const char* what;
        std::size_t n;
        std::uint64_t k;
        double radius;
        const Anisotropy* anisotropy;
        bool on_target, nan_value, nan_coordinate;
    };
    const Case cases[] = {
        {"a usual neighbourhood", 32, 32, kQualityInf, nullptr, false, false, false},
        {"fewer kept than given, within a radius", 30, 12, 20, nullptr, false, false, false},
        {"a sample on the target", 9, 9, kQualityInf, nullptr, true, false, false},
        {"a missing value", 9, 5, kQualityInf, nullptr, false, true, false},
        {"a non-finite coordinate last", 9, 9, kQualityInf, nullptr, false, false, true},
        {"more holes than the small set holds", 150, 40, 30, nullptr, false, false, false},
        {"an anisotropy", 25, 25, 2, &turned, true, false, false},
    };
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-30, 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Point3 target{1, 2, 3};
        // The distance written out for one sample. It serves to order the input and, further down,
        // as the reference for the reported distances.
        const auto distance_of = [&](const SampleRecord& r) {
            const double dx = r.x - target[0], dy = r.y - target[1], dz = r.z - target[2];
            return c.anisotropy ? c.anisotropy->scaled_distance(target, r.point())
                                : std::sqrt(dx * dx + dy * dy + dz * dz);
        };
        std::vector<std::pair<double, SampleRecord>> keyed;
        for (std::size_t i = 0; i < c.n; ++i) {
            SampleRecord r = quality_rec(u(rng), u(rng), u(rng), u(rng),
                                         static_cast<std::uint32_t>(rng() % (c.n / 3 + 1)));
            // Some samples lose their hole, so both ways of counting holes occur in one
            // neighbourhood.
            if (i % 5 == 2) r.hole.reset();
            // Nearer than the inverse-distance weights take, not at the very spot.
            if (c.on_target && i == 0) r.x = target[0] + 1e-13, r.y = target[1], r.z = target[2];
            if (c.nan_value && i == 3) r.value = kQualityNaN;
            if (c.nan_coordinate && i == 4) r.z = kQualityNaN;
            const double d = distance_of(r);
            // A NaN key would break the strict ordering that std::sort requires; infinity puts
            // that sample last instead.
            keyed.emplace_back(std::isnan(d) ? kQualityInf : d, r);
        }
        // Compares the distance alone. The records need no order of their own, because the
        // distances are distinct.
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        SampleRecords nearest_first;
        for (const auto& [d, r] : keyed) nearest_first.push_back(r);
        SampleRecords shuffled = nearest_first;
        // Reversing puts the farthest first, and the swap with the middle breaks the descending
        // order too, so the second input is sorted in neither direction.
        std::reverse(shuffled.begin(), shuffled.end());
        std::swap(shuffled[0], shuffled[shuffled.size() / 2]);
        const NeighborhoodStats a = neighborhood_stats_at(target, nearest_first, c.k, c.radius, c.anisotropy);
        const NeighborhoodStats b = neighborhood_stats_at(target, shuffled, c.k, c.radius, c.anisotropy);
        EXPECT_EQ(a.n_within, b.n_within);
        EXPECT_EQ(a.n_holes, b.n_holes);
        const double fa[] = {a.nearest_dist, a.mean_dist_knn, a.max_dist_knn, a.value_mean, a.value_var,
                             a.value_min,    a.value_max,     a.value_idw};
        const double fb[] = {b.nearest_dist, b.mean_dist_knn, b.max_dist_knn, b.value_mean, b.value_var,
                             b.value_min,    b.value_max,     b.value_idw};
        // Compares bits because some fields can be NaN, which is not equal to itself, and because
        // 0.0 and -0.0 would otherwise pass as the same.
        EXPECT_EQ(std::memcmp(fa, fb, sizeof fa), 0);
        // And the distances are those of one sample at a time, whatever pairs them up on the way.
        const double nearest = distance_of(nearest_first.front());
        // The k-th neighbour, or the last one if fewer are given. It is computed afresh from the
        // record since the sort key holds infinity in place of NaN, and with the non-finite
        // coordinate this last distance is the NaN itself.
        const double kth = distance_of(nearest_first[std::min<std::size_t>(c.k, c.n) - 1]);
        EXPECT_EQ(std::memcmp(&a.nearest_dist, &nearest, sizeof nearest), 0);
        EXPECT_EQ(std::memcmp(&a.max_dist_knn, &kth, sizeof kth), 0);
    }
}

// The indexed statistics of many targets are the records of the full sort over every sample, bit for
// bit: on a lattice with every point given twice, distances tie everywhere, at the k-th neighbour and
// at the radius too, and ties must fall to the lower sample index as there.
TEST(NeighborhoodStats, IndexedTargetsEqualTheFullSortBitForBit) {
    const Anisotropy turned = Anisotropy::make(30, 10, 0, 40, 20, 5);
    const Anisotropy along = Anisotropy::make(0, 0, 0, 20, 10, 5);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-5, 125);
    // The second shift moves the lattice to coordinates of millions, where differences are taken
    // between large numbers and rounding is coarser.
    for (const double shift : {0.0, 3.5e6}) {
        SampleRecords samples;
        // 2 x 4 x 12 x 12 = 1152 samples; the copy of sample m is m + 576. The two copies differ
        // in value, so taking the wrong one of a tie changes the statistics.
        for (int twice = 0; twice < 2; ++twice)
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 12; ++j)
                    for (int i = 0; i < 12; ++i) {
                        SampleRecord r = quality_rec(shift + 10.0 * i, shift + 10.0 * j, 10.0 * k,
                                                     static_cast<double>((i * 7 + j * 3 + k + twice * 5) % 11),
                                                     static_cast<std::uint32_t>(i + 12 * j));
                        // Copies and levels above the same spot share a hole code; a quarter of
                        // these columns have none, and there each sample counts for itself.
                        if ((i + j) % 4 == 1) r.hole.reset();
                        samples.push_back(r);
                    }
        std::vector<Point3> targets;
        for (int i = 0; i < 20; ++i) {
            // On lattice points, at cell centres and between, and anywhere.
            const double a = 10.0 * (i % 12), b = 10.0 * ((i * 5) % 12), c = 10.0 * (i % 4);
            targets.push_back({shift + a, shift + b, c});
            targets.push_back({shift + a + 5, shift + b + 5, c + 5});
            targets.push_back({shift + a + 5, shift + b, c});
            targets.push_back({shift + u(rng), shift + u(rng), u(rng) / 3});
        }
        for (const Anisotropy* anisotropy : {static_cast<const Anisotropy*>(nullptr), &along, &turned}) {
            // Built once for each anisotropy and then used for every k and radius, so a query must
            // not leave anything behind that alters the next.
            const NeighborhoodIndex index(samples, anisotropy);
            // 5000 is more than the 1152 samples, so everything is kept. Among the radii, 0 admits
            // only samples at the target itself, while 10 and sqrt(200) equal the side and the
            // diagonal of a lattice square, where samples lie on the limit.
            for (const std::uint64_t k : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{24}, std::uint64_t{5000}})
                for (const double radius : {0.0, 10.0, std::sqrt(200.0), 35.0, kQualityInf}) {
                    SCOPED_TRACE("shift " + std::to_string(shift) + " k " + std::to_string(k) + " radius " +
                                 std::to_string(radius) + (anisotropy ? " anisotropic" : ""));
                    std::vector<NeighborhoodStats> one(targets.size()), many(targets.size());
                    // One thread and eight must fill the same records, so the result may not
                    // depend on how the targets are split among tasks.
                    tbb::task_arena(1).execute([&] { index.stats(targets, k, radius, one); });
                    tbb::task_arena(8).execute([&] { index.stats(targets, k, radius, many); });
                    for (std::size_t t = 0; t < targets.size(); ++t) {
                        const NeighborhoodStats want = neighborhood_stats_at(targets[t], samples, k, radius, anisotropy);
                        // Asserting instead of expecting ends the test at the first difference;
                        // the loops make thousands of comparisons, and one fault could otherwise
                        // fill the log.
                        ASSERT_EQ(std::memcmp(&one[t], &want, sizeof want), 0) << "target " << t;
                        ASSERT_EQ(std::memcmp(&many[t], &want, sizeof want), 0) << "target " << t;
                    }
                }
        }
    }
}

TEST(NeighborhoodStats, IndexedEdgesAndRefusedRadii) {
    const SampleRecords s = {quality_rec(3, 0, 0, 30, 1), quality_rec(0, 0, 0, 10), quality_rec(0, 4, 0, 20, 1)};
    // Three kinds of target: an ordinary one, one with a NaN coordinate, and one so distant that
    // squares reach 1e200, which a double still holds.
    const std::vector<Point3> targets = {{0, 0, 0}, {kQualityNaN, 0, 0}, {1e100, 0, 0}};
    for (const std::uint64_t k : {std::uint64_t{0}, std::uint64_t{2}}) {
        const auto got = collect_neighborhood_stats(targets, s, k, 3.0, nullptr);
        for (std::size_t t = 0; t < targets.size(); ++t) {
            // The single-target path is the reference here too, including the case k = 0.
            const NeighborhoodStats want = neighborhood_stats_at(targets[t], s, k, 3.0, nullptr);
            EXPECT_EQ(std::memcmp(&got[t], &want, sizeof want), 0) << "target " << t << " k " << k;
        }
    }
    // So far that the distances overflow: the nearest cannot be told apart, by either path.
    const std::vector<Point3> far = {{1e300, 0, 0}};
    EXPECT_THROW(collect_neighborhood_stats(far, s, 2, 3.0, nullptr), EstimationError);
    EXPECT_THROW(neighborhood_stats_at(far[0], s, 2, 3.0, nullptr), EstimationError);
    // Having no samples is not an error: the count is 0 and the nearest distance infinite.
    const auto none = collect_neighborhood_stats(targets, SampleRecords{}, 4, kQualityInf, nullptr);
    EXPECT_EQ(none[0].n_within, 0u);
    EXPECT_EQ(none[0].nearest_dist, kQualityInf);
    for (const double radius : {kQualityNaN, -1.0, -kQualityInf})
        EXPECT_THROW(
            {
                try {
                    collect_neighborhood_stats(targets, s, 2, radius, nullptr);
                } catch (const EstimationError& e) {
                    EXPECT_STREQ(e.what(), "invalid parameters: radius must not be negative or NaN");
                    // Thrown again so that the surrounding macro sees the type; message and type
                    // are thus both checked by one call.
                    throw;
                }
            },
            EstimationError);
}

TEST(HoleDistance, NearestSamplePerHoleAndErrors) {
    // From the first target the distances are 1, 2, 3 and 10. Hole 7 holds the first two samples,
    // hole 3 the third, and hole 9 lies beyond the radius of 5.
    const std::vector<Point3> samples = {{1, 0, 0}, {2, 0, 0}, {0, 3, 0}, {10, 0, 0}};
    const std::vector<std::uint32_t> holes = {7, 7, 3, 9};
    const std::vector<Point3> targets = {{0, 0, 0}, {100, 100, 100}};
    const std::vector<std::uint64_t> counts = {1, 2, 3};
    const auto d = hole_distance(targets, samples, holes, counts, 5, nullptr);
    // Row by target, one entry per count.
    ASSERT_EQ(d.size(), 6u);
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[1], 2.0);
    // Only two holes are within the radius, so three cannot be found and the entry is infinite.
    EXPECT_EQ(d[2], kQualityInf);
    // The first entry of the second target, which has no sample within the radius.
    EXPECT_EQ(d[3], kQualityInf);
    // Reports a failure when nothing is thrown, since the message comparison in the handler would
    // then never run.
    const auto throws = [&](std::vector<std::uint32_t> h, std::vector<std::uint64_t> c, double r, const char* msg) {
        try {
            hole_distance(targets, samples, h, c, r, nullptr);
            ADD_FAILURE() << msg;
        } catch (const EstimationError& e) {
            EXPECT_STREQ(e.what(), msg);
        }
    };
    throws({1}, counts, 5, "invalid parameters: one hole per sample");
    throws(holes, {1, 0}, 5, "invalid parameters: n must be at least 1");
    // NaN is refused with the same message as a radius that is not positive.
    throws(holes, counts, kQualityNaN, "invalid parameters: radius must be positive");
}

TEST(SimpleInterpolators, HandWorkedCases) {
    const InterpolationOptions o;
    const SampleRecords two = {quality_rec(1, 0, 0, 10), quality_rec(0, 2, 0, 20)};
    // Distances 1 and 2 with power 2 give raw weights 1 and 1/4, which sum to 1.25 and normalise
    // to 0.8 and 0.2.
    const auto w = inverse_distance_weights({0, 0, 0}, two, 2, o).value();
    EXPECT_DOUBLE_EQ(w[0], 0.8);
    EXPECT_DOUBLE_EQ(w[1], 0.2);
    // The target sits on the first sample, which then gives the estimate alone: n is 1 and the
    // spread 0, though two samples were passed.
    const auto at = inverse_distance({1, 0, 0}, two, 2, o).value();
    EXPECT_EQ(at.estimate, 10.0);
    EXPECT_EQ(*at.spread, 0.0);
    EXPECT_EQ(at.n, 1u);
    // Both lie at distance 5; the one given first wins.
    const SampleRecords tie = {quality_rec(0, 5, 0, 1), quality_rec(5, 0, 0, 2)};
    EXPECT_EQ(nearest_neighbor({0, 0, 0}, tie, o).value().estimate, 1.0);
    // One sample has no spread, and the result leaves it absent instead of reporting zero.
    EXPECT_FALSE(nearest_neighbor({0, 0, 0}, tie, o).value().spread);
    const SampleRecords four = {quality_rec(1, 0, 0, 20), quality_rec(2, 0, 0, 1), quality_rec(3, 0, 0, 10),
                                quality_rec(4, 0, 0, 2)};
    const auto med = moving_median({0, 0, 0}, four, o).value();
    // Sorted, the values are 1, 2, 10 and 20, so an even count averages the middle two, (2 + 10) /
    // 2. The spread is taken about the mean 33 / 4 = 8.25, not about the median, and divides by
    // the count.
    EXPECT_EQ(med.estimate, 6.0);
    EXPECT_DOUBLE_EQ(*med.spread, std::sqrt(((20 - 8.25) * (20 - 8.25) + (1 - 8.25) * (1 - 8.25) +
                                             (10 - 8.25) * (10 - 8.25) + (2 - 8.25) * (2 - 8.25)) / 4));
    // Local least squares: degree 1 with three neighbours falls back to the moving average; a plane is
    // reproduced exactly; degree 0 is the mean.
    EXPECT_EQ(local_least_squares({0, 0, 0}, std::span(four).first(3), 1, o).value().estimate, 31.0 / 3);
    SampleRecords plane;
    for (int i = 0; i < 8; ++i) {
        // The bits of i give the eight corners of the unit cube, enough to fix the four
        // coefficients of a plane.
        const double x = i % 2, y = (i / 2) % 2, z = i / 4;
        plane.push_back(quality_rec(x, y, z, 1 + 2 * x - 3 * y + 0.5 * z));
    }
    const auto lls = local_least_squares({0.3, 0.6, 0.2}, plane, 1, o).value();
    // The plane at the target: 2 * 0.3 = 0.6, -3 * 0.6 = -1.8 and 0.5 * 0.2 = 0.1. The fit leaves
    // no residuals, hence the zero spread.
    EXPECT_NEAR(lls.estimate, 1 + 0.6 - 1.8 + 0.1, 1e-12);
    EXPECT_NEAR(*lls.spread, 0.0, 1e-12);
    EXPECT_NEAR(local_least_squares({0, 0, 0}, four, 0, o).value().estimate, 8.25, 1e-12);
    // An empty neighbourhood is returned as an error and not as a NaN estimate.
    EXPECT_STREQ(moving_average({0, 0, 0}, {}, o).error().what(),
                 "search failed: found 0 neighbors within dmax, need 1");
    // NaN values order last in the median and never abort.
    const SampleRecords nan = {quality_rec(1, 0, 0, kQualityNaN), quality_rec(2, 0, 0, 1),
                               quality_rec(3, 0, 0, 3)};
    // The order is 1, 3, NaN, so the middle one of three is 3; the missing value still counts
    // towards the length.
    EXPECT_EQ(moving_median({0, 0, 0}, nan, o).value().estimate, 3.0);
    // With an anisotropy, distances are range-normalised.
    InterpolationOptions a;
    // With zero angles the range of 10 lies along y. The second sample is then at 5 / 10 = 0.5 and
    // the first at 2 / 1 = 2, so the one farther away in plain distance is the nearest.
    a.anisotropy = Anisotropy::make(0, 0, 0, 10, 1, 1);
    const SampleRecords aniso = {quality_rec(2, 0, 0, 1), quality_rec(0, 5, 0, 2)};
    EXPECT_EQ(nearest_neighbor({0, 0, 0}, aniso, a).value().estimate, 2.0);
}

}  // namespace
}  // namespace orvanta::estimation
