#pragma once

// The HermiteAnamorphosis class (defined with the transforms) as the change-of-support function
// reads and makes it, so that this folder does not include the transforms' classes.

#include <Python.h>

#include <optional>
#include <string>

#include "orvanta/py/frame/ref.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/transforms/hermite.hpp"

namespace orvanta::py {

bool is_hermite_anamorphosis(PyObject* o);
// For an instance only: its borrow state, fitted model (none before fit) and unit.
BorrowState& hermite_anamorphosis_borrow(PyObject* o);
const std::optional<transforms::HermiteAnamorphosis>& hermite_anamorphosis_fitted(PyObject* o);
const std::optional<std::string>& hermite_anamorphosis_unit(PyObject* o);
// A new fitted HermiteAnamorphosis whose degree is that of its polynomial.
Ref new_hermite_anamorphosis(transforms::HermiteAnamorphosis&& fitted, std::optional<std::string> unit);

}  // namespace orvanta::py
