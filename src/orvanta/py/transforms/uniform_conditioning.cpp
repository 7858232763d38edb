/*
 * Exposes uniform conditioning to Python: it builds the model from a fitted anamorphosis and
 * applies it to one panel or to a whole block model of panels. Entry points turn their Python
 * arguments into C++ values, call orvanta::transforms and wrap the result as a table, an array or
 * a new block model. The methods hold a shared borrow of the model throughout. The two that work
 * on block models read nullable columns through panel_column and release the GIL around the heavy
 * computation, so Python arguments must be extracted before that point. The grade column's unit is
 * carried over to their results.
 */
#include "orvanta/py/transforms/uniform_conditioning.hpp"

#include <cmath>

#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"
#include "orvanta/py/transforms/hermite.hpp"
#include "orvanta/py/transforms/recovery.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/transforms/localize.hpp"

namespace orvanta::py::tf {

namespace {

using transforms::CutoffRecovery;

// Copies the fitted state out of the anamorphosis under a shared borrow and builds the model from
// that copy. The presence of r_panel picks the transform constructor: with it, one coefficient
// serves the panels; without it, the panel methods need an estimate variance. No range check on
// the coefficients is made here.
PyObject* uc_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // The signature is parsed once, on the first call, from the first line of the docstring.
        // The indexes a[0], a[1] and a[2] below therefore follow the argument order written there.
        static const Signature sig = Signature::parse(UniformConditioningClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        if (!HermiteAnamorphosisClass::is_instance(a[0]))
            raise_argument_type("anamorphosis", a[0], "HermiteAnamorphosis");
        // The borrow is taken inside the try block but has to last until the function returns,
        // hence the optional declared outside it.
        std::optional<BorrowState::Shared> hold;
        try {
            // A refused borrow is raised again as an error about the anamorphosis argument, so the
            // caller learns which object was in use.
            hold.emplace(HermiteAnamorphosisClass::borrow(a[0]));
        } catch (const HostRaise& e) {
            raise_argument_error("anamorphosis", e.message);
        }
        const double r_smu = to_f64(a[1], "r_smu");
        std::optional<double> r_panel;
        if (a.optional(2)) r_panel = to_f64(a[2], "r_panel");
        // This is a reference into the Python object's own value, valid while the borrow is held.
        // It is empty until the anamorphosis has been fitted, so it must be tested before the copy
        // below dereferences it.
        const auto& fitted = HermiteAnamorphosisClass::value(a[0]).fitted;
        if (!fitted) raise_not_fitted("HermiteAnamorphosis");
        const transforms::HermiteAnamorphosis point = *fitted;
        transforms::UniformConditioning v = r_panel ? transforms::new_uniform_conditioning(point, r_smu, *r_panel)
                                                    : transforms::new_uniform_conditioning_smu(point, r_smu);
        return Ref::steal(UniformConditioningClass::alloc_with(t, std::move(v)));
    });
}

// A null pointer means the argument was left out and gives nullopt. Whether a variance is needed
// depends on how the model was built, and that is not decided here.
std::optional<double> optional_variance(PyObject* obj) {
    if (!obj) return std::nullopt;
    return to_f64(obj, "estimate_variance");
}

// The recoveries stay proportions of the panel, so no volume, density or tonnage unit enters here,
// in contrast to uc_grade_tonnage.
Ref uc_panel_recovery(PyObject* self, const Args& a) {
    BorrowState::Shared hold(UniformConditioningClass::borrow(self));
    const double grade = to_f64(a[0], "panel_grade");
    const std::optional<double> variance = optional_variance(a.optional(2));
    const std::vector<double> cutoffs = extract_finite_f64_vector(a[1], "cutoffs");
    return new_table_object(build_recovery_table(
        transforms::uc_recoveries_at_cutoffs(UniformConditioningClass::value(self), grade, variance, cutoffs),
        std::nullopt));
}
// The body reads its arguments by position in this signature, not counting $self: panel_grade is
// 0, cutoffs is 1 and estimate_variance is 2. Reordering the text means renumbering the body.
constexpr EntryDef uc_panel_recovery_def{
    "panel_recovery($self, panel_grade, cutoffs, *, estimate_variance=None)\n--\n\n"
    "Recoveries of the selective blocks within one panel.\n\n"
    "panel_grade: the estimated panel grade, clamped to the anamorphosis range.\n"
    "cutoffs: the cutoff grades.\n"
    "estimate_variance: the panel's estimate variance; required without `r_panel`,\n"
    "    refused with it.\n\n"
    "Returns a `Table` laid out as that of `HermiteAnamorphosis.grade_tonnage`, in\n"
    "proportions of the panel.",
    &uc_panel_recovery};

// The result holds one grade per selective block, so its length is set directly by the caller's
// n_smu.
Ref uc_localized_grades(PyObject* self, const Args& a) {
    BorrowState::Shared hold(UniformConditioningClass::borrow(self));
    const double grade = to_f64(a[0], "panel_grade");
    const std::uint64_t n = to_u64(a[1], "n_smu");
    const std::optional<double> variance = optional_variance(a.optional(2));
    // The count is checked before it is narrowed to size_t and before any result is allocated, so
    // a refused n_smu costs nothing.
    check_output_count(n, "n_smu");
    return f64_array(transforms::panel_localized_grades(UniformConditioningClass::value(self), grade,
                                                        variance, static_cast<std::size_t>(n)));
}
constexpr EntryDef uc_localized_grades_def{
    "localized_grades($self, panel_grade, n_smu, *, estimate_variance=None)\n--\n\n"
    "Grades of the selective blocks of one panel, ascending.\n\n"
    "panel_grade: the estimated panel grade.\n"
    "n_smu: the number of selective blocks in the panel.\n"
    "estimate_variance: the panel's estimate variance; required without `r_panel`,\n"
    "    refused with it.\n\n"
    "Returns the means of `n_smu` equal-probability bands of the panel's\n"
    "selective-block distribution; they average to the panel grade, and the top k\n"
    "of them recover the panel's metal at tonnage k / `n_smu`.",
    &uc_localized_grades};

// One optional value per row of a column of the panels (nulls kept).
std::vector<std::optional<double>> panel_column(const core::BlockModel& panels, const std::string& column) {
    const auto& table = panels.attributes();
    // Looking the name up first lets the error list the columns that do exist.
    if (!table.index_of(column)) {
        std::vector<std::string> names;
        for (const auto& f : table.schema()->fields) names.push_back(f.name);
        raise_missing_column(column, names);
    }
    return core::column_values_as_f64(table, column);
}

Ref uc_grade_tonnage(PyObject* self, const Args& a) {
    BorrowState::Shared hold(UniformConditioningClass::borrow(self));
    if (!BlockModelClass::is_instance(a[0])) raise_argument_type("panels", a[0], "BlockModel");
    const core::BlockModel& panels = BlockModelClass::value(a[0]);
    const std::string grade = to_text(a[1], "grade");
    std::optional<std::string> variance_column;
    if (a.optional(3)) variance_column = to_text(a[3], "estimate_variance");
    PyObject* density = a.optional(4);

    std::optional<std::string> grade_unit;
    // The unit is needed before the cutoffs can be read. A missing grade column is passed over
    // here and reported by panel_column further down.
    if (panels.attributes().index_of(grade)) grade_unit = column_unit(panels.attributes(), grade);
    const std::vector<double> cutoffs =
        extract_quantity_list_in_unit(a[2], grade_unit, "cutoffs", LoneValue::NumberIsOne);
    const std::optional<std::string> length_unit = get_length_unit_attribute(a[0]);
    std::optional<std::string> tonnage_unit;
    // A tonnage unit exists only when both the model's length unit and the density's unit are
    // known: m and t/m^3 give "(m)^3*(t/m^3)". The parentheses keep a compound unit whole under
    // the power and the product. Without a density the weights are plain volumes and the tonnage
    // gets no unit.
    if (density) {
        // The density may be a column name, so the block model is passed along for looking up that
        // column's unit.
        const std::optional<std::string> density_unit = find_carried_unit(density, a[0]);
        if (length_unit && density_unit) tonnage_unit = "(" + *length_unit + ")^3*(" + *density_unit + ")";
    }
    const std::vector<std::optional<double>> grades = panel_column(panels, grade);
    std::optional<std::vector<std::optional<double>>> variances;
    if (variance_column) variances = panel_column(panels, *variance_column);
    const std::size_t n = static_cast<std::size_t>(panels.row_count());
    const std::vector<double> densities =
        density ? extract_f64_per_row(a[0], density, n, "density", PerRowUnit{.carried = true, .data_unit = std::nullopt})
                : std::vector<double>(n, 1.0);
    // Densities are checked while the GIL is still held and before the costly part starts.
    transforms::check_panel_densities(densities);

    // Every panel holds its recoveries at every cutoff until they are summed.
    check_output_count(saturating_product(saturating_product(n, cutoffs.size()), sizeof(CutoffRecovery) / sizeof(double)),
                       "cutoffs");
    // The shared borrow taken at the top keeps this reference usable while the GIL is released.
    const transforms::UniformConditioning& model = UniformConditioningClass::value(self);
    std::vector<std::optional<std::vector<CutoffRecovery>>> per_panel;
    std::vector<double> volumes;
    {
        // Nothing in this block may touch a Python object: it works on the vectors extracted above
        // and on the C++ values behind the model and the panels.
        ReleaseGil released;
        std::optional<std::span<const std::optional<double>>> v;
        // This is a view, not a copy, so the variances vector has to outlive the call that uses
        // it.
        if (variances) v = std::span<const std::optional<double>>(*variances);
        per_panel = transforms::uc_recoveries_by_panel(model, grades, v, cutoffs);
        volumes = panels.volumes();
    }
    // Taking the shortest length keeps the index p inside all three vectors.
    const std::size_t m = std::min({volumes.size(), densities.size(), per_panel.size()});
    std::vector<CutoffRecovery> rows;
    rows.reserve(cutoffs.size());
    for (std::size_t c = 0; c < cutoffs.size(); ++c) {
        double t = 0.0, q = 0.0, b = 0.0;
        for (std::size_t p = 0; p < m; ++p) {
            // A null panel adds nothing to any sum; it is not counted as a panel of zero grade.
            if (!per_panel[p]) continue;
            const double w = volumes[p] * densities[p];
            // The recoveries of a panel are in the order of the cutoffs, so the same index c
            // serves both.
            const CutoffRecovery& r = (*per_panel[p])[c];
            t += w * r.tonnage;
            q += w * r.metal;
            b += w * r.benefit;
        }
        // The mean grade is total metal over total tonnage, not an average of the panels' mean
        // grades, which would ignore their weights. With no tonnage above the cutoff it is NaN,
        // which avoids dividing by zero.
        rows.push_back({cutoffs[c], t, q, t == 0.0 ? std::nan("") : q / t, b});
    }
    // The same builder makes the table of proportions in uc_panel_recovery. Here tonnage is an
    // amount, so the column is first set to no unit and then gets one only if
    // apply_grade_tonnage_units accepts tonnage_unit.
    columnar::RecordBatch table = with_column_unit(build_recovery_table(rows, std::nullopt), "tonnage", std::nullopt);
    return new_table_object(apply_grade_tonnage_units(std::move(table), tonnage_unit, grade_unit, {}));
}
constexpr EntryDef uc_grade_tonnage_def{
    "grade_tonnage($self, panels, grade, cutoffs, *, estimate_variance=None, density=None)\n--\n\n"
    "Global grade-tonnage curve of the panels.\n\n"
    "panels: a `BlockModel` of the panels.\n"
    "grade: the column of estimated panel grades; null panels are left out.\n"
    "cutoffs: grades in the column's unit, or texts such as '0.5 g/t'.\n"
    "estimate_variance: the column of the panels' estimate variances.\n"
    "density: the density of each panel: a float, an array or a column name\n"
    "    (default 1.0).\n\n"
    "Returns the columns cutoff, tonnage (volume × density above cutoff, summed\n"
    "over the panels), mean grade (null when nothing is above), metal (tonnage ×\n"
    "mean grade) and benefit.",
    &uc_grade_tonnage};

// Reads grades and optional variances from the panels and ranks from the selective blocks, and
// leaves the nesting and the ranking to the transform. The input models are not changed; the
// result is a copy of smus with the new column.
Ref uc_localize(PyObject* self, const Args& a) {
    BorrowState::Shared hold(UniformConditioningClass::borrow(self));
    if (!BlockModelClass::is_instance(a[0])) raise_argument_type("smus", a[0], "BlockModel");
    const std::string ranking_column = to_text(a[1], "ranking");
    if (!BlockModelClass::is_instance(a[2])) raise_argument_type("panels", a[2], "BlockModel");
    const std::string grade = to_text(a[3], "grade");
    std::optional<std::string> variance_column;
    if (a.optional(4)) variance_column = to_text(a[4], "estimate_variance");
    const std::string name = a.given(5) ? to_text(a[5], "name") : std::string("localized");
    const core::BlockModel& smus = BlockModelClass::value(a[0]);
    const core::BlockModel& panels = BlockModelClass::value(a[2]);

    std::optional<std::string> grade_unit;
    // A missing grade column is left for panel_column on the next line, which raises the error
    // with the list of names.
    if (panels.attributes().index_of(grade)) grade_unit = column_unit(panels.attributes(), grade);
    const std::vector<std::optional<double>> grades = panel_column(panels, grade);
    std::optional<std::vector<std::optional<double>>> variances;
    if (variance_column) variances = panel_column(panels, *variance_column);
    const std::vector<std::optional<double>> ranking = panel_column(smus, ranking_column);

    std::vector<std::optional<double>> localized;
    {
        // All columns are already copied into C++ vectors, so the computation runs without the
        // GIL; the new column is built once it is held again.
        ReleaseGil released;
        std::optional<std::span<const std::optional<double>>> v;
        if (variances) v = std::span<const std::optional<double>>(*variances);
        localized = transforms::localize_uniform_conditioning(UniformConditioningClass::value(self), panels,
                                                              grades, v, smus, ranking);
    }
    core::BlockModel out = smus.with_column(name, columnar::make_float64_optional_array(localized));
    // Localized grades are in the unit of the panel grades, so the new column takes that unit and
    // not the one of the ranking column.
    if (grade_unit) out = out.with_attributes(set_column_units(out.attributes(), {{name, grade_unit}}));
    return new_block_model_object(std::move(out));
}
constexpr EntryDef uc_localize_def{
    "localize($self, smus, ranking, panels, grade, *, estimate_variance=None, name=\"localized\")\n--\n\n"
    "Localized grades of the selective blocks nested in the panels.\n\n"
    "A panel holding n selective blocks splits its selective-block distribution into\n"
    "n equal-probability bands and its block ranked i gets the mean of band i, so the\n"
    "blocks average to the panel grade and reproduce the panel's grade-tonnage curve\n"
    "at tonnages k / n; partial panels localize over the blocks present.\n\n"
    "smus: a `BlockModel` of selective blocks nesting in the panels (same rotation,\n"
    "    sizes dividing the panel sizes, grids aligned; not sub-blocked).\n"
    "ranking: the column of `smus` that orders the blocks within a panel (ties\n"
    "    follow row order).\n"
    "panels: a `BlockModel` of the panels.\n"
    "grade: the column of estimated panel grades.\n"
    "estimate_variance: the column of the panels' estimate variances.\n"
    "name: the name of the new column (default \"localized\").\n\n"
    "Returns `smus` with one more column, null in null panels and outside every\n"
    "panel. Raises InvalidInput if the blocks do not nest, or if a block of an\n"
    "estimated panel has a null rank.",
    &uc_localize};

// CPython reads this array up to the record of nulls, so new methods go before it. The type refers
// to the array by address, hence its static storage.
PyMethodDef uc_methods[] = {
    method_def<uc_panel_recovery_def>("panel_recovery"),
    method_def<uc_localized_grades_def>("localized_grades"),
    method_def<uc_grade_tonnage_def>("grade_tonnage"),
    method_def<uc_localize_def>("localize"),
    to_json_entry<UniformConditioningClass>(),
    from_json_entry<UniformConditioningClass>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The first line is more than help text: uc_new parses it as the constructor's signature, so a
// change to names, order or defaults there changes how arguments are accepted.
const char* UniformConditioningClass::doc() {
    return "UniformConditioning(anamorphosis, r_smu, *, r_panel=None)\n--\n\n"
           "Uniform conditioning of panel estimates to recoveries of the selective\n"
           "blocks (SMUs) inside them.\n\n"
           "anamorphosis: a fitted point `HermiteAnamorphosis`.\n"
           "r_smu: the change-of-support coefficient of the selective blocks, in (0, 1].\n"
           "r_panel: that of the panel estimates, in (0, `r_smu`]. When omitted, each\n"
           "    panel's coefficient comes from its own kriging, and the panel methods then\n"
           "    take every panel's estimate variance C(V, V) - variance - 2 * lagrange (the\n"
           "    `estimate_variance` of the kriging diagnostics); the kriging variogram's\n"
           "    sill should then be the anamorphosis variance. A panel estimate more\n"
           "    variable than the selective blocks takes `r_panel` = `r_smu`.";
}

// Both slots point to objects with static storage, which the Python type may go on using for as
// long as it lives.
void UniformConditioningClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&uc_new)});
    slots.push_back({Py_tp_methods, uc_methods});
}

}  // namespace orvanta::py::tf
