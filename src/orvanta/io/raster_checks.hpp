#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "orvanta/columnar/array.hpp"
#include "orvanta/columnar/types.hpp"
#include "orvanta/io/error.hpp"

namespace orvanta::io {

// The product of sizes read from a file or a grid, or nullopt-free failure: throws FileFormatError of
// `kind` naming `what` when it overflows 64 bits.
std::uint64_t checked_product(std::initializer_list<std::uint64_t> factors, const char* what,
                              FileFormatError::Kind kind = FileFormatError::Kind::GeoTiff);
// What a raster or cube sized by its file's header may take: the memory the system reports as
// available (it has other work to keep), never more than the physical memory.
std::uint64_t raster_memory_limit();
// Refuses a buffer of `items` x `bytes_per_item` beyond raster_memory_limit().
void check_memory(std::uint64_t items, std::uint64_t bytes_per_item, const char* what, FileFormatError::Kind kind);

// Boolean, integers, floats and decimals: the columns a raster band can hold.
bool is_raster_numeric(const columnar::DataType& type);

// Shortest digits that read back to the same float32, positional.
std::string float32_positional(float v);

}  // namespace orvanta::io

namespace orvanta::io {

// The values of a large column that its reader fills in full, left uninitialised. Large ones sit in huge
// pages where the system grants them: the first touch of each ordinary page would cost a fault, which
// for an image of hundreds of megabytes is a good part of its reading time. Throws std::bad_alloc.
template <class T>
class ColumnValues {
public:
    explicit ColumnValues(std::size_t count);
    T* data() const noexcept { return static_cast<T*>(owner_.get()); }
    std::size_t size() const noexcept { return count_; }
    T& operator[](std::size_t i) const noexcept { return data()[i]; }
    // Faults the pages in on all cores, for a filling order in which every worker would first touch the
    // same pages and wait on one another.
    void fault_in() const;
    // The values as a column buffer, which takes them over.
    columnar::Buffer release() &&;

private:
    std::shared_ptr<void> owner_;
    std::size_t count_ = 0;
};
extern template class ColumnValues<float>;
extern template class ColumnValues<double>;

// A float column whose NaN values and values equal to `nodata` are null; `any_null` tells whether one is.
columnar::ArrayPtr float_column_with_nulls(std::vector<float> values, std::optional<float> nodata, bool& any_null);
columnar::ArrayPtr float_column_with_nulls(std::vector<double> values, std::optional<double> nodata, bool& any_null);
columnar::ArrayPtr float_column_with_nulls(ColumnValues<float> values, std::optional<float> nodata, bool& any_null);
columnar::ArrayPtr float_column_with_nulls(ColumnValues<double> values, std::optional<double> nodata, bool& any_null);
// How many of `count` values are NaN or equal to `nodata`.
std::size_t count_float_nulls(const float* values, std::size_t count, std::optional<float> nodata);
// The column of values its reader has found free of nulls while it filled them.
columnar::ArrayPtr float_column_without_nulls(ColumnValues<float> values);
columnar::ArrayPtr float_column_without_nulls(ColumnValues<double> values);

}  // namespace orvanta::io
