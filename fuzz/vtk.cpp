// VTK XML files: the first byte picks the kind (its low three bits, modulo 5) and the point_data flag
// (bit 3); the rest is the file.
#include <cstdint>
#include <string>
#include <string_view>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/vtk/reader.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kinds[] = {"vtp", "vtu", "vti", "vtr", "vts"};
    const std::string kind = kinds[(data[0] & 7) % 5];
    const bool point_data = (data[0] & 8) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    static const io::MissingValues missing = io::default_missing_values();
    try {
        (void)io::vtk::read_vtk_bytes(bytes, "input." + kind, kind, point_data, missing, std::uint64_t{128} << 20);
    } catch (const Error&) {
    }
    return 0;
}
