/*
 * Publishes the variogram classes and functions on a Python module, first calling each class's
 * add_to and then handing add_module_function the address of each method definition.
 */
#include "orvanta/py/variogram/registration.hpp"

#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/variogram/coregionalization.hpp"
#include "orvanta/py/variogram/experimental.hpp"
#include "orvanta/py/variogram/maps.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/py/variogram/sets.hpp"
#include "orvanta/py/variogram/support.hpp"
#include "orvanta/py/variogram/transiogram.hpp"

namespace orvanta::py {

void register_variogram_area(PyObject* module) {
    StructureClass::add_to(module);
    VariogramClass::add_to(module);
    ExperimentalVariogramClass::add_to(module);
    VariogramSetClass::add_to(module);
    VariogramMapClass::add_to(module);
    VariogramVolumeClass::add_to(module);
    CoregionalizationClass::add_to(module);
    TransiogramClass::add_to(module);

    // These are passed by address: a CPython function object keeps a pointer to its PyMethodDef
    // and does not copy it, so the definitions must live as long as the functions made from them.
    add_module_function(module, &experimental_variogram_function);
    add_module_function(module, &experimental_variograms_function);
    add_module_function(module, &dissemination_function);
    add_module_function(module, &realization_variograms_function);
    add_module_function(module, &variogram_map_function);
    add_module_function(module, &variogram_volume_function);
    add_module_function(module, &experimental_transiogram_function);
    add_module_function(module, &change_of_support_function);
    add_module_function(module, &block_correlation_function);
}

}  // namespace orvanta::py
