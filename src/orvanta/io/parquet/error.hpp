#pragma once

#include <string>

#include "orvanta/base/error.hpp"

namespace orvanta::io::parquet {

// Failures of the Parquet library: a damaged or truncated file, a codec that is not built in, an
// encoding that cannot be written.
class ParquetError : public Error {
public:
    explicit ParquetError(std::string message) : Error("Parquet error: " + message), message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

}  // namespace orvanta::io::parquet
