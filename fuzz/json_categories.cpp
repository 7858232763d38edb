/*
 * Gives fuzz::record a reader and a writer for Categories; the reader ignores the mode, and the
 * writer puts the enclosing object around write_members.
 */
#include "record.hpp"
#include "orvanta/core/categories.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::record(
        data, size, [](const json::Value& v, json::Mode) { return core::Categories::read(v); },
        [](const core::Categories& c, json::Writer& w) {
            w.begin_object();
            c.write_members(w);
            w.end_object();
        });
    return 0;
}
