// dBASE attribute tables: the input is the .dbf content.
#include <cstdint>
#include <string_view>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/gis/dbase.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)io::read_dbase_table(std::string_view(reinterpret_cast<const char*>(data), size),
                                   io::default_missing_values());
    } catch (const Error&) {
    }
    return 0;
}
