/*
 * Tests the potential-field fit through its error texts and its reproduction of the data. samples
 * supplies repeatable input and fit_error turns the outcome of a fit into a string, so the error
 * tests compare whole messages or a part of one. The remaining test checks values, a plane and the
 * analytic gradient on a fitted field.
 */
#include "orvanta/modeling/potential_field.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "orvanta/base/random.hpp"
#include "orvanta/modeling/error.hpp"

namespace orvanta::modeling {
namespace {

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;
using variogram::Variogram;

// The fixed seed makes a failure repeatable. Values follow height with a small ripple in x, so a
// linear drift alone cannot reproduce them.
ConstraintSet samples(int n, std::uint64_t seed) {
    random::Rng g(seed);
    ConstraintSet s;
    for (int i = 0; i < n; ++i) {
        const Point3 p{g.uniform(0.0, 10.0), g.uniform(0.0, 10.0), g.uniform(0.0, 10.0)};
        s.add_value(p, p[2] - 5 + 0.3 * std::sin(p[0]));
    }
    return s;
}

// An empty string means that the fit succeeded; exceptions other than ModelingError escape and
// fail the test.
std::string fit_error(const ConstraintSet& s, const Variogram& vg, std::uint64_t degree = 1) {
    try {
        fit_potential_field(s, vg, PotentialFieldOptions{degree, 0.0, 0.0});
    } catch (const ModelingError& e) {
        return e.what();
    }
    return "";
}

TEST(PotentialField, VariogramAndSizeErrors) {
    const Variogram sph = Variogram::single_structure(Model::of(ModelKind::Spherical), 1.0, 8.0);
    const Variogram mixed(0.0, {Structure{Model::of(ModelKind::Spherical), 0.5, 8.0},
                                Structure{Model::of(ModelKind::Gaussian), 0.5, 8.0}});
    ConstraintSet values = samples(10, 1);
    EXPECT_EQ(fit_error(values, sph), "");
    ConstraintSet with_plane = values;
    with_plane.add_plane({5, 5, 5}, 10, 10);
    const std::string tail =
        " structure(s) leave the origin with a finite slope, so a field with this variogram is continuous but nowhere "
        "differentiable and its gradient does not exist. Refit with a Gaussian, cubic or Mat\xc3\xa9rn (\xce\xbd \xe2\x89\xa5 "
        "3/2) model, or use the RBF engine's triharmonic kernel.";
    // The Gaussian part does not appear: only the structure that blocks a gradient is listed.
    EXPECT_EQ(fit_error(with_plane, mixed), "invalid parameter: this variogram cannot take structural data: the Spherical" + tail);
    EXPECT_EQ(fit_error(with_plane, Variogram::single_structure(Model::matern(0.5), 1.0, 8.0)),
              "invalid parameter: this variogram cannot take structural data: the Matern { order: 0.5 }" + tail);
    EXPECT_EQ(fit_error(with_plane, Variogram::single_structure(Model::matern(1.0), 1.0, 8.0)), "");
    ConstraintSet lin = values;
    lin.add_lineation({1, 1, 1}, 10, 10);
    EXPECT_EQ(fit_error(lin, Variogram(1.0, {})),
              "invalid parameter: this variogram cannot take structural data: a pure-nugget variogram has no spatial "
              "structure to have a gradient. Refit with a Gaussian, cubic or Mat\xc3\xa9rn (\xce\xbd \xe2\x89\xa5 3/2) "
              "model, or use the RBF engine's triharmonic kernel.");
    // Exactly as many constraints as drift terms is still too few, for both degrees.
    EXPECT_EQ(fit_error(samples(4, 2), sph), "insufficient data: degree-1 drift needs more than 4 constraints, got 4");
    EXPECT_EQ(fit_error(samples(1, 2), sph, 0), "insufficient data: degree-0 drift needs more than 1 constraints, got 1");
}

TEST(PotentialField, HonoursValuesPlanesAndItsOwnGradient) {
    const Variogram cubic(0.0, {Structure{Model::of(ModelKind::Cubic), 1.0, 15.0}},
                          variogram::Anisotropy::make(30, 0, 0, 15, 10, 6));
    ConstraintSet s = samples(20, 3);
    s.add_boundary({5, 5, 5});
    s.add_plane({3, 3, 3}, 0, 0);
    s.add_lineation({7, 2, 6}, 30, 80);
    const PotentialField f = fit_potential_field(s, cubic, {1, 0.0, 0.0});
    // Both tolerances are zero, so the field must pass through the data, the boundary point
    // included.
    for (const auto& v : s.values) EXPECT_NEAR(f.value(v.position), v.value, 1e-8);
    // The plane added at this point is horizontal, so the gradient there has no x or y component.
    const Point3 g = f.gradient({3, 3, 3});
    EXPECT_NEAR(g[0], 0.0, 1e-8);
    EXPECT_NEAR(g[1], 0.0, 1e-8);
    for (const Point3& x : {Point3{1.2, 8.8, 4.1}, Point3{6, 6, 6.5}}) {
        for (int a = 0; a < 3; ++a) {
            Point3 p = x, m = x;
            p[a] += 1e-5;
            m[a] -= 1e-5;
            // Central difference: the two points lie 2e-5 apart, which is the divisor.
            EXPECT_NEAR(f.gradient(x)[a], (f.value(p) - f.value(m)) / 2e-5, 1e-6);
        }
    }
}

TEST(PotentialField, ConstraintsAtOnePlaceAreSingularAtAnySize) {
    ConstraintSet s = samples(60, 11);
    // The repeated position gives two identical matrix rows because the boundary tolerance is
    // zero.
    s.add_boundary(s.values[5].position);
    EXPECT_EQ(fit_error(s, Variogram::single_structure(Model::of(ModelKind::Gaussian), 1.0, 8.0)),
              "singular system: potential-field system not invertible");
}

TEST(PotentialField, HugeSystemIsRefusedBeforeAllocating) {
    const ConstraintSet s = samples(300000, 9);
    const std::string e =
        fit_error(s, Variogram::single_structure(Model::of(ModelKind::Spherical), 1.0, 8.0));
    // 300000 values plus 4 drift rows make 300004; at 8 bytes per entry the matrix would take
    // about 720 GB.
    EXPECT_NE(e.find("the potential-field system of N = 300004 rows needs about"), std::string::npos) << e;
}

}  // namespace
}  // namespace orvanta::modeling
