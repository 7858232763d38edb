/*
 * Checks the object images through the public functions: which bad input is refused and with what
 * message, when painting stops, how shapes behave on one layer, and that a seed gives the same
 * image on any number of threads. Small helpers build grids and object sets, mostly from fixed
 * values, so that two runs with one seed take the same random numbers and their images can be
 * compared cell by cell.
 */
#include "orvanta/simulation/objects.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include "orvanta/core/block_model.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

// Cell size and rotation keep the BlockGrid defaults unless a test sets them.
core::BlockGrid objects_grid(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    core::BlockGrid g;
    g.count = {nx, ny, nz};
    return g;
}

ObjectParam fixed(double v) { return FixedParam{v}; }
ObjectParam range(double a, double b) { return UniformParam{a, b}; }

// The azimuth is a range, so each channel gets its own direction. The default amplitude of 0 makes
// the channel straight.
ObjectSet channel(double width, double proportion, std::uint8_t code, double amplitude = 0,
                  double wavelength = 1) {
    return {ChannelShape{fixed(width), fixed(2), range(-30, 30), fixed(wavelength), fixed(amplitude)},
            proportion, code};
}

// Radii are r, r / 2 and r / 4. Only the azimuth varies from object to object.
ObjectSet ellipsoid(double r, double proportion, std::uint8_t code) {
    return {EllipsoidShape{{fixed(r), fixed(r / 2), fixed(r / 4)}, range(0, 180), fixed(0), fixed(0)},
            proportion, code};
}

std::uint64_t count(const std::vector<std::uint8_t>& image, std::uint8_t code) {
    return static_cast<std::uint64_t>(std::count(image.begin(), image.end(), code));
}

// Several inputs break more than one rule, which pins the order of the checks as well as the
// messages.
TEST(ObjectImage, ChecksBeforeDrawing) {
    const std::string p = "invalid parameters: ";
    auto err = [](std::vector<ObjectSet> sets, std::uint8_t background = 0,
                  core::BlockGrid g = objects_grid(10, 10, 1)) {
        return error_of([&] { draw_object_codes(g, sets, background, 0); });
    };
    ObjectSet w0 = channel(1, 0.2, 1);
    std::get<ChannelShape>(w0.shape).width = fixed(0);
    ObjectSet w_range = channel(1, 0.2, 1);
    // Both ends are above 0, so only the backwards order can fail.
    std::get<ChannelShape>(w_range.shape).width = range(8, 4);
    ObjectSet w_neg = channel(1, 0.2, 1);
    std::get<ChannelShape>(w_neg.shape).width = range(-1, 4);
    ObjectSet amp = channel(1, 0.2, 1, -0.5);
    ObjectSet dip = ellipsoid(3, 0.2, 1);
    std::get<EllipsoidShape>(dip.shape).dip = fixed(NAN);
    EXPECT_EQ(err({w0}), p + "width of object set 0 must be above 0, got Fixed(0.0)");
    EXPECT_EQ(err({w_range}), p + "width of object set 0 is the range (8, 4); give it as (min, max)");
    // The first set is valid, so the message must name index 1.
    EXPECT_EQ(err({channel(1, 0.2, 1), w_neg}),
              p + "width of object set 1 must be above 0, got Uniform(-1.0, 4.0)");
    EXPECT_EQ(err({amp}), p + "amplitude of object set 0 must be 0 or more, got Fixed(-0.5)");
    EXPECT_EQ(err({dip}), p + "dip of object set 0 must be finite, got Fixed(NaN)");
    EXPECT_EQ(err({channel(1, 1.0, 1)}),
              p + "the proportion of object set 0 must be above 0 and below 1, got 1");
    EXPECT_EQ(err({channel(1, 0.2, 255)}), p + "object set 0 has code 255; codes are 0 to 254");
    // The set's width is bad too, but the background is checked before any set.
    EXPECT_EQ(err({w0}, 255), p + "the background code must be 0 to 254, got 255");
    core::BlockGrid bad = objects_grid(10, 10, 1);
    bad.size[0] = 0;
    // Grid, background and width are all bad here, and the grid error has to win.
    EXPECT_EQ(err({w0}, 255, bad), p + "invalid geometry: cell sizes must be positive");
}

// The size has to be worked out without 64-bit wrapping: a wrapped product would ask for 2 bytes
// and pass as tiny. Only the start of the message is compared.
TEST(ObjectImage, GridWhoseImageSizeWrapsIsRefused) {
    // 2049638230412172402 cells times 9 bytes is 2 modulo 2^64.
    const std::string err = error_of(
        [&] { draw_object_codes(objects_grid(2049638230412172402u, 1, 1), {channel(1, 0.2, 1)}, 0, 0); });
    const std::string want = "invalid parameters: an object image of 2049638230412172402 cells needs about ";
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
}

TEST(ObjectImage, CoverageStopsAtTheFirstObjectReachingTheProportion) {
    // Ellipsoids of at most pi * 10 * 5 cells: the last one overshoots 3600 cells by less than that.
    const auto image = draw_object_codes(objects_grid(120, 120, 1), {ellipsoid(10, 0.25, 3)}, 0, 7);
    EXPECT_GE(count(image, 3), 3600u);
    EXPECT_LT(count(image, 3), 3600u + 158u);
    // A set of the background's code is covered already and draws nothing.
    EXPECT_EQ(count(draw_object_codes(objects_grid(30, 30, 1), {ellipsoid(10, 0.5, 0)}, 0, 7), 0), 900u);
}

// With unit cells an object covers about 0.00016 of a cell, so 100000 of them hit roughly 16 cell
// centres where 50 are needed. The loop must then stop at its cap and throw.
TEST(ObjectImage, TooSmallObjectsFailWithTheCoverageReached) {
    const std::string e =
        error_of([] { draw_object_codes(objects_grid(10, 10, 1), {ellipsoid(0.01, 0.5, 2)}, 0, 1); });
    const std::string head = "invalid parameters: object set 0 (code 2) covers 0.",
                      tail =
                          " of the grid after 100000 objects, short of its proportion 0.5; lower the "
                          "proportion or enlarge the objects";
    // The three decimals of the share are left open; only the text on either side is fixed.
    ASSERT_EQ(e.size(), head.size() + 3 + tail.size()) << e;
    EXPECT_EQ(e.substr(0, head.size()), head);
    EXPECT_EQ(e.substr(head.size() + 3), tail);
}

TEST(ObjectImage, StraightChannelsAndFlatEllipsoids) {
    // Amplitude 0: bands along the azimuth; the wavelength draws nothing and changes nothing.
    const auto a = draw_object_codes(objects_grid(40, 30, 1), {channel(5, 0.3, 1, 0, 1)}, 0, 3);
    // A fixed wavelength takes no random number, so both runs draw the same channels.
    const auto b = draw_object_codes(objects_grid(40, 30, 1), {channel(5, 0.3, 1, 0, 500)}, 0, 3);
    EXPECT_EQ(a, b);
    EXPECT_GE(count(a, 1), 360u);
    ObjectSet north = channel(5, 0.3, 1);
    std::get<ChannelShape>(north.shape).azimuth = fixed(0);
    const auto n = draw_object_codes(objects_grid(40, 30, 1), {north}, 0, 3);
    // At azimuth 0 a straight channel runs along the second axis, so each row must repeat the
    // first.
    for (std::size_t y = 1; y < 30; ++y)
        EXPECT_TRUE(std::equal(n.begin(), n.begin() + 40, n.begin() + 40 * y)) << "row " << y;
    // On one layer an ellipsoid ignores dip, rake and its minor radius.
    ObjectSet flat = ellipsoid(6, 0.3, 1), tilted = flat;
    auto& t = std::get<EllipsoidShape>(tilted.shape);
    // Fixed values again, so the two sets use the same random numbers and differ only in
    // parameters a single layer ignores.
    t.dip = fixed(40);
    t.rake = fixed(10);
    t.radii[2] = fixed(0.001);
    EXPECT_EQ(draw_object_codes(objects_grid(40, 30, 1), {flat}, 0, 5),
              draw_object_codes(objects_grid(40, 30, 1), {tilted}, 0, 5));
}

// Uses a rotated grid with several layers and uneven cell sizes, so the rotation, the channel's
// depth profile and its bends all take part.
TEST(ObjectImage, SameImageOnAnyThreadsAndEarlierSetsKeepTheirObjects) {
    core::BlockGrid g = objects_grid(30, 24, 8);
    g.size = {2, 2, 0.5};
    g.rotation = {20, 0, 0};
    const std::vector<ObjectSet> one{channel(6, 0.2, 1, 4, 30)};
    std::vector<ObjectSet> two = one;
    two.push_back(ellipsoid(5, 0.1, 2));
    std::vector<std::uint8_t> serial, parallel, more;
    // One arena allows a single thread and the other up to eight; the split of the cells must not
    // show in the image.
    tbb::task_arena(1).execute([&] { serial = draw_object_codes(g, one, 0, 99); });
    tbb::task_arena(8).execute([&] { parallel = draw_object_codes(g, one, 0, 99); });
    EXPECT_EQ(serial, parallel);
    more = draw_object_codes(g, two, 0, 99);
    EXPECT_GT(count(more, 2), 0u);
    // Where the second set did not paint, the image must equal the run without it. That holds only
    // if adding a set leaves the first set's seeds alone.
    for (std::size_t c = 0; c < more.size(); ++c)
        if (more[c] != 2) {
            EXPECT_EQ(more[c], serial[c]) << "cell " << c;
        }
}

TEST(ObjectImage, ModelHoldsTheCodesAsFloats) {
    const core::BlockGrid g = objects_grid(12, 10, 1);
    const std::vector<ObjectSet> sets{ellipsoid(3, 0.2, 4)};
    const core::BlockModel m = draw_object_training_image(g, sets, 1, "facies", 11);
    // The same arguments and seed give the same codes again. Byte values are exact as doubles, so
    // plain equality is enough.
    const auto codes = draw_object_codes(g, sets, 1, 11);
    const auto column = core::column_values_as_f64(m.attributes(), "facies");
    ASSERT_EQ(column.size(), codes.size());
    for (std::size_t c = 0; c < codes.size(); ++c) EXPECT_EQ(column[c], static_cast<double>(codes[c]));
}

}  // namespace
}  // namespace orvanta::simulation
