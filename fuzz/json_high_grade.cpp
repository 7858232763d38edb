/*
 * Gives fuzz::record the high-grade reader, which receives the mode, and serialize_high_grade,
 * called with no enclosing object added by the lambda.
 */
#include "record.hpp"
#include "orvanta/estimation/persist/search_form.hpp"

using namespace orvanta;
namespace ep = orvanta::estimation::persist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::record(
        data, size, [](const json::Value& v, json::Mode mode) { return ep::deserialize_high_grade(v, mode); },
        [](const auto& h, json::Writer& w) { ep::serialize_high_grade(h, w); });
    return 0;
}
