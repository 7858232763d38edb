#pragma once

// Stepwise conditional transform: each variable normal-scored within equal-probability classes of the
// Gaussian values of the variables before it.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/transforms/linear.hpp"

namespace orvanta::transforms {

using ClassKey = std::vector<std::uint16_t>;

struct StepwiseVariable {
    NormalScoreTable marginal;
    std::vector<std::pair<ClassKey, NormalScoreTable>> conditional;  // keys strictly ascending
};

struct StepwiseConditional {
    std::uint64_t classes = 10;
    std::vector<StepwiseVariable> variables;
};

StepwiseConditional fit_stepwise_conditional(std::span<const std::vector<double>> rows,
                                             std::optional<std::span<const double>> weights, std::uint64_t classes);
ClassKey stepwise_class_key(std::span<const double> values, std::uint64_t classes);
const NormalScoreTable& stepwise_conditional_table(const StepwiseConditional& model, std::size_t k,
                                                   std::span<const double> preceding);
double stepwise_transform_value(const StepwiseConditional& model, std::span<const double> preceding, std::size_t k,
                                double x);
double stepwise_back_transform_value(const StepwiseConditional& model, std::span<const double> preceding,
                                     std::size_t k, double y);
Rows stepwise_transform_rows(const StepwiseConditional& model, std::span<const std::vector<double>> rows);
Rows stepwise_inverse_transform_rows(const StepwiseConditional& model, std::span<const std::vector<double>> rows);

void write_stepwise(const StepwiseConditional& s, json::Writer& w);
// Also checks what the lookups rely on: classes in range, keys of the right length, in range and
// strictly ascending, tables of matching lengths.
StepwiseConditional read_stepwise(const json::Value& v);

}  // namespace orvanta::transforms
