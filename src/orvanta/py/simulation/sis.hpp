#pragma once

// The Python class SIS: sequential indicator simulation of category codes.

#include <Python.h>

#include <optional>
#include <vector>

#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/persist/state_methods.hpp"
#include "orvanta/py/simulation/categorical.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::py::sim {

struct SisValue {
    std::vector<variogram::Variogram> variograms;  // one per category, in code order
    estimation::persist::SearchRepr search;
    std::optional<CategoricalSamples> samples;
};

struct SisClass : NativeClass<SisClass, SisValue, true> {
    static constexpr const char* name = "SIS";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

struct SisState {
    using Class = SisClass;
    using Value = SisValue;
    static constexpr const char* kType = "SIS";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = py::kArraysToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
    static void check(const Value& v);
};

// Items of a sequence of Variogram objects, their models only; a text or a single Variogram is
// refused with the argument error naming `name`.
std::vector<variogram::Variogram> read_variogram_sequence(PyObject* obj, const char* name);

void add_class_sis(PyObject* module);

}  // namespace orvanta::py::sim
