#pragma once

#include <string>
#include <utility>
#include <vector>

#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py::estim {

// A new `Table` of named float64 columns of one length, without units.
Ref new_table_object(std::vector<std::pair<std::string, std::vector<double>>>&& columns);

}  // namespace orvanta::py::estim
