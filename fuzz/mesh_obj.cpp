// OBJ meshes: the input is the file's content, which the reader takes whole.
#include <cstdint>
#include <string_view>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/mesh/mesh_files.hpp"
#include "orvanta/io/text_util.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!io::valid_utf8(text)) return 0;  // the dispatch reads these formats as UTF-8 text only
    try {
        (void)io::read_obj_file(text);
    } catch (const Error&) {
    }
    return 0;
}
