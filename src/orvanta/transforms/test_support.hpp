#pragma once

// Helpers shared by the transforms tests: fixture files, thread-count runs and error checks.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "orvanta/json/read.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms::testing {

inline json::Value load_fixture(const std::string& name) {
    std::ifstream in(std::string(ORVANTA_TEST_DATA) + "/transforms/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
}

inline std::vector<double> numbers(const json::Value& v, const char* key) {
    return json::read_number_list(*v.find(key));
}

template <class F>
auto in_arena(int threads, F&& f) {
    tbb::task_arena arena(threads);
    return arena.execute(f);
}

inline bool relative_close(double got, double want, double tol) {
    if (got == want) return true;
    return std::fabs(got - want) <= tol * std::fabs(want);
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
