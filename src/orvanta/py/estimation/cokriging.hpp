#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvanta/estimation/cokriging.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py::estim {

struct CokrigingValue {
    variogram::Coregionalization model;
    estimation::Search search;
    estimation::CoKind kind;
    std::optional<std::string> unit;
    // Both present once fitted, one entry per kept sample in input-row order.
    std::optional<estimation::SampleRecords> samples;
    std::vector<estimation::CoSample> cosamples;
};

// The checks of `means` where a cokriging is made and where one is restored: one finite mean per
// variable, since a mean that is not finite makes every estimate NaN.
void check_cokriging_means(const estimation::CoKind& kind, std::uint64_t variables);

struct CokrigingClass : NativeClass<CokrigingClass, CokrigingValue, true> {
    static constexpr const char* name = "Cokriging";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::estim
