#include "orvanta/estimation/kriging_solver.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <new>
#include <random>
#include <string>

#include "orvanta/estimation/batch.hpp"

namespace orvanta::estimation {
namespace {

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

const Variogram kKrigingSolverVariogram(0.1, {Structure{Model::of(ModelKind::Spherical), 0.9, 60}},
                                        Anisotropy::make(30, 0, 0, 1, 0.6, 0.4));

// Sparse samples under a fine grid of targets: neighbouring targets share their neighbour sets.
SampleRecords sparse_samples(std::size_t n) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0, 100);
    SampleRecords s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = SampleRecord{std::nullopt, std::nullopt, u(rng), u(rng), u(rng) / 5, 0, i % 7 == 0 ? 0.05 : 0.0};
        s[i].value = std::sin(s[i].x / 15) + s[i].y / 40 + u(rng) / 100;
    }
    return s;
}

std::vector<Point3> fine_grid() {
    std::vector<Point3> t;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 40; ++j)
            for (int i = 0; i < 40; ++i) t.push_back({i * 2.5 + 1, j * 2.5 + 1, k * 8.0 + 4});
    return t;
}

Search kriging_solver_search(double radius, std::uint64_t max_samples) {
    Search s;
    s.radius = radius;
    s.min_samples = 1;
    s.max_samples = max_samples;
    return s;
}

void expect_relative(double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << what;
}

struct Case {
    const char* name;
    Method method;
};

const Case kCases[] = {
    {"ordinary", methods::Kriging{Kind::ordinary()}},
    {"simple", methods::Kriging{Kind::simple(0.8)}},
    {"indicator", methods::Kriging{Kind::indicator(0.9)}},
    {"universal", methods::Universal{1}},
    {"block", methods::Block{{2.5, 2.5, 8}, {2, 2, 2}}},
};

// The general routines of each method, solving the target's system in search order.
KrigingResult reference(const Method& method, const Point3& t, std::span<const SampleRecord> nb) {
    if (const auto* k = std::get_if<methods::Kriging>(&method))
        return krige_point(k->kind, t, nb, kKrigingSolverVariogram).value();
    if (const auto* u = std::get_if<methods::Universal>(&method))
        return krige_point_with_drift(t, nb, build_polynomial_drift(points_of(nb), t, u->degree),
                                      kKrigingSolverVariogram)
            .value();
    const auto& b = std::get<methods::Block>(method);
    return krige_block_method(t, b.size, b.disc, nb, kKrigingSolverVariogram).value();
}

// Repeating neighbour sets (a fine grid over sparse samples, and a unique neighbourhood): one worker's
// solver reuses its factorisations and solves the targets in batches, with the same bits as a fresh
// solver per target, and within 1e-12 of the general routines.
TEST(KrigingSolver, RepeatedNeighbourSetsMatchFreshSolves) {
    const auto samples = sparse_samples(30);
    const auto targets = fine_grid();
    for (const auto& [label, max_samples] : {std::pair{"moving", std::uint64_t{8}}, std::pair{"unique", std::uint64_t{30}}}) {
        const Search s = kriging_solver_search(1e6, max_samples);
        const SearchIndex index = SearchIndex::build(samples, s, kKrigingSolverVariogram.anisotropy());
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(label) + " " + c.name);
            std::vector<std::uint64_t> order(targets.size());
            for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
            const auto got = estimator_predict_batch(std::vector<Search>{s}, order, targets, nullptr,
                                                     c.method, {}, {}, samples, &kKrigingSolverVariogram);
            // Without diagnostics no weights are formed; the estimate and variance keep their bits.
            const auto bare =
                estimator_predict_batch(std::vector<Search>{s}, order, targets, nullptr, c.method, {}, {},
                                        samples, &kKrigingSolverVariogram, nullptr, false);
            KrigingSolver worker(kKrigingSolverVariogram);
            std::uint64_t queued = 0;
            for (std::size_t k = 0; k < targets.size(); ++k) {
                ASSERT_TRUE(got[k]);
                const auto sel = index.find_neighbors_any(targets[k]).value();
                const auto nb = index.neighbor_records(targets[k], nullptr, index.order_by_distance(targets[k], std::nullopt, sel),
                                                       samples);
                const KrigingResult& r = got[k]->estimate.result;
                ASSERT_TRUE(bare[k]);
                const KrigingResult& r0 = bare[k]->estimate.result;
                EXPECT_TRUE(r0.weights.empty());
                EXPECT_EQ(r0.estimate, r.estimate);
                EXPECT_EQ(r0.variance, r.variance);
                EXPECT_EQ(r0.lagrange, r.lagrange);
                KrigingSolver fresh(kKrigingSolverVariogram);
                const KrigingResult f =
                    solve_estimator(c.method, targets[k], nb, &kKrigingSolverVariogram, &fresh).value();
                EXPECT_EQ(fresh.factorizations(), 1u);
                ASSERT_EQ(r.weights.size(), nb.size());
                EXPECT_EQ(r.estimate, f.estimate);
                EXPECT_EQ(r.variance, f.variance);
                EXPECT_EQ(r.lagrange, f.lagrange);
                EXPECT_EQ(r.weights, f.weights);
                const KrigingResult want = reference(c.method, targets[k], nb);
                expect_relative(r.estimate, want.estimate, "estimate");
                expect_relative(r.variance, want.variance, "variance");
                expect_relative(r.lagrange, want.lagrange, "lagrange");
                EXPECT_EQ(r.support_variance, want.support_variance);
                for (std::size_t i = 0; i < nb.size(); ++i) expect_relative(r.weights[i], want.weights[i], "weight");
                if (std::holds_alternative<methods::Kriging>(c.method)) {
                    KrigingRequest q;
                    q.target = targets[k];
                    q.neighbors = nb;
                    q.kind = std::get<methods::Kriging>(c.method).kind;
                    q.drift = q.kind.bordered() ? DriftKind::Constant : DriftKind::None;
                    ASSERT_TRUE(worker.queue(k, q));
                    ++queued;
                }
            }
            if (queued == 0) continue;
            worker.flush();
            ASSERT_EQ(worker.finished().size(), queued);
            for (const auto& [k, r] : worker.finished()) EXPECT_EQ(r.estimate, got[k]->estimate.result.estimate);
            // Neighbours repeat along the grid: far fewer factorisations than targets; one when unique.
            if (max_samples == 30)
                EXPECT_EQ(worker.factorizations(), 1u);
            else
                EXPECT_LT(worker.factorizations() * 2, targets.size());
        }
    }
}

// The solver declines what it cannot factor, and the estimators then give the general routines'
// outcome: a power model, duplicate locations without a nugget, fewer neighbours than drift terms.
TEST(KrigingSolver, DeclinesAndTheGeneralRoutinesAnswer) {
    const Variogram power(0.0, {Structure{Model::power(1.5), 1.0, 10}});
    const Variogram no_nugget(0.0, {Structure{Model::of(ModelKind::Spherical), 1.0, 10}});
    SampleRecords nb(3);
    for (std::size_t i = 0; i < 3; ++i) nb[i] = SampleRecord{std::nullopt, std::nullopt, 1.0 * i, 0, 0, 1.0 + i, 0};
    KrigingRequest q;
    q.target = {0.5, 0.5, 0};
    q.neighbors = nb;
    EXPECT_FALSE(KrigingSolver(power).queue(0, q));
    const Method ok = methods::Kriging{Kind::ordinary()};
    expect_relative(solve_estimator(ok, q.target, nb, &power).value().estimate,
                    krige_point(Kind::ordinary(), q.target, nb, power).value().estimate, "power");

    SampleRecords twice = {nb[0], nb[0]};
    twice[1].value = 5;
    q.neighbors = twice;
    KrigingSolver solver(no_nugget);
    EXPECT_FALSE(solver.queue(0, q));
    EXPECT_FALSE(solver.queue(1, q));
    EXPECT_EQ(solver.factorizations(), 1u);  // a failed set is remembered, not factored again
    EXPECT_STREQ(solve_estimator(ok, q.target, twice, &no_nugget).error().what(),
                 "singular kriging system: kriging matrix is not positive definite at sample 1 of 2 (duplicate "
                 "locations without a nugget, or a model not valid in 3D)");

    // Two neighbours and a linear drift in two directions: three terms.
    const SampleRecords two = {nb[0], SampleRecord{std::nullopt, std::nullopt, 3, 4, 0, 2, 0}};
    q.neighbors = two;
    q.drift = DriftKind::Polynomial;
    q.degree = 1;
    EXPECT_FALSE(KrigingSolver(kKrigingSolverVariogram).queue(0, q));
    EXPECT_STREQ(
        solve_estimator(methods::Universal{1}, q.target, two, &kKrigingSolverVariogram).error().what(),
        "singular kriging system: UK/KED matrix not invertible");
}

// Weights come back in search order whatever the canonical order, and a queue interrupted by a new
// neighbour set keeps the results of the old one.
TEST(KrigingSolver, SearchOrderAndInterleavedSets) {
    const auto samples = sparse_samples(12);
    SampleRecords a(samples.begin(), samples.begin() + 8);
    SampleRecords reversed(a.rbegin(), a.rend());
    SampleRecords b(samples.begin() + 4, samples.end());
    const Point3 t{50, 50, 10};
    KrigingSolver solver(kKrigingSolverVariogram);
    KrigingRequest q;
    q.target = t;
    const std::vector<SampleRecords*> sets = {&a, &reversed, &b, &a};
    for (std::size_t k = 0; k < sets.size(); ++k) {
        q.neighbors = *sets[k];
        ASSERT_TRUE(solver.queue(k, q));
    }
    solver.flush();
    const auto& done = solver.finished();
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(solver.factorizations(), 3u);
    for (const auto& [k, r] : done) {
        const auto want = krige_point(Kind::ordinary(), t, *sets[k], kKrigingSolverVariogram).value();
        for (std::size_t i = 0; i < r.weights.size(); ++i) expect_relative(r.weights[i], want.weights[i], "weight");
        expect_relative(r.estimate, want.estimate, "estimate");
    }
    const auto& first = done[0].second;
    const auto& back = done[1].second;
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(first.weights[i], back.weights[7 - i]);
    EXPECT_EQ(done[3].second.estimate, first.estimate);
}

// One neighbour set queued with other values and kinds in one batch, more variants than the solver
// keeps solved data for: each target gets its own values, mean or threshold, and a NaN value spoils
// only its own target.
TEST(KrigingSolver, OneSetWithOtherValuesAndKinds) {
    const auto base = sparse_samples(10);
    auto shifted = base, spoiled = base;
    for (auto& r : shifted) r.value += 0.25;
    spoiled[3].value = std::nan("");
    const Point3 t{40, 60, 8};
    struct Variant {
        const SampleRecords* values;
        Kind kind;
    };
    // With a drift first, then without (simple kriging): two factors.
    const Variant variants[] = {
        {&base, Kind::ordinary()},     {&base, Kind::indicator(0.9)},     {&base, Kind::indicator(1.1)},
        {&shifted, Kind::ordinary()},  {&spoiled, Kind::ordinary()},      {&shifted, Kind::indicator(0.9)},
        {&base, Kind::ordinary()},     {&base, Kind::simple(0.8)},        {&base, Kind::simple(0.5)},
        {&shifted, Kind::simple(0.8)}, {&base, Kind::simple(0.8)},
    };
    KrigingSolver solver(kKrigingSolverVariogram);
    for (std::size_t k = 0; k < std::size(variants); ++k) {
        KrigingRequest q;
        q.target = t;
        q.neighbors = *variants[k].values;
        q.kind = variants[k].kind;
        q.drift = q.kind.tag == Kind::Tag::Simple ? DriftKind::None : DriftKind::Constant;
        q.weights = k % 2 == 0;
        ASSERT_TRUE(solver.queue(k, q));
    }
    solver.flush();
    EXPECT_EQ(solver.factorizations(), 2u);
    const auto& done = solver.finished();
    ASSERT_EQ(done.size(), std::size(variants));
    for (const auto& [k, r] : done) {
        const auto want =
            krige_point(variants[k].kind, t, *variants[k].values, kKrigingSolverVariogram).value();
        const std::string what = "variant " + std::to_string(k);
        if (variants[k].values == &spoiled) {
            EXPECT_TRUE(std::isnan(r.estimate)) << what;
        } else {
            expect_relative(r.estimate, want.estimate, what);
        }
        expect_relative(r.variance, want.variance, what);
        EXPECT_EQ(r.weights.size(), k % 2 == 0 ? base.size() : 0u) << what;
    }
}

// One neighbour set queued in search orders of its own per target, with two sets of values, a kind or
// threshold per drift and the weights asked for by some targets only, over two full batches, a partial
// one and a narrow one: every result has the bits of that target solved alone.
TEST(KrigingSolver, BatchedTargetsMatchTargetsSolvedAlone) {
    const auto base = sparse_samples(40);
    auto shifted = base;
    for (auto& r : shifted) r.value = r.value * 1.5 - 0.25;
    struct DriftCase {
        const char* name;
        DriftKind drift;
        std::uint64_t degree;
        Kind kinds[2];
    };
    const DriftCase cases[] = {
        {"simple", DriftKind::None, 0, {Kind::simple(0.8), Kind::simple(0.3)}},
        {"ordinary", DriftKind::Constant, 0, {Kind::ordinary(), Kind::indicator(0.9)}},
        {"linear drift", DriftKind::Polynomial, 1, {Kind::ordinary(), Kind::ordinary()}},
    };
    // 77 targets flush as 32, 32 and 13; the 5 after a flush() as a narrow batch.
    const std::size_t counts[] = {77, 5};
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 100);
    for (const DriftCase& c : cases) {
        SCOPED_TRACE(c.name);
        KrigingSolver batched(kKrigingSolverVariogram), alone(kKrigingSolverVariogram);
        std::vector<SampleRecords> neighbors;
        std::vector<KrigingRequest> requests;
        for (std::size_t k = 0; k < counts[0] + counts[1]; ++k) {
            neighbors.push_back(k % 2 == 0 ? base : shifted);
            std::shuffle(neighbors.back().begin(), neighbors.back().end(), rng);
        }
        for (std::size_t k = 0; k < neighbors.size(); ++k) {
            KrigingRequest q;
            q.target = {u(rng), u(rng), u(rng) / 5};
            q.neighbors = neighbors[k];
            q.kind = c.kinds[k % 3 == 0 ? 1 : 0];
            q.drift = c.drift;
            q.degree = c.degree;
            q.weights = k % 4 != 1;
            requests.push_back(q);
        }
        std::size_t k = 0;
        for (std::size_t part : counts) {
            for (std::size_t i = 0; i < part; ++i, ++k) ASSERT_TRUE(batched.queue(k, requests[k]));
            batched.flush();
        }
        const auto& done = batched.finished();
        ASSERT_EQ(done.size(), requests.size());
        EXPECT_EQ(batched.factorizations(), 1u);
        for (const auto& [tag, r] : done) {
            const KrigingResult want = alone.solve(requests[tag]).value();
            const std::string what = "target " + std::to_string(tag);
            EXPECT_EQ(r.estimate, want.estimate) << what;
            EXPECT_EQ(r.variance, want.variance) << what;
            EXPECT_EQ(r.lagrange, want.lagrange) << what;
            EXPECT_EQ(r.weights, want.weights) << what;
            EXPECT_EQ(r.weights.size(), tag % 4 != 1 ? base.size() : 0u) << what;
        }
        EXPECT_EQ(alone.factorizations(), 1u);
    }
}

// Batches (flushed after each) of targets on one neighbour set, each with its own search order and
// one of six value sets: 3 targets with two new sets, so that they, the new data vectors and G share
// one narrow sweep; 7 with two new sets, more than its spare lanes; 20 cycling through all six, more
// than the solver keeps (flushes inside the queue, new sets in the spare lanes of narrow ones); 12 with
// two new sets in the spare lanes of a wide one. The weights are asked for from batch `weights_from`
// on, so that G is made in each of those places.
struct LaneBatches {
    std::vector<SampleRecords> neighbors;
    std::vector<KrigingRequest> requests;
    std::vector<std::size_t> ends;  // one past each batch's last request
};

LaneBatches lane_batches(DriftKind drift, std::size_t weights_from) {
    const auto base = sparse_samples(24);
    std::vector<SampleRecords> values(6, base);
    for (std::size_t v = 1; v < values.size(); ++v)
        for (auto& r : values[v]) r.value = r.value * (1 + 0.1 * static_cast<double>(v)) - 0.05 * static_cast<double>(v);
    std::vector<std::vector<std::size_t>> batches = {{0, 1, 0}, {2, 2, 0, 1, 2, 2, 3}, {}, {}};
    for (std::size_t k = 0; k < 20; ++k) batches[2].push_back(k % 6);
    batches[3].assign(10, 4);
    batches[3].insert(batches[3].end(), {2, 3});
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0, 100);
    LaneBatches out;
    for (const auto& batch : batches)
        for (std::size_t v : batch) {
            out.neighbors.push_back(values[v]);
            std::shuffle(out.neighbors.back().begin(), out.neighbors.back().end(), rng);
        }
    for (std::size_t b = 0; b < batches.size(); ++b) {
        for (std::size_t i = 0; i < batches[b].size(); ++i) {
            KrigingRequest q;
            q.target = {u(rng), u(rng), u(rng) / 5};
            q.neighbors = out.neighbors[out.requests.size()];
            q.kind = Kind::ordinary();
            q.drift = drift;
            q.degree = 1;
            q.weights = b >= weights_from && out.requests.size() % 3 != 1;
            out.requests.push_back(std::move(q));
        }
        out.ends.push_back(out.requests.size());
    }
    return out;
}

void expect_same_bits(const KrigingResult& got, const KrigingResult& want, const std::string& what) {
    EXPECT_EQ(got.estimate, want.estimate) << what;
    EXPECT_EQ(got.variance, want.variance) << what;
    EXPECT_EQ(got.lagrange, want.lagrange) << what;
    EXPECT_EQ(got.weights, want.weights) << what;
}

const std::pair<const char*, DriftKind> kLaneDrifts[] = {{"ordinary", DriftKind::Constant},
                                                         {"linear drift", DriftKind::Polynomial}};

TEST(KrigingSolver, SpareLanesKeepTheBitsOfTargetsSolvedAlone) {
    for (const auto& [name, drift] : kLaneDrifts)
        for (const std::size_t weights_from : {0, 1, 3}) {
            SCOPED_TRACE(std::string(name) + ", weights from batch " + std::to_string(weights_from));
            const LaneBatches lb = lane_batches(drift, weights_from);
            KrigingSolver batched(kKrigingSolverVariogram), alone(kKrigingSolverVariogram);
            std::size_t k = 0;
            for (const std::size_t end : lb.ends) {
                for (; k < end; ++k) ASSERT_TRUE(batched.queue(k, lb.requests[k]));
                batched.flush();
            }
            ASSERT_EQ(batched.finished().size(), lb.requests.size());
            EXPECT_EQ(batched.factorizations(), 1u);
            for (const auto& [tag, r] : batched.finished()) {
                EXPECT_EQ(r.weights.size(), lb.requests[tag].weights ? 24u : 0u);
                expect_same_bits(r, alone.solve(lb.requests[tag]).value(), "target " + std::to_string(tag));
            }
        }
}

}  // namespace

// Allocations of this thread fail on demand: the one `fail_countdown` allocations on (0: the next),
// once.
thread_local long long fail_countdown = -1;

}  // namespace orvanta::estimation

void* operator new(std::size_t size) {
    long long& c = orvanta::estimation::fail_countdown;
    if (c >= 0 && c-- == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Every other unaligned form too, so that each allocation and its release meet in malloc and free
// (under the address sanitizer a form left out would pair its own allocator with free).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
// Not inlined: the compiler would see free() of a pointer from new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace orvanta::estimation {
namespace {

// An allocation that fails anywhere in a queue or a flush loses the targets it names (the estimators
// read them as unestimated) and nothing else: every later result has the bits of its target solved
// alone (no queued row moved twice, no data vector solved twice).
TEST(KrigingSolver, FailedAllocationsLoseOnlyTheirTargets) {
    for (const auto& [name, drift] : kLaneDrifts) {
        SCOPED_TRACE(name);
        const LaneBatches lb = lane_batches(drift, 0);
        KrigingSolver alone(kKrigingSolverVariogram);
        std::vector<KrigingResult> want;
        for (const KrigingRequest& q : lb.requests) want.push_back(alone.solve(q).value());
        for (long long at = 0;; ++at) {
            KrigingSolver solver(kKrigingSolverVariogram);
            bool failed = false;
            const auto guarded = [&](auto&& step) {
                try {
                    step();
                } catch (const std::bad_alloc&) {
                    failed = true;
                }
            };
            fail_countdown = at;
            std::size_t k = 0;
            for (const std::size_t end : lb.ends) {
                for (; k < end; ++k) guarded([&] { solver.queue(k, lb.requests[k]); });
                guarded([&] { solver.flush(); });
            }
            fail_countdown = -1;
            const auto& done = solver.finished();
            for (const auto& [tag, r] : done)
                expect_same_bits(r, want[tag], "allocation " + std::to_string(at) + ", target " + std::to_string(tag));
            if (!failed) {
                EXPECT_EQ(done.size(), lb.requests.size());
                break;
            }
            EXPECT_LT(done.size(), lb.requests.size()) << "allocation " << at;
        }
    }
}

// A unique neighbourhood large enough for the workers to share its factor: made once between two
// solvers, and the batch gives the same bits on 1 and 8 threads, with and without the weights, as
// a fresh solver per target, within 1e-12 of the general routine.
TEST(KrigingSolver, LargeUniqueNeighbourhoodSharesOneFactor) {
    const auto samples = sparse_samples(300);
    const auto targets = fine_grid();
    KrigingRequest q;
    q.neighbors = samples;
    q.target = targets[0];
    SharedFactors shared;
    KrigingSolver a(kKrigingSolverVariogram, &shared), b(kKrigingSolverVariogram, &shared);
    const KrigingResult ra = a.solve(q).value(), rb = b.solve(q).value();
    EXPECT_EQ(a.factorizations() + b.factorizations(), 1u);
    EXPECT_EQ(ra.estimate, rb.estimate);
    EXPECT_EQ(ra.weights, rb.weights);

    const Search s = kriging_solver_search(1e6, 300);
    std::vector<std::uint64_t> order(targets.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    const Method method = methods::Kriging{Kind::ordinary()};
    auto run = [&](int threads, bool weights) {
        tbb::global_control c(tbb::global_control::max_allowed_parallelism, threads);
        return estimator_predict_batch(std::vector<Search>{s}, order, targets, nullptr, method, {}, {},
                                       samples, &kKrigingSolverVariogram, nullptr, weights);
    };
    const auto one = run(1, true), eight = run(8, true), bare = run(8, false);
    const SearchIndex index = SearchIndex::build(samples, s, kKrigingSolverVariogram.anisotropy());
    for (std::size_t k = 0; k < targets.size(); ++k) {
        ASSERT_TRUE(one[k] && eight[k] && bare[k]);
        const KrigingResult &r = one[k]->estimate.result, &r8 = eight[k]->estimate.result;
        EXPECT_EQ(r8.estimate, r.estimate);
        EXPECT_EQ(r8.variance, r.variance);
        EXPECT_EQ(r8.weights, r.weights);
        EXPECT_EQ(bare[k]->estimate.result.estimate, r.estimate);
        EXPECT_EQ(bare[k]->estimate.result.variance, r.variance);
        if (k % 97 != 0) continue;
        const auto sel = index.find_neighbors_any(targets[k]).value();
        const auto nb =
            index.neighbor_records(targets[k], nullptr, index.order_by_distance(targets[k], std::nullopt, sel), samples);
        KrigingSolver fresh(kKrigingSolverVariogram);
        const KrigingResult f =
            solve_estimator(method, targets[k], nb, &kKrigingSolverVariogram, &fresh).value();
        EXPECT_EQ(f.estimate, r.estimate);
        EXPECT_EQ(f.variance, r.variance);
        const KrigingResult want = reference(method, targets[k], nb);
        expect_relative(r.estimate, want.estimate, "estimate");
        expect_relative(r.variance, want.variance, "variance");
    }
}

}  // namespace
}  // namespace orvanta::estimation
