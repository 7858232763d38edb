#pragma once

#include <string>

#include "orvanta/base/error.hpp"

namespace orvanta::columnar {

// Failures of the columnar layer. The display text carries the kind's prefix, as users of Arrow
// libraries know it ("Invalid argument error: ...").
class ArrowError : public Error {
public:
    enum class Kind { InvalidArgument, Cast, Compute, Schema, CDataInterface, NotYetImplemented, Overflow };

    ArrowError(Kind kind, std::string message)
        : Error(prefix(kind) + message), kind_(kind), message_(std::move(message)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

    static std::string prefix(Kind kind) {
        switch (kind) {
            case Kind::InvalidArgument: return "Invalid argument error: ";
            case Kind::Cast: return "Cast error: ";
            case Kind::Compute: return "Compute error: ";
            case Kind::Schema: return "Schema error: ";
            case Kind::CDataInterface: return "C Data interface error: ";
            case Kind::NotYetImplemented: return "Not yet implemented: ";
            case Kind::Overflow: return "Arithmetic overflow: ";
        }
        return "";
    }

private:
    Kind kind_;
    std::string message_;
};

}  // namespace orvanta::columnar
