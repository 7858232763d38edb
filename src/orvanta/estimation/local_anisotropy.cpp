#include "orvanta/estimation/local_anisotropy.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <limits>

namespace orvanta::estimation {

LocalAnisotropy LocalAnisotropy::make(std::vector<Point3> coords, std::vector<Point3> angles,
                                      std::vector<std::array<double, 2>> ratios) {
    if (coords.size() != angles.size() || coords.size() != ratios.size())
        throw EstimationError::invalid_parameters("coords, angles and ratios need equal lengths");
    for (const auto& r : ratios)
        for (double v : r)
            if (!(v > 0 && v <= 1)) throw EstimationError::invalid_parameters("ratios must be in (0, 1]");
    LocalAnisotropy f;
    f.scales.assign(coords.size(), 1.0);
    f.coords = std::move(coords);
    f.angles = std::move(angles);
    f.ratios = std::move(ratios);
    return f;
}

LocalAnisotropy LocalAnisotropy::with_scales(LocalAnisotropy field, std::vector<double> scales) {
    if (scales.size() != field.size()) throw EstimationError::invalid_parameters("one scale per location");
    for (double s : scales)
        if (!(std::isfinite(s) && s > 0)) throw EstimationError::invalid_parameters("scales must be positive");
    field.scales = std::move(scales);
    return field;
}

std::pair<Point3, Point3> orthonormalize_axis_pair(const Point3& a, const Point3& b) {
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    Point3 u{a[0] / la, a[1] / la, a[2] / la};
    // 0 - x rather than -x: a vertical axis keeps +0 horizontal parts, so its azimuth is 0, not 180.
    if (u[2] > 0) u = {0.0 - u[0], 0.0 - u[1], 0.0 - u[2]};
    const double ub = u[0] * b[0] + u[1] * b[1] + u[2] * b[2];
    Point3 v{b[0] - ub * u[0], b[1] - ub * u[1], b[2] - ub * u[2]};
    const double lv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    v = {v[0] / lv, v[1] / lv, v[2] / lv};
    return {u, v};
}

void angles_from_axis_pairs(std::vector<AxisPairItem> items, std::vector<Point3>& angles,
                            std::vector<std::array<double, 2>>& ratios) {
    for (const AxisPairItem& item : items) {
        const auto [u, v] = orthonormalize_axis_pair(item.major, item.second);
        angles.push_back(variogram::anisotropy_angles_from_axes(u, v));
        ratios.push_back(item.ratios);
    }
    items.clear();
    items.shrink_to_fit();
}

LocalAnisotropy LocalAnisotropy::from_axes(std::vector<Point3> coords, std::vector<AxisFrame> frames) {
    LocalAnisotropy f;
    f.angles.reserve(frames.size());
    f.ratios.reserve(frames.size());
    angles_from_axis_pairs(std::move(frames), f.angles, f.ratios);
    f.scales.assign(coords.size(), 1.0);
    f.coords = std::move(coords);
    return f;
}

Anisotropy LocalAnisotropy::anisotropy_at(std::size_t i) const {
    const Point3& a = angles[i];
    const double s = scales[i];
    return Anisotropy::make(a[0], a[1], a[2], s, s * ratios[i][0], s * ratios[i][1]);
}

LocalAnisotropy LocalAnisotropy::at(std::span<const Point3> targets) const {
    LocalAnisotropy out;
    if (targets.empty()) return out;
    if (coords.empty()) throw EstimationError::invalid_parameters("the anisotropy field is empty");
    std::vector<SampleRecord> nodes(coords.size());
    for (std::size_t i = 0; i < coords.size(); ++i) {
        nodes[i].x = coords[i][0];
        nodes[i].y = coords[i][1];
        nodes[i].z = coords[i][2];
    }
    Search search;
    search.radius = std::numeric_limits<double>::infinity();
    search.min_samples = 1;
    search.max_samples = 1;
    const SearchIndex index = SearchIndex::build(nodes, search, std::nullopt);
    std::vector<std::uint32_t> nearest(targets.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        SearchScratch scratch;
        for (std::size_t k = r.begin(); k < r.end(); ++k)
            if (!index.find_neighbors_into(targets[k], std::nullopt, std::nullopt, scratch) && !scratch.out.empty())
                nearest[k] = scratch.out.front();
    });
    out.coords.assign(targets.begin(), targets.end());
    out.angles.resize(targets.size());
    out.ratios.resize(targets.size());
    out.scales.resize(targets.size());
    for (std::size_t k = 0; k < targets.size(); ++k) {
        out.angles[k] = angles[nearest[k]];
        out.ratios[k] = ratios[nearest[k]];
        out.scales[k] = scales[nearest[k]];
    }
    return out;
}

std::vector<Matrix3> LocalAnisotropy::rotation_matrices() const {
    std::vector<Matrix3> out;
    out.reserve(angles.size());
    for (const Point3& a : angles) out.push_back(variogram::anisotropy_rotation_matrix(a[0], a[1], a[2]));
    return out;
}

SearchIndex build_local_anisotropy_index(std::uint64_t n_targets, const LocalAnisotropy& field,
                                         std::span<const SampleRecord> samples, const Search& search) {
    if (field.size() != n_targets) throw EstimationError::invalid_parameters("one local anisotropy per target");
    Search isotropic = search;
    isotropic.anisotropy.reset();
    return SearchIndex::build(samples, isotropic, std::nullopt);
}

}  // namespace orvanta::estimation
