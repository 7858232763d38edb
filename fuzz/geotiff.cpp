// GeoTIFF rasters: the input is the file, read once with the file's own no-data value and once with
// a given one.
#include <cstdint>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/geotiff.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::TempFile file("input.tif");
    file.write(data, size);
    for (std::optional<double> nodata : {std::optional<double>{}, std::optional<double>{-9999.0}}) {
        try {
            (void)io::read_geotiff_file(file.path(), nodata);
        } catch (const Error&) {
            break;
        }
    }
    return 0;
}
