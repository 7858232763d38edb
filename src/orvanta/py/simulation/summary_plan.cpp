/*
 * Turns the summary options of a simulation into a plan that averages target values to summary
 * rows. build_summary_rows first picks the base rows, the blocks when given and the targets
 * otherwise, then reads tonnes, categories and group labels against them and fills the window,
 * groups and blocks parts of the plan. apply_to later moves the grade-tonnage part into the run's
 * options, while _summary_rows applies such a plan directly to a Python array.
 * summary_tonnage_unit works apart from the plan and derives just the unit of the tonnes.
 */
#include "orvanta/core/units.hpp"
#include "orvanta/py/simulation/summary_plan.hpp"

#include <algorithm>
#include <numeric>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/simulation/summary_rows.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::sim {

namespace {

using simulation::SummaryRows;

// A null pointer (argument not passed) and None both count as not given.
bool summary_plan_given(PyObject* o) { return o && o != Py_None; }

// Gives null for an absent object and for one of another type alike, without raising. The pointer
// is not owned and is good only while the Python object lives.
const core::BlockModel* block_model_of(PyObject* o) {
    return summary_plan_given(o) && BlockModelClass::is_instance(o) ? &BlockModelClass::value(o) : nullptr;
}

std::vector<variogram::Point3> engine_points(const Points& coords) {
    return std::vector<variogram::Point3>(coords.begin(), coords.end());
}

// The distinct category texts sorted by their bytes, and each base row's index among them.
GradeTonnageInputs read_categories(PyObject* base, PyObject* categories, std::size_t rows) {
    Ref values = resolve_column_argument(base, categories, "categories");
    CodedLabels coded = extract_coded_label_sequence(values.get(), "categories");
    check_value_count(rows, coded.rows.size(), "categories");
    std::vector<std::uint32_t> order(coded.distinct.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return coded.distinct[a] < coded.distinct[b]; });
    // rank is the inverse of order: it maps an index into coded.distinct to its sorted position.
    // With distinct texts ore, clay, waste, order is 1, 0, 2 and rank is 1, 0, 2, so a row coded 0
    // (ore) becomes 1 in clay, ore, waste.
    std::vector<std::uint32_t> rank(order.size());
    GradeTonnageInputs out;
    for (std::uint32_t r = 0; r < order.size(); ++r) {
        rank[order[r]] = r;
        out.category_names.push_back(coded.distinct[order[r]]);
    }
    out.categories.emplace();
    out.categories->reserve(coded.rows.size());
    // A row without a category keeps an empty entry, so the list stays aligned with the base rows.
    for (const auto& c : coded.rows)
        out.categories->push_back(c ? std::optional<std::uint32_t>(rank[*c]) : std::nullopt);
    return out;
}

}  // namespace

// Leaves the options untouched when there were no grade-tonnage cutoffs. The vectors are moved out
// while grade_tonnage stays engaged, so call this once, after any other use of them.
void BuiltSummaryRows::apply_to(simulation::SummaryOptions& options) {
    if (!grade_tonnage) return;
    options.tonnes = std::move(grade_tonnage->tonnes);
    options.category_names = std::move(grade_tonnage->category_names);
    options.categories = std::move(grade_tonnage->categories);
}

std::optional<SummaryRows> summary_rows_from_blocks(PyObject* targets, const Points& coords,
                                                    PyObject* blocks) {
    const core::BlockModel* model = block_model_of(blocks);
    if (!model) return std::nullopt;
    // Volumes exist only when the targets are blocks themselves; for point targets the engine gets
    // none. The span below views this vector, which therefore has to outlive the call.
    std::optional<std::vector<double>> volumes;
    if (const core::BlockModel* t = block_model_of(targets)) volumes = t->volumes();
    const std::vector<variogram::Point3> nodes = engine_points(coords);
    std::optional<std::span<const double>> v;
    if (volumes) v = std::span<const double>(*volumes);
    return simulation::block_summary_rows(nodes, v, *model);
}

BuiltSummaryRows build_summary_rows(PyObject* targets, const Points& coords, PyObject* blocks,
                                    const std::optional<std::vector<double>>& window, PyObject* groups,
                                    const std::optional<std::vector<double>>& grade_tonnage_cutoffs,
                                    PyObject* density, PyObject* tonnage, PyObject* categories) {
    if (window && summary_plan_given(groups)) raise_invalid("give one of window or groups");
    const core::BlockModel* blocks_model = block_model_of(blocks);
    PyObject* base = blocks_model ? blocks : targets;
    const core::BlockModel* base_model = blocks_model ? blocks_model : block_model_of(targets);
    // Every per-row option is counted against the base rows, not the targets: 500 points averaged
    // into 20 blocks need 20 densities, tonnages, categories or group labels.
    const std::size_t rows =
        blocks_model ? static_cast<std::size_t>(blocks_model->row_count()) : coords.size();
    // Point targets have no volume, so each counts as 1.0 and its tonnes equal its density. A
    // block of volume 1000 with density 2.7 gives 2700.
    auto base_volumes = [&] { return base_model ? base_model->volumes() : std::vector<double>(rows, 1.0); };

    BuiltSummaryRows out;
    if (!grade_tonnage_cutoffs) {
        if (summary_plan_given(density) || summary_plan_given(tonnage) || summary_plan_given(categories))
            raise_invalid("density, tonnage and categories go with grade_tonnage_cutoffs");
    } else {
        // Equal answers mean both or neither were given, and both cases are refused.
        if (summary_plan_given(density) == summary_plan_given(tonnage))
            raise_invalid("give one of density or tonnage");
        // The number of a quantity text is taken as written: its unit goes to the tonnage unit.
        const PerRowUnit carried{true, std::nullopt};
        std::vector<double> tonnes;
        if (summary_plan_given(density)) {
            tonnes = base_volumes();
            const std::vector<double> d = extract_f64_per_row(base, density, rows, "density", carried);
            // Checked before the multiplication, so the error names density and not a product.
            for (double x : d) check_finite_non_negative(x, "density");
            for (std::size_t i = 0; i < rows; ++i) tonnes[i] *= d[i];
        } else {
            tonnes = extract_f64_per_row(base, tonnage, rows, "tonnage", carried);
            for (double x : tonnes) check_finite_non_negative(x, "tonnage");
        }
        out.grade_tonnage =
            summary_plan_given(categories) ? read_categories(base, categories, rows) : GradeTonnageInputs{};
        // Set after the assignment above, which replaces the whole struct and would discard tonnes
        // stored earlier.
        out.grade_tonnage->tonnes = std::move(tonnes);
    }

    if (window) {
        // A window of two sizes gets 0.0 as its third.
        const Triple size = extend_to_xyz(*window, 0.0, "window");
        if (base_model)
            out.plan.window = simulation::window_rows_for_blocks(*base_model, size);
        else
            out.plan.window = simulation::window_rows_for_points(engine_points(coords), size);
    }

    if (summary_plan_given(groups)) {
        GroupLabels g = read_group_labels(base, groups, rows);
        // Groups are weighted by tonnes when there are any, else by block volumes; plain points
        // pass no weights. The tonnes are copied here because the sum below still needs them per
        // base row.
        std::optional<std::vector<double>> weights;
        if (out.grade_tonnage)
            weights = out.grade_tonnage->tonnes;
        else if (base_model)
            weights = base_model->volumes();
        out.plan.groups = simulation::group_summary_rows(std::move(g.rows), std::move(weights));
        // Grouping changes what a summary row is, so the tonnes go from one per base row to one
        // per group. Categories stay per base row and have no such reduction, hence the refusal.
        if (out.grade_tonnage) {
            if (summary_plan_given(categories)) raise_invalid("categories do not go with groups");
            out.grade_tonnage->tonnes =
                simulation::sum_per_summary_row(*out.plan.groups, out.grade_tonnage->tonnes);
        }
        out.labels = std::move(g.labels);
    }

    out.plan.blocks = summary_rows_from_blocks(targets, coords, blocks);
    return out;
}

// Raises for a wrong type here because block_model_of would quietly treat such an object as no
// blocks at all. The returned pointer is the caller's own reference, not a new one.
PyObject* read_blocks_argument(PyObject* blocks) {
    if (!summary_plan_given(blocks)) return nullptr;
    if (!BlockModelClass::is_instance(blocks)) raise_argument_type("blocks", blocks, "BlockModel");
    return blocks;
}

std::optional<std::vector<double>> read_window_argument(PyObject* window) {
    if (!summary_plan_given(window)) return std::nullopt;
    return to_f64_list(window, "window");
}

std::optional<std::vector<double>> read_summary_cutoffs(PyObject* obj, const std::optional<std::string>& unit,
                                                        const char* name) {
    if (!summary_plan_given(obj)) return std::nullopt;
    return extract_quantity_list_in_unit(obj, unit, name, LoneValue::TextIsOne);
}

std::optional<std::string> summary_tonnage_unit(PyObject* targets, PyObject* blocks, PyObject* density,
                                                PyObject* tonnage) {
    // Column names of either option are looked up where their values are read: the blocks when given.
    PyObject* base = summary_plan_given(blocks) ? blocks : targets;
    // Only a mass is a unit of tonnes: the curves show no other (and a state keeps no other).
    const auto mass = [](std::optional<std::string> unit) -> std::optional<std::string> {
        // A unit text that does not parse makes the tonnage unit unknown; it does not fail the
        // run.
        try {
            if (unit && core::parse_unit(*unit).dimension == core::parse_unit("t").dimension)
                return core::unit_as_read(*unit);
        } catch (const core::CoreError&) {
        }
        return std::nullopt;
    };
    // A given tonnage decides alone: if it carries no mass unit the result is empty, with no
    // fallback to density.
    if (summary_plan_given(tonnage)) return mass(find_carried_unit(tonnage, base));
    if (!summary_plan_given(density)) return std::nullopt;
    std::optional<std::string> length;
    // When blocks are given only their length unit counts, even if it is unset and the targets
    // have one.
    if (const core::BlockModel* b = block_model_of(blocks))
        length = b->length_unit;
    else if (const core::BlockModel* t = block_model_of(targets))
        length = t->length_unit;
    const std::optional<std::string> per_volume = find_carried_unit(density, base);
    if (!length || !per_volume) return std::nullopt;
    // The parentheses keep compound units whole under the power and the product. Length m and
    // density t/m^3 give (m)^3*(t/m^3), which has the dimension of a mass.
    return mass("(" + *length + ")^3*(" + *per_volume + ")");
}

namespace {

Ref summary_rows_body(PyObject*, const Args& a) {
    PyObject* targets = a[0];
    PyObject* realizations = a[1];
    check_real_numbers(realizations, "realizations");
    ArrayView view;
    // The tests run left to right, so the shape and type are looked at only once the view is open.
    // Any Python error left by a failed open is cleared in favour of the argument error.
    if (!view.open(realizations) || view.ndim() != 2 || view.kind() != 'd' || view.itemsize() != 8) {
        PyErr_Clear();
        raise_argument_error("realizations", "expected a 2-D float64 NumPy array");
    }
    PyObject* blocks = read_blocks_argument(a.given(2) ? a[2] : nullptr);
    const std::optional<std::vector<double>> window = read_window_argument(a.given(3) ? a[3] : nullptr);
    PyObject* groups = a.optional(4);
    const Points coords = extract_target_coordinates(targets);
    const auto n = static_cast<std::size_t>(view.shape(0));
    const auto cols = static_cast<std::size_t>(view.shape(1));
    check_value_count(coords.size(), cols, "realizations");
    // Without cutoffs no tonnes are built, so groups are weighted by block volumes or not at all.
    const BuiltSummaryRows built =
        build_summary_rows(targets, coords, blocks, window, groups, std::nullopt, nullptr, nullptr, nullptr);
    std::vector<double> out;
    std::vector<double> row(cols);
    std::size_t width = coords.size();
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < cols; ++c)
            row[c] = view.at<double>(static_cast<Py_ssize_t>(r), static_cast<Py_ssize_t>(c));
        std::vector<double> averaged = simulation::average_summary_rows(built.plan, row);
        width = averaged.size();
        // The width is known only after the first row has been averaged, so the check for the
        // whole result happens here, before out grows. 100 realizations of 1000 summary rows need
        // 800,000 bytes.
        if (r == 0)
            check_available_memory(static_cast<double>(n) * static_cast<double>(width) * 8.0, "realizations");
        out.insert(out.end(), averaged.begin(), averaged.end());
    }
    // With no realizations the loop never runs; averaging the zero-filled row finds the width, so
    // the result still has shape (0, rows).
    if (n == 0) width = simulation::average_summary_rows(built.plan, row).size();
    Ref array = numpy_from_f64(std::move(out), {static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(width)});
    Ref labels = Ref::borrow(Py_None);
    if (built.labels) {
        labels = check(PyList_New(static_cast<Py_ssize_t>(built.labels->size())));
        // PyList_SetItem takes over the reference even when it fails, so release is right on both
        // paths.
        for (std::size_t i = 0; i < built.labels->size(); ++i)
            check_status(PyList_SetItem(labels.get(), static_cast<Py_ssize_t>(i),
                                        label_to_python((*built.labels)[i]).release()));
    }
    // PyTuple_Pack takes its own references, so both Refs can drop theirs on return.
    return check(PyTuple_Pack(2, array.get(), labels.get()));
}
// Python reads the part before the -- line as the call signature, so keep that layout and the name
// in step with the method definition.
constexpr EntryDef summary_rows_def{
    "_summary_rows(targets, realizations, *, blocks=None, window=None, groups=None)\n--\n\n"
    "Averages realizations (shape (n, targets)) to the summary rows that\n"
    "`blocks`, `window` or `groups` make of the targets, as `simulate` does.\n"
    "Returns (array of shape (n, rows), group labels or None).",
    &summary_rows_body};

// Has static storage because Python function objects keep pointing at their PyMethodDef.
PyMethodDef summary_rows_method = method_def<summary_rows_def>("_summary_rows");

}  // namespace

void add_summary_rows_function(PyObject* module) { add_module_function(module, &summary_rows_method); }

}  // namespace orvanta::py::sim
