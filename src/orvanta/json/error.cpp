/*
 * Builds the errors of the JSON layer, giving each a display text for what() and a message.
 * Mismatches also keep the message without its field, so that within can extend the path and
 * rebuild the text as an error climbs out of nested values. Placing an error by line and column
 * ends that growth, so field names must be added first.
 */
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
        // An item step joins without a dot: "rotation" before "[1]" gives "rotation[1]", and
        // "kernel" before that gives "kernel.rotation[1]".
        if (inner.field_.front() != '[') field += '.';
        field += inner.field_;
    }
    // Starting from bare_ keeps the inner field text from appearing twice; bare_ is then restored
    // for the next step outwards.
    JsonError e = read(inner.bare_ + " in field `" + field + "`");
    e.bare_ = inner.bare_;
    e.field_ = std::move(field);
    e.mismatch_ = true;
    return e;
}

JsonError JsonError::choice(std::string message, std::initializer_list<const JsonError*> failures) {
    // Steps into the value: members and items of a path such as "kernel.rotation[1]".
    const auto depth = [](const JsonError& e) {
        if (!e.mismatch_ || e.placed_ || e.field_.empty()) return std::size_t{0};
        // A leading name has no dot to count, so "kernel.rotation[1]" is 1 + 2 = 3 steps and
        // "[1][1]" is 2.
        std::size_t steps = e.field_.front() == '[' ? 0 : 1;
        for (char c : e.field_) steps += c == '.' || c == '[';
        return steps;
    };
    const JsonError* furthest = nullptr;
    for (const JsonError* e : failures)
        if (e && depth(*e) > (furthest ? depth(*furthest) : 0)) furthest = e;
    JsonError e = mismatch(message);
    if (!furthest) return e;
    JsonError named = read(message + " in field `" + furthest->field_ + "`");
    // Moved last, because both read calls above need the text.
    named.bare_ = std::move(message);
    named.field_ = furthest->field_;
    named.mismatch_ = true;
    return named;
}

JsonError JsonError::read(std::string message) {
    std::string display = message;
    return JsonError(Kind::Read, std::move(display), std::move(message));
}

}  // namespace orvanta::json
