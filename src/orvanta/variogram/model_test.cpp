/*
 * Pins down the numerical behaviour of the variogram models: closed-form values, parameter bands,
 * lags and ranges at the edges of the double format, derivatives, anisotropy, validation messages
 * and rescaling. Exact comparisons are used where the arithmetic is exact or a branch returns a
 * fixed value, and tolerances where two routes may round differently. Most tests build a small
 * variogram or a bare model in place and share nothing but two constants for infinity and NaN.
 */
#include "orvanta/variogram/model.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "orvanta/variogram/error.hpp"

namespace orvanta::variogram {
namespace {

constexpr double kModelInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(VariogramError, DisplayTemplates) {
    EXPECT_STREQ(VariogramError::invalid_anisotropy("all ranges must be positive").what(),
                 "invalid anisotropy: all ranges must be positive");
    EXPECT_STREQ(VariogramError::fitting_failed("").what(), "model fitting failed: ");
    EXPECT_STREQ(VariogramError::insufficient_data("x").what(), "insufficient data: x");
    EXPECT_STREQ(VariogramError::invalid_parameters("y").what(), "invalid parameters: y");
    // The debug form puts the kind's name around the message and escapes the quotes inside it,
    // unlike what().
    EXPECT_EQ(VariogramError::invalid_parameters("a \"b\"").debug(), "InvalidParameters(\"a \\\"b\\\"\")");
}

TEST(Model, SphericalExampleAndCutOff) {
    Variogram v = Variogram::single_structure(Model::of(ModelKind::Spherical), 2.0, 10.0);
    // x = 5 / 10 = 0.5, so the shape is 0.75 - 0.0625 = 0.6875, and the sill of 2 makes it 1.375.
    // Every step is exact in binary, which allows EXPECT_EQ.
    EXPECT_EQ(v.gamma_at_lag(5.0), 1.375);
    EXPECT_EQ(v.gamma_at_lag(10.0), 2.0);
    EXPECT_EQ(v.gamma_at_lag(1e6), 2.0);
    Variogram e = Variogram::single_structure(Model::of(ModelKind::Exponential), 1.0, 10.0);
    // At ten ranges the exponential is still about 1e-13 short of its sill, a gap a double can
    // hold. It approaches the sill without a cut-off, unlike the spherical shape above.
    EXPECT_LT(e.gamma_at_lag(1e2), 1.0);
}

TEST(Model, ClosedFormsAtOneLag) {
    // x = 0.4: each shape's formula worked by hand.
    const double x = 0.4;
    struct Case {
        Model m;
        double expected;
    } cases[] = {
        {Model::of(ModelKind::Spherical), 1.5 * x - 0.5 * x * x * x},
        {Model::of(ModelKind::Exponential), 1 - std::exp(-1.2)},
        {Model::of(ModelKind::Gaussian), 1 - std::exp(-0.48)},
        {Model::of(ModelKind::Cubic), 7 * 0.16 - 8.75 * 0.064 + 3.5 * 0.01024 - 0.75 * 0.0016384},
        {Model::of(ModelKind::PentaSpherical), 1.875 * 0.4 - 1.25 * 0.064 + 0.375 * 0.01024},
        {Model::of(ModelKind::Circular), 1 - 2 / M_PI * std::acos(0.4) + 2 / M_PI * 0.4 * std::sqrt(0.84)},
        {Model::of(ModelKind::SineHole), 1 - std::sin(0.4 * M_PI) / (0.4 * M_PI)},
        {Model::matern(0.5), 1 - std::exp(-1.2)},
        {Model::matern(1.5), 1 - (1 + 3 * std::sqrt(3.0) * x) * std::exp(-3 * std::sqrt(3.0) * x)},
        {Model::power(1.5), std::pow(0.4, 1.5)},
    };
    // Lag 4 over range 10 gives the x = 0.4 used in the table. The expected values group their
    // operations differently from the evaluator, hence the small tolerance.
    for (const Case& c : cases)
        EXPECT_NEAR(c.m.normalized_gamma(4.0, 10.0), c.expected, 1e-14) << c.m.display();
}

// The order only selects one of three closed forms, so orders within a band must give identical
// results, not merely close ones.
TEST(Model, MaternBands) {
    auto value = [](double nu) { return Model::matern(nu).normalized_gamma(3.0, 10.0); };
    for (double nu : {0.3, 0.7}) EXPECT_EQ(value(nu), value(0.5)) << nu;
    for (double nu : {1.2, 1.99}) EXPECT_EQ(value(nu), value(1.5)) << nu;
    // The band tests are strict, so their edges belong to the last form: 0.75 is exactly 0.25 away
    // from 0.5, and 1.0 and 2.0 are exactly 0.5 away from 1.5. An order of 0.1 lies below the
    // exponential band and ends up here too.
    for (double nu : {0.75, 1.0, 2.0, 3.0, 0.1}) EXPECT_EQ(value(nu), value(2.5)) << nu;
    // 3 * sqrt(5) is the evaluator's literal 6.708..., and 0.3 is lag 3 over range 10.
    double s = 3 * std::sqrt(5.0) * 0.3;
    EXPECT_NEAR(value(2.5), 1 - (1 + s + s * s / 3) * std::exp(-s), 1e-15);
}

TEST(Model, LagsOutsideThePositiveNumbers) {
    for (int k = 0; k < kModelKindCount; ++k) {
        // Index 7 is Matern and gets order 1.5. The 1.0 given to the others matters only to Power,
        // index 8, which becomes linear.
        Model m{static_cast<ModelKind>(k), k == 7 ? 1.5 : 1.0};
        for (double h : {0.0, -0.0, -1.0, kNaN}) EXPECT_EQ(m.normalized_gamma(h, 10.0), 0.0) << m.display();
        // Beyond every range (also a finite lag over a vanishing range).
        double far = k == 8 ? kModelInf : 1.0;
        EXPECT_EQ(m.normalized_gamma(kModelInf, 10.0), far) << m.display();
        // 1e300 / 1e-300 overflows to infinity, so a finite lag reaches the same branch as an
        // infinite one. Only Power has no plateau there and returns infinity.
        EXPECT_EQ(m.normalized_gamma(1e300, 1e-300), far) << m.display();
    }
    // A range of zero or NaN does not divide by zero.
    EXPECT_EQ(Model::of(ModelKind::Spherical).normalized_gamma(1e-300, 0.0), 1.0);
    // NaN fails the "range > kMinRange" test and is replaced by kMinRange. The ratio 1e-300 /
    // 2.2e-308 is about 4.5e7, far past the cut-off at 1.
    EXPECT_EQ(Model::of(ModelKind::Cubic).normalized_gamma(1e-300, kNaN), 1.0);

    Variogram v(0.5,
                {{Model::of(ModelKind::Spherical), 1.0, 10.0}, {Model::of(ModelKind::Gaussian), 2.0, 5.0}});
    EXPECT_EQ(v.gamma_at_lag(0.0), 0.0);
    EXPECT_EQ(v.gamma_at_lag(kNaN), 0.0);
    // Both structures reach their sills: 1 + 2 plus the nugget 0.5.
    EXPECT_EQ(v.gamma_at_lag(kModelInf), 3.5);
    EXPECT_EQ(v.covariance_at_lag(0.0), 3.5);
    EXPECT_EQ(v.covariance_at_lag(-2.0), 3.5);
    // A lag that is not above zero, NaN included, takes the total-sill path, so the covariance
    // stays finite.
    EXPECT_EQ(v.covariance_at_lag(kNaN), 3.5);
    EXPECT_EQ(v.covariance_at_lag(kModelInf), 0.0);
}

TEST(Model, MaternFarBeyondTheRange) {
    // The shapes' polynomials overflow long before the lag itself does.
    for (double nu : {0.5, 1.5, 2.5}) {
        const Model m = Model::matern(nu);
        // With range 1e-200 the first lag gives x = 1e202: finite, but its square overflows while
        // the exponential is zero. The other two lags make x itself infinite.
        for (double h : {100.0, 1e120, 1.7e308}) {
            EXPECT_EQ(m.normalized_gamma(h, 1e-200), 1.0) << nu << " " << h;
            EXPECT_EQ(m.normalized_gamma_slope(h, 1e-200), 0.0) << nu << " " << h;
            // The squared range underflows to zero, so this passes only because a zero second
            // derivative is returned before the division.
            EXPECT_EQ(m.normalized_gamma_curvature(h, 1e-200), 0.0) << nu << " " << h;
        }
    }
    // Repeats the check through Variogram, whose slope and curvature loops do their own scaling
    // instead of calling the Model methods.
    Variogram v(0.25, {{Model::matern(2.5), 1.0, 1e-200}});
    EXPECT_EQ(v.gamma_at_lag(100.0), 1.25);
    EXPECT_EQ(v.covariance_at_lag(100.0), 0.0);
    EXPECT_EQ(v.covariance_slope_at_lag(100.0), 0.0);
    EXPECT_EQ(v.covariance_curvature_at_lag(100.0), 0.0);
}

TEST(Model, PointsAndNugget) {
    Variogram v(0.5, {{Model::of(ModelKind::Spherical), 1.5, 10.0}});
    Point3 p{1, 2, 3};
    EXPECT_EQ(v.covariance_between_points(p, p), 2.0);
    // At zero lag the nugget-free covariance is 2.0 - 0.5, whereas the ordinary one keeps the full
    // sill.
    EXPECT_EQ(v.covariance_between_points_no_nugget(p, p), 1.5);
    EXPECT_EQ(v.gamma_between_points(p, p), 0.0);
    // The offset is tiny but positive, so the nugget now applies in full: the covariance drops
    // from 2.0 to about 1.5. This is the jump at the origin.
    Point3 q{1, 2, 3 + 1e-12};
    EXPECT_NEAR(v.covariance_between_points(p, q), 1.5, 1e-12);
    EXPECT_EQ(v.lag_between_points(p, Point3{4, 6, 3}), 5.0);
    EXPECT_EQ(v.covariance_of_offset(3, 4, 0), v.covariance_at_lag(5.0));
}

TEST(Model, AnisotropyAxesReachTheSameLag) {
    // Azimuth 30 points the major axis along (sin 30, cos 30, 0). The three offsets below have
    // lengths 50, 25 and 5 along axes of length 1, 0.5 and 0.1, so each has a scaled lag of 50.
    Variogram v(0.0, {{Model::of(ModelKind::Spherical), 1.0, 100.0}},
                Anisotropy::make(30, 0, 0, 1, 0.5, 0.1));
    Point3 o{0, 0, 0};
    double s30 = std::sin(30 * M_PI / 180), c30 = std::cos(30 * M_PI / 180);
    // The looser tolerance allows for 43.30127 being a rounded coordinate.
    EXPECT_NEAR(v.lag_between_points(o, {25, 43.30127, 0}), 50.0, 1e-5);
    EXPECT_NEAR(v.lag_between_points(o, {25 * c30, -25 * s30, 0}), 50.0, 1e-12);  // azimuth 120
    EXPECT_NEAR(v.lag_between_points(o, {0, 0, 5}), 50.0, 1e-12);
    // The scaled rotation transforms coordinates once to the same lags.
    Matrix3 m = v.anisotropy()->scaled_rotation();
    Point3 d{7, -3, 2};
    double t[3];
    // The axis lengths are already in the matrix, so the plain Euclidean norm of t is the
    // anisotropic lag.
    for (int i = 0; i < 3; ++i) t[i] = m[i][0] * d[0] + m[i][1] * d[1] + m[i][2] * d[2];
    EXPECT_NEAR(std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]), v.lag_between_points(o, d), 1e-12);
}

TEST(Model, RotationAxesAtZeroAndTheirCrossProduct) {
    Matrix3 r = anisotropy_rotation_matrix(0, 0, 0);
    // With zero angles the major axis is +y, the semi-major axis is -x and the minor axis is +z.
    EXPECT_EQ(r[0], (std::array<double, 3>{0, 1, 0}));
    EXPECT_EQ(r[1], (std::array<double, 3>{-1, 0, 0}));
    EXPECT_EQ(r[2], (std::array<double, 3>{0, 0, 1}));
    r = anisotropy_rotation_matrix(37, 21, -64);
    const auto &a = r[0], &b = r[1], &c = r[2];
    // Major cross semi-major must equal minor, component by component, which shows that the rows
    // form a right-handed frame at general angles as well.
    EXPECT_NEAR(a[1] * b[2] - a[2] * b[1], c[0], 1e-15);
    EXPECT_NEAR(a[2] * b[0] - a[0] * b[2], c[1], 1e-15);
    EXPECT_NEAR(a[0] * b[1] - a[1] * b[0], c[2], 1e-15);
}

TEST(Model, AnisotropyRangesMustBePositive) {
    // Zero, a negative number and NaN are each placed on a different axis or refused for a
    // different reason; the NaN case needs the negated comparison in check_ranges.
    for (auto lens : {std::array<double, 3>{1, 1, 0}, {1, -1, 1}, {kNaN, 1, 1}}) {
        try {
            Anisotropy::make(0, 0, 0, lens[0], lens[1], lens[2]);
            ADD_FAILURE();
        } catch (const VariogramError& e) {
            EXPECT_EQ(e.kind(), VariogramError::Kind::InvalidAnisotropy);
            EXPECT_STREQ(e.what(), "invalid anisotropy: all ranges must be positive");
        }
    }
    // Angles outside one turn are accepted, since only the lengths are checked.
    EXPECT_NO_THROW(Anisotropy::make(400, -720, 1e3, 1, 0.5, 0.1));
}

TEST(Model, DerivativesOfPowerAtTheOrigin) {
    double r = 4.0;
    // At x = 0 the evaluator picks limits by exponent instead of calling pow. An exponent of 1.5
    // gives slope 0 but an infinite curvature, because x to the power -0.5 diverges.
    EXPECT_EQ(Model::power(1.5).normalized_gamma_slope(0.0, r), 0.0);
    EXPECT_EQ(Model::power(1.0).normalized_gamma_slope(0.0, r), kModelInf);
    EXPECT_EQ(Model::power(0.5).normalized_gamma_slope(-0.0, r), kModelInf);
    EXPECT_EQ(Model::power(1.5).normalized_gamma_curvature(0.0, r), kModelInf);
    // The second derivative of x squared is 2, and converting it from x to h divides by the range
    // squared, 16.
    EXPECT_EQ(Model::power(2.0).normalized_gamma_curvature(0.0, r), 2.0 / 16.0);
    EXPECT_EQ(Model::power(2.5).normalized_gamma_curvature(0.0, r), 0.0);
    // Infinite and negative lags are stopped by the guard before the shape is consulted, so even a
    // growing power model reports 0.
    EXPECT_EQ(Model::power(2.0).normalized_gamma_slope(kModelInf, r), 0.0);
    EXPECT_EQ(Model::power(2.0).normalized_gamma_slope(-1.0, r), 0.0);
}

TEST(Model, DerivativesMatchFiniteDifferences) {
    const Model models[] = {Model::of(ModelKind::Spherical),
                            Model::of(ModelKind::Exponential),
                            Model::of(ModelKind::Gaussian),
                            Model::of(ModelKind::Cubic),
                            Model::of(ModelKind::PentaSpherical),
                            Model::of(ModelKind::Circular),
                            Model::of(ModelKind::SineHole),
                            Model::matern(0.5),
                            Model::matern(1.5),
                            Model::matern(2.5),
                            Model::power(1.7)};
    for (const Model& m : models) {
        // The points stay clear of x = 0 and x = 1, where some shapes have a kink or a jump in a
        // derivative, and 1.6 covers the flat part of the bounded shapes.
        for (double x : {0.2, 0.55, 0.9, 1.6}) {
            const double e = 1e-6;
            auto [d1, d2] = m.unit_shape_derivatives(x);
            double f1 = (m.unit_shape(x + e) - m.unit_shape(x - e)) / (2 * e);
            // The second derivative is compared with differences of the first. Differencing the
            // shape twice would divide rounding errors near 1e-16 by 1e-12 and swamp the
            // tolerance.
            double g1 =
                (m.unit_shape_derivatives(x + e).first - m.unit_shape_derivatives(x - e).first) / (2 * e);
            EXPECT_NEAR(d1, f1, 1e-6) << m.display() << " x=" << x;
            EXPECT_NEAR(d2, g1, 1e-5) << m.display() << " x=" << x;
        }
    }
    // The covariance slope is minus the sill-weighted shape slope.
    Variogram v(0.3, {{Model::of(ModelKind::Gaussian), 2.0, 10.0}});
    EXPECT_NEAR(v.covariance_slope_at_lag(4.0),
                -2.0 * Model::of(ModelKind::Gaussian).normalized_gamma_slope(4.0, 10.0), 1e-15);
    // A default variogram has no structures, so the slope is the negated empty sum.
    EXPECT_EQ(Variogram().covariance_slope_at_lag(1.0), 0.0);
    EXPECT_EQ(v.covariance_curvature_at_lag(kNaN), 0.0);
}

TEST(Model, GradientSupportAndRescaling) {
    EXPECT_FALSE(Variogram(1.0, {}).supports_gradients());
    Variogram g(0.0, {{Model::of(ModelKind::Gaussian), 1.0, 10.0}});
    EXPECT_TRUE(g.supports_gradients());
    Variogram gs(0.0,
                 {{Model::of(ModelKind::Gaussian), 1.0, 10.0}, {Model::of(ModelKind::Spherical), 1.0, 5.0}});
    EXPECT_FALSE(gs.supports_gradients());
    ASSERT_EQ(gs.non_gradient_models().size(), 1u);
    EXPECT_EQ(gs.non_gradient_models()[0].display(), "Spherical");
    // Order 1.0 is the smallest accepted, while order 0.5 has the exponential shape, which leaves
    // the origin with a nonzero slope.
    EXPECT_TRUE(Variogram(0, {{Model::matern(1.0), 1, 1}}).supports_gradients());
    EXPECT_FALSE(Variogram(0, {{Model::matern(0.5), 1, 1}}).supports_gradients());
    EXPECT_FALSE(Variogram(0, {{Model::power(kNaN), 1, 1}}).supports_gradients());

    // The sills add up to 0.8 and the nugget brings the total to 1, so the factor is 1 and the
    // values must come back unchanged.
    Variogram a(0.2, {{Model::of(ModelKind::Spherical), 0.3, 1}, {Model::of(ModelKind::Spherical), 0.5, 2}});
    Variogram ra = a.rescaled_to_sill(1.0);
    EXPECT_EQ(ra.nugget(), 0.2);
    EXPECT_EQ(ra.structures()[0].sill, 0.3);
    EXPECT_EQ(ra.structures()[1].sill, 0.5);
    Variogram b(1.0, {{Model::of(ModelKind::Spherical), 3.0, 1}});
    Variogram rb = b.rescaled_to_sill(1.0);
    EXPECT_EQ(rb.nugget(), 0.25);
    EXPECT_EQ(rb.structures()[0].sill, 0.75);
}

TEST(Model, DisplayAndFiniteSill) {
    EXPECT_EQ(Model::matern(1.5).display(), "Matern { order: 1.5 }");
    EXPECT_EQ(Model::power(1.0).display(), "Power { exponent: 1.0 }");
    // A nugget alone counts as bounded; only a power structure clears the flag.
    EXPECT_TRUE(Variogram(1.0, {}).has_finite_sill());
    EXPECT_FALSE(Variogram(0.0, {{Model::power(1.0), 1, 1}}).has_finite_sill());
}

TEST(Model, CheckedRefusesNonFiniteNumbersAndBadParameters) {
    struct Case {
        double nugget;
        Structure st;
        const char* text;
    } cases[] = {
        {kNaN, {Model::of(ModelKind::Spherical), 1, 1}, "invalid parameters: nugget must be finite, got NaN"},
        {0,
         {Model::of(ModelKind::Spherical), kModelInf, 1},
         "invalid parameters: sill of structure 0 must be finite, got inf"},
        {0,
         {Model::matern(0.25), 1, 1},
         "invalid parameters: Matern order must be finite and greater than 0.25, got 0.25"},
        {0,
         {Model::matern(kModelInf), 1, 1},
         "invalid parameters: Matern order must be finite and greater than 0.25, got inf"},
        {0,
         {Model::power(0.0), 1, 1},
         "invalid parameters: power exponent must be finite and positive, got 0"},
        {0,
         {Model::power(kNaN), 1, 1},
         "invalid parameters: power exponent must be finite and positive, got NaN"},
    };
    // Each case breaks one rule and holds a single structure, so the reported index is 0. Order
    // 0.25 and exponent 0 sit exactly on their excluded bounds.
    for (const Case& c : cases) {
        try {
            Variogram::checked(c.nugget, {c.st});
            ADD_FAILURE() << c.text;
        } catch (const VariogramError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // Values just inside the limits pass, and so does a negative nugget, since nuggets and sills
    // only have to be finite.
    EXPECT_NO_THROW(Variogram::checked(-0.1, {{Model::matern(0.26), 1, 1}, {Model::power(1.99), 1, 1}}));
}

TEST(Model, CollectGammaBetweenPairs) {
    Variogram v(0.1, {{Model::of(ModelKind::Exponential), 1.0, 10.0}});
    std::vector<Point3> a{{0, 0, 0}, {1, 1, 1}}, b{{3, 4, 0}, {1, 1, 1}};
    auto g = collect_gamma_between_pairs(v, a, b);
    ASSERT_EQ(g.size(), 2u);
    // The first pair differs by (3, 4, 0), a lag of 5. The second pair coincides and gives 0
    // despite the nugget of 0.1.
    EXPECT_EQ(g[0], v.gamma_at_lag(5.0));
    EXPECT_EQ(g[1], 0.0);
    // Two points against a span cut to one must throw instead of evaluating the shorter length.
    EXPECT_THROW(collect_gamma_between_pairs(v, a, std::span<const Point3>(b).first(1)), VariogramError);
}

}  // namespace
}  // namespace orvanta::variogram
