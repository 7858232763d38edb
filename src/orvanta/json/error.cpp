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
    return JsonError(Kind::Read, std::move(display), std::move(message));
}

JsonError JsonError::read(std::string message) {
    std::string display = message;
    return JsonError(Kind::Read, std::move(display), std::move(message));
}

}  // namespace orvanta::json
