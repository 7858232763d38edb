/*
 * Gives fuzz::record the coregionalization reader, which receives the mode, and a serializer that
 * is called with no enclosing object added here.
 */
#include "record.hpp"
#include "orvanta/variogram/persist.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::record(
        data, size, [](const json::Value& v, json::Mode mode) { return variogram::deserialize_coregionalization(v, mode); },
        [](const variogram::Coregionalization& c, json::Writer& w) { variogram::serialize_coregionalization(c, w); });
    return 0;
}
