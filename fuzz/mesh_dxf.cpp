// DXF drawings, ASCII or binary: the input is the file's content.
#include <cstdint>
#include <string_view>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/dxf/dxf.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)io::read_dxf_file(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const Error&) {
    }
    return 0;
}
