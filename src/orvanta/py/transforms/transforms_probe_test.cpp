// A test-only extension module driving the fit of a decorrelation from a transform object, whose
// Python caller (the multivariate simulation) comes later.
#include <Python.h>

#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/transforms/decorrelation.hpp"
#include "orvanta/py/transforms/linear.hpp"
#include "orvanta/py/transforms/ppmt.hpp"
#include "orvanta/py/transforms/stepwise.hpp"

namespace orvanta::py {
namespace {

Ref is_decorrelation_body(PyObject*, const Args& a) {
    return Ref::borrow(tf::is_decorrelation_transform(a[0]) ? Py_True : Py_False);
}
constexpr EntryDef is_decorrelation_def{"is_decorrelation_transform(obj)\n--\n\n", &is_decorrelation_body};

// The variant's index and the factors of `rows` under the fitted decorrelation.
Ref fit_decorrelation_body(PyObject*, const Args& a) {
    const RowMatrix rows = extract_f64_matrix(a[1], "rows");
    std::optional<std::vector<double>> weights;
    if (a.optional(2)) weights = extract_finite_f64_vector(a[2], "weights");
    // Stays empty when no coordinates are passed, and goes to the fit either way.
    Points coords;
    if (a.optional(3)) coords = coordinates_from_object(a[3]);
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    const transforms::Decorrelation d = tf::fit_decorrelation_from_transform(a[0], rows, w, coords);
    // Applied to the same rows the fit saw, so the factors are those of the fitting data.
    Ref factors = rows_to_numpy_matrix_from_vec(d.transform(rows));
    // Zero-based position of the alternative held by the model variant, which tells the caller
    // which kind of decorrelation was fitted.
    Ref index = check(PyLong_FromSize_t(d.model.index()));
    // PyTuple_Pack takes its own references, so both Refs still release theirs on return.
    return check(PyTuple_Pack(2, index.get(), factors.get()));
}
constexpr EntryDef fit_decorrelation_def{"fit_decorrelation(transform, rows, weights=None, coords=None)\n--\n\n",
                                         &fit_decorrelation_body};

// The stored text of a template transform and the object rebuilt from its parsed value.
Ref config_to_json_body(PyObject*, const Args& a) { return host_text(tf::transform_config_to_json(a[0])); }
constexpr EntryDef config_to_json_def{"transform_config_to_json(transform)\n--\n\n", &config_to_json_body};

Ref config_from_json_body(PyObject*, const Args& a) {
    return tf::transform_config_from_json(json::parse(to_text(a[0], "text")));
}
constexpr EntryDef config_from_json_def{"transform_config_from_json(text)\n--\n\n", &config_from_json_body};

// No null entry closes this table because `probe_exec` walks it by range; one added here would be
// passed on as a function. The entries have static storage, as Python function objects keep
// pointing at their definitions.
PyMethodDef probe_functions[] = {
    method_def<config_to_json_def>("transform_config_to_json"),
    method_def<config_from_json_def>("transform_config_from_json"),
    method_def<is_decorrelation_def>("is_decorrelation_transform"),
    method_def<fit_decorrelation_def>("fit_decorrelation"),
};

// CPython calls this through a C function pointer and expects 0 or -1, so the work runs inside
// `run_entry`: a null result becomes -1, and the None that marks success is released.
int probe_exec(PyObject* module) noexcept {
    PyObject* r = run_entry([&] {
        for (auto& f : probe_functions) add_module_function(module, &f);
        tf::PcaClass::add_to(module);
        tf::MafClass::add_to(module);
        tf::StepwiseClass::add_to(module);
        tf::PpmtClass::add_to(module);
        return Ref::borrow(Py_None);
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyModuleDef_Slot probe_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec)}, {0, nullptr}};
// The size of 0 means no per-module state, which multi-phase initialisation accepts. The method
// pointer is null because `probe_exec` adds the functions.
PyModuleDef probe_module = {PyModuleDef_HEAD_INIT, "_transforms_probe", "", 0, nullptr, probe_slots, nullptr, nullptr,
                            nullptr};

}  // namespace
}  // namespace orvanta::py

// Returns the definition, not a finished module: the import system creates the module from it and
// then runs the exec slot. The part after `PyInit_` must match the module name, hence the double
// underscore.
extern "C" PyMODINIT_FUNC PyInit__transforms_probe(void) { return PyModuleDef_Init(&orvanta::py::probe_module); }
