/*
 * Selects points by plan rings and an optional elevation window, and stores the selector as JSON.
 * Raw strings, polylines and JSON are each turned into features, lists of rings, and pass through
 * from_features, which checks them and computes the plan box. After that the selector is only
 * read, by the point test and by the writer. The box is not written out, because reading computes
 * it again.
 */
#include "orvanta/blocks/polygon_selector.hpp"

#include <cmath>
#include <limits>

#include "orvanta/base/number_text.hpp"
#include "orvanta/blocks/error.hpp"
#include "orvanta/json/read.hpp"

namespace orvanta::blocks {

PolygonSelector PolygonSelector::make(std::span<const std::vector<Vec3>> strings, bool closed,
                                      std::optional<double> z_min, std::optional<double> z_max) {
    Feature rings;
    for (const auto& s : strings) {
        // Short strings are dropped before the closing test, so an open two-vertex string is
        // skipped and raises no error.
        if (s.size() <= 2) continue;
        if (!closed) {
            // The allowed gap scales with the string's plan extent, so the test works alike for
            // small and large outlines.
            double lo_x = s[0][0], hi_x = s[0][0], lo_y = s[0][1], hi_y = s[0][1];
            for (const Vec3& v : s) {
                lo_x = std::min(lo_x, v[0]);
                hi_x = std::max(hi_x, v[0]);
                lo_y = std::min(lo_y, v[1]);
                hi_y = std::max(hi_y, v[1]);
            }
            const double diagonal = std::sqrt((hi_x - lo_x) * (hi_x - lo_x) + (hi_y - lo_y) * (hi_y - lo_y));
            const double ex = s.back()[0] - s.front()[0], ey = s.back()[1] - s.front()[1];
            const double gap = std::sqrt(ex * ex + ey * ey);
            // For a 10 x 10 square the diagonal is about 14.14 and the ends may be about 0.0014
            // apart. The negated form also refuses a NaN gap, and a string whose vertices all
            // share one plan position fails on the zero diagonal.
            if (!(diagonal != 0.0 && gap <= 1e-4 * diagonal))
                throw BlocksError::invalid_grid("the string is not closed \u2014 its ends do not meet in plan view");
        }
        Ring ring;
        ring.reserve(s.size());
        for (const Vec3& v : s) ring.push_back({v[0], v[1]});
        // Only an exact repeat of the first vertex is dropped, and only when three vertices
        // remain. A nearly closed string keeps its last vertex.
        if (ring.size() > 3 && ring.back() == ring.front()) ring.pop_back();
        rings.push_back(std::move(ring));
    }
    // All strings go into one feature, so a ring inside another cuts a hole.
    std::vector<Feature> features;
    features.push_back(std::move(rings));
    return from_features(std::move(features), z_min, z_max);
}

PolygonSelector PolygonSelector::from_polylines(const core::Polylines& lines, std::optional<double> z_min,
                                                std::optional<double> z_max) {
    return from_features(lines.plan_rings(), z_min, z_max);
}

PolygonSelector PolygonSelector::from_features(std::vector<Feature> features, std::optional<double> z_min,
                                               std::optional<double> z_max) {
    // Equal bounds pass and select a single elevation.
    if (z_min && z_max && *z_min > *z_max)
        throw BlocksError::invalid_grid("RL window is inverted (" + plain_number(*z_min) + " > " +
                                        plain_number(*z_max) + ")");
    const double inf = std::numeric_limits<double>::infinity();
    // The box starts inside out, so the first vertex sets all four sides. With fmin and fmax a NaN
    // coordinate does not displace a number.
    std::array<double, 4> box{inf, inf, -inf, -inf};
    bool any = false;
    for (const Feature& f : features)
        for (const Ring& r : f)
            for (const Vec2& v : r) {
                any = true;
                box[0] = std::fmin(box[0], v[0]);
                box[1] = std::fmin(box[1], v[1]);
                box[2] = std::fmax(box[2], v[0]);
                box[3] = std::fmax(box[3], v[1]);
            }
    if (!any) throw BlocksError::invalid_grid("no ring with three or more vertices to select with");
    // The default constructor is private, and the object is filled only after the checks have
    // passed.
    PolygonSelector s;
    s.features_ = std::move(features);
    s.z_min_ = z_min;
    s.z_max_ = z_max;
    s.plan_box_ = box;
    return s;
}

bool PolygonSelector::contains(double x, double y, double z) const noexcept {
    // Both bounds are inclusive, and a missing bound leaves its side open.
    if ((z_min_ && z < *z_min_) || (z_max_ && z > *z_max_)) return false;
    for (const Feature& f : features_) {
        // The count starts afresh for each feature. With squares 0 to 10 and 4 to 6 in one
        // feature, (5, 5) is held twice and not selected; as two features, each holds it once and
        // the first one decides.
        std::size_t holding = 0;
        // Rings under three vertices can arrive through from_features or JSON, and count as
        // holding nothing.
        for (const Ring& r : f) holding += r.size() >= 3 && ring_contains(r, x, y);
        if (holding % 2 == 1) return true;
    }
    return false;
}

// The flags follow the order of the points. std::vector<bool> packs its flags into shared words,
// so this loop cannot simply be split over threads.
std::vector<bool> collect_polygon_selector_flags(const PolygonSelector& selector, std::span<const Vec3> points) {
    std::vector<bool> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) out[i] = selector.contains(points[i][0], points[i][1], points[i][2]);
    return out;
}

// Writes members only; the caller must have opened the object and closes it afterwards. The
// nesting is features, rings, then [x, y] pairs.
void PolygonSelector::write_members(json::Writer& w) const {
    w.key("features");
    w.begin_array();
    for (const Feature& f : features_) {
        w.begin_array();
        for (const Ring& r : f) {
            w.begin_array();
            for (const Vec2& v : r) {
                w.begin_array();
                w.number(v[0]);
                w.number(v[1]);
                w.end_array();
            }
            w.end_array();
        }
        w.end_array();
    }
    w.end_array();
    // Non-finite bounds are written as their number texts: null would read back as "no bound".
    auto bound = [&](const char* key, const std::optional<double>& b) {
        w.key(key);
        if (b)
            w.number(*b);
        else
            w.null();
    };
    bound("rl_min", z_min_);
    bound("rl_max", z_max_);
}

PolygonSelector PolygonSelector::read(const json::Value& v) {
    std::vector<Feature> features;
    std::optional<double> z_min, z_max;
    auto read_bound = [](const json::Value& x) -> std::optional<double> {
        // An explicit null means the same as a member left out: no bound.
        if (x.is_null()) return std::nullopt;
        return json::read_number(x);
    };
    // The handlers only collect into the locals above, and nothing is checked as a selector until
    // the whole record has been read.
    json::Field fields[] = {
        {"features",
         [&](const json::Value& x) {
             json::read_list(x, [&](const json::Value& f) {
                 Feature feature;
                 json::read_list(f, [&](const json::Value& r) {
                     Ring ring;
                     json::read_list(r, [&](const json::Value& p) { ring.push_back(json::read_number_pair(p)); });
                     feature.push_back(std::move(ring));
                 });
                 features.push_back(std::move(feature));
             });
         }},
        {"rl_min", [&](const json::Value& x) { z_min = read_bound(x); }, true},
        {"rl_max", [&](const json::Value& x) { z_max = read_bound(x); }, true},
    };
    // With Repeats::Refuse a member given twice is an error, so a second bound cannot silently
    // replace the first.
    json::read_record(v, json::RecordShape{"struct PolygonSelector", "struct PolygonSelector", false, json::Repeats::Refuse},
                      fields);
    // Stored data gets the same window and vertex checks as a selector built in code.
    return from_features(std::move(features), z_min, z_max);
}

}  // namespace orvanta::blocks
