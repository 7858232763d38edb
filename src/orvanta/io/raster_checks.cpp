/*
 * Refuses raster sizes that overflow or exceed the memory at hand, and turns decoded float pixels
 * into columns whose NaN and nodata values are null. A reader checks its sizes, fills a vector or
 * a ColumnValues and hands it over by value. The scan then reads the pixels where they lie and
 * builds a separate validity bitmap, block by block in parallel, so the pixels are not rewritten
 * and a null keeps its original bits. A column in which no null is found carries no bitmap.
 */
#include "orvanta/io/raster_checks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/memory.hpp"
#include "orvanta/core/work_limit.hpp"

namespace orvanta::io {

// An empty list gives 1. A factor of 0 gives 0, unless the factors before it have already
// overflowed.
std::uint64_t checked_product(std::initializer_list<std::uint64_t> factors, const char* what,
                              FileFormatError::Kind kind) {
    std::uint64_t p = 1;
    for (std::uint64_t f : factors)
        if (__builtin_mul_overflow(p, f, &p))
            throw FileFormatError::of_kind(kind, std::string(what) + " is too large to hold in memory");
    return p;
}

// Where the system gives no figure for available memory, the physical memory alone is the limit.
std::uint64_t raster_memory_limit() {
    const std::uint64_t physical = core::physical_memory_bytes();
    const auto available = core::available_memory_bytes();
    return available ? std::min(physical, *available) : physical;
}

// Overflow is tested first, since a wrapped product could look small enough to pass. A size equal
// to the limit is accepted. Nothing is reserved: the limit is read anew at each call.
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

// The shortest float32 digits are read back as a double, so that the double printer repeats them:
// 0.1f gives "0.1", where widening it directly would give 0.10000000149011612. Infinities and NaN
// skip the detour.
std::string float32_positional(float v) {
    if (!std::isfinite(v)) return plain_number(static_cast<double>(v));
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    // Takes a zero straight from the input, so that -0 keeps its sign.
    if (v == 0) d = static_cast<double>(v);
    return plain_number(d);
}
}  // namespace orvanta::io

namespace orvanta::io {
namespace {

// Nulls among values [begin, end) of a block whose `begin` is a multiple of 8: their validity bits are
// stored (whole bytes assigned, the last partial one or-ed into its zeroed byte) and counted.
template <bool kNodata, class T>
std::size_t mark_nulls(const T* values, std::size_t begin, std::size_t end, T no, std::uint8_t* bits) {
    std::size_t nulls = 0;
    std::size_t i = begin;
#if defined(__SSE2__)
    // Eight values make one validity byte: NaN (unordered with itself) or equal to nodata is null. The
    // lanes of a null are all ones, so subtracting them counts the nulls lane by lane.
    if constexpr (std::is_same_v<T, float>) {
        const __m128 nov = _mm_set1_ps(no);
        __m128i counts = _mm_setzero_si128();
        for (; i + 8 <= end; i += 8) {
            const __m128 a = _mm_loadu_ps(values + i), b = _mm_loadu_ps(values + i + 4);
            __m128 na = _mm_cmpunord_ps(a, a), nb = _mm_cmpunord_ps(b, b);
            // Without nodata, `no` is only a filler 0; comparing with it would turn real zero
            // pixels into nulls.
            if constexpr (kNodata) {
                na = _mm_or_ps(na, _mm_cmpeq_ps(a, nov));
                nb = _mm_or_ps(nb, _mm_cmpeq_ps(b, nov));
            }
            // The masks have a 1 for a null and validity has a 1 for a value, hence the inversion.
            // With values 1 and 6 null, na gives 0x2 and nb gives 0x4, shifted to 0x40; together
            // 0x42, stored as 0xBD.
            bits[i >> 3] = static_cast<std::uint8_t>(~(_mm_movemask_ps(na) | (_mm_movemask_ps(nb) << 4)));
            counts = _mm_sub_epi32(counts, _mm_add_epi32(_mm_castps_si128(na), _mm_castps_si128(nb)));
        }
        // The 32-bit lanes cannot overflow here: each group of eight adds at most 2 to a lane, so
        // a block of 65536 values adds at most 16384.
        alignas(16) std::uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), counts);
        nulls += std::size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    } else {
        const __m128d nov = _mm_set1_pd(no);
        __m128i counts = _mm_setzero_si128();
        for (; i + 8 <= end; i += 8) {
            unsigned null_bits = 0;
            for (unsigned k = 0; k < 4; ++k) {
                const __m128d a = _mm_loadu_pd(values + i + 2 * k);
                __m128d na = _mm_cmpunord_pd(a, a);
                if constexpr (kNodata) na = _mm_or_pd(na, _mm_cmpeq_pd(a, nov));
                // Two doubles fit a register, so step k supplies bits 2k and 2k + 1 of the byte.
                null_bits |= static_cast<unsigned>(_mm_movemask_pd(na)) << (2 * k);
                counts = _mm_sub_epi64(counts, _mm_castpd_si128(na));
            }
            bits[i >> 3] = static_cast<std::uint8_t>(~null_bits);
        }
        alignas(16) std::uint64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), counts);
        nulls += static_cast<std::size_t>(lanes[0] + lanes[1]);
    }
#else
    for (; i + 8 <= end; i += 8) {
        unsigned byte = 0, valid = 0;
        for (unsigned k = 0; k < 8; ++k) {
            const T v = values[i + k];
            // The complement of 0 or 1 also sets the high bits, so only bit 0 of ok has a meaning;
            // it is masked out below.
            const unsigned ok = static_cast<unsigned>(v == v) & ~static_cast<unsigned>(kNodata && v == no);
            byte |= (ok & 1u) << k;
            valid += ok & 1u;
        }
        bits[i >> 3] = static_cast<std::uint8_t>(byte);
        nulls += 8 - valid;
    }
#endif
    // At most seven values are left, and only in the last block, because the others are a multiple
    // of 8 long. The or needs the byte to start at zero.
    for (; i < end; ++i) {
        const T v = values[i];
        const bool ok = v == v && !(kNodata && v == no);
        bits[i >> 3] |= static_cast<std::uint8_t>(ok) << (i & 7);
        nulls += !ok;
    }
    return nulls;
}

// `values` must point into the storage that `data` holds, which keeps the pixels alive during the
// scan; `data` is moved into the array only afterwards.
template <class T>
columnar::ArrayPtr column_with_nulls(const T* values, std::size_t n, columnar::Buffer data, std::optional<T> nodata,
                                     bool& any_null, columnar::DataType type) {
    // Zeroed for the tail loop of mark_nulls; bits past the last value stay 0.
    std::vector<std::uint8_t> bits((n + 7) / 8, 0);
    // Blocks of whole validity bytes, so that no two tasks share one.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    const std::size_t nulls = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, blocks), std::size_t{0},
        [&](const tbb::blocked_range<std::size_t>& r, std::size_t count) {
            for (std::size_t b = r.begin(); b != r.end(); ++b) {
                // For n = 65549 there are two blocks, [0, 65536) and [65536, 65549); the second
                // fills one whole byte and five bits of the next.
                const std::size_t begin = b * kBlock, end = std::min(n, (b + 1) * kBlock);
                count += nodata ? mark_nulls<true>(values, begin, end, *nodata, bits.data())
                                : mark_nulls<false>(values, begin, end, T(0), bits.data());
            }
            return count;
        },
        std::plus<>());
    any_null = nulls != 0;
    const auto length = static_cast<std::int64_t>(n);
    columnar::Buffer validity = any_null ? columnar::Buffer::from_vector(std::move(bits)) : columnar::Buffer();
    return columnar::make_array(std::move(type), length, {validity, std::move(data)});
}

}  // namespace

template <class T>
ColumnValues<T>::ColumnValues(std::size_t count) : count_(count) {
    // Tested before the multiplication, which could wrap and allocate far too little: with a
    // 64-bit size_t, 2^61 doubles would come to 0 bytes.
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    // Large blocks in huge pages, left unset: the reader writes every value.
    owner_ = columnar::allocate_column_memory(count * sizeof(T));
}

// Must run before the values are filled, since it writes a zero byte at the start of every
// 4096-byte step. The volatile pointer keeps the compiler from dropping these writes. Each task
// covers 2 MiB, so 5 MiB make three tasks, the last one half as long.
template <class T>
void ColumnValues<T>::fault_in() const {
    constexpr std::size_t kPage = 4096, kChunk = std::size_t{2} << 20;
    auto* bytes = static_cast<volatile char*>(owner_.get());
    const std::size_t size = count_ * sizeof(T);
    tbb::parallel_for(std::size_t{0}, (size + kChunk - 1) / kChunk, [&](std::size_t k) {
        for (std::size_t at = k * kChunk; at < std::min(size, (k + 1) * kChunk); at += kPage) bytes[at] = 0;
    });
}

// The pointer and byte count are read before count_ is cleared and the owner is passed on.
// Afterwards size() is 0, so callers must take data() and size() first.
template <class T>
columnar::Buffer ColumnValues<T>::release() && {
    const auto* p = static_cast<const std::uint8_t*>(owner_.get());
    const auto bytes = static_cast<std::int64_t>(count_ * sizeof(T));
    count_ = 0;
    return columnar::Buffer(p, bytes, std::move(owner_));
}

template class ColumnValues<float>;
template class ColumnValues<double>;

// The pointer and length are taken before the move, which leaves the vector without its values.
columnar::ArrayPtr float_column_with_nulls(std::vector<float> values, std::optional<float> nodata, bool& any_null) {
    const float* p = values.data();
    const std::size_t n = values.size();
    return column_with_nulls(p, n, columnar::Buffer::from_values(std::move(values)), nodata, any_null,
                             columnar::float32());
}
columnar::ArrayPtr float_column_with_nulls(std::vector<double> values, std::optional<double> nodata, bool& any_null) {
    const double* p = values.data();
    const std::size_t n = values.size();
    return column_with_nulls(p, n, columnar::Buffer::from_values(std::move(values)), nodata, any_null,
                             columnar::float64());
}
columnar::ArrayPtr float_column_with_nulls(ColumnValues<float> values, std::optional<float> nodata, bool& any_null) {
    const float* p = values.data();
    const std::size_t n = values.size();
    return column_with_nulls(p, n, std::move(values).release(), nodata, any_null, columnar::float32());
}
columnar::ArrayPtr float_column_with_nulls(ColumnValues<double> values, std::optional<double> nodata, bool& any_null) {
    const double* p = values.data();
    const std::size_t n = values.size();
    return column_with_nulls(p, n, std::move(values).release(), nodata, any_null, columnar::float64());
}
std::size_t count_float_nulls(const float* values, std::size_t count, std::optional<float> nodata) {
    const bool has_nodata = nodata.has_value();
    const float no = nodata.value_or(0.0f);
    std::size_t nulls = 0, i = 0;
#if defined(__SSE2__)
    const __m128 nov = _mm_set1_ps(no);
    // All ones or all zeros, so the nodata comparison is switched on or off without a branch in
    // the loop. Switched off, the filler 0 in `no` cannot count zero pixels as nulls.
    const __m128 use_nodata = _mm_castsi128_ps(_mm_set1_epi32(has_nodata ? -1 : 0));
    __m128i counts = _mm_setzero_si128();
    for (; i + 4 <= count; i += 4) {
        const __m128 v = _mm_loadu_ps(values + i);
        const __m128 null = _mm_or_ps(_mm_cmpunord_ps(v, v), _mm_and_ps(use_nodata, _mm_cmpeq_ps(v, nov)));
        counts = _mm_sub_epi32(counts, _mm_castps_si128(null));
    }
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), counts);
    nulls = std::size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
#endif
    // Takes the last one to three values after the vector loop, or all of them where SSE2 is not
    // available.
    for (; i < count; ++i) nulls += values[i] != values[i] || (has_nodata && values[i] == no);
    return nulls;
}

// Nothing is scanned here: a NaN or nodata value that the caller overlooked stays in the column as
// a valid value.
columnar::ArrayPtr float_column_without_nulls(ColumnValues<float> values) {
    // Read before release(), which sets the size to 0.
    const auto n = static_cast<std::int64_t>(values.size());
    return columnar::make_array(columnar::float32(), n, {columnar::Buffer(), std::move(values).release()});
}
columnar::ArrayPtr float_column_without_nulls(ColumnValues<double> values) {
    const auto n = static_cast<std::int64_t>(values.size());
    return columnar::make_array(columnar::float64(), n, {columnar::Buffer(), std::move(values).release()});
}

}  // namespace orvanta::io
