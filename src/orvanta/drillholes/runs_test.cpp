/*
 * Tests the run finder in two ways: small hand-worked holes that each isolate one rule or one
 * error message, and random holes checked against an independent full scan. The hand-worked cases
 * go through a helper that compares only boundaries and classes, while length and grade are
 * covered by the gap test and the random test.
 */
#include "orvanta/drillholes/runs.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "orvanta/drillholes/error.hpp"

namespace orvanta::drillholes {
namespace {

struct R {
    double from, to;
    bool ore;
};

std::vector<R> shape(const std::vector<HoleRun>& runs) {
    std::vector<R> out;
    for (const auto& r : runs) out.push_back({r.from, r.to, r.ore});
    return out;
}

// The size check is an ASSERT, so a wrong number of runs leaves this helper before the loop can
// index past the end of `got`.
void expect_runs(const std::vector<RunSample>& s, const RunRules& rules, const std::vector<R>& want, const char* label) {
    const auto got = shape(find_hole_runs(s, rules));
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].from, want[i].from, 1e-12) << label << " #" << i;
        EXPECT_NEAR(got[i].to, want[i].to, 1e-12) << label << " #" << i;
        EXPECT_EQ(got[i].ore, want[i].ore) << label << " #" << i;
    }
}

// The argument order differs from the field order of RunRules: the cutoff comes last here so that
// most cases can omit it.
RunRules rules(double min_length = 0, double max_dilution = 0, double edge = 0, std::optional<double> cutoff = {}) {
    return {cutoff, min_length, max_dilution, edge};
}

// The run spans 6 but only 2 + 1 = 3 of it is sampled, and the grade is (2 x 1 + 1 x 4) / 3 = 2,
// so the gap counts neither as length nor as zero grade.
TEST(Runs, AllOreWithGapIsOneRunMeasuredFromSamples) {
    const auto runs = find_hole_runs(std::vector<RunSample>{{0, 2, 1, true}, {5, 6, 4, true}}, rules());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].from, 0);
    EXPECT_EQ(runs[0].to, 6);
    EXPECT_EQ(runs[0].length, 3);
    EXPECT_EQ(runs[0].grade, 2);
}

TEST(Runs, RuleCases) {
    const std::vector<RunSample> ows{{0, 10, 2, true}, {10, 12, 0, false}, {12, 20, 2, true}};
    expect_runs(ows, rules(3), {{0, 20, true}}, "min length merges the short waste");
    expect_runs(ows, rules(), {{0, 10, true}, {10, 12, false}, {12, 20, true}}, "defaults change nothing");
    // The merged grade is (10 x 2 + 2 x 0 + 8 x 2) / 20 = 1.8, so this case sits exactly on the
    // cutoff and the next one just above it.
    expect_runs(ows, rules(0, 2, 0, 1.8), {{0, 20, true}}, "dilution at the cutoff");
    expect_runs(ows, rules(0, 2, 0, 1.9), {{0, 10, true}, {10, 12, false}, {12, 20, true}}, "dilution below cutoff");
    expect_runs(ows, rules(0, 1.5), {{0, 10, true}, {10, 12, false}, {12, 20, true}}, "waste wider than dilution");
    expect_runs(std::vector<RunSample>{{0, 10, 1, true}, {10, 20, 0, false}}, rules(0, 0, 1),
                {{0, 11, true}, {11, 20, false}}, "edge into the last waste");
    // The ore takes 1 from each side of a waste only 1.5 wide, so nothing of the waste remains.
    expect_runs(std::vector<RunSample>{{0, 10, 1, true}, {10, 11.5, 0, false}, {11.5, 20, 1, true}}, rules(0, 0, 1),
                {{0, 20, true}}, "edge joins two ore runs");
    expect_runs(std::vector<RunSample>{{0, 5, 0, false}, {5, 10, 1, true}, {10, 20, 0, false}}, rules(0, 0, 1),
                {{0, 4, false}, {4, 11, true}, {11, 20, false}}, "edge into both sides");
    // The first waste and the second are both 1 long; the upper one goes first and gives ore 0 to
    // 3, then the waste at 3 to 4 is flipped and joins everything.
    expect_runs(std::vector<RunSample>{{0, 1, 0, false}, {1, 3, 1, true}, {3, 4, 0, false}, {4, 6, 1, true}},
                rules(1.5), {{0, 6, true}}, "short runs merge until none is short");
    expect_runs(std::vector<RunSample>{{0, 1, 1, true}}, rules(5), {{0, 1, true}}, "single short run stays");
    // The run is formed but has no sampled length, so it is left out of the result.
    expect_runs(std::vector<RunSample>{{3, 3, 1, true}}, rules(), {}, "zero thickness only");
    // The overlap of 5e-10 lies within the 1e-9 slack.
    expect_runs(std::vector<RunSample>{{0, 10, 1, true}, {9.9999999995, 12, 1, true}}, rules(), {{0, 12, true}},
                "tiny overlap passes");
}

TEST(Runs, Errors) {
    // A valid sample, so that a rule error in the cases using it can come only from the rules. The
    // first case has no samples at all, which shows that the rules are checked even for an empty
    // hole.
    const std::vector<RunSample> ok{{0, 1, 1, true}};
    struct Case {
        std::vector<RunSample> s;
        RunRules r;
        const char* message;
    } cases[] = {
        {{}, rules(-1), "minimum length must be a non-negative number, got -1"},
        {ok, rules(0, NAN), "maximum dilution must be a non-negative number, got NaN"},
        {ok, rules(0, 0, INFINITY), "edge dilution must be a non-negative number, got inf"},
        {{{2, 1, 0, true}}, rules(), "sample depths and grades must be finite, each interval downward"},
        {{{0, 1, NAN, true}}, rules(), "sample depths and grades must be finite, each interval downward"},
        {{{0, 10, 1, true}, {9.5, 12, 1, false}}, rules(), "samples overlap at 9.5 to 10"},
    };
    for (const auto& c : cases) {
        try {
            find_hole_runs(c.s, c.r);
            // Reached only when nothing was thrown, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << c.message;
        } catch (const DrillholeError& e) {
            EXPECT_EQ(e.what(), std::string("Compositing error: ") + c.message);
        }
    }
    EXPECT_TRUE(find_hole_runs(std::vector<RunSample>{}, rules()).empty());
}

// The brute-force scan the measurement replaces: sums in sample order over every sample.
TEST(Runs, RandomHolesConserveMetalAndMatchAFullScan) {
    // A fixed seed makes a failing trial repeatable.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<RunSample> s;
        double d = 0, metal = 0;
        for (int i = 0; i < 60; ++i) {
            // About one sample in five is preceded by a gap, so runs that span unsampled depth are
            // exercised too.
            const double len = u(rng) * 3, gap = u(rng) < 0.2 ? u(rng) * 2 : 0.0, g = u(rng) * 4;
            s.push_back({d + gap, d + gap + len, g, g > 2});
            metal += g * len;
            d += gap + len;
        }
        // The samples are built in depth order, so shuffling them makes the result depend on the
        // function's own sort.
        std::shuffle(s.begin(), s.end(), rng);
        const auto runs = find_hole_runs(s, rules(u(rng) * 5, u(rng) * 3, u(rng) * 2, u(rng) < 0.5 ? std::optional(1.5) : std::nullopt));
        double sum = 0;
        for (const auto& r : runs) {
            double len = 0, m = 0;
            std::vector<RunSample> sorted = s;
            std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.from < b.from; });
            for (const auto& x : sorted) {
                const double ov = std::max(0.0, std::min(r.to, x.to) - std::max(r.from, x.from));
                len += ov;
                m += ov * x.grade;
            }
            // Exact equality is intended: both sides add the same overlaps in the same depth
            // order, and the samples skipped by the binary search would add only zero.
            EXPECT_EQ(r.length, len);
            EXPECT_EQ(r.grade, m / len);
            sum += r.grade * r.length;
        }
        // The rules move boundaries but lose no sample, so grade times length summed over the runs
        // gives back the total metal, up to rounding.
        EXPECT_NEAR(sum, metal, 1e-9 * metal);
    }
}

}  // namespace
}  // namespace orvanta::drillholes
