/*
 * Checks compositing through its public function: fixed lengths with the residual rules, target
 * intervals, majority codes, error texts and the conservation of grade times length. Most cases go
 * through check, which compares every composite with a table row of bounds, length, mean and
 * domain. The last test uses generated holes, where the total is known although the individual
 * composites are not.
 */
#include "orvanta/drillholes/composite.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "orvanta/drillholes/error.hpp"

namespace orvanta::drillholes {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds an interval with a single grade; leaving out au makes it unsampled.
CompositeInterval iv(double f, double t, double au = NAN, std::string dom = "") { return {dom, f, t, {au}}; }

// Sets one grade and no categories, so values[0] and sampled[0] are the grade's mean and sampled
// length.
CompositeOptions opts(double length, ResidualRule r = ResidualRule::Keep, double minf = 0.5) {
    CompositeOptions o;
    o.grades = 1;
    o.length = length;
    o.residual = r;
    o.min_fraction = minf;
    return o;
}

// (from, to, length, AU or NaN, domain) per composite.
struct Expect {
    double from, to, length, au;
    std::string domain = "";
};

// A NaN in the expected grade asks for both the mean and the sampled length to be NaN. Otherwise
// the sampled length is not compared here.
void check(const std::vector<CompositeInterval>& in, const CompositeOptions& o, const std::vector<Expect>& want,
           const char* label) {
    const auto got = composite_hole_intervals("H", in, o);
    // Leaves the helper on a wrong count, so the loop does not index past the end of got.
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(std::string(label) + " #" + std::to_string(i));
        EXPECT_NEAR(got[i].from, want[i].from, 1e-12);
        EXPECT_NEAR(got[i].to, want[i].to, 1e-12);
        EXPECT_NEAR(got[i].length, want[i].length, 1e-12);
        if (std::isnan(want[i].au)) {
            EXPECT_TRUE(std::isnan(got[i].values[0]));
            EXPECT_TRUE(std::isnan(got[i].sampled[0]));
        } else {
            EXPECT_NEAR(got[i].values[0], want[i].au, 1e-12);
        }
        EXPECT_EQ(got[i].domain, want[i].domain);
        EXPECT_EQ(got[i].hole, "H");
    }
}

TEST(Composite, FixedLengthCases) {
    using R = ResidualRule;
    // The threshold is 2 * 0.5 = 1 and the tail is exactly 1 long, so it is not residual. The
    // first mean is (1 + 3) / 2 = 2, and the unsampled tail has none.
    check({iv(0, 1, 1), iv(1, 2, 3), iv(2, 3)}, opts(2), {{0, 2, 2, 2}, {2, 3, 1, NAN}}, "tail at threshold");
    // The tail of 0.25 is below the threshold of 0.5, so this input and the next two show the
    // three residual rules on the same hole.
    check({iv(0, 2.25, 2)}, opts(1), {{0, 1, 1, 2}, {1, 2, 1, 2}, {2, 2.25, 0.25, 2}}, "keep");
    check({iv(0, 2.25, 2)}, opts(1, R::Drop), {{0, 1, 1, 2}, {1, 2, 1, 2}}, "drop");
    check({iv(0, 2.25, 2)}, opts(1, R::Merge), {{0, 1, 1, 2}, {1, 2.25, 1.25, 2}}, "merge");
    // With an infinite length there is no residual, so Drop removes nothing. The intervals are
    // given deepest first to exercise the sort.
    check({iv(1, 2, 1), iv(0, 1, 1)}, opts(kInf, R::Drop), {{0, 2, 2, 1}}, "infinite length, sorted");
    // The first composite takes 0 to 1 and 3 to 4: its length is 2 over a span of 4, with mean (1
    // + 2) / 2 = 1.5.
    check({iv(0, 1, 1), iv(3, 5, 2)}, opts(2), {{0, 4, 2, 1.5}, {4, 5, 1, 2}}, "gap skipped");
    // At fraction 0.6 the threshold is 1.2, so both A's tail and the whole of B, each 1 long, are
    // short. Drop removes both, while Merge joins A's tail to its neighbour and leaves B, which
    // has none in its own domain.
    const std::vector<CompositeInterval> doms{iv(0, 3, 1, "A"), iv(3, 4, 2, "B")};
    check(doms, opts(2, R::Keep, 0.6), {{0, 2, 2, 1, "A"}, {2, 3, 1, 1, "A"}, {3, 4, 1, 2, "B"}}, "domains keep");
    check(doms, opts(2, R::Drop, 0.6), {{0, 2, 2, 1, "A"}}, "domains drop");
    check(doms, opts(2, R::Merge, 0.6), {{0, 3, 3, 1, "A"}, {3, 4, 1, 2, "B"}}, "domains merge");
    check({iv(0, 1, 1, "A"), iv(1, 1, 1, "B"), iv(1, 2, 1, "A")}, opts(2), {{0, 1, 1, 1, "A"}, {1, 2, 1, 1, "A"}},
          "zero-length interval splits the run");
}

TEST(Composite, Targets) {
    auto o = opts(1);
    // Given out of order on purpose; the results still come by depth.
    o.targets = {{{5, 10}, {0, 5}}};
    const auto got = composite_hole_intervals("H", std::vector{iv(1, 7, 1), iv(8, 9, 3)}, o);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].from, 1);
    EXPECT_EQ(got[0].to, 5);
    EXPECT_EQ(got[0].values[0], 1);
    EXPECT_EQ(got[1].from, 5);
    EXPECT_EQ(got[1].to, 9);
    EXPECT_EQ(got[1].length, 3);
    // The target from 5 to 10 collects 5 to 7 at grade 1 and 8 to 9 at grade 3, so the mean is (2
    // + 3) / 3. The option length of 1 does not cut it.
    EXPECT_NEAR(got[1].values[0], 5.0 / 3, 1e-15);
    EXPECT_EQ(got[1].sampled[0], 3);
    // An empty target list is not the same as no list: no depth lies in a target, so no composite
    // results.
    o.targets = std::vector<std::pair<double, double>>{};
    EXPECT_TRUE(composite_hole_intervals("H", std::vector{iv(1, 7, 1)}, o).empty());
    // The overlap of 5e-10 is within the depth tolerance and is accepted.
    o.targets = {{{0, 5}, {4.9999999995, 8}}};
    EXPECT_EQ(composite_hole_intervals("H", std::vector{iv(1, 7, 1)}, o).size(), 2u);
}

TEST(Composite, MajorityCodeTiesGoToTheSmallerCode) {
    CompositeOptions o;
    o.categories = 1;
    // With no grades the code sits in values[0].
    o.length = 3;
    auto c = [](double f, double t, double code) { return CompositeInterval{"", f, t, {code}}; };
    EXPECT_EQ(composite_hole_intervals("H", std::vector{c(0, 1, 0), c(1, 2, 1)}, o)[0].values[0], 0);
    // Code 1 gathers 1 + 0.5 from two separate pieces and ties with code 0 at 1.5, so the lengths
    // must add up per code before they are compared.
    EXPECT_EQ(composite_hole_intervals("H", std::vector{c(0, 1, 1), c(1, 2.5, 0), c(2.5, 3, 1)}, o)[0].values[0], 0);
    // Here the longer code wins although it comes second in depth; it is also the smaller one.
    EXPECT_EQ(composite_hole_intervals("H", std::vector{c(0, 1, 2), c(1, 3, 1)}, o)[0].values[0], 1);
}

TEST(Composite, Errors) {
    auto o = opts(1);
    const std::vector<CompositeInterval> one{iv(0, 4, 1)};
    struct Case {
        CompositeOptions o;
        std::vector<CompositeInterval> in;
        const char* message;
    };
    auto with_targets = [&](std::vector<std::pair<double, double>> t, double length = 1) {
        auto x = opts(length);
        x.targets = std::move(t);
        return x;
    };
    // Among the interval cases, the reversed one is reported before the NaN that follows it. The
    // last two reach the same message by different ways: 1e-12 asks for too many pieces at the
    // outset, while 1e-7 at depth 1e12 passes that count and then fails to move the depth forward.
    const Case cases[] = {
        {opts(0), one, "composite length must be a positive number, got 0"},
        {opts(NAN), one, "composite length must be a positive number, got NaN"},
        {opts(1, ResidualRule::Keep, -0.5), one, "minimum fraction must be a non-negative number, got -0.5"},
        {opts(1, ResidualRule::Keep, kInf), one, "minimum fraction must be a non-negative number, got inf"},
        {with_targets({{0, 5}, {4, 6}}), one, "target intervals must be finite, non-empty and non-overlapping"},
        {with_targets({{3, 3}}), one, "target intervals must be finite, non-empty and non-overlapping"},
        {with_targets({{0, 4}}, 0), one, "composite length must be a positive number, got 0"},
        {o, {iv(0, 1), iv(5, 3), iv(NAN, 1)}, "interval ends above its start (5 to 3)"},
        {o, {iv(0, NAN)}, "interval depths must be finite numbers"},
        {opts(1e-12), {iv(1e6, 1e6 + 1)}, "composite length is too small for the interval depths"},
        {opts(1e-7), {iv(1e12, 1e12 + 1e-3)}, "composite length is too small for the interval depths"},
    };
    for (const auto& c : cases) {
        try {
            composite_hole_intervals("H", c.in, c.o);
            // Reached when nothing was thrown; the failure is recorded and the loop goes on to the
            // other cases.
            ADD_FAILURE() << c.message;
        } catch (const DrillholeError& e) {
            EXPECT_EQ(e.what(), std::string("Compositing error: ") + c.message);
        }
    }
    // Without intervals the negative length is not looked at.
    EXPECT_TRUE(composite_hole_intervals("H", {}, opts(-1)).empty());
}

// Merging and keeping lose no material, so the sum of mean times sampled length must equal the
// input's sum of grade times length. Drop is left out because it discards tails.
TEST(Composite, MetalIsConservedOnRandomHoles) {
    // The fixed seed makes every run see the same holes.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<CompositeInterval> in;
        double d = u(rng) * 3, metal = 0;
        for (int i = 0; i < 40; ++i) {
            const double len = u(rng) * 2, gap = u(rng) < 0.2 ? u(rng) : 0.0;
            const double au = u(rng) < 0.1 ? NAN : u(rng) * 10;
            // The gap goes above the interval, and the changing domain breaks up runs, so pieces
            // are cut across gaps and domain borders alike.
            in.push_back(iv(d + gap, d + gap + len, au, u(rng) < 0.1 ? "B" : "A"));
            if (!std::isnan(au)) metal += au * len;
            d += gap + len;
        }
        for (auto r : {ResidualRule::Keep, ResidualRule::Merge}) {
            double sum = 0;
            for (const auto& c : composite_hole_intervals("H", in, opts(0.5 + u(rng) * 3, r)))
                if (!std::isnan(c.values[0])) sum += c.values[0] * c.sampled[0];
            // The tolerance grows with the total, since the rounding error does too.
            EXPECT_NEAR(sum, metal, 1e-9 * metal);
        }
    }
}

}  // namespace
}  // namespace orvanta::drillholes
