#pragma once

#include <span>
#include <string>

#include "orvanta/base/kdtree.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms {

// A k-d tree whose construction failure (too many points) is reported as a transforms error.
inline KdTree build_tree(std::span<const double> xyz) {
    try {
        return KdTree(xyz);
    } catch (const TransformError&) {
        throw;
    } catch (const Error& e) {
        throw TransformError::invalid_parameters(e.what());
    }
}

// A search over points so far apart that their squared distances overflow, refused naming the points.
[[noreturn]] inline void refuse_far_points(const std::string& what) {
    throw TransformError::invalid_parameters(what + " lie too far apart: their squared distances overflow");
}

}  // namespace orvanta::transforms
