/*
 * Checks in one test that a hole on the surface moves as a whole, while an empty hole and one off
 * the surface keep their stations and are reported without a shift.
 */
#include "orvanta/drillholes/snap.hpp"

#include <gtest/gtest.h>

namespace orvanta::drillholes {
namespace {

TEST(SnapToSurface, HolesWithoutStationsOrOffTheSurfaceKeepTheirPlace) {
    const SurfaceLookup below_x_50 = [](double x, double) -> std::optional<double> {
        if (x > 50) return std::nullopt;
        return 10.0 + x;
    };
    // A has its collar at x = 5, where the surface is at 15, so it rises by 15 - (-2) = 17. C lies
    // at x = 80, past the limit of 50, where the lookup returns nothing.
    const StationMap st{{"A", {{0, 5, 0, -2}, {20, 5, 0, -22}}}, {"B", {}}, {"C", {{0, 80, 0, 3}}}};
    const SnapResult r = snap_to_surface(st, below_x_50);
    ASSERT_EQ(r.report.size(), 3u);
    EXPECT_EQ(r.report[0].shift, 17.0);
    EXPECT_EQ(r.report[0].z_after, 15.0);
    EXPECT_EQ(r.stations.at("A")[1].z, -5.0);  // the whole hole moves with its collar
    EXPECT_EQ(r.stations.at("A")[1].x, 5.0);
    EXPECT_FALSE(r.report[1].z_before || r.report[1].z_after || r.report[1].shift);
    EXPECT_TRUE(r.stations.at("B").empty());
    EXPECT_EQ(r.report[2].z_before, 3.0);
    EXPECT_EQ(r.report[2].z_after, 3.0);
    EXPECT_FALSE(r.report[2].shift);
    EXPECT_EQ(r.off_surface, (std::vector<std::string>{"B", "C"}));
    const auto table = snap_report_table(r.report);
    EXPECT_EQ(table.num_rows(), 3);
    EXPECT_EQ(table.field(0).name, "hole");
}

}  // namespace
}  // namespace orvanta::drillholes
