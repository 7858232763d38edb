/*
 * Exposes summaries of continuous and categorical realizations to Python as two classes with
 * read-only attributes. The getters fetch the stored value through `ss` or `cs`, build a fresh
 * array or list from it, and attach a unit where the numbers carry one. Figures per cutoff,
 * quantile or category are stored as columns and go through `column_matrix`, while kept
 * realizations are stored as rows and go through `row_block`. The methods of the continuous class
 * derive further results, such as tables and errors, from the same value. Static tables gather the
 * getters and methods, and `add_slots` hands them to the type.
 */
#include "orvanta/py/simulation/summary_objects.hpp"

#include <cmath>
#include <memory>
#include <span>
#include <string>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/summary_classes.hpp"
#include "orvanta/py/simulation/summary_rows.hpp"
#include "orvanta/py/simulation/summary_state.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/simulation/validation.hpp"

namespace orvanta::py::sim {


namespace {

// ---------------------------------------------------------------------------------- shared helpers

Ref f64_array(std::vector<double> v) {
    // The length is taken before the move, since the vector is empty afterwards.
    const auto n = static_cast<Py_ssize_t>(v.size());
    return numpy_from_f64(std::move(v), {n});
}

// (rows, k) from k columns of `rows` values; a column of another length (only an unchecked state
// could hold one) is an internal fault rather than a read past its end.
Ref column_matrix(const std::vector<std::vector<double>>& columns, std::size_t rows) {
    // `rows` is passed separately because, with no columns, there is no vector to take the row
    // count from.
    return columns_to_numpy_matrix(columns, columns.size(), rows);
}

// `PyList_New` leaves the slots empty, so they must be filled before the list reaches Python code.
// `PyList_SetItem` takes over the reference it is given, hence the `release()`; keeping ownership
// here as well would free the item twice.
Ref f64_list(const std::vector<double>& v) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        check_status(
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(v[i])).release()));
    return list;
}

// Goes through unsigned long long, so an index of 2^63 or more would not turn negative.
Ref u64_list(const std::vector<std::uint64_t>& v) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                                    check(PyLong_FromUnsignedLongLong(v[i])).release()));
    return list;
}

// Realization rows as one (rows, width) C-ordered array of `T`; None without rows.
template <class Out, class In>
Ref row_block(const std::vector<std::vector<In>>& rows, std::size_t width, const char* format) {
    // No rows gives None, but rows of width zero still give an array, of shape (rows, 0). `format`
    // must describe `Out`, as "d" does for double and "q" for a 64-bit integer, because NumPy
    // reads the buffer by it.
    if (rows.empty()) return Ref::borrow(Py_None);
    auto flat = std::make_shared<std::vector<Out>>();
    flat->reserve(rows.size() * width);
    for (const auto& r : rows) {
        // The flat buffer keeps no row boundaries, so a row of another length would shift the rows
        // after it. With width 2, rows {1, 2} and {3, 4} become 1, 2, 3, 4 and are read back as
        // shape (2, 2).
        if (r.size() != width) throw InternalFault("a kept realization of another length");
        for (In x : r) flat->push_back(static_cast<Out>(x));
    }
    // The address is taken before `flat` is moved into the call, which empties this pointer. The
    // buffer itself stays where it is, owned through the shared pointer.
    void* data = flat->empty() ? nullptr : flat->data();
    return numpy_from_storage(std::move(flat), data,
                              {static_cast<Py_ssize_t>(rows.size()), static_cast<Py_ssize_t>(width)}, format,
                              sizeof(Out));
}

// "[0.5, 1.0]": floats with at least one decimal, exponents outside [1e-4, 1e16).
std::string float_list_text(const std::vector<double>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += ", ";
        s += decimal_number(v[i]);
    }
    return s + "]";
}

// ------------------------------------------------------------------------------- SimulationSummary

const SimulationSummaryValue& ss(PyObject* self) { return SimulationSummaryClass::value(self); }

// The parentheses make the square apply to the whole unit: "g/t" becomes "(g/t)^2". Values without
// a unit have a variance without one.
std::optional<std::string> variance_unit(const std::optional<std::string>& unit) {
    if (!unit) return std::nullopt;
    return "(" + *unit + ")^2";
}

Ref get_n(PyObject* self) { return host_u64(ss(self).data.n); }
Ref get_groups(PyObject* self) {
    const auto& g = ss(self).groups;
    // None says that the rows are not groups; a grouped summary gives a list even if it has no
    // entries.
    if (!g) return Ref::borrow(Py_None);
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(g->size())));
    for (std::size_t i = 0; i < g->size(); ++i)
        check_status(
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), label_to_python((*g)[i]).release()));
    return list;
}
Ref get_mean(PyObject* self) { return wrap_unit_array(f64_array(ss(self).data.mean), ss(self).unit); }
// Carries the squared unit, unlike the mean and the standard deviation, which keep the unit of the
// values.
Ref get_variance(PyObject* self) {
    return wrap_unit_array(f64_array(ss(self).data.variance), variance_unit(ss(self).unit));
}
// The standard deviation is computed on request from a copy of the variances, so the stored ones
// stay unchanged. The root also undoes the square in the unit: a variance of 4 (g/t)^2 gives 2
// g/t.
Ref get_std(PyObject* self) {
    std::vector<double> v = ss(self).data.variance;
    for (double& x : v) x = std::sqrt(x);
    return wrap_unit_array(f64_array(std::move(v)), ss(self).unit);
}
// Standard deviation over mean is a ratio in which the unit cancels, so a plain array is returned.
Ref get_cv(PyObject* self) {
    const auto& d = ss(self).data;
    return f64_array(simulation::coefficient_of_variation(d.mean, d.variance));
}
Ref get_tolerances(PyObject* self) { return f64_list(ss(self).data.tolerances); }
// One row per summary row, counted from the means, and one column per tolerance. The entries are
// fractions and get no unit.
Ref get_precision(PyObject* self) {
    return column_matrix(ss(self).data.precision, ss(self).data.mean.size());
}
Ref get_cutoffs(PyObject* self) { return f64_list(ss(self).data.cutoffs); }
Ref get_probability_above(PyObject* self) {
    return column_matrix(ss(self).data.probability_above, ss(self).data.mean.size());
}
// These are means of the values themselves and so take their unit, while `probability_above` holds
// fractions and takes none.
Ref get_mean_above(PyObject* self) {
    return wrap_unit_array(column_matrix(ss(self).data.mean_above, ss(self).data.mean.size()), ss(self).unit);
}
Ref get_quantiles(PyObject* self) { return f64_list(ss(self).data.quantiles); }
Ref get_quantile_values(PyObject* self) {
    return wrap_unit_array(column_matrix(ss(self).data.quantile_values, ss(self).data.mean.size()),
                           ss(self).unit);
}
Ref get_realization_mean(PyObject* self) {
    return wrap_unit_array(f64_array(ss(self).data.realization_mean), ss(self).unit);
}
// The rows here are realizations, not targets, so the row count comes from `realization_mean`.
// With 100 realizations, 5000 targets and 2 cutoffs the shape is (100, 2).
Ref get_realization_above(PyObject* self) {
    return column_matrix(ss(self).data.realization_above, ss(self).data.realization_mean.size());
}
Ref get_kept(PyObject* self) { return u64_list(ss(self).data.kept); }
Ref get_realizations(PyObject* self) {
    const auto& d = ss(self).data;
    Ref block = row_block<double>(d.realizations, d.mean.size(), "d");
    // None must be returned before the unit is attached, since there is no array to wrap.
    if (block.get() == Py_None) return block;
    return wrap_unit_array(std::move(block), ss(self).unit);
}

// Turns the curve rows into a table with one column per quantity. The probabilities are read
// first, so a bad argument is reported even for a summary that has no curves.
Ref grade_tonnage_body(PyObject* self, const Args& a) {
    const std::vector<double> probabilities =
        a.given(0) ? to_f64_list(a[0], "probabilities") : std::vector<double>{0.1, 0.5, 0.9};
    const SimulationSummaryValue& v = ss(self);
    // The curves need data gathered during the simulation; they cannot be derived from the means
    // and variances held here.
    if (!v.data.grade_tonnage) raise_invalid("no grade-tonnage curves; simulate with grade_tonnage_cutoffs=");
    const simulation::TonnageMeta& meta = *v.data.grade_tonnage;
    const auto rows = simulation::summary_grade_tonnage_curves(meta, probabilities);
    std::vector<std::string> category;
    std::vector<double> cutoff, probability, tonnage, metal, grade;
    for (const auto& r : rows) {
        // A row without a category is the curve over all of them. A code with no name falls back
        // to its number: with names {"oxide", "sulfide"}, code 1 gives "sulfide" and code 2 gives
        // "2".
        if (!r.category)
            category.emplace_back("all");
        else if (*r.category < meta.names.size())
            category.push_back(meta.names[*r.category]);
        else
            category.push_back(std::to_string(*r.category));
        // Every vector gains one entry per row, which keeps the table's columns equally long.
        cutoff.push_back(r.cutoff);
        probability.push_back(r.probability);
        tonnage.push_back(r.tonnage);
        metal.push_back(r.metal);
        grade.push_back(r.mean_grade);
    }
    columnar::RecordBatch table = columnar::RecordBatch::from_columns({
        {"category", columnar::make_utf8_array(category)},
        {"cutoff", columnar::make_float64_array(std::move(cutoff))},
        {"probability", columnar::make_float64_array(std::move(probability))},
        {"tonnage", columnar::make_float64_array(std::move(tonnage))},
        {"metal", columnar::make_float64_array(std::move(metal))},
        {"mean_grade", columnar::make_float64_array(std::move(grade))},
    });
    return new_table_object(apply_grade_tonnage_units(std::move(table), v.tonnes, v.unit, {"probability"}));
}
constexpr EntryDef grade_tonnage_def{
    "grade_tonnage($self, *, probabilities=...)\n--\n\n"
    "Grade-tonnage curves across the realizations: per curve (each category,\n"
    "then \"all\"), grade-tonnage cutoff and probability p (default 0.1, 0.5,\n"
    "0.9), the p-quantiles of the tonnage, the metal and the mean grade above\n"
    "the cutoff over the realizations.",
    &grade_tonnage_body};

// A null pointer stands for an argument that was not given and selects the mean. The text must
// match exactly, so "Mean" is refused.
simulation::ErrorCenter read_center(PyObject* o) {
    if (!o) return simulation::ErrorCenter::Mean;
    const std::string c = to_text(o, "center");
    if (c == "mean") return simulation::ErrorCenter::Mean;
    if (c == "median") return simulation::ErrorCenter::Median;
    raise_invalid("center must be 'mean' or 'median'");
}

// The result is a width divided by a center in the same unit, so it is returned without one.
Ref relative_error_body(PyObject* self, const Args& a) {
    const double confidence = a.given(0) ? to_f64(a[0], "confidence") : 0.9;
    const simulation::ErrorCenter center = read_center(a.given(1) ? a[1] : nullptr);
    return f64_array(simulation::relative_error_per_target(ss(self).data, confidence, center));
}
// At the default confidence of 0.9 the quantiles needed are (1 - 0.9) / 2 = 0.05 and (1 + 0.9) / 2
// = 0.95. If these are 2 and 6 at a row whose mean is 5, the error is (6 - 2) / 2 / 5 = 0.4.
constexpr EntryDef relative_error_def{
    "relative_error($self, *, confidence=0.9, center=\"mean\")\n--\n\n"
    "Half the width of the central `confidence` interval over the center\n"
    "(\"mean\" or \"median\") at each row; needs the quantiles (1 - c) / 2 and\n"
    "(1 + c) / 2 (and 0.5 for the median) among `quantiles`.",
    &relative_error_body};

// Brings the cutoff and the truth into the summary's unit, runs the comparison on plain numbers,
// and puts the units back on the resulting table.
Ref validate_body(PyObject* self, const Args& a) {
    const SimulationSummaryValue& v = ss(self);
    PyObject* truth = a[0];
    PyObject* data = a.optional(1);
    const double confidence = a.given(2) ? to_f64(a[2], "confidence") : 0.9;
    const double probability = a.given(4) ? to_f64(a[4], "probability") : 0.5;
    std::optional<double> cutoff;
    if (PyObject* c = a.optional(3)) cutoff = extract_quantity_in_unit(c, v.unit, "cutoff");
    double factor = 1.0;
    // The unit is looked up on the original arguments, because the vector of doubles extracted
    // below no longer carries it.
    const std::optional<std::string> carried = find_carried_unit(truth, data);
    // Conversion needs a unit on both sides; otherwise the factor stays 1 and the truth is taken
    // as already being in the summary's unit. Truth in kg against a summary in g gives 1000, so 2
    // becomes 2000.
    if (carried && v.unit) factor = core::unit_conversion(*carried, *v.unit);
    Ref values = resolve_column_argument(data ? data : Py_None, truth, "truth", "data");
    std::vector<double> t = extract_f64_vector(values.get(), "truth");
    // Scaling comes before the comparison, so the errors and the cutoff test use one unit and the
    // returned truth column can be labelled with the summary's.
    for (double& x : t) x *= factor;
    // The probability matters only together with a cutoff, so the two travel as one optional pair
    // and a probability given alone has no effect.
    std::optional<std::pair<double, double>> at;
    if (cutoff) at.emplace(*cutoff, probability);
    simulation::SummaryValidation r = simulation::validate_summary_against_truth(v.data, t, confidence, at);
    std::vector<std::pair<std::string, columnar::ArrayPtr>> columns{
        {"truth", columnar::make_float64_array(std::move(r.truth))},
        {"mean", columnar::make_float64_array(std::move(r.mean))},
        {"error", columnar::make_float64_array(std::move(r.error))},
        {"covered", columnar::make_bool_array(r.covered)},
    };
    // The misclassification columns appear only when the result holds them, so the set of columns
    // in the table varies.
    if (r.type_1) columns.emplace_back("type_1", columnar::make_bool_array(*r.type_1));
    if (r.type_2) columns.emplace_back("type_2", columnar::make_bool_array(*r.type_2));
    // The relative error is a ratio whatever the data is, while truth and mean get a unit only if
    // the summary has one.
    ColumnUnitPairs units{{"error", "ratio"}};
    if (v.unit) {
        units.emplace_back("truth", v.unit);
        units.emplace_back("mean", v.unit);
    }
    return new_table_object(set_column_units(columnar::RecordBatch::from_columns(columns), units));
}
// The argument indices in `validate_body` follow the order of this signature: truth 0, data 1,
// confidence 2, cutoff 3, probability 4. Reordering one means changing the other.
constexpr EntryDef validate_def{
    "validate($self, truth, *, data=None, confidence=0.9, cutoff=None, probability=0.5)\n--\n\n"
    "Compares the mean with known `truth` values (or a column of `data`), one\n"
    "per row: relative `error`, and `covered` where the truth lies within the\n"
    "maximum expected error at `confidence`. With `cutoff`, `type_1` marks rows\n"
    "called ore (probability above at least `probability`) whose truth is\n"
    "below it and `type_2` waste whose truth is at or above it.",
    &validate_body};

// Python calls this directly through a type slot, and a C++ exception must not pass into the
// interpreter, so the body runs inside `run_entry`. A typical text is "SimulationSummary(n=100,
// targets=3, cutoffs=[0.5, 1.0], quantiles=[])".
PyObject* simulation_summary_repr(PyObject* self) {
    return run_entry([&] {
        const auto& d = ss(self).data;
        return host_text("SimulationSummary(n=" + std::to_string(d.n) +
                                ", targets=" + std::to_string(d.mean.size()) +
                                ", cutoffs=" + float_list_text(d.cutoffs) +
                                ", quantiles=" + float_list_text(d.quantiles) + ")");
    });
}

// Python's method descriptors keep pointers to these entries, so the table must live as long as
// the type. The all-null entry marks the end and has to stay last.
PyMethodDef simulation_summary_methods[] = {
    method_def<grade_tonnage_def>("grade_tonnage"),
    method_def<relative_error_def>("relative_error"),
    method_def<validate_def>("validate"),
    StateMethods<SimulationSummaryState>::to_parquet_method(),
    StateMethods<SimulationSummaryState>::from_parquet_method(),
    StateMethods<SimulationSummaryState>::state_method(),
    StateMethods<SimulationSummaryState>::from_state_method(),
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the setter slot, which makes the attribute read-only: assigning to
// it raises AttributeError. The entry of nulls ends the table.
PyGetSetDef simulation_summary_getset[] = {
    {"n", &getter<get_n>, nullptr, nullptr, nullptr},
    {"groups", &getter<get_groups>, nullptr,
     "The label of each summary row (bool, int, float or str) when the rows are\n"
     "the groups of `groups=`; None otherwise.",
     nullptr},
    {"mean", &getter<get_mean>, nullptr, "Mean of the realizations at each row (E-type), shape (rows,).",
     nullptr},
    {"variance", &getter<get_variance>, nullptr,
     "Variance across the realizations at each row (divisor n), shape (rows,),\n"
     "in the square of the values' unit.",
     nullptr},
    {"std", &getter<get_std>, nullptr, nullptr, nullptr},
    {"cv", &getter<get_cv>, nullptr,
     "Coefficient of variation std / mean at each row, shape (rows,); NaN where\n"
     "the mean is 0.",
     nullptr},
    {"tolerances", &getter<get_tolerances>, nullptr, nullptr, nullptr},
    {"precision", &getter<get_precision>, nullptr,
     "Fraction of realizations within r x |mean| of the mean, shape\n"
     "(rows, tolerances).",
     nullptr},
    {"cutoffs", &getter<get_cutoffs>, nullptr, nullptr, nullptr},
    {"probability_above", &getter<get_probability_above>, nullptr,
     "Fraction of realizations at or above each cutoff, shape (rows, cutoffs).", nullptr},
    {"mean_above", &getter<get_mean_above>, nullptr,
     "Mean of the values at or above each cutoff, shape (rows, cutoffs); NaN\n"
     "where no realization is.",
     nullptr},
    {"quantiles", &getter<get_quantiles>, nullptr, nullptr, nullptr},
    {"quantile_values", &getter<get_quantile_values>, nullptr,
     "Value at each requested quantile, shape (rows, quantiles).", nullptr},
    {"realization_mean", &getter<get_realization_mean>, nullptr,
     "Mean of each realization over all rows, shape (n,).", nullptr},
    {"realization_above", &getter<get_realization_above>, nullptr,
     "Fraction of rows at or above each cutoff in each realization, shape\n"
     "(n, cutoffs).",
     nullptr},
    {"kept", &getter<get_kept>, nullptr, "Indices of the realizations kept whole, ascending.", nullptr},
    {"realizations", &getter<get_realizations>, nullptr,
     "The kept realizations at the rows, shape (len(kept), rows), in `kept`\n"
     "order; None when nothing was kept.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------------------------ CategoricalSummary

const CategoricalSummaryValue& cs(PyObject* self) { return CategoricalSummaryClass::value(self); }

// Targets are counted from the most likely codes, which hold one entry per target.
std::size_t target_count(const CategoricalSummaryValue& v) { return v.most_likely.size(); }
// Probabilities are stored with one column per category, so the outer size is the number of
// categories, not of targets.
std::size_t category_count(const CategoricalSummaryValue& v) { return v.probabilities.size(); }

// Codes are stored unsigned but handed out as int64, the type `least_likely` needs for its -1.
std::vector<std::int64_t> as_i64(std::span<const std::uint64_t> v) {
    return std::vector<std::int64_t>(v.begin(), v.end());
}

Ref cat_n(PyObject* self) { return host_u64(cs(self).n); }
Ref cat_probabilities(PyObject* self) {
    return column_matrix(cs(self).probabilities, target_count(cs(self)));
}
Ref cat_most_likely(PyObject* self) { return numpy_from_i64(as_i64(cs(self).most_likely)); }
// An absent category becomes -1, which cannot be mistaken for a code because codes are unsigned.
Ref cat_least_likely(PyObject* self) {
    std::vector<std::int64_t> out;
    for (const auto& c : simulation::least_likely_categories(cs(self)))
        out.push_back(c ? static_cast<std::int64_t>(*c) : -1);
    return numpy_from_i64(std::move(out));
}
Ref cat_entropy(PyObject* self) { return f64_array(cs(self).entropy); }
// Proportions are stored as one row per realization, so they are laid end to end rather than
// passed to `column_matrix`. Without rows the result is an empty array of shape (0, k), where
// `row_block` would give None.
Ref cat_proportions(PyObject* self) {
    const auto& v = cs(self);
    const std::size_t k = category_count(v);
    auto flat = std::make_shared<std::vector<double>>();
    flat->reserve(v.proportions.size() * k);
    for (const auto& r : v.proportions) {
        // Checked before copying, since one short row would move the later proportions into the
        // wrong categories.
        if (r.size() != k) throw InternalFault("a proportion row of another length");
        flat->insert(flat->end(), r.begin(), r.end());
    }
    // Read before `flat` is moved away in the call below; an empty buffer is passed as null.
    void* data = flat->empty() ? nullptr : flat->data();
    return numpy_from_storage(std::move(flat), data,
                              {static_cast<Py_ssize_t>(v.proportions.size()), static_cast<Py_ssize_t>(k)}, "d",
                              sizeof(double));
}
Ref cat_kept(PyObject* self) { return u64_list(cs(self).kept); }
// Widens the stored codes to 64-bit integers, so `Out` and the "q" format must change together.
Ref cat_realizations(PyObject* self) {
    return row_block<std::int64_t>(cs(self).realizations, target_count(cs(self)), "q");
}

PyObject* categorical_summary_repr(PyObject* self) {
    return run_entry([&] {
        const auto& v = cs(self);
        return host_text("CategoricalSummary(n=" + std::to_string(v.n) +
                                ", targets=" + std::to_string(target_count(v)) +
                                ", categories=" + std::to_string(category_count(v)) + ")");
    });
}

// This class has no analysis methods of its own, just the four entries for saving and restoring
// its state.
PyMethodDef categorical_summary_methods[] = {
    StateMethods<CategoricalSummaryState>::to_parquet_method(),
    StateMethods<CategoricalSummaryState>::from_parquet_method(),
    StateMethods<CategoricalSummaryState>::state_method(),
    StateMethods<CategoricalSummaryState>::from_state_method(),
    {nullptr, nullptr, 0, nullptr},
};

// As in the table for the continuous class, there are no setters and the last entry must stay
// null.
PyGetSetDef categorical_summary_getset[] = {
    {"n", &getter<cat_n>, nullptr, nullptr, nullptr},
    {"probabilities", &getter<cat_probabilities>, nullptr,
     "Fraction of realizations in each category at each target, shape\n"
     "(targets, categories).",
     nullptr},
    {"most_likely", &getter<cat_most_likely>, nullptr,
     "Category of highest probability at each target (ties to the lowest code),\n"
     "int64 shape (targets,).",
     nullptr},
    {"least_likely", &getter<cat_least_likely>, nullptr,
     "Least probable category among those some realization took (ties to the\n"
     "lowest code), int64 shape (targets,); -1 where fewer than two were taken.",
     nullptr},
    {"entropy", &getter<cat_entropy>, nullptr,
     "Entropy of each target's probabilities divided by ln(categories): 0 where\n"
     "every realization agrees, 1 where all categories are equally likely.",
     nullptr},
    {"proportions", &getter<cat_proportions>, nullptr,
     "Share of the targets in each category in each realization, shape\n"
     "(n, categories).",
     nullptr},
    {"kept", &getter<cat_kept>, nullptr, "Indices of the realizations kept whole, ascending.", nullptr},
    {"realizations", &getter<cat_realizations>, nullptr,
     "The kept realizations' codes, int64 shape (len(kept), targets), in `kept`\n"
     "order; None when nothing was kept.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const char* SimulationSummaryClass::doc() {
    return "Uncertainty at every target from `n` realizations of a continuous\n"
           "variable. Per-cutoff and per-quantile arrays have one row per target and\n"
           "one column per cutoff or quantile.";
}

// Appends to the caller's vector and leaves slots already in it alone. The tables have static
// storage, so the pointers stay valid after this call returns.
void SimulationSummaryClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_methods, simulation_summary_methods});
    slots.push_back({Py_tp_getset, simulation_summary_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&simulation_summary_repr)});
}

const char* CategoricalSummaryClass::doc() {
    return "Uncertainty at every target from `n` realizations of categories.";
}

// Mirrors the continuous class with its own tables; mixing them up would make getters read a value
// of the wrong type.
void CategoricalSummaryClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_methods, categorical_summary_methods});
    slots.push_back({Py_tp_getset, categorical_summary_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&categorical_summary_repr)});
}

// Takes over the value by move, so the caller must not rely on its contents afterwards.
Ref new_simulation_summary_object(SimulationSummaryValue&& value) {
    return SimulationSummaryClass::new_object(std::move(value));
}

Ref new_categorical_summary_object(CategoricalSummaryValue&& value) {
    return CategoricalSummaryClass::new_object(std::move(value));
}

// Gives the whole value, including unit and groups, or null for an object of another type. The
// pointer refers into `obj` and does not keep it alive, so the caller must hold a reference while
// using it.
const SimulationSummaryValue* simulation_summary_value(PyObject* obj) {
    if (!SimulationSummaryClass::is_instance(obj)) return nullptr;
    return &SimulationSummaryClass::value(obj);
}

void add_simulation_summary_class(PyObject* module) { SimulationSummaryClass::add_to(module); }

void add_categorical_summary_class(PyObject* module) { CategoricalSummaryClass::add_to(module); }

}  // namespace orvanta::py::sim
