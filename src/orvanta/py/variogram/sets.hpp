#pragma once

// VariogramSet and the functions computing the experimental variograms of several variables or of
// many realizations.

#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/py/frame/ref.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/variogram/experimental.hpp"

namespace orvanta::py {

using VariogramList = std::vector<variogram::ExperimentalVariogram>;

// Direct and cross experimental variograms of nvar variables. Row i holds nvar cells; cell (i, j) is
// present exactly when j >= i and holds one record per direction (one when omnidirectional).
struct VariogramSetValue {
    std::vector<std::vector<std::optional<VariogramList>>> variograms;
    std::vector<std::optional<std::string>> names;
    std::optional<std::vector<std::array<double, 2>>> directions;
    std::optional<std::string> length_unit;
    std::optional<std::string> unit;
};

struct VariogramSetClass : NativeClass<VariogramSetClass, VariogramSetValue> {
    static constexpr const char* name = "VariogramSet";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// One entry of the nested `experimentals` argument of Coregionalization.fit: none below the
// diagonal or for None, else copies of the records.
std::optional<VariogramList> extract_experimental_variograms(std::size_t i, std::size_t j, PyObject* entry,
                                                             bool with_directions);

extern PyMethodDef experimental_variograms_function;
extern PyMethodDef realization_variograms_function;

}  // namespace orvanta::py
