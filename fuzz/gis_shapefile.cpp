// Shapefiles: the input is the .shp content, beside a .dbf of as many empty rows as the input's
// first byte says, so that reading reaches the containers.
#include <cstdint>
#include <string>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/gis/shapefile.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const fuzz::TempFile shp("input.shp"), dbf("input.dbf");
    const std::uint8_t rows = data[0];
    std::string d(32, '\0');
    d[0] = 3;
    d[4] = static_cast<char>(rows);
    d[8] = 33;
    d[10] = 1;
    d += '\x0D';
    d += std::string(rows, ' ');
    d += '\x1A';
    dbf.write(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
    shp.write(data + 1, size - 1);
    try {
        (void)io::read_shapefile_file(shp.path(), io::default_missing_values());
    } catch (const Error&) {
    }
    return 0;
}
