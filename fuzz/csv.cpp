// CSV tables: the input is the file. The first byte picks the delimiter so that the tab and
// semicolon paths are fuzzed as well as the comma.
#include <cstdint>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/csv.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char delimiters[] = {',', ';', '\t', ' '};
    const char delimiter = delimiters[data[0] % 4];
    static const fuzz::TempFile file("input.csv");
    file.write(data + 1, size - 1);
    static const io::MissingValues nodata = [] {
        auto v = io::default_missing_values();
        v.entries.push_back(-99.0);
        return v;
    }();
    try {
        (void)io::read_csv_file(file.path(), nodata, delimiter);
    } catch (const Error&) {
    }
    return 0;
}
