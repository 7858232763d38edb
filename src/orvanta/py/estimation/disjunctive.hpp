/*
 * Declares what a Python DisjunctiveKriging object holds, from its variogram to its fitted
 * samples, and the class that wraps that value with a docstring and type slots.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvanta/estimation/disjunctive.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py::estim {

struct DisjunctiveValue {
    variogram::Variogram variogram;
    estimation::Search search;
    transforms::HermiteAnamorphosis anamorphosis;
    // Both present once fitted: the samples with their raw grades and their Gaussian points.
    std::optional<estimation::SampleRecords> samples;
    // Empty is this vector's only unfitted state, so whether a fit exists is told by `samples`.
    std::vector<estimation::GaussianSample> gaussian;
    std::optional<std::string> unit;
    std::uint64_t order = 20;
};

struct DisjunctiveKrigingClass : NativeClass<DisjunctiveKrigingClass, DisjunctiveValue, true> {
    static constexpr const char* name = "DisjunctiveKriging";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::estim
