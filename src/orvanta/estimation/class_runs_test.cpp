/*
 * Checks the per-target runs against systems built by hand, and the saved column tables against a
 * round trip and deliberate damage. The cokriging tests solve the same targets directly with
 * cokrige_target and compare within a tolerance, while the chunk and thread test compares bit
 * patterns between runs. The table tests write columns, read them back through a lookup by name,
 * then spoil one thing at a time and compare the exact error text. Small helpers supply the shared
 * model, the search, the records and the error capture.
 */
#include "orvanta/estimation/class_runs.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>

#include "orvanta/estimation/error.hpp"
#include "orvanta/estimation/sample_table.hpp"

namespace orvanta::estimation {
namespace {

using variogram::Model;
using variogram::ModelKind;

// Two variables. Both matrices are symmetric and positive definite, with determinants 0.1 * 0.2 -
// 0.02 * 0.02 = 0.0196 and 0.9 * 0.8 - 0.5 * 0.5 = 0.47, which a valid coregionalization needs.
const Coregionalization kModel = Coregionalization::make(
    {{0.1, 0.02}, {0.02, 0.2}}, {{Model::of(ModelKind::Spherical), 40, {{0.9, 0.5}, {0.5, 0.8}}}});

// Wide enough that the three or four samples of the small tests are all within reach and under the
// maximum, so a direct system can simply use the whole list.
Search wide_search() {
    Search s;
    s.min_samples = 1;
    s.max_samples = 16;
    s.radius = 1000;
    return s;
}

// Keeps the order of co, which the runs rely on to get from a found record back to its sample. The
// variable is not carried over, and fields such as hole stay at their defaults.
SampleRecords records_of(const std::vector<CoSample>& co) {
    SampleRecords out(co.size());
    for (std::size_t i = 0; i < co.size(); ++i) {
        out[i].x = co[i].x, out[i].y = co[i].y, out[i].z = co[i].z;
        out[i].value = co[i].value;
    }
    return out;
}

TEST(ClassRuns, CokrigingTargetsMatchOneSystemEach) {
    const std::vector<CoSample> co{{0, 0, 0, 0, 1.0}, {10, 0, 0, 0, 2.0}, {0, 10, 0, 1, 3.0}, {7, 7, 0, 1, 0.5}};
    const std::vector<Point3> targets{{3, 3, 0}, {-5, 2, 0}};
    const std::vector<CollocatedVariable> collocated{{1, {0.7, 1.1}}};
    const auto out = cokrige_targets(targets, records_of(co), co, wide_search(), collocated, 0, kModel,
                                     CoKind::ordinary());
    ASSERT_EQ(out.size(), 2u);
    for (std::size_t t = 0; t < targets.size(); ++t) {
        // The run hands the neighbours over nearest first.
        std::vector<CoSample> sorted = co;
        // For target (3, 3) the samples at (10, 0) and (0, 10) are equally far, about 7.62, so
        // their order is not settled by the sort. The comparison below is within 1e-12 and not
        // exact, which leaves room for either order.
        std::sort(sorted.begin(), sorted.end(), [&](const CoSample& a, const CoSample& b) {
            auto d = [&](const CoSample& s) {
                return std::hypot(s.x - targets[t][0], s.y - targets[t][1]);
            };
            return d(a) < d(b);
        });
        // The run must pick the value of the target itself: 0.7 for the first and 1.1 for the
        // second.
        const std::vector<std::pair<std::uint64_t, double>> here{{1, collocated[0].values[t]}};
        const auto direct = cokrige_target(targets[t], 0, sorted, here, kModel, CoKind::ordinary()).value();
        ASSERT_TRUE(out[t]);
        EXPECT_NEAR(out[t]->estimate, direct.estimate, 1e-12);
        EXPECT_NEAR(out[t]->variance, direct.variance, 1e-12);
    }
    // A target out of reach of every sample has no result.
    Search tight = wide_search();
    // The nearest sample to both targets is the one at the origin, about 4.24 and 5.39 away, so a
    // radius of 1 reaches nothing.
    tight.radius = 1;
    const auto none = cokrige_targets(targets, records_of(co), co, tight, {}, 0, kModel, CoKind::ordinary());
    EXPECT_FALSE(none[0] || none[1]);
    // One collocated value for two targets must be refused before anything is solved.
    EXPECT_THROW(cokrige_targets(targets, records_of(co), co, wide_search(), std::vector<CollocatedVariable>{{1, {1}}},
                                 0, kModel, CoKind::ordinary()),
                 EstimationError);
}

TEST(ClassRuns, CokrigingBitsDoNotDependOnChunksOrThreads) {
    // Enough targets that some chunks hold targets of every kind: estimated, out of reach, and (with the
    // field) placed in a location's own ellipsoid.
    std::vector<CoSample> co;
    // Every third sample, 134 of the 400, belongs to variable 1 and has its value raised by 1.
    for (int i = 0; i < 400; ++i)
        co.push_back({std::fmod(i * 37.3, 500.0), std::fmod(i * 53.7, 500.0), std::fmod(i * 11.1, 40.0),
                      static_cast<std::uint64_t>(i % 3 == 0), std::sin(i * 0.7) + (i % 3 == 0)});
    std::vector<Point3> targets;
    // Target x runs from -150 up to 650 while the samples stay between 0 and 500, so with a radius
    // of 60 the outer targets find no neighbours.
    for (int i = 0; i < 700; ++i)
        targets.push_back({std::fmod(i * 71.9, 800.0) - 150, std::fmod(i * 29.3, 500.0), std::fmod(i * 7.7, 40.0)});
    std::vector<CollocatedVariable> collocated{{1, {}}};
    for (std::size_t i = 0; i < targets.size(); ++i) collocated[0].values.push_back(std::cos(i * 0.3));
    std::vector<Point3> locations, angles;
    // A 5 by 5 grid of locations from 50 to 450 in x and y. The integer i / 5 is taken before the
    // multiplication, so it gives the row.
    for (int i = 0; i < 25; ++i) {
        locations.push_back({i % 5 * 100.0 + 50, i / 5 * 100.0 + 50, 20});
        angles.push_back({i * 13.0, i % 4 * 10.0, 0});
    }
    const LocalAnisotropy field =
        LocalAnisotropy::make(locations, angles, std::vector<std::array<double, 2>>(25, {0.5, 0.3}));
    Search search;
    search.radius = 60, search.min_samples = 3, search.max_samples = 12;
    const SampleRecords records = records_of(co);
    // Comparing the bits as integers is stricter than comparing doubles: it tells 0.0 from -0.0
    // and lets equal NaNs match. Targets without a result stay empty, so a result missing from one
    // run also shows up.
    const auto bits = [](const std::vector<std::optional<KrigingResult>>& r) {
        std::vector<std::optional<std::array<std::uint64_t, 2>>> out;
        for (const auto& x : r)
            out.push_back(x ? std::optional(std::array{std::bit_cast<std::uint64_t>(x->estimate),
                                                       std::bit_cast<std::uint64_t>(x->variance)})
                            : std::nullopt);
        return out;
    };
    for (const LocalAnisotropy* f : {static_cast<const LocalAnisotropy*>(nullptr), &field}) {
        SCOPED_TRACE(f ? "local anisotropy" : "global");
        const auto run = [&](std::size_t chunk, int threads) {
            // The limit holds only while c is alive, which covers the whole run and ends with this
            // call.
            tbb::global_control c(tbb::global_control::max_allowed_parallelism, threads);
            return bits(cokrige_targets(targets, records, co, search, collocated, 0, kModel, CoKind::ordinary(), f,
                                        chunk));
        };
        // One chunk on one thread is the reference for the six other runs of each field choice.
        const auto whole = run(targets.size(), 1);
        std::size_t estimated = 0;
        for (const auto& x : whole) estimated += x.has_value();
        // Both bounds are needed: plenty of targets must be estimated, and at least one must fail,
        // or the comparison would not cover empty slots.
        EXPECT_GT(estimated, 300u);
        EXPECT_LT(estimated, targets.size());
        // 700 targets split into single ones, into 100 full chunks of 7, and into 256, 256 and a
        // partial chunk of 188.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{256}})
            for (int threads : {1, 4}) EXPECT_EQ(run(chunk, threads), whole) << chunk << " " << threads;
    }
    // Each target of the field's run is its own system in the ellipsoid of its nearest location.
    const auto chunked = cokrige_targets(targets, records, co, search, collocated, 0, kModel, CoKind::ordinary(),
                                         &field, 5);
    const LocalAnisotropy located = field.at(targets);
    // A step of 37 samples 19 targets, from 0 to 666, since each one needs an index of its own.
    for (std::size_t i = 0; i < targets.size(); i += 37) {
        const Anisotropy a = located.anisotropy_at(i);
        Search turned = search;
        // The target's ellipsoid goes into the search itself, so the index has to be rebuilt for
        // each target.
        turned.anisotropy = a;
        const SearchIndex index = SearchIndex::build(records, turned, std::nullopt);
        const auto found = index.find_neighbors_any(targets[i]);
        // Either both routes have a result or neither has; after this, a missing neighbourhood can
        // be skipped and chunked[i] read without a further check.
        ASSERT_EQ(found.has_value(), chunked[i].has_value()) << i;
        if (!found) continue;
        std::vector<CoSample> nb;
        for (std::uint32_t j : *found) nb.push_back(co[j]);
        const std::vector<std::pair<std::uint64_t, double>> here{{1, collocated[0].values[i]}};
        // The model is turned as well as the search; turning only one would give a different
        // system from the run's.
        const auto want =
            cokrige_target(targets[i], 0, nb, here, Coregionalization(kModel).with_anisotropy(a), CoKind::ordinary())
                .value();
        // A tolerance is used here because this route may take the neighbours in another order,
        // which changes the rounding.
        EXPECT_NEAR(chunked[i]->estimate, want.estimate, 1e-9) << i;
        EXPECT_NEAR(chunked[i]->variance, want.variance, 1e-9) << i;
    }
}

TEST(ClassRuns, DisjunctiveFactorsAndGrade) {
    const Variogram v(0.0, {{Model::of(ModelKind::Exponential), 1.0, 30.0}});
    const std::vector<GaussianSample> g{{{0, 0, 0}, -0.5}, {{10, 0, 0}, 0.8}, {{0, 12, 0}, 0.1}};
    SampleRecords records(3);
    // Only the position matters to this search, as it has no high-grade rule, so the record values
    // stay at their default.
    for (std::size_t i = 0; i < 3; ++i) records[i].x = g[i].point[0], records[i].y = g[i].point[1];
    const auto out = disjunctive_factor_targets(std::vector<Point3>{{4, 4, 0}}, records, g, wide_search(), v, 3);
    ASSERT_TRUE(out[0]);
    // Order 3 gives four factors, f0 to f3, and f0 is exactly 1.
    ASSERT_EQ(out[0]->size(), 4u);
    EXPECT_EQ((*out[0])[0], 1.0);
    transforms::HermiteAnamorphosis a;
    a.coefficients = {2.0, -1.0};  // the grade only uses the factors it has coefficients for
    // With f0 = 1 the sum is 2 * 1 - 1 * f1; f2 and f3 have no coefficient and drop out.
    EXPECT_DOUBLE_EQ(disjunctive_grade(a, *out[0]), 2.0 - (*out[0])[1]);
    // -0.0 and 0.0 compare equal, so only the sign bit can show that an empty sum keeps its -0.0
    // start.
    EXPECT_TRUE(std::signbit(disjunctive_grade(transforms::HermiteAnamorphosis{}, *out[0])));
}

// Columns as a state restores them: looked up by name.
ColumnLookup lookup_of(const std::vector<FittedColumn>& columns) {
    // The lookup holds a reference and returns pointers into the list, so columns must outlive it.
    return [&columns](const std::string& name) -> const FittedColumn* {
        for (const FittedColumn& c : columns)
            if (c.name == name) return &c;
        return nullptr;
    };
}

// Returns the message so that a test can compare it exactly. A call that does not throw gives a
// text that matches no expected message, and exceptions other than Error pass through to the test
// framework.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(SampleTable, CokrigingColumnsRoundTripAndRefuseDamage) {
    std::vector<CoSample> co{{1, 2, 3, 0, 5.0}, {4, 5, 6, 1, 7.0}};
    SampleRecords records = records_of(co);
    // Only the second record gets a hole, so the round trip covers both a null and a number in
    // that column.
    records[1].hole = 3;
    const auto columns = fitted_columns_cokriging(records, co);
    ASSERT_EQ(columns.size(), 8u);
    EXPECT_EQ(columns.back().name, "variable");
    EXPECT_FALSE(columns[4].values[0]);  // no hole: null
    const auto [back, back_co] = read_fitted_columns_cokriging(lookup_of(columns), 2);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].hole, std::optional<std::uint32_t>(3));
    EXPECT_EQ(back_co[1].variable, 1u);
    EXPECT_EQ(back_co[1].value, 7.0);

    // Works on a copy and changes only the second row of the named column, so each case starts
    // from intact columns.
    auto damaged = [&](const std::string& name, std::optional<double> value) {
        std::vector<FittedColumn> c = columns;
        for (FittedColumn& f : c)
            if (f.name == name) f.values[1] = value;
        return failure([&] { read_fitted_columns_cokriging(lookup_of(c), 2); });
    };
    EXPECT_EQ(damaged("variable", 1.5), "1.5 is not an index");
    EXPECT_EQ(damaged("variable", std::nullopt), "null in column variable");
    EXPECT_EQ(damaged("value", std::nullopt), "null in column value");
    // 2 is a whole number and passes the index check that stops 1.5, but only variables 0 and 1
    // are in range here.
    EXPECT_EQ(damaged("variable", 2.0), "variable index out of range");
    std::vector<FittedColumn> short_variable = columns;
    short_variable.back().values.pop_back();
    EXPECT_EQ(failure([&] { read_fitted_columns_cokriging(lookup_of(short_variable), 2); }),
              "variable: expected 2 values, got 1");
    // Drops the last column, which was checked above to be the variable.
    std::vector<FittedColumn> no_variable(columns.begin(), columns.end() - 1);
    EXPECT_EQ(failure([&] { read_fitted_columns_cokriging(lookup_of(no_variable), 2); }),
              "missing column variable");
    // The largest 32-bit unsigned value is refused as a hole index even though it would fit the
    // type.
    EXPECT_EQ(damaged("hole", 4294967295.0), "4294967295 is not an index");
    EXPECT_EQ(damaged("domain", -1.0), "-1 is not an index");
    // The domain column is part of every table, also when no sample has a domain.
    std::vector<FittedColumn> no_domain;
    for (const FittedColumn& c : columns)
        if (c.name != "domain") no_domain.push_back(c);
    EXPECT_EQ(failure([&] { read_fitted_columns_cokriging(lookup_of(no_domain), 2); }), "missing column domain");
}

TEST(SampleTable, LocalAnisotropyColumnsRoundTrip) {
    LocalAnisotropy f = LocalAnisotropy::with_scales(
        LocalAnisotropy::make({{0, 0, 0}, {5, 1, 2}}, {{30, 10, 0}, {120, 0, 5}}, {{0.5, 0.25}, {1, 1}}), {1, 2.5});
    const auto columns = fitted_columns_local_anisotropy(f);
    // Three coordinates, three angles, two ratios and one scale make nine columns, which is the
    // layout the positions used below depend on.
    ASSERT_EQ(columns.size(), 9u);
    const LocalAnisotropy back = read_fitted_columns_local_anisotropy(lookup_of(columns));
    EXPECT_EQ(back.coords, f.coords);
    EXPECT_EQ(back.angles, f.angles);
    EXPECT_EQ(back.ratios, f.ratios);
    EXPECT_EQ(back.scales, f.scales);
    std::vector<FittedColumn> bad = columns;
    // Column 6 is the first ratio, and 0 is the excluded end of its range.
    bad[6].values[0] = 0.0;
    EXPECT_EQ(failure([&] { read_fitted_columns_local_anisotropy(lookup_of(bad)); }),
              "invalid parameters: ratios must be in (0, 1]");
    std::vector<FittedColumn> holed = columns;
    holed[4].values[1] = std::nullopt;
    EXPECT_EQ(failure([&] { read_fitted_columns_local_anisotropy(lookup_of(holed)); }), "null in column dip");
    std::vector<FittedColumn> no_scale(columns.begin(), columns.end() - 1);
    EXPECT_EQ(failure([&] { read_fitted_columns_local_anisotropy(lookup_of(no_scale)); }), "missing column scale");
}

}  // namespace
}  // namespace orvanta::estimation
