#include "orvanta/io/raster_checks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/work_limit.hpp"

namespace orvanta::io {

std::uint64_t checked_product(std::initializer_list<std::uint64_t> factors, const char* what,
                              FileFormatError::Kind kind) {
    std::uint64_t p = 1;
    for (std::uint64_t f : factors)
        if (__builtin_mul_overflow(p, f, &p))
            throw FileFormatError::of_kind(kind, std::string(what) + " is too large to hold in memory");
    return p;
}

std::uint64_t raster_memory_limit() {
    const std::uint64_t physical = core::physical_memory_bytes();
    const auto available = core::available_memory_bytes();
    return available ? std::min(physical, *available) : physical;
}

void check_memory(std::uint64_t items, std::uint64_t bytes_per_item, const char* what, FileFormatError::Kind kind) {
    std::uint64_t bytes;
    if (__builtin_mul_overflow(items, bytes_per_item, &bytes) || bytes > raster_memory_limit())
        throw FileFormatError::of_kind(kind, std::string(what) + " is too large to hold in memory");
}

bool is_raster_numeric(const columnar::DataType& t) {
    using columnar::TypeId;
    switch (t.id) {
        case TypeId::Boolean: case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
        case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
        case TypeId::Float16: case TypeId::Float32: case TypeId::Float64:
        case TypeId::Decimal128: case TypeId::Decimal256: return true;
        default: return false;
    }
}

std::string float32_positional(float v) {
    if (!std::isfinite(v)) return plain_number(static_cast<double>(v));
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    if (v == 0) d = static_cast<double>(v);
    return plain_number(d);
}

}  // namespace orvanta::io

namespace orvanta::io {
namespace {

template <class T>
columnar::ArrayPtr column_with_nulls(std::vector<T> values, std::optional<T> nodata, bool& any_null,
                                     columnar::DataType type) {
    const std::size_t n = values.size();
    std::vector<std::uint8_t> bits((n + 7) / 8, 0);
    // Blocks of whole validity bytes, so that no two tasks share one.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    const std::size_t nulls = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, blocks), std::size_t{0},
        [&](const tbb::blocked_range<std::size_t>& r, std::size_t count) {
            const bool has_nodata = nodata.has_value();
            const T no = has_nodata ? *nodata : T(0);
            for (std::size_t b = r.begin(); b != r.end(); ++b) {
                const std::size_t end = std::min(n, (b + 1) * kBlock);
                std::size_t i = b * kBlock;
                // Eight values make one validity byte; the tests are combined without branches.
                for (; i + 8 <= end; i += 8) {
                    unsigned byte = 0, valid = 0;
                    for (unsigned k = 0; k < 8; ++k) {
                        const T v = values[i + k];
                        const unsigned ok = static_cast<unsigned>(v == v) & ~static_cast<unsigned>(has_nodata & (v == no));
                        byte |= (ok & 1u) << k;
                        valid += ok & 1u;
                    }
                    bits[i >> 3] = static_cast<std::uint8_t>(byte);
                    count += 8 - valid;
                }
                for (; i < end; ++i) {
                    const T v = values[i];
                    const bool ok = v == v && !(has_nodata && v == no);
                    bits[i >> 3] |= static_cast<std::uint8_t>(ok) << (i & 7);
                    count += !ok;
                }
            }
            return count;
        },
        std::plus<>());
    any_null = nulls != 0;
    const auto length = static_cast<std::int64_t>(n);
    columnar::Buffer validity = any_null ? columnar::Buffer::from_vector(std::move(bits)) : columnar::Buffer();
    return columnar::make_array(std::move(type), length, {validity, columnar::Buffer::from_values(std::move(values))});
}

}  // namespace

columnar::ArrayPtr float_column_with_nulls(std::vector<float> values, std::optional<float> nodata, bool& any_null) {
    return column_with_nulls(std::move(values), nodata, any_null, columnar::float32());
}
columnar::ArrayPtr float_column_with_nulls(std::vector<double> values, std::optional<double> nodata, bool& any_null) {
    return column_with_nulls(std::move(values), nodata, any_null, columnar::float64());
}

}  // namespace orvanta::io
