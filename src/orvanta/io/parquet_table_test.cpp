#include "orvanta/io/parquet_table.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/test_util.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"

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
    const auto required = make_schema({Field("a", float64(), false)});
    const std::vector<bool> valid{true, false};
    const auto with_null = RecordBatch::from_columns({{"a", make_float64_array({5.0, 6.0}, &valid)}});
    EXPECT_EQ(core::testing::error_of([&] { write_parquet_batches(path, required, {with_null}); }),
              "Parquet error: column a holds nulls, the file's column does not take them");
    std::filesystem::remove(path);
}

// Row groups are encoded a wave at a time, as many as there are workers: the file must not show it.
TEST(ParquetTable, ManyRowGroupsGiveTheSameBytesOnOneAndEightWorkers) {
    std::vector<double> x(2500);
    std::vector<std::int64_t> k(2500);
    std::vector<std::string> t(2500);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = std::sin(static_cast<double>(i)) * 100.0;
        k[i] = static_cast<std::int64_t>(i * i % 977);
        t[i] = "r" + std::to_string(i % 13);
    }
    const auto batch = RecordBatch::from_columns(
        {{"x", make_float64_array(x)}, {"k", make_int64_array(k)}, {"t", make_utf8_array(t)}});
    const auto base = (std::filesystem::temp_directory_path() / ("orvanta_pt_waves_" + std::to_string(::getpid()))).string();
    std::vector<std::string> bytes;
    for (int workers : {1, 8}) {
        const auto path = base + "_" + std::to_string(workers);
        tbb::task_arena(workers).execute([&] {
            auto w = ParquetTableWriter::create(OutputFile::create(path), batch.schema(), 100);
            w.write_batch(batch);
            w.close();
        });
        std::ifstream in(path, std::ios::binary);
        bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto back = read_parquet_table(path);
        EXPECT_EQ(back.num_rows(), 2500);
        EXPECT_EQ(back.column(0)->values<double>()[2499], x[2499]);
        EXPECT_EQ(back.column(1)->values<std::int64_t>()[1234], k[1234]);
        std::filesystem::remove(path);
    }
    EXPECT_EQ(bytes[0], bytes[1]);
    EXPECT_GT(bytes[0].size(), 1000u);
}

}  // namespace
}  // namespace orvanta::io
