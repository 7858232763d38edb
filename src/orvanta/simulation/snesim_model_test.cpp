/*
 * Checks the building of SNESIM models and the preparing of their template classes on images small
 * enough, mostly, to work the expected offsets, matrices and counts out by hand. Helpers make
 * categorical and continuous training images in memory; a model built from them is then handed to
 * prepare_snesim_classes with a target lattice. The model is const there, yet its tree cache
 * changes with each successful run, so the order of the prepare calls inside a test matters: a
 * later class count reads what the last good run left. Refusals are checked through their message
 * text, whole or by a fixed part.
 */
#include "orvanta/simulation/snesim_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

// Code 255 marks a cell without data. The category count is the highest code plus one, so a lower
// code that never occurs still gets an entry, with proportion 0.
TrainingImage categorical(std::array<std::uint64_t, 3> dims, std::vector<std::uint8_t> codes) {
    TrainingImage t;
    t.dims = dims;
    std::size_t k = 0;
    for (std::size_t c = 0; c < codes.size(); ++c)
        if (codes[c] != 255) {
            t.data_cells.push_back(static_cast<std::uint32_t>(c));
            k = std::max<std::size_t>(k, codes[c] + 1u);
        }
    t.proportions.assign(k, 0.0);
    // Shares are taken over the informed cells only. This has to run before the codes are moved
    // into the image, since it still reads them.
    for (std::uint32_t c : t.data_cells) t.proportions[codes[c]] += 1.0 / t.data_cells.size();
    t.cells = std::move(codes);
    return t;
}

// Makes a one-row image in which NaN marks a cell without data. The range starts inverted, at plus
// and minus infinity, so the first real value sets both ends.
TrainingImage continuous(std::vector<float> values) {
    TrainingImage t;
    t.dims = {values.size(), 1, 1};
    t.min_value = INFINITY;
    t.max_value = -INFINITY;
    for (std::size_t c = 0; c < values.size(); ++c)
        if (!std::isnan(values[c])) {
            t.data_cells.push_back(static_cast<std::uint32_t>(c));
            t.min_value = std::min<double>(t.min_value, values[c]);
            t.max_value = std::max<double>(t.max_value, values[c]);
        }
    t.cells = std::move(values);
    return t;
}

// A 10 x 10 image of stripes three cells wide, codes 0, 1, 2.
TrainingImage stripes() {
    std::vector<std::uint8_t> codes(100);
    // Column 9 gives 9 / 3 % 3 = 0 and so joins the first stripe's code: code 0 fills four columns
    // (40 cells), codes 1 and 2 three columns each (30 cells).
    for (std::size_t c = 0; c < 100; ++c) codes[c] = static_cast<std::uint8_t>((c % 10) / 3 % 3);
    return categorical({10, 10, 1}, codes);
}

TargetLattice snesim_model_lattice(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    TargetLattice l;
    l.grid.count = {nx, ny, nz};
    return l;
}

TEST(SnesimModel, LevelTemplatesWorkedExample) {
    const auto t = build_level_templates({10, 10, 1}, 4, 1);
    ASSERT_EQ(t.size(), 2u);
    // The four nearest offsets all lie at distance 1, so this also fixes the order among ties:
    // ascending by x, then y.
    EXPECT_EQ(t[0], (std::vector<CellOffset>{{-1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {1, 0, 0}}));
    // Level 1 takes the nearer half of the base, two offsets, as it is and then the same two
    // doubled, which keeps the size at 4.
    EXPECT_EQ(t[1], (std::vector<CellOffset>{{-1, 0, 0}, {0, -1, 0}, {-2, 0, 0}, {0, -2, 0}}));
    // Scaled offsets must stay inside the extents: on a 3-cell-wide image level 2 keeps only the near half.
    EXPECT_EQ(build_level_templates({3, 3, 1}, 4, 2)[2], (std::vector<CellOffset>{{-1, 0, 0}, {0, -1, 0}}));
    // More cells asked than exist: the whole 2 x 1 image offers two offsets.
    EXPECT_EQ(build_level_templates({2, 1, 1}, 40, 0)[0], (std::vector<CellOffset>{{-1, 0, 0}, {1, 0, 0}}));
}

TEST(SnesimModel, BuildErrors) {
    // Both arguments come by value, so every call moves from its own copy and the shared images
    // and options can be used again.
    const auto build = [](std::vector<TrainingImage> im, SnesimOptions o) {
        return error_of([&] { build_snesim_model(std::move(im), std::move(o)); });
    };
    const std::string p = "invalid parameters: ";
    const TrainingImage cat = stripes();
    const TrainingImage val = continuous({0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(build({}, {}), p + "give at least one training image");
    EXPECT_EQ(build({cat, cat, val}, {}),
              p + "training images 0 and 2 differ in kind; give all categorical or all continuous images");
    SnesimOptions o;
    o.cutoffs = std::vector<double>{1, 1};
    EXPECT_EQ(build({val}, o), p + "cutoffs [1, 1] must be finite and strictly ascending");
    o.cutoffs = std::vector<double>{2.5, 100};
    // The values end at 7, so nothing reaches the class from 100 up. An empty class is an error
    // only when no image fills it.
    EXPECT_EQ(build({val}, o), p + "class 2 of cutoffs [2.5, 100] holds no value of the training images");
    struct Case {
        SnesimOptions o;
        std::string message;
    };
    // Each case spoils one setting of otherwise default options, so the message shows which check
    // refused it. The image has three categories.
    std::vector<Case> cases(9);
    cases[0].o.angle_step = 0;
    cases[0].message = "angle_step is 0; it must be a finite number of degrees above 0";
    cases[1].o.template_size = 0;
    cases[1].message = "template_size must be at least 1";
    cases[2].o.n_levels = 17;
    cases[2].message = "n_levels is 17; at most 16";
    cases[3].o.min_replicates = 0;
    cases[3].message = "min_replicates must be at least 1";
    cases[4].o.servo = 1;
    cases[4].message = "servo is 1; it must be in [0, 1)";
    cases[5].o.target_proportions = std::vector<double>{0.5, 0.5};
    cases[5].message = "give 3 target proportions, one per category of the training image, got 2";
    // These add up to exactly 1, so only the range check can refuse them.
    cases[6].o.target_proportions = std::vector<double>{1.5, -0.5, 0};
    cases[6].message = "target proportion 1.5 is outside [0, 1]";
    // A sum off by 1e-5 is refused, while the 1e-7 used further down is accepted; the two bracket
    // the tolerance.
    cases[7].o.target_proportions = std::vector<double>{0.5, 0.5, 1e-5};
    cases[7].message = "target proportions sum to 1.00001; they must sum to 1";
    // Checked even when the servo is off.
    cases[8].o.servo = 0;
    cases[8].o.target_proportions = std::vector<double>{0.5, 0.5, 0.5};
    cases[8].message = "target proportions sum to 1.5; they must sum to 1";
    for (const Case& c : cases) EXPECT_EQ(build({cat}, c.o), p + c.message);

    // Clears the cutoffs set above, then takes the largest allowed level count. Levels run from 0
    // to n_levels, hence 17 templates for 16 and one for 0.
    o = {};
    o.n_levels = 16;
    o.target_proportions = std::vector<double>{0.2, 0.3, 0.5 + 1e-7};
    const SnesimModel m = build_snesim_model({cat}, o);
    EXPECT_EQ(m.templates.size(), 17u);
    ASSERT_TRUE(m.servo);
    // The default servo of 0.5 gives 0.5 / (1 - 0.5) = 1.
    EXPECT_EQ(m.servo->factor, 1.0);
    o.servo = 0;
    // Valid target proportions are still set here; a servo of 0 alone leaves the member empty.
    EXPECT_FALSE(build_snesim_model({cat}, o).servo);
    o.n_levels = 0;
    EXPECT_EQ(build_snesim_model({cat}, o).templates.size(), 1u);
}

TEST(SnesimModel, ContinuousImages) {
    // Quartiles of 0..7 are 1.75, 3.5, 5.25; each class lists its cells by image, then pooled.
    const SnesimModel m = build_snesim_model({continuous({0, 1, 2, 3}), continuous({4, 5, 6, 7})}, {});
    ASSERT_TRUE(m.continuous);
    EXPECT_EQ(m.continuous->cutoffs, (std::vector<double>{1.75, 3.5, 5.25}));
    EXPECT_EQ(m.images[0].codes(), (std::vector<std::uint8_t>{0, 0, 1, 1}));
    // Image 0 only reaches classes 0 and 1, but its proportions cover all four classes so that
    // every image has the same category count.
    EXPECT_EQ(m.images[0].proportions.size(), 4u);
    EXPECT_EQ(m.continuous->images[0].max_value, 7.0);
    // Index 2 equals the number of images and is therefore the pooled entry. Its class 2 spans 3.5
    // to 5.25 and holds the values 4 and 5, cells 0 and 1 of image 1.
    const auto& pooled = m.continuous->class_cells[2];
    ASSERT_EQ(pooled[2].size(), 2u);
    EXPECT_EQ(pooled[2][0].image, 1u);
    EXPECT_EQ(pooled[2][1].cell, 1u);
    EXPECT_TRUE(m.continuous->class_cells[0][3].empty());
    // All values equal: no cutoff, one class; a quartile at the smallest value is dropped and equal
    // quartiles collapse.
    const std::vector<TrainingImage> same = {continuous({2, 2, 2})};
    EXPECT_TRUE(default_snesim_cutoffs(same).empty());
    EXPECT_EQ(build_snesim_model(same, {}).categories(), 1u);
    const std::vector<TrainingImage> low = {continuous({1, 1, 1, 1, 1, 5, 5, 5, 5})};
    // The quartiles are 1, 1 and 5. A cutoff at 1 would leave the class below it empty, so only 5
    // stays.
    EXPECT_EQ(default_snesim_cutoffs(low), (std::vector<double>{5}));
    const std::vector<TrainingImage> mid = {continuous({0, 3, 3, 3, 3, 3, 9})};
    EXPECT_EQ(default_snesim_cutoffs(mid), (std::vector<double>{3}));
}

TEST(SnesimModel, TransformTemplate) {
    const std::vector<CellOffset> t = {{1, 2, 0}, {-3, 1, 1}};
    const ClassMatrix half{0.5, 0, 0, 0, 0.5, 0, 0, 0, 1e300};
    // Halves round upwards: 0.5 becomes 1 and -1.5 becomes -1. The 1e300 result is clamped to the
    // largest 32-bit integer, as converting it directly would be undefined.
    EXPECT_EQ(transform_template(t, half), (std::vector<CellOffset>{{1, 1, 0}, {-1, 1, 2147483647}}));
    const ClassMatrix nan{NAN, 0, 0, 0, 1, 0, 0, 0, -1e300};
    // A NaN coordinate becomes 0, and a huge negative one is clamped to the smallest 32-bit
    // integer.
    EXPECT_EQ(transform_template(t, nan), (std::vector<CellOffset>{{0, 2, 0}, {0, 1, -2147483647 - 1}}));
}

TEST(SnesimModel, AnisotropyClasses) {
    SnesimOptions o;
    o.template_size = 4;
    o.n_levels = 1;
    const SnesimModel m = build_snesim_model({stripes()}, o);
    const TargetLattice flat = snesim_model_lattice(5, 1, 1);
    // Azimuths -4 and 356 both round to 0; dip, rake and the minor ratio do not count on a flat lattice.
    std::vector<SnesimAnisotropy> a(5);
    a[1].angles = {-4, 30, 0};
    a[2].angles = {356, 0, 50};
    a[3].ratios = {1, 0.2};
    a[4].angles = {90, 0, 0};
    const SnesimClasses c = prepare_snesim_classes(m, flat, a, std::nullopt, 0, {});
    EXPECT_EQ(c.node_class, (std::vector<std::uint32_t>{0, 0, 0, 0, 1}));
    // Matrices are compared exactly, so the tiny residue that the cosine of 90 degrees leaves in
    // doubles must not reach the class matrix.
    EXPECT_EQ(c.classes[0].matrix, (ClassMatrix{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    // At azimuth 90 the target's x axis runs along the major axis, the image's y.
    EXPECT_EQ(c.classes[1].matrix, (ClassMatrix{0, -1, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(template_class_count(m), 2u);
    // A scale of 2 along the major axis, rounded on the log scale to exp(4 steps of 10 degrees): about two
    // target cells read one image cell.
    a.assign(1, SnesimAnisotropy{{0, 0, 0}, {0.5, 1}, 2});
    const SnesimClasses s = prepare_snesim_classes(m, snesim_model_lattice(1, 1, 1), a, std::nullopt, 0, {});
    // log 2 / (pi / 18) is about 3.97, which rounds to 4 steps, so major is about 2.01 rather than
    // 2. The x entry stays 1 because the semi-major range is 0.5 * 2 = 1.
    const double major = std::exp(std::round(std::log(2.0) / (M_PI / 18)) * (M_PI / 18));
    EXPECT_EQ(s.classes[0].matrix, (ClassMatrix{1, 0, 0, 0, 1 / major, 0, 0, 0, 1}));
    // Dip is rounded without wrapping on a thick lattice: -14 gives the class of -10.
    std::vector<SnesimAnisotropy> d(2);
    d[0].angles = {0, -14, 0};
    d[1].angles = {0, -10, 0};
    EXPECT_EQ(prepare_snesim_classes(m, snesim_model_lattice(1, 1, 2), d, std::nullopt, 0, {}).node_class,
              (std::vector<std::uint32_t>{0, 0}));

    const std::string p = "invalid parameters: ";
    std::vector<SnesimAnisotropy> bad(5);
    // Only target 3 is spoiled, so the message must name that index and print its values.
    bad[3].ratios = {0, 1};
    EXPECT_EQ(
        error_of([&] { prepare_snesim_classes(m, flat, bad, std::nullopt, 0, {}); }),
        p + "the anisotropy of target 3 is angles [0, 0, 0], ratios [0, 1], scale 1; give finite angles "
            "and ratios and scales above 0");
    EXPECT_EQ(
        error_of([&] { prepare_snesim_classes(m, flat, std::span(bad).first(2), std::nullopt, 0, {}); }),
        p + "give one local anisotropy per target, 5, got 2");
    // A zone is an index into the model's images; with one image only zone 0 exists.
    const std::vector<std::uint32_t> zones = {0, 0, 1, 0, 0};
    EXPECT_EQ(error_of([&] { prepare_snesim_classes(m, flat, std::nullopt, zones, 0, {}); }),
              p + "zone 1 has no training image; there are 1 (zones 0 to 0)");
    EXPECT_EQ(
        error_of([&] { prepare_snesim_classes(m, flat, std::nullopt, std::span(zones).first(1), 0, {}); }),
        p + "give one zone per target, 5, got 1");
    // A failed run leaves the cache of the last good one.
    EXPECT_EQ(template_class_count(m), 1u);
}

TEST(SnesimModel, TreeCacheAndBudget) {
    SnesimOptions o;
    o.template_size = 8;
    o.n_levels = 1;
    // The two images are equal, so classes and trees can differ only by image index.
    const SnesimModel m = build_snesim_model({stripes(), stripes()}, o);
    const TargetLattice l = snesim_model_lattice(4, 1, 1);
    // Zone 1 comes first on purpose: classes are numbered by first use, so image 1 becomes class
    // 0.
    const std::vector<std::uint32_t> zones = {1, 1, 0, 0};
    // Node 99 lies outside the four-node lattice and must be ignored; node 2 sets its flag.
    const std::vector<std::uint64_t> hard = {2, 99};
    const SnesimClasses a = prepare_snesim_classes(m, l, std::nullopt, zones, 0, hard);
    ASSERT_EQ(a.classes.size(), 2u);
    EXPECT_EQ(a.classes[0].image, 1u);
    EXPECT_EQ(a.node_class, (std::vector<std::uint32_t>{0, 0, 1, 1}));
    EXPECT_EQ(a.hard, (std::vector<std::uint8_t>{0, 0, 1, 0}));
    ASSERT_EQ(a.classes[0].trees->size(), 2u);
    EXPECT_EQ((*a.classes[0].trees)[0].informed_counts[0], 40u);
    // The same classes reuse the cached trees; a run with fewer classes drops the others.
    const SnesimClasses b = prepare_snesim_classes(m, l, std::nullopt, zones, 0, {});
    // This compares pointers, so it holds only if the trees were reused and not rebuilt with equal
    // contents.
    EXPECT_EQ(b.classes[1].trees, a.classes[1].trees);
    // Without zones every node reads image 0, which was class 1 in the earlier runs, so its trees
    // carry over. Image 1 leaves the cache, while the results held in a and b keep its trees
    // alive.
    const SnesimClasses c = prepare_snesim_classes(m, l, std::nullopt, std::nullopt, 0, {});
    EXPECT_EQ(c.classes[0].trees, a.classes[1].trees);
    EXPECT_EQ(template_class_count(m), 1u);

    // Right and up on the 10 x 10 image, K = 3: 1 + min(3, 90) + min(9, 81) nodes.
    const std::vector<CellOffset> two = {{1, 0, 0}, {0, 1, 0}};
    // A depth has no more nodes than there are code patterns, nor than cells where the offsets
    // fit: 9 * 10 for right, 9 * 9 for both. Here the pattern counts are smaller, giving 1 + 3 +
    // 9.
    EXPECT_EQ(estimate_search_tree_nodes(stripes(), 3, two), 13u);
    EXPECT_EQ(
        error_of([&] { prepare_snesim_classes(m, l, std::nullopt, zones, 1000, {}); }),
        "invalid parameters: the search trees of 2 template classes may need 0.03 MB of memory but 0.00 MB "
        "is available; lower template_size (now 8) or n_levels (now 1), or use a smaller training image");
    // Default anisotropies keep the same two classes, but passing them at all makes the message
    // suggest a wider angle_step as well.
    std::vector<SnesimAnisotropy> an(4);
    EXPECT_NE(error_of([&] {
                  prepare_snesim_classes(m, l, an, zones, 1000, {});
              }).find("; widen angle_step (now 10) for fewer template classes, lower template_size"),
              std::string::npos);
    // Both refused runs left the cache alone; the one class is still that of the run without
    // zones.
    EXPECT_EQ(template_class_count(m), 1u);
}

TEST(SnesimModel, TreesBeyondMemoryAreRefusedWithoutABudget) {
    // 2000 x 2000 cells of 255 codes: the estimate runs to hundreds of gigabytes.
    std::vector<std::uint8_t> codes(2000 * 2000);
    // 7919 shares no factor with 255, so all codes from 0 to 254 occur and none is 255, which
    // would mark a cell as missing.
    for (std::size_t c = 0; c < codes.size(); ++c) codes[c] = static_cast<std::uint8_t>(c * 7919 % 255);
    SnesimOptions o;
    o.n_levels = 0;
    const SnesimModel m = build_snesim_model({categorical({2000, 2000, 1}, std::move(codes))}, o);
    EXPECT_NE(error_of([&] {
                  prepare_snesim_classes(m, snesim_model_lattice(3, 3, 1), std::nullopt, std::nullopt, 0, {});
              }).find("invalid parameters: building the search trees of 1 template classes needs about"),
              std::string::npos);
    // The refusal comes before any trees are stored, so the new model's cache is still empty.
    EXPECT_EQ(template_class_count(m), 0u);
}

TEST(SnesimModel, TargetsWhoseClassBytesWrapAreRefused) {
    // 3689348814741910324 targets times 5 bytes is 4 modulo 2^64.
    const SnesimModel m = build_snesim_model({stripes()}, SnesimOptions{});
    // The 5 bytes are a 32-bit class number and an 8-bit hard flag per node. Multiplied without an
    // overflow check, the request would look like 4 bytes and pass any memory limit.
    const std::string err = error_of([&] {
        prepare_snesim_classes(m, snesim_model_lattice(3689348814741910324u, 1, 1), std::nullopt,
                               std::nullopt, 0, {});
    });
    const std::string want =
        "invalid parameters: template classes of 3689348814741910324 targets needs about ";
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the printed amount open.
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
}

}  // namespace
}  // namespace orvanta::simulation
