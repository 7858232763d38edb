#pragma once

#include <Python.h>

#include <vector>

#include "orvanta/py/frame/types.hpp"

namespace orvanta::py::tf {

// Declustering weights (summing to n), the declustered mean, the cell size and the scan behind it.
struct DeclusteringValue {
    double mean = 0.0;
    double cell_size = 0.0;
    std::vector<double> weights;
    std::vector<double> sizes;
    std::vector<double> means;
};

struct DeclusteringClass : NativeClass<DeclusteringClass, DeclusteringValue> {
    static constexpr const char* name = "Declustering";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

extern PyMethodDef cell_declustering_function;
extern PyMethodDef polygon_declustering_function;

}  // namespace orvanta::py::tf
