#pragma once

// ExperimentalVariogram and the functions that compute experimental variograms from samples.

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/frame/ref.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/variogram/experimental.hpp"

namespace orvanta::py {

// The value of a Python ExperimentalVariogram: the engine record with the length unit of its lags
// and the unit of the values.
struct ExperimentalValue {
    variogram::ExperimentalVariogram record;
    std::optional<std::string> length_unit;
    std::optional<std::string> unit;
};

struct ExperimentalVariogramClass : NativeClass<ExperimentalVariogramClass, ExperimentalValue> {
    static constexpr const char* name = "ExperimentalVariogram";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

const ExperimentalValue& downcast_experimental_variogram(PyObject* obj, std::string_view name);
Ref new_experimental_variogram_object(ExperimentalValue value);

// "matheron", "cressie-hawkins" (or with "_"), ...; InvalidInput "unknown estimator {}" otherwise.
variogram::VariogramEstimator parse_estimator(std::string_view text);

// Where the samples are: points, or the listed cells of a regular or masked block grid.
struct SampleLocations {
    Points points;
    variogram::GridCells grid;
    std::vector<std::uint64_t> cells;
    bool on_grid = false;

    variogram::Locations view() const {
        if (on_grid) {
            variogram::Locations l;
            l.grid = &grid;
            return l;
        }
        return variogram::Locations::at_points(points);
    }
    std::size_t size() const { return on_grid ? cells.size() : points.size(); }
};
// Grid cells for a regular or masked BlockModel unless `method` is "pairs", else points.
// `locations` must not move afterwards: its grid view points into its own cell list.
void resolve_sample_locations(PyObject* coords, const std::optional<std::string>& method,
                              SampleLocations& locations);

// The values (a column of `container` or the values themselves, all finite) and the container's
// points, with the counts checked.
std::pair<Points, std::vector<double>> read_sample_values(PyObject* container, PyObject* values,
                                                          std::string_view name);

extern PyMethodDef experimental_variogram_function;

}  // namespace orvanta::py
