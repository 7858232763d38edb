#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvanta::coda {

using Basis = std::vector<std::vector<double>>;

// Each operation works on one composition or coordinate vector and throws CodaError.
std::vector<double> close_composition(std::span<const double> parts, double total);
std::vector<double> composition_clr(std::span<const double> parts);
std::vector<double> composition_from_clr(std::span<const double> coords);
std::vector<double> composition_alr(std::span<const double> parts);
std::vector<double> composition_alr_with_reference(std::span<const double> parts, std::size_t reference);
std::vector<double> composition_from_alr(std::span<const double> coords);
std::vector<double> composition_from_alr_with_reference(std::span<const double> coords, std::size_t reference);
// Pivot balances: coordinate i - 1 compares the first i parts with part i.
std::vector<double> composition_ilr(std::span<const double> parts);
std::vector<double> composition_ilr_with_basis(std::span<const double> parts, const Basis& basis);
std::vector<double> composition_from_ilr(std::span<const double> coords);
std::vector<double> composition_from_ilr_with_basis(std::span<const double> coords, const Basis& basis);
// The same operations writing into `out`, sized as the vector forms' results, so that rows of a
// matrix need no allocation each; `scratch` is reused between calls.
void close_composition_into(std::span<const double> parts, double total, std::span<double> out);
void composition_clr_into(std::span<const double> parts, std::span<double> out);
void composition_ilr_into(std::span<const double> parts, std::span<double> out, std::vector<double>& scratch);
void composition_ilr_with_basis_into(std::span<const double> parts, const Basis& basis, std::span<double> out,
                                     std::vector<double>& scratch);
// Orthonormal clr weights of the balances of a sign matrix (1 numerator, -1 denominator, 0 outside).
Basis build_partition_basis(const std::vector<std::vector<std::int8_t>>& signs);

}  // namespace orvanta::coda
