// GSLIB tables: the input is the file.
#include <cstdint>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/gslib.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::TempFile file("input.dat");
    file.write(data, size);
    // Built on the first call and kept for later ones: the default missing values plus the number
    // -99.0, so the list is not put together again for each input.
    static const io::MissingValues nodata = [] {
        auto v = io::default_missing_values();
        v.entries.push_back(-99.0);
        return v;
    }();
    try {
        (void)io::read_gslib_file(file.path(), nodata);
    } catch (const Error&) {
    }
    return 0;
}
