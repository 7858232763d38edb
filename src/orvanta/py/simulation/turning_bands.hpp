#pragma once

// The value of a Python `TurningBands`: its parameters, and once fitted its conditioning data with
// their units and CRS; and the engine options of a run over it.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/simulation/samples.hpp"
#include "orvanta/simulation/turning_bands.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::py::sim {

struct TurningBandsValue {
    variogram::VariogramRepr variogram;  // of the normal scores, as given (units kept)
    std::uint64_t bands = 300;
    std::optional<double> step;
    std::optional<estimation::persist::SearchRepr> search;
    std::uint64_t classes = 10;
    std::optional<std::vector<Label>> domains;  // fitted labels in code order
    std::optional<SimulationSamples> samples;   // present exactly when fitted
    std::optional<std::string> unit;            // of the fitted values
    std::optional<std::string> length_unit;     // shared by the variogram and the search
    std::optional<std::string> sample_length_unit;
    std::optional<std::string> coords_crs;
};

struct TurningBandsClass : NativeClass<TurningBandsClass, TurningBandsValue, true> {
    static constexpr const char* name = "TurningBands";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// The constructor's checks on its parameters (calibration, then length units); sets `length_unit`.
void check_turning_bands_parameters(TurningBandsValue& v);

// The fit: reads and checks the conditioning data of `args` and, only when every check passed,
// replaces the samples, domains, unit, sample length unit and CRS together.
void fit_turning_bands(TurningBandsValue& v, const SampleArguments& args);

// The search of a run: the state's search resolved against the fitted domains, or the default
// neighbourhood (1 to 32 data at any distance).
estimation::Search resolve_turning_bands_search(const TurningBandsValue& v);
simulation::TurningBandsParams turning_bands_params(const TurningBandsValue& v, std::uint64_t seed);

void add_class_turning_bands(PyObject* module);

}  // namespace orvanta::py::sim
