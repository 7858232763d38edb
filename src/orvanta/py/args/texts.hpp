#pragma once

// Texts. A value that is not a `str` is refused by `reading`.

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvanta/py/args/reading.hpp"

namespace orvanta::py {

std::string to_text(PyObject* o, std::string_view name, Reading reading = Reading::Host);

// The quoted form of a name the user gave, as messages show it (`quoted_text`).
std::string quoted(std::string_view text);

// Names of result columns made from the items of one argument (quantiles, cutoffs): a name made twice
// is refused, InvalidInput "{argument}: column {name} appears twice", as a table refuses it.
void check_distinct_columns(const std::vector<std::string>& names, std::string_view argument);

}  // namespace orvanta::py
