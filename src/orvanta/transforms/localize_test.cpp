#include "orvanta/transforms/localize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "orvanta/core/test_util.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms {
namespace {

using core::BlockGrid;
using core::BlockModel;
using core::testing::rows_only;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const TransformError& e) {
        return e.what();
    }
    return "";
}

BlockModel regular(core::Vec3 origin, core::Vec3 size, std::array<std::uint64_t, 3> count,
                   core::Vec3 rotation = {0, 0, 0}) {
    BlockGrid g;
    g.origin = origin, g.size = size, g.count = count, g.rotation = rotation;
    return BlockModel::new_regular(g, rows_only(static_cast<std::int64_t>(count[0] * count[1] * count[2])));
}

TEST(Localize, NestingChecks) {
    const BlockModel panels = regular({0, 0, 0}, {20, 20, 10}, {2, 2, 1}, {30, 0, 0});
    const char* nest = "invalid parameters: selective blocks must nest in the panels: sizes dividing the panel sizes, grids aligned";
    struct Case {
        BlockModel smus;
        std::string message;
    };
    const Case cases[] = {
        {regular({0, 0, 0}, {8, 5, 5}, {5, 8, 2}, {30, 0, 0}), nest},  // ratio 2.5
        {regular({0, 0, 0}, {40, 5, 5}, {1, 8, 2}, {30, 0, 0}), nest},  // larger than the panels
        {regular({0, 0, 0}, {5, 5, 5}, {8, 8, 2}, {30 + 1e-8, 0, 0}),
         "invalid parameters: selective blocks must share the panels' rotation"},
        {regular({0, 0, 0}, {5, 5, 5}, {8, 8, 2}, {30 + 1e-10, 0, 0}), ""},
        {regular({0, 0, 0}, {5, 5, 5}, {8, 8, 2}, {30, 0, 0}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { nest_in_panels(panels, c.smus); }), c.message);
    // Half a selective block off along the panels' first axis (turned by 30 degrees).
    const double r = 30 * std::acos(-1.0) / 180;
    const BlockModel off = regular({2.5 * std::cos(r), -2.5 * std::sin(r), 0}, {5, 5, 5}, {8, 8, 2}, {30, 0, 0});
    EXPECT_EQ(error_of([&] { nest_in_panels(panels, off); }), nest);
    // A whole block off is aligned; blocks beyond the panels have no panel.
    const BlockModel shifted = regular({5 * std::cos(r), -5 * std::sin(r), 0}, {5, 5, 5}, {8, 8, 2}, {30, 0, 0});
    const auto m = nest_in_panels(panels, shifted);
    EXPECT_EQ(m[0], std::optional<std::uint64_t>(0));
    EXPECT_FALSE(m[7]);  // the eighth block along x reaches beyond the second panel
}

TEST(Localize, AssignByRank) {
    const std::vector<std::optional<double>> ranks{0.0, -0.0, 2.0, 2.0, std::nullopt};
    const std::vector<std::uint64_t> blocks{0, 1, 2, 3};
    const auto got = assign_by_rank(blocks, ranks, std::vector<double>{10, 20, 30, 40});
    EXPECT_EQ(got, (BlockGrades{{1, 10}, {0, 20}, {2, 30}, {3, 40}}));
    EXPECT_TRUE(assign_by_rank(blocks, ranks, std::nullopt).empty());
    EXPECT_EQ(error_of([&] { assign_by_rank(blocks, ranks, std::vector<double>{1}); }),
              "invalid parameters: band means must number the panel's blocks");
    const std::vector<std::uint64_t> with_null{0, 4};
    EXPECT_EQ(error_of([&] { assign_by_rank(with_null, ranks, std::vector<double>{1, 2}); }),
              "invalid parameters: a null rank in an estimated panel");
}

TEST(Localize, FirstFailingPanelReportsItsOwnError) {
    const BlockModel panels = regular({0, 0, 0}, {20, 20, 10}, {2, 1, 1});
    const BlockModel smus = regular({0, 0, 0}, {10, 10, 10}, {4, 2, 1});
    const std::vector<std::optional<double>> ranking(8, 1.0);
    struct Other : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const PanelOperation fails = [](std::uint64_t panel, std::span<const std::uint64_t>) -> BlockGrades {
        if (panel == 0) throw Other("panel 0");
        throw TransformError::invalid_parameters("panel 1");
    };
    try {
        localize_by_ranking(panels, smus, ranking, fails);
        ADD_FAILURE() << "no error";
    } catch (const Other& e) {
        EXPECT_STREQ(e.what(), "panel 0");
    }
    const std::vector<std::optional<double>> short_ranking(7, 1.0);
    EXPECT_EQ(error_of([&] { localize_by_ranking(panels, smus, short_ranking, fails); }),
              "invalid parameters: ranking needs one value per selective block");
    // Each panel's blocks, ascending, get the grades its step gives them.
    const PanelOperation first = [](std::uint64_t panel, std::span<const std::uint64_t> blocks) {
        return BlockGrades{{blocks.front(), static_cast<double>(panel)}};
    };
    const auto got = localize_by_ranking(panels, smus, ranking, first);
    EXPECT_EQ(got[0], std::optional<double>(0));
    EXPECT_EQ(got[2], std::optional<double>(1));
    EXPECT_FALSE(got[1]);
}

}  // namespace
}  // namespace orvanta::transforms
