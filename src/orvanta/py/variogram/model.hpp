#pragma once

// The Python classes Structure and Variogram, and the helpers through which other classes accept and
// return variogram models.

#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/py/frame/ref.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/variogram/checks.hpp"
#include "orvanta/variogram/model.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::py {

// The value of a Python Variogram: the model with the length unit of its lags and ranges and the
// unit of the values.
using VariogramValue = variogram::VariogramRepr;

// Reads a model name ("Spherical", "sine-hole", "hole", ...); the order and exponent apply to the
// Matérn and power shapes (1.5 and 1.0 when not given). InvalidInput "unknown model {}" otherwise.
variogram::Model parse_model_name(std::string_view name, std::optional<double> order = std::nullopt,
                                  std::optional<double> exponent = std::nullopt);
// "spherical", "matern", ... as the Python side shows a model.
std::string_view python_model_name(const variogram::Model& model);

// The anisotropy of a `rotation` (azimuth, dip, rake) and `ratios` (semi-major/major, minor/major)
// pair: none for (0, 0, 0) and (1, 1); InvalidInput for a ratio that is not positive or an angle that
// is not finite.
std::optional<variogram::Anisotropy> anisotropy_from(const std::array<double, 3>& rotation,
                                                     const std::array<double, 2>& ratios);

// The one length unit shared by a variogram and the searches used with it, or none; InvalidInput when
// two of them differ.
std::optional<std::string> check_variogram_search_length_units(
    const std::optional<std::string>& variogram_unit,
    const std::vector<std::optional<std::string>>& search_units);

struct StructureClass : NativeClass<StructureClass, variogram::Structure> {
    static constexpr const char* name = "Structure";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

struct VariogramClass : NativeClass<VariogramClass, VariogramValue> {
    static constexpr const char* name = "Variogram";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// The value of a Variogram object (its class or a subclass), or the TypeError naming Variogram.
const VariogramValue& downcast_variogram(PyObject* obj, std::string_view name);
Ref new_variogram_object(VariogramValue value);
Ref new_optional_variogram_object(std::optional<VariogramValue> value);

}  // namespace orvanta::py
