#pragma once

#include <span>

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

}  // namespace orvanta::transforms
