/*
 * Compares block models in two ways. One cross-tabulates the classes of the same blocks in two
 * models, summing tonnage and metal into a dense square table; the other sets the grade-tonnage
 * curves of several models against those of a chosen reference. Both check their inputs first and
 * throw EdaError on the first failure, so no partial result is returned. The table's size is also
 * compared with the machine's memory before its cells are allocated.
 */
#include "orvanta/eda/models.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/base/scaling.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void models_fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

// Running sums of one from/to pair. `graded` is the part of `tonnage` whose grade is not NaN;
// dividing metal by it keeps ungraded blocks from pulling the mean grade down.
struct Cell {
    double tonnage = 0, metal = 0, graded = 0;
};

}  // namespace

void check_domain_change_size(std::size_t classes, std::uint64_t caller_bytes_per_row) {
    // The product is taken in floating point because it can wrap in std::size_t: 2^32 classes
    // squared is 2^64, which becomes 0 in 64 bits and would pass as a tiny table.
    const long double cells = static_cast<long double>(classes) * static_cast<long double>(classes);
    const long double bytes = cells * (static_cast<long double>(sizeof(Cell) + sizeof(DomainChangeRow)) +
                                       static_cast<long double>(caller_bytes_per_row));
    const std::uint64_t machine = core::physical_memory_bytes();
    if (bytes > static_cast<long double>(machine))
        models_fail("a domain-change table of " + std::to_string(classes) + " x " + std::to_string(classes) +
                    " classes needs more than the " + std::to_string(machine) + " bytes of memory");
}

std::vector<DomainChangeRow> domain_change_table(std::span<const OptCode> before, std::span<const OptCode> after,
                                                 std::size_t classes, OptWeights tonnages, OptWeights grades) {
    const std::size_t n = before.size();
    if (after.size() != n) models_fail("expected " + std::to_string(n) + " classes in both models");
    if (grades && grades->size() != n) models_fail("expected " + std::to_string(n) + " grades");
    // Without grades, n zeros let the same check still cover the tonnages; with grades this stays
    // empty and costs nothing.
    const std::vector<double> zeros(grades ? 0 : n, 0.0);
    check_values_and_weights(n, grades ? *grades : std::span<const double>(zeros), tonnages);
    // The test for 0 keeps `classes - 1` from wrapping. With no classes, any code present is
    // refused, while all-missing input gives an empty table.
    const std::string range = "classes must be codes 0 to " + std::to_string(classes == 0 ? 0 : classes - 1);
    for (const auto side : {before, after})
        for (const OptCode& c : side)
            if (c && *c >= classes) models_fail(range);
    // Must stay ahead of the allocation below, whose `classes * classes` is only meaningful once
    // the size is known to fit.
    check_domain_change_size(classes, 0);

    std::vector<Cell> cells(classes * classes);
    // Tonnages over the power of two that brings the largest near 1, scaled back as totals: the mean
    // grade is a ratio in which the power cancels, and sums near the top of the range would overflow.
    const int e = tonnages ? scale_exponent(*tonnages) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!before[i] || !after[i]) continue;
        // Row-major index, `from` first: with 2 classes, a block going from 1 to 0 lands in cell
        // 2. The range check above keeps it inside the table.
        Cell& cell = cells[std::size_t{*before[i]} * classes + *after[i]];
        const double t = tonnages ? std::ldexp((*tonnages)[i], -e) : 1.0;
        cell.tonnage += t;
        if (grades && !std::isnan((*grades)[i])) {
            cell.metal += (*grades)[i] * t;
            cell.graded += t;
        }
    }
    std::vector<DomainChangeRow> rows;
    rows.reserve(cells.size());
    for (std::size_t k = 0; k < cells.size(); ++k) {
        const Cell& c = cells[k];
        // Undoes the cell index: with 2 classes, k = 2 gives from 1, to 0. Pairs without blocks
        // still get a row, with zero totals and a NaN mean. Tonnage and metal both carry the
        // factor 2^-e, so the totals are scaled back but the mean needs no correction.
        rows.push_back({static_cast<std::uint32_t>(k / classes), static_cast<std::uint32_t>(k % classes),
                        unscaled_total(c.tonnage, e, "the total tonnage"),
                        unscaled_total(c.metal, e, "the total metal"),
                        c.graded > 0 ? c.metal / c.graded : std::numeric_limits<double>::quiet_NaN()});
    }
    return rows;
}

std::vector<ModelComparisonRow> compare_block_models(const std::vector<std::vector<double>>& models,
                                                     std::optional<std::span<const std::uint32_t>> codes,
                                                     OptWeights tonnages, std::span<const double> cutoffs,
                                                     std::size_t reference) {
    // Also refuses an empty list of models, since no index is below 0, so `models.front()` on the
    // next line has an element to return.
    if (reference >= models.size()) models_fail("reference must be one of the models");
    const std::size_t blocks = models.front().size();
    for (const auto& m : models)
        if (m.size() != blocks) models_fail("models must have the same number of blocks");
    if (codes && codes->size() != blocks) models_fail("expected " + std::to_string(blocks) + " categories");
    std::vector<std::vector<CategoryCurve>> curves;
    curves.reserve(models.size());
    // Every model is checked before any curve is made.
    for (const auto& m : models) {
        // Called for its checks alone; the tonnage factors it returns are dropped, and the curves
        // below take `tonnages` as given.
        tonnage_factors(m, tonnages, std::nullopt, cutoffs);
        check_grade_tonnage_totals(m, tonnages, cutoffs);
    }
    // The same codes go to every model, and codes with only NaN values keep their curve, so index
    // c means the same category in each model's list.
    for (const auto& m : models) curves.push_back(accumulate_grade_tonnage(m, codes, tonnages, cutoffs));
    const auto& ref = curves[reference];
    std::vector<ModelComparisonRow> rows;
    rows.reserve(ref.size() * cutoffs.size() * models.size());
    for (std::size_t c = 0; c < ref.size(); ++c)
        for (std::size_t k = 0; k < cutoffs.size(); ++k) {
            const GradeTonnagePoint& r = ref[c].points[k];
            for (std::size_t m = 0; m < models.size(); ++m) {
                const GradeTonnagePoint& p = curves[m][c].points[k];
                // Differences are relative: metal 8 against a reference of 6 gives 8 / 6 - 1,
                // about 0.33. A reference of 0 is not special-cased, so the division yields
                // infinity, or NaN for 0 / 0.
                rows.push_back({ref[c].category, m, p.cutoff, p.tonnage, p.mean_grade, p.metal,
                                p.tonnage / r.tonnage - 1.0, p.mean_grade / r.mean_grade - 1.0,
                                p.metal / r.metal - 1.0});
            }
        }
    return rows;
}

}  // namespace orvanta::eda
