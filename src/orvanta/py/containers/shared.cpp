#include "orvanta/py/containers/shared.hpp"

namespace orvanta::py {

bool container_points(PyObject*, Points&) { return false; }

}  // namespace orvanta::py
