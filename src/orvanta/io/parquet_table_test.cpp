#include "orvanta/io/parquet_table.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/test_util.hpp"
#include "orvanta/io/error.hpp"

namespace orvanta::io {
namespace {

using namespace orvanta::columnar;

TEST(ParquetTable, BatchesOfOneSchemaAndARefusedMismatch) {
    const auto path = (std::filesystem::temp_directory_path() / ("orvanta_pt_" + std::to_string(::getpid()))).string();
    const auto first = RecordBatch::from_columns({{"a", make_float64_array({1.0, 2.0})}});
    const auto second = RecordBatch::from_columns({{"a", make_float64_array({3.0})}});
    write_parquet_batches(path, first.schema(), {first, second});
    const auto back = read_parquet_table(path);
    EXPECT_EQ(back.num_rows(), 3);
    EXPECT_EQ(back.column(0)->values<double>()[2], 3.0);

    const auto ints = RecordBatch::from_columns({{"a", make_int64_array({4})}});
    EXPECT_EQ(core::testing::error_of([&] { write_parquet_batches(path, first.schema(), {first, ints}); }),
              "Parquet error: column a has type Int64, the file holds Float64");
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvanta::io
