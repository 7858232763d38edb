/*
 * Turns Python coordinate arguments into lists of 3-D points, and finds and drops samples that
 * share a location. The extractors ask container_points first and otherwise read an array through
 * open_coordinate_array; they differ in where a NaN may pass. drop_duplicate_locations takes index
 * groups from duplicate_location_groups, keeps the front row of each group and warns with the text
 * of duplicate_locations_message. Group members are row numbers of `coords`, so `holes` and
 * `domains`, when given, need an entry for every row.
 */
#include "orvanta/py/args/coordinates.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "orvanta/base/number_text.hpp"
#include "orvanta/eda/duplicates.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

void open_coordinate_array(PyObject* obj, Ref& array, ArrayView& view, bool refuse_nan) {
    // The tests run left to right, so the shape and kind are looked at after the view has opened.
    if (!try_numpy_asarray(obj, "float64", array, "coordinates") || !view.open(array.get()) || view.ndim() != 2 || view.kind() != 'd')
        raise_invalid("coordinates must be a 2-D array of shape (n, 2) or (n, 3)");
    const Py_ssize_t n = view.shape(0), k = view.shape(1);
    if (k != 2 && k != 3) raise_invalid("coordinates need 2 or 3 columns, got " + std::to_string(k));
    for (Py_ssize_t i = 0; i < n; ++i)
        for (Py_ssize_t j = 0; j < k; ++j) {
            const double v = view.at<double>(i, j);
            if (std::isinf(v) || (refuse_nan && std::isnan(v))) raise_invalid("coordinates must be finite");
        }
}

Points coordinates_from_object(PyObject* obj) {
    Points points;
    if (container_points(obj, points)) return points;
    Ref array;
    ArrayView view;
    open_coordinate_array(obj, array, view, false);
    const Py_ssize_t n = view.shape(0), k = view.shape(1);
    points.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto& p = points[static_cast<std::size_t>(i)];
        p[0] = view.at<double>(i, 0);
        p[1] = view.at<double>(i, 1);
        // Two-column input gets a third coordinate of 0: the row (5, 7) becomes (5, 7, 0).
        p[2] = k == 3 ? view.at<double>(i, 2) : 0.0;
    }
    return points;
}

Points extract_finite_coordinates(PyObject* obj) {
    Points points = coordinates_from_object(obj);
    // The scan runs over the finished points because a container's points bypass the array checks,
    // and the array path above was opened with refuse_nan false.
    for (const auto& p : points)
        if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) raise_invalid("coordinates must be finite");
    return points;
}

Points extract_target_coordinates(PyObject* obj) {
    Points points;
    if (container_points(obj, points)) return points;
    return extract_finite_coordinates(obj);
}

std::vector<std::vector<std::size_t>> duplicate_location_groups(const Points& coords,
                                                                const std::vector<std::uint32_t>* domains) {
    // Samples of one domain are grouped together, domains in ascending code order.
    std::map<std::uint32_t, std::vector<std::size_t>> by_domain;
    // Without `domains` all rows fall under code 0. Rows enter a bucket in ascending order, which
    // the mapping back from bucket positions relies on.
    for (std::size_t i = 0; i < coords.size(); ++i) by_domain[domains ? (*domains)[i] : 0u].push_back(i);
    std::vector<std::vector<std::size_t>> groups;
    Points members;
    for (const auto& [code, rows] : by_domain) {
        const Points* points = &coords;
        // With a single domain the bucket is exactly rows 0 to n-1, so `coords` is searched
        // directly without a copy.
        if (by_domain.size() > 1) {
            members.clear();
            for (std::size_t i : rows) members.push_back(coords[i]);
            points = &members;
        }
        for (const auto& g : ::orvanta::eda::group_close_points(*points, 0.0)) {
            std::vector<std::size_t>& out = groups.emplace_back();
            // Positions in `members` are turned back into rows of `coords`. For domains {7, 3, 7},
            // code 7 has rows {0, 2}, so its group {0, 1} becomes {0, 2}.
            for (std::uint64_t m : g) out.push_back(points == &coords ? m : rows[m]);
        }
    }
    // The loop above leaves groups in domain order; sorting by front row restores sample order. A
    // row belongs to one domain.
    std::sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });
    return groups;
}

std::string duplicate_locations_message(const Points& coords, const std::vector<std::vector<std::size_t>>& groups,
                                        const std::vector<std::string>* holes) {
    if (groups.empty()) return {};
    constexpr std::size_t kDescribed = 20;
    std::string parts;
    // Only the first 20 groups are spelled out, to bound the text: 23 groups end with "; and 3
    // more".
    for (std::size_t g = 0; g < groups.size() && g < kDescribed; ++g) {
        const auto& group = groups[g];
        std::string list;
        for (std::size_t m = 0; m < group.size(); ++m)
            list += (m ? ", " : "") + (holes ? (*holes)[group[m]] : std::to_string(group[m]));
        const auto& p = coords[group.front()];
        if (g) parts += "; ";
        parts += std::string(holes ? "holes " : "rows ") + list + " at (" + plain_number(p[0]) + ", " +
                 plain_number(p[1]) + ", " + plain_number(p[2]) + ")";
    }
    if (groups.size() > kDescribed) parts += "; and " + std::to_string(groups.size() - kDescribed) + " more";
    return std::to_string(groups.size()) + " locations hold several samples; kept the first of each: " + parts;
}

std::vector<std::size_t> drop_duplicate_locations(const Points& coords, const std::vector<std::string>* holes,
                                                  const std::vector<std::uint32_t>* domains) {
    const auto groups = duplicate_location_groups(coords, domains);
    std::vector<bool> dropped(coords.size(), false);
    // Starting at 1 spares the front of each group, so one sample per location survives.
    for (const auto& g : groups)
        for (std::size_t m = 1; m < g.size(); ++m) dropped[g[m]] = true;
    std::vector<std::size_t> kept;
    kept.reserve(coords.size());
    for (std::size_t i = 0; i < coords.size(); ++i)
        if (!dropped[i]) kept.push_back(i);
    if (!groups.empty()) {
        const std::string text = duplicate_locations_message(coords, groups, holes);
        // PyErr_WarnEx returns -1 with an exception set when the warning filters turn warnings
        // into errors, so its status must not be ignored.
        check_status(PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1));
    }
    return kept;
}

}  // namespace orvanta::py
