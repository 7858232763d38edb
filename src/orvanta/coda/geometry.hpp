/*
 * Declares the operations on whole compositions, which take raw parts and close them as needed.
 */
#pragma once

#include <span>
#include <vector>

namespace orvanta::coda {

// Aitchison geometry of single compositions; each throws CodaError.
std::vector<double> perturb_compositions(std::span<const double> a, std::span<const double> b);
std::vector<double> power_composition(std::span<const double> x, double alpha);
// Like perturbation and distance, this needs both compositions to have the same number of parts.
double composition_aitchison_inner_product(std::span<const double> a, std::span<const double> b);
double composition_aitchison_norm(std::span<const double> x);
double composition_aitchison_distance(std::span<const double> a, std::span<const double> b);

}  // namespace orvanta::coda
