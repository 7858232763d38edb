/*
 * Builds, checks, slices and compares columnar arrays whose values lie in raw buffers. make_array
 * fills the struct, runs validate_array over sizes, offsets, text and children, and only then
 * counts nulls. The element readers do no bounds checks of their own and lean on that validation.
 * Positions are logical: readers add the array's offset before touching a buffer, so slice can
 * make a window by changing offset, length and null count alone. Failed checks throw ArrowError
 * with kind InvalidArgument.
 */
#include "orvanta/columnar/array.hpp"

#include <bit>
#include <limits>

#include "orvanta/columnar/error.hpp"

namespace orvanta::columnar {

namespace {

[[noreturn]] void invalid(const std::string& message) {
    throw ArrowError(ArrowError::Kind::InvalidArgument, message);
}

// offset + length elements of `width` bytes, refusing overflow.
std::int64_t needed_bytes(std::int64_t elements, std::int64_t width) {
    // Dividing the limit instead of multiplying first keeps the test itself from overflowing.
    if (elements < 0 || (width > 0 && elements > std::numeric_limits<std::int64_t>::max() / width))
        invalid("buffer size overflows");
    return elements * width;
}

// Rounds up without adding 7 first, which could overflow near the limit: 9 bits give 1 + 1 = 2
// bytes, 16 bits give 2 + 0 = 2.
std::int64_t bitmap_bytes(std::int64_t bits) { return bits / 8 + (bits % 8 != 0); }

// Counts include slot 0, the validity bitmap, which must exist as a slot even when the array has
// no bitmap. Types whose values live only in children have just that one. Lists fall to the
// default, with bitmap and offsets. For view types 2 is a minimum, since validate_array lets data
// buffers follow.
std::size_t expected_buffer_count(const DataType& t) {
    switch (t.id) {
        case TypeId::Null: return 0;
        case TypeId::Utf8:
        case TypeId::LargeUtf8:
        case TypeId::Binary:
        case TypeId::LargeBinary: return 3;
        case TypeId::FixedSizeList:
        case TypeId::Struct: return 1;
        default: return 2;
    }
}

bool all_ascii(const std::uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, s + i, 32);
        // A byte is ASCII when its top bit is clear, so OR-ing four words and masking those bits
        // tests 32 bytes with one branch. For n = 70 two such blocks run and the last six bytes go
        // through the loop below.
        if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) return false;
    }
    std::uint8_t acc = 0;
    for (; i < n; ++i) acc |= s[i];
    return (acc & 0x80) == 0;
}

bool valid_utf8(const std::uint8_t* s, std::size_t n) {
    if (all_ascii(s, n)) return true;
    std::size_t i = 0;
    while (i < n) {
        // Skip ASCII eight bytes at a time: text columns are mostly ASCII.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The lead byte's high bits give the sequence length and its low bits start the code
        // point; each continuation byte adds six more. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        // A continuation byte in lead position matches none of the masks and is refused.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Has to precede the continuation loop, which would read past n on a truncated character.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses code points written longer than needed, surrogates and values above the Unicode
        // limit. C0 80 decodes to 0 in two bytes and fails the first test. Lead bytes F5 to F7
        // pass the four-byte mask above and are stopped here by the upper limit.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

template <class O>
void validate_offsets(const Array& a, std::int64_t target_size, const char* target) {
    const Buffer& ob = a.buffers[1];
    // A window of n elements needs n + 1 offsets, even for n = 0, plus those skipped by the
    // array's offset. Offset 2 and length 3 with 32-bit offsets need 6 * 4 = 24 bytes.
    if (ob.size() < needed_bytes(a.offset + a.length + 1, sizeof(O)))
        invalid(a.type.to_string() + " offsets buffer is too small: " + std::to_string(ob.size()) + " bytes for " +
                std::to_string(a.offset + a.length + 1) + " offsets");
    const O* o = ob.as<O>() + a.offset;
    if (o[0] < 0) invalid(a.type.to_string() + " offsets must not be negative");
    // With a non-negative first offset and no decrease, the last offset is the largest, so one
    // comparison with target_size bounds them all.
    for (std::int64_t i = 0; i < a.length; ++i)
        if (o[i + 1] < o[i]) invalid(a.type.to_string() + " offsets are not monotonically increasing at " + std::to_string(i));
    if (static_cast<std::int64_t>(o[a.length]) > target_size)
        invalid(a.type.to_string() + " offset " + std::to_string(static_cast<std::int64_t>(o[a.length])) +
                " is out of bounds of the " + target + " (" + std::to_string(target_size) + ")");
}

template <class O>
void validate_utf8_range(const Array& a) {
    // Must run after validate_offsets, which has bounded the range by the data buffer. Null slots
    // are not exempt: their bytes belong to the checked range too.
    const O* o = a.buffers[1].as<O>() + a.offset;
    const std::uint8_t* data = a.buffers[2].data();
    std::int64_t begin = o[0], end = o[a.length];
    if (end == begin) return;
    // Pure ASCII has no multi-byte characters for an offset to split.
    if (all_ascii(data + begin, static_cast<std::size_t>(end - begin))) return;
    // Character boundaries must fall on the offsets too; checking the whole range then every start byte
    // covers both.
    if (!valid_utf8(data + begin, static_cast<std::size_t>(end - begin))) invalid("invalid UTF-8 sequence in Utf8 array");
    // An empty element is passed over because its offset may equal the end of the data, where
    // there is no byte to read. A cut character is still caught at the next non-empty element:
    // offsets 0, 1, 1, 2 over C3 A9 fail at the third element, whose first byte is A9.
    for (std::int64_t i = 0; i < a.length; ++i) {
        if (o[i + 1] > o[i] && (data[o[i]] & 0xC0) == 0x80) invalid("Utf8 offset " + std::to_string(i) + " splits a character");
    }
}

void check_child_type(const Array& a, std::size_t i) {
    const DataType& expected = a.type.children.at(i)->type;
    if (!(a.children[i]->type == expected))
        invalid("child " + std::to_string(i) + " of " + a.type.to_string() + " has type " +
                a.children[i]->type.to_string() + ", expected " + expected.to_string());
}

}  // namespace

Buffer Buffer::from_vector(std::vector<std::uint8_t> bytes) { return from_values(std::move(bytes)); }

Buffer Buffer::copy_of(const void* data, std::int64_t size) {
    // Storage in 64-bit words gives the copy a start aligned for typed reads of up to 64 bits. The
    // size rounds up to whole words, 9 bytes taking 2, and the spare bytes stay zero.
    std::vector<std::uint64_t> words(static_cast<std::size_t>((size + 7) / 8));
    if (size > 0) std::memcpy(words.data(), data, static_cast<std::size_t>(size));
    // The holder is also passed as the Buffer's owner, so the words outlive this call.
    auto holder = std::make_shared<std::vector<std::uint64_t>>(std::move(words));
    return Buffer(reinterpret_cast<const std::uint8_t*>(holder->data()), size, holder);
}

std::int64_t count_set_bits(const std::uint8_t* bits, std::int64_t offset, std::int64_t length) {
    std::int64_t count = 0;
    // Counts single bits up to a byte boundary, then 64-bit words, then the rest singly. Offset 5
    // and length 80 take bits 5 to 7, one word for 8 to 71 and 13 bits from 72 to 84. Loading a
    // word only while 64 bits remain keeps the read inside the range.
    std::int64_t i = offset, end = offset + length;
    while (i < end && (i & 7)) count += get_bit(bits, i++);
    while (i + 64 <= end) {
        std::uint64_t w;
        std::memcpy(&w, bits + (i >> 3), 8);
        count += std::popcount(w);
        i += 64;
    }
    while (i < end) count += get_bit(bits, i++);
    return count;
}

// The result points into the array's buffers and copies nothing, so it must not outlive them. Test
// validity first: validate_array skips null view slots, whose length and buffer index may hold
// anything.
std::string_view Array::bytes_value(std::int64_t i) const noexcept {
    const std::int64_t k = offset + i;
    switch (type.id) {
        case TypeId::Utf8:
        case TypeId::Binary: {
            const std::int32_t* o = buffers[1].as<std::int32_t>();
            return {reinterpret_cast<const char*>(buffers[2].data()) + o[k], static_cast<std::size_t>(o[k + 1] - o[k])};
        }
        case TypeId::LargeUtf8:
        case TypeId::LargeBinary: {
            const std::int64_t* o = buffers[1].as<std::int64_t>();
            return {reinterpret_cast<const char*>(buffers[2].data()) + o[k], static_cast<std::size_t>(o[k + 1] - o[k])};
        }
        case TypeId::Utf8View:
        case TypeId::BinaryView: {
            // A view takes 16 bytes: the length in the first four, then up to 12 bytes of content
            // in place. Longer values keep a four-byte prefix there, followed by a data buffer
            // index at byte 8 and an offset at byte 12. The index counts from 0 among the data
            // buffers, which begin at buffers[2].
            const std::uint8_t* v = buffers[1].data() + 16 * k;
            std::int32_t len;
            std::memcpy(&len, v, 4);
            if (len <= 12) return {reinterpret_cast<const char*>(v + 4), static_cast<std::size_t>(len)};
            std::int32_t buf, off;
            std::memcpy(&buf, v + 8, 4);
            std::memcpy(&off, v + 12, 4);
            return {reinterpret_cast<const char*>(buffers[2 + buf].data()) + off, static_cast<std::size_t>(len)};
        }
        case TypeId::FixedSizeBinary:
            return {reinterpret_cast<const char*>(buffers[1].data()) + k * type.fixed_size,
                    static_cast<std::size_t>(type.fixed_size)};
        default: return {};
    }
}

// Returns a half-open range of logical positions in the child, to which the child's own offset is
// yet to be added. With a fixed size of 3, offset 2 and i = 1, k is 3 and the range runs from 9 to
// 12. Types that are not lists give an empty range.
std::pair<std::int64_t, std::int64_t> Array::list_range(std::int64_t i) const noexcept {
    const std::int64_t k = offset + i;
    switch (type.id) {
        case TypeId::List:
        case TypeId::Map: {
            const std::int32_t* o = buffers[1].as<std::int32_t>();
            return {o[k], o[k + 1]};
        }
        case TypeId::LargeList: {
            const std::int64_t* o = buffers[1].as<std::int64_t>();
            return {o[k], o[k + 1]};
        }
        case TypeId::FixedSizeList: return {k * type.fixed_size, (k + 1) * type.fixed_size};
        default: return {0, 0};
    }
}

std::int64_t Array::dictionary_index(std::int64_t i) const noexcept {
    const std::int64_t k = offset + i;
    const std::uint8_t* p = buffers[1].data();
    switch (type.index_type->id) {
        case TypeId::Int8: return reinterpret_cast<const std::int8_t*>(p)[k];
        case TypeId::Int16: return reinterpret_cast<const std::int16_t*>(p)[k];
        case TypeId::Int32: return reinterpret_cast<const std::int32_t*>(p)[k];
        case TypeId::Int64: return reinterpret_cast<const std::int64_t*>(p)[k];
        case TypeId::UInt8: return p[k];
        case TypeId::UInt16: return reinterpret_cast<const std::uint16_t*>(p)[k];
        case TypeId::UInt32: return reinterpret_cast<const std::uint32_t*>(p)[k];
        case TypeId::UInt64: {
            std::uint64_t v = reinterpret_cast<const std::uint64_t*>(p)[k];
            // An index too large for int64 becomes -1, the same result as for an unsupported index
            // type, and validate_array refuses both through its k < 0 test.
            return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1 : static_cast<std::int64_t>(v);
        }
        default: return -1;
    }
}

void validate_array(const Array& a) {
    const std::string name = a.type.to_string();
    if (a.length < 0) invalid(name + " array length must not be negative");
    if (a.offset < 0) invalid(name + " array offset must not be negative");
    // Leaves room for offset + length + 1, the number of offsets a variable-size array needs, so
    // the sums below cannot wrap. The subtraction cannot either, since length is already known to
    // be non-negative.
    if (a.offset > std::numeric_limits<std::int64_t>::max() - a.length - 1) invalid(name + " array offset overflows");
    const std::int64_t end = a.offset + a.length;

    const std::size_t want = expected_buffer_count(a.type);
    const bool view = a.type.id == TypeId::Utf8View || a.type.id == TypeId::BinaryView;
    // The buffer count has to be settled first, as later checks index the buffers directly.
    if (view ? a.buffers.size() < 2 : a.buffers.size() != want)
        invalid(name + " array expects " + std::to_string(want) + " buffers, got " + std::to_string(a.buffers.size()));

    if (a.type.id != TypeId::Null && a.has_validity() && a.buffers[0].size() < bitmap_bytes(end))
        invalid(name + " validity bitmap is too small: " + std::to_string(a.buffers[0].size()) + " bytes for " +
                std::to_string(end) + " values");

    // A missing buffer is accepted when no bytes are needed, for instance with offset and length
    // both 0.
    auto require_values = [&](std::int64_t bytes, const char* what) {
        if (a.buffers[1].is_null() && bytes > 0) invalid(name + " " + what + " buffer is missing");
        if (a.buffers[1].size() < bytes)
            invalid(name + " " + what + " buffer is too small: " + std::to_string(a.buffers[1].size()) +
                    " bytes, need " + std::to_string(bytes));
    };

    const std::size_t want_children = a.type.id == TypeId::Struct ? a.type.children.size()
                                      : (a.type.id == TypeId::List || a.type.id == TypeId::LargeList ||
                                         a.type.id == TypeId::FixedSizeList || a.type.id == TypeId::Map)
                                          ? 1
                                          : 0;
    if (a.children.size() != want_children)
        invalid(name + " array expects " + std::to_string(want_children) + " children, got " +
                std::to_string(a.children.size()));
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        if (!a.children[i]) invalid(name + " array has a missing child");
        check_child_type(a, i);
    }
    if ((a.type.id == TypeId::Dictionary) != static_cast<bool>(a.dictionary))
        invalid(a.type.id == TypeId::Dictionary ? name + " array has no dictionary"
                                                : name + " array must not have a dictionary");

    switch (a.type.id) {
        case TypeId::Null: return;
        case TypeId::Boolean: require_values(bitmap_bytes(end), "values"); return;
        case TypeId::Utf8:
        case TypeId::Binary:
            validate_offsets<std::int32_t>(a, a.buffers[2].size(), "data buffer");
            if (a.type.id == TypeId::Utf8) validate_utf8_range<std::int32_t>(a);
            return;
        case TypeId::LargeUtf8:
        case TypeId::LargeBinary:
            validate_offsets<std::int64_t>(a, a.buffers[2].size(), "data buffer");
            if (a.type.id == TypeId::LargeUtf8) validate_utf8_range<std::int64_t>(a);
            return;
        case TypeId::Utf8View:
        case TypeId::BinaryView: {
            require_values(needed_bytes(end, 16), "views");
            const std::size_t nbuf = a.buffers.size() - 2;
            const bool text = a.type.id == TypeId::Utf8View;
            const bool nulls = a.has_validity();
            const std::uint8_t* views = a.buffers[1].data() + 16 * a.offset;
            for (std::int64_t i = 0; i < a.length; ++i) {
                if (nulls && !a.is_valid(i)) continue;
                const std::uint8_t* v = views + 16 * i;
                std::int32_t len;
                std::memcpy(&len, v, 4);
                if (len < 0) invalid(name + " view " + std::to_string(i) + " has a negative length");
                const std::uint8_t* bytes = v + 4;
                if (len > 12) {
                    std::int32_t buf, off;
                    std::memcpy(&buf, v + 8, 4);
                    std::memcpy(&off, v + 12, 4);
                    if (buf < 0 || static_cast<std::size_t>(buf) >= nbuf)
                        invalid(name + " view " + std::to_string(i) + " refers to data buffer " + std::to_string(buf) +
                                " of " + std::to_string(nbuf));
                    // Widened to 64 bits before adding, since two large 32-bit values would
                    // overflow.
                    if (off < 0 || static_cast<std::int64_t>(off) + len > a.buffers[2 + buf].size())
                        invalid(name + " view " + std::to_string(i) + " is out of bounds of its data buffer");
                    bytes = a.buffers[2 + buf].data() + off;
                    // The prefix repeats the first four bytes of the data; a mismatch would let a
                    // comparison of prefixes disagree with one of full values.
                    if (std::memcmp(v + 4, bytes, 4) != 0)
                        invalid(name + " view " + std::to_string(i) + " prefix does not match its data");
                }
                if (!text) continue;
                bool ascii;
                if (len <= 12) {
                    // The inline bytes as two overlapping words, masked to the text's length.
                    std::uint64_t lo, hi;
                    std::memcpy(&lo, v + 4, 8);
                    std::memcpy(&hi, v + 8, 8);
                    // lo holds text bytes 0 to 7 and hi bytes 4 to 11. Length 5 keeps five bytes
                    // of lo and none of hi; length 10 keeps all of lo and, with (1 << 48) - 1,
                    // bytes 4 to 9 of hi. Lengths 8 and 12 are set apart because a shift by 64 is
                    // undefined. The masks count on little-endian order, with the first text byte
                    // lowest.
                    const std::uint64_t mlo = len >= 8 ? ~0ULL : (1ULL << (8 * len)) - 1;
                    const std::uint64_t mhi = len <= 8 ? 0 : len == 12 ? ~0ULL : (1ULL << (8 * (len - 4))) - 1;
                    ascii = (((lo & mlo) | (hi & mhi)) & 0x8080808080808080ULL) == 0;
                } else {
                    ascii = all_ascii(bytes, static_cast<std::size_t>(len));
                }
                if (!ascii && !valid_utf8(bytes, static_cast<std::size_t>(len)))
                    invalid("invalid UTF-8 sequence in Utf8View array");
            }
            return;
        }
        case TypeId::List:
        case TypeId::Map:
            validate_offsets<std::int32_t>(a, a.children[0]->length, "child array");
            if (a.type.id == TypeId::Map) {
                const DataType& entries = a.type.children[0]->type;
                if (entries.id != TypeId::Struct || entries.children.size() != 2)
                    invalid("Map entries must be a struct of two fields");
            }
            return;
        case TypeId::LargeList: validate_offsets<std::int64_t>(a, a.children[0]->length, "child array"); return;
        case TypeId::FixedSizeList:
            // Checked before needed_bytes, whose overflow guard looks only at positive widths. The
            // result there counts child values, not bytes: offset 2, length 3 and size 4 need 20.
            if (a.type.fixed_size < 0) invalid(name + " size must not be negative");
            if (a.children[0]->length < needed_bytes(end, a.type.fixed_size))
                invalid(name + " child array is too short: " + std::to_string(a.children[0]->length) + " values for " +
                        std::to_string(end) + " lists");
            return;
        case TypeId::Struct:
            // Slicing a struct leaves its children whole, and element_equal adds the parent's
            // offset to reach them, so each child must cover offset + length and not just length.
            for (std::size_t i = 0; i < a.children.size(); ++i)
                if (a.children[i]->length < end)
                    invalid(name + " child " + std::to_string(i) + " is too short: " +
                            std::to_string(a.children[i]->length) + " values, need " + std::to_string(end));
            return;
        case TypeId::Dictionary: {
            if (!(a.dictionary->type == *a.type.value_type))
                invalid(name + " dictionary has type " + a.dictionary->type.to_string());
            require_values(needed_bytes(end, byte_width(*a.type.index_type)), "indices");
            const std::int64_t n = a.dictionary->length;
            for (std::int64_t i = 0; i < a.length; ++i) {
                // Null positions are exempt, which is what lets make_null_array pair zero indices
                // with an empty dictionary.
                if (!a.is_valid(i)) continue;
                std::int64_t k = a.dictionary_index(i);
                if (k < 0 || k >= n)
                    invalid(name + " index " + std::to_string(k) + " at position " + std::to_string(i) +
                            " is out of bounds of the dictionary of " + std::to_string(n) + " values");
            }
            return;
        }
        default:
            if (a.type.id == TypeId::FixedSizeBinary && a.type.fixed_size < 0) invalid(name + " width must not be negative");
            require_values(needed_bytes(end, byte_width(a.type)), "values");
            return;
    }
}

ArrayPtr make_array(DataType type, std::int64_t length, std::vector<Buffer> buffers, std::vector<ArrayPtr> children,
                    ArrayPtr dictionary, std::int64_t offset) {
    auto a = std::make_shared<Array>();
    a->type = std::move(type);
    a->length = length;
    a->offset = offset;
    a->buffers = std::move(buffers);
    a->children = std::move(children);
    a->dictionary = std::move(dictionary);
    // An empty variable-size array may come without offsets; give it the one offset the layout implies
    // so that every reader can rely on offsets[0].
    const TypeId id = a->type.id;
    const bool offsets32 = id == TypeId::Utf8 || id == TypeId::Binary || id == TypeId::List || id == TypeId::Map;
    const bool offsets64 = id == TypeId::LargeUtf8 || id == TypeId::LargeBinary || id == TypeId::LargeList;
    if ((offsets32 || offsets64) && a->buffers.size() >= 2 && a->buffers[1].is_null() && length == 0) {
        // The replacement buffer holds a single offset, so an array offset above 0 would reach
        // past it and fail validation.
        a->offset = 0;
        a->buffers[1] = offsets32 ? Buffer::from_values(std::vector<std::int32_t>{0})
                                  : Buffer::from_values(std::vector<std::int64_t>{0});
    }
    // Must come before the null count, which reads bitmap bytes whose presence is checked only
    // here.
    validate_array(*a);
    if (id == TypeId::Null)
        a->null_count = length;
    else if (a->has_validity())
        a->null_count = length - count_set_bits(a->buffers[0].data(), a->offset, length);
    else
        a->null_count = 0;
    return a;
}

ArrayPtr make_null_array(const DataType& type, std::int64_t length) {
    if (length < 0) invalid("array length must not be negative");
    if (type.id == TypeId::Null) return make_array(type, length, {});
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>(bitmap_bytes(length)), 0);
    Buffer validity = Buffer::from_vector(zeros);
    std::vector<Buffer> buffers{validity};
    std::vector<ArrayPtr> children;
    ArrayPtr dict;
    switch (type.id) {
        // The zeroed bitmap doubles as the values, since a Boolean column needs the same number of
        // bits.
        case TypeId::Boolean: buffers.push_back(validity); break;
        case TypeId::Utf8:
        case TypeId::Binary:
        case TypeId::List:
        case TypeId::Map:
            // Equal offsets make each slot empty, so the data buffer or the list child can have
            // zero length.
            buffers.push_back(Buffer::from_values(std::vector<std::int32_t>(static_cast<std::size_t>(length + 1), 0)));
            if (type.id == TypeId::Utf8 || type.id == TypeId::Binary) buffers.push_back(Buffer::from_vector({}));
            break;
        case TypeId::LargeUtf8:
        case TypeId::LargeBinary:
        case TypeId::LargeList:
            buffers.push_back(Buffer::from_values(std::vector<std::int64_t>(static_cast<std::size_t>(length + 1), 0)));
            if (type.id != TypeId::LargeList) buffers.push_back(Buffer::from_vector({}));
            break;
        case TypeId::Utf8View:
        case TypeId::BinaryView:
            buffers.push_back(Buffer::from_vector(std::vector<std::uint8_t>(static_cast<std::size_t>(16 * length), 0)));
            break;
        case TypeId::FixedSizeList:
        case TypeId::Struct: break;
        case TypeId::Dictionary:
            buffers.push_back(Buffer::from_vector(
                std::vector<std::uint8_t>(static_cast<std::size_t>(length * byte_width(*type.index_type)), 0)));
            dict = make_null_array(*type.value_type, 0);
            break;
        default:
            buffers.push_back(Buffer::from_vector(
                std::vector<std::uint8_t>(static_cast<std::size_t>(needed_bytes(length, byte_width(type))), 0)));
            break;
    }
    if (type.id == TypeId::List || type.id == TypeId::LargeList || type.id == TypeId::Map)
        children.push_back(make_null_array(type.children[0]->type, 0));
    // Null lists of fixed size still occupy child slots, so the child gets length * fixed_size
    // nulls: 4 lists of size 3 need 12.
    if (type.id == TypeId::FixedSizeList)
        children.push_back(make_null_array(type.children[0]->type, needed_bytes(length, type.fixed_size)));
    if (type.id == TypeId::Struct)
        for (const auto& f : type.children) children.push_back(make_null_array(f->type, length));
    return make_array(type, length, std::move(buffers), std::move(children), std::move(dict));
}

// Gives a bitmap whose bit 0 belongs to element 0, whatever the array's offset. An empty Buffer
// stands for an array without nulls.
Buffer validity_bitmap(const Array& a) {
    if (a.type.id == TypeId::Null) {
        return Buffer::from_vector(std::vector<std::uint8_t>(static_cast<std::size_t>(bitmap_bytes(a.length)), 0));
    }
    if (a.null_count == 0 || !a.has_validity()) return Buffer();
    const Buffer& b = a.buffers[0];
    // A byte-aligned offset can share storage through the owner: offset 16 and length 10 give two
    // bytes from byte 2. Bits past the length then still come from the source, while the copy
    // below leaves them zero.
    if (a.offset % 8 == 0) return Buffer(b.data() + a.offset / 8, bitmap_bytes(a.length), b.owner());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(bitmap_bytes(a.length)), 0);
    for (std::int64_t i = 0; i < a.length; ++i)
        if (get_bit(b.data(), a.offset + i)) set_bit(out.data(), i);
    return Buffer::from_vector(std::move(out));
}

ArrayPtr slice(const ArrayPtr& array, std::int64_t start, std::int64_t length) {
    // Comparing length with what remains after start avoids the sum start + length, which could
    // overflow.
    if (start < 0 || length < 0 || start > array->length || length > array->length - start)
        invalid("slice [" + std::to_string(start) + ", +" + std::to_string(length) + ") is out of bounds of an array of " +
                std::to_string(array->length) + " values");
    if (start == 0 && length == array->length) return array;
    // Children are carried over uncut, and validate_array does not run again, so the source must
    // already satisfy it. The null count is redone because it covers just the window.
    auto a = std::make_shared<Array>(*array);
    a->offset = array->offset + start;
    a->length = length;
    if (a->type.id == TypeId::Null)
        a->null_count = length;
    else if (a->has_validity())
        a->null_count = length - count_set_bits(a->buffers[0].data(), a->offset, length);
    else
        a->null_count = 0;
    return a;
}

namespace {

// Needs both arrays to be of the same type, which arrays_equal checks once at the top. Two nulls
// are equal whatever bytes lie beneath them.
bool element_equal(const Array& a, std::int64_t i, const Array& b, std::int64_t j) {
    const bool va = a.is_valid(i), vb = b.is_valid(j);
    if (va != vb) return false;
    if (!va) return true;
    switch (a.type.id) {
        case TypeId::Boolean: return a.bool_value(i) == b.bool_value(j);
        case TypeId::Utf8:
        case TypeId::LargeUtf8:
        case TypeId::Utf8View:
        case TypeId::Binary:
        case TypeId::LargeBinary:
        case TypeId::BinaryView:
        case TypeId::FixedSizeBinary: return a.bytes_value(i) == b.bytes_value(j);
        case TypeId::List:
        case TypeId::LargeList:
        case TypeId::FixedSizeList:
        case TypeId::Map: {
            auto [sa, ea] = a.list_range(i);
            auto [sb, eb] = b.list_range(j);
            if (ea - sa != eb - sb) return false;
            for (std::int64_t k = 0; k < ea - sa; ++k)
                if (!element_equal(*a.children[0], sa + k, *b.children[0], sb + k)) return false;
            return true;
        }
        case TypeId::Struct:
            // The parent's offset is added here and the recursive call adds the child's own. The
            // list case passes its positions as they are, because list_range has already applied
            // the parent's offset.
            for (std::size_t c = 0; c < a.children.size(); ++c)
                if (!element_equal(*a.children[c], a.offset + i, *b.children[c], b.offset + j)) return false;
            return true;
        case TypeId::Dictionary:
            // Compares the values the indices lead to, so arrays whose dictionaries are ordered
            // differently can still be equal.
            return element_equal(*a.dictionary, a.dictionary_index(i), *b.dictionary, b.dictionary_index(j));
        default: {
            const int w = byte_width(a.type);
            // Compares bytes, not numbers: for floating-point values 0.0 and -0.0 would differ,
            // while two NaNs with the same bits would match.
            return std::memcmp(a.buffers[1].data() + (a.offset + i) * w, b.buffers[1].data() + (b.offset + j) * w,
                               static_cast<std::size_t>(w)) == 0;
        }
    }
}

}  // namespace

bool arrays_equal(const Array& a, const Array& b) {
    // Offsets may differ between equal arrays. Unequal null counts settle the answer without a
    // walk over the elements.
    if (!(a.type == b.type) || a.length != b.length || a.null_count != b.null_count) return false;
    for (std::int64_t i = 0; i < a.length; ++i)
        if (!element_equal(a, i, b, i)) return false;
    return true;
}

}  // namespace orvanta::columnar
