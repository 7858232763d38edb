/*
 * Fits a trend to located values and offers it to Python as an object that can be evaluated at
 * other locations. `detrend` takes one of two paths, a polynomial or, once a bandwidth is given, a
 * kernel average, and returns the model with the residuals. Both kinds live in one variant, so
 * prediction and the getters first ask which alternative is held, and a getter of the other kind
 * answers None. Category labels go through the kernel path as rows of 0 and 1, one entry per
 * category, and come back as a table. Python arguments are turned into C++ data before the GIL is
 * released for the kernel work.
 */
#include "orvanta/py/transforms/trend.hpp"

#include <algorithm>
#include <cmath>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/containers/categories.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"

namespace orvanta::py::tf {

namespace {

using transforms::KernelTrendModel;
using transforms::TrendModel;
using KernelRows = std::vector<std::optional<std::vector<double>>>;

// Kernel rows as the results show them: the first entry of each row (NaN where a point has none),
// or for categories a table of one column per category (null where a point has none).
Ref kernel_rows_result(const KernelRows& rows, const std::optional<std::vector<std::string>>& categories) {
    if (!categories) {
        // Starting from NaN leaves a point with no row, or with an empty one, marked as missing.
        std::vector<double> out(rows.size(), std::nan(""));
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i] && !rows[i]->empty()) out[i] = rows[i]->front();
        return f64_array(std::move(out));
    }
    std::vector<std::pair<std::string, columnar::ArrayPtr>> columns;
    // Turns rows into columns: 2 points with 3 categories give 3 columns of length 2, in the order
    // of the category names. Entries start as null and stay so where the row is absent or too
    // short.
    for (std::size_t k = 0; k < categories->size(); ++k) {
        std::vector<std::optional<double>> column(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i] && k < rows[i]->size()) column[i] = (*rows[i])[k];
        columns.emplace_back((*categories)[k], columnar::make_float64_optional_array(column));
    }
    return new_table_object(columnar::RecordBatch::from_columns(columns));
}

// Kernel widths: one number, or a sequence of numbers.
std::vector<double> read_bandwidths(PyObject* obj) {
    const char* message = "bandwidth must be a number or a sequence of numbers";
    double one = 0.0;
    // Strings and bytes are sequences to Python, so they are refused before the sequence branch
    // could walk their characters.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) raise_invalid(message);
    check_real_numbers(obj, "bandwidth");
    if (try_as_f64(obj, one)) return {one};
    check_buffer_fits(obj);
    // -1 stands both for an object that is no sequence and for a failed length call. The latter
    // leaves a Python error set, which is cleared so that the message here is the one raised. An
    // empty sequence passes and gives an empty list of candidates.
    const Py_ssize_t n = PySequence_Check(obj) ? PySequence_Size(obj) : -1;
    if (n < 0) {
        PyErr_Clear();
        raise_invalid(message);
    }
    std::vector<double> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(obj, i));
        if (!item) {
            PyErr_Clear();
            raise_invalid(message);
        }
        // Items get the same string test as the whole argument, so a list such as [10, "20"] is
        // refused instead of having its text read as a number.
        if (PyUnicode_Check(item.get()) || PyBytes_Check(item.get()) || !try_as_f64(item.get(), one))
            raise_invalid(message);
        out.push_back(one);
    }
    return out;
}

Ref detrend_body(PyObject*, const Args& a) {
    // Kept at 64 bits until it is capped: 4294967297 cast straight to 32 bits would become 1 and
    // look valid, while the cap below makes it 3, which the fit refuses. The kernel path does not
    // use it.
    const std::uint64_t degree = a.given(2) ? to_u64(a[2], "degree") : 1;
    PyObject* bandwidth = a.optional(3);
    const std::array<double, 3> rotation = a.given(4) ? to_tuple<3>(a[4], "rotation") : std::array<double, 3>{};
    const std::array<double, 2> ratios =
        a.given(5) ? to_tuple<2>(a[5], "ratios") : std::array<double, 2>{1.0, 1.0};
    PyObject* weights_arg = a.optional(6);
    const bool categorical = a.given(7) ? to_bool(a[7], "categorical") : false;
    // Points into the `Categories` object held by the arguments and is not owned here; null means
    // that no scheme was given.
    const core::Categories* scheme = nullptr;
    if (a.optional(8)) {
        if (!CategoriesClass::is_instance(a[8])) raise_argument_type("scheme", a[8], "Categories");
        scheme = &CategoriesClass::value(a[8]);
    }
    if (scheme && !categorical) raise_invalid("scheme needs categorical=True");

    // The polynomial path. It has no use for weights or categories and refuses them rather than
    // ignoring them.
    if (!bandwidth) {
        if (categorical || weights_arg) raise_invalid("weights and categorical need a bandwidth");
        auto [points, values] = extract_coordinates_and_values(a[0], a[1]);
        // Degrees beyond 2 are refused by the fit; keep them beyond 2 when narrowed.
        const auto d = static_cast<std::uint32_t>(std::min<std::uint64_t>(degree, 3));
        auto [trend, residuals] = transforms::fit_polynomial_trend(points, values, d);
        Ref model = TrendClass::new_object(TrendModel{std::move(trend)});
        Ref res = f64_array(std::move(residuals));
        return check(PyTuple_Pack(2, model.get(), res.get()));
    }

    const std::vector<double> candidates = read_bandwidths(bandwidth);
    const Points points = extract_finite_coordinates(a[0]);
    std::vector<std::vector<double>> rows;
    std::optional<std::vector<std::string>> categories;
    if (categorical) {
        // `values` may be the name of a column in `coords`, so it is resolved to the actual labels
        // first.
        Ref labels_obj = resolve_column_argument(a[0], a[1], "values");
        const std::vector<core::Label> labels = extract_label_sequence(labels_obj.get(), "values");
        auto [names, codes] = encode_category_labels(labels, scheme);
        // One indicator per sample and category: labels that are all distinct would ask for n × n.
        check_output_count(saturating_product(codes.size(), names.size()), "values");
        rows.reserve(codes.size());
        for (const auto& code : codes) {
            if (!code) raise_invalid("values must not be null; drop missing values first");
            // The indicator row of one sample: with 3 categories, code 1 gives {0, 1, 0}.
            // Smoothing such rows yields a proportion per category.
            std::vector<double> row(names.size(), 0.0);
            row[*code] = 1.0;
            rows.push_back(std::move(row));
        }
        // Moved only after the loop, which still needs the number of names for each row.
        categories = std::move(names);
    } else {
        // A numeric value becomes a row of one entry, so both kinds of data share the fit and the
        // residual step below.
        for (double v : read_values(a[0], a[1], "values")) rows.push_back({v});
    }
    // The residual loop reads `rows` by the index of the point, so the counts are checked before
    // any fitting.
    check_value_count(points.size(), rows.size(), "values");
    std::optional<std::vector<double>> weights;
    if (weights_arg) weights = extract_f64_per_row(a[0], weights_arg, points.size(), "weights", PerRowUnit{});

    // Declared outside the block below so that they outlive it: the results are filled without the
    // GIL and turned into Python objects once it is held again.
    KernelTrendModel model;
    KernelRows fitted;
    {
        // Until the block ends nothing may touch a Python object; the fit and the evaluation work
        // on the C++ copies made above.
        ReleaseGil released;
        std::optional<std::span<const double>> w;
        if (weights) w = std::span<const double>(*weights);
        model.kernel = transforms::fit_kernel_trend(points, rows, w, candidates, rotation, ratios);
        fitted = transforms::evaluate_kernel_trend(model.kernel, points);
    }
    // Overwrites the fitted trend with sample minus trend. A value of 5 with a trend of 4.2 leaves
    // 0.8; an indicator of 1 with a proportion of 0.7 leaves 0.3. Samples without a trend are
    // skipped and show up as missing in the result.
    for (std::size_t i = 0; i < fitted.size(); ++i) {
        if (!fitted[i]) continue;
        for (std::size_t k = 0; k < fitted[i]->size(); ++k) (*fitted[i])[k] = rows[i][k] - (*fitted[i])[k];
    }
    // Copied, not moved, because the residual table on the next line still needs the names.
    model.categories = categories;
    Ref res = kernel_rows_result(fitted, categories);
    Ref trend = TrendClass::new_object(TrendModel{std::move(model)});
    return check(PyTuple_Pack(2, trend.get(), res.get()));
}
constexpr EntryDef detrend_def{
    "detrend(coords, values, *, degree=1, bandwidth=None, rotation=..., ratios=..., weights=None, "
    "categorical=False, scheme=None)\n--\n\n"
    "Fits a trend to the values at their locations; returns it with the residuals.\n\n"
    "Without `bandwidth` the trend is a polynomial of degree 0, 1 or 2 in the\n"
    "coordinates, fitted by least squares. With it the trend is smooth: at each\n"
    "location, the weighted average of the samples under an anisotropic Gaussian\n"
    "kernel, the width chosen among the candidates by leave-one-out error (a\n"
    "sample with no other within four bandwidths counting against the\n"
    "global mean), so that noisier data get a smoother trend. With `categorical`,\n"
    "the indicator of each category is smoothed instead, giving local proportions\n"
    "in [0, 1] that sum to 1.\n\n"
    "coords: (n, 2) or (n, 3) locations, a `PointSet` or a `BlockModel`.\n"
    "values: the values, or the name of their column in `coords`; category labels\n"
    "    with `categorical`.\n"
    "degree: polynomial degree, 0, 1 or 2.\n"
    "bandwidth: a kernel width, or candidate widths.\n"
    "rotation: azimuth, dip and rake of the kernel's major axis, in degrees\n"
    "    (default (0, 0, 0)).\n"
    "ratios: semi-major and minor over major axis (default (1, 1)).\n"
    "weights: sample weights of the kernel trend (or their column).\n"
    "categorical: smooth category indicators.\n"
    "scheme: the `Categories` that code the labels; by default those the labels\n"
    "    give.\n\n"
    "Returns the fitted `Trend`, whose `predict` evaluates it anywhere (e.g. at the\n"
    "cells of a `BlockModel`, as `trend=` of `SGS` or `TurningBands`), and the\n"
    "residuals at the samples, per category indicator minus proportion.",
    &detrend_body};

Ref trend_predict(PyObject* self, const Args& a) {
    const Points points = extract_finite_coordinates(a[0]);
    const TrendModel& m = TrendClass::value(self);
    // A polynomial has a value at every point, so this branch returns a plain array and needs no
    // marker for gaps.
    if (const auto* poly = std::get_if<transforms::Trend>(&m)) {
        std::vector<double> out(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) out[i] = transforms::evaluate_polynomial_trend(*poly, points[i]);
        return f64_array(std::move(out));
    }
    const auto& kernel = std::get<KernelTrendModel>(m);
    // Entries per sample row: 1 for numbers, the number of categories for indicators, and 1 if the
    // model holds no samples. The product with the points is checked before evaluation, e.g.
    // 1,000,000 points by 12 categories ask for 12,000,000 values.
    const std::size_t width = kernel.kernel.values.empty() ? 1 : kernel.kernel.values.front().size();
    check_output_count(saturating_product(points.size(), width), "coords");
    KernelRows rows;
    {
        ReleaseGil released;
        rows = transforms::evaluate_kernel_trend(kernel.kernel, points);
    }
    return kernel_rows_result(rows, kernel.categories);
}
constexpr EntryDef trend_predict_def{
    "predict($self, coords)\n--\n\n"
    "The trend at `coords`: an array, or for categories a `Table` of proportions\n"
    "with one column each. A kernel trend is null (NaN) beyond four bandwidths of\n"
    "every sample; fill it (e.g. with the data mean) where a simulation needs a\n"
    "trend everywhere.",
    &trend_predict};

// Null when the trend is of the other kind; the getters below turn that into None.
const KernelTrendModel* kernel_of(PyObject* self) { return std::get_if<KernelTrendModel>(&TrendClass::value(self)); }
const transforms::Trend* poly_of(PyObject* self) { return std::get_if<transforms::Trend>(&TrendClass::value(self)); }

Ref get_degree(PyObject* self) {
    const auto* p = poly_of(self);
    return p ? host_u64(p->degree) : host_none();
}

Ref trend_get_coefficients(PyObject* self) {
    const auto* p = poly_of(self);
    if (!p) return host_none();
    // A copy, since the array takes over the vector it is given; moving the model's own would
    // leave the trend without coefficients.
    std::vector<double> c = p->coeffs;
    return f64_array(std::move(c));
}

Ref trend_get_bandwidth(PyObject* self) {
    const auto* k = kernel_of(self);
    return k ? host_float(k->kernel.bandwidth) : host_none();
}

Ref get_bandwidths(PyObject* self) {
    const auto* k = kernel_of(self);
    if (!k) return host_none();
    std::vector<double> b = k->kernel.bandwidths;
    return f64_array(std::move(b));
}

Ref get_scores(PyObject* self) {
    const auto* k = kernel_of(self);
    if (!k) return host_none();
    std::vector<double> s = k->kernel.scores;
    return f64_array(std::move(s));
}

Ref get_categories(PyObject* self) {
    const auto* k = kernel_of(self);
    // None in two cases: a polynomial, and a kernel trend of plain numbers.
    if (!k || !k->categories) return host_none();
    // A new list on each access, so changes made to it in Python do not reach the model.
    Ref list = check(PyList_New(0));
    for (const auto& name : *k->categories) {
        Ref item = host_text(name);
        // PyList_Append adds its own reference and `item` drops its one at the end of the pass. On
        // failure Python has already set the error, so the exception only carries that fact
        // outward.
        if (PyList_Append(list.get(), item.get()) < 0) throw PythonErrorSet{};
    }
    return list;
}

PyMethodDef trend_methods[] = {
    method_def<trend_predict_def>("predict"),
    to_json_entry<TrendClass>(),
    from_json_entry<TrendClass>(),
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the setter, which makes these attributes read-only. CPython reads
// the table up to the all-null entry, so new attributes go before it.
PyGetSetDef trend_getset[] = {
    {"degree", &getter<get_degree>, nullptr, "Polynomial degree; None for a kernel trend.", nullptr},
    {"coefficients", &getter<trend_get_coefficients>, nullptr,
     "Polynomial coefficients (1, x, y, z, x², y², z², xy, xz, yz up to the\ndegree); None for a kernel trend.",
     nullptr},
    {"bandwidth", &getter<trend_get_bandwidth>, nullptr, "Kernel bandwidth in use; None for a polynomial.",
     nullptr},
    {"bandwidths", &getter<get_bandwidths>, nullptr, "Candidate bandwidths; None for a polynomial.", nullptr},
    {"scores", &getter<get_scores>, nullptr,
     "Leave-one-out error of each candidate bandwidth; None for a polynomial.", nullptr},
    {"categories", &getter<get_categories>, nullptr, "Category names of a categorical trend, else None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Outside the unnamed namespace, unlike the rest of the function's parts, so that other sources
// can refer to it.
PyMethodDef detrend_function = method_def<detrend_def>("detrend");

const char* TrendClass::doc() {
    return "A trend in the coordinates, from `detrend`: a polynomial, or a smooth\n"
           "kernel average of the samples.";
}

void TrendClass::add_slots(std::vector<PyType_Slot>& slots) {
    // CPython keeps pointers into both tables, so they have to remain static. No constructor slot
    // is added here; the objects in this code come from `detrend` and `from_json`.
    slots.push_back({Py_tp_methods, trend_methods});
    slots.push_back({Py_tp_getset, trend_getset});
}

}  // namespace orvanta::py::tf
