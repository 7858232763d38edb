// SEG-Y volumes: the input is the file. The first byte picks where the trace headers hold the line
// numbers and coordinates, and whether a no-data value is given.
#include <cstdint>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/segy.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    io::SegyReadOptions options;
    if (data[0] & 1) {
        options.inline_byte = 9;
        options.crossline_byte = 21;
        options.x_byte = 73;
        options.y_byte = 77;
    }
    if (data[0] & 2) options.nodata = 0.0;
    static const fuzz::TempFile file("input.sgy");
    file.write(data + 1, size - 1);
    try {
        (void)io::read_segy_file(file.path(), options);
    } catch (const Error&) {
    }
    return 0;
}
