/*
 * Pins the exact text of each error kind, since those strings are what users read, and checks that
 * a thrown error can still be handled through its base class. A changed wording in a factory shows
 * up here first.
 */
#include "orvanta/core/error.hpp"

#include <gtest/gtest.h>

namespace orvanta::core {
namespace {

TEST(CoreError, DisplayTexts) {
    using columnar::ArrowError;
    // In the last row the prefix "Invalid argument error: " comes from the columnar error's own
    // display; wrapping adds nothing.
    const struct {
        CoreError error;
        const char* text;
    } cases[] = {
        {CoreError::length_mismatch(3, 5), "expected 3 rows, found 5"},
        {CoreError::column_not_found("grade"), "column `grade` not found"},
        {CoreError::non_numeric_coordinate("x"), "coordinate column `x` must be numeric without nulls"},
        {CoreError::invalid_geometry("cell counts must be positive"),
         "invalid geometry: cell counts must be positive"},
        {CoreError::invalid_categories("names must be unique"), "invalid categories: names must be unique"},
        {CoreError::unknown_labels("labels `q` are not categories"), "labels `q` are not categories"},
        {CoreError::units("unknown unit `Kg`; did you mean `mg`?"), "unknown unit `Kg`; did you mean `mg`?"},
        {CoreError::crs("unsupported CRS `EPSG:1`"), "unsupported CRS `EPSG:1`"},
        {CoreError::arrow(ArrowError(ArrowError::Kind::InvalidArgument, "bad")), "Invalid argument error: bad"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

TEST(CoreError, WrappingKeepsTextAndIsCatchableAsBase) {
    try {
        throw CoreError::length_mismatch(1, 2);
    } catch (const Error& e) {
        // The full text survives a catch by base reference, where nothing is sliced off.
        EXPECT_STREQ(e.what(), "expected 1 rows, found 2");
        EXPECT_EQ(e.error_class(), ErrorClass::InvalidInput);
    }
}

}  // namespace
}  // namespace orvanta::core
