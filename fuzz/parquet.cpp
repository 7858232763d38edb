// Parquet files: the input is the file, read whole as the package reads a table (with the kinds
// its metadata entry names), then again in small batches of every column without threads.
#include <cstdint>
#include <numeric>
#include <vector>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/parquet/reader.hpp"
#include "orvanta/io/parquet_contents.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::TempFile file("input.parquet");
    file.write(data, size);
    try {
        (void)io::read_parquet_file(file.path());
    } catch (const Error&) {
    }
    try {
        auto reader = io::parquet::FileReader::open(file.path());
        std::vector<std::size_t> columns(reader->schema()->fields.size());
        std::iota(columns.begin(), columns.end(), std::size_t{0});
        io::parquet::BatchReader batches(reader, columns, 3, false);
        while (batches.next()) {
        }
    } catch (const Error&) {
    }
    return 0;
}
