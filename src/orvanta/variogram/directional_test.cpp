/*
 * Checks the directional fit by sampling known models without noise along several directions and
 * asking for the same model back. Further tests call the stages alone: bounds, scale search,
 * distance factors and the final angle treatment. Where a value is fixed by a bound the comparison
 * is exact, and where it comes from a search a tolerance is used. Error cases compare the full
 * message, which also pins down which check speaks first.
 */
#include "orvanta/variogram/directional.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "orvanta/variogram/error.hpp"

namespace orvanta::variogram {
namespace {

// Returns the message of a VariogramError, or a marker text when nothing is thrown, so a missing
// error shows up as a readable mismatch. Other exception types pass through.
std::string directional_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const VariogramError& e) {
        return e.what();
    }
    return "<no error>";
}

// Exact experimental values of `truth` along each direction.
std::vector<ExperimentalVariogram> sample_model(const Variogram& truth,
                                                std::span<const DirectionAngles> dirs) {
    std::vector<ExperimentalVariogram> out;
    for (const DirectionAngles& d : dirs) {
        auto u = direction_unit_vector(d);
        ExperimentalVariogram ev;
        for (int i = 1; i <= 15; ++i) {
            // The lags run from 8 to 120, so the horizontal model with range 80 is seen both below
            // and beyond its range.
            const double h = 8.0 * i;
            ev.lags.push_back(h);
            // Measuring between real points makes the model's anisotropy act on the lag vector,
            // which a plain distance would not do.
            ev.gammas.push_back(truth.gamma_between_points({0, 0, 0}, {h * u[0], h * u[1], h * u[2]}));
            ev.counts.push_back(100);
        }
        out.push_back(std::move(ev));
    }
    return out;
}

TEST(Directional, RecoversAHorizontalAnisotropy) {
    // The range is 80 along azimuth 30 and 40 across it. None of the sampled directions lies on
    // either axis, so the azimuth has to be found by the fit.
    Variogram truth(0.1, {{Model::of(ModelKind::Spherical), 1.0, 80.0}},
                    Anisotropy::make(30, 0, 0, 1, 0.5, 1));
    std::vector<DirectionAngles> dirs{{0, 0}, {45, 0}, {90, 0}, {135, 0}};
    auto evs = sample_model(truth, dirs);
    FitOptions o{std::nullopt, {StructureSpec{{}, {}, Model::of(ModelKind::Spherical)}}};
    FitResult r = fit_directional(evs, dirs, o, {}, Weighting::Count);
    const Anisotropy& a = *r.variogram.anisotropy();
    EXPECT_NEAR(a.azimuth(), 30, 1e-3);
    // Dip, rake and the minor ratio are fixed by the defaults for horizontal directions, so they
    // must come back exactly and not merely close.
    EXPECT_EQ(a.dip(), 0.0);
    EXPECT_EQ(a.rake(), 0.0);
    EXPECT_NEAR(a.semi(), 0.5, 1e-5);
    EXPECT_EQ(a.minor(), 1.0);
    EXPECT_NEAR(r.variogram.structures()[0].range, 80, 1e-2);
    EXPECT_NEAR(r.variogram.nugget(), 0.1, 1e-5);
    EXPECT_LT(r.objective, 1e-8);
}

TEST(Directional, FreeRatiosComeBackOrdered) {
    // Semi ratio below the minor ratio in the truth: the result relabels the axes so ratio1 >= ratio2.
    Variogram truth(0.0, {{Model::of(ModelKind::Exponential), 1.0, 60.0}},
                    Anisotropy::make(20, 30, 10, 1, 0.3, 0.6));
    // Six coefficients describe the quadratic form, so seven directions with mixed dips are enough
    // to leave dip and rake free.
    std::vector<DirectionAngles> dirs{{0, 0}, {60, 0}, {120, 0}, {20, 30}, {200, 60}, {110, 45}, {290, 10}};
    auto evs = sample_model(truth, dirs);
    FitOptions o{Bound{0, 0}, {StructureSpec{{}, {}, Model::of(ModelKind::Exponential)}}};
    FitResult r = fit_directional(evs, dirs, o, {}, Weighting::Count);
    const Anisotropy& a = *r.variogram.anisotropy();
    // The true ratios are 0.3 and 0.6, so this holds once finish_anisotropy has exchanged the
    // second and third axes.
    EXPECT_GE(a.semi(), a.minor());
    EXPECT_LT(a.azimuth(), 180.0);
    EXPECT_LT(a.rake(), 180.0);
    // Whatever the labels, the fitted model reproduces the truth between points.
    for (auto p : {Point3{10, 5, -3}, Point3{-20, 4, 7}, Point3{3, -30, 12}})
        EXPECT_NEAR(r.variogram.gamma_between_points({0, 0, 0}, p), truth.gamma_between_points({0, 0, 0}, p),
                    2e-3);
}

TEST(Directional, Checks) {
    FitOptions o{std::nullopt, {StructureSpec{{}, {}, Model::of(ModelKind::Spherical)}}};
    std::vector<DirectionAngles> three{{0, 0}, {45, 0}, {90, 0}};
    Variogram truth(0.0, {{Model::of(ModelKind::Spherical), 1.0, 50.0}});
    auto evs = sample_model(truth, three);
    EXPECT_EQ(directional_error_of(
                  [&] { fit_directional(std::span(evs).first(2), three, o, {}, Weighting::Count); }),
              "invalid parameters: 2 experimental variograms for 3 directions");
    // The NaN is in the middle entry, so the finiteness check has to look at all directions and
    // not just the first.
    std::vector<DirectionAngles> nan_dip{{0, 0}, {45, NAN}, {90, 0}};
    EXPECT_EQ(directional_error_of([&] { fit_directional(evs, nan_dip, o, {}, Weighting::Count); }),
              "invalid parameters: directions must be finite");
    AnisotropyBounds bad_angle;
    // Low above high must be refused before any fitting starts; the message repeats both numbers.
    bad_angle.azimuth = Bound{10, 5};
    EXPECT_EQ(directional_error_of([&] { fit_directional(evs, three, o, bad_angle, Weighting::Count); }),
              "invalid parameters: angle bounds need finite low <= high, got (10, 5)");
    AnisotropyBounds zero_ratio;
    // An interval of (0, 0) is ordered and finite, so it passes the first ratio check and is
    // caught by the one on high.
    zero_ratio.ratio1 = Bound{0, 0};
    EXPECT_EQ(directional_error_of([&] { fit_directional(evs, three, o, zero_ratio, Weighting::Count); }),
              "invalid parameters: ratios must be > 0");
    // Horizontal defaults: dip and rake fixed at 0, ratio2 at 1, ratio1 in [1e-6, 1], free range up to the
    // largest lag.
    ParameterBounds pb = directional_fit_bounds(three, {}, o, 120.0);
    // The azimuth has no bound at all, as opposed to a fixed one.
    EXPECT_FALSE(pb[0]);
    EXPECT_EQ(*pb[1], (Bound{0, 0}));
    EXPECT_EQ(*pb[2], (Bound{0, 0}));
    EXPECT_EQ(*pb[3], (Bound{1e-6, 1}));
    EXPECT_EQ(*pb[4], (Bound{1, 1}));
    EXPECT_EQ(*pb[5], (Bound{1e-6, 120}));
    FitOptions bounded{std::nullopt, {StructureSpec{{}, Bound{50, 300}, Model::of(ModelKind::Spherical)}}};
    // A range bound given by the caller wins over the largest lag: 300 stays although the data end
    // at 120.
    EXPECT_EQ(*directional_fit_bounds(three, {}, bounded, 120.0)[5], (Bound{50, 300}));
}

TEST(Directional, FinishAnisotropyKeepsBoundedAngles) {
    ParameterBounds pb{Bound{30, 60},  std::nullopt,   std::nullopt,
                       Bound{1e-6, 1}, Bound{1e-6, 1}, Bound{1, 10}};
    // The azimuth 250 lies outside its own bound of 30 to 60 and the rake exceeds 360. Both must
    // come back unchanged, since a bounded azimuth switches off all angle reduction and the
    // function does not apply bounds itself.
    std::vector<double> x{250.0, -10, 400, 0.4, 0.7, 5};
    Anisotropy a = finish_anisotropy(x, pb, std::nullopt, std::nullopt);
    EXPECT_EQ(a.azimuth(), 250.0);
    EXPECT_EQ(a.rake(), 400.0);
    // A zero ratio can reach this function when it is called directly, so its own positivity check
    // has to throw.
    x[3] = 0;
    EXPECT_THROW(finish_anisotropy(x, pb, std::nullopt, std::nullopt), VariogramError);
    // Dip bounded, azimuth free: only the azimuth is reduced, modulo 180 for a horizontal plane.
    ParameterBounds pd{std::nullopt, Bound{0, 0}, Bound{0, 0}, Bound{1e-6, 1}, Bound{1, 1}, Bound{1, 10}};
    // The remainder of -150 by 180 is -150, and adding one period gives 30.
    std::vector<double> y{-150.0, 0, 0, 0.5, 1, 5};
    EXPECT_EQ(finish_anisotropy(y, pd, std::nullopt, std::nullopt).azimuth(), 30.0);
}

TEST(Directional, ScaleSearchFindsTheStretchAndIsCapped) {
    Variogram iso(0.0, {{Model::of(ModelKind::Exponential), 1.0, 40.0}});
    ExperimentalVariogram ev;
    for (int i = 1; i <= 10; ++i) {
        ev.lags.push_back(5.0 * i);
        // The value at lag h is the model's value at h / 1.7, so dividing the lags by 1.7 gives a
        // perfect match and the expected factor is 1.7.
        ev.gammas.push_back(iso.gamma_at_lag(5.0 * i / 1.7));
        ev.counts.push_back(10);
    }
    EXPECT_NEAR(direction_scale(iso, ev, Weighting::Count), 1.7, 1e-6);
    // A score that improves without end (a power model against zero values) stops at the step cap.
    Variogram power(0.0, {{Model::power(1.0), 1.0, 1.0}});
    // Against zero values a linear model fits better the more the lags shrink, so each larger
    // factor improves the score.
    for (double& g : ev.gammas) g = 0.0;
    const double s = direction_scale(power, ev, Weighting::Count);
    EXPECT_TRUE(std::isfinite(s));
    // The grid ends at its largest factor, 16, and then all 2000 steps multiply by the same
    // constant. This amounts to 2^4 times 2^125, or 2^129, which a double still holds; logarithms
    // keep the tolerance meaningful.
    EXPECT_NEAR(std::log(s), std::log(16.0) + kMaxScaleSteps * std::log(1.0442737824274138), 1e-6);
}

TEST(Directional, DistanceFactorsAndAnglesFromAxes) {
    std::vector<double> x{0, 0, 0, 0.5, 0.25, 10};
    std::vector<std::array<double, 3>> units{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
    // With zero angles the major axis is +y and keeps its length. The second axis has ratio 0.5
    // and doubles, and the vertical one has 0.25 and quadruples.
    EXPECT_EQ(direction_distance_factors(x, units), (std::vector<double>{1, 2, 4}));
    for (auto ang : {std::array<double, 3>{350, -45, 200}, {10, 20, 30}}) {
        Matrix3 r = anisotropy_rotation_matrix(ang[0], ang[1], ang[2]);
        auto back = anisotropy_angles_from_axes(r[0], r[1]);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], ang[k], 1e-9);
    }
    // A dip of 95 passes the vertical, so the same axes are described by azimuth 10 + 180, dip 180
    // - 95 and rake 5 + 180.
    Matrix3 r = anisotropy_rotation_matrix(10, 95, 5);
    auto back = anisotropy_angles_from_axes(r[0], r[1]);
    EXPECT_NEAR(back[0], 190, 1e-9);
    EXPECT_NEAR(back[1], 85, 1e-9);
    EXPECT_NEAR(back[2], 185, 1e-9);
}

}  // namespace
}  // namespace orvanta::variogram
