#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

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
    // A reading error of the record layer itself (a value of the wrong type or length, a missing,
    // repeated or unknown name): the one kind `within` names the field of.
    static JsonError mismatch(std::string message);
    // A reading error placed in its text: the display ends with the line and column.
    static JsonError read_at(std::string message, std::uint64_t line, std::uint64_t column);
    // A mismatch of a member or item, named by the step that reached it (a member's name, or an item's
    // "[i]") before any steps it already holds: "{message} in field `structures[0].sill`". Any other
    // error, or one already placed by line and column, is returned as it is.
    static JsonError within(const JsonError& inner, std::string_view step);
    // The mismatch of a choice that no alternative reads ("data did not match any variant of untagged
    // enum {}"), naming the field where the alternative that read furthest into the value failed, when
    // one failed inside it: "{message} in field `kernel.rotation[1]`". Of alternatives that failed equally
    // deep the first is named.
    static JsonError choice(std::string message, std::initializer_list<const JsonError*> failures = {});

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

  private:
    JsonError(Kind kind, std::string display, std::string message)
        : Error(std::move(display)), kind_(kind), message_(std::move(message)), bare_(message_) {}

    Kind kind_;
    std::string message_;
    // The message without its field, and the field's path ("" for the value read itself).
    std::string bare_;
    std::string field_;
    bool placed_ = false;
    bool mismatch_ = false;
};

}  // namespace orvanta::json
