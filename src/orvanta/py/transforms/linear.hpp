#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/transforms/linear.hpp"

namespace orvanta::py::tf {

// A `PCA`: the option, the fitted model with the number of data columns, and the data unit.
struct PcaValue {
    bool standardize = false;
    std::optional<std::pair<transforms::Pca, std::uint64_t>> fitted;
    std::optional<std::string> unit;
};

// A `MAF`: the lag, the optional tolerance (half the lag when absent), the fitted model with the
// number of data columns, and the data unit.
struct MafValue {
    double lag = 0.0;
    std::optional<double> tolerance;
    std::optional<std::pair<transforms::Maf, std::uint64_t>> fitted;
    std::optional<std::string> unit;
};

struct PcaClass : NativeClass<PcaClass, PcaValue, true> {
    static constexpr const char* name = "PCA";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

struct MafClass : NativeClass<MafClass, MafValue, true> {
    static constexpr const char* name = "MAF";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::tf
