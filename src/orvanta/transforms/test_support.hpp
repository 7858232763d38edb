#pragma once

// Helpers shared by the transforms tests: fixture files, thread-count runs and error checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvanta/json/read.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/variogram/test_support.hpp"

namespace orvanta::transforms::testing {

using variogram::testing::in_arena;
using variogram::testing::relative_close;

inline json::Value load_fixture(const std::string& name) { return variogram::testing::load_fixture(name, "transforms"); }

inline std::vector<double> numbers(const json::Value& v, const char* key) {
    return json::read_number_list(*v.find(key));
}

// Runs `f` and checks that it throws a TransformError with this display text.
template <class F>
void expect_error(F&& f, const std::string& display) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << display;
    } catch (const TransformError& e) {
        EXPECT_EQ(std::string(e.what()), display);
    }
}

}  // namespace orvanta::transforms::testing
