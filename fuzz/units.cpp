// Unit and quantity texts: "g/t", "150 ft", "m^3/h". The input holds one or two texts, split at the
// first line break; the second is the target of a conversion.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvanta/base/error.hpp"
#include "orvanta/core/units.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\n');
    const std::string_view a = input.substr(0, cut);
    const std::string_view b = cut == std::string_view::npos ? a : input.substr(cut + 1);
    try {
        const core::Unit u = core::parse_unit(a);
        (void)core::unit_kind_name(u.dimension);
        if (std::isnan(u.factor)) std::abort();
    } catch (const Error&) {
    }
    try {
        (void)core::parse_quantity(a);
    } catch (const Error&) {
    }
    try {
        core::parse_length_unit(a);
    } catch (const Error&) {
    }
    try {
        if (std::isnan(core::unit_conversion(a, b))) std::abort();
    } catch (const Error&) {
    }
    return 0;
}
