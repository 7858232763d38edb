#pragma once

// Helpers shared by the engine tests of this area.

#include <functional>
#include <string>

#include "orvanta/simulation/error.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::simulation::testing {

// The display text of the SimulationError `f` throws, or "" when it throws none.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const SimulationError& e) {
        return e.what();
    }
    return "";
}

// Unit-sill spherical variogram of range `range`, isotropic.
inline variogram::Variogram unit_spherical(double range, double nugget = 0.0) {
    using variogram::Model;
    using variogram::ModelKind;
    return variogram::Variogram(nugget,
                                {variogram::Structure{Model::of(ModelKind::Spherical), 1.0 - nugget, range}});
}

}  // namespace orvanta::simulation::testing
