// GeoPackage geometry blobs: the input is one blob.
#include <cstdint>
#include <string_view>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/gis/geopackage.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A blob that the decoder refuses with Error ends the run normally; an exception of another
    // type is not caught here.
    try {
        (void)io::decode_geopackage_geometry(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const Error&) {
    }
    return 0;
}
