/*
 * Selects, joins, compares and sorts columnar arrays. Take, filter and zip turn their arguments
 * into a list of row positions and hand it to gather, which copies the chosen slots and calls
 * itself for child arrays. Concatenate joins arrays of one type and recurs in the same way for
 * nested types. Sorting permutes positions, ordering them through compare_valid, or through direct
 * value comparison for a single Int64 or Float64 key without nulls. In gather the position -1
 * stands for a null row; gather does no bounds check, so its callers must pass positions that are
 * in range.
 */
#include "orvanta/columnar/compute.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/error.hpp"

namespace orvanta::columnar {

namespace {

[[noreturn]] void compute_invalid(const std::string& message) {
    throw ArrowError(ArrowError::Kind::InvalidArgument, message);
}

// Reads a T through memcpy because a byte pointer into a buffer promises neither the alignment nor
// the object type that a direct dereference would need.
template <class T>
T compute_load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

Buffer gather_validity(const Array& a, std::span<const std::int64_t> idx) {
    BitmapBuilder b;
    b.reserve(static_cast<std::int64_t>(idx.size()));
    if (a.type.id == TypeId::Null) {
        for (std::size_t i = 0; i < idx.size(); ++i) b.append(false);
    } else if (a.null_count == 0) {
        // With no nulls in the source, only a -1 position can make a null row, so the per-slot
        // bitmap lookup is skipped.
        for (std::int64_t k : idx) b.append(k >= 0);
    } else {
        // The sign test must come first: is_valid must not be asked about slot -1.
        for (std::int64_t k : idx) b.append(k >= 0 && a.is_valid(k));
    }
    return b.finish_validity();
}

// The width is a template parameter so that each memcpy has a constant size. Rows with position -1
// are left untouched, so the caller must pass a zeroed output. The source pointer must already
// include the array's offset.
template <std::size_t W>
void gather_fixed(const std::uint8_t* src, std::uint8_t* out, std::span<const std::int64_t> idx) {
    for (std::size_t i = 0; i < idx.size(); ++i)
        if (idx[i] >= 0) std::memcpy(out + i * W, src + static_cast<std::size_t>(idx[i]) * W, W);
}

// Builds the new offsets and, in the same pass, lists the child positions that the chosen lists
// cover, so that the caller can gather the child. A null list becomes an empty range even if its
// source slot spans child values. For example, lists with ranges 0..2 and 2..5 taken as {1, 0}
// give offsets 0, 3, 5 and child positions 2, 3, 4, 0, 1.
template <class O>
Buffer gather_offsets(const Array& a, std::span<const std::int64_t> idx, std::vector<std::int64_t>& child_idx) {
    std::vector<O> out(idx.size() + 1);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < idx.size(); ++i) {
        if (idx[i] >= 0 && a.is_valid(idx[i])) {
            auto [s, e] = a.list_range(idx[i]);
            total += e - s;
            // Positions may repeat, so the result can be larger than the source and outgrow 32-bit
            // offsets. The check runs before the child positions are appended and before the total
            // is narrowed to O.
            if (total > static_cast<std::int64_t>(std::numeric_limits<O>::max()))
                throw ArrowError(ArrowError::Kind::Overflow, "offset overflow in " + a.type.to_string());
            for (std::int64_t k = s; k < e; ++k) child_idx.push_back(k);
        }
        out[i + 1] = static_cast<O>(total);
    }
    return Buffer::from_values(std::move(out));
}

// Works in two passes: the first sums the lengths into offsets and checks them against O, the
// second copies the bytes into a buffer allocated once at its final size.
template <class O>
ArrayPtr gather_strings(const Array& a, std::span<const std::int64_t> idx, Buffer validity) {
    std::vector<O> offsets(idx.size() + 1);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < idx.size(); ++i) {
        if (idx[i] >= 0 && a.is_valid(idx[i])) total += static_cast<std::int64_t>(a.bytes_value(idx[i]).size());
        if (total > static_cast<std::int64_t>(std::numeric_limits<O>::max()))
            throw ArrowError(ArrowError::Kind::Overflow, "offset overflow in " + a.type.to_string());
        offsets[i + 1] = static_cast<O>(total);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < idx.size(); ++i) {
        // Equal offsets mean a null row, a -1 position or an empty text. Skipping them also keeps
        // bytes_value from being called with -1.
        if (offsets[i + 1] == offsets[i]) continue;
        std::string_view s = a.bytes_value(idx[i]);
        std::memcpy(bytes.data() + offsets[i], s.data(), s.size());
    }
    return make_array(a.type, static_cast<std::int64_t>(idx.size()),
                      {std::move(validity), Buffer::from_values(std::move(offsets)), Buffer::from_vector(std::move(bytes))});
}

// Indices are logical positions in `a` (0 .. length-1) or -1 for a null row.
ArrayPtr gather(const Array& a, std::span<const std::int64_t> idx) {
    // Validity is worked out first for all types that have it; the switch then copies the values
    // according to layout. The result is a new array whose slots start at 0, so the source offset
    // has to be added wherever buffers or children are addressed directly.
    const auto n = static_cast<std::int64_t>(idx.size());
    if (a.type.id == TypeId::Null) return make_array(a.type, n, {});
    Buffer validity = gather_validity(a, idx);
    switch (a.type.id) {
        case TypeId::Boolean: {
            BitmapBuilder b;
            b.reserve(n);
            // Value bits are kept in a bitmap, so they are rebuilt bit by bit. A -1 row gets a
            // false bit, which the validity bitmap hides.
            for (std::int64_t k : idx) b.append(k >= 0 && a.bool_value(k));
            return make_array(a.type, n, {std::move(validity), b.finish()});
        }
        case TypeId::Utf8:
        case TypeId::Binary: return gather_strings<std::int32_t>(a, idx, std::move(validity));
        case TypeId::LargeUtf8:
        case TypeId::LargeBinary: return gather_strings<std::int64_t>(a, idx, std::move(validity));
        case TypeId::Utf8View:
        case TypeId::BinaryView: {
            // Each view takes 16 bytes. Starting from zeros makes a null row an empty inline view
            // that refers to no data buffer.
            std::vector<std::uint8_t> views(static_cast<std::size_t>(16 * n), 0);
            const std::uint8_t* src = a.buffers[1].data() + 16 * a.offset;
            for (std::int64_t i = 0; i < n; ++i)
                if (idx[i] >= 0 && a.is_valid(idx[i])) std::memcpy(views.data() + 16 * i, src + 16 * idx[i], 16);
            std::vector<Buffer> buffers{std::move(validity), Buffer::from_vector(std::move(views))};
            // All data buffers come along in their old order, because the copied views name them
            // by index. Text bytes are not copied, but a small selection still holds on to every
            // buffer of the source.
            buffers.insert(buffers.end(), a.buffers.begin() + 2, a.buffers.end());
            return make_array(a.type, n, std::move(buffers));
        }
        case TypeId::List:
        case TypeId::Map:
        case TypeId::LargeList: {
            // The offsets call fills child_idx as a side effect, so it must finish before the
            // child is gathered in the return statement.
            std::vector<std::int64_t> child_idx;
            Buffer offsets = a.type.id == TypeId::LargeList ? gather_offsets<std::int64_t>(a, idx, child_idx)
                                                            : gather_offsets<std::int32_t>(a, idx, child_idx);
            return make_array(a.type, n, {std::move(validity), std::move(offsets)}, {gather(*a.children[0], child_idx)});
        }
        case TypeId::FixedSizeList: {
            const std::int64_t size = a.type.fixed_size;
            // This layout has no offsets: slot k owns the child positions from (offset + k) * size
            // on. With size 3 and offset 1, position 2 gives 9, 10, 11. A -1 row must still add
            // size null children, or every later row would read the wrong ones.
            std::vector<std::int64_t> child_idx;
            child_idx.reserve(static_cast<std::size_t>(n * size));
            for (std::int64_t k : idx)
                for (std::int64_t j = 0; j < size; ++j) child_idx.push_back(k >= 0 ? (a.offset + k) * size + j : -1);
            return make_array(a.type, n, {std::move(validity)}, {gather(*a.children[0], child_idx)});
        }
        case TypeId::Struct: {
            // Struct children do not carry the parent's offset, so it is added here; -1 must stay
            // -1, or a null row would turn into a real one.
            std::vector<std::int64_t> child_idx(idx.begin(), idx.end());
            for (auto& k : child_idx)
                if (k >= 0) k += a.offset;
            std::vector<ArrayPtr> children;
            for (const auto& c : a.children) children.push_back(gather(*c, child_idx));
            return make_array(a.type, n, {std::move(validity)}, std::move(children));
        }
        case TypeId::Dictionary: {
            // Only the indices are gathered, by viewing the array as a plain integer array over
            // the same two buffers. The dictionary itself is passed on unchanged, so entries that
            // no row uses any more remain in it.
            Array indices;
            indices.type = *a.type.index_type;
            indices.length = a.length;
            indices.offset = a.offset;
            indices.null_count = a.null_count;
            indices.buffers = {a.buffers[0], a.buffers[1]};
            ArrayPtr taken = gather(indices, idx);
            return make_array(a.type, n, taken->buffers, {}, a.dictionary);
        }
        default: {
            // Covers the remaining fixed-width types. The usual widths go to the constant-size
            // copies, while others, such as the 32 bytes of Decimal256, use the general loop. The
            // zeroed output gives -1 rows defined bytes.
            const int w = byte_width(a.type);
            std::vector<std::uint8_t> out(static_cast<std::size_t>(n) * static_cast<std::size_t>(w), 0);
            const std::uint8_t* src = a.buffers[1].data() + a.offset * w;
            switch (w) {
                case 1: gather_fixed<1>(src, out.data(), idx); break;
                case 2: gather_fixed<2>(src, out.data(), idx); break;
                case 4: gather_fixed<4>(src, out.data(), idx); break;
                case 8: gather_fixed<8>(src, out.data(), idx); break;
                case 16: gather_fixed<16>(src, out.data(), idx); break;
                default:
                    for (std::int64_t i = 0; i < n; ++i)
                        if (idx[i] >= 0) std::memcpy(out.data() + i * w, src + idx[i] * w, static_cast<std::size_t>(w));
            }
            return make_array(a.type, n, {std::move(validity), Buffer::from_vector(std::move(out))});
        }
    }
}

// Turns an index array into positions for gather. A null index becomes -1 and so a null row, while
// a negative value stored in the array is rejected. That differs from the overloads that take a
// span, where the caller may write -1 directly.
std::vector<std::int64_t> indices_from_array(const Array& indices, std::int64_t len) {
    if (!is_integer(indices.type.id))
        compute_invalid("take indices must be integers, not " + indices.type.to_string());
    std::vector<std::int64_t> idx(static_cast<std::size_t>(indices.length));
    for (std::int64_t i = 0; i < indices.length; ++i) {
        if (!indices.is_valid(i)) {
            idx[i] = -1;
            continue;
        }
        // Narrow types are widened to int64 so that a single range check below serves them all.
        const std::uint8_t* p = indices.buffers[1].data() + (indices.offset + i) * byte_width(indices.type);
        std::int64_t k;
        bool too_big = false;
        switch (indices.type.id) {
            case TypeId::Int8:
                k = compute_load<std::int8_t>(p);
                break;
            case TypeId::Int16:
                k = compute_load<std::int16_t>(p);
                break;
            case TypeId::Int32:
                k = compute_load<std::int32_t>(p);
                break;
            case TypeId::Int64:
                k = compute_load<std::int64_t>(p);
                break;
            case TypeId::UInt8:
                k = compute_load<std::uint8_t>(p);
                break;
            case TypeId::UInt16:
                k = compute_load<std::uint16_t>(p);
                break;
            case TypeId::UInt32:
                k = compute_load<std::uint32_t>(p);
                break;
            // What remains is UInt64, whose upper half does not fit int64. A value above len is
            // clamped to len before the conversion, and the range check then rejects it.
            default: {
                auto u = compute_load<std::uint64_t>(p);
                too_big = u > static_cast<std::uint64_t>(len);
                k = too_big ? len : static_cast<std::int64_t>(u);
            }
        }
        if (k < 0 || k >= len || too_big)
            throw ArrowError(ArrowError::Kind::Compute, "Array index out of bounds, cannot get item at index " +
                                                            std::to_string(k) + " from " + std::to_string(len) + " entries");
        idx[i] = k;
    }
    return idx;
}

// Lists the rows whose mask value is both true and valid, in rising order. A null in the mask
// therefore drops its row just as false does. The result never contains -1, so filtering adds no
// null rows.
std::vector<std::int64_t> mask_positions(const Array& mask, std::int64_t len) {
    if (mask.type.id != TypeId::Boolean)
        compute_invalid("filter mask must be Boolean, not " + mask.type.to_string());
    if (mask.length != len)
        compute_invalid("filter mask has " + std::to_string(mask.length) + " values for " +
                        std::to_string(len) + " rows");
    std::vector<std::int64_t> idx;
    // The count may include set bits under null slots, so it is an upper bound, good enough for
    // reserving once.
    const std::int64_t count = count_set_bits(mask.buffers[1].data(), mask.offset, mask.length);
    idx.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < len; ++i)
        if (mask.bool_value(i) && mask.is_valid(i)) idx.push_back(i);
    return idx;
}

// Adds one validity bit for each slot of the array. Arrays without a bitmap must still add their
// true bits, or the bits of later arrays would land on the wrong rows.
void append_bits(BitmapBuilder& out, const Array& a) {
    if (a.type.id == TypeId::Null) {
        for (std::int64_t i = 0; i < a.length; ++i) out.append(false);
    } else if (!a.has_validity()) {
        for (std::int64_t i = 0; i < a.length; ++i) out.append(true);
    } else {
        for (std::int64_t i = 0; i < a.length; ++i) out.append(a.is_valid(i));
    }
}

template <class O>
ArrayPtr concat_strings(std::span<const ArrayPtr> arrays, std::int64_t n, Buffer validity) {
    std::vector<O> offsets;
    offsets.reserve(static_cast<std::size_t>(n + 1));
    offsets.push_back(0);
    std::vector<std::uint8_t> bytes;
    for (const auto& a : arrays) {
        // A sliced array may begin at any offset value, so its offsets are rebased. With 5 bytes
        // already written and a slice whose first offset is 3, base is 2, and the slice's offsets
        // 3 and 7 become 5 and 9.
        const O* o = a->buffers[1].as<O>() + a->offset;
        const std::int64_t base = static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(o[0]);
        for (std::int64_t i = 1; i <= a->length; ++i) {
            // The sum is formed in int64 and checked before narrowing, since inputs that each fit
            // 32-bit offsets may exceed them together.
            const std::int64_t v = static_cast<std::int64_t>(o[i]) + base;
            if (v > static_cast<std::int64_t>(std::numeric_limits<O>::max()))
                throw ArrowError(ArrowError::Kind::Overflow, "offset overflow in " + a->type.to_string());
            offsets.push_back(static_cast<O>(v));
        }
        // Only the bytes between the first and last offset of the slice are copied, which is
        // exactly the span that the rebased offsets describe.
        bytes.insert(bytes.end(), a->buffers[2].data() + o[0], a->buffers[2].data() + o[a->length]);
    }
    return make_array(arrays[0]->type, n,
                      {std::move(validity), Buffer::from_values(std::move(offsets)), Buffer::from_vector(std::move(bytes))});
}

// Rebases offsets as concat_strings does, but counts child elements instead of bytes. Each child
// is cut to the range its parent uses, so the parts joined by concatenate line up with the new
// offsets. Nested lists are handled by that call recurring into this function.
template <class O>
ArrayPtr concat_lists(std::span<const ArrayPtr> arrays, std::int64_t n, Buffer validity) {
    std::vector<O> offsets;
    offsets.reserve(static_cast<std::size_t>(n + 1));
    offsets.push_back(0);
    std::vector<ArrayPtr> parts;
    std::int64_t total = 0;
    for (const auto& a : arrays) {
        const O* o = a->buffers[1].as<O>() + a->offset;
        for (std::int64_t i = 1; i <= a->length; ++i) {
            const std::int64_t v = static_cast<std::int64_t>(o[i]) - o[0] + total;
            if (v > static_cast<std::int64_t>(std::numeric_limits<O>::max()))
                throw ArrowError(ArrowError::Kind::Overflow, "offset overflow in " + a->type.to_string());
            offsets.push_back(static_cast<O>(v));
        }
        total += o[a->length] - o[0];
        parts.push_back(slice(a->children[0], o[0], o[a->length] - o[0]));
    }
    return make_array(arrays[0]->type, n, {std::move(validity), Buffer::from_values(std::move(offsets))},
                      {concatenate(parts)});
}

// The largest position that an index type can store. UInt64 also gets the int64 limit, because
// positions are held as int64 throughout.
std::int64_t index_type_max(TypeId id) {
    switch (id) {
        case TypeId::Int8: return std::numeric_limits<std::int8_t>::max();
        case TypeId::Int16: return std::numeric_limits<std::int16_t>::max();
        case TypeId::Int32: return std::numeric_limits<std::int32_t>::max();
        case TypeId::UInt8: return std::numeric_limits<std::uint8_t>::max();
        case TypeId::UInt16: return std::numeric_limits<std::uint16_t>::max();
        case TypeId::UInt32: return std::numeric_limits<std::uint32_t>::max();
        default: return std::numeric_limits<std::int64_t>::max();
    }
}

// Signed and unsigned types of one width share a case because a value in range has the same low
// bits in both. The caller must have checked the range, since the narrowing drops high bits
// silently.
void store_index(std::uint8_t* p, TypeId id, std::int64_t v) {
    switch (id) {
        case TypeId::Int8:
        case TypeId::UInt8: *p = static_cast<std::uint8_t>(v); break;
        case TypeId::Int16:
        case TypeId::UInt16: {
            auto x = static_cast<std::uint16_t>(v);
            std::memcpy(p, &x, 2);
            break;
        }
        case TypeId::Int32:
        case TypeId::UInt32: {
            auto x = static_cast<std::uint32_t>(v);
            std::memcpy(p, &x, 4);
            break;
        }
        default: std::memcpy(p, &v, 8);
    }
}

ArrayPtr concat_dictionaries(std::span<const ArrayPtr> arrays, std::int64_t n, Buffer validity) {
    const DataType& t = arrays[0]->type;
    bool same = true;
    // Shared pointers are compared first, because that is cheap; the contents are compared only if
    // the pointers differ.
    for (const auto& a : arrays)
        same = same && (a->dictionary == arrays[0]->dictionary || arrays_equal(*a->dictionary, *arrays[0]->dictionary));
    std::vector<ArrayPtr> dicts;
    std::vector<std::int64_t> shift;
    std::int64_t total = 0;
    for (const auto& a : arrays) {
        // With unequal dictionaries, each array's indices move up by the number of entries before
        // its own. For dictionaries of 3 and 2 values the shifts are 0 and 3, so index 1 of the
        // second array becomes 4. Duplicate values across the dictionaries are kept, not merged.
        shift.push_back(same ? 0 : total);
        if (!same) dicts.push_back(a->dictionary);
        total += a->dictionary->length;
    }
    ArrayPtr dict = same ? arrays[0]->dictionary : concatenate(dicts);
    // The largest index is length - 1, so an Int8 index still allows 128 entries. This check is
    // what makes the narrowing in store_index lossless.
    if (dict->length - 1 > index_type_max(t.index_type->id))
        throw ArrowError(ArrowError::Kind::Overflow, "concatenated dictionary of " + std::to_string(dict->length) +
                                                         " values does not fit the index type " +
                                                         t.index_type->to_string());
    const int w = byte_width(*t.index_type);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n * w), 0);
    std::int64_t row = 0;
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        // Null rows keep the zero that the output started with. Their source index may hold
        // anything, so it is not read or shifted.
        const Array& a = *arrays[k];
        for (std::int64_t i = 0; i < a.length; ++i, ++row)
            if (a.is_valid(i)) store_index(out.data() + row * w, t.index_type->id, a.dictionary_index(i) + shift[k]);
    }
    return make_array(t, n, {std::move(validity), Buffer::from_vector(std::move(out))}, {}, dict);
}

// Gives every pair of doubles a definite order, which the sort needs: with plain <, NaN would
// break the strict ordering that std::stable_sort requires.
int compare_floats(double x, double y) {
    // IEEE total order through the sign-magnitude bit pattern.
    auto key = [](double v) {
        auto b = std::bit_cast<std::int64_t>(v);
        // For negative values the shift yields a mask of 63 ones, which flips all bits but the
        // sign so that larger magnitudes sort lower. -0.0 becomes -1 and +0.0 stays 0, so -0.0
        // comes first; a positive NaN ends up above infinity.
        return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
    };
    const auto a = key(x), b = key(y);
    return (a > b) - (a < b);
}

template <class T>
int three_way(T a, T b) {
    // Subtracting two comparisons gives -1, 0 or 1 without the overflow that a - b could cause.
    return (a > b) - (a < b);
}

__int128 decimal128_at(const Array& a, std::int64_t i) {
    return compute_load<__int128>(a.buffers[1].data() + (a.offset + i) * 16);
}

// The value is 256-bit two's complement with the least significant word first. Only the top word
// carries the sign and is compared as signed; the lower words are compared as unsigned, from high
// to low, until two differ.
int compare_decimal256(const std::uint8_t* x, const std::uint8_t* y) {
    const auto hx = compute_load<std::int64_t>(x + 24), hy = compute_load<std::int64_t>(y + 24);
    if (hx != hy) return three_way(hx, hy);
    for (int k = 2; k >= 0; --k) {
        const auto lx = compute_load<std::uint64_t>(x + 8 * k), ly = compute_load<std::uint64_t>(y + 8 * k);
        if (lx != ly) return three_way(lx, ly);
    }
    return 0;
}

// Both slots valid.
int compare_valid(const Array& a, std::int64_t i, const Array& b, std::int64_t j, bool nulls_first) {
    // Types such as Struct have no value buffer, so the pointers may be null here; the cases for
    // those types do not use them. The switch looks only at the type of a, so b must have the same
    // type.
    const std::uint8_t* pa = a.buffers.size() > 1 ? a.buffers[1].data() : nullptr;
    const std::uint8_t* pb = b.buffers.size() > 1 ? b.buffers[1].data() : nullptr;
    const std::int64_t ka = a.offset + i, kb = b.offset + j;
    switch (a.type.id) {
        case TypeId::Null: return 0;
        // The Booleans are compared as int, so false sorts before true.
        case TypeId::Boolean: return three_way<int>(a.bool_value(i), b.bool_value(j));
        case TypeId::Int8:
            return three_way(compute_load<std::int8_t>(pa + ka), compute_load<std::int8_t>(pb + kb));
        case TypeId::Int16:
            return three_way(compute_load<std::int16_t>(pa + 2 * ka),
                             compute_load<std::int16_t>(pb + 2 * kb));
        case TypeId::Int32:
        case TypeId::Date32:
        case TypeId::Time32:
            return three_way(compute_load<std::int32_t>(pa + 4 * ka),
                             compute_load<std::int32_t>(pb + 4 * kb));
        case TypeId::Int64:
        case TypeId::Date64:
        case TypeId::Time64:
        case TypeId::Timestamp:
        case TypeId::Duration:
            return three_way(compute_load<std::int64_t>(pa + 8 * ka),
                             compute_load<std::int64_t>(pb + 8 * kb));
        case TypeId::UInt8:
            return three_way(compute_load<std::uint8_t>(pa + ka), compute_load<std::uint8_t>(pb + kb));
        case TypeId::UInt16:
            return three_way(compute_load<std::uint16_t>(pa + 2 * ka),
                             compute_load<std::uint16_t>(pb + 2 * kb));
        case TypeId::UInt32:
            return three_way(compute_load<std::uint32_t>(pa + 4 * ka),
                             compute_load<std::uint32_t>(pb + 4 * kb));
        case TypeId::UInt64:
            return three_way(compute_load<std::uint64_t>(pa + 8 * ka),
                             compute_load<std::uint64_t>(pb + 8 * kb));
        case TypeId::Float16:
            // Every half and every float is exactly representable as a double, so widening keeps
            // the order and one comparison serves all three float types.
            return compare_floats(half_to_double(compute_load<std::uint16_t>(pa + 2 * ka)),
                                  half_to_double(compute_load<std::uint16_t>(pb + 2 * kb)));
        case TypeId::Float32:
            return compare_floats(compute_load<float>(pa + 4 * ka), compute_load<float>(pb + 4 * kb));
        case TypeId::Float64:
            return compare_floats(compute_load<double>(pa + 8 * ka), compute_load<double>(pb + 8 * kb));
        // The unscaled integers are compared directly, which orders the numbers correctly only
        // because both sides share one scale.
        case TypeId::Decimal128: return three_way(decimal128_at(a, i), decimal128_at(b, j));
        case TypeId::Decimal256: return compare_decimal256(pa + 32 * ka, pb + 32 * kb);
        case TypeId::Utf8:
        case TypeId::LargeUtf8:
        case TypeId::Utf8View:
        case TypeId::Binary:
        case TypeId::LargeBinary:
        case TypeId::BinaryView:
        case TypeId::FixedSizeBinary: {
            // string_view compares bytes as unsigned, which for UTF-8 is also code point order.
            // The result may have any magnitude, so it is reduced to -1, 0 or 1.
            const int c = a.bytes_value(i).compare(b.bytes_value(j));
            return (c > 0) - (c < 0);
        }
        case TypeId::List:
        case TypeId::LargeList:
        case TypeId::FixedSizeList:
        case TypeId::Map: {
            // Lists compare element by element and the first difference decides. If one runs out
            // first, the shorter sorts lower: [1, 2] comes before [1, 2, 0]. Null elements are
            // placed by nulls_first inside compare_elements.
            auto [sa, ea] = a.list_range(i);
            auto [sb, eb] = b.list_range(j);
            for (std::int64_t k = 0; sa + k < ea && sb + k < eb; ++k) {
                const int c = compare_elements(*a.children[0], sa + k, *b.children[0], sb + k, nulls_first);
                if (c) return c;
            }
            return three_way(ea - sa, eb - sb);
        }
        case TypeId::Struct:
            // Fields are compared in declaration order. The children are addressed with the
            // parent's offset included, hence ka and kb and not i and j.
            for (std::size_t c = 0; c < a.children.size(); ++c) {
                const int r = compare_elements(*a.children[c], ka, *b.children[c], kb, nulls_first);
                if (r) return r;
            }
            return 0;
        case TypeId::Dictionary:
            // Compares the decoded values, not the indices, so arrays with different dictionaries
            // compare properly and the order of dictionary entries does not matter.
            return compare_elements(*a.dictionary, a.dictionary_index(i), *b.dictionary, b.dictionary_index(j),
                                    nulls_first);
    }
    return 0;
}

}  // namespace

double half_to_double(std::uint16_t h) {
    // A half has 1 sign bit, 5 exponent bits and 10 fraction bits. Exponent 0 marks zero and
    // subnormals in units of 2^-24, and 31 marks infinity or NaN. Otherwise 0x400 restores the
    // implicit leading bit: 0x3C00 gives 1024 * 2^(15 - 25) = 1.
    const int sign = h >> 15, exp = (h >> 10) & 0x1F, frac = h & 0x3FF;
    double v;
    if (exp == 0)
        v = std::ldexp(static_cast<double>(frac), -24);
    else if (exp == 31)
        v = frac ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else
        v = std::ldexp(static_cast<double>(frac | 0x400), exp - 25);
    // Negating at the end, not multiplying an integer, keeps the sign of zero, so 0x8000 becomes
    // -0.0.
    return sign ? -v : v;
}

std::uint16_t double_to_half(double v) {
    // signbit is used because a comparison with zero would miss -0.0.
    const std::uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    if (std::isnan(v)) return sign | 0x7E00;
    double a = std::fabs(v);
    // The largest finite half is 65504 and the next step would be 65536. Their midpoint, 65520,
    // ties to the even side, which is infinity.
    if (a >= 65520.0) return sign | 0x7C00;  // rounds to infinity
    if (a < std::ldexp(1.0, -14)) {
        // Subnormal: units of 2^-24, nearest even.
        const double q = std::nearbyint(std::ldexp(a, 24));
        // If rounding reaches 1024, the bits 0x0400 are already the encoding of the smallest
        // normal half, 2^-14, so the carry needs no special case.
        return sign | static_cast<std::uint16_t>(q);
    }
    int e;
    double m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    double q = std::nearbyint(std::ldexp(m, 11));  // 11 significant bits
    // Rounding can carry into a twelfth bit. A value just under 2 reaches 2048, which becomes 1024
    // with the exponent one higher, and so exactly 2.0.
    if (q == 2048.0) {
        q = 1024.0;
        ++e;
    }
    // frexp puts m in [0.5, 1), while the format counts from 1, hence e - 1, plus the bias of 15.
    // For 1.5, m is 0.75 and e is 1, so q is 1536, the exponent field 15 and the fraction 512:
    // 0x3E00.
    const int exp = e - 1 + 15;
    if (exp >= 31) return sign | 0x7C00;
    return sign | static_cast<std::uint16_t>((exp << 10) | (static_cast<int>(q) - 1024));
}

// Reads one slot as a double without looking at validity, so the caller must check for null first.
// Integers beyond 2^53 and long decimals are rounded to the nearest value a double can hold.
double numeric_value(const Array& a, std::int64_t i) {
    const std::uint8_t* p = a.buffers[1].data();
    const std::int64_t k = a.offset + i;
    switch (a.type.id) {
        case TypeId::Boolean: return a.bool_value(i) ? 1.0 : 0.0;
        case TypeId::Int8:
            return compute_load<std::int8_t>(p + k);
        case TypeId::Int16:
            return compute_load<std::int16_t>(p + 2 * k);
        case TypeId::Int32:
            return compute_load<std::int32_t>(p + 4 * k);
        case TypeId::Int64:
            return static_cast<double>(compute_load<std::int64_t>(p + 8 * k));
        case TypeId::UInt8:
            return compute_load<std::uint8_t>(p + k);
        case TypeId::UInt16:
            return compute_load<std::uint16_t>(p + 2 * k);
        case TypeId::UInt32:
            return compute_load<std::uint32_t>(p + 4 * k);
        case TypeId::UInt64:
            return static_cast<double>(compute_load<std::uint64_t>(p + 8 * k));
        case TypeId::Float16:
            return half_to_double(compute_load<std::uint16_t>(p + 2 * k));
        case TypeId::Float32:
            return compute_load<float>(p + 4 * k);
        case TypeId::Float64:
            return compute_load<double>(p + 8 * k);
        case TypeId::Decimal128:
            // Dividing by a power of ten handles both signs of the scale: 12345 at scale 2 gives
            // 123.45, and -7 at scale -2 divides by 0.01 and gives -700.
            return static_cast<double>(static_cast<long double>(decimal128_at(a, i)) /
                                       std::pow(10.0L, static_cast<long double>(a.type.scale)));
        case TypeId::Decimal256: {
            std::uint64_t w[4];
            std::memcpy(w, p + 32 * k, 32);
            const bool neg = w[3] >> 63;
            // Converts a negative value to its magnitude by inverting all words and adding one.
            // The carry moves on only while a word wraps to 0. For -1, all words invert to 0, the
            // lowest becomes 1 and the carry stops there.
            if (neg) {
                unsigned carry = 1;
                for (auto& x : w) {
                    x = ~x + carry;
                    carry = carry && x == 0;
                }
            }
            long double v = 0;
            // Builds the value from the highest word down, shifting by 2^64 each time. This is
            // done on the magnitude so that all four words can be read as unsigned.
            for (int q = 3; q >= 0; --q) v = v * 18446744073709551616.0L + static_cast<long double>(w[q]);
            v /= std::pow(10.0L, static_cast<long double>(a.type.scale));
            return static_cast<double>(neg ? -v : v);
        }
        default:
            throw ArrowError(ArrowError::Kind::InvalidArgument, a.type.to_string() + " values are not numbers");
    }
}

ArrayPtr take(const Array& values, const Array& indices) { return gather(values, indices_from_array(indices, values.length)); }

ArrayPtr take(const Array& values, std::span<const std::int64_t> indices) {
    // The positions go to gather unchanged, so they are checked here; -1 is let through as the
    // request for a null row.
    for (std::int64_t k : indices)
        if (k < -1 || k >= values.length)
            throw ArrowError(ArrowError::Kind::Compute, "Array index out of bounds, cannot get item at index " +
                                                            std::to_string(k) + " from " +
                                                            std::to_string(values.length) + " entries");
    return gather(values, indices);
}

RecordBatch take(const RecordBatch& batch, std::span<const std::int64_t> indices) {
    // Checked once against the row count, so the gather for each column needs no check and a batch
    // without columns still rejects a bad index.
    for (std::int64_t k : indices)
        if (k < -1 || k >= batch.num_rows())
            throw ArrowError(ArrowError::Kind::Compute, "Array index out of bounds, cannot get item at index " +
                                                            std::to_string(k) + " from " +
                                                            std::to_string(batch.num_rows()) + " entries");
    std::vector<ArrayPtr> cols;
    for (const auto& c : batch.columns()) cols.push_back(gather(*c, indices));
    SchemaPtr schema = batch.schema();
    // A null index makes a null row in every column, so a field that promised no nulls no longer can.
    const bool null_rows = std::find(indices.begin(), indices.end(), -1) != indices.end();
    const auto strict = [](const Field& f) { return !f.nullable; };
    // The schema is rebuilt only if some field forbids nulls; otherwise the original schema object
    // is reused. Field order and schema metadata are kept.
    if (null_rows && std::any_of(schema->fields.begin(), schema->fields.end(), strict)) {
        std::vector<Field> fields = schema->fields;
        for (Field& f : fields) f.nullable = true;
        schema = make_schema(std::move(fields), schema->metadata);
    }
    // The row count is passed explicitly, since a batch without columns has nothing to derive it
    // from.
    return RecordBatch::make(std::move(schema), std::move(cols), static_cast<std::int64_t>(indices.size()));
}

RecordBatch take(const RecordBatch& batch, const Array& indices) {
    auto idx = indices_from_array(indices, batch.num_rows());
    return take(batch, std::span<const std::int64_t>(idx));
}

ArrayPtr filter(const Array& values, const Array& mask) { return gather(values, mask_positions(mask, values.length)); }

RecordBatch filter(const RecordBatch& batch, const Array& mask) {
    // The positions are worked out once and reused for every column, which keeps the rows aligned.
    // As no -1 can occur, the schema stays valid as it is, non-nullable fields included.
    auto idx = mask_positions(mask, batch.num_rows());
    std::vector<ArrayPtr> cols;
    for (const auto& c : batch.columns()) cols.push_back(gather(*c, idx));
    return RecordBatch::make(batch.schema(), std::move(cols), static_cast<std::int64_t>(idx.size()));
}

// Every array must have exactly the type of the first one; nothing is converted. At least one
// array is needed, because the result type is taken from it.
ArrayPtr concatenate(std::span<const ArrayPtr> arrays) {
    if (arrays.empty()) compute_invalid("concat requires input of at least one array");
    const DataType& t = arrays[0]->type;
    std::int64_t n = 0;
    bool nulls = false;
    for (const auto& a : arrays) {
        if (!(a->type == t))
            compute_invalid("It is not possible to concatenate arrays of different data types.");
        n += a->length;
        nulls = nulls || a->null_count > 0;
    }
    // A single array is returned as it is, after the checks, so the result may share the input's
    // storage and still have a nonzero offset.
    if (arrays.size() == 1) return arrays[0];
    if (t.id == TypeId::Null) return make_array(t, n, {});
    // The buffer stays empty when no input has nulls, which saves building a bitmap of nothing but
    // ones.
    Buffer validity;
    if (nulls) {
        BitmapBuilder b;
        b.reserve(n);
        for (const auto& a : arrays) append_bits(b, *a);
        validity = b.finish_validity();
    }
    switch (t.id) {
        case TypeId::Boolean: {
            BitmapBuilder b;
            b.reserve(n);
            for (const auto& a : arrays)
                for (std::int64_t i = 0; i < a->length; ++i) b.append(a->bool_value(i));
            return make_array(t, n, {std::move(validity), b.finish()});
        }
        case TypeId::Utf8:
        case TypeId::Binary: return concat_strings<std::int32_t>(arrays, n, std::move(validity));
        case TypeId::LargeUtf8:
        case TypeId::LargeBinary: return concat_strings<std::int64_t>(arrays, n, std::move(validity));
        case TypeId::Utf8View:
        case TypeId::BinaryView: {
            std::vector<std::uint8_t> views(static_cast<std::size_t>(16 * n));
            // Slot 0 is validity, slot 1 is filled with the views at the end, and the data buffers
            // of all inputs follow in order.
            std::vector<Buffer> buffers{std::move(validity), Buffer()};
            std::int64_t row = 0;
            for (const auto& a : arrays) {
                // The number of data buffers collected so far, taken before this array adds its
                // own. If the first array brought 2 buffers, index 0 in the second array becomes
                // 2.
                const auto base = static_cast<std::int32_t>(buffers.size() - 2);
                buffers.insert(buffers.end(), a->buffers.begin() + 2, a->buffers.end());
                if (a->length)
                    std::memcpy(views.data() + 16 * row, a->buffers[1].data() + 16 * a->offset,
                                static_cast<std::size_t>(16 * a->length));
                for (std::int64_t i = 0; i < a->length; ++i) {
                    std::uint8_t* v = views.data() + 16 * (row + i);
                    // Null slots may hold anything; only valid views refer to a data buffer.
                    if (a->is_valid(i) && compute_load<std::int32_t>(v) > 12) {
                        const std::int32_t b = compute_load<std::int32_t>(v + 8) + base;
                        std::memcpy(v + 8, &b, 4);
                    }
                }
                row += a->length;
            }
            buffers[1] = Buffer::from_vector(std::move(views));
            return make_array(t, n, std::move(buffers));
        }
        case TypeId::List:
        case TypeId::Map: return concat_lists<std::int32_t>(arrays, n, std::move(validity));
        case TypeId::LargeList: return concat_lists<std::int64_t>(arrays, n, std::move(validity));
        case TypeId::FixedSizeList: {
            std::vector<ArrayPtr> parts;
            // The child is cut to the elements of the parent's slice, with offset and length
            // multiplied by the list size, so that the joined child starts at slot 0 of the
            // result.
            for (const auto& a : arrays)
                parts.push_back(slice(a->children[0], a->offset * t.fixed_size, a->length * t.fixed_size));
            return make_array(t, n, {std::move(validity)}, {concatenate(parts)});
        }
        case TypeId::Struct: {
            std::vector<ArrayPtr> children;
            for (std::size_t c = 0; c < t.children.size(); ++c) {
                std::vector<ArrayPtr> parts;
                // A struct's offset applies to its children, so each is cut to the parent's rows;
                // without this a sliced struct would bring in rows outside its slice.
                for (const auto& a : arrays) parts.push_back(slice(a->children[c], a->offset, a->length));
                children.push_back(concatenate(parts));
            }
            return make_array(t, n, {std::move(validity)}, std::move(children));
        }
        case TypeId::Dictionary: return concat_dictionaries(arrays, n, std::move(validity));
        default: {
            const int w = byte_width(t);
            std::vector<std::uint8_t> out(static_cast<std::size_t>(n * w));
            std::int64_t row = 0;
            for (const auto& a : arrays) {
                if (a->length)
                    std::memcpy(out.data() + row * w, a->buffers[1].data() + a->offset * w,
                                static_cast<std::size_t>(a->length * w));
                row += a->length;
            }
            return make_array(t, n, {std::move(validity), Buffer::from_vector(std::move(out))});
        }
    }
}

// Joins batches column by column. Only the fields must match; the schema metadata of the batches
// is not compared, and the result carries the schema passed in. With no batches the result has
// zero rows and an empty column for each field.
RecordBatch concatenate(const SchemaPtr& schema, std::span<const RecordBatch> batches) {
    std::int64_t rows = 0;
    for (const auto& b : batches) {
        if (b.schema()->fields != schema->fields)
            compute_invalid("It is not possible to concatenate record batches with different schemas.");
        rows += b.num_rows();
    }
    std::vector<ArrayPtr> cols;
    for (std::size_t c = 0; c < schema->fields.size(); ++c) {
        std::vector<ArrayPtr> parts;
        for (const auto& b : batches) parts.push_back(b.column(c));
        cols.push_back(parts.empty() ? make_null_array(schema->fields[c].type, 0) : concatenate(parts));
    }
    // An empty list of columns of a non-nullable field holds no null either.
    return RecordBatch::make(schema, std::move(cols), rows);
}

// Picks from truthy where the mask is true and from falsy where it is false or null. A side of
// length 1 is repeated for every row. Nulls in the chosen slot carry over to the result.
ArrayPtr zip(const Array& mask, const Array& truthy, const Array& falsy) {
    if (mask.type.id != TypeId::Boolean)
        compute_invalid("zip mask must be Boolean, not " + mask.type.to_string());
    if (!(truthy.type == falsy.type))
        compute_invalid("arguments need to have the same data type, got " + truthy.type.to_string() +
                        " and " + falsy.type.to_string());
    const std::int64_t n = mask.length;
    auto check = [&](const Array& side) {
        if (side.length != n && side.length != 1)
            compute_invalid("all arrays should have the same length: mask has " + std::to_string(n) +
                            ", a choice has " + std::to_string(side.length));
    };
    check(truthy);
    check(falsy);
    // concatenate works on shared pointers, so each side is put into one by copying its Array
    // object.
    auto t = std::make_shared<Array>(truthy);
    auto f = std::make_shared<Array>(falsy);
    const std::vector<ArrayPtr> both{t, f};
    ArrayPtr combined = concatenate(both);
    std::vector<std::int64_t> idx(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const bool pick_true = mask.is_valid(i) && mask.bool_value(i);
        // In the combined array the truthy slots come first and the falsy ones start at
        // truthy.length. With a single truthy value and three falsy ones, row 2 maps to 0 when
        // true and to 1 + 2 = 3 when false.
        idx[i] = pick_true ? (truthy.length == 1 ? 0 : i) : truthy.length + (falsy.length == 1 ? 0 : i);
    }
    return gather(*combined, idx);
}

// The cast runs in safe mode, so values that do not convert to Float64 come out as null. An
// unsupported type still throws.
ArrayPtr multiply(const Array& values, double factor) {
    ArrayPtr f = cast(std::make_shared<Array>(values), float64());
    std::vector<double> out(static_cast<std::size_t>(f->length));
    const double* v = f->values<double>();
    // Null slots are multiplied too, which is harmless because the validity passed on from f hides
    // them, and it keeps the loop free of branches.
    for (std::int64_t i = 0; i < f->length; ++i) out[i] = v[i] * factor;
    return make_array(float64(), f->length, {validity_bitmap(*f), Buffer::from_values(std::move(out))});
}

// Settles nulls before any value is read: two nulls are equal, and a single null goes to the side
// that nulls_first asks for. Only two valid slots reach compare_valid, which calls back here for
// list elements, struct fields and dictionary entries.
int compare_elements(const Array& a, std::int64_t i, const Array& b, std::int64_t j, bool nulls_first) {
    const bool va = a.is_valid(i), vb = b.is_valid(j);
    if (!va || !vb) {
        if (va == vb) return 0;
        return (!va) == nulls_first ? -1 : 1;
    }
    return compare_valid(a, i, b, j, nulls_first);
}

// Returns the row positions in sorted order and leaves the columns alone; the result can be passed
// to take. The first key decides, and later keys only break ties. Rows equal in all keys keep
// their original order because the sort is stable.
std::vector<std::int64_t> lexsort_indices(std::span<const SortKey> keys) {
    if (keys.empty()) compute_invalid("sort needs at least one column");
    const std::int64_t n = keys[0].values->length;
    for (const auto& k : keys)
        if (k.values->length != n) compute_invalid("sort columns must have the same length");
    std::vector<std::int64_t> idx(static_cast<std::size_t>(n));
    std::iota(idx.begin(), idx.end(), 0);
    // Plain numbers without nulls sort on extracted keys: the common case of large tables.
    if (keys.size() == 1 && keys[0].values->null_count == 0 &&
        (keys[0].values->type.id == TypeId::Float64 || keys[0].values->type.id == TypeId::Int64)) {
        const Array& a = *keys[0].values;
        const bool desc = keys[0].options.descending;
        if (a.type.id == TypeId::Int64) {
            const std::int64_t* v = a.values<std::int64_t>();
            // Descending swaps the operands instead of negating the result. Negating < would give
            // >=, which holds for equal values and so breaks the strict ordering that the sort
            // requires.
            std::stable_sort(idx.begin(), idx.end(),
                             [&](std::int64_t x, std::int64_t y) { return desc ? v[y] < v[x] : v[x] < v[y]; });
        } else {
            // Floats go through compare_floats here too, so this path puts NaN and -0.0 in the
            // same places as the general one.
            const double* v = a.values<double>();
            std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t x, std::int64_t y) {
                const int c = compare_floats(v[x], v[y]);
                return desc ? c > 0 : c < 0;
            });
        }
        return idx;
    }
    std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t x, std::int64_t y) {
        for (const auto& k : keys) {
            const Array& a = *k.values;
            const bool vx = a.is_valid(x), vy = a.is_valid(y);
            int c;
            if (!vx || !vy) {
                // Null placement is decided before the descending flip, so nulls_first means the
                // same place in either direction.
                c = vx == vy ? 0 : ((!vx) == k.options.nulls_first ? -1 : 1);
            } else {
                c = compare_valid(a, x, a, y, k.options.nulls_first);
                if (k.options.descending) c = -c;
            }
            if (c) return c < 0;
        }
        return false;
    });
    return idx;
}

// Wraps the one column as a single key so that both entry points share the same ordering rules,
// fast path included. The key lives until the call returns, which is as long as the span needs it.
std::vector<std::int64_t> sort_indices(const Array& values, SortOptions options) {
    const SortKey key{std::make_shared<Array>(values), options};
    return lexsort_indices(std::span<const SortKey>(&key, 1));
}

}  // namespace orvanta::columnar
