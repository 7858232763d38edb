#pragma once

#include <string>

#include "orvanta/base/error.hpp"
#include "orvanta/core/error.hpp"

namespace orvanta::blocks {

// The one error type of the geometry operations on meshes and block models.
class BlocksError : public Error {
public:
    enum class Kind { Core, InvalidGrid, InvalidMesh, PointInSolid, DomainAssignment, Outline };

    // A core failure met inside a geometry operation; its text is kept unchanged.
    static BlocksError core(const core::CoreError& inner);
    static BlocksError invalid_grid(std::string message);
    static BlocksError invalid_mesh(std::string message);
    static BlocksError point_in_solid(std::string message);
    static BlocksError domain_assignment(std::string message);
    // Shown as the text alone, without a prefix.
    static BlocksError outline(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The variant's text without its display prefix (the core error's display text for Core).
    const std::string& message() const noexcept { return message_; }

private:
    BlocksError(Kind kind, std::string display, std::string message, ErrorClass cls = ErrorClass::InvalidInput)
        : Error(std::move(display), cls), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace orvanta::blocks
