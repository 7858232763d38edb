/*
 * Exercises the RBF fits from constraint set to evaluated field, covering both the dense global
 * system and the partition of unity built from patches. Constraint sets come from seeded
 * generators, so a failure repeats with the same numbers. One helper turns a fit into its error
 * text, which lets the tests pin exact messages and treat an empty string as success. Accuracy is
 * checked by reading the constraints back and by comparing analytic gradients with central
 * differences. The partition tests repeat fits under different TBB thread limits, because neither
 * the field nor the reported error may depend on scheduling.
 */
#include "orvanta/modeling/rbf.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <functional>

#include "orvanta/base/random.hpp"
#include "orvanta/modeling/error.hpp"
#include "orvanta/modeling/partition.hpp"

namespace orvanta::modeling {
namespace {

// Drops the fitted field and keeps just the outcome. An exception that is not a ModelingError
// passes through and fails the calling test, so it cannot be mistaken for an expected refusal.
std::string rbf_fit_error(const ConstraintSet& s, const RbfOptions& o) {
    try {
        fit_rbf(s, o);
    } catch (const ModelingError& e) {
        return e.what();
    }
    return "";
}

// Points fall uniformly in a cube of side `spread`, and the value is a smooth function of
// position, so the kernels have something they can follow. The braced initialiser evaluates left
// to right, which fixes the order of the three draws and makes the set depend on the seed alone.
ConstraintSet random_values(int n, std::uint64_t seed, double spread = 10.0) {
    random::Rng g(seed);
    ConstraintSet s;
    for (int i = 0; i < n; ++i) {
        const Point3 p{g.uniform(0.0, 1.0) * spread, g.uniform(0.0, 1.0) * spread, g.uniform(0.0, 1.0) * spread};
        s.add_value(p, std::sin(p[0] / 3) + 0.5 * p[1] / spread - std::cos(p[2] / 4));
    }
    return s;
}

// Smoothing, tolerances and anisotropy stay at their defaults, so fits built from this are exact
// unless a test changes them.
RbfOptions kernel_options(RbfKernel k, std::uint64_t degree = 1) {
    RbfOptions o;
    o.kernel = k;
    o.degree = degree;
    return o;
}

// The count must exceed the drift's own unknowns: one for a constant, four for a constant plus
// three slopes. Exactly four values therefore still fail with a degree-1 drift.
TEST(DenseRbf, DriftSizeAndStructuralKernelErrors) {
    const ConstraintSet four = random_values(4, 1);
    ConstraintSet one = random_values(1, 1);
    EXPECT_EQ(
        rbf_fit_error(one, kernel_options(RbfKernel::Biharmonic, 0)),
        "insufficient data: biharmonic kernel with degree-0 drift needs more than 1 constraints, got 1");
    // Two values are the smallest set that a constant drift accepts.
    EXPECT_EQ(rbf_fit_error(random_values(2, 1), kernel_options(RbfKernel::Biharmonic, 0)), "");
    EXPECT_EQ(
        rbf_fit_error(four, kernel_options(RbfKernel::Biharmonic, 1)),
        "insufficient data: biharmonic kernel with degree-1 drift needs more than 4 constraints, got 4");
    // Degree 0 is requested here but the message speaks of degree 1, because this kernel raises
    // the drift to linear.
    EXPECT_EQ(
        rbf_fit_error(four, kernel_options(RbfKernel::Triharmonic, 0)),
        "insufficient data: triharmonic kernel with degree-1 drift needs more than 4 constraints, got 4");
    ConstraintSet planes = random_values(6, 2);
    planes.add_plane({1, 1, 1}, 30, 40);
    EXPECT_EQ(
        rbf_fit_error(planes, kernel_options(RbfKernel::Biharmonic)),
        "invalid parameter: the biharmonic kernel cannot take structural data: a field with a \xcf\x86(r) = r "
        "kernel is not differentiable, so its gradient at a point does not exist. Use the triharmonic (r\xc2\xb3) "
        "kernel for dip and foliation constraints.");
    // Just the kernel's formula is searched for, since the rest of the sentence is shared with the
    // biharmonic message checked above.
    EXPECT_NE(rbf_fit_error(planes, kernel_options(RbfKernel::ThinPlate))
                  .find("\xcf\x86(r) = r\xc2\xb2 ln r kernel"),
              std::string::npos);
    EXPECT_EQ(rbf_fit_error(planes, kernel_options(RbfKernel::Triharmonic)), "");
    // The same set fits with this kernel when smoothing is zero, so the refusal comes from the
    // sign alone.
    RbfOptions neg = kernel_options(RbfKernel::Triharmonic);
    neg.smoothing = -1;
    EXPECT_EQ(rbf_fit_error(planes, neg),
              "invalid parameter: smoothing, boundary tolerance and gradient nugget must not be negative");
    RbfOptions bad_axes = kernel_options(RbfKernel::Triharmonic);
    bad_axes.anisotropy = RbfAnisotropySpec{{0, 0, 0}, {1, 0, 1}};
    EXPECT_EQ(rbf_fit_error(planes, bad_axes),
              "invalid parameter: invalid anisotropy: all ranges must be positive");
    // Two samples at one position give two identical matrix rows. Their values differ, but the
    // matrix is singular whatever the values are.
    ConstraintSet twin = random_values(6, 3);
    twin.add_value(twin.values[0].position, 5.0);
    EXPECT_EQ(rbf_fit_error(twin, kernel_options(RbfKernel::Triharmonic)),
              "singular system: RBF system not invertible");
}

// With z fixed at 5, the drift column for z is five times the constant column, so the two
// coefficients cannot be told apart. The message must give this cause and a remedy that suits the
// kernel.
TEST(DenseRbf, PointsInOnePlaneSayWhyTheLinearDriftIsSingular) {
    ConstraintSet flat;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) flat.add_value({i * 2.0, j * 3.0, 5.0}, std::sin(i + 0.5 * j));
    const std::string why =
        "singular system: RBF system not invertible: the points lie in one plane, so a degree-1 drift is not "
        "determined; ";
    EXPECT_EQ(rbf_fit_error(flat, kernel_options(RbfKernel::Biharmonic)),
              why + "use degree=0 or add points off the plane");
    // A constant drift has no z column, so the same points are solvable.
    EXPECT_EQ(rbf_fit_error(flat, kernel_options(RbfKernel::Biharmonic, 0)), "");
    // The other kernels fit the linear drift whatever the degree.
    for (RbfKernel k : {RbfKernel::Triharmonic, RbfKernel::ThinPlate})
        for (std::uint64_t degree : {0, 1})
            EXPECT_EQ(rbf_fit_error(flat, kernel_options(k, degree)), why + "add points off the plane")
                << int(k);
    // A gradient across the plane sees the slope there: any failure is not the plane's.
    ConstraintSet crossed = flat;
    // This lineation points straight along z, so its drift row has a non-zero entry for the z
    // slope and settles the missing coefficient.
    crossed.add_lineation({1.0, 1.0, 5.0}, 90, 0);
    EXPECT_EQ(rbf_fit_error(crossed, kernel_options(RbfKernel::Triharmonic)), "");
    ConstraintSet off = flat;
    // One sample at z = 6 is enough to separate the z column from the constant.
    off.add_value({1.0, 1.0, 6.0}, 0.3);
    EXPECT_EQ(rbf_fit_error(off, kernel_options(RbfKernel::Biharmonic)), "");
    // A slope's drift row holds its direction alone: slopes placed off the plane but running along it
    // leave the slope across it undetermined.
    ConstraintSet along = flat;
    // Both lineations are horizontal, so their z component is zero although they sit at z = 9 and
    // z = -3. Position does not enter a slope's drift row, so the diagnosis must still be the
    // plane.
    along.add_lineation({1.0, 1.0, 9.0}, 0, 30);
    along.add_lineation({4.0, 2.0, -3.0}, 0, 120);
    EXPECT_EQ(rbf_fit_error(along, kernel_options(RbfKernel::Triharmonic)), why + "add points off the plane");
}

TEST(PartitionOfUnity, APatchInOnePlaneIsNamedAsSuch) {
    // A flat layer with a few points above one corner: the whole set is not flat, the patches away
    // from the corner are.
    ConstraintSet s;
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j) s.add_value({i * 1.0, j * 1.0, 5.0}, std::sin(i + 0.5 * j));
    for (int k = 0; k < 3; ++k) s.add_value({0.5 * k, 0.3, 6.0 + k}, 0.1 * k);
    // The dense fit comes first to show that the 147 points as a whole are solvable. Splitting
    // into patches of 20 then leaves some patches with grid points alone, and the wording changes
    // from "the points" to "the points of a patch".
    RbfOptions o = kernel_options(RbfKernel::Biharmonic);
    o.patch = 0;
    EXPECT_EQ(rbf_fit_error(s, o), "");
    o.patch = 20;
    EXPECT_EQ(rbf_fit_error(s, o),
              "singular system: RBF system not invertible: the points of a patch lie in one plane, so a "
              "degree-1 drift is not determined; use degree=0 or add points off the plane");
}

// Covers a sample and a boundary at one position, and one plane given twice. Sixty other values
// make the systems large enough that a zero pivot may show up as a tiny non-zero number, so
// detection cannot rest on an exact zero.
TEST(DenseRbf, ConstraintsAtOnePlaceAreSingularAtAnySize) {
    // Beyond a few rows the factorisation is blocked and rounding hides the zero pivot.
    ConstraintSet pick = random_values(60, 21);
    pick.add_boundary(pick.values[7].position);
    ConstraintSet planes = random_values(60, 22);
    planes.add_plane({3, 3, 3}, 30, 40);
    planes.add_plane({3, 3, 3}, 30, 40);
    for (RbfKernel k : {RbfKernel::Biharmonic, RbfKernel::Triharmonic, RbfKernel::ThinPlate})
        EXPECT_EQ(rbf_fit_error(pick, kernel_options(k)), "singular system: RBF system not invertible")
            << int(k);
    EXPECT_EQ(rbf_fit_error(planes, kernel_options(RbfKernel::Triharmonic)),
              "singular system: RBF system not invertible");
    // A smoothed sample beside an exact pick is a different row: the fit stands and honours the pick.
    RbfOptions smooth = kernel_options(RbfKernel::Biharmonic);
    // Smoothing adds to the sample's diagonal entry and leaves the boundary's alone, so the two
    // rows no longer coincide. The field passes through the boundary value 0 and misses the
    // sample.
    smooth.smoothing = 0.1;
    EXPECT_NEAR(fit_dense_rbf(pick, smooth).value(pick.values[7].position), 0.0, 1e-8);
}

// Without smoothing the fit must return the constraints. With it, samples may drift while
// boundaries stay at zero, since the boundary tolerance keeps its default of 0.
TEST(DenseRbf, InterpolatesAndSmoothsButKeepsBoundaries) {
    for (RbfKernel k : {RbfKernel::Biharmonic, RbfKernel::Triharmonic, RbfKernel::ThinPlate}) {
        ConstraintSet s = random_values(40, 5);
        s.add_boundary({5, 5, 5});
        s.add_boundary({2, 7, 3});
        RbfOptions o = kernel_options(k);
        const DenseRbf f = fit_dense_rbf(s, o);
        for (const auto& v : s.values) EXPECT_NEAR(f.value(v.position), v.value, 1e-9);
        o.smoothing = 0.3;
        const DenseRbf sm = fit_dense_rbf(s, o);
        double moved = 0.0;
        for (const auto& v : s.values) {
            if (v.kind == ValueKind::Boundary)
                EXPECT_NEAR(sm.value(v.position), 0.0, 1e-9);
            else
                moved = std::max(moved, std::fabs(sm.value(v.position) - v.value));
        }
        // Guards against smoothing being ignored: at least one sample has to move noticeably.
        EXPECT_GT(moved, 1e-3) << int(k);
    }
}

// A stronger smoothing may not fit the samples more closely, so the residual must not fall from
// one setting to the next. The standard deviation is the residual a constant at the mean would
// leave, which makes it the natural ceiling.
TEST(DenseRbf, BiharmonicSmoothingResidualGrowsAndStaysBelowSpread) {
    const ConstraintSet s = random_values(200, 6);
    const double sd = value_standard_deviation(s.values);
    double last = 0.0;
    for (double smoothing : {0.0, 0.01, 0.1, 0.5, 2.0}) {
        RbfOptions o;
        o.smoothing = smoothing;
        const DenseRbf f = fit_dense_rbf(s, o);
        double ss = 0.0;
        for (const auto& v : s.values) ss += std::pow(f.value(v.position) - v.value, 2);
        const double rms = std::sqrt(ss / s.values.size());
        EXPECT_GE(rms, last) << smoothing;
        EXPECT_LT(rms, sd) << smoothing;
        last = rms;
    }
    EXPECT_GT(last, 0.01);
}

// Central difference along each axis, with an error that shrinks as h squared. For f = x squared
// at x = 3 with h = 0.1 it gives (9.61 - 8.41) / 0.2 = 6. Too small an h lets rounding in f
// dominate, so callers pair h with their tolerance.
Point3 fd_gradient(const std::function<double(const Point3&)>& f, const Point3& x, double h) {
    Point3 g;
    for (int a = 0; a < 3; ++a) {
        Point3 p = x, m = x;
        p[a] += h;
        m[a] -= h;
        g[a] = (f(p) - f(m)) / (2 * h);
    }
    return g;
}

// A plane adds two derivative constraints and a lineation adds one, so indices 0 and 1 belong to
// the plane and index 2 to the lineation. The directions are in unmapped coordinates, so these
// checks also cover carrying the gradient back through the anisotropy.
TEST(DenseRbf, PlanesFlattenFieldAndGradientMatchesDifferences) {
    ConstraintSet s = random_values(30, 7);
    s.add_plane({4, 4, 4}, 35, 120);
    s.add_lineation({6, 3, 2}, 20, 300);
    RbfOptions o = kernel_options(RbfKernel::Triharmonic);
    o.anisotropy = RbfAnisotropySpec{{30, 10, 5}, {1.0, 0.7, 0.4}};
    const DenseRbf f = fit_dense_rbf(s, o);
    const Point3 g = f.gradient({4, 4, 4});
    for (int r = 0; r < 2; ++r) {
        const auto& d = s.derivatives[r].direction;
        EXPECT_NEAR(g[0] * d[0] + g[1] * d[1] + g[2] * d[2], 0.0, 1e-8);
    }
    const auto& l = s.derivatives[2].direction;
    const Point3 gl = f.gradient({6, 3, 2});
    EXPECT_NEAR(gl[0] * l[0] + gl[1] * l[1] + gl[2] * l[2], 0.0, 1e-8);
    auto value = [&](const Point3& x) { return f.value(x); };
    // The three points lie among the data, close to the plane constraint, and outside the 0 to 10
    // cube where the field extrapolates.
    for (const Point3& x : {Point3{1.3, 2.7, 8.1}, Point3{4.05, 3.9, 4.1}, Point3{-3, 12, 5}}) {
        const Point3 want = fd_gradient(value, x, 1e-5);
        const Point3 got = f.gradient(x);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], 1e-6 * (1 + std::fabs(want[a])));
    }
    for (RbfKernel k : {RbfKernel::Biharmonic, RbfKernel::ThinPlate}) {
        const DenseRbf v = fit_dense_rbf(random_values(30, 8), kernel_options(k));
        auto vv = [&](const Point3& x) { return v.value(x); };
        const Point3 x{2.2, 6.1, 4.4};
        const Point3 want = fd_gradient(vv, x, 1e-6);
        const Point3 got = v.gradient(x);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], 1e-5 * (1 + std::fabs(want[a])));
    }
}

// Unit factors and zero angles leave distances unchanged, so switching the mapping on may alter
// values by rounding alone.
TEST(DenseRbf, UnitAnisotropyWithoutRotationGivesTheSameField) {
    const ConstraintSet s = random_values(25, 9);
    RbfOptions o = kernel_options(RbfKernel::ThinPlate);
    const DenseRbf plain = fit_dense_rbf(s, o);
    o.anisotropy = RbfAnisotropySpec{{0, 0, 0}, {1, 1, 1}};
    const DenseRbf rotated = fit_dense_rbf(s, o);
    for (const Point3& x : {Point3{1, 2, 3}, Point3{7, -1, 4}}) EXPECT_NEAR(plain.value(x), rotated.value(x), 1e-10);
}

// Patch 0 forces the dense solver on 300000 values plus 4 drift rows. A full matrix of doubles
// that size is about 720 GB, so the check must run before the allocation, and the message must
// point to `patch`.
TEST(DenseRbf, HugeDenseSystemIsRefusedBeforeAllocating) {
    ConstraintSet s = random_values(300000, 10, 1000.0);
    RbfOptions o;
    o.patch = 0;
    const std::string e = rbf_fit_error(s, o);
    EXPECT_NE(e.find("the RBF system of N = 300004 rows needs about"), std::string::npos) << e;
    EXPECT_NE(e.find("patch"), std::string::npos) << e;
}

// 1998 values plus two rows from the plane make exactly 2000, which is still dense; one more value
// tips it over. Drift rows are not counted, or the first fit would already be past the limit.
TEST(RbfSolverChoice, DenseUpTo2000RowsThenPartition) {
    ConstraintSet s = random_values(1998, 11, 100.0);
    s.add_plane({50, 50, 50}, 10, 10);
    RbfOptions o = kernel_options(RbfKernel::Triharmonic);
    EXPECT_TRUE(fit_rbf(s, o).dense());
    s.add_value({1, 2, 3}, 0.5);
    const RbfField pou = fit_rbf(s, o);
    EXPECT_FALSE(pou.dense());
    EXPECT_GT(pou.patches(), 1u);
    o.patch = 9;
    EXPECT_EQ(rbf_fit_error(s, o), "invalid parameter: patch must be 0 (dense) or at least 10, got 9");
}

// 60 values and two plane rows fit into one patch of 62. With a single patch there is nothing to
// blend, so field and gradient must match the dense fit even far outside the data.
TEST(PartitionOfUnity, OneLeafEqualsDense) {
    ConstraintSet s = random_values(60, 12);
    s.add_plane({5, 5, 5}, 45, 45);
    RbfOptions o = kernel_options(RbfKernel::Triharmonic);
    o.smoothing = 0.2;
    const DenseRbf d = fit_dense_rbf(s, o);
    o.patch = 62;
    const RbfField p = fit_rbf(s, o);
    ASSERT_EQ(p.patches(), 1u);
    for (const Point3& x : {Point3{1, 2, 3}, Point3{9, 0.5, 4}, Point3{50, -20, 3}}) {
        EXPECT_NEAR(p.value(x), d.value(x), 1e-10 * (1 + std::fabs(d.value(x))));
        const Point3 gp = p.gradient(x), gd = d.gradient(x);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(gp[a], gd[a], 1e-9 * (1 + std::fabs(gd[a])));
    }
}

TEST(PartitionOfUnity, ReproducesValuesAndGradientAcrossPatchesOnAnyThreadCount) {
    ConstraintSet s = random_values(600, 13);
    for (int i = 0; i < 5; ++i) s.add_boundary({1.0 + i, 9.5, 0.3 * i});
    RbfOptions o = kernel_options(RbfKernel::ThinPlate);
    o.patch = 40;
    std::vector<double> first;
    for (int threads : {1, 4}) {
        // The limit holds while this object lives, so it is lifted at the end of each pass before
        // the next one is set.
        tbb::global_control c(tbb::global_control::max_allowed_parallelism, threads);
        const RbfField f = fit_rbf(s, o);
        EXPECT_GT(f.patches(), 8u);
        std::vector<double> vals;
        for (const auto& v : s.values) {
            vals.push_back(f.value(v.position));
            EXPECT_NEAR(vals.back(), v.value, 1e-8);
        }
        // The first thread count stores its values and the second must equal them exactly, not
        // within a tolerance. Work order must therefore not affect any floating-point sum.
        if (first.empty())
            first = vals;
        else
            EXPECT_EQ(first, vals);
        auto value = [&](const Point3& x) { return f.value(x); };
        // Reseeding inside the loop probes the same 20 points for both thread counts. They fall
        // where patches overlap as well, so the gradient has to include the change of the blending
        // weights.
        random::Rng g(99);
        for (int t = 0; t < 20; ++t) {
            const Point3 x{g.uniform(0.0, 1.0) * 10, g.uniform(0.0, 1.0) * 10, g.uniform(0.0, 1.0) * 10};
            const Point3 want = fd_gradient(value, x, 1e-6);
            const Point3 got = f.gradient(x);
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], 1e-4 * (1 + std::fabs(want[a])));
        }
    }
}

// Two kinds of failure are planted in different leaves. With eight threads a late leaf may fail
// first in time, yet the message must be the one from the lowest leaf.
TEST(PartitionOfUnity, LowestFailingLeafIsReportedOnAnyThreadCount) {
    // Twin samples in the low corner make early leaves singular; planes in the high corner make late
    // leaves refuse structural data.
    ConstraintSet s = random_values(400, 14);
    s.add_value({0.2, 0.2, 0.2}, 1.0);
    s.add_value({0.2, 0.2, 0.2}, 2.0);
    for (int i = 0; i < 5; ++i) s.add_plane({9.5, 9.5 - i * 0.1, 9.6}, 10, 10);
    RbfOptions o;
    o.patch = 20;
    for (int threads : {1, 8}) {
        tbb::global_control c(tbb::global_control::max_allowed_parallelism, threads);
        EXPECT_EQ(rbf_fit_error(s, o), "singular system: RBF system not invertible") << threads;
    }
}

}  // namespace
}  // namespace orvanta::modeling
