#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/columnar/array.hpp"

namespace orvanta::columnar {

// Columns from plain vectors. `validity`, when given, must have one entry per value (false = null).
ArrayPtr make_float64_array(std::vector<double> values, const std::vector<bool>* validity = nullptr);
// NaN becomes null; the slot keeps the NaN.
ArrayPtr make_float64_array_nan_null(std::vector<double> values);
ArrayPtr make_float64_optional_array(const std::vector<std::optional<double>>& values);
ArrayPtr make_float32_array(std::vector<float> values, const std::vector<bool>* validity = nullptr);
ArrayPtr make_int64_array(std::vector<std::int64_t> values, const std::vector<bool>* validity = nullptr);
ArrayPtr make_int64_optional_array(const std::vector<std::optional<std::int64_t>>& values);
ArrayPtr make_int32_array(std::vector<std::int32_t> values, const std::vector<bool>* validity = nullptr);
ArrayPtr make_int32_optional_array(const std::vector<std::optional<std::int32_t>>& values);
ArrayPtr make_uint32_array(std::vector<std::uint32_t> values, const std::vector<bool>* validity = nullptr);
ArrayPtr make_uint64_array(std::vector<std::uint64_t> values, const std::vector<bool>* validity = nullptr);
ArrayPtr make_bool_array(const std::vector<bool>& values, const std::vector<bool>* validity = nullptr);
ArrayPtr make_bool_optional_array(const std::vector<std::optional<bool>>& values);
ArrayPtr make_utf8_array(const std::vector<std::string>& values, const std::vector<bool>* validity = nullptr);
ArrayPtr make_utf8_optional_array(const std::vector<std::optional<std::string>>& values);
// Any fixed-width type (temporal, decimal as 16-byte little-endian pairs ...) from raw values.
template <class T>
ArrayPtr make_fixed_width_array(DataType type, std::vector<T> values, const std::vector<bool>* validity = nullptr);

// A validity bitmap from flags; null Buffer when every flag is true.
Buffer make_validity(const std::vector<bool>& validity);

// Growable validity bitmap.
class BitmapBuilder {
public:
    void append(bool bit);
    void reserve(std::int64_t n) { bytes_.reserve(static_cast<std::size_t>((n + 7) / 8)); }
    std::int64_t length() const noexcept { return length_; }
    std::int64_t false_count() const noexcept { return false_count_; }
    // The bitmap, or a null Buffer when nothing is false (no validity needed).
    Buffer finish_validity();
    Buffer finish();

private:
    std::vector<std::uint8_t> bytes_;
    std::int64_t length_ = 0;
    std::int64_t false_count_ = 0;
};

// Row-by-row builders.
template <class T>
class PrimitiveBuilder {
public:
    explicit PrimitiveBuilder(DataType type) : type_(std::move(type)) {}
    void reserve(std::int64_t n) {
        values_.reserve(static_cast<std::size_t>(n));
        validity_.reserve(n);
    }
    void append(T v) {
        values_.push_back(v);
        validity_.append(true);
    }
    void append_null() {
        values_.push_back(T{});
        validity_.append(false);
    }
    void append_optional(const std::optional<T>& v) { v ? append(*v) : append_null(); }
    std::int64_t length() const noexcept { return static_cast<std::int64_t>(values_.size()); }
    ArrayPtr finish();

private:
    DataType type_;
    std::vector<T> values_;
    BitmapBuilder validity_;
};

class BooleanBuilder {
public:
    void append(bool v);
    void append_null();
    ArrayPtr finish();

private:
    BitmapBuilder values_;
    BitmapBuilder validity_;
};

// Utf8 (32-bit offsets) or LargeUtf8, Binary, LargeBinary by the type given.
class StringBuilder {
public:
    explicit StringBuilder(DataType type = utf8());
    void append(std::string_view v);
    void append_null();
    std::int64_t length() const noexcept { return static_cast<std::int64_t>(offsets_.size()) - 1; }
    ArrayPtr finish();

private:
    DataType type_;
    std::vector<std::int64_t> offsets_{0};
    std::vector<std::uint8_t> bytes_;
    BitmapBuilder validity_;
};

}  // namespace orvanta::columnar
