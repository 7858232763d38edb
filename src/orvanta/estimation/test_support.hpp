#pragma once

// Helpers shared by the engine tests of this area.

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/estimation/error.hpp"

namespace orvanta::estimation::testing {

// The display text of the EstimationError `f` throws, or "" when it throws none.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EstimationError& e) {
        return e.what();
    }
    return "";
}

// The rows of a numeric fixture of tests/data/estimation, header skipped.
inline std::vector<std::vector<double>> read_numbers(const std::string& name) {
    std::ifstream in(std::string(ORVANTA_TEST_DATA) + "/estimation/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::vector<double>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<double> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) cells.push_back(std::stod(cell));
        rows.push_back(cells);
    }
    return rows;
}

}  // namespace orvanta::estimation::testing
