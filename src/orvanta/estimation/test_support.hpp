#pragma once

// Helpers shared by the engine tests of this area.

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/estimation/error.hpp"
#include "orvanta/transforms/normal_score.hpp"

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

// value = score on [-64, 64], far wider than any score the tests reach.
inline transforms::NormalScoreTable identity_table() {
    return {{-64, 0, 64}, {-64, 0, 64}, {-64, 64}};
}

// value = exp(score) on a grid of scores -9 + k / 1024 (exact in binary), interpolated between.
inline transforms::NormalScoreTable lognormal_table() {
    transforms::NormalScoreTable t;
    for (int k = 0; k <= 18 * 1024; ++k) {
        const double y = -9 + k / 1024.0;
        t.scores.push_back(y);
        t.values.push_back(std::exp(y));
    }
    t.tails = {t.values.front(), t.values.back()};
    return t;
}

}  // namespace orvanta::estimation::testing
