#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <vector>

#include "orvanta/modeling/implicit.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::py {

// The value of an `ImplicitModel`: options, the inputs of the last successful fit and its field.
struct ImplicitModelValue {
    modeling::ImplicitModelOptions options;
    // The variogram as given, units included, for the stored state.
    std::optional<variogram::VariogramRepr> variogram;
    std::vector<modeling::ImplicitConstraint> constraints;
    std::shared_ptr<const modeling::FittedField> field;
};

struct ImplicitModelClass : NativeClass<ImplicitModelClass, ImplicitModelValue, true> {
    static constexpr const char* name = "ImplicitModel";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// The fit driver: converts and checks the inputs, runs the engine with the interpreter lock
// released and, on success only, replaces the model's field and inputs.
void fit_implicit_model(ImplicitModelValue& model, std::vector<modeling::ImplicitConstraint> inputs);

void add_class_implicit_model(PyObject* module);

}  // namespace orvanta::py
