#include "record.hpp"
#include "orvanta/variogram/persist.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The Python Variogram's record: the variogram members and its two units.
    fuzz::record(
        data, size, [](const json::Value& v, json::Mode) { return variogram::read_variogram_json_fields(v); },
        [](const variogram::VariogramRepr& r, json::Writer& w) {
            variogram::serialize_variogram_repr(r.variogram, r.length_unit, r.unit, w);
        });
    // The bare variogram nested in other records, evaluated once it is read.
    fuzz::record(
        data, size,
        [](const json::Value& v, json::Mode mode) {
            variogram::Variogram g = variogram::deserialize_variogram(v, mode);
            variogram::check_variogram_numbers(g.nugget(), g.structures());
            for (const auto& s : g.structures()) variogram::check_model_parameters(s.model);
            (void)g.gamma_at_lag(1.0);
            return g;
        },
        [](const variogram::Variogram& g, json::Writer& w) { variogram::serialize_variogram(g, w); });
    return 0;
}
