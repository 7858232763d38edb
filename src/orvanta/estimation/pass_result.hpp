#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvanta::estimation {

// A target estimated by pass `pass` (0-based) of a multi-pass run.
template <class R>
struct PassResult {
    std::uint64_t pass = 0;
    R result;
};

template <class R>
using PassResults = std::vector<std::optional<PassResult<R>>>;

}  // namespace orvanta::estimation
