#pragma once

#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvanta::drillholes {

struct Collar {
    std::string hole;
    double x = 0, y = 0, z = 0;
};

// Angles in degrees; inclination from the vertical (0 down, 90 horizontal).
struct SurveyStation {
    std::string hole;
    double depth = 0, azimuth = 0, inclination = 0;
};

struct Station {
    double depth = 0, x = 0, y = 0, z = 0;
};

enum class DesurveyMethod { MinimumCurvature = 0, Tangential = 1, BalancedTangential = 2 };

// "minimum_curvature", "tangential", "balanced_tangential".
std::string_view desurvey_method_name(DesurveyMethod m) noexcept;
std::optional<DesurveyMethod> desurvey_method_from_name(std::string_view name) noexcept;

// The station below `last` reached from `upper` to `lower`; none when the depth does not advance.
std::optional<Station> desurvey_segment(const Station& last, const SurveyStation& upper, const SurveyStation& lower,
                                        DesurveyMethod method);

// The stations of one hole, the collar first at depth 0. Throws DrillholeError.
std::vector<Station> desurvey_hole(const Collar& collar, std::span<const SurveyStation> survey,
                                   DesurveyMethod method);

using SurveyMap = std::unordered_map<std::string, std::vector<SurveyStation>>;
// A hole's deepest finite interval end (NaN when none) and whether some interval runs to +inf.
struct DeepestEnd {
    double finite = std::numeric_limits<double>::quiet_NaN();
    bool infinite = false;
};
using DeepestEndMap = std::unordered_map<std::string, DeepestEnd>;

// The per-hole work of desurveying a set of holes: the hole's survey (a vertical station at 0 when it
// has none), extended to its deepest finite interval end, then to a station at +inf when an interval
// runs there. Survey rows whose depth is NaN are left out, as
// missing depths are.
std::vector<Station> desurvey_collar(const Collar& collar, const SurveyMap& surveys, const DeepestEndMap& deepest,
                                     DesurveyMethod method);

// Every collar desurveyed on the worker pool, gathered by hole id. The first error recorded wins.
std::map<std::string, std::vector<Station>> desurvey_collars(std::span<const Collar> collars,
                                                             const SurveyMap& surveys, const DeepestEndMap& deepest,
                                                             DesurveyMethod method);

}  // namespace orvanta::drillholes
