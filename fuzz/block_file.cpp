// Block-model files: the input is the file. It is read in chunks as the package streams a model,
// with all columns and with the first column only; the first byte sets the chunk size.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_input.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/io/block_file.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint64_t rows = data[0] % 16 + 1;
    static const fuzz::TempFile file("input.parquet");
    file.write(data + 1, size - 1);
    try {
        const auto meta = io::BlockFileMeta::read(file.path());
        std::vector<std::optional<std::vector<std::string>>> selections{std::nullopt};
        if (!meta.columns.empty()) selections.push_back(std::vector<std::string>{meta.columns.front()});
        for (const auto& columns : selections) {
            try {
                auto reader = io::BlockChunkReader::open(meta, rows, columns);
                while (reader.next_chunk()) {
                }
            } catch (const Error&) {
            }
        }
    } catch (const Error&) {
    }
    return 0;
}
