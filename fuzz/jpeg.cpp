// JPEG rasters with their world file and optional .aux.xml side file. The input is laid out as
// [world length: 1 byte][aux length: 2 bytes, little-endian; 0 for none][world text][aux text][JPEG].
#include <cstdint>
#include <string_view>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/jpeg.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t world_size = data[0];
    const std::size_t aux_size = data[1] | (std::size_t{data[2]} << 8);
    std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const auto world = fuzz::take(rest, world_size);
    const auto aux = fuzz::take(rest, aux_size);
    static const fuzz::TempFile image("input.jpg"), world_file("input.jgw"), aux_file("input.jpg.aux.xml");
    image.write(rest);
    world_file.write(world);
    if (aux_size)
        aux_file.write(aux);
    else
        std::remove(aux_file.path().c_str());
    try {
        (void)io::read_jpeg_file(image.path());
    } catch (const Error&) {
    }
    return 0;
}
