/*
 * Checks the display text of the BlocksError factories, and that wrapping a core error keeps its
 * text and class.
 */
#include "orvanta/blocks/error.hpp"

#include <gtest/gtest.h>

namespace orvanta::blocks {
namespace {

TEST(BlocksError, DisplayTexts) {
    struct Case {
        BlocksError error;
        const char* display;
    } cases[] = {
        {BlocksError::invalid_grid("model is already sub-blocked"),
         "Invalid grid parameters: model is already sub-blocked"},
        {BlocksError::invalid_mesh("mesh is not closed"), "Invalid mesh: mesh is not closed"},
        {BlocksError::point_in_solid("x"), "Point-in-solid test failed: x"},
        {BlocksError::domain_assignment("no meshes"), "Domain assignment failed: no meshes"},
        {BlocksError::outline("max_edge must be positive"), "max_edge must be positive"},
    };
    // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.display);
}

TEST(BlocksError, CoreErrorKeepsItsText) {
    auto inner = core::CoreError::column_not_found("au");
    auto e = BlocksError::core(inner);
    EXPECT_EQ(e.kind(), BlocksError::Kind::Core);
    // The expected values come from the inner error itself, so rewording the core text does not
    // break this test, while a prefix added by the wrapper would.
    EXPECT_EQ(e.display(), inner.display());
    EXPECT_EQ(e.error_class(), inner.error_class());
}

}  // namespace
}  // namespace orvanta::blocks
