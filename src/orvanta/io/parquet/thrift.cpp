/*
 * Encodes and decodes the Thrift compact protocol over plain byte buffers. Writer appends to a
 * vector its caller owns; Reader moves a pointer towards the end of its input and throws
 * ParquetError when the bytes run out or do not parse. Both keep a stack of last field ids, one
 * per open struct, because a field header stores its id as the distance from the previous one. So
 * fields and nested structs must be opened and closed in strict pairs, and a field the caller does
 * not want has to be passed to skip before next_field is called again.
 */
#include "orvanta/io/parquet/thrift.hpp"

#include <cstring>

#include "orvanta/io/parquet/error.hpp"

namespace orvanta::io::parquet::thrift {
namespace {
constexpr int kMaxDepth = 64;
}

// Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 becomes AC
// 02.
void Writer::varint(std::uint64_t v) {
    while (v >= 0x80) {
        out_.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::header(std::int16_t id, Type t) {
    // A step of 1 to 15 shares one byte with the type: after field 1, an I32 field 3 is written as
    // 0x25. Other steps, backward ones included, take a zero high half and the full zigzag id.
    const int delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
        out_.push_back(static_cast<std::uint8_t>((delta << 4) | static_cast<int>(t)));
    } else {
        out_.push_back(static_cast<std::uint8_t>(t));
        varint(zigzag(id));
    }
    last_.back() = id;
}

void Writer::field_i32(std::int16_t id, std::int32_t v) {
    header(id, Type::I32);
    varint(zigzag(v));
}
void Writer::field_i64(std::int16_t id, std::int64_t v) {
    header(id, Type::I64);
    varint(zigzag(v));
}
void Writer::field_i16(std::int16_t id, std::int16_t v) {
    header(id, Type::I16);
    varint(zigzag(v));
}
void Writer::field_byte(std::int16_t id, std::int8_t v) {
    header(id, Type::Byte);
    out_.push_back(static_cast<std::uint8_t>(v));
}
// A bool field has no value bytes; the type in its header is the value.
void Writer::field_bool(std::int16_t id, bool v) { header(id, v ? Type::True : Type::False); }
void Writer::field_binary(std::int16_t id, std::string_view v) {
    header(id, Type::Binary);
    elem_binary(v);
}
void Writer::elem_binary(std::string_view v) {
    varint(v.size());
    out_.insert(out_.end(), v.begin(), v.end());
}
void Writer::field_struct(std::int16_t id) {
    header(id, Type::Struct);
    begin_struct();
}
void Writer::field_list(std::int16_t id, Type element, std::size_t size) {
    header(id, Type::List);
    // Sizes up to 14 fit beside the element type. The value 15 in the high half announces that the
    // size follows as a varint, so 15 itself already takes the long form.
    if (size < 15) {
        out_.push_back(static_cast<std::uint8_t>((size << 4) | static_cast<int>(element)));
    } else {
        out_.push_back(static_cast<std::uint8_t>(0xF0 | static_cast<int>(element)));
        varint(size);
    }
}

std::uint8_t Reader::byte() {
    if (p_ >= end_) throw ParquetError("Thrift: unexpected end of data");
    return *p_++;
}

std::uint64_t Reader::varint() {
    std::uint64_t v = 0;
    // Ten bytes at most, the last at shift 63; a tenth byte that still asks for more is refused.
    for (int shift = 0; shift < 64; shift += 7) {
        const std::uint8_t b = byte();
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
    throw ParquetError("Thrift: varint too long");
}

void Reader::begin_struct() {
    if (++depth_ > kMaxDepth) throw ParquetError("Thrift: structs nested too deeply");
    // A new struct counts its field ids from 0; end_struct uncovers the outer struct's last id
    // again.
    last_.push_back(0);
}
void Reader::end_struct() {
    --depth_;
    last_.pop_back();
}

Reader::FieldHeader Reader::next_field() {
    const std::uint8_t b = byte();
    const auto t = static_cast<Type>(b & 0x0F);
    if (t == Type::Stop) return {Type::Stop, 0};
    if (static_cast<int>(t) > static_cast<int>(Type::Struct)) throw ParquetError("Thrift: unknown field type");
    const int delta = b >> 4;
    std::int16_t id;
    if (delta) {
        id = static_cast<std::int16_t>(last_.back() + delta);
    } else {
        const std::uint64_t z = varint();
        // Undoes zigzag: the low bit, negated, is a mask of all zeros or all ones. 3 gives 1 ^ ~0
        // = -2.
        id = static_cast<std::int16_t>((z >> 1) ^ (~(z & 1) + 1));
    }
    last_.back() = id;
    return {t, id};
}

std::int32_t Reader::read_i32() {
    const std::uint64_t z = varint();
    return static_cast<std::int32_t>(static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1)));
}
std::int64_t Reader::read_i64() {
    const std::uint64_t z = varint();
    return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
}
std::int8_t Reader::read_byte() { return static_cast<std::int8_t>(byte()); }
double Reader::read_double() {
    if (end_ - p_ < 8) throw ParquetError("Thrift: unexpected end of data");
    double d;
    std::memcpy(&d, p_, 8);
    p_ += 8;
    return d;
}
std::string Reader::read_binary() {
    const std::uint64_t n = varint();
    // Compared with the bytes left before the string is allocated or p_ moves, so a huge length
    // cannot wrap the pointer.
    if (n > static_cast<std::uint64_t>(end_ - p_)) throw ParquetError("Thrift: string longer than the data left");
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
}
std::pair<Type, std::size_t> Reader::read_list_header() {
    const std::uint8_t b = byte();
    std::uint64_t size = b >> 4;
    const auto t = static_cast<Type>(b & 0x0F);
    if (size == 15) size = varint();
    if (size > static_cast<std::uint64_t>(end_ - p_)) throw ParquetError("Thrift: list longer than the data left");
    return {t, static_cast<std::size_t>(size)};
}

void Reader::skip(Type t) { skip_at(t, 0); }

void Reader::skip_at(Type t, int depth) {
    // Lists and maps recurse without begin_struct, so this check is what bounds them.
    if (depth_ + depth > kMaxDepth) throw ParquetError("Thrift: values nested too deeply");
    switch (t) {
        case Type::True:
        case Type::False: return;
        case Type::Byte: byte(); return;
        case Type::I16:
        case Type::I32:
        case Type::I64: varint(); return;
        case Type::Double: read_double(); return;
        case Type::Binary: {
            const std::uint64_t n = varint();
            if (n > static_cast<std::uint64_t>(end_ - p_)) throw ParquetError("Thrift: unexpected end of data");
            p_ += n;
            return;
        }
        case Type::List:
        case Type::Set: {
            auto [et, n] = read_list_header();
            for (std::size_t i = 0; i < n; ++i) {
                // Inside a list a bool does take a byte, unlike a bool field, for which skip_at
                // reads nothing.
                if (et == Type::True || et == Type::False) byte();
                else skip_at(et, depth + 1);
            }
            return;
        }
        case Type::Map: {
            const std::uint64_t n = varint();
            // An empty map ends after its size: the byte with the key and value types is absent.
            if (n == 0) return;
            if (n > static_cast<std::uint64_t>(end_ - p_)) throw ParquetError("Thrift: map longer than the data left");
            const std::uint8_t kv = byte();
            for (std::uint64_t i = 0; i < n; ++i) {
                skip_at(static_cast<Type>(kv >> 4), depth + 1);
                skip_at(static_cast<Type>(kv & 0x0F), depth + 1);
            }
            return;
        }
        case Type::Struct: {
            // The skipped struct needs its own id base, or its fields would shift the ids read
            // afterwards in the enclosing struct.
            begin_struct();
            for (;;) {
                const FieldHeader h = next_field();
                if (h.type == Type::Stop) break;
                skip_at(h.type, depth + 1);
            }
            end_struct();
            return;
        }
        default: throw ParquetError("Thrift: unknown value type");
    }
}

}  // namespace orvanta::io::parquet::thrift
