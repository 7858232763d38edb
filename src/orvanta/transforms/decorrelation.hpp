#pragma once

// The fitted decorrelating transform of a multivariate simulation: one of the four multivariate
// transforms, mapping rows of variables to rows of factors and back.

#include <span>
#include <variant>

#include "orvanta/transforms/linear.hpp"
#include "orvanta/transforms/ppmt.hpp"
#include "orvanta/transforms/stepwise.hpp"

namespace orvanta::transforms {

struct Decorrelation {
    std::variant<Pca, Maf, StepwiseConditional, Ppmt> model;

    Rows transform(std::span<const std::vector<double>> rows) const;
    Rows inverse_transform(std::span<const std::vector<double>> factors) const;
};

}  // namespace orvanta::transforms
