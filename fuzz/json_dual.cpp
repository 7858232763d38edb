/*
 * Gives fuzz::record the reader and writer of DualParams. The mode goes on to the reader, and the
 * writer opens and closes the object around serialize_dual_fields.
 */
#include "record.hpp"
#include "orvanta/estimation/persist/method_form.hpp"

using namespace orvanta;
namespace ep = orvanta::estimation::persist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::record(
        data, size, [](const json::Value& v, json::Mode mode) { return ep::deserialize_dual(v, mode); },
        [](const ep::DualParams& p, json::Writer& w) {
            w.begin_object();
            ep::serialize_dual_fields(p, w);
            w.end_object();
        });
    return 0;
}
