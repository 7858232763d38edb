#pragma once

// The Thrift compact protocol, as far as Parquet's footer and page headers use it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvanta::io::parquet::thrift {

enum class Type : std::uint8_t {
    Stop = 0,
    True = 1,
    False = 2,
    Byte = 3,
    I16 = 4,
    I32 = 5,
    I64 = 6,
    Double = 7,
    Binary = 8,
    List = 9,
    Set = 10,
    Map = 11,
    Struct = 12,
};

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void begin_struct() { last_.push_back(0); }
    void end_struct() {
        out_.push_back(0);
        last_.pop_back();
    }
    void field_i32(std::int16_t id, std::int32_t v);
    void field_i64(std::int16_t id, std::int64_t v);
    void field_i16(std::int16_t id, std::int16_t v);
    void field_byte(std::int16_t id, std::int8_t v);
    void field_bool(std::int16_t id, bool v);
    void field_binary(std::int16_t id, std::string_view v);
    // Opens a struct field: end it with end_struct().
    void field_struct(std::int16_t id);
    // A list field header; the elements follow (elem_* or structs).
    void field_list(std::int16_t id, Type element, std::size_t size);

    void elem_i32(std::int32_t v) { varint(zigzag(v)); }
    void elem_binary(std::string_view v);

private:
    void header(std::int16_t id, Type t);
    void varint(std::uint64_t v);
    static std::uint64_t zigzag(std::int64_t v) {
        return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    }

    std::vector<std::uint8_t>& out_;
    std::vector<std::int16_t> last_{0};
};

// Reads from bytes that may be damaged: every length is checked against the bytes left and nesting
// is limited, so a hostile header fails with ParquetError instead of allocating or recursing.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size), begin_(data) {}

    struct FieldHeader {
        Type type;
        std::int16_t id;
    };
    void begin_struct();
    void end_struct();
    // The next field, or type Stop at the end of the struct.
    FieldHeader next_field();
    std::int32_t read_i32();
    std::int64_t read_i64();
    std::int8_t read_byte();
    double read_double();
    // Bool field value: carried by the header's type; in lists a byte.
    bool read_bool(const FieldHeader& h) { return h.type == Type::True; }
    std::string read_binary();
    // List header: element type and a size checked against the bytes left (each element takes a byte
    // at least).
    std::pair<Type, std::size_t> read_list_header();
    void skip(Type t);

    std::size_t position() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

private:
    std::uint64_t varint();
    std::uint8_t byte();
    void skip_at(Type t, int depth);

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const std::uint8_t* begin_;
    std::vector<std::int16_t> last_{0};
    int depth_ = 0;
};

}  // namespace orvanta::io::parquet::thrift
