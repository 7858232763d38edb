/*
 * Forwards a fitted model's row mapping, in either direction, to the functions for the model type
 * held in the variant. The two principal entry points mirror each other, with the linear models
 * passing on only their map and the others the whole model.
 */
#include "orvanta/transforms/decorrelation.hpp"

namespace orvanta::transforms {

namespace {
// Merges the lambdas into one callable for std::visit. A model type added to the variant without a
// matching lambda here fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

Rows Decorrelation::transform(std::span<const std::vector<double>> rows) const {
    return std::visit(Overload{[&](const Pca& p) { return linear_transform_rows(p.map, rows); },
                               [&](const Maf& m) { return linear_transform_rows(m.map, rows); },
                               [&](const StepwiseConditional& s) { return stepwise_transform_rows(s, rows); },
                               [&](const Ppmt& p) { return ppmt_transform_rows(p, rows); }},
                      model);
}

Rows Decorrelation::inverse_transform(std::span<const std::vector<double>> factors) const {
    return std::visit(Overload{[&](const Pca& p) { return linear_inverse_transform_rows(p.map, factors); },
                               [&](const Maf& m) { return linear_inverse_transform_rows(m.map, factors); },
                               [&](const StepwiseConditional& s) { return stepwise_inverse_transform_rows(s, factors); },
                               [&](const Ppmt& p) { return ppmt_inverse_transform_rows(p, factors); }},
                      model);
}

}  // namespace orvanta::transforms
