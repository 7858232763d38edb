#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "orvanta/columnar/types.hpp"

namespace orvanta::columnar {

// A shared, immutable span of bytes. The owner keeps the memory alive: a vector we filled, or an
// imported foreign array whose release callback runs when the last Buffer referring to it goes away.
class Buffer {
public:
    Buffer() = default;
    Buffer(const std::uint8_t* data, std::int64_t size, std::shared_ptr<const void> owner)
        : data_(data), size_(size), owner_(std::move(owner)) {}

    // Takes ownership of the bytes without copying them.
    static Buffer from_vector(std::vector<std::uint8_t> bytes);
    template <class T>
    static Buffer from_values(std::vector<T> values) {
        auto holder = std::make_shared<std::vector<T>>(std::move(values));
        return Buffer(reinterpret_cast<const std::uint8_t*>(holder->data()),
                      static_cast<std::int64_t>(holder->size() * sizeof(T)), holder);
    }
    static Buffer copy_of(const void* data, std::int64_t size);

    const std::uint8_t* data() const noexcept { return data_; }
    std::int64_t size() const noexcept { return size_; }
    bool is_null() const noexcept { return data_ == nullptr; }
    const std::shared_ptr<const void>& owner() const noexcept { return owner_; }
    template <class T>
    const T* as() const noexcept {
        return reinterpret_cast<const T*>(data_);
    }

private:
    const std::uint8_t* data_ = nullptr;
    std::int64_t size_ = 0;
    std::shared_ptr<const void> owner_;
};

struct Array;
using ArrayPtr = std::shared_ptr<const Array>;

inline bool get_bit(const std::uint8_t* bits, std::int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
inline void set_bit(std::uint8_t* bits, std::int64_t i) { bits[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7)); }
inline void clear_bit(std::uint8_t* bits, std::int64_t i) {
    bits[i >> 3] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
}
// Number of set bits among bits [offset, offset + length).
std::int64_t count_set_bits(const std::uint8_t* bits, std::int64_t offset, std::int64_t length);

// One column in the Arrow layout. Buffers follow the format's order for the type:
//   buffers[0]  validity bitmap (may be null: no nulls), for every type but Null
//   fixed width and Boolean: buffers[1] values
//   Utf8/Binary (32-bit) and LargeUtf8/LargeBinary (64-bit): buffers[1] offsets, buffers[2] bytes
//   Utf8View/BinaryView: buffers[1] 16-byte views, buffers[2..] variadic data buffers
//   List/LargeList/Map: buffers[1] offsets, children[0] items; FixedSizeList: children[0]
//   Struct: children, one per field; Dictionary: buffers[1] indices, `dictionary` the values
// `offset` is the logical start inside every buffer of this array (not of its children), so a slice
// shares everything. Arrays are immutable once built and validated.
struct Array {
    DataType type;
    std::int64_t length = 0;
    std::int64_t offset = 0;
    std::int64_t null_count = 0;
    std::vector<Buffer> buffers;
    std::vector<ArrayPtr> children;
    ArrayPtr dictionary;

    bool has_validity() const noexcept { return !buffers.empty() && !buffers[0].is_null(); }
    bool is_valid(std::int64_t i) const noexcept {
        if (type.id == TypeId::Null) return false;
        return !has_validity() || get_bit(buffers[0].data(), offset + i);
    }
    bool is_null(std::int64_t i) const noexcept { return !is_valid(i); }

    // Typed values of fixed-width types, already shifted by `offset`.
    template <class T>
    const T* values() const noexcept {
        return buffers[1].as<T>() + offset;
    }
    bool bool_value(std::int64_t i) const noexcept { return get_bit(buffers[1].data(), offset + i); }
    // Bytes of element i of a Utf8/LargeUtf8/Utf8View/Binary/LargeBinary/BinaryView/FixedSizeBinary array.
    std::string_view bytes_value(std::int64_t i) const noexcept;
    // Start and end of list element i in the child (List, LargeList, Map, FixedSizeList).
    std::pair<std::int64_t, std::int64_t> list_range(std::int64_t i) const noexcept;
    // Dictionary index of element i (any integer index type).
    std::int64_t dictionary_index(std::int64_t i) const noexcept;
};

// Builds an array from its parts: computes the null count (from the validity bitmap) and checks the
// layout (validate_array). Throws ArrowError on an inconsistent layout.
ArrayPtr make_array(DataType type, std::int64_t length, std::vector<Buffer> buffers,
                    std::vector<ArrayPtr> children = {}, ArrayPtr dictionary = nullptr, std::int64_t offset = 0);
// An array of `length` nulls of any type (every slot null; valid for every kernel).
ArrayPtr make_null_array(const DataType& type, std::int64_t length);
// The validity of rows 0 .. length-1 as a bitmap starting at bit 0 (shared when the offset allows),
// or a null Buffer when no row is null.
Buffer validity_bitmap(const Array& array);
// A zero-copy view of rows [start, start + length).
ArrayPtr slice(const ArrayPtr& array, std::int64_t start, std::int64_t length);

// Full structural and value check of a layout that may come from outside: buffer counts and sizes,
// offsets monotone and within the data, view references inside their buffers, UTF-8 validity of text
// (for Utf8 kinds), child counts and lengths, dictionary indices in range. Throws ArrowError.
void validate_array(const Array& array);

// Deep equality of the logical values (types, lengths, validity and valid values); offsets and buffer
// identity do not matter.
bool arrays_equal(const Array& a, const Array& b);

}  // namespace orvanta::columnar
