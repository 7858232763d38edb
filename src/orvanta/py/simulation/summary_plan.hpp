#pragma once

// The summary rows of a run (blocks, window, groups), their tonnes and categories for the
// grade-tonnage curves, the unit of those tonnes, and the cutoff lists of `simulate`.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/frame/ref.hpp"
#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/summary_rows.hpp"

namespace orvanta::core {
class BlockModel;
}

namespace orvanta::py::sim {

// The per-row grade-tonnage inputs, one entry per summary row (tonnes) or per base row (categories).
struct GradeTonnageInputs {
    std::vector<double> tonnes;
    std::vector<std::string> category_names;  // distinct texts, sorted by their bytes
    std::optional<std::vector<std::optional<std::uint32_t>>> categories;
};

struct BuiltSummaryRows {
    simulation::SummaryRowPlan plan;
    std::optional<GradeTonnageInputs> grade_tonnage;
    std::optional<std::vector<Label>> labels;  // one per summary row with `groups`

    // Moves the grade-tonnage inputs into the run's options.
    void apply_to(simulation::SummaryOptions& options);
};

// The options `blocks` (a BlockModel or null), `window` (2 or 3 sizes), `groups`, and with
// `grade_tonnage_cutoffs` the options `density`, `tonnage` and `categories` (null when not given),
// over the targets and their coordinates; the first failure raises.
BuiltSummaryRows build_summary_rows(PyObject* targets, const Points& coords, PyObject* blocks,
                                    const std::optional<std::vector<double>>& window, PyObject* groups,
                                    const std::optional<std::vector<double>>& grade_tonnage_cutoffs,
                                    PyObject* density, PyObject* tonnage, PyObject* categories);

// The blocks layer alone, for the simulators that take `blocks` only; none without `blocks`.
std::optional<simulation::SummaryRows> summary_rows_from_blocks(PyObject* targets, const Points& coords,
                                                                PyObject* blocks);

// The `blocks` argument: null for None, else a BlockModel (the argument error naming "blocks" otherwise).
PyObject* read_blocks_argument(PyObject* blocks);

// The `window` argument: none for None, else a sequence of numbers.
std::optional<std::vector<double>> read_window_argument(PyObject* window);

// `cutoffs` or `grade_tonnage_cutoffs` in the unit of the fitted values: none for None, a text
// alone is one cutoff, numbers as given, texts such as "0.5 g/t" converted.
std::optional<std::vector<double>> read_summary_cutoffs(PyObject* obj, const std::optional<std::string>& unit,
                                                        const char* name);

// The unit of the grade-tonnage tonnes: that of `tonnage`, else "({length})^3*({density})" when the
// length unit of the blocks (or of BlockModel targets) and the unit of `density` are both known.
std::optional<std::string> summary_tonnage_unit(PyObject* targets, PyObject* blocks, PyObject* density,
                                                PyObject* tonnage);

// Adds the module function `_summary_rows`.
void add_summary_rows_function(PyObject* module);

}  // namespace orvanta::py::sim
