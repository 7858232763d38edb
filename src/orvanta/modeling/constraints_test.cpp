/*
 * Pins down which rule refuses an input, with its exact message, and the direction vectors that
 * angles turn into. Two helpers turn a thrown error into its text and a normal return into an
 * empty string, so accepted and refused inputs share one table. Several rows break more than one
 * rule on purpose, which fixes the order of the checks as well as their wording. The geometry test
 * compares components against hand-worked sines and cosines.
 */
#include "orvanta/modeling/constraints.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/modeling/error.hpp"

namespace orvanta::modeling {
namespace {

// Returns the refusal text, or an empty string when the options are accepted. An exception of an
// unrelated type escapes and fails the test.
std::string option_error(const ImplicitModelOptions& o) {
    try {
        validate_implicit_model_options(o);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(ImplicitOptions, RulesInOrder) {
    // Kriging rows that aim at later rules need some variogram, or they would stop at the rule
    // that demands one.
    const variogram::Variogram vg(0.0, {}, std::nullopt);
    struct Case {
        const char* what;
        ImplicitModelOptions o;
        std::string message;
    };
    // Starts from the defaults and applies one change, so each row shows only what differs from a
    // valid set of options.
    auto opts = [](auto f) {
        ImplicitModelOptions o;
        f(o);
        return o;
    };
    // Rows with two faults expect the earlier rule: gp with ratios {-1, 0} must be refused for
    // having ratios at all, not for their sign, and kriging without a variogram is reported before
    // its negative smoothing.
    const Case cases[] = {
        {"defaults", opts([](auto&) {}), ""},
        {"capital kernel", opts([](auto& o) { o.kernel = "Biharmonic"; }),
         "kernel must be biharmonic, triharmonic or thin-plate, not \"Biharmonic\""},
        {"kernel checked for kriging", opts([](auto& o) { o.engine = "kriging"; o.kernel = "x"; }),
         "kernel must be biharmonic, triharmonic or thin-plate, not \"x\""},
        {"engine", opts([](auto& o) { o.engine = "RBF"; }), "engine must be rbf, kriging or gp, not \"RBF\""},
        {"variogram before smoothing", opts([](auto& o) { o.engine = "kriging"; o.smoothing = -1; }),
         "engine=\"kriging\" needs a variogram"},
        {"negative zero smoothing", opts([](auto& o) { o.smoothing = -0.0; }), ""},
        {"NaN smoothing", opts([](auto& o) { o.smoothing = NAN; }), "smoothing must be >= 0"},
        {"infinite smoothing", opts([](auto& o) { o.smoothing = INFINITY; }), "smoothing must be >= 0"},
        {"kriging rotation", opts([&](auto& o) { o.engine = "kriging"; o.variogram = vg; o.rotation = {{0, 0, 0}}; }),
         "engine=\"kriging\" takes its anisotropy from the variogram"},
        {"kriging patch", opts([&](auto& o) { o.engine = "kriging"; o.variogram = vg; o.patch = 0; }),
         "patch applies to engine=\"rbf\" only"},
        {"gp ratios", opts([](auto& o) { o.engine = "gp"; o.ratios = {{-1, 0}}; }),
         "engine=\"gp\" learns its ranges; give rotation only"},
        {"gp patch before range", opts([](auto& o) { o.engine = "gp"; o.patch = 5; }),
         "patch applies to engine=\"rbf\" only"},
        {"gp rotation", opts([](auto& o) { o.engine = "gp"; o.rotation = {{NAN, 0, 0}}; }), ""},
        {"patch 9", opts([](auto& o) { o.patch = 9; }), "patch must be 0 (dense) or at least 10"},
        {"patch 0", opts([](auto& o) { o.patch = 0; }), ""},
        {"patch 10", opts([](auto& o) { o.patch = 10; }), ""},
        {"zero ratio", opts([](auto& o) { o.ratios = {{0.5, 0.0}}; }), "ratios must be > 0"},
        {"infinite ratio", opts([](auto& o) { o.ratios = {{0.5, INFINITY}}; }), "ratios must be > 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(option_error(c.o), c.message) << c.what;
}

// Catches ModelingError alone, so a refusal thrown as some other type fails the test instead of
// matching on text.
std::string modeling_error(auto f) {
    try {
        f();
    } catch (const ModelingError& e) {
        return e.what();
    }
    return "";
}

TEST(ConstraintSet, PlaneAndLineationRows) {
    ConstraintSet s;
    // A flat plane still has a down-dip row: with dip 0 it points horizontally along the dip
    // direction, here (sin 30, cos 30, 0).
    s.add_plane({0, 0, 0}, 0.0, 30.0);
    const double sa = std::sin(30 * M_PI / 180), ca = std::cos(30 * M_PI / 180);
    EXPECT_NEAR(s.derivatives[0].direction[0], sa, 1e-15);
    EXPECT_NEAR(s.derivatives[0].direction[1], ca, 1e-15);
    // Equality treats -0.0 and 0.0 alike, so this checks for an exact zero but not its sign.
    EXPECT_EQ(s.derivatives[0].direction[2], -0.0);
    EXPECT_NEAR(s.derivatives[1].direction[0], ca, 1e-15);
    EXPECT_NEAR(s.derivatives[1].direction[1], -sa, 1e-15);
    // A vertical plane dipping east: down-dip is row 2, straight down, and strike is row 3,
    // pointing along -y.
    s.add_plane({0, 0, 0}, 90.0, 90.0);
    EXPECT_NEAR(s.derivatives[2].direction[2], -1.0, 1e-15);
    EXPECT_NEAR(s.derivatives[2].direction[0], 0.0, 1e-15);
    EXPECT_NEAR(s.derivatives[3].direction[1], -1.0, 1e-15);
    // 720 degrees is the same direction as 0.
    ConstraintSet a, b;
    a.add_plane({0, 0, 0}, 40, 720);
    b.add_plane({0, 0, 0}, 40, 0);
    // The sine of 720 degrees in radians is not exactly zero in floating point, so the rows are
    // compared with a tolerance.
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.derivatives[r].direction[k], b.derivatives[r].direction[k], 1e-12);
    // Lands at index 4, after the two rows from each of the two planes above.
    s.add_lineation({0, 0, 0}, 30, 0);
    EXPECT_NEAR(s.derivatives[4].direction[1], std::sqrt(3.0) / 2, 1e-15);
    EXPECT_NEAR(s.derivatives[4].direction[2], -0.5, 1e-15);
    ConstraintSet z;
    // Both ends of the dip range are accepted, negative zero included, and each plane adds its two
    // rows.
    z.add_plane({0, 0, 0}, -0.0, 0);
    z.add_plane({0, 0, 0}, 90, 0);
    EXPECT_EQ(z.derivatives.size(), 4u);
}

TEST(ConstraintSet, AngleAndSetErrors) {
    struct Case {
        std::function<void()> f;
        std::string message;
    };
    // The expected texts begin with the error category, which ModelingError puts before the
    // message given at the throw.
    const Case cases[] = {
        {[] { ConstraintSet().add_plane({0, 0, 0}, 90.5, 0); },
         "invalid parameter: dip must be between 0 and 90 degrees, got 90.5"},
        {[] { ConstraintSet().add_plane({0, 0, 0}, -1.5, 0); },
         "invalid parameter: dip must be between 0 and 90 degrees, got -1.5"},
        {[] { ConstraintSet().add_plane({0, 0, 0}, NAN, 0); },
         "invalid parameter: dip must be between 0 and 90 degrees, got NaN"},
        {[] { ConstraintSet().add_plane({0, 0, 0}, 10, INFINITY); },
         "invalid parameter: dip direction must be a finite angle"},
        {[] { ConstraintSet().add_lineation({0, 0, 0}, 91, 0); },
         "invalid parameter: plunge must be between 0 and 90 degrees, got 91"},
        {[] { ConstraintSet().add_lineation({0, 0, 0}, 9, NAN); }, "invalid parameter: trend must be a finite angle"},
        {[] { check_constraint_set(ConstraintSet()); }, "insufficient data: no constraints"},
        {[] {
             ConstraintSet s;
             // Three planes give two rows each, hence the 6 in the message: it counts rows, not
             // measurements.
             for (int i = 0; i < 3; ++i) s.add_plane({0, 0, double(i)}, 10, 10);
             check_constraint_set(s);
         },
         "insufficient data: 6 structural constraints but no sample or boundary point: orientations fix the shape of "
         "the field, not its level, so no particular isovalue means anything. Add at least one logged sample or one "
         "boundary pick."},
        {[] {
             ConstraintSet s;
             // A finite value is needed first; without it the set would be refused as having no
             // sample before any position is looked at.
             s.add_value({0, 0, 0}, 1);
             // add_plane checks only the angles, so the NaN position is stored and found later by
             // check_constraint_set.
             s.add_plane({NAN, 0, 0}, 10, 10);
             check_constraint_set(s);
         },
         "invalid parameter: a derivative constraint has a non-finite coordinate"},
        {[] {
             ConstraintSet s;
             // add_value stores whatever it is given; the infinity is refused only when the set is
             // checked.
             s.add_value({0, 0, 0}, INFINITY);
             check_constraint_set(s);
         },
         "invalid parameter: a value constraint has a non-finite coordinate or value"},
    };
    for (const Case& c : cases) EXPECT_EQ(modeling_error(c.f), c.message);
}

}  // namespace
}  // namespace orvanta::modeling
