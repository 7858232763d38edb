#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvanta/json/value.hpp"

namespace orvanta::json {

// Appends compact JSON (no spaces, no line breaks) to a text. The caller writes a well-formed
// sequence of calls; commas are placed by the writer.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name);

    // A finite number in the record form ("100.0", "1e+16", "1e-6"); NaN, +inf and -inf as the texts
    // "NaN", "inf" and "-inf", which the number readers accept back.
    void number(double v);
    // The same, finite numbers in the shortest text that reads back to them ("5", "2.5", "1e+16").
    void shortest_number(double v);
    void unsigned_integer(std::uint64_t v);
    void signed_integer(std::int64_t v);
    void boolean(bool b);
    void string(std::string_view s);
    void null();
    void value(const Value& v);

    std::string& text() noexcept { return out_; }

  private:
    void separate() {
        if (need_comma_) out_ += ',';
    }
    void open(char c) {
        separate();
        out_ += c;
        need_comma_ = false;
    }
    void close(char c) {
        out_ += c;
        need_comma_ = true;
    }

    std::string& out_;
    bool need_comma_ = false;
};

// A JSON string literal for the text, with the escapes of the record form.
void append_quoted(std::string& out, std::string_view s);

// Writes a value compactly (for round trips of parsed values).
std::string to_text(const Value& v);

}  // namespace orvanta::json
