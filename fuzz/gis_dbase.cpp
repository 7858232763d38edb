// dBASE attribute tables: the input is the .dbf content, read as UTF-8 and in a multi-byte code page.
#include <cstdint>
#include <string_view>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/gis/dbase.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const char* code_page : {"", "CP932"}) {
        try {
            (void)io::read_dbase_table(std::string_view(reinterpret_cast<const char*>(data), size),
                                       io::default_missing_values(), code_page);
        } catch (const Error&) {
        }
    }
    return 0;
}
