#include "orvanta/py/simulation/factors.hpp"

#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/sgs.hpp"
#include "orvanta/py/simulation/turning_bands.hpp"

namespace orvanta::py::sim {

namespace {
constexpr const char* kOwner = "MultivariateSimulation";
}

simulation::Factor factor_from_simulator(PyObject* simulator) {
    if (SgsClass::is_instance(simulator)) {
        BorrowState::Shared hold(SgsClass::borrow(simulator));
        const SgsValue& v = SgsClass::value(simulator);
        // A restored SGS may hold no pass; its factor could be neither run nor restored.
        require_search_passes(v.search);
        simulation::SgsFactor f{v.variogram.variogram, {}};
        for (const auto& pass : v.search) f.passes.push_back(estim::require_plain_search(pass, kOwner));
        return f;
    }
    if (TurningBandsClass::is_instance(simulator)) {
        BorrowState::Shared hold(TurningBandsClass::borrow(simulator));
        const TurningBandsValue& v = TurningBandsClass::value(simulator);
        simulation::TurningBandsParams params;
        if (v.search) {
            params.n_bands = v.bands;
            params.step = v.step;
            params.search = estim::require_plain_search(*v.search, kOwner);
            params.seed = 0;
        } else {
            // Without a search of its own the run takes the simulator's default neighbourhood.
            params = turning_bands_params(v, 0);
        }
        return simulation::BandsFactor{v.variogram.variogram, std::move(params)};
    }
    raise_invalid("simulators must be SGS or TurningBands");
}

}  // namespace orvanta::py::sim
