/*
 * Gives fuzz::record the reader and writer of SearchRepr; the reader ignores the mode, and the
 * lambda adds no object around the serializer.
 */
#include "record.hpp"
#include "orvanta/estimation/persist/search_form.hpp"

using namespace orvanta;
namespace ep = orvanta::estimation::persist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::record(
        data, size, [](const json::Value& v, json::Mode) { return ep::read_search_json_fields(v); },
        [](const ep::SearchRepr& r, json::Writer& w) { ep::serialize_search_repr(r, w); });
    return 0;
}
