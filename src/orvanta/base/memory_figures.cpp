#include "orvanta/base/memory_figures.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvanta {

namespace {
std::string fixed_decimals(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}
}  // namespace

MemoryFigures memory_figures(double need, double limit) {
    const double need_unit = need < 1e9 ? 1e6 : 1e9;
    const double limit_unit = limit < 1e9 ? 1e6 : 1e9;
    const char* need_name = need_unit == 1e6 ? " MB" : " GB";
    const char* limit_name = limit_unit == 1e6 ? " MB" : " GB";
    MemoryFigures out;
    // Nine decimals of a GB are single bytes: any need above its limit differs by then.
    for (int d = 1; d <= 9; ++d) {
        const double scale = std::pow(10.0, d);
        const std::string n = fixed_decimals(need / need_unit, d);
        const std::string l = fixed_decimals(std::floor(limit / limit_unit * scale) / scale, d);
        const bool differ = need_unit != limit_unit || !std::isfinite(need) ||
                            std::strtod(n.c_str(), nullptr) > std::strtod(l.c_str(), nullptr);
        // A need no larger than its limit (never asked for) keeps one decimal.
        if (d == 1 || differ) out = {n + need_name, l + limit_name};
        if (differ) break;
    }
    return out;
}

}  // namespace orvanta
