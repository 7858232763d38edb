#pragma once

// The `SGS` class: a sequential Gaussian simulator from a normal-score variogram and search passes.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/simulation/samples.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::estimation {
struct LocalAnisotropy;
}

namespace orvanta::py::sim {

struct SgsValue {
    variogram::VariogramRepr variogram;  // units kept for the stored state
    std::vector<estimation::persist::SearchRepr> search;
    std::uint64_t classes = 10;
    std::optional<std::vector<Label>> domains;
    std::optional<double> correlation;
    std::optional<std::string> unit;
    std::optional<std::string> length_unit;
    std::optional<std::string> sample_length_unit;
    std::optional<std::string> coords_crs;
    std::optional<SimulationSamples> samples;
};

struct SgsClass : NativeClass<SgsClass, SgsValue, true> {
    static constexpr const char* name = "SGS";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

inline constexpr const char* kNotFitted = "simulator is not fitted; call fit first";

// The constructor's body: `classes` null means the default.
SgsValue new_sgs(PyObject* variogram, PyObject* search, PyObject* classes);

// `fit`'s body. Everything is read and checked first; only a fit that succeeds replaces the samples,
// domains, correlation, unit, sample length unit and CRS, all together.
void sgs_fit(SgsValue& v, const SampleArguments& args, PyObject* correlation);

// A restored record may hold no search pass: refused where the passes are about to be used.
void require_search_passes(const std::vector<estimation::persist::SearchRepr>& passes);

// The passes resolved against the fitted domain labels (none without domains).
std::vector<estimation::Search> resolve_simulation_passes(const std::vector<estimation::persist::SearchRepr>& passes,
                                                          const std::optional<std::vector<Label>>& labels);

// `passes` of the sequential simulators: the 1-based pass serving each target, NaN where none finds
// enough data; the search runs with the interpreter lock released.
Ref simulation_passes(const SimulationSamples* samples, const std::optional<std::vector<Label>>& labels,
                      const std::vector<estimation::persist::SearchRepr>& search,
                      const variogram::Variogram& variogram, PyObject* targets, PyObject* anisotropy,
                      PyObject* domains, PyObject* domain_column);

void add_class_sgs(PyObject* module);
Ref new_sgs_object(SgsValue&& value);

}  // namespace orvanta::py::sim
