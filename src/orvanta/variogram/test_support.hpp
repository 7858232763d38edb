#pragma once

// Helpers shared by the variogram tests and the tests of the areas above: fixture files and
// thread-count runs.

#include <tbb/task_arena.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "orvanta/json/value.hpp"

namespace orvanta::variogram::testing {

// A JSON file of tests/data/<folder>.
inline json::Value load_fixture(const std::string& name, const std::string& folder = "variogram") {
    std::ifstream in(std::string(ORVANTA_TEST_DATA) + "/" + folder + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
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

}  // namespace orvanta::variogram::testing
