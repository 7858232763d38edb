#pragma once

// The value of a Python `DSS`: its variogram of the values and search passes, and once fitted its
// conditioning data with their units, CRS and the collocated correlation.

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/simulation/samples.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::py::sim {

// DSS reads its data with a fixed count of trend classes; without a trend it plays no part.
inline constexpr std::uint64_t kDssClasses = 10;

struct DssValue {
    variogram::VariogramRepr variogram;  // of the values, as given (units kept)
    std::optional<double> correlation;
    std::vector<estimation::persist::SearchRepr> search;  // the passes in order, at least one
    std::optional<std::vector<Label>> domains;
    std::optional<SimulationSamples> samples;  // present exactly when fitted
    std::optional<std::string> unit;
    std::optional<std::string> length_unit;
    std::optional<std::string> sample_length_unit;
    std::optional<std::string> coords_crs;
};

struct DssClass : NativeClass<DssClass, DssValue, true> {
    static constexpr const char* name = "DSS";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// The constructor's checks after the arguments are read: sill, length units, then calibration.
void check_dss_parameters(DssValue& v);

void add_class_dss(PyObject* module);

}  // namespace orvanta::py::sim
