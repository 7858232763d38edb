/*
 * Turns the depth, azimuth and inclination readings of a hole into positions in space.
 * desurvey_segment computes one step between two readings, desurvey_hole chains such steps from
 * the collar down, and desurvey_collar first prepares a hole's readings and extends them to its
 * deepest interval end. desurvey_collars does this for a set of holes and gathers the paths by
 * hole id. Each step starts from the position the previous one reached, so the readings must be in
 * depth order.
 */
#include "orvanta/drillholes/desurvey.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/drillholes/error.hpp"
#include "orvanta/drillholes/parallel.hpp"

namespace orvanta::drillholes {

namespace {
// Turns survey angles in degrees into the radians that the standard sine and cosine take.
constexpr double kDegree = 0.017453292519943295;
}

std::string_view desurvey_method_name(DesurveyMethod m) noexcept {
    switch (m) {
        case DesurveyMethod::MinimumCurvature: return "minimum_curvature";
        case DesurveyMethod::Tangential: return "tangential";
        case DesurveyMethod::BalancedTangential: return "balanced_tangential";
    }
    // Reached for a value outside the enum; the name is then empty.
    return {};
}

// Searches by way of desurvey_method_name, so the spellings live in one place. The match is exact,
// including case. The loop bound and the casts rely on the enum values running from 0 to 2, so a
// new method needs a higher bound.
std::optional<DesurveyMethod> desurvey_method_from_name(std::string_view name) noexcept {
    for (int i = 0; i < 3; ++i)
        if (desurvey_method_name(static_cast<DesurveyMethod>(i)) == name) return static_cast<DesurveyMethod>(i);
    return std::nullopt;
}

std::optional<Station> desurvey_segment(const Station& last, const SurveyStation& upper, const SurveyStation& lower,
                                        DesurveyMethod method) {
    const double dmd = lower.depth - upper.depth;
    // Equal depths end here, as do readings that go back up, so callers can pass neighbouring rows
    // without checking them first.
    if (dmd <= 0) return std::nullopt;
    // A station at +inf lies at infinity along each component the direction moves, and keeps the
    // last station's value along those it does not (an infinite length times 0 is no offset).
    if (dmd == std::numeric_limits<double>::infinity() && std::isfinite(upper.depth)) {
        // Takes a trial step of length 1 from the origin to learn the sign of the movement on each
        // axis. The step has a finite length, so the call does not recurse again. For a vertical
        // hole x and y keep their values and z goes to minus infinity.
        SurveyStation unit = lower;
        unit.depth = upper.depth + 1;
        const auto step = desurvey_segment({upper.depth, 0, 0, 0}, upper, unit, method);
        auto away = [](double from, double by) {
            return by == 0 ? from : from + std::copysign(std::numeric_limits<double>::infinity(), by);
        };
        return Station{lower.depth, away(last.x, step->x), away(last.y, step->y), away(last.z, step->z)};
    }
    const double az1 = upper.azimuth * kDegree, inc1 = upper.inclination * kDegree;
    const double az2 = lower.azimuth * kDegree, inc2 = lower.inclination * kDegree;
    // Each sine and cosine once; the formulas below reuse them.
    const double si1 = std::sin(inc1), si2 = std::sin(inc2), ci1 = std::cos(inc1), ci2 = std::cos(inc2);
    // Weights of the upper and lower direction in the step; the methods differ in nothing else.
    double w1 = 0, w2 = 0;
    switch (method) {
        case DesurveyMethod::MinimumCurvature: {
            const double sines = si1 * si2;
            // Cosine of the angle between the two directions. With equal azimuths the second term
            // vanishes and the angle is the difference in inclination.
            double cos_beta = std::cos(inc2 - inc1) - sines * (1.0 - std::cos(az2 - az1));
            // Rounding can push the cosine just past 1, where acos would give NaN.
            cos_beta = std::min(std::max(cos_beta, -1.0), 1.0);
            const double beta = std::acos(cos_beta);
            // Stretches the two straight halves to fit a circular arc. For a right angle it is
            // tan(45 degrees) * 4 / pi, about 1.273. Near zero the factor tends to 1, and the
            // branch avoids dividing by zero.
            const double rf = beta < 1e-9 ? 1.0 : std::tan(beta * 0.5) * (2.0 / beta);
            w1 = w2 = (dmd * 0.5) * rf;
            break;
        }
        // w2 stays 0, so the lower reading's direction has no effect.
        case DesurveyMethod::Tangential: w1 = dmd; break;
        case DesurveyMethod::BalancedTangential: w1 = w2 = dmd * 0.5; break;
    }
    // Azimuth 0 points along y and 90 along x. The downward part is subtracted from z, so z falls
    // with depth.
    const double de = (w1 * si1) * std::sin(az1) + (w2 * si2) * std::sin(az2);
    const double dn = (w1 * si1) * std::cos(az1) + (w2 * si2) * std::cos(az2);
    const double dd = w1 * ci1 + w2 * ci2;
    return Station{lower.depth, last.x + de, last.y + dn, last.z - dd};
}

std::vector<Station> desurvey_hole(const Collar& collar, std::span<const SurveyStation> survey,
                                   DesurveyMethod method) {
    if (survey.empty()) throw DrillholeError::invalid_survey("At least one survey station required");
    for (const auto& s : survey)
        if (s.hole != collar.hole)
            throw DrillholeError::invalid_survey("Station " + plain_number(s.depth) + " belongs to hole " + s.hole +
                                                 ", expected " + collar.hole);
    // Sorts a copy, as the caller's span is read-only. Rows with equal depths keep their input
    // order, which decides which of them starts the next segment.
    std::vector<SurveyStation> sorted(survey.begin(), survey.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SurveyStation& a, const SurveyStation& b) { return total_order_less(a.depth, b.depth); });
    std::vector<Station> out;
    out.reserve(sorted.size() + 1);
    out.push_back({0.0, collar.x, collar.y, collar.z});
    // The stretch from the collar to the first reading takes that reading's direction at both ends
    // and is therefore straight. A first reading at depth 0 or above adds no station.
    const SurveyStation top{collar.hole, 0.0, sorted[0].azimuth, sorted[0].inclination};
    if (auto s = desurvey_segment(out.back(), top, sorted[0], method)) out.push_back(*s);
    // The position comes from the last station reached, the direction from the previous row. For
    // rows at 50, 50 and 100 the second adds no station, but its direction begins the segment to
    // 100.
    for (std::size_t j = 1; j < sorted.size(); ++j)
        if (auto s = desurvey_segment(out.back(), sorted[j - 1], sorted[j], method)) out.push_back(*s);
    return out;
}

std::vector<Station> desurvey_collar(const Collar& collar, const SurveyMap& surveys, const DeepestEndMap& deepest,
                                     DesurveyMethod method) {
    std::vector<SurveyStation> stations;
    if (auto it = surveys.find(collar.hole); it != surveys.end())
        for (const auto& s : it->second)
            if (!std::isnan(s.depth)) stations.push_back(s);
    if (stations.empty()) stations.push_back({collar.hole, 0.0, 0.0, 0.0});
    // The sort makes back() the deepest reading, which extend compares with and copies its
    // direction from.
    std::stable_sort(stations.begin(), stations.end(),
                     [](const SurveyStation& a, const SurveyStation& b) { return total_order_less(a.depth, b.depth); });
    if (auto it = deepest.find(collar.hole); it != deepest.end()) {
        const auto extend = [&](double depth) {
            // The negated test also turns away NaN, which stands for a hole without a finite end.
            if (!(depth > stations.back().depth)) return;
            const auto last = stations.back();
            stations.push_back({collar.hole, depth, last.azimuth, last.inclination});
        };
        // The finite end first, so that finite depths keep the path they have without the infinite end.
        extend(it->second.finite);
        if (it->second.infinite) extend(std::numeric_limits<double>::infinity());
    }
    return desurvey_hole(collar, stations, method);
}

std::map<std::string, std::vector<Station>> desurvey_collars(std::span<const Collar> collars,
                                                             const SurveyMap& surveys, const DeepestEndMap& deepest,
                                                             DesurveyMethod method) {
    // One slot per collar, sized beforehand, so each task writes to its own element and the map is
    // filled after the work is done.
    std::vector<std::vector<Station>> paths(collars.size());
    for_each_hole(collars.size(), [&](std::size_t i) { paths[i] = desurvey_collar(collars[i], surveys, deepest, method); });
    std::map<std::string, std::vector<Station>> out;
    // If two collars share a hole id, the path of the later one replaces the earlier.
    for (std::size_t i = 0; i < collars.size(); ++i) out.insert_or_assign(collars[i].hole, std::move(paths[i]));
    return out;
}

}  // namespace orvanta::drillholes
