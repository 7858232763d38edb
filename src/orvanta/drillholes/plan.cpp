/*
 * Plans straight parallel holes on a rotated grid so that they pass close to the given targets.
 * Targets are moved along the hole direction to the top elevation, turned into grid coordinates
 * and rounded to whole nodes in an ordered set, which merges targets sharing a node and fixes the
 * order of names. The nodes are then turned back into map coordinates, given a collar and extended
 * to the bottom. Parameters are checked first, because the geometry divides by the spacings and by
 * the sine of the dip.
 */
#include "orvanta/drillholes/plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "orvanta/drillholes/error.hpp"

namespace orvanta::drillholes {
namespace {

constexpr double kPlanDegree = 0.017453292519943295;
constexpr int kSlideLookups = 500;
constexpr double kSlideTolerance = 1e-9;

// Round half away from zero, saturating to the int64 range; NaN gives 0.
std::int64_t node_index(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    // Casting a double outside the int64 range is undefined, so the bounds are tested first. The
    // largest int64 has no exact double, hence the test against 2^63 with equality included; -2^63
    // is exact and may be cast.
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Pads to at least four digits: 7 gives P0007 and 12345 gives P12345.
std::string hole_name(std::size_t n) {
    std::string digits = std::to_string(n);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return "P" + digits;
}

}  // namespace

std::vector<std::pair<double, double>> project_targets_to_grid(std::span<const std::array<double, 3>> targets,
                                                               double top, double cot_dip, double a, double r) {
    const double sa = std::sin(a), ca = std::cos(a), sr = std::sin(r), cr = std::cos(r);
    std::vector<std::pair<double, double>> out;
    out.reserve(targets.size());
    for (const auto& t : targets) {
        // The horizontal distance the hole covers between the top and the target. With the top at
        // 0, a target at -100 and a dip of 45 it is 100.
        const double s = (top - t[2]) * cot_dip;
        const double x = t[0] - s * sa;
        const double y = t[1] - s * ca;
        out.emplace_back(x * sr + y * cr, x * cr - y * sr);
    }
    return out;
}

std::pair<double, double> grid_origin(std::span<const std::pair<double, double>> projected, double offset_along,
                                      double offset_across) {
    // With no points both stay infinite, which does no harm in plan_holes because there are then
    // no nodes to place.
    double along = std::numeric_limits<double>::infinity(), across = along;
    for (const auto& [u, v] : projected) {
        if (u < along) along = u;
        if (v < across) across = v;
    }
    return {along + offset_along, across + offset_across};
}

std::vector<PlannedHole> plan_holes(std::span<const std::array<double, 3>> targets, double top, double bottom,
                                    const PlanParams& p, const SurfaceLookup& surface) {
    auto positive = [](double s) { return std::isfinite(s) && s > 0; };
    if (!positive(p.spacing_along) || !positive(p.spacing_across))
        throw DrillholeError::invalid_collar("spacing must be positive");
    // Written as a negation so that NaN is refused too.
    if (!(p.dip > 0 && p.dip <= 90)) throw DrillholeError::invalid_collar("dip must be in (0, 90]");
    bool finite = std::isfinite(p.offset_along) && std::isfinite(p.offset_across) && std::isfinite(top) &&
                  std::isfinite(bottom) && std::isfinite(p.rotation) && std::isfinite(p.azimuth);
    for (const auto& t : targets) finite = finite && std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]);
    if (!finite) throw DrillholeError::invalid_collar("targets, angles and offset must be finite");

    const double r = p.rotation * kPlanDegree, a = p.azimuth * kPlanDegree, d = p.dip * kPlanDegree;
    const double sr = std::sin(r), cr = std::cos(r), sa = std::sin(a), ca = std::cos(a);
    const double sd = std::sin(d), cd = std::cos(d), cot = cd / sd;

    const auto projected = project_targets_to_grid(targets, top, cot, a, r);
    const auto [origin_along, origin_across] = grid_origin(projected, p.offset_along, p.offset_across);
    std::set<std::pair<std::int64_t, std::int64_t>> nodes;  // (across, along): across-major order
    for (const auto& [u, v] : projected)
        nodes.emplace(node_index((v - origin_across) / p.spacing_across), node_index((u - origin_along) / p.spacing_along));

    std::vector<PlannedHole> holes;
    for (const auto& [j, i] : nodes) {
        const double along = static_cast<double>(i) * p.spacing_along + origin_along;
        const double across = static_cast<double>(j) * p.spacing_across + origin_across;
        // Undoes the rotation made in project_targets_to_grid, so the two must change together.
        const double xn = along * sr + across * cr, yn = along * cr - across * sr;
        double cx = xn, cy = yn, cz = top;
        if (surface) {
            if (const auto z0 = surface(xn, yn)) {
                // Slide the collar up or down its hole until it meets the surface, so an inclined hole
                // still passes through the node at the top of the targets.
                bool settled = false;
                // Repeats a guess: place the collar where the hole passes elevation e, look up the
                // surface there, and take that as the next e.
                double e = *z0;
                for (int k = 0; k < kSlideLookups; ++k) {
                    const double px = xn - (e - top) * cot * sa, py = yn - (e - top) * cot * ca;
                    const auto z = surface(px, py);
                    if (!z) break;
                    if (std::abs(*z - e) < kSlideTolerance) {
                        cx = px, cy = py, cz = e;
                        settled = true;
                        break;
                    }
                    e = *z;
                }
                // The slide left the surface or did not settle within the allowed lookups, so the
                // collar takes the surface elevation found at the node itself.
                if (!settled) cx = xn, cy = yn, cz = *z0;
            }
        }
        // Measured along the hole: a drop of 100 at a dip of 45 takes about 141.4.
        const double length = (cz - bottom) / sd;
        if (!(length > 0)) continue;
        PlannedHole h;
        // Counts the holes kept so far, so skipped nodes leave no gap in the names.
        h.name = hole_name(holes.size() + 1);
        h.stations[0] = {0.0, cx, cy, cz};
        h.stations[1] = {length, cx + length * cd * sa, cy + length * cd * ca, cz - length * sd};
        holes.push_back(std::move(h));
    }
    return holes;
}

}  // namespace orvanta::drillholes
