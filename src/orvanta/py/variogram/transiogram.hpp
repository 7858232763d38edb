#pragma once

// The Python Transiogram class and experimental transition probabilities of categories.

#include <Python.h>

#include <vector>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/variogram/transiogram.hpp"

namespace orvanta::py {

struct TransiogramClass : NativeClass<TransiogramClass, variogram::Transiogram> {
    static constexpr const char* name = "Transiogram";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

extern PyMethodDef experimental_transiogram_function;

}  // namespace orvanta::py
