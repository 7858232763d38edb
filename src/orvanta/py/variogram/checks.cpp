/*
 * Refuses variogram numbers that cannot be evaluated, stopping at the first test that fails. The
 * whole-model check chains the single ones in a fixed order, nugget, then each structure, then
 * angles, so a model with several faults reports the earliest.
 */
#include "orvanta/py/variogram/checks.hpp"

#include <cmath>

#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

namespace {
constexpr const char* kStructureNumbers = "need sill >= 0 and range > 0";
}  // namespace

void check_anisotropy_angles(const std::optional<variogram::Anisotropy>& anisotropy) {
    // A non-finite angle turns every rotated lag into NaN.
    if (anisotropy && !(std::isfinite(anisotropy->azimuth()) && std::isfinite(anisotropy->dip()) &&
                        std::isfinite(anisotropy->rake())))
        raise_invalid("rotation must be finite");
}

// The negated comparison also refuses NaN, which `range <= 0` would let through.
void check_structure_range(double range) {
    if (!(range > 0)) raise_invalid(kStructureNumbers);
}

void check_structure_numbers(double sill, double range) {
    if (!(sill >= 0)) raise_invalid(kStructureNumbers);
    check_structure_range(range);
    // An infinite sill passes the test above but leaves nothing to evaluate.
    if (!std::isfinite(sill)) raise_invalid("sill must be finite");
}

// NaN is not below zero, so it passes the first test and is refused by the second; minus infinity
// gets the ">= 0" text.
void check_nugget(double nugget) {
    if (nugget < 0) raise_invalid("nugget must be >= 0");
    if (!std::isfinite(nugget)) raise_invalid("nugget must be finite");
}

void check_stored_variogram(const variogram::Variogram& variogram) {
    check_nugget(variogram.nugget());
    for (const variogram::Structure& s : variogram.structures()) {
        check_structure_numbers(s.sill, s.range);
        variogram::check_model_parameters(s.model);
    }
    check_anisotropy_angles(variogram.anisotropy());
}

}  // namespace orvanta::py
