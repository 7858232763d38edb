/*
 * Checks the batch estimators against independent answers: a brute-force search with a dense
 * solve, single-target kriging routines, hand-worked weights, or a second run with other threads
 * or chunk sizes. Small builders at the top make seeded samples, searches and grid targets, so
 * inputs repeat exactly from run to run. Most predictions pass the order 0 to n-1, so result k
 * belongs to target k. Where two runs must agree exactly, doubles are compared by their bits;
 * where the reference solves in another order, a tolerance is used. Several tests also count
 * estimated targets, so that a loop over absent results cannot pass unnoticed.
 */
#include "orvanta/estimation/batch.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <Eigen/Dense>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "orvanta/estimation/kriging_solver.hpp"
#include "orvanta/estimation/pass_driver.hpp"
#include "orvanta/estimation/local_anisotropy.hpp"

namespace orvanta::estimation {
namespace {

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

// Used as a coordinate, it puts a target or a sample out of reach of every search, so a NaN target
// stays unestimated.
constexpr double kBatchNaN = std::numeric_limits<double>::quiet_NaN();

// The anisotropy also shapes the search: the brute-force check below measures distances in this
// variogram's scaled frame, so changing it here changes which neighbours are picked.
const Variogram kVariogram(0.1, {Structure{Model::of(ModelKind::Spherical), 0.9, 30}},
                           Anisotropy::make(20, 0, 0, 1, 0.5, 0.5));

// The same n and seed give the same records, because the draws are made in a fixed order: x, y, z,
// then noise. Positions fill 100 by 100 by 10, and values are a smooth trend plus up to 0.5 of
// noise, so they lie between about -1 and 3.5. With holes, five consecutive samples share one:
// samples 0 to 4 get hole 0, 5 to 9 hole 1.
SampleRecords samples(std::size_t n, std::uint64_t seed, bool holes = false) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 100);
    SampleRecords s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i].x = u(rng);
        s[i].y = u(rng);
        s[i].z = u(rng) / 10;
        s[i].value = std::sin(s[i].x / 10) + s[i].y / 50 + u(rng) / 200;
        if (holes) s[i].hole = static_cast<std::uint32_t>(i / 5);
    }
    return s;
}

// Fields not set here keep the defaults of Search; tests that need octants, calibration or capping
// set them on the returned copy.
Search search(double radius, std::uint64_t max_samples, std::uint64_t min_samples = 1) {
    Search s;
    s.radius = radius;
    s.min_samples = min_samples;
    s.max_samples = max_samples;
    return s;
}

// Fills layers of 10 by 10 cell centres, x fastest. The integer divisions matter: i = 57 gives
// (75, 55, 1) and i = 150 gives (5, 55, 2).
std::vector<Point3> grid_targets(int n) {
    std::vector<Point3> t;
    for (int i = 0; i < n; ++i) t.push_back({(i % 10) * 10 + 5.0, (i / 10 % 10) * 10 + 5.0, (i / 100) + 1.0});
    return t;
}

// The estimators factor each neighbour set in one canonical order, so they agree with the kriging
// routines solved in search order to rounding.
void expect_close(double got, double want) { EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))); }

// The identity order, which lists every target once so that a result's position is also its
// target's index.
std::vector<std::uint64_t> all(std::size_t n) {
    std::vector<std::uint64_t> o(n);
    for (std::size_t i = 0; i < n; ++i) o[i] = i;
    return o;
}

// Rebuilds each target's neighbourhood and kriging system without the index or the solver, then
// compares estimate, variance and neighbour count.
TEST(PredictBatch, MovingNeighbourhoodMatchesDenseSolve) {
    const auto s = samples(400, 1);
    const auto t = grid_targets(60);
    const Search pass = search(25, 12, 3);
    const Method m = methods::Kriging{Kind::ordinary()};
    const auto r = estimator_predict_batch(std::vector<Search>{pass}, all(t.size()), t, nullptr, m, {}, {}, s,
                                           &kVariogram);
    // Turns an offset into the frame where the search ellipsoid is a sphere, so a plain squared
    // distance can be held against the squared radius.
    const Matrix3 frame = kVariogram.anisotropy()->scaled_rotation();
    int estimated = 0;
    for (std::size_t k = 0; k < t.size(); ++k) {
        // Neighbours by brute force: the 12 nearest within the search ellipsoid, ties by index.
        std::vector<std::pair<double, std::size_t>> d;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const Point3 f = mat_vec(frame, sub(s[i].point(), t[k]));
            const double d2 = f[0] * f[0] + f[1] * f[1] + f[2] * f[2];
            if (d2 <= 25.0 * 25.0) d.push_back({d2, i});
        }
        // Pairs sort by distance and then by index, which is the tie rule; the cut to 12 must come
        // after the sort to keep the nearest.
        std::sort(d.begin(), d.end());
        if (d.size() > 12) d.resize(12);
        // Below the pass's minimum of 3 samples, the only pass must leave the target absent.
        if (d.size() < 3) {
            EXPECT_FALSE(r[k]);
            continue;
        }
        ASSERT_TRUE(r[k]);
        ++estimated;
        const std::size_t n = d.size();
        // The ordinary kriging system: n covariance rows bordered by a row and a column of ones
        // with a zero corner. The last equation makes the weights sum to one, and its unknown w[n]
        // is the Lagrange multiplier.
        Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n + 1, n + 1);
        Eigen::VectorXd b = Eigen::VectorXd::Zero(n + 1);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j)
                a(i, j) = kVariogram.covariance_between_points(s[d[i].second].point(), s[d[j].second].point());
            a(i, n) = a(n, i) = 1;
            b[i] = kVariogram.covariance_between_points(s[d[i].second].point(), t[k]);
        }
        b[n] = 1;
        const Eigen::VectorXd w = a.partialPivLu().solve(b);
        double est = 0;
        for (std::size_t i = 0; i < n; ++i) est += w[i] * s[d[i].second].value;
        // Kriging variance in covariance form: the sill, less the weighted target covariances,
        // less the multiplier with the sign this system gives it.
        const double var = kVariogram.total_sill() - w.head(n).dot(b.head(n)) - w[n];
        const KrigingResult& got = r[k]->estimate.result;
        EXPECT_NEAR(got.estimate, est, 1e-9 * std::max(1.0, std::fabs(est)));
        EXPECT_NEAR(got.variance, var, 1e-9);
        EXPECT_EQ(got.n_samples, n);
        EXPECT_EQ(r[k]->estimate.calibration, CalibrationOutcome::NotCalibrated);
        // n was taken after the cut, so the expected count is that of the samples kept, at most
        // 12, not of all those inside the ellipsoid.
        EXPECT_EQ(r[k]->estimate.stats.n_within, n);
    }
    // More than 40 of the 60 targets must have gone through the full comparison, or the loop would
    // prove little.
    EXPECT_GT(estimated, 40);
}

// The short first pass reaches only some targets and the wide second one picks up the rest; a run
// of the first pass alone tells which pass each result must come from.
TEST(PredictBatch, PassesAndUnestimatedTargets) {
    const auto s = samples(300, 2);
    std::vector<Point3> t = grid_targets(30);
    t.push_back({kBatchNaN, 5, 5});
    t.push_back({std::numeric_limits<double>::infinity(), 5, 5});
    const std::vector<Search> passes = {search(6, 8, 2), search(60, 8, 2)};
    const Method m = methods::Kriging{Kind::ordinary()};
    const auto order = all(t.size());
    const auto r = estimator_predict_batch(passes, order, t, nullptr, m, {}, {}, s, &kVariogram);
    const auto first = estimator_predict_batch(std::span(passes).first(1), order, t, nullptr, m, {}, {}, s, &kVariogram);
    int p0 = 0, p1 = 0;
    // Leaves out the two non-finite targets appended last; adding 2 to k avoids a subtraction on
    // an unsigned size.
    for (std::size_t k = 0; k + 2 < t.size(); ++k) {
        ASSERT_TRUE(r[k]);
        if (first[k]) {
            ++p0;
            EXPECT_EQ(r[k]->pass, 0u);
            // Exact equality: having a second pass must not alter what the first one estimated.
            EXPECT_EQ(r[k]->estimate.result.estimate, first[k]->estimate.result.estimate);
        } else {
            ++p1;
            EXPECT_EQ(r[k]->pass, 1u);
        }
    }
    EXPECT_GT(p0, 0);
    EXPECT_GT(p1, 0);
    EXPECT_FALSE(r[t.size() - 2]);  // non-finite targets stay unestimated
    EXPECT_FALSE(r[t.size() - 1]);
    // No listed targets give an empty result, whereas no passes, on the next line, give one absent
    // entry per listed target.
    EXPECT_TRUE(estimator_predict_batch(passes, {}, t, nullptr, m, {}, {}, s, &kVariogram).empty());
    for (const auto& x : estimator_predict_batch({}, order, t, nullptr, m, {}, {}, s, &kVariogram)) EXPECT_FALSE(x);
    // Too few neighbours for a degree-1 drift in every pass: absent, and the run still succeeds.
    const auto uk = estimator_predict_batch(std::vector<Search>{search(60, 2, 1)}, order, t, nullptr,
                                            Method(methods::Universal{1}), {}, {}, s, &kVariogram);
    // A linear drift in three coordinates has four terms, a constant and x, y, z, and the search
    // allows only two samples.
    for (const auto& x : uk) EXPECT_FALSE(x);
}

// Samples alternate between domains 0 and 1 and every target is in domain 1, so a neighbour from
// domain 0 would show that the search ignored the codes.
TEST(PredictBatch, DomainsSubsetOrderAndDomainCodes) {
    auto s = samples(80, 3);
    for (std::size_t i = 0; i < s.size(); ++i) s[i].domain = static_cast<std::uint32_t>(i % 2);
    const auto t = grid_targets(20);
    // Codes are indexed by target, not by position in the order, so the list covers all 20 targets
    // although three are asked for.
    std::vector<std::optional<std::uint32_t>> dom(t.size(), std::uint32_t{1});
    const std::vector<std::uint64_t> order = {7, 3, 11};
    const auto r = estimator_predict_batch(std::vector<Search>{search(40, 6)}, order, t, &dom,
                                           Method(methods::Kriging{Kind::ordinary()}), {}, {}, s, &kVariogram);
    ASSERT_EQ(r.size(), 3u);
    for (const auto& x : r) {
        ASSERT_TRUE(x);
        for (const auto& d : x->estimate.domains) EXPECT_EQ(d, std::optional<std::uint32_t>(1));
    }
}

// Results must not depend on how targets are spread over workers, so one thread and eight are
// compared bit for bit, with octants, calibration and a second pass in play.
TEST(PredictBatch, SameBitsOnOneAndEightThreads) {
    const auto s = samples(3000, 4, true);
    std::vector<Point3> t;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 100);
    for (int i = 0; i < 3000; ++i) t.push_back({u(rng), u(rng), u(rng) / 10});
    Search pass = search(20, 16, 4);
    pass.octant = true;
    pass.calibration = Calibration{Calibration::Kind::Efficiency, 0.5};
    // The second pass is wide and asks for a single sample, to take the targets that the stricter
    // first pass leaves.
    const std::vector<Search> passes = {pass, search(50, 16, 1)};
    const std::vector<Method> ms = {methods::Kriging{Kind::ordinary()}, methods::Block{{5, 5, 2}, {2, 2, 2}},
                                    methods::InverseDistance{2}};
    for (const Method& m : ms) {
        auto run = [&](int threads) {
            // The arena caps how many threads work on what runs inside execute, so the same call
            // can be made with one thread and with eight.
            tbb::task_arena arena(threads);
            std::vector<std::optional<TargetResult>> r;
            arena.execute([&] { r = estimator_predict_batch(passes, all(t.size()), t, nullptr, m, {}, {}, s, &kVariogram); });
            return r;
        };
        const auto a = run(1), b = run(8);
        for (std::size_t k = 0; k < t.size(); ++k) {
            ASSERT_EQ(a[k].has_value(), b[k].has_value());
            if (!a[k]) continue;
            const auto &x = a[k]->estimate.result, &y = b[k]->estimate.result;
            // Comparing bytes rather than values lets a NaN match an identical NaN and tells 0.0
            // from -0.0.
            EXPECT_EQ(std::memcmp(&x.estimate, &y.estimate, sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&x.variance, &y.variance, sizeof(double)), 0);
            EXPECT_EQ(x.weights, y.weights);
            EXPECT_EQ(a[k]->pass, b[k]->pass);
        }
    }
}

// Targets taken a few at a time through the passes: the same bits, the same passes and statistics as
// one chunk holding them all, with domains, a subset listed out of order, targets left to the second
// pass, unestimated ones, a unique neighbourhood and a local anisotropy field.
TEST(PredictBatch, ChunksGiveTheBitsOfOneRun) {
    auto s = samples(600, 8, true);
    for (std::size_t i = 0; i < s.size(); ++i) s[i].domain = static_cast<std::uint32_t>(i % 3 == 0);
    std::vector<Point3> t;
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-10, 110);
    // Targets spill 10 units past the sampled square on each side, so some find too few samples.
    for (int i = 0; i < 700; ++i) t.push_back({u(rng), u(rng), u(rng) / 10});
    t.push_back({kBatchNaN, 5, 5});
    std::vector<std::optional<std::uint32_t>> dom(t.size());
    std::vector<std::uint64_t> order;
    // Walks down to index 0 without the unsigned counter wrapping. Every target gets a domain
    // code, but one in seven is left out of the order, which leaves 601 entries. Entry 0 is target
    // 700, the NaN one, so positions and target indices differ.
    for (std::size_t i = t.size(); i-- > 0;) {
        dom[i] = static_cast<std::uint32_t>(i % 5 == 0);
        if (i % 7 != 3) order.push_back(i);
    }
    // The two field locations sit at opposite corners, so targets take one ellipsoid or the other
    // according to which is nearer.
    const auto field = LocalAnisotropy::with_scales(
        LocalAnisotropy::make({{0, 0, 0}, {100, 100, 0}}, {{30, 10, 0}, {120, 0, 0}}, {{0.5, 0.25}, {0.4, 0.2}}),
        {1, 1});
    // The first two passes have moving neighbourhoods; the third has a radius and a maximum beyond
    // all 600 samples, which makes its neighbourhood unique.
    const std::vector<Search> passes = {search(8, 12, 6), search(25, 16, 3), search(1e6, 800, 1)};
    // One setup to run at several chunk sizes. A null field means no local anisotropy, and passes
    // is a view into the vector above, which must outlive it.
    struct Case {
        Method method;
        const LocalAnisotropy* field;
        bool neighborhood;
        std::span<const Search> passes;
    };
    const Case cases[] = {
        {methods::Kriging{Kind::ordinary()}, nullptr, true, std::span(passes).first(2)},
        {methods::Kriging{Kind::ordinary()}, nullptr, false, std::span(passes).first(2)},
        {methods::Kriging{Kind::ordinary()}, &field, true, std::span(passes).first(2)},
        {methods::Kriging{Kind::simple(0.3)}, nullptr, false, std::span(passes).last(1)},
        {methods::InverseDistance{2}, nullptr, true, std::span(passes)},
    };
    // Compares bits, since a field such as the multiplier may be NaN and would then never equal
    // itself.
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; };
    for (const Case& c : cases) {
        auto run = [&](std::size_t chunk) {
            std::vector<std::optional<TargetResult>> r(order.size());
            estimator_predict_each(c.passes, order, t, &dom, c.method, {}, {}, s, &kVariogram, c.field, c.neighborhood,
                                   [&](std::size_t k, TargetResult&& x) {
                                       // A slot already filled means that a position was delivered
                                       // twice. The vector is sized beforehand, so results can
                                       // arrive in any order.
                                       ASSERT_FALSE(r[k]);
                                       r[k] = std::move(x);
                                   },
                                   chunk);
            return r;
        };
        // The reference run, with one chunk large enough for every listed target.
        const auto whole = run(order.size());
        std::size_t estimated = 0, later = 0;
        for (const auto& x : whole) {
            estimated += x.has_value();
            later += x && x->pass > 0;
        }
        if (c.passes.size() > 1) {
            EXPECT_GT(later, 20u);
        }
        // The NaN target is in the order, so at least one entry stays absent in every case, and
        // absence is compared as well.
        EXPECT_LT(estimated, order.size());
        // From one target at a time up to 64. The 601 entries are a multiple of neither 7 nor 64,
        // leaving 6 and 25 over, so uneven splits are covered too.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
            const auto part = run(chunk);
            for (std::size_t k = 0; k < order.size(); ++k) {
                ASSERT_EQ(whole[k].has_value(), part[k].has_value()) << chunk << " " << k;
                if (!whole[k]) continue;
                const TargetEstimate &x = whole[k]->estimate, &y = part[k]->estimate;
                EXPECT_EQ(whole[k]->pass, part[k]->pass);
                EXPECT_TRUE(same(x.result.estimate, y.result.estimate)) << chunk << " " << k;
                EXPECT_TRUE(same(x.result.variance, y.result.variance));
                EXPECT_TRUE(same(x.result.lagrange, y.result.lagrange));
                EXPECT_EQ(x.result.weights, y.result.weights);
                EXPECT_EQ(x.result.n_samples, y.result.n_samples);
                EXPECT_EQ(x.domains, y.domains);
                EXPECT_EQ(x.stats.n_within, y.stats.n_within);
                EXPECT_TRUE(same(x.stats.mean_dist_knn, y.stats.mean_dist_knn));
            }
        }
    }
}

// A unique neighbourhood is one large system: its factor is made once a pass, not once a chunk of
// targets, whatever the chunk size; the second pass, over the targets the first left, makes its own.
TEST(PredictBatch, UniqueNeighbourhoodFactoredOncePerPassAcrossChunks) {
    const auto s = samples(300, 12);
    const std::vector<Point3> t = grid_targets(60);
    // Both passes reach all 300 samples, so every target they handle has the same neighbour set
    // and one factor can serve a whole pass.
    const std::vector<Search> passes = {search(1e6, 1000, 1), search(1e6, 1000, 1)};
    for (std::size_t chunk : {std::size_t{4}, std::size_t{60}}) {
        std::atomic<std::uint64_t> made{0};
        std::vector<int> pass_of(t.size(), -1);
        // The driver is used directly with int as its result type, so that the step can return its
        // pass number and read the solver's count of factorizations.
        predict_passes_with_solver_each<int>(
            passes, all(t.size()), t, nullptr, nullptr, s, std::nullopt, &kVariogram,
            [&](const PassContext& c, std::size_t j, const Point3& p, KrigingSolver* solver) -> std::optional<int> {
                // Every other target is left to the second pass.
                if (c.pass == 0 && c.target_indices[j] % 2) return std::nullopt;
                // The gathered records land in the scratch storage that the request reads just
                // below, so gathering has to come first.
                if (!gather_neighbors(c, j, p, s)) return std::nullopt;
                KrigingRequest r;
                r.target = p;
                r.neighbors = target_scratch().records;
                // The count runs on over the solver's life, so only the difference made by this
                // queue call is added; the total is atomic because workers may add at the same
                // time.
                const std::uint64_t before = solver->factorizations();
                EXPECT_TRUE(solver->queue(j, r));
                made += solver->factorizations() - before;
                return static_cast<int>(c.pass);
            },
            [](int&, KrigingResult&&) {},
            [&](std::size_t k, std::size_t p, int&& r) {
                // The pass reported on delivery must be the one in which the step accepted the
                // target.
                EXPECT_EQ(static_cast<int>(p), r);
                pass_of[k] = r;
            },
            chunk);
        // One factorization for each of the two passes, with chunks of 4 as with a single chunk of
        // 60.
        EXPECT_EQ(made.load(), 2u) << chunk;
        // Even targets are accepted in pass 0 and odd ones in pass 1, so the expected pass is k
        // mod 2.
        for (std::size_t k = 0; k < t.size(); ++k) EXPECT_EQ(pass_of[k], static_cast<int>(k % 2)) << k;
    }
}

// A search that takes every sample (a unique neighbourhood) skips the distance order when only the
// estimates and variances are read: the same bits as with the order, on any thread count, also when
// values are capped, a sample is out of reach, the solver declines a system or too few samples exist.
TEST(PredictBatch, UniqueNeighbourhoodWithoutDistanceOrder) {
    auto base = samples(150, 6);
    auto unreachable = base;
    unreachable[17].x = kBatchNaN;
    auto twin = base;
    twin[3] = twin[90];  // the same sample twice: singular
    std::vector<Point3> t = grid_targets(200);
    t.push_back({1e6, 0, 0});  // beyond the radius: searched the ordinary way
    // The radius spans the whole grid and the maximum of 1000 exceeds the 150 samples, so any
    // target on the grid takes them all.
    const Search whole = search(1e4, 1000, 1);
    Search capped = whole;
    capped.high_grade = HighGrade{1.2, 5, std::nullopt, HighGradeMode::Clamp};
    Search too_few = whole;
    // One more than the number of samples, so no target can be estimated.
    too_few.min_samples = 151;
    const std::vector<Method> ms = {methods::Kriging{Kind::ordinary()}, methods::Kriging{Kind::simple(0.4)},
                                    methods::Universal{1}, methods::Block{{5, 5, 2}, {2, 2, 2}}};
    const std::vector<std::pair<const SampleRecords*, Search>> cases = {
        {&base, whole}, {&unreachable, whole}, {&twin, whole}, {&base, capped}, {&base, too_few}};
    for (const Method& m : ms)
        for (const auto& [s, pass] : cases) {
            // The structured bindings are captured under their own names by init-captures, as not
            // every compiler accepts them through a default capture.
            auto run = [&, &pass = pass, &s = s](int threads, bool with_neighborhood) {
                tbb::task_arena arena(threads);
                std::vector<std::optional<TargetResult>> r;
                arena.execute([&] {
                    r = estimator_predict_batch(std::vector<Search>{pass}, all(t.size()), t, nullptr, m, {}, {}, *s,
                                                &kVariogram, nullptr, with_neighborhood);
                });
                return r;
            };
            // The run with neighbourhood results keeps the distance order and serves as reference;
            // the two without may skip it.
            const auto ordered = run(1, true), one = run(1, false), eight = run(8, false);
            std::size_t estimated = 0;
            for (std::size_t k = 0; k < t.size(); ++k) {
                ASSERT_EQ(ordered[k].has_value(), one[k].has_value()) << k;
                ASSERT_EQ(one[k].has_value(), eight[k].has_value()) << k;
                if (!one[k]) continue;
                ++estimated;
                for (const auto* other : {&ordered[k]->estimate.result, &eight[k]->estimate.result}) {
                    const KrigingResult& x = one[k]->estimate.result;
                    EXPECT_EQ(std::memcmp(&x.estimate, &other->estimate, sizeof(double)), 0) << k;
                    EXPECT_EQ(std::memcmp(&x.variance, &other->variance, sizeof(double)), 0) << k;
                    EXPECT_EQ(x.n_samples, other->n_samples);
                }
            }
            // Nothing can be estimated when the duplicated sample makes the system singular or the
            // minimum is 151. The check below works both ways, so the other cases must estimate
            // something.
            const bool none = s == &twin || pass.min_samples > 150;
            EXPECT_EQ(estimated == 0, none);
        }
}

// Hands the neighbours straight to the single-target step, without a search, to see how many of
// them calibration uses and which methods take part in it.
TEST(EstimateOneTarget, CalibrationAndMethodDispatch) {
    const auto s = samples(30, 6);
    const Point3 t{50, 50, 5};
    SampleRecords nb(s.begin(), s.begin() + 12);
    Search cal = search(100, 12, 4);
    // Any efficiency exceeds -1e9, so the target is met at the minimum of 4 samples and no more
    // are added.
    cal.calibration = Calibration{Calibration::Kind::Efficiency, -1e9};
    const auto r = estimate_one_target(Method(methods::Kriging{Kind::ordinary()}), cal, t, nb, &kVariogram).value();
    EXPECT_EQ(r.result.n_samples, 4u);
    EXPECT_EQ(r.calibration, CalibrationOutcome::Met);
    EXPECT_EQ(r.domains.size(), 4u);
    cal.calibration->target = 2.0;  // efficiency never reaches 2
    // With a target out of reach, samples are added until all 12 are used, and the outcome says
    // that it was not met.
    const auto all_used = estimate_one_target(Method(methods::Universal{1}), cal, t, nb, &kVariogram).value();
    EXPECT_EQ(all_used.result.n_samples, 12u);
    EXPECT_EQ(all_used.calibration, CalibrationOutcome::NotMet);
    // The search still asks for calibration here, so the outcome shows that inverse distance does
    // not take part.
    const auto idw = estimate_one_target(Method(methods::InverseDistance{2}), cal, t, nb, &kVariogram).value();
    EXPECT_EQ(idw.calibration, CalibrationOutcome::NotCalibrated);
    EXPECT_TRUE(idw.result.weights.empty());
    EXPECT_TRUE(std::isnan(idw.result.lagrange));
    // Nearest needs no variogram, hence the null pointer, and has no kriging variance to report,
    // hence the NaN.
    const auto nearest = estimate_one_target(Method(methods::Nearest{}), cal, t, nb, nullptr).value();
    EXPECT_TRUE(std::isnan(nearest.result.variance));
    EXPECT_STREQ(estimate_one_target(Method(methods::ExternalDrift{1, {"g"}}), cal, t, nb, &kVariogram).error().what(),
                 "invalid parameters: external-drift kriging needs covariates; only predict() supports it");
    const auto bayes = estimate_one_target(Method(methods::Bayesian{0, {1.0}, {1e12}}), cal, t, nb, &kVariogram).value();
    const auto ok = krige_point(Kind::ordinary(), t, nb, kVariogram).value();
    // With so wide a prior on the mean, Bayesian kriging tends to ordinary kriging; the tolerance
    // leaves room for the little influence that remains.
    EXPECT_NEAR(bayes.result.estimate, ok.estimate, 1e-6);
    const auto fk = estimate_one_target(Method(methods::Factorial{true, {0}}), cal, t, nb, &kVariogram).value();
    EXPECT_EQ(fk.calibration, CalibrationOutcome::NotCalibrated);
}

// Repeats each prediction by hand, with the same search, the drift rows built explicitly and a
// direct solve.
TEST(PredictBatch, ExternalDriftUsesCovariates) {
    const auto s = samples(120, 7);
    const auto t = grid_targets(15);
    std::vector<std::vector<double>> sample_cov;
    for (const auto& r : s) sample_cov.push_back({r.x * r.x / 100});
    // Laid out the other way round from the samples: one list per covariate, each running over the
    // targets, against one row per sample above.
    std::vector<std::vector<double>> target_cov(1);
    for (const auto& p : t) target_cov[0].push_back(p[0] * p[0] / 100);
    const auto r = estimator_predict_batch(std::vector<Search>{search(40, 10, 5)}, all(t.size()), t, nullptr,
                                           Method(methods::ExternalDrift{0, {"g"}}), target_cov, sample_cov, s,
                                           &kVariogram);
    const SearchIndex idx = SearchIndex::build(s, search(40, 10, 5), kVariogram.anisotropy());
    for (std::size_t k = 0; k < t.size(); ++k) {
        ASSERT_TRUE(r[k]);
        const auto sel = idx.find_neighbors_any(t[k]).value();
        const auto recs = idx.neighbor_records(t[k], nullptr, sel, s);
        std::vector<std::vector<double>> rows;
        // Rows must follow the order of the selected neighbours, since each is matched to a record
        // by position.
        for (auto i : sel) rows.push_back(sample_cov[i]);
        DriftRows d = append_covariates(build_polynomial_drift(points_of(recs), t[k], 0), rows,
                                        std::vector<double>{target_cov[0][k]});
        // Degree 0 gives the constant alone, and the single covariate makes two terms.
        EXPECT_EQ(d.target.size(), 2u);
        const auto want = krige_point_with_drift(t[k], recs, d, kVariogram).value();
        expect_close(r[k]->estimate.result.estimate, want.estimate);
    }
}

TEST(CrossValidation, LeaveOneOutAndFolds) {
    const auto s = samples(60, 8);
    const Method m = methods::Kriging{Kind::ordinary()};
    const auto loo = estimator_cross_validate_batch(std::vector<Search>{search(50, 4)}, m, &kVariogram, std::nullopt, s);
    for (std::size_t i = 0; i < s.size(); ++i) {
        ASSERT_TRUE(loo[i]);
        EXPECT_LE(loo[i]->result.n_samples, 4u);
        // Never from itself: kriging with the sample would reproduce its value up to the nugget share.
        const SearchIndex idx = SearchIndex::build(s, search(50, 5), kVariogram.anisotropy());
        // Asks for five because the sample finds itself at distance zero. Once it is removed, the
        // four nearest others remain, which is what a maximum of 4 must give when the sample is
        // left out.
        auto sel = idx.find_neighbors_any(s[i].point()).value();
        sel.erase(std::remove(sel.begin(), sel.end(), std::uint32_t(i)), sel.end());
        sel.resize(std::min<std::size_t>(sel.size(), 4));
        const auto want = krige_point(Kind::ordinary(), s[i].point(), idx.neighbor_records(s[i].point(), nullptr, sel, s), kVariogram).value();
        expect_close(loo[i]->result.estimate, want.estimate);
    }
    // Each sample its own fold equals leave-one-out; a huge fold count does not walk empty folds.
    const auto start = std::chrono::steady_clock::now();
    const auto huge = estimator_cross_validate_batch(std::vector<Search>{search(50, 4)}, m, &kVariogram,
                                                     std::uint64_t{1} << 62, s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Exact equality, since the same samples are withheld from the same systems in both runs.
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(huge[i]->result.estimate, loo[i]->result.estimate);
    try {
        // A single fold would withhold every sample at once, so the call must throw; the next line
        // is reached only if it does not.
        estimator_cross_validate_batch(std::vector<Search>{search(50, 4)}, m, &kVariogram, 1, s);
        ADD_FAILURE();
    } catch (const EstimationError& e) {
        EXPECT_STREQ(e.what(), "invalid parameters: k must be \u2265 2");
    }
    // With no passes the same fold count of 1 does not throw: every sample is simply absent.
    EXPECT_TRUE(estimator_cross_validate_batch({}, m, &kVariogram, 1, s)[0] == std::nullopt);
    // min_samples 3 with two other samples in range: not estimated by that pass.
    SampleRecords three(s.begin(), s.begin() + 3);
    const auto few = estimator_cross_validate_batch(std::vector<Search>{search(1000, 4, 3)}, m, &kVariogram, std::nullopt, three);
    for (const auto& x : few) EXPECT_FALSE(x);
}

TEST(CrossValidation, FoldsKeepHolesWhole) {
    SampleRecords s(8);
    // Folds follow the ascending hole code, not first appearance: 10, 20 and 40 get folds 0, 1 and
    // 2, although 40 comes first. Samples 1 and 3 share hole 10 and so fold 0.
    const std::optional<std::uint32_t> holes[] = {40, 10, 20, 10, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    for (std::size_t i = 0; i < 8; ++i) s[i].hole = holes[i];
    const auto f = fold_of_samples(s, 3);
    EXPECT_EQ(f[0], 2u);
    EXPECT_EQ(f[1], 0u);
    EXPECT_EQ(f[2], 1u);
    EXPECT_EQ(f[3], 0u);
    // A sample without a hole stands alone. Here 7 mod 3 = 1 matches its own index; counting on
    // from the three holes would give 0.
    EXPECT_EQ(f[7], 1u);
}

TEST(Declustering, WeightsFromTargets) {
    SampleRecords s(3);
    s[0].x = 100, s[0].value = 5;
    s[1].x = 1, s[1].value = 10;
    s[2].x = -2, s[2].value = 20;
    const std::vector<Point3> t = {{0, 0, 0}};
    const std::vector<Search> passes = {search(10, 8)};
    // Sample 0 lies 100 away, outside the radius of 10. The others are at distances 1 and 2, so
    // their inverse squares 1 and 0.25 become weights 0.8 and 0.2.
    const auto w = declustering_weights_batch(t, passes, s, nullptr, Method(methods::InverseDistance{2}));
    ASSERT_TRUE(w[0]);
    EXPECT_EQ(w[0]->neighbors, (std::vector<std::uint64_t>{1, 2}));
    const auto acc = accumulate_declustering_weights(w, std::vector<double>{5, 10, 20}).value();
    EXPECT_DOUBLE_EQ(acc.weights[0], 0.0);
    // Accumulated weights are scaled by samples over estimated targets, here 3 / 1, so 0.8 becomes
    // 2.4 and 0.2 becomes 0.6. They then average one, and the mean is 36 / 3 = 12.
    EXPECT_DOUBLE_EQ(acc.weights[1], 2.4);
    EXPECT_DOUBLE_EQ(acc.weights[2], 0.6);
    EXPECT_DOUBLE_EQ(acc.mean, (2.4 * 10 + 0.6 * 20) / 3);
    EXPECT_TRUE(std::isnan(acc.second));
    const std::vector<Point3> four = {{0, 0, 0}, {1, 0, 0}, {-3, 0, 0}, {90, 0, 0}};
    const auto nn = declustering_weights_batch(four, std::vector<Search>{search(200, 8)}, s, nullptr, Method(methods::Nearest{}));
    const auto nacc = accumulate_declustering_weights(nn, std::vector<double>{5, 10, 20}).value();
    // Targets 0 and 1 are nearest to sample 1, target 2 to sample 2 and target 3 to sample 0, so
    // sample 1 gets 3 * 2 / 4 = 1.5 and sample 0 gets 0.75.
    EXPECT_DOUBLE_EQ(nacc.weights[1], 3.0 * 2 / 4);
    EXPECT_DOUBLE_EQ(nacc.weights[0], 3.0 / 4);
    // A moving median yields no linear weights, so no target has an outcome and accumulation
    // returns an error instead of dividing by zero targets.
    const auto med = declustering_weights_batch(t, passes, s, nullptr, Method(methods::MovingMedian{}));
    EXPECT_STREQ(accumulate_declustering_weights(med, std::vector<double>{5, 10, 20}).error().what(),
                 "insufficient data: no target was estimated");
    const auto ok = declustering_weights_batch(t, passes, s, &kVariogram, Method(methods::Kriging{Kind::ordinary()}));
    double sum = 0;
    for (double x : ok[0]->weights) sum += x;
    // These are one target's weights before any scaling, so they keep the unit sum of ordinary
    // kriging.
    EXPECT_NEAR(sum, 1.0, 1e-12);
}

// A worker's solver keeps its queue from one range to the next and what is left is flushed at the
// end: every queued target arrives once, with the bits of a lone solve, also when a worker waiting
// in a nested loop takes up other ranges of the outer one (each with a solver of its own).
TEST(ForEachWithSolver, EveryQueuedTargetArrivesOnce) {
    const auto s = samples(60, 4);
    const std::size_t n = 4000, k_nb = 12;
    std::vector<Point3> t(n);
    for (std::size_t k = 0; k < n; ++k) t[k] = {(k % 50) * 2.0, (k / 50 % 80) * 1.25, 3};
    // Runs of targets share a neighbour set, so that factors are both reused and replaced.
    const auto request = [&](std::size_t k) {
        KrigingRequest r;
        r.target = t[k];
        // Nine targets in a row share a set of 12 samples; the sets start at 0, 10, 20, 30 and 40,
        // so the last ends at sample 51 of 60.
        r.neighbors = std::span<const SampleRecord>(s).subspan((k / 9 % 5) * 10, k_nb);
        r.weights = false;
        return r;
    };
    std::vector<KrigingResult> want(n);
    KrigingSolver lone(kVariogram);
    for (std::size_t k = 0; k < n; ++k) want[k] = *lone.solve(request(k));
    // Thread-local, so the lambda sees each worker's own counter. Above zero on entry, it means
    // that this thread is still inside the nested loop below and has taken up another outer range.
    thread_local int waiting = 0;
    std::atomic<int> nested{0};
    // Whether a waiting worker picks up outer work is up to the scheduler, so at least two and at
    // most 20 rounds run until it has happened; it is recorded at the end, not required.
    for (int round = 0; round < 20 && (round < 2 || nested.load() == 0); ++round) {
        std::vector<std::atomic<int>> arrived(n);
        std::vector<KrigingResult> got(n);
        std::atomic<int> refused{0};
        tbb::task_arena(8).execute([&] {
            for_each_with_solver(
                n, &kVariogram,
                [&](std::size_t k, KrigingSolver* solver) {
                    if (waiting > 0) ++nested;
                    if (!solver->queue(k, request(k))) ++refused;
                    if (k % 61 == 0) {
                        ++waiting;
                        // Storing the result keeps the compiler from dropping the busy work, which
                        // is there to make workers wait.
                        std::atomic<double> sink{0};
                        tbb::parallel_for(0, 256, [&](int i) {
                            double x = i;
                            for (int j = 0; j < 2000; ++j) x = std::sqrt(x + j);
                            sink.store(x, std::memory_order_relaxed);
                        });
                        --waiting;
                    }
                },
                [&](std::size_t k, KrigingResult&& r) {
                    // Each tag has its own slot, so callbacks from different workers need no lock;
                    // the counter is atomic so that a double delivery would be counted correctly.
                    ++arrived[k];
                    got[k] = std::move(r);
                });
        });
        ASSERT_EQ(refused.load(), 0);
        for (std::size_t k = 0; k < n; ++k) {
            // Zero would mean a solve left in some queue at the end, two a solve delivered again
            // by another range.
            ASSERT_EQ(arrived[k].load(), 1) << k;
            EXPECT_EQ(std::memcmp(&got[k].estimate, &want[k].estimate, sizeof(double)), 0) << k;
            EXPECT_EQ(std::memcmp(&got[k].variance, &want[k].variance, sizeof(double)), 0) << k;
        }
    }
    RecordProperty("nested_ranges", nested.load());
}

}  // namespace
}  // namespace orvanta::estimation
