#include "orvanta/transforms/numeric.hpp"

#include <cmath>

#include "orvanta/base/scaling.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms {

double checked_weight_sum(std::span<const double> weights, std::size_t n, const char* message) {
    bool bad = weights.size() != n;
    double sum = 0.0;
    for (std::size_t i = 0; !bad && i < n; ++i) {
        const double w = weights[i];
        if (!std::isfinite(w) || w < 0.0) bad = true;
        sum += w;
    }
    if (bad || !(sum > 0.0)) throw TransformError::invalid_parameters(message);
    return sum;
}

std::vector<double> normalized_weights(std::size_t n, std::optional<std::span<const double>> weights) {
    std::vector<double> w(n, 1.0 / static_cast<double>(n));
    if (weights) {
        // Summed over the power of two that brings the largest near 1, which changes no bit of the
        // ratios: a total of weights near the top of the float range would overflow, and every
        // normalized weight would be 0.
        const int e = scale_exponent(*weights);
        double sum = 0.0;
        for (double x : *weights) sum += std::ldexp(x, -e);
        if (sum <= 0.0) throw TransformError::invalid_parameters("weights sum ≤ 0");
        for (std::size_t i = 0; i < n; ++i) w[i] = std::ldexp((*weights)[i], -e) / sum;
    }
    return w;
}

}  // namespace orvanta::transforms
