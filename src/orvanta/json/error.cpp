#include "orvanta/json/error.hpp"

namespace orvanta::json {

JsonError JsonError::syntax(std::string message, std::uint64_t line, std::uint64_t column) {
    std::string display = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return JsonError(Kind::Syntax, std::move(display), std::move(message));
}

JsonError JsonError::too_deep(std::uint64_t max_depth) {
    std::string message = "JSON nested deeper than " + std::to_string(max_depth) + " levels";
    return JsonError(Kind::Syntax, message, message);
}

JsonError JsonError::read_at(std::string message, std::uint64_t line, std::uint64_t column) {
    std::string display = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
    JsonError e(Kind::Read, std::move(display), std::move(message));
    e.placed_ = true;
    return e;
}

JsonError JsonError::mismatch(std::string message) {
    JsonError e = read(std::move(message));
    e.mismatch_ = true;
    return e;
}

JsonError JsonError::within(const JsonError& inner, std::string_view step) {
    // A path through hundreds of nested records says no more than its first steps.
    if (!inner.mismatch_ || inner.placed_ || inner.field_.size() > 200) return inner;
    std::string field(step);
    if (!inner.field_.empty()) {
        if (inner.field_.front() != '[') field += '.';
        field += inner.field_;
    }
    JsonError e = read(inner.bare_ + " in field `" + field + "`");
    e.bare_ = inner.bare_;
    e.field_ = std::move(field);
    e.mismatch_ = true;
    return e;
}

JsonError JsonError::read(std::string message) {
    std::string display = message;
    return JsonError(Kind::Read, std::move(display), std::move(message));
}

}  // namespace orvanta::json
