#pragma once

#include <cstdint>
#include <string>

#include "orvanta/base/error.hpp"

namespace orvanta::json {

// Errors of the JSON layer: a text that is not JSON (with its position), or a parsed value that does
// not have the shape a record reader expects (the message alone, no position).
class JsonError : public Error {
  public:
    enum class Kind { Syntax, Read };

    static JsonError syntax(std::string message, std::uint64_t line, std::uint64_t column);
    static JsonError too_deep(std::uint64_t max_depth);
    static JsonError read(std::string message);
    // A reading error placed in its text: the display ends with the line and column.
    static JsonError read_at(std::string message, std::uint64_t line, std::uint64_t column);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

  private:
    JsonError(Kind kind, std::string display, std::string message)
        : Error(std::move(display)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace orvanta::json
