/*
 * Turns plain values into immutable arrays, either from whole vectors or row by row. Values and
 * validity are gathered side by side, and each array is finished by make_array, which counts the
 * nulls and checks the layout. A null row still takes a value slot or an offset entry, so a row
 * has the same index in every buffer. When no flag is false the validity bitmap is dropped in
 * favour of a null Buffer. A successful finish empties a builder, which can then be filled again.
 */
#include "orvanta/columnar/builder.hpp"

#include <cmath>
#include <limits>

#include "orvanta/columnar/error.hpp"

namespace orvanta::columnar {

namespace {

// A null pointer means "no nulls" and passes. Otherwise the sizes must match exactly, or flags and
// values would belong to different rows.
void check_validity_length(std::size_t values, const std::vector<bool>* validity) {
    if (validity && validity->size() != values)
        throw ArrowError(ArrowError::Kind::InvalidArgument,
                         "validity has " + std::to_string(validity->size()) + " entries for " + std::to_string(values) +
                             " values");
}

// Does not check that T fits the type. make_fixed_width_array tests the width first, and the other
// callers pair type and T by hand.
template <class T>
ArrayPtr fixed(DataType type, std::vector<T> values, const std::vector<bool>* validity) {
    check_validity_length(values.size(), validity);
    // The count is taken before the vector is moved into its buffer.
    const auto n = static_cast<std::int64_t>(values.size());
    Buffer v = validity ? make_validity(*validity) : Buffer();
    return make_array(std::move(type), n, {v, Buffer::from_values(std::move(values))});
}

// Null slots keep a value-initialised T, so {1, nullopt, 3} becomes the values 1, 0, 3 with
// validity bits 0 and 2 set.
template <class T>
ArrayPtr from_optional(DataType type, const std::vector<std::optional<T>>& values) {
    std::vector<T> v(values.size());
    std::vector<bool> valid(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        valid[i] = values[i].has_value();
        if (valid[i]) v[i] = *values[i];
    }
    return fixed(std::move(type), std::move(v), &valid);
}

}  // namespace

// Row i lands in bit i, lowest bit first: {true, false, true} gives the single byte 5. An empty
// vector has no false flag and gives a null Buffer.
Buffer make_validity(const std::vector<bool>& validity) {
    BitmapBuilder b;
    b.reserve(static_cast<std::int64_t>(validity.size()));
    for (bool x : validity) b.append(x);
    return b.finish_validity();
}

void BitmapBuilder::append(bool bit) {
    // Every eighth bit opens a new zero byte. With length_ at 8, a second byte is added and the
    // next bit becomes its lowest. Unused high bits stay zero.
    if ((length_ & 7) == 0) bytes_.push_back(0);
    if (bit)
        bytes_.back() |= static_cast<std::uint8_t>(1u << (length_ & 7));
    else
        ++false_count_;
    ++length_;
}

Buffer BitmapBuilder::finish_validity() {
    // The bytes are not needed when all bits are set, but the builder is still reset, or the next
    // bitmap would start at the old length.
    if (false_count_ == 0) {
        *this = BitmapBuilder();
        return Buffer();
    }
    return finish();
}

Buffer BitmapBuilder::finish() {
    // Moving the bytes out leaves length_ and false_count_ at their old values, so the whole
    // builder is replaced before returning.
    Buffer b = Buffer::from_vector(std::move(bytes_));
    *this = BitmapBuilder();
    return b;
}

template <class T>
ArrayPtr make_fixed_width_array(DataType type, std::vector<T> values, const std::vector<bool>* validity) {
    // Only the width is compared, so std::int64_t values fit any 8-byte type, such as a timestamp,
    // and the caller answers for their meaning.
    if (byte_width(type) != static_cast<int>(sizeof(T)))
        throw ArrowError(ArrowError::Kind::InvalidArgument,
                         "values of " + std::to_string(sizeof(T)) + " bytes do not fit type " + type.to_string());
    return fixed(std::move(type), std::move(values), validity);
}
// The template body is visible only here, so other source files can use just the element types
// listed below. A new one needs its own line.
template ArrayPtr make_fixed_width_array<std::int8_t>(DataType, std::vector<std::int8_t>, const std::vector<bool>*);
template ArrayPtr make_fixed_width_array<std::int16_t>(DataType, std::vector<std::int16_t>, const std::vector<bool>*);
template ArrayPtr make_fixed_width_array<std::int32_t>(DataType, std::vector<std::int32_t>, const std::vector<bool>*);
template ArrayPtr make_fixed_width_array<std::int64_t>(DataType, std::vector<std::int64_t>, const std::vector<bool>*);
template ArrayPtr make_fixed_width_array<std::uint8_t>(DataType, std::vector<std::uint8_t>, const std::vector<bool>*);
template ArrayPtr make_fixed_width_array<std::uint16_t>(DataType, std::vector<std::uint16_t>, const std::vector<bool>*);
template ArrayPtr make_fixed_width_array<std::uint32_t>(DataType, std::vector<std::uint32_t>, const std::vector<bool>*);
template ArrayPtr make_fixed_width_array<std::uint64_t>(DataType, std::vector<std::uint64_t>, const std::vector<bool>*);
template ArrayPtr make_fixed_width_array<float>(DataType, std::vector<float>, const std::vector<bool>*);
template ArrayPtr make_fixed_width_array<double>(DataType, std::vector<double>, const std::vector<bool>*);

ArrayPtr make_float64_array(std::vector<double> values, const std::vector<bool>* validity) {
    return fixed(float64(), std::move(values), validity);
}
ArrayPtr make_float64_array_nan_null(std::vector<double> values) {
    BitmapBuilder b;
    b.reserve(static_cast<std::int64_t>(values.size()));
    // Only NaN clears the bit; infinities are ordinary values.
    for (double v : values) b.append(!std::isnan(v));
    const auto n = static_cast<std::int64_t>(values.size());
    return make_array(float64(), n, {b.finish_validity(), Buffer::from_values(std::move(values))});
}
// Unlike the NaN variant, a null slot holds 0.0 here, because from_optional fills it.
ArrayPtr make_float64_optional_array(const std::vector<std::optional<double>>& values) { return from_optional(float64(), values); }
ArrayPtr make_float32_array(std::vector<float> values, const std::vector<bool>* validity) {
    return fixed(float32(), std::move(values), validity);
}
ArrayPtr make_int64_array(std::vector<std::int64_t> values, const std::vector<bool>* validity) {
    return fixed(int64(), std::move(values), validity);
}
ArrayPtr make_int64_optional_array(const std::vector<std::optional<std::int64_t>>& values) { return from_optional(int64(), values); }
ArrayPtr make_int32_array(std::vector<std::int32_t> values, const std::vector<bool>* validity) {
    return fixed(int32(), std::move(values), validity);
}
ArrayPtr make_int32_optional_array(const std::vector<std::optional<std::int32_t>>& values) { return from_optional(int32(), values); }
ArrayPtr make_uint32_array(std::vector<std::uint32_t> values, const std::vector<bool>* validity) {
    return fixed(uint32(), std::move(values), validity);
}
ArrayPtr make_uint64_array(std::vector<std::uint64_t> values, const std::vector<bool>* validity) {
    return fixed(uint64(), std::move(values), validity);
}

ArrayPtr make_bool_array(const std::vector<bool>& values, const std::vector<bool>* validity) {
    check_validity_length(values.size(), validity);
    BitmapBuilder b;
    b.reserve(static_cast<std::int64_t>(values.size()));
    for (bool x : values) b.append(x);
    Buffer v = validity ? make_validity(*validity) : Buffer();
    // The values use finish() and not finish_validity(): a column of only true must keep its
    // bitmap, while a validity bitmap of only true may go.
    return make_array(boolean(), static_cast<std::int64_t>(values.size()), {v, b.finish()});
}
ArrayPtr make_bool_optional_array(const std::vector<std::optional<bool>>& values) {
    BooleanBuilder b;
    for (const auto& v : values) v ? b.append(*v) : b.append_null();
    return b.finish();
}

ArrayPtr make_utf8_array(const std::vector<std::string>& values, const std::vector<bool>* validity) {
    check_validity_length(values.size(), validity);
    StringBuilder b;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Text under a false flag is ignored and adds no bytes to the column.
        if (validity && !(*validity)[i])
            b.append_null();
        else
            b.append(values[i]);
    }
    return b.finish();
}
ArrayPtr make_utf8_optional_array(const std::vector<std::optional<std::string>>& values) {
    StringBuilder b;
    for (const auto& v : values) v ? b.append(*v) : b.append_null();
    return b.finish();
}

template <class T>
ArrayPtr PrimitiveBuilder<T>::finish() {
    // Read the length first: it comes from values_, which is moved away two lines below.
    const std::int64_t n = length();
    Buffer v = validity_.finish_validity();
    ArrayPtr a = make_array(type_, n, {v, Buffer::from_values(std::move(values_))});
    // A moved-from vector has no specified content. Clearing it brings length() back to 0 for the
    // next round, while type_ is kept.
    values_.clear();
    return a;
}
template class PrimitiveBuilder<std::int8_t>;
template class PrimitiveBuilder<std::int16_t>;
template class PrimitiveBuilder<std::int32_t>;
template class PrimitiveBuilder<std::int64_t>;
template class PrimitiveBuilder<std::uint8_t>;
template class PrimitiveBuilder<std::uint16_t>;
template class PrimitiveBuilder<std::uint32_t>;
template class PrimitiveBuilder<std::uint64_t>;
template class PrimitiveBuilder<float>;
template class PrimitiveBuilder<double>;

void BooleanBuilder::append(bool v) {
    values_.append(v);
    validity_.append(true);
}
void BooleanBuilder::append_null() {
    // The false is a placeholder. Without it later values would sit one bit before their validity.
    values_.append(false);
    validity_.append(false);
}
ArrayPtr BooleanBuilder::finish() {
    const std::int64_t n = values_.length();
    Buffer v = validity_.finish_validity();
    return make_array(boolean(), n, {v, values_.finish()});
}

// Accepts only types laid out as offsets plus bytes; finish() writes just that layout, so view
// types are refused at once.
StringBuilder::StringBuilder(DataType type) : type_(std::move(type)) {
    if (type_.id != TypeId::Utf8 && type_.id != TypeId::LargeUtf8 && type_.id != TypeId::Binary &&
        type_.id != TypeId::LargeBinary)
        throw ArrowError(ArrowError::Kind::InvalidArgument, "a string builder cannot build " + type_.to_string());
}
void StringBuilder::append(std::string_view v) {
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    // Each entry is the end of its row and the start of the next. "ab", null, "c" gives the
    // offsets 0, 2, 2, 3.
    offsets_.push_back(static_cast<std::int64_t>(bytes_.size()));
    validity_.append(true);
}
void StringBuilder::append_null() {
    // Repeating the last end gives the null row zero bytes.
    offsets_.push_back(static_cast<std::int64_t>(bytes_.size()));
    validity_.append(false);
}
ArrayPtr StringBuilder::finish() {
    const std::int64_t n = length();
    Buffer offsets;
    if (type_.id == TypeId::Utf8 || type_.id == TypeId::Binary) {
        // Offsets never decrease, so testing the last one covers them all. The test comes before
        // anything is moved, so after this exception the builder still has its rows.
        if (offsets_.back() > std::numeric_limits<std::int32_t>::max())
            throw ArrowError(ArrowError::Kind::Overflow,
                             "text data of " + std::to_string(offsets_.back()) + " bytes exceeds 32-bit offsets");
        offsets = Buffer::from_values(std::vector<std::int32_t>(offsets_.begin(), offsets_.end()));
    } else {
        // Offsets are gathered as 64-bit numbers, so the large types can take over the vector
        // without converting it.
        offsets = Buffer::from_values(std::move(offsets_));
    }
    Buffer v = validity_.finish_validity();
    ArrayPtr a = make_array(type_, n, {v, offsets, Buffer::from_vector(std::move(bytes_))});
    // The leading 0 must come back, since length() is the number of offsets minus one and the
    // first row starts there.
    offsets_.assign(1, 0);
    bytes_.clear();
    return a;
}

}  // namespace orvanta::columnar
