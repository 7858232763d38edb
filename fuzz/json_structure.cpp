/*
 * Gives fuzz::record the reader and writer of a variogram Structure. The model's parameters are
 * checked within the read step, before the structure is handed back for writing.
 */
#include "record.hpp"
#include "orvanta/variogram/persist.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::record(
        data, size,
        [](const json::Value& v, json::Mode mode) {
            variogram::Structure s = variogram::deserialize_structure(v, mode);
            variogram::check_model_parameters(s.model);
            return s;
        },
        [](const variogram::Structure& s, json::Writer& w) { variogram::serialize_structure(s, w); });
    return 0;
}
