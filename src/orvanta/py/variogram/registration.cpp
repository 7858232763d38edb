#include "orvanta/py/variogram/registration.hpp"

#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py {

void register_variogram_area(PyObject* module) {
    StructureClass::add_to(module);
    VariogramClass::add_to(module);
}

}  // namespace orvanta::py
