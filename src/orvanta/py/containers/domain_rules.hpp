#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "orvanta/blocks/subblock.hpp"

namespace orvanta::py {

// One (object, rule, label) triple as a sub-blocking domain: a closed Mesh "inside", a Mesh surface
// "below" or "above", or the prism over a Polylines' closed parts "inside".
blocks::Domain domain_from_mesh_rule(PyObject* object, const std::string& rule, const std::string& label);

// The triples of `meshes` in priority order, each object's CRS checked against the blocks'.
std::vector<blocks::Domain> read_domain_mesh_triples(PyObject* meshes, const std::optional<std::string>& blocks_crs);

}  // namespace orvanta::py
