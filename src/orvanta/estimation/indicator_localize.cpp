/*
 * Distributes the grade distribution estimated for each large panel over the smaller blocks inside
 * it. The panels are estimated in one batch; a callback then cuts a panel's distribution into as
 * many equally probable bands as it has blocks, pulls the band means together for block support
 * and assigns them by the ranking. The factor for that pull is either given or derived from the
 * median variogram and the two block sizes. The global distribution built at the start feeds both
 * the panel estimation and the bands.
 */
#include "orvanta/estimation/indicator_localize.hpp"

#include <algorithm>
#include <cmath>

#include "orvanta/estimation/indicator_run.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/localize.hpp"
#include "orvanta/estimation/pass_driver.hpp"

namespace orvanta::estimation {

namespace {

// The nine values are stored row by row, so element (1, 2) is r[5].
Matrix3 matrix_of(const core::Mat3& r) { return {{{r[0], r[1], r[2]}, {r[3], r[4], r[5]}, {r[6], r[7], r[8]}}}; }
Point3 point_of(const core::Vec3& v) { return {v[0], v[1], v[2]}; }

// The same bands moved towards their mean by √f: the change from point to selective-block support.
std::vector<double> change_of_support(std::vector<double> b, double f) {
    double sum = 0;
    for (double v : b) sum += v;
    const double m = sum / static_cast<double>(b.size());
    const double root = std::sqrt(f);
    // Keeps the mean and the order and multiplies the variance by f: {1, 3} with f = 0.25 becomes
    // {1.5, 2.5}. At f = 0 all bands equal the mean, at f = 1 nothing changes.
    for (double& v : b) v = (v - m) * root + m;
    return b;
}

}  // namespace

transforms::BlockGrades assign_band_means_by_rank(const MultipleIndicator& model, const GlobalDistribution& global,
                                                  const std::vector<double>* raw, double f,
                                                  std::span<const std::optional<double>> ranking,
                                                  std::span<const std::uint64_t> blocks) {
    // A panel without an estimate gives its blocks no grades.
    if (!raw) return {};
    std::vector<double> b = panel_band_means(model, global, *raw, blocks.size());
    return transforms::assign_by_rank(blocks, ranking, change_of_support(std::move(b), f));
}

// above[i] is the part of the mean that lies over probability i/n, so n times the difference of
// neighbours is the mean of band i, and the bands average to the panel mean. For one uniform class
// on 0 to 10 and n = 2, above is {5, 3.75, 0} and the bands are 2.5 and 7.5.
std::vector<double> panel_band_means(const MultipleIndicator& model, const GlobalDistribution& g,
                                     std::span<const double> raw, std::uint64_t n) {
    const auto [cdf, correction] = correct_order_relations(raw);
    const auto classes = build_distribution_classes(cdf, model, g);
    std::vector<double> above(n + 1, 0.0);
    for (std::uint64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(n);
        double sum = 0, before = 0;
        for (const DistributionClass& c : classes) {
            const double m = c.mass;
            // Classes entirely below t are skipped. For one entirely above it the ratio is
            // negative, and raising it to 0 takes the class whole.
            if (m > 0 && before + m > t) sum += m * class_mean_above_probability(c, g, std::max((t - before) / m, 0.0));
            before += m;
        }
        above[i] = sum;
    }
    std::vector<double> bands(n);
    for (std::uint64_t i = 0; i < n; ++i) bands[i] = static_cast<double>(n) * (above[i] - above[i + 1]);
    return bands;
}

double mean_block_covariance(const Variogram& v, const Matrix3& r, const Point3& s,
                             const std::array<std::uint64_t, 3>& n) {
    std::vector<Point3> pts;
    pts.reserve(n[0] * n[1] * n[2]);
    auto at = [&](std::uint64_t i, int a) {
        // Gives cell centres about the origin: four points over a side of 20 lie at -7.5, -2.5,
        // 2.5 and 7.5. Being centred, they can be rotated in place without shifting the block.
        return ((static_cast<double>(i) + 0.5) / static_cast<double>(n[a]) - 0.5) * s[a];
    };
    for (std::uint64_t i = 0; i < n[0]; ++i)
        for (std::uint64_t j = 0; j < n[1]; ++j)
            for (std::uint64_t k = 0; k < n[2]; ++k) pts.push_back({at(i, 0), at(j, 1), at(k, 2)});
    rotate_points(pts, r);
    return block_variance(pts, v);
}

std::array<std::uint64_t, 3> panel_discretization_counts(const Point3& panel, const Point3& block, bool one_layer) {
    std::array<std::uint64_t, 3> out{};
    for (int a = 0; a < 3; ++a) {
        const double r = std::round(panel[a] / block[a]);
        // Aims at four points per block along each axis, held between 4 and 12 to limit the cost:
        // a panel of 10 over blocks of 5 gets 8 points, one of 20 gets 12 instead of 16.
        out[a] = static_cast<std::uint64_t>(std::clamp(4 * r, 4.0, 12.0));
    }
    if (one_layer) out[2] = 1;
    return out;
}

void rotate_points(std::vector<Point3>& points, const Matrix3& r) {
    for (Point3& p : points) p = mat_vec(r, p);
}

// The share of the point variance within a panel that remains at block support. With a total sill
// of 1, a block covariance of 0.6 and a panel covariance of 0.2, it is 0.4 / 0.8 = 0.5.
double variance_factor_from_variogram(const Variogram& v, const core::BlockModel& panels, const core::BlockModel& smus) {
    const Matrix3 r = matrix_of(panels.grid().rotation_matrix());
    const bool one_layer = panels.grid().count[2] == 1;
    const Point3 panel = point_of(panels.grid().size), block = point_of(smus.grid().size);
    // With a single layer of panels, blocks and panels both get one point vertically, so the two
    // covariances stay comparable.
    const double cv = mean_block_covariance(v, r, block, {4, 4, one_layer ? 1u : 4u});
    const double c_panel = mean_block_covariance(v, r, panel, panel_discretization_counts(panel, block, one_layer));
    const double c0 = v.total_sill();
    // Also rejects a NaN, and keeps the division below from having a zero divisor.
    if (!(c0 - c_panel > 0)) throw EstimationError::invalid_parameters("the variogram has no variance within a panel");
    return std::clamp((cv - c_panel) / (c0 - c_panel), 0.0, 1.0);
}

std::vector<std::optional<double>> localize_multiple_indicator(
    const MultipleIndicator& model, std::span<const SampleRecord> samples,
    std::optional<std::span<const double>> weights, std::span<const Search> passes, const core::BlockModel& panels,
    const core::BlockModel& smus, std::span<const std::optional<double>> ranking,
    std::optional<double> variance_factor, const std::optional<Discretization>& discretization) {
    // Has to come first: it ensures that there is at least one variogram for median_variogram and
    // ascending thresholds for the global distribution.
    validate_multiple_indicator(model);
    double f;
    if (variance_factor) {
        if (!(*variance_factor >= 0 && *variance_factor <= 1))
            throw EstimationError::invalid_parameters("the variance factor must be in [0, 1]");
        f = *variance_factor;
    } else {
        f = variance_factor_from_variogram(*median_variogram(model.variograms), panels, smus);
    }
    std::vector<double> values;
    values.reserve(samples.size());
    for (const SampleRecord& s : samples) values.push_back(s.value);
    PanelContext context{model, {}, std::nullopt};
    const GlobalDistribution global = build_global_distribution(values, weights, model.thresholds, model);
    // The context must hold the global proportions before it goes to the batch.
    context.proportions = global.global_cdf;
    std::vector<Point3> targets;
    for (const auto& c : panels.centroids()) targets.push_back(point_of(c));
    if (discretization) {
        if (auto e = discretization_error(*discretization)) throw std::move(*e);
        // The offsets are taken about the origin and turned with the panel grid, so one set fits
        // every panel.
        context.offsets = block_points(*discretization, {0, 0, 0}, point_of(panels.grid().size));
        rotate_points(*context.offsets, matrix_of(panels.grid().rotation_matrix()));
    }
    const std::vector<std::uint64_t> order = select_targets(targets.size(), nullptr);
    const VariantTargets run{passes, order, targets, nullptr, nullptr, samples, median_variogram(model.variograms)};
    const auto records = indicator_panel_batch(run, context);
    const transforms::PanelOperation per_panel = [&](std::uint64_t panel, std::span<const std::uint64_t> list) {
        // Records are looked up by panel number, which works because the targets were listed in
        // centroid order. An empty record is passed on as null.
        const auto& record = records[panel];
        return assign_band_means_by_rank(model, global, record ? &record->result : nullptr, f, ranking, list);
    };
    try {
        // The callback holds references to locals of this function, so it must not outlive this
        // call.
        return transforms::localize_by_ranking(panels, smus, ranking, per_panel);
    } catch (const transforms::TransformError& e) {
        // Errors of the transform layer are rethrown as estimation errors, so callers handle one
        // type; both branches report invalid parameters and differ only in the text.
        if (e.kind() == transforms::TransformError::Kind::InvalidParameters)
            throw EstimationError::invalid_parameters(e.message());
        throw EstimationError::invalid_parameters(e.what());
    }
}

}  // namespace orvanta::estimation
