/*
 * Shares out each panel's grade distribution among the selective blocks inside it, so that a
 * panel's blocks average to its conditional mean while following the ranking.
 * localize_uniform_conditioning checks the panel columns and wraps them in a borrowed context;
 * localize_by_ranking then groups block rows by panel and runs the per-panel step in parallel.
 * That step turns a panel grade into as many band means as the panel has blocks, and
 * assign_by_rank hands them out from lowest rank to highest. The nesting check comes before the
 * grouping, because membership is decided by block centres alone.
 */
#include "orvanta/transforms/localize.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <variant>

#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/normal_score.hpp"
#include "orvanta/transforms/numeric.hpp"
#include "orvanta/transforms/uniform_conditioning.hpp"

namespace orvanta::transforms {

namespace {

TransformError invalid(const char* m) { return TransformError::invalid_parameters(m); }

double round_half_away(double v) { return std::round(v); }

}  // namespace

std::vector<std::optional<std::uint64_t>> nest_in_panels(const core::BlockModel& panels, const core::BlockModel& smus) {
    if (std::holds_alternative<core::SubblockedLayout>(smus.layout()))
        throw invalid("selective blocks must not be sub-blocked");
    const core::BlockGrid& p = panels.grid();
    const core::BlockGrid& s = smus.grid();
    // The negated comparison also refuses a NaN angle, which would slip through a plain "greater
    // than" test.
    for (int a = 0; a < 3; ++a)
        if (!(std::abs(p.rotation[a] - s.rotation[a]) <= 1e-9))
            throw invalid("selective blocks must share the panels' rotation");
    const core::Mat3 r = p.rotation_matrix();
    const core::Vec3 d{s.origin[0] - p.origin[0], s.origin[1] - p.origin[1], s.origin[2] - p.origin[2]};
    for (int a = 0; a < 3; ++a) {
        const double ratio = p.size[a] / s.size[a];
        const double k = round_half_away(ratio);
        // Indices a, 3 + a and 6 + a take the dot product with column a of the rotation, so this
        // is the origin shift along the panels' own axis a, counted in selective blocks.
        const double offset = (r[0 + a] * d[0] + r[3 + a] * d[1] + r[6 + a] * d[2]) / s.size[a];
        const double j = round_half_away(offset);
        // A panel size of 20 over a block size of 8 gives 2.5, which rounds to 3 and fails; 20
        // over 40 gives 0.5, which rounds to 1 and fails too. The tolerance grows with the count,
        // so large grids are not refused for rounding.
        if (!(k >= 1 && std::abs(ratio - k) <= 1e-6 * std::max(std::abs(k), 1.0) &&
              std::abs(offset - j) <= 1e-6 * std::max(std::abs(j), 1.0)))
            throw invalid("selective blocks must nest in the panels: sizes dividing the panel sizes, grids aligned");
    }
    std::vector<std::optional<std::uint64_t>> out;
    const auto centres = smus.centroids();
    out.reserve(centres.size());
    for (const auto& c : centres) out.push_back(panels.row_at(c));
    return out;
}

std::vector<std::optional<double>> localize_by_ranking(const core::BlockModel& panels, const core::BlockModel& smus,
                                                       std::span<const std::optional<double>> ranking,
                                                       const PanelOperation& per_panel) {
    if (ranking.size() != smus.row_count()) throw invalid("ranking needs one value per selective block");
    // A null rank passes here, since it matters only if its panel turns out to have band values;
    // assign_by_rank decides that.
    for (const auto& r : ranking)
        if (r && std::isnan(*r)) throw invalid("ranking must not be NaN");
    const auto membership = nest_in_panels(panels, smus);
    std::vector<std::vector<std::uint64_t>> lists(panels.row_count());
    // Walking the rows upwards leaves each list ascending, which the stable sort in assign_by_rank
    // relies on to break ties by row.
    for (std::uint64_t b = 0; b < membership.size(); ++b)
        if (membership[b]) lists[*membership[b]].push_back(b);
    std::vector<BlockGrades> results(lists.size());
    // The per-panel step belongs to the caller and may fail with its own area's error type.
    std::vector<std::exception_ptr> errors(lists.size());
    // Each task writes only its own element of results and errors, so no lock is needed.
    // Exceptions are held back because letting them leave the loop would make the reported one
    // depend on scheduling.
    tbb::parallel_for(std::size_t{0}, lists.size(), [&](std::size_t panel) {
        try {
            results[panel] = per_panel(panel, lists[panel]);
        } catch (...) {
            errors[panel] = std::current_exception();
        }
    });
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
    // Blocks outside the panels, or in a panel whose step returned nothing, stay null.
    std::vector<std::optional<double>> out(smus.row_count());
    for (const BlockGrades& r : results)
        for (const auto& [block, grade] : r) out[block] = grade;
    return out;
}

BlockGrades assign_by_rank(std::span<const std::uint64_t> blocks, std::span<const std::optional<double>> ranking,
                           const std::optional<std::vector<double>>& band_values) {
    // This comes before the null-rank check, so a panel without an estimate may hold unranked
    // blocks.
    if (!band_values) return {};
    if (band_values->size() != blocks.size()) throw invalid("band means must number the panel's blocks");
    for (std::uint64_t b : blocks)
        if (!ranking[b]) throw invalid("a null rank in an estimated panel");
    std::vector<std::uint64_t> sorted(blocks.begin(), blocks.end());
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::uint64_t a, std::uint64_t b) {
        return total_less(*ranking[a], *ranking[b]);
    });
    BlockGrades out;
    out.reserve(sorted.size());
    for (std::size_t k = 0; k < sorted.size(); ++k) out.push_back({sorted[k], (*band_values)[k]});
    return out;
}

std::vector<double> panel_localized_grades(const UniformConditioning& model, double panel_grade,
                                           std::optional<double> estimate_variance, std::size_t n) {
    // Evaluated even when n is 0, so a bad panel grade is reported for panels that hold no blocks.
    const std::vector<double> d = uc_conditional_expansion(model, panel_grade, estimate_variance).d;
    const std::size_t m = d.empty() ? 0 : d.size() - 1;
    // Metal above the i-th quantile of U, from -inf (all the metal) to +inf (none).
    auto metal_above = [&](std::size_t i) {
        // The band edges need the quantile's full precision: at a million bands the approximate one's jumps
        // between formulas are wider than the bands' differences, and the upper tail is taken as (n - i) / n
        // rather than from the rounded i / n.
        const double dn = static_cast<double>(n);
        // With n = 4, edge 1 is the quantile of 0.25 and edge 3 is minus the quantile of 1/4, so
        // the two mirror each other exactly.
        const double y = i == 0       ? -INFINITY
                         : i == n     ? INFINITY
                         : 2 * i <= n ? standard_normal_quantile_refined(static_cast<double>(i) / dn)
                                      : -standard_normal_quantile_refined(static_cast<double>(n - i) / dn);
        const std::vector<double> tail = hermite_tail_integrals(y, m);
        double sum = 0.0;
        for (std::size_t k = 0; k < std::min(d.size(), tail.size()); ++k) sum += d[k] * tail[k];
        return sum;
    };
    std::vector<double> grades;
    grades.reserve(n);
    double above = metal_above(0);
    for (std::size_t i = 0; i < n; ++i) {
        const double next = metal_above(i + 1);
        // A band has probability 1/n, so its mean is n times the metal between its edges. Reusing
        // the previous edge makes the differences telescope: their sum is the metal above -inf
        // minus the metal above +inf, whatever n is.
        grades.push_back(static_cast<double>(n) * (above - next));
        above = next;
    }
    return grades;
}

BlockGrades localize_uc_panel(const UcPanelContext& context, std::uint64_t panel, std::span<const std::uint64_t> blocks) {
    const std::optional<double> grade = context.grades[panel];
    if (!grade) return {};
    std::optional<double> variance;
    if (context.estimate_variances) {
        variance = (*context.estimate_variances)[panel];
        // Reached only for a panel with a grade, so a null variance beside a null grade is
        // accepted.
        if (!variance) throw invalid("an estimated panel has no estimate variance");
    }
    return assign_by_rank(blocks, context.ranking, panel_localized_grades(context.model, *grade, variance, blocks.size()));
}

std::vector<std::optional<double>> localize_uniform_conditioning(
    const UniformConditioning& model, const core::BlockModel& panels, std::span<const std::optional<double>> grades,
    std::optional<std::span<const std::optional<double>>> estimate_variances, const core::BlockModel& smus,
    std::span<const std::optional<double>> ranking) {
    // Checked once here because localize_uc_panel indexes both columns without bounds checks.
    if (grades.size() != panels.row_count() || (estimate_variances && estimate_variances->size() != grades.size()))
        throw invalid("panel columns need one value per panel");
    // The context and the lambda hold references to locals and arguments; that works because
    // localize_by_ranking returns only after its parallel loop has finished.
    const UcPanelContext context{model, grades, estimate_variances, ranking};
    const PanelOperation per_panel = [&](std::uint64_t panel, std::span<const std::uint64_t> blocks) {
        return localize_uc_panel(context, panel, blocks);
    };
    return localize_by_ranking(panels, smus, ranking, per_panel);
}

}  // namespace orvanta::transforms
