#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "orvanta/core/grid.hpp"
#include "orvanta/modeling/constraints.hpp"
#include "orvanta/modeling/partition.hpp"
#include "orvanta/modeling/potential_field.hpp"
#include "orvanta/modeling/svgp.hpp"

namespace orvanta::modeling {

// What a successful fit leaves: one field of the engine named by the options.
using FittedField = std::variant<RbfField, PotentialField, SparseGp>;

RbfOptions rbf_options_from(const ImplicitModelOptions& options);
PotentialFieldOptions potential_field_options_from(const ImplicitModelOptions& options);
SparseGpOptions sparse_gp_options_from(const ImplicitModelOptions& options);

// Runs the engine named by `options.engine` on a checked set; throws ModelingError.
FittedField fit_implicit_field(const ImplicitModelOptions& options, const ConstraintSet& set);

double field_value(const FittedField& field, const Point3& p);
// The field's gradient; NaN for the Gaussian process, which has none.
Point3 field_gradient(const FittedField& field, const Point3& p);

// Values (and gradients) at every point, on the worker pool, in point order.
std::vector<double> evaluate_values(const FittedField& field, std::span<const Point3> points);
std::vector<Point3> evaluate_gradients(const FittedField& field, std::span<const Point3> points);
// Only for a SparseGp.
std::vector<double> evaluate_variances(const SparseGp& field, std::span<const Point3> points);

// The value of every cell of the grid in cell order; a masked-out cell is NaN unless `closed`.
std::vector<double> evaluate_block_cells(const FittedField& field, const core::BlockGrid& grid,
                                         const std::vector<std::uint8_t>* mask, bool closed);

}  // namespace orvanta::modeling
