#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

enum class DomainMethod { Nearest, Majority, Solid };

struct DomainSample {
    core::Vec3 point;
    std::string label;
};

struct DomainAssignment {
    std::optional<std::string> label;  // none for a target with a NaN coordinate
    double confidence;
};

// A label and a confidence per target, in target order. Throws BlocksError before any work when the
// method lacks what it needs.
std::vector<DomainAssignment> assign_domains(const std::vector<core::Vec3>& targets,
                                             const std::vector<DomainSample>& samples, DomainMethod method,
                                             std::uint64_t n, const core::Mesh* mesh);

}  // namespace orvanta::blocks
