/*
 * Computes with compositions as vectors: perturbation acts as addition and powering as scaling,
 * both on closed parts, while the inner product, norm and distance work on clr coordinates.
 * Validity of the parts is left to the closure, which the clr also goes through.
 */
#include "orvanta/coda/geometry.hpp"

#include <cmath>
#include <string>

#include "orvanta/coda/error.hpp"
#include "orvanta/coda/logratio.hpp"

namespace orvanta::coda {

namespace {

// Must run before the loops, which index both spans by the first one's size.
void check_same_parts(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size())
        throw CodaError::invalid_parameters(std::to_string(a.size()) + " parts against " + std::to_string(b.size()));
}

}  // namespace

// The closure tests the products, not the inputs: {-1, -2} with itself gives {1, 4}, closed to
// {0.2, 0.8}.
std::vector<double> perturb_compositions(std::span<const double> a, std::span<const double> b) {
    check_same_parts(a, b);
    std::vector<double> p(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) p[i] = a[i] * b[i];
    return close_composition(p, 1.0);
}

// Closing first makes bad parts fail before alpha is looked at. {1, 4} with alpha 0.5 closes to
// {0.2, 0.8}, and the roots close to {1/3, 2/3}.
std::vector<double> power_composition(std::span<const double> x, double alpha) {
    std::vector<double> c = close_composition(x, 1.0);
    for (double& v : c) v = std::pow(v, alpha);
    // The parts were positive and finite once closed: a power that takes one to 0, infinity or NaN is
    // the exponent's fault.
    for (double v : c)
        if (!(v > 0) || !std::isfinite(v))
            throw CodaError::invalid_parameters("alpha must leave every part positive and finite");
    return close_composition(c, 1.0);
}

double composition_aitchison_inner_product(std::span<const double> a, std::span<const double> b) {
    check_same_parts(a, b);
    const std::vector<double> za = composition_clr(a);
    const std::vector<double> zb = composition_clr(b);
    double s = -0.0;
    for (std::size_t i = 0; i < za.size(); ++i) s += za[i] * zb[i];
    return s;
}

double composition_aitchison_norm(std::span<const double> x) {
    double s = -0.0;
    for (double z : composition_clr(x)) s += z * z;
    return std::sqrt(s);
}

double composition_aitchison_distance(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) throw CodaError::invalid_parameters("length mismatch");
    const std::vector<double> za = composition_clr(a);
    const std::vector<double> zb = composition_clr(b);
    double s = -0.0;
    for (std::size_t i = 0; i < za.size(); ++i) {
        const double d = za[i] - zb[i];
        s += d * d;
    }
    return std::sqrt(s);
}

}  // namespace orvanta::coda
