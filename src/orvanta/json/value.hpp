#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::json {

struct Member;

// A parsed JSON value. Objects keep their members in the order of the text, repeated names included:
// most records keep the later of two equal keys, while the search records refuse a member given twice.
//
// An array or object inside a parsed text is built only when something looks into it: a member that
// no reader asks for (an unknown one) costs its text, never a tree. Copies share what is built; reading
// a shared value from several threads is safe. The changing accessors give the value its own
// containers, so references into it taken before through the reading accessors no longer hold.
class Value {
  public:
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    Value() = default;
    static Value null();
    static Value boolean(bool b);
    static Value unsigned_integer(std::uint64_t u);
    static Value signed_integer(std::int64_t i);
    static Value number(double d);
    static Value string(std::string s);
    static Value array();
    static Value array(std::vector<Value> items);
    static Value object();
    static Value object(std::vector<Member> members);

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_bool() const noexcept { return kind_ == Kind::Bool; }
    bool is_number() const noexcept {
        return kind_ == Kind::Unsigned || kind_ == Kind::Signed || kind_ == Kind::Float;
    }
    bool is_integer() const noexcept { return kind_ == Kind::Unsigned || kind_ == Kind::Signed; }
    bool is_string() const noexcept { return kind_ == Kind::String; }
    bool is_array() const noexcept { return kind_ == Kind::Array; }
    bool is_object() const noexcept { return kind_ == Kind::Object; }

    bool as_bool() const noexcept { return b_; }
    std::uint64_t as_unsigned() const noexcept { return u_; }
    std::int64_t as_signed() const noexcept { return i_; }
    // Any number as the nearest 64-bit float.
    double as_double() const noexcept;
    const std::string& as_string() const noexcept { return s_; }
    const std::vector<Value>& items() const;
    std::vector<Value>& items();
    const std::vector<Member>& members() const;
    std::vector<Member>& members();
    // The last member of that name (the later of repeated keys stands), or null when there is none.
    const Value* find(std::string_view name) const;
    // An unbuilt array of JSON numbers read straight from its text into `out`, as the items would
    // read, without building them (a list of a million numbers would otherwise cost a million
    // values). False, `out` untouched, when the array is built already or holds anything else.
    bool read_numbers(std::vector<double>& out) const;
    // The same for numbers and nulls, a null read as no value.
    bool read_optional_numbers(std::vector<std::optional<double>>& out) const;
    // The same for whole numbers from 0 to 255 written as plain digits, as `read_unsigned` reads them
    // into a byte; an array holding anything else is left to the items' reading and its errors.
    bool read_bytes(std::vector<std::uint8_t>& out) const;

    friend bool operator==(const Value& a, const Value& b);

    // The unbuilt container of kind Array or Object whose text is [begin, end) of `text`.
    struct Pending;
    static Value pending(Kind kind, std::shared_ptr<const std::string> text, std::size_t begin, std::size_t end);

  private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    std::uint64_t u_ = 0;
    std::int64_t i_ = 0;
    double d_ = 0.0;
    std::string s_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    // Set while this container is unbuilt; the built items or members then live in it.
    std::shared_ptr<Pending> pending_;
    void detach();
};

struct Member {
    std::string name;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete: a Value's members are a vector of it.
inline Value Value::null() { return Value(); }

// Deepest nesting of arrays and objects that `parse` accepts.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON text (nothing but white space after it). Throws JsonError (Syntax) on a malformed
// text, a number beyond the 64-bit float range or nesting deeper than `max_depth`.
Value parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// One scalar token of a text `parse` accepts (a string with its quotes, a number, true, false or null),
// read as `parse` reads it.
Value parse_scalar(std::string_view token);

// The line and column (from 1) of the byte at `position` (from 1) of `text`.
std::pair<std::uint64_t, std::uint64_t> line_column(std::string_view text, std::size_t position);

}  // namespace orvanta::json
