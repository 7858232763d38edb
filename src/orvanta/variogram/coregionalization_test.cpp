/*
 * Exercises the construction, covariance and fitting of coregionalization models against values
 * that can be worked out by hand. Fit tests mostly run in a loop: a known model is built, sample
 * turns it into noise-free variograms, and the fitter must give back its sills and ranges.
 * Refusals go through error_of and are compared as whole strings, so rewording a message in the
 * library breaks these tests. The descent and the projection are also called directly on small
 * systems, away from the range search.
 */
#include "orvanta/variogram/coregionalization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "orvanta/variogram/coregionalization_fit.hpp"

namespace orvanta::variogram {
namespace {

// Returns the message of a VariogramError, or a marker that matches no expected message when
// nothing is thrown. Any other exception type escapes and fails the calling test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const VariogramError& e) {
        return e.what();
    }
    return "<no error>";
}

const Model kSph = Model::of(ModelKind::Spherical);

TEST(Coregionalization, MatrixChecks) {
    EXPECT_NO_THROW(Coregionalization::make({}, {}));
    EXPECT_NO_THROW(Coregionalization::make({{0, 0}, {0, 0}}, {{kSph, 10, {{1, 0.5}, {0.5, 1}}}}));
    // Coregionalization::make ends its refusals with this hint, while from_unchecked, tested
    // below, gives the bare message.
    const char* tail = "; use Coregionalization.fit for a valid model";
    struct Case {
        Rows nugget;
        std::vector<CoregStructure> st;
        std::string error;
    } cases[] = {
        {{{1, 0, 0}, {0, 1}, {0, 0, 1}}, {}, "invalid parameters: nugget is not 3 x 3"},
        {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
         {{kSph, 1, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {kSph, 2, {{1, 0}, {0, 1}}}},
         "invalid parameters: structure 1 sills is not 3 x 3"},
        {{{1, NAN}, {NAN, 1}}, {}, "invalid parameters: nugget has a non-finite entry"},
        {{{1, 0.5}, {0.5001, 1}}, {}, "invalid parameters: nugget is not symmetric"},
        {{{1, 2}, {2, 1}},
         {{kSph, 1, {{1, 2}, {2, 1}}}},
         "invalid parameters: nugget is not positive semi-definite: smallest eigenvalue -1.000e0"},
        {{{0, 0}, {0, 0}},
         {{kSph, 1, {{0.75, 1}, {1, 0.75}}}},
         "invalid parameters: structure 0 sills is not positive semi-definite: smallest eigenvalue "
         "-2.500e-1"},
    };
    // The eigenvalues follow by hand: {{1, 2}, {2, 1}} has 3 and -1, and {{0.75, 1}, {1, 0.75}}
    // has 1.75 and -0.25. In the fifth case the nugget and structure 0 are both bad, and the
    // expected text pins that the nugget is reported first.
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { Coregionalization::make(c.nugget, c.st); }), c.error + tail);
    // Symmetry has a tolerance: a gap of 1e-12 passes here, while the gap of 1e-4 in the table
    // above is refused.
    EXPECT_NO_THROW(Coregionalization::make({{1, 0.5}, {0.5 + 1e-12, 1}}, {}));
    // Eigenvalues 2 and 0: a singular matrix is still positive semi-definite and must be accepted.
    EXPECT_NO_THROW(Coregionalization::make({{1, 1}, {1, 1}}, {}));
    EXPECT_EQ(eigenvalue_text(-0.25), "-2.500e-1");
    // Three decimals, rounded (1.2346 becomes 1.235), and an exponent without the plus sign or
    // zero padding that printf would write.
    EXPECT_EQ(eigenvalue_text(12346.0), "1.235e4");
    CoregUnchecked raw{3, {{1, 0}, {0, 1}}, {}, std::nullopt};
    EXPECT_EQ(error_of([&] { Coregionalization::from_unchecked(raw); }),
              "invalid parameters: nvar 3 but a 2-row nugget");
    raw.nvar = 2;
    raw.anisotropy = Anisotropy::make(10, 0, 0, 1, 0.5, 1);
    EXPECT_EQ(Coregionalization::from_unchecked(raw).anisotropy(), raw.anisotropy);
    // A stored record's refusals name the problem alone.
    raw.structures = {{kSph, 1, {{1, 0}, {0, 1}}}, {kSph, 2, {{1, 0.5}, {0.4, 1}}}};
    EXPECT_EQ(error_of([&] { Coregionalization::from_unchecked(raw); }),
              "invalid parameters: structure 1 sills is not symmetric");
    raw.structures = {{kSph, 1, {{0.75, 1}, {1, 0.75}}}};
    // This matrix is refused by make as -2.500e-1; for a stored record the same eigenvalue is
    // written in fixed-point form.
    EXPECT_EQ(error_of([&] { Coregionalization::from_unchecked(raw); }),
              "invalid parameters: structure 0 sills is not positive semi-definite: smallest eigenvalue -0.250");
}

TEST(Coregionalization, CovarianceBetweenPointsAndIntrinsic) {
    Coregionalization m = Coregionalization::make(
        {{0.2, 0.1}, {0.1, 0.3}}, {{kSph, 10, {{1, 0.4}, {0.4, 2}}}, {kSph, 0, {{0.5, 0}, {0, 0.5}}}});
    Point3 p{1, 1, 1}, q{1, 1, 1 + 1e-6};
    // At zero distance every part adds its full sill: nugget 0.1, first structure 0.4 and
    // zero-range structure 0 give 0.5. The direct entry below gives 0.2 + 1 + 0.5 = 1.7.
    EXPECT_DOUBLE_EQ(m.cross_covariance_between_points(0, 1, p, p), 0.1 + 0.4 + 0);
    EXPECT_DOUBLE_EQ(m.cross_covariance_between_points(0, 0, p, p), 0.2 + 1 + 0.5);
    // A zero range acts as a second nugget; 1e-6 apart drops the nugget.
    EXPECT_DOUBLE_EQ(m.cross_covariance_between_points(0, 0, p, q),
                     1 * (1 - kSph.normalized_gamma(1e-6, 10)));
    // The pair holds the total sill and the sill without the nugget: 0.3 + 2 + 0.5 = 2.8 and 2.5.
    EXPECT_EQ(m.pair_sills(1, 1), (std::pair<double, double>{0.3 + 2.5, 2.5}));
    // The last two arguments are a half-open range of positions, so 1 to 3 yields two values, and
    // col[1] belongs to position 2, the pair (q, q).
    auto col = collect_cross_covariances_between_pairs(m, 1, 0, std::vector<Point3>{p, p, q},
                                                       std::vector<Point3>{p, q, q}, 1, 3);
    ASSERT_EQ(col.size(), 2u);
    EXPECT_EQ(col[1], m.cross_covariance_between_points(1, 0, q, q));
    EXPECT_EQ(error_of([&] {
                  collect_cross_covariances_between_pairs(m, 0, 0, std::vector<Point3>{p, p},
                                                          std::vector<Point3>{p}, 0, 2);
              }),
              "invalid parameters: pair positions 0 to 2 lie outside the 1 points");

    Variogram v(1.0, {{kSph, 3.0, 50}}, Anisotropy::make(0, 0, 0, 1, 0.5, 1));
    // Each component of v is multiplied by covariance / total sill. The total is 1 + 3 = 4, so
    // entry [0][1] with covariance 2 gets half of each: nugget 0.5 and structure sill 1.5.
    Coregionalization in = Coregionalization::intrinsic(v, {{4, 2}, {2, 1}}, 2);
    EXPECT_EQ(in.nugget(), (Rows{{1, 0.5}, {0.5, 0.25}}));
    EXPECT_EQ(in.structures()[0].sills, (Rows{{3, 1.5}, {1.5, 0.75}}));
    EXPECT_EQ(in.anisotropy(), v.anisotropy());
    // A power variogram grows without limit, so there is no total sill to divide by; the next
    // check covers a total of zero.
    EXPECT_EQ(
        error_of([&] { Coregionalization::intrinsic(Variogram(0, {{Model::power(1), 1, 1}}), {{1}}, 1); }),
        "invalid parameters: an intrinsic model needs a variogram with a finite positive sill");
    EXPECT_EQ(error_of([&] { Coregionalization::intrinsic(Variogram(0, {{kSph, 0, 1}}), {{1}}, 1); }),
              "invalid parameters: an intrinsic model needs a variogram with a finite positive sill");
    EXPECT_EQ(
        error_of([&] { Coregionalization::intrinsic(v, {{1, 2}, {2, 1}}, 2); }),
        "invalid parameters: covariance is not positive semi-definite: smallest eigenvalue -1.000e0; use "
        "Coregionalization.fit for a valid model");
}

// Builds a noise-free variogram as total sill minus covariance at lags 5 to 60 along y. No lag is
// zero, so the nugget counts in full in each gamma. Equal counts give the lags equal weight under
// Weighting::Count. The factor imitates a change of units.
ExperimentalVariogram sample(const Coregionalization& m, std::size_t i, std::size_t j, double factor = 1.0) {
    ExperimentalVariogram ev;
    for (int k = 1; k <= 12; ++k) {
        const double h = 5.0 * k;
        Point3 o{0, 0, 0}, p{0, h, 0};
        ev.lags.push_back(h);
        ev.gammas.push_back(factor *
                            (m.pair_sills(i, j).first - m.cross_covariance_between_points(i, j, o, p)));
        ev.counts.push_back(100);
    }
    return ev;
}

TEST(CoregionalizationFit, RecoversAValidModelAndScalesWithUnits) {
    Coregionalization truth =
        Coregionalization::make({{0.1, 0.05}, {0.05, 0.2}},
                                {{kSph, 20, {{1, 0.6}, {0.6, 0.8}}}, {kSph, 45, {{0.5, -0.2}, {-0.2, 0.9}}}});
    ExperimentalMatrix em(2, std::vector<std::optional<std::vector<ExperimentalVariogram>>>(2));
    em[0][0] = std::vector{sample(truth, 0, 0)};
    em[1][1] = std::vector{sample(truth, 1, 1)};
    em[0][1] = std::vector{sample(truth, 0, 1)};
    // An absent first member leaves the nugget free, and the empty bounds leave both structures
    // unconstrained.
    FitOptions o{std::nullopt, {StructureSpec{{}, {}, kSph}, StructureSpec{{}, {}, kSph}}};
    CoregFitResult r = fit_coregionalization(em, 2, {}, o, Weighting::Count);
    EXPECT_LT(r.objective, 1e-8);
    // The structures are compared by position, so this also relies on the fit returning the
    // shorter range first.
    EXPECT_NEAR(r.model.structures()[0].range, 20, 1e-3);
    EXPECT_NEAR(r.model.structures()[1].range, 45, 1e-3);
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j) {
            EXPECT_NEAR(r.model.nugget()[i][j], truth.nugget()[i][j], 1e-5);
            EXPECT_NEAR(r.model.structures()[1].sills[i][j], truth.structures()[1].sills[i][j], 1e-4);
        }
    // The lower-left entry is never read; variable 1 in units 3 times larger scales its entries.
    em[1][0] = std::vector{sample(truth, 1, 1, 1e6)};
    // A variogram is a product of two increments: the direct one of variable 1 grows by 3 x 3 = 9,
    // the cross one by 3.
    em[1][1] = std::vector{sample(truth, 1, 1, 9.0)};
    em[0][1] = std::vector{sample(truth, 0, 1, 3.0)};
    CoregFitResult s = fit_coregionalization(em, 2, {}, o, Weighting::Count);
    // Compares two fits rather than a fit with the truth, hence a tighter tolerance than above.
    // Ranges must not move, since units affect sills alone.
    EXPECT_NEAR(s.model.structures()[1].sills[1][1], 9 * r.model.structures()[1].sills[1][1], 1e-6);
    EXPECT_NEAR(s.model.structures()[1].sills[0][1], 3 * r.model.structures()[1].sills[0][1], 1e-6);
    EXPECT_NEAR(s.model.structures()[0].range, r.model.structures()[0].range, 1e-6);
}

TEST(CoregionalizationFit, ProjectionKeepsAnInconsistentFitValid) {
    // Cross values stronger than the direct ones allow: the pairwise fit is not PSD, the descent fixes it.
    Coregionalization a = Coregionalization::make({{0, 0}, {0, 0}}, {{kSph, 30, {{1, 0}, {0, 1}}}});
    ExperimentalMatrix em(2, std::vector<std::optional<std::vector<ExperimentalVariogram>>>(2));
    em[0][0] = std::vector{sample(a, 0, 0)};
    em[1][1] = std::vector{sample(a, 1, 1)};
    em[0][1] = std::vector{sample(a, 0, 0, 1.5)};
    // Bound{0, 0} fixes the nugget matrix at zero, which is why the result is compared exactly
    // below.
    FitOptions o{Bound{0, 0}, {StructureSpec{{}, {}, kSph}}};
    for (Weighting w : {Weighting::Count, Weighting::CountOverGamma}) {
        CoregFitResult r = fit_coregionalization(em, 2, {}, o, w);
        EXPECT_EQ(r.model.nugget(), (Rows{{0, 0}, {0, 0}}));
        const Rows& s = r.model.structures()[0].sills;
        // Direct sills of 1 with a cross sill of 1.5 would give a determinant of 1 - 2.25 = -1.25.
        // The slack of 1e-9 allows for rounding on a singular result.
        EXPECT_GE(s[0][0] * s[1][1] - s[0][1] * s[1][0], -1e-9);
        // Guards against reaching validity by merely shrinking the cross sill towards zero.
        EXPECT_GT(s[0][1], 0.9);
    }
    // Eigenvalues are 3 and -1; with -1 set to zero, 3 times the projector onto (1, 1) leaves 1.5
    // in every entry.
    Rows p = project_psd({{1, 2}, {2, 1}});
    EXPECT_NEAR(p[0][0], 1.5, 1e-12);
    EXPECT_NEAR(p[0][1], 1.5, 1e-12);
}

TEST(CoregionalizationFit, ProjectedDescentConvergesAndLeavesOnNaN) {
    // Two variables, one coefficient: direct targets 1 and 1, cross target 1.5 (not PSD together).
    DescentSystem sys;
    sys.pairs = {{0, 0}, {1, 1}, {0, 1}};
    // The cross pair has weight 2 because its entry occurs twice in the symmetric matrix. Hence b
    // = 2 x 1.5 = 3 and its share of T is 2 x 1.5².
    sys.G = {Rows{{1}}, Rows{{1}}, Rows{{2}}};
    sys.b = {{1}, {1}, {3}};
    sys.T = 1 + 1 + 2 * 2.25;
    std::vector<Rows> B{Rows{{1, 1.5}, {1.5, 1}}};
    // With these weights the misfit is the squared Frobenius distance to the targets, so the best
    // valid matrix is the projection of B. Eigenvalues 2.5 and -0.5 become 2.5 and 0, giving 1.25
    // in every entry, which meets both bounds below.
    const int sweeps = projected_descent(B, sys, true);
    // Fewer sweeps than the cap shows that the descent ended on a stopping test.
    EXPECT_LT(sweeps, kMaxDescentSweeps);
    EXPECT_GE(B[0][0][0] * B[0][1][1] - B[0][0][1] * B[0][1][0], -1e-9);
    EXPECT_GT(B[0][0][1], 1.0);
    // A NaN objective (a NaN target) would pass neither stopping test: the descent leaves at once.
    sys.T = std::nan("");
    // A fresh start is needed because the descent changes its matrices in place.
    std::vector<Rows> C{Rows{{1, 1.5}, {1.5, 1}}};
    EXPECT_EQ(projected_descent(C, sys, true), 1);
}

TEST(CoregionalizationFit, ChecksAndIntrinsic) {
    Coregionalization a = Coregionalization::make({{0.1, 0}, {0, 0.1}}, {{kSph, 30, {{1, 0.5}, {0.5, 2}}}});
    ExperimentalMatrix em(2, std::vector<std::optional<std::vector<ExperimentalVariogram>>>(2));
    em[0][0] = std::vector{sample(a, 0, 0)};
    em[1][1] = std::vector{sample(a, 1, 1)};
    FitOptions o{std::nullopt, {StructureSpec{{}, {}, kSph}}};
    ExperimentalMatrix ragged = em;
    // The shape is checked even for row 1, whose lost entry is the diagonal one.
    ragged[1].pop_back();
    EXPECT_EQ(error_of([&] { fit_coregionalization(ragged, 2, {}, o, Weighting::Count); }),
              "invalid parameters: experimental variograms must form an nvar x nvar matrix");
    // Bound{0, 1} is neither free nor fixed at zero, the two choices a nugget matrix has.
    EXPECT_EQ(
        error_of([&] { fit_coregionalization(em, 2, {}, {Bound{0, 1}, o.structures}, Weighting::Count); }),
        "invalid parameters: the nugget matrix is free or fixed at zero");
    EXPECT_EQ(error_of([&] {
                  fit_coregionalization(em, 2, {}, {std::nullopt, {StructureSpec{Bound{0, 1}, {}, kSph}}},
                                        Weighting::Count);
              }),
              "invalid parameters: sill bounds do not apply to coregionalization matrices");
    ExperimentalMatrix missing = em;
    // Direct variograms are required, whereas an absent cross variogram is accepted, as the fit
    // further down shows.
    missing[1][1].reset();
    EXPECT_EQ(error_of([&] { fit_coregionalization(missing, 2, {}, o, Weighting::Count); }),
              "invalid parameters: missing direct variogram 1");
    ExperimentalMatrix twice = em;
    // With directions absent one direction is implied, so a second variogram in the list has none
    // to belong to.
    twice[0][0]->push_back(twice[0][0]->front());
    EXPECT_EQ(error_of([&] { fit_coregionalization(twice, 2, {}, o, Weighting::Count); }),
              "invalid parameters: 2 experimental variograms for 1 directions");
    ExperimentalMatrix flat = em;
    // Gammas are divided by a scale per pair, and negative values alone give variable 1 nothing to
    // derive one from.
    for (double& g : (*flat[1][1])[0].gammas) g = -1;
    EXPECT_EQ(error_of([&] { fit_coregionalization(flat, 2, {}, o, Weighting::Count); }),
              "model fitting failed: direct variograms need a positive finite γ");
    // An empty list differs from an absent one: it means zero directions, so even a single
    // variogram is too many.
    DirectionalSetting none{std::vector<DirectionAngles>{}, {}};
    EXPECT_EQ(error_of([&] { fit_coregionalization(em, 2, none, o, Weighting::Count); }),
              "invalid parameters: 1 experimental variograms for 0 directions");

    // Without the cross pair the off-diagonal entries stay 0.
    CoregFitResult r = fit_coregionalization(em, 2, {}, o, Weighting::Count);
    // The generating model has a cross sill of 0.5, but no data show it to the fit, so the entry
    // must be exactly zero.
    EXPECT_EQ(r.model.structures()[0].sills[0][1], 0.0);
    EXPECT_NEAR(r.model.structures()[0].sills[1][1], 2.0, 1e-4);

    // Intrinsic: proportional variograms give back the covariance.
    Variogram shape(0.1, {{kSph, 3.0, 40}});
    // Dividing by the shape's sill of 3.1 makes the total sills equal the covariance: 1, 0.6 and
    // 4. The loop below compares those totals.
    Coregionalization in = Coregionalization::intrinsic(shape, {{1, 0.6}, {0.6, 4}}, 2);
    em[0][0] = std::vector{sample(in, 0, 0)};
    em[1][1] = std::vector{sample(in, 1, 1)};
    em[0][1] = std::vector{sample(in, 0, 1)};
    CoregFitResult ir = fit_intrinsic_coregionalization(em, 2, {}, o, Weighting::Count);
    EXPECT_LT(ir.objective, 1e-10);
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j)
            EXPECT_NEAR(ir.model.pair_sills(i, j).first, in.pair_sills(i, j).first, 1e-6) << i << j;
    EXPECT_EQ(error_of([&] {
                  fit_intrinsic_coregionalization(
                      em, 2, {}, {std::nullopt, {StructureSpec{Bound{0, 1}, {}, kSph}}}, Weighting::Count);
              }),
              "invalid parameters: sill bounds do not apply to an intrinsic coregionalization");
    ExperimentalMatrix short_cross = em;
    (*short_cross[0][1])[0].counts.pop_back();
    // The cross variogram now has 12 lags and gammas but 11 counts, so the length check must cover
    // off-diagonal pairs too.
    EXPECT_EQ(error_of([&] { fit_intrinsic_coregionalization(short_cross, 2, {}, o, Weighting::Count); }),
              "invalid parameters: experimental variogram lists have different lengths");
}

}  // namespace
}  // namespace orvanta::variogram
