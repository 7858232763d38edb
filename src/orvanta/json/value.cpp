#include "orvanta/json/value.hpp"

#include <nlohmann/json.hpp>

#include "orvanta/json/error.hpp"

namespace orvanta::json {

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
    Value v;
    v.kind_ = Kind::Unsigned;
    v.u_ = u;
    return v;
}
Value Value::signed_integer(std::int64_t i) {
    Value v;
    v.kind_ = Kind::Signed;
    v.i_ = i;
    return v;
}
Value Value::number(double d) {
    Value v;
    v.kind_ = Kind::Float;
    v.d_ = d;
    return v;
}
Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = std::move(s);
    return v;
}
Value Value::array() { return array(std::vector<Value>{}); }
Value Value::object() { return object(std::vector<Member>{}); }
Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}
Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

double Value::as_double() const noexcept {
    switch (kind_) {
        case Kind::Unsigned:
            return static_cast<double>(u_);
        case Kind::Signed:
            return static_cast<double>(i_);
        default:
            return d_;
    }
}

const Value* Value::find(std::string_view name) const noexcept {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->name == name) return &it->value;
    return nullptr;
}

bool operator==(const Value& a, const Value& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::Null:
            return true;
        case Value::Kind::Bool:
            return a.b_ == b.b_;
        case Value::Kind::Unsigned:
            return a.u_ == b.u_;
        case Value::Kind::Signed:
            return a.i_ == b.i_;
        case Value::Kind::Float:
            return a.d_ == b.d_;
        case Value::Kind::String:
            return a.s_ == b.s_;
        case Value::Kind::Array:
            return a.items_ == b.items_;
        case Value::Kind::Object:
            return a.members_ == b.members_;
    }
    return false;
}

namespace {

using nlohmann::json;

// Builds the value tree from the parser's events. Containers on the stack are never moved while open:
// their parent grows only after they close.
class Builder {
  public:
    explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return add(Value()); }
    bool boolean(bool b) { return add(Value::boolean(b)); }
    // Only negative literals arrive here, so a zero is the literal -0: it keeps its sign as a float.
    bool number_integer(json::number_integer_t i) {
        return add(i == 0 ? Value::number(-0.0) : Value::signed_integer(i));
    }
    bool number_unsigned(json::number_unsigned_t u) { return add(Value::unsigned_integer(u)); }
    bool number_float(json::number_float_t d, const json::string_t&) { return add(Value::number(d)); }
    bool string(json::string_t& s) { return add(Value::string(std::move(s))); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool key(json::string_t& name) {
        stack_.back()->members().push_back(Member{std::move(name), Value()});
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Keep the parser's own description, without its exception-id prefix and position.
        std::size_t colon = what.find(": ");
        // Errors without a position ("number overflow ...") carry only the "[json.exception...] " id.
        const std::size_t id_end = what.find("] ");
        if (colon != std::string::npos)
            error_ = what.substr(colon + 2);
        else if (what.starts_with("[json.exception.") && id_end != std::string::npos)
            error_ = what.substr(id_end + 2);
        else
            error_ = what;
        position_ = position;
        return false;
    }

    Value root;
    std::string error_;
    std::size_t position_ = 0;
    bool too_deep_ = false;

  private:
    bool add(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        Value* top = stack_.back();
        if (top->is_array())
            top->items().push_back(std::move(v));
        else
            top->members().back().value = std::move(v);
        return true;
    }
    bool open(Value v) {
        if (stack_.size() >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        Value* slot;
        if (stack_.empty()) {
            root = std::move(v);
            slot = &root;
        } else if (stack_.back()->is_array()) {
            stack_.back()->items().push_back(std::move(v));
            slot = &stack_.back()->items().back();
        } else {
            stack_.back()->members().back().value = std::move(v);
            slot = &stack_.back()->members().back().value;
        }
        stack_.push_back(slot);
        return true;
    }

    std::size_t max_depth_;
    std::vector<Value*> stack_;
};

std::pair<std::uint64_t, std::uint64_t> line_column(std::string_view text, std::size_t position) {
    std::uint64_t line = 1, column = 1;
    for (std::size_t i = 0; i + 1 < position && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

}  // namespace

Value parse(std::string_view text, std::size_t max_depth) {
    Builder builder(max_depth);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    } catch (const nlohmann::detail::exception& ex) {
        builder.error_ = ex.what();
    }
    if (ok) return std::move(builder.root);
    if (builder.too_deep_) {
        throw JsonError::too_deep(max_depth);
    }
    auto [line, column] = line_column(text, builder.position_);
    throw JsonError::syntax(builder.error_.empty() ? "invalid JSON" : builder.error_, line, column);
}

}  // namespace orvanta::json
