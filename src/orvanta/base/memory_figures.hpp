#pragma once

#include <string>

namespace orvanta {

// The figures of a need above a limit, each with its unit ("96.3 MB", "2.4 GB"; MB below 1 GB): the
// need rounded, the limit rounded down, with as many decimals as it takes for the two to differ, so
// that a refusal never reads as a need no larger than its limit.
struct MemoryFigures {
    std::string need;
    std::string limit;
};
MemoryFigures memory_figures(double need, double limit);

}  // namespace orvanta
