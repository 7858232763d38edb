// PLY meshes: the input is the file's content, which the reader takes whole.
#include <cstdint>
#include <string_view>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/mesh/mesh_files.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)io::read_ply_file(text);
    } catch (const Error&) {
    }
    return 0;
}
