/*
 * Checks the lag classes, the rejected inputs, the fallbacks for nodes with too little data, and a
 * fit to a gridded or scattered field read from disk. The small cases use two or three hand-placed
 * samples, so the outcome can be worked out from the code. The field case checks the recovered
 * direction, equality across thread counts, and what a supplied anisotropy field holds fixed.
 */
#include "orvanta/estimation/local_variogram.hpp"
#include "orvanta/estimation/test_support.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

namespace orvanta::estimation {
namespace {

using testing::error_of;
using testing::read_numbers;

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

constexpr double kLocalVariogramNaN = std::numeric_limits<double>::quiet_NaN();

const Variogram kExp(0, {Structure{Model::of(ModelKind::Exponential), 1, 60}});

// Fills the struct by position, so the arguments must keep the order of its members; the defaults
// repeat those of the struct.
LocalVariogramSettings settings(double window, double lag, double max_lag, std::uint64_t sectors = 8,
                                std::uint64_t min_pairs = 100) {
    return {window, lag, max_lag, sectors, min_pairs};
}

TEST(LocalVariogramFits, LagClasses) {
    // max_lag 10 in lags of 3: four classes, and a pair exactly at max_lag falls in the last.
    EXPECT_EQ(local_lag_count(10.0, 3.0), 4u);
    EXPECT_EQ(local_lag_index(10.0, 3.0, 4), 3u);
    // 8.999 / 3 is just under 3, so the pair stays in class 2.
    EXPECT_EQ(local_lag_index(8.999, 3.0, 4), 2u);
    EXPECT_EQ(local_lag_index(0.5, 3.0, 4), 0u);
    // A max_lag shorter than one lag still gives one class.
    EXPECT_EQ(local_lag_count(0.5, 3.0), 1u);
    // The quotient overflows to infinity, which saturates instead of reaching the integer cast.
    EXPECT_EQ(local_lag_count(1e300, 1e-300), std::numeric_limits<std::uint64_t>::max());
}

TEST(LocalVariogramFits, Checks) {
    const std::vector<Point3> c{{0, 0, 0}, {1, 0, 0}};
    const std::vector<double> v{1, 2};
    const std::vector<Point3> nodes{{0, 0, 0}};
    // Each call breaks one rule and leaves the others satisfied, so the message shows which check
    // fired.
    auto run = [&](std::span<const double> values, const Variogram& vg, const LocalAnisotropy* a,
                   const LocalVariogramSettings& s) {
        return error_of([&] { fit_local_variogram_parameters(c, values, nodes, vg, a, s); });
    };
    const std::string p = "invalid parameters: ";
    EXPECT_EQ(run(std::span(v).first(1), kExp, nullptr, settings(10, 1, 5)), p + "one value per sample");
    EXPECT_EQ(run(v, kExp, nullptr, settings(10, 0, 5)), p + "window, lag and max_lag must be positive");
    // NaN compares false with everything, so it fails the positive test.
    EXPECT_EQ(run(v, kExp, nullptr, settings(10, 1, kLocalVariogramNaN)),
              p + "window, lag and max_lag must be positive");
    EXPECT_EQ(run(v, kExp, nullptr, settings(10, 1, 5, 0)), p + "sectors must be at least 1");
    // A power model grows without bound and has no finite sill; the next case has no structures at
    // all.
    EXPECT_EQ(run(v, Variogram(0.1, {Structure{Model::power(1.0), 1, 1}}), nullptr, settings(10, 1, 5)),
              p + "the variogram needs a positive, finite sill");
    EXPECT_EQ(run(v, Variogram(0, {}), nullptr, settings(10, 1, 5)), p + "the variogram needs a positive, finite sill");
    // A non-null pointer to an empty field is an error, whereas null selects the variogram's own
    // anisotropy.
    const LocalAnisotropy empty;
    EXPECT_EQ(run(v, kExp, &empty, settings(10, 1, 5)), p + "the anisotropy field is empty");
    // 5 / 1e-300 saturates the lag count, far above the 2^24 / 8 lags allowed for 8 sectors.
    EXPECT_EQ(run(v, kExp, nullptr, settings(10, 1e-300, 5)),
              p + "too many lag bins; raise lag or lower max_lag or sectors");
    // Semi-major 2 over major 1 gives ratio 2, rejected when the one-node field is built from the
    // variogram.
    const Variogram wide(0, {Structure{Model::of(ModelKind::Exponential), 1, 60}}, Anisotropy::make(0, 0, 0, 1, 2, 1));
    EXPECT_EQ(run(v, wide, nullptr, settings(10, 1, 5)), p + "ratios must be in (0, 1]");
}

TEST(LocalVariogramFits, NodesWithoutEnoughPairs) {
    const std::vector<Point3> c{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<double> v{1, 2, 4};
    // Three samples make 3 pairs, below the 100 required, and the node at 500 has no sample within
    // its window of 10. Both take the fallback.
    const std::vector<Point3> nodes{{0, 0, 0}, {500, 0, 0}};
    const Variogram turned(0, {Structure{Model::of(ModelKind::Exponential), 1, 60}},
                           Anisotropy::make(30, 0, 0, 1, 0.5, 0.25));
    const auto f = fit_local_variogram_parameters(c, v, nodes, turned, nullptr, settings(10, 1, 5));
    for (std::size_t i = 0; i < 2; ++i) {
        // The angle is recovered from axis vectors, hence the tolerance; the minor ratio and the
        // scale exp(0) are compared exactly.
        EXPECT_NEAR(f.angles[i][0], 30, 1e-9);
        EXPECT_NEAR(f.ratios[i][0], 0.5, 1e-15);
        EXPECT_EQ(f.ratios[i][1], 0.25);
        EXPECT_EQ(f.scales[i], 1);
    }
    // No pairs needed and none in the window: the first grid candidate.
    const auto first = fit_local_variogram_parameters(c, v, nodes, kExp, nullptr, settings(10, 1, 5, 8, 0));
    // Zero pairs meet a minimum of zero, and a misfit summed over no bins is 0 for every
    // candidate. Only a strictly smaller value replaces the first, so ratio 0.05 and scale 0.1
    // stay.
    EXPECT_NEAR(first.ratios[1][0], 0.05, 1e-15);
    EXPECT_NEAR(first.scales[1], 0.1, 1e-15);
    EXPECT_NEAR(first.angles[1][0], 0, 1e-12);
    // Equal values: nothing can be fitted, so rotation 0, ratio 1, scale 1.
    const std::vector<double> flat{3, 3, 3};
    const auto same = fit_local_variogram_parameters(c, flat, nodes, kExp, nullptr, settings(10, 1, 5, 8, 0));
    // Zero variance makes each misfit 0 / 0, and NaN never beats the initial infinity, so the
    // defaults of the fit remain.
    EXPECT_EQ(same.ratios[0][0], 1);
    EXPECT_EQ(same.scales[0], 1);
}

std::pair<std::vector<Point3>, std::vector<double>> srf() {
    std::ifstream in(std::string(ORVANTA_TEST_DATA) + "/estimation/field_srf.csv");
    // This check does not stop the function: if the file can't be opened, two empty vectors are
    // returned.
    EXPECT_TRUE(in.good());
    std::string line;
    // Drops the header line, which std::stod could not parse.
    std::getline(in, line);
    std::vector<Point3> c;
    std::vector<double> v;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string a, b, z;
        std::getline(ss, a, ',');
        std::getline(ss, b, ',');
        std::getline(ss, z, ',');
        // Columns are x, y and value; z is set to 0, so the samples lie in one plane.
        c.push_back({std::stod(a), std::stod(b), 0});
        v.push_back(std::stod(z));
    }
    return {c, v};
}

TEST(LocalVariogramFits, RecoverTheRotationOfAGstoolsField) {
    const auto [c, v] = srf();
    const std::vector<Point3> nodes{{70, 70, 0}, {130, 70, 0}, {70, 130, 0}, {130, 130, 0}};
    // 40 / 4 gives 10 lag classes, times 8 sectors makes 80 bins per node.
    const auto s = settings(70, 4, 40);
    const auto f = fit_local_variogram_parameters(c, v, nodes, kExp, nullptr, s);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Axes repeat every 180 degrees, so the difference is wrapped to -90..90: azimuth 235
        // differs by 175, and 265 mod 180 - 90 gives -5.
        const double off = std::fmod(std::abs(f.angles[i][0] - 60) + 90, 180.0) - 90;
        EXPECT_LT(std::abs(off), 10) << i << " azimuth " << f.angles[i][0];
        EXPECT_LT(f.ratios[i][0], 0.6) << i;
    }
    // Identical on one and on eight threads.
    auto run = [&, &c = c, &v = v](int threads) {
        // The arena caps how many threads can join TBB work started inside execute, which returns
        // once the fit has finished.
        tbb::task_arena arena(threads);
        LocalAnisotropy r;
        arena.execute([&] { r = fit_local_variogram_parameters(c, v, nodes, kExp, nullptr, s); });
        return r;
    };
    const auto one = run(1), eight = run(8);
    // Exact equality is expected because each node sums its window in index order and writes its
    // own slot, whatever thread runs it.
    EXPECT_EQ(one.angles, eight.angles);
    EXPECT_EQ(one.ratios, eight.ratios);
    EXPECT_EQ(one.scales, eight.scales);
    // With a field, every node keeps its orientation and minor ratio; only ratio and scale are fitted.
    const auto field = LocalAnisotropy::make({{0, 0, 0}}, {{10, 0, 0}}, {{0.9, 0.3}});
    const auto fixed = fit_local_variogram_parameters(c, v, nodes, kExp, &field, s);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // The phi step is 0 when a field is given, so the angle can only differ by rounding in the
        // conversion to axes and back.
        EXPECT_NEAR(fixed.angles[i][0], 10, 1e-9);
        EXPECT_EQ(fixed.ratios[i][1], 0.3);
        // Scales are clamped as logs, so exp may miss 0.1 or 10 by a rounding error.
        EXPECT_GE(fixed.scales[i], 0.1 - 1e-15);
        EXPECT_LE(fixed.scales[i], 10 + 1e-14);
    }
}

}  // namespace
}  // namespace orvanta::estimation
