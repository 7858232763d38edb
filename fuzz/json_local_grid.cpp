/*
 * Gives fuzz::record the reader and writer of LocalGrid, where the read step also tests the
 * numbers before a grid is returned.
 */
#include <cmath>

#include "record.hpp"
#include "orvanta/core/local_grid.hpp"
#include "orvanta/json/error.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::record(
        data, size,
        [](const json::Value& v, json::Mode) {
            // `!(scale > 0.0)` is true for NaN as well as for zero and negatives, which `scale <=
            // 0.0` would not be.
            core::LocalGrid g = core::LocalGrid::read(v);
            // The same refusal as the Python front's: a grid it would not build is no record.
            if (!(g.scale > 0.0) || !std::isfinite(g.scale) || !std::isfinite(g.rotation) ||
                !std::isfinite(g.shift[0]) || !std::isfinite(g.shift[1]) || !std::isfinite(g.z_shift))
                throw json::JsonError::read("invalid parameters");
            return g;
        },
        [](const core::LocalGrid& g, json::Writer& w) {
            w.begin_object();
            g.write_members(w);
            w.end_object();
        });
    return 0;
}
