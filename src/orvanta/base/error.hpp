#pragma once

#include <exception>
#include <string>

namespace orvanta {

// Which Python exception an error becomes at the module boundary.
enum class ErrorClass { InvalidInput, FileError, MissingColumn };

// Base of every engine area's error type. `what()` is the display text users read; it is fixed when
// the error is made so that wrapping by an outer area never changes it.
class Error : public std::exception {
public:
    Error(std::string display, ErrorClass cls = ErrorClass::InvalidInput)
        : display_(std::move(display)), class_(cls) {}

    const char* what() const noexcept override { return display_.c_str(); }
    const std::string& display() const noexcept { return display_; }
    ErrorClass error_class() const noexcept { return class_; }

private:
    std::string display_;
    ErrorClass class_;
};

// A broken internal invariant: never expected, reported as SystemError at the Python boundary.
class InternalFault : public std::exception {
public:
    explicit InternalFault(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace orvanta
