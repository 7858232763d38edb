#include "orvanta/io/raster_checks.hpp"

#include <charconv>
#include <cmath>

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

void check_memory(std::uint64_t items, std::uint64_t bytes_per_item, const char* what, FileFormatError::Kind kind) {
    std::uint64_t bytes;
    if (__builtin_mul_overflow(items, bytes_per_item, &bytes) || bytes > core::physical_memory_bytes())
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
