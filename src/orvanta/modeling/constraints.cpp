/*
 * Checks the options of an implicit model and turns geological measurements into the rows a fit
 * works on. Option rules throw Error, while bad angles or unusable sets throw ModelingError.
 * constraint_set_from feeds each input to the matching add method, where a plane becomes two
 * derivative rows, a lineation one, and angles are checked on the way. check_constraint_set is a
 * separate step over the finished set, covering what the add methods let through, such as
 * non-finite positions.
 */
#include "orvanta/modeling/constraints.hpp"

#include <cmath>

#include "orvanta/base/error.hpp"
#include "orvanta/base/number_text.hpp"
#include "orvanta/base/text.hpp"
#include "orvanta/modeling/error.hpp"

namespace orvanta::modeling {

namespace {

// Radians per degree.
constexpr double kDegree = 0.017453292519943295;

[[noreturn]] void refuse(std::string text) { throw Error(std::move(text)); }

Point3 unit_or_throw(const Point3& d) {
    const double n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double n = std::sqrt(n2);
    // A NaN component slips past the zero test but makes n NaN, and an overflowing square makes it
    // infinite; both are refused here under the same message.
    if (n2 == 0.0 || !std::isfinite(n)) throw ModelingError::invalid_parameter("direction vector has zero length");
    return {d[0] / n, d[1] / n, d[2] / n};
}

}  // namespace

RbfKernel parse_rbf_kernel(const std::string& text) {
    if (text == "biharmonic") return RbfKernel::Biharmonic;
    if (text == "triharmonic") return RbfKernel::Triharmonic;
    if (text == "thin-plate") return RbfKernel::ThinPlate;
    refuse("kernel must be biharmonic, triharmonic or thin-plate, not " + quoted_text(text));
}

const char* rbf_kernel_name(RbfKernel k) noexcept {
    switch (k) {
        case RbfKernel::Biharmonic: return "biharmonic";
        case RbfKernel::Triharmonic: return "triharmonic";
        case RbfKernel::ThinPlate: return "thin-plate";
    }
    // Reached only by a value cast from outside the enumerators.
    return "biharmonic";
}

void validate_implicit_model_options(const ImplicitModelOptions& o) {
    // Called only for its throw, so a bad kernel is refused even for engines other than rbf.
    parse_rbf_kernel(o.kernel);
    const std::string& e = o.engine;
    if (e != "gp" && e != "kriging" && e != "rbf") refuse("engine must be rbf, kriging or gp, not " + quoted_text(e));
    if (e == "kriging" && !o.variogram) refuse("engine=\"kriging\" needs a variogram");
    // Negative zero equals 0.0 and passes; NaN fails both comparisons and is refused.
    if (!(o.smoothing == 0.0 || (o.smoothing > 0.0 && std::isfinite(o.smoothing)))) refuse("smoothing must be >= 0");
    // These engine rules precede the range checks below, so gp with patch 5 is told that patch is
    // for rbf, not that 5 is too small.
    if (e == "kriging") {
        if (o.rotation || o.ratios) refuse("engine=\"kriging\" takes its anisotropy from the variogram");
        if (o.patch) refuse("patch applies to engine=\"rbf\" only");
    } else if (e == "gp") {
        if (o.ratios) refuse("engine=\"gp\" learns its ranges; give rotation only");
        if (o.patch) refuse("patch applies to engine=\"rbf\" only");
    }
    if (o.patch && *o.patch >= 1 && *o.patch <= 9) refuse("patch must be 0 (dense) or at least 10");
    if (o.ratios)
        for (double r : *o.ratios)
            if (!(std::isfinite(r) && r > 0.0)) refuse("ratios must be > 0");
}

std::array<Point3, 2> check_plane_angles(double dip, double dip_direction) {
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(std::isfinite(dip) && dip >= 0.0 && dip <= 90.0))
        throw ModelingError::invalid_parameter("dip must be between 0 and 90 degrees, got " + plain_number(dip));
    if (!std::isfinite(dip_direction)) throw ModelingError::invalid_parameter("dip direction must be a finite angle");
    const double d = dip * kDegree, a = dip_direction * kDegree;
    const double sd = std::sin(d), cd = std::cos(d), sa = std::sin(a), ca = std::cos(a);
    // Angles turn from +y towards +x, with z up. Dip 90 towards 90 gives sd = 1, cd near 0, so
    // down-dip is about (0, 0, -1) and strike about (0, -1, 0). Strike has no z part and stays
    // defined at dip 0, where down-dip lies flat along the dip direction.
    return {unit_or_throw({sa * cd, ca * cd, -sd}), unit_or_throw({ca, -sa, 0.0})};
}

Point3 lineation_direction(double plunge, double trend) {
    if (!(std::isfinite(plunge) && plunge >= 0.0 && plunge <= 90.0))
        throw ModelingError::invalid_parameter("plunge must be between 0 and 90 degrees, got " + plain_number(plunge));
    if (!std::isfinite(trend)) throw ModelingError::invalid_parameter("trend must be a finite angle");
    const double p = plunge * kDegree, t = trend * kDegree;
    // Plunge 30 with trend 0 gives (0, 0.866, -0.5).
    return unit_or_throw({std::cos(p) * std::sin(t), std::cos(p) * std::cos(t), -std::sin(p)});
}

void ConstraintSet::add_plane(const Point3& p, double dip, double dip_direction) {
    // Both directions are computed before either row is added, so bad angles leave the set
    // unchanged.
    const auto dirs = check_plane_angles(dip, dip_direction);
    // A target of 0.0 in two perpendicular directions asks for a field that is flat within the
    // plane at p.
    derivatives.push_back({p, dirs[0], 0.0});
    derivatives.push_back({p, dirs[1], 0.0});
}

void ConstraintSet::add_lineation(const Point3& p, double plunge, double trend) {
    derivatives.push_back({p, lineation_direction(plunge, trend), 0.0});
}

void check_constraint_set(const ConstraintSet& set) {
    // One value row is enough to pass; derivative rows are optional, but their positions must be
    // finite. Directions are not looked at, as the add methods produce unit vectors.
    if (!set.values.empty()) {
        for (const ValueConstraint& v : set.values)
            if (!std::isfinite(v.value) || !std::isfinite(v.position[0]) || !std::isfinite(v.position[1]) ||
                !std::isfinite(v.position[2]))
                throw ModelingError::invalid_parameter("a value constraint has a non-finite coordinate or value");
        for (const DerivativeConstraint& d : set.derivatives)
            if (!std::isfinite(d.position[0]) || !std::isfinite(d.position[1]) || !std::isfinite(d.position[2]))
                throw ModelingError::invalid_parameter("a derivative constraint has a non-finite coordinate");
        return;
    }
    if (!set.derivatives.empty())
        throw ModelingError::insufficient_data(
            std::to_string(set.derivatives.size()) +
            " structural constraints but no sample or boundary point: orientations fix the shape of the field, "
            "not its level, so no particular isovalue means anything. Add at least one logged sample or one "
            "boundary pick.");
    throw ModelingError::insufficient_data("no constraints");
}

ConstraintSet constraint_set_from(const std::vector<ImplicitConstraint>& inputs) {
    ConstraintSet set;
    for (const ImplicitConstraint& c : inputs) {
        switch (c.kind) {
            // The meaning of a and b depends on the kind: a is the value, dip or plunge, and b the
            // dip direction or trend. Boundary ignores both.
            case ImplicitConstraint::Kind::Value: set.add_value(c.position, c.a); break;
            case ImplicitConstraint::Kind::Boundary: set.add_boundary(c.position); break;
            case ImplicitConstraint::Kind::Plane: set.add_plane(c.position, c.a, c.b); break;
            case ImplicitConstraint::Kind::Lineation: set.add_lineation(c.position, c.a, c.b); break;
        }
    }
    return set;
}

}  // namespace orvanta::modeling
