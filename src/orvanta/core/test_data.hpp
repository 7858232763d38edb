#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Reads the CSV fixtures under tests/data (plain comma-separated fields, no quoting). The header row is
// dropped.
namespace orvanta::core::testing {

inline std::vector<std::vector<std::string>> read_csv(const std::string& relative) {
    std::ifstream in(std::string(ORVANTA_TEST_DATA) + "/" + relative);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string f;
        while (std::getline(ss, f, ',')) fields.push_back(f);
        if (!line.empty() && line.back() == ',') fields.emplace_back();
        rows.push_back(std::move(fields));
    }
    return rows;
}

}  // namespace orvanta::core::testing
