/*
 * Reads and checks the inputs that simulation runs have in common. Two of the functions fill one
 * `SimulateReading`, and their order matters: the cutoffs go into its options first, because
 * building the summary rows uses the grade-tonnage cutoffs found there. The other two stand alone,
 * one comparing the targets with the fitted coordinates and one sizing the realizations.
 */
#include "orvanta/py/simulation/simulate_common.hpp"

#include <string>

#include "orvanta/core/units.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/simulation/summary_plan.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::sim {

void read_run_cutoffs(SimulateReading& r, PyObject* cutoffs, PyObject* grade_tonnage_cutoffs,
                      const std::optional<std::string>& unit) {
    // Cutoffs left out keep the options' existing list, whereas the grade-tonnage ones stay
    // optional and are overwritten either way.
    if (auto c = read_summary_cutoffs(cutoffs, unit, "cutoffs")) r.options.cutoffs = std::move(*c);
    r.options.grade_tonnage_cutoffs = read_summary_cutoffs(grade_tonnage_cutoffs, unit, "grade_tonnage_cutoffs");
}

void check_targets_against_fit(PyObject* targets, const std::optional<std::string>& sample_length_unit,
                               const std::optional<std::string>& coords_crs) {
    core::check_same_length_unit("samples", sample_length_unit, "targets", get_length_unit_attribute(targets));
    check_same_crs_as_object(coords_crs, targets, "samples", "targets");
}

void read_summary_layers(SimulateReading& r, PyObject* targets, const Points& nodes, PyObject* blocks,
                         const std::optional<std::vector<double>>& window, PyObject* groups, PyObject* density,
                         PyObject* tonnage, PyObject* categories) {
    r.tonnes_unit = summary_tonnage_unit(targets, blocks, density, tonnage);
    BuiltSummaryRows rows = build_summary_rows(targets, nodes, blocks, window, groups,
                                               r.options.grade_tonnage_cutoffs, density, tonnage, categories);
    // Applied while `rows` is whole; the plan and labels are moved out afterwards.
    rows.apply_to(r.options);
    r.plan = std::move(rows.plan);
    r.groups = std::move(rows.labels);
}

// Products are formed in double so large counts cannot wrap around. With 100 realizations, 10
// bands and 50 samples: 16 + 320 + 400 = 736 bytes each, 73600 in all.
double check_realization_memory(std::uint64_t n, std::uint64_t bands, std::uint64_t samples) {
    // Per realization: its seed, each band's direction and origin, and the bands' values at the data.
    const double per = 16.0 + static_cast<double>(bands) * 32.0 + static_cast<double>(samples) * 8.0;
    check_available_memory(per * static_cast<double>(n), "the bands of " + std::to_string(n) + " realizations");
    return per * static_cast<double>(n);
}

}  // namespace orvanta::py::sim
