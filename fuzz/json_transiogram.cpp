/*
 * Checks that a transiogram read from arbitrary JSON writes out and reads back to identical text.
 */
#include "record.hpp"
#include "orvanta/variogram/persist.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // `mode` is passed on because record() reads each input as Direct, then Buffered.
    fuzz::record(
        data, size, [](const json::Value& v, json::Mode mode) { return variogram::deserialize_transiogram(v, mode); },
        [](const variogram::Transiogram& t, json::Writer& w) { variogram::serialize_transiogram(t, w); });
    return 0;
}
