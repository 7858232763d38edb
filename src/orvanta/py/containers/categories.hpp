#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/core/categories.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py {

struct CategoriesClass : NativeClass<CategoriesClass, core::Categories, false> {
    static constexpr const char* name = "Categories";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

inline Ref new_categories_object(core::Categories&& value) { return CategoriesClass::new_object(std::move(value)); }
inline const core::Categories& downcast_categories(PyObject* obj, std::string_view name) {
    return CategoriesClass::downcast(obj, name);
}

// The category names and one code per label: with `scheme` its encoding, else the scheme observed
// from the labels (no weights, no lumping).
std::pair<std::vector<std::string>, std::vector<core::Code>> encode_category_labels(
    const std::vector<core::Label>& labels, const core::Categories* scheme);

// Categories, in the module's categories step.
void register_categories_api(PyObject* module);

}  // namespace orvanta::py
