/*
 * Gives fuzz::record the reader and writer of EstimatorParams, with a conversion to the engine's
 * method as part of the read.
 */
#include "record.hpp"
#include "orvanta/estimation/persist/method_form.hpp"

using namespace orvanta;
namespace ep = orvanta::estimation::persist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::record(
        data, size,
        [](const json::Value& v, json::Mode mode) {
            ep::EstimatorParams p = ep::deserialize_estimator(v, mode);
            // A stored method must also become an engine method, or be refused.
            (void)ep::to_engine_method(p.method);
            // The parameters go back as they were read; the converted method is dropped, so
            // writing starts from the stored form.
            return p;
        },
        [](const ep::EstimatorParams& p, json::Writer& w) {
            w.begin_object();
            ep::serialize_estimator_fields(p, w);
            w.end_object();
        });
    return 0;
}
