#pragma once

// The Python side of variogram fitting: reading the fit arguments and calling the engine fits.

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/py/args/enums.hpp"
#include "orvanta/py/frame/args.hpp"
#include "orvanta/py/frame/ref.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/variogram/experimental.hpp"
#include "orvanta/variogram/fit.hpp"

namespace orvanta::py::vario {

using OptionalLimits = std::optional<std::vector<std::optional<Limit>>>;

// `model`, `weighting`, `nugget`, `sills`, `ranges` as a fit method takes them.
struct FitArguments {
    std::vector<std::string> models{"spherical"};
    std::string weighting = "count";
    std::optional<Limit> nugget;
    OptionalLimits sills;
    OptionalLimits ranges;
};

// A model name or a sequence of them; the binding layer's error naming `Models` otherwise.
std::vector<std::string> read_models(PyObject* obj, std::string_view name);
// None (free) or a Limit, for an argument or a list entry.
std::optional<Limit> read_optional_limit(PyObject* obj, std::string_view name);
OptionalLimits read_optional_limits(PyObject* obj, std::string_view name);
// Reads the five arguments from positions first … first + 4, in that order.
FitArguments read_fit_arguments(const Args& a, std::size_t first);

// n optional bounds, or InvalidInput "{}: expected {} values, got {}".
std::vector<std::optional<variogram::Bound>> limits_to_bounds(const OptionalLimits& limits, std::size_t n,
                                                              std::string_view name);
std::optional<variogram::Bound> limit_to_bound(const std::optional<Limit>& limit);
variogram::FitOptions build_fit_options(const std::vector<std::string>& models,
                                        const std::optional<Limit>& nugget, const OptionalLimits& sills,
                                        const OptionalLimits& ranges);
variogram::Weighting parse_weighting(std::string_view text);

// The static methods of Variogram.
extern const EntryDef variogram_fit_def;
extern const EntryDef variogram_fit_directional_def;

// A new Variogram fitted to the experimental variogram, with its units.
Ref fit_variogram_from_arguments(const ExperimentalValue& experimental, const FitArguments& args);
// A new anisotropic Variogram fitted jointly to the directions, with the units of the first one.
Ref fit_directional_from_arguments(std::vector<const ExperimentalValue*> experimentals,
                                   const std::vector<std::array<double, 2>>& directions,
                                   const FitArguments& args, const OptionalLimits& rotation,
                                   const OptionalLimits& ratios);

}  // namespace orvanta::py::vario
