#include "orvanta/json/value.hpp"

#include <charconv>
#include <mutex>
#include <system_error>
#include <type_traits>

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

const Value* Value::find(std::string_view name) const {
    const std::vector<Member>& all = members();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->name == name) return &it->value;
    return nullptr;
}

bool operator==(const Value& a, const Value& b) {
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
            return a.items() == b.items();
        case Value::Kind::Object:
            return a.members() == b.members();
    }
    return false;
}

namespace {

using nlohmann::json;

// Checks a whole text without building anything: the parser's own errors, and the nesting limit.
class Checker {
  public:
    explicit Checker(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(); }
    bool key(json::string_t&) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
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

    std::string error_;
    std::size_t position_ = 0;
    bool too_deep_ = false;

  private:
    bool open() {
        if (depth_ >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t max_depth_;
    std::size_t depth_ = 0;
};

// A quick pass that accepts only texts the parser is sure to accept: plain JSON whose texts hold
// printable ASCII and simple escapes, whose numbers read as finite doubles, nested at most `max_depth`
// deep. Anything else (a \u escape, a byte above 0x7E, a number out of range, any fault) answers
// false and the parser decides, with its own error texts. Most stored states pass it, and it costs a
// fraction of the parser's pass over long lists of numbers.
class QuickCheck {
  public:
    QuickCheck(std::string_view t, std::size_t max_depth) : t_(t), max_depth_(max_depth) {}

    bool run() {
        skip();
        if (!value(0)) return false;
        skip();
        return i_ == t_.size();
    }

  private:
    void skip() {
        while (i_ < t_.size() && is_ws(t_[i_])) ++i_;
    }
    static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool string() {
        ++i_;  // the opening quote
        while (i_ < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20 || c > 0x7E) return false;
            if (c == '\\') {
                if (++i_ >= t_.size()) return false;
                switch (t_[i_]) {
                    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                        break;
                    default:
                        return false;
                }
            }
            ++i_;
        }
        return false;
    }

    bool number() {
        const std::size_t start = i_;
        if (t_[i_] == '-') ++i_;
        if (i_ >= t_.size() || !digit(t_[i_])) return false;
        if (t_[i_] == '0') {
            ++i_;
        } else {
            while (i_ < t_.size() && digit(t_[i_])) ++i_;
        }
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            if (i_ >= t_.size() || !digit(t_[i_])) return false;
            while (i_ < t_.size() && digit(t_[i_])) ++i_;
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (i_ >= t_.size() || !digit(t_[i_])) return false;
            while (i_ < t_.size() && digit(t_[i_])) ++i_;
        }
        double d = 0.0;
        const auto r = std::from_chars(t_.data() + start, t_.data() + i_, d);
        return r.ec == std::errc() && r.ptr == t_.data() + i_;
    }

    bool value(std::size_t depth) {
        if (i_ >= t_.size()) return false;
        switch (t_[i_]) {
            case '{':
            case '[':
                return container(depth);
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    bool container(std::size_t depth) {
        if (depth >= max_depth_) return false;
        const bool object = t_[i_] == '{';
        const char close = object ? '}' : ']';
        ++i_;
        skip();
        if (i_ < t_.size() && t_[i_] == close) {
            ++i_;
            return true;
        }
        while (true) {
            if (object) {
                if (i_ >= t_.size() || t_[i_] != '"' || !string()) return false;
                skip();
                if (i_ >= t_.size() || t_[i_] != ':') return false;
                ++i_;
                skip();
            }
            if (!value(depth + 1)) return false;
            skip();
            if (i_ >= t_.size()) return false;
            if (t_[i_] == close) {
                ++i_;
                return true;
            }
            if (t_[i_] != ',') return false;
            ++i_;
            skip();
        }
    }

    std::string_view t_;
    std::size_t max_depth_;
    std::size_t i_ = 0;
};

// ---- building from a text the checker has accepted: every token is known to be well formed ----

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// Past the closing quote of the string that opens at `i`.
std::size_t string_end(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i + 1;
    }
    return t.size();
}

// Past the end of the value that starts at `i`.
std::size_t value_end(std::string_view t, std::size_t i) {
    const char c = t[i];
    if (c == '"') return string_end(t, i);
    if (c == '[' || c == '{') {
        std::size_t depth = 0;
        while (i < t.size()) {
            const char d = t[i];
            if (d == '"') {
                i = string_end(t, i);
                continue;
            }
            if (d == '[' || d == '{') ++depth;
            if ((d == ']' || d == '}') && --depth == 0) return i + 1;
            ++i;
        }
        return t.size();
    }
    while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}' && !is_space(t[i])) ++i;
    return i;
}

std::string string_token(std::string_view token) {
    const std::string_view inner = token.substr(1, token.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    return json::parse(token).get<std::string>();
}

Value number_token(std::string_view token) {
    const char* first = token.data();
    const char* last = first + token.size();
    if (token.find_first_of(".eE") == std::string_view::npos) {
        // An integer out of the 64-bit range reads as the nearest float, as the parser reads it.
        if (token[0] == '-') {
            std::int64_t i = 0;
            if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last)
                return i == 0 ? Value::number(-0.0) : Value::signed_integer(i);  // "-0" keeps its sign
        } else {
            std::uint64_t u = 0;
            if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last)
                return Value::unsigned_integer(u);
        }
    }
    double d = 0.0;
    if (auto r = std::from_chars(first, last, d); r.ec == std::errc() && r.ptr == last) return Value::number(d);
    // Below the smallest subnormal: the parser's own reading decides (zero or a subnormal).
    return Value::number(json::parse(token).get<double>());
}

Value scalar_token(std::string_view token) {
    switch (token[0]) {
        case '"':
            return Value::string(string_token(token));
        case 't':
            return Value::boolean(true);
        case 'f':
            return Value::boolean(false);
        case 'n':
            return Value::null();
        default:
            return number_token(token);
    }
}

Value value_at(const std::shared_ptr<const std::string>& text, std::size_t begin, std::size_t end) {
    const char c = (*text)[begin];
    if (c == '[') return Value::pending(Value::Kind::Array, text, begin, end);
    if (c == '{') return Value::pending(Value::Kind::Object, text, begin, end);
    return scalar_token(std::string_view(*text).substr(begin, end - begin));
}

// The items or members of the container [begin, end) of `text`, its own containers left unbuilt.
void build_container(const std::shared_ptr<const std::string>& text, std::size_t begin, std::size_t end,
                     std::vector<Value>& items, std::vector<Member>& members) {
    const std::string_view t = std::string_view(*text).substr(0, end);
    const bool object = t[begin] == '{';
    std::size_t i = skip_space(t, begin + 1);
    while (i < end && t[i] != ']' && t[i] != '}') {
        std::string name;
        if (object) {
            const std::size_t key_end = string_end(t, i);
            name = string_token(t.substr(i, key_end - i));
            i = skip_space(t, skip_space(t, key_end) + 1);  // past the colon
        }
        const std::size_t v_end = value_end(t, i);
        Value v = value_at(text, i, v_end);
        if (object)
            members.push_back(Member{std::move(name), std::move(v)});
        else
            items.push_back(std::move(v));
        i = skip_space(t, v_end);
        if (i < end && t[i] == ',') i = skip_space(t, i + 1);
    }
}

}  // namespace

struct Value::Pending {
    std::shared_ptr<const std::string> text;  // guarded by text_mutex once shared
    std::size_t begin = 0, end = 0;
    std::once_flag built;
    std::mutex text_mutex;
    std::vector<Value> items;
    std::vector<Member> members;

    void build() {
        std::call_once(built, [this] {
            // A build that failed part way (out of memory) is run again from the start.
            items.clear();
            members.clear();
            build_container(text, begin, end, items, members);
            const std::lock_guard<std::mutex> hold(text_mutex);
            text.reset();
        });
    }

    std::shared_ptr<const std::string> unbuilt_text() {
        const std::lock_guard<std::mutex> hold(text_mutex);
        return text;
    }
};

namespace {
bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// The numbers of the array text t[begin, ...), `null` among them when Item is optional; false for any
// other token, which is then left to the items' reading.
template <class Item>
bool read_number_list(std::string_view t, std::size_t begin, std::vector<Item>& out) {
    constexpr bool kNulls = !std::is_same_v<Item, double>;
    // First the count, so the list is allocated once, at its size; a token that is no number ends it.
    std::size_t count = 0;
    for (std::size_t i = skip_space(t, begin + 1); i < t.size() && t[i] != ']';) {
        if (!starts_number(t[i]) && !(kNulls && t[i] == 'n')) return false;
        i = skip_space(t, value_end(t, i));
        if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
        ++count;
    }
    std::vector<Item> numbers;
    numbers.reserve(count);
    for (std::size_t i = skip_space(t, begin + 1); i < t.size() && t[i] != ']';) {
        const std::size_t e = value_end(t, i);
        if (kNulls && t[i] == 'n') {
            // The checked text holds only `null` there.
            numbers.emplace_back();
        } else {
            double d = 0.0;
            // Integers read as their nearest float, as `as_double` gives them; a number below the
            // smallest subnormal is left to the items' reading.
            const auto r = std::from_chars(t.data() + i, t.data() + e, d);
            if (r.ec != std::errc() || r.ptr != t.data() + e) return false;
            numbers.emplace_back(d);
        }
        i = skip_space(t, e);
        if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
    }
    out = std::move(numbers);
    return true;
}
}  // namespace

bool Value::read_numbers(std::vector<double>& out) const {
    if (kind_ != Kind::Array || !pending_) return false;
    const std::shared_ptr<const std::string> text = pending_->unbuilt_text();
    if (!text) return false;
    return read_number_list(std::string_view(*text).substr(0, pending_->end), pending_->begin, out);
}

bool Value::read_optional_numbers(std::vector<std::optional<double>>& out) const {
    if (kind_ != Kind::Array || !pending_) return false;
    const std::shared_ptr<const std::string> text = pending_->unbuilt_text();
    if (!text) return false;
    return read_number_list(std::string_view(*text).substr(0, pending_->end), pending_->begin, out);
}

bool Value::read_bytes(std::vector<std::uint8_t>& out) const {
    if (kind_ != Kind::Array || !pending_) return false;
    const std::shared_ptr<const std::string> text = pending_->unbuilt_text();
    if (!text) return false;
    const std::string_view t = std::string_view(*text).substr(0, pending_->end);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = skip_space(t, pending_->begin + 1); i < t.size() && t[i] != ']';) {
        // Digits only: a sign, fraction or exponent makes an item of another kind, read one by one.
        unsigned v = 0;
        std::size_t e = i;
        for (; e < t.size() && t[e] >= '0' && t[e] <= '9'; ++e) {
            v = v * 10 + static_cast<unsigned>(t[e] - '0');
            if (v > 255) return false;
        }
        if (e == i || (e < t.size() && t[e] != ',' && t[e] != ']' && !is_space(t[e]))) return false;
        bytes.push_back(static_cast<std::uint8_t>(v));
        i = skip_space(t, e);
        if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
    }
    out = std::move(bytes);
    return true;
}

Value Value::pending(Kind kind, std::shared_ptr<const std::string> text, std::size_t begin, std::size_t end) {
    Value v;
    v.kind_ = kind;
    v.pending_ = std::make_shared<Pending>();
    v.pending_->text = std::move(text);
    v.pending_->begin = begin;
    v.pending_->end = end;
    return v;
}

const std::vector<Value>& Value::items() const {
    if (!pending_) return items_;
    pending_->build();
    return pending_->items;
}

const std::vector<Member>& Value::members() const {
    if (!pending_) return members_;
    pending_->build();
    return pending_->members;
}

// A value about to change takes its own copy of what copies of it share, or the built containers
// themselves when it is their only holder (the top level of a parse). References into the shared
// containers taken before are then no longer valid.
void Value::detach() {
    pending_->build();
    if (pending_.use_count() == 1) {
        items_ = std::move(pending_->items);
        members_ = std::move(pending_->members);
    } else {
        items_ = pending_->items;
        members_ = pending_->members;
    }
    pending_.reset();
}

std::vector<Value>& Value::items() {
    if (pending_) detach();
    return items_;
}

std::vector<Member>& Value::members() {
    if (pending_) detach();
    return members_;
}

Value parse(std::string_view text, std::size_t max_depth) {
    Checker checker(max_depth);
    // The quick pass recurses once per level: deeper limits are left to the parser alone.
    bool ok = max_depth <= kMaxDepth * 4 && QuickCheck(text, max_depth).run();
    if (!ok) {
        try {
            ok = json::sax_parse(text.begin(), text.end(), &checker, json::input_format_t::json, true);
        } catch (const nlohmann::detail::exception& ex) {
            checker.error_ = ex.what();
        }
    }
    if (!ok) {
        if (checker.too_deep_) throw JsonError::too_deep(max_depth);
        auto [line, column] = line_column(text, checker.position_);
        throw JsonError::syntax(checker.error_.empty() ? "invalid JSON" : checker.error_, line, column);
    }
    // The parser takes a leading UTF-8 byte-order mark as it would take a space.
    const std::size_t bom = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    const std::size_t begin = skip_space(text, bom);
    const std::size_t end = value_end(text, begin);
    if (text[begin] != '[' && text[begin] != '{') return scalar_token(text.substr(begin, end - begin));
    // The top level is built at once; what lies below waits for a reader.
    auto shared = std::make_shared<const std::string>(text.substr(begin, end - begin));
    Value root = Value::pending(text[begin] == '[' ? Value::Kind::Array : Value::Kind::Object, shared, 0,
                                shared->size());
    if (root.is_array())
        root.items();
    else
        root.members();
    return root;
}

Value parse_scalar(std::string_view token) { return scalar_token(token); }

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

}  // namespace orvanta::json
