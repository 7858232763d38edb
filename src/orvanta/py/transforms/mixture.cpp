/*
 * Exposes a Gaussian mixture model to Python as a class whose options are fixed at construction
 * and whose model appears with `fit`. Fitting takes an exclusive borrow of the object and replaces
 * the stored result; density, prediction, sampling and the attributes take a shared borrow and
 * raise while nothing is fitted. Input arrays pass through one reader that turns a 1-D array into
 * one-column rows, and the numerical work is left to the `transforms` functions. Results go back
 * as new arrays or a new dict built from copies, so Python code cannot alter the stored model
 * through them.
 */
#include "orvanta/py/transforms/mixture.hpp"

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"

namespace orvanta::py::tf {

namespace {

using transforms::GaussianMixture;

// The signature is parsed once from the first line of the docstring, so the positions 0, 1 and 2
// follow the order of the names written there. Options not given keep the defaults of
// `GaussianMixtureValue`.
PyObject* gm_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(GaussianMixtureClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        GaussianMixtureValue v;
        if (a.optional(0)) v.components = to_u64(a[0], "components");
        if (a.given(1)) v.max_components = to_u64(a[1], "max_components");
        if (a.given(2)) v.seed = to_u64(a[2], "seed");
        return Ref::steal(GaussianMixtureClass::alloc_with(t, std::move(v)));
    });
}

// One row per element of a 1-D array, else the rows of a 2-D array; NaN and infinities pass.
RowMatrix extract_data_rows(PyObject* data) {
    // The conversion comes first because plain sequences such as lists have no `ndim` to ask for.
    Ref array = numpy_asarray(data, "float64", "data");
    Ref ndim = check(PyObject_GetAttrString(array.get(), "ndim"));
    // A 1-D array [4, 5, 6] becomes the three rows {4}, {5}, {6}: n observations of one variable,
    // not one observation of n variables.
    if (PyLong_AsLong(ndim.get()) == 1) {
        const std::vector<double> values = extract_f64_vector(array.get(), "data");
        RowMatrix rows(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) rows[i] = {values[i]};
        return rows;
    }
    return extract_f64_matrix(array.get(), "data");
}

// The reference points into the Python object, and a refit replaces what it refers to. Callers
// therefore take their borrow first and keep it for as long as they use the model.
const GaussianMixture& model_of(PyObject* self) {
    const auto& f = GaussianMixtureClass::value(self).fitted;
    if (!f) raise_not_fitted("GaussianMixture");
    return f->model;
}

Ref gm_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(GaussianMixtureClass::borrow(self));
    const RowMatrix rows = extract_data_rows(a[0]);
    // `weights` owns the numbers and `w` only views them, so the vector has to stay alive and
    // unchanged until the fit returns.
    std::optional<std::vector<double>> weights;
    if (a.optional(1)) weights = extract_finite_f64_vector(a[1], "weights");
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    GaussianMixtureValue& v = GaussianMixtureClass::value(self);
    transforms::MixtureChoice choice;
    // A fixed count runs a single fit and ignores `max_components`. Its BIC is stored in the same
    // list form the automatic search returns, so `bic_` reads both alike: `components=3` gives a
    // dict with the single key 3.
    if (v.components) {
        choice.model = transforms::fit_gaussian_mixture(rows, w, static_cast<std::size_t>(*v.components), v.seed);
        choice.bics = {{static_cast<std::size_t>(*v.components), choice.model.bic}};
    } else {
        choice = transforms::fit_gaussian_mixture_auto(rows, w, static_cast<std::size_t>(v.max_components), v.seed);
    }
    // Reached only when the fit has succeeded; an exception above leaves the earlier model in
    // place.
    v.fitted = std::move(choice);
    return Ref::borrow(self);
}
constexpr EntryDef gm_fit_def{"fit($self, data, *, weights=None)\n--\n\n"
                              "Fits the mixture.\n\n"
                              "data: shape (n,) or (n, d); NaN marks a missing entry.\n"
                              "weights: declustering weights of the rows.",
                              &gm_fit};

// Works row by row, so the result is 1-D with one density per row, whatever the number of
// variables.
Ref gm_pdf(PyObject* self, const Args& a) {
    BorrowState::Shared hold(GaussianMixtureClass::borrow(self));
    const GaussianMixture& m = model_of(self);
    const RowMatrix rows = extract_data_rows(a[0]);
    std::vector<double> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = transforms::mixture_pdf_row(m, rows[i]);
    return f64_array(std::move(out));
}
constexpr EntryDef gm_pdf_def{"pdf($self, data)\n--\n\nMixture density at each complete row of `data`.", &gm_pdf};

Ref gm_predict(PyObject* self, const Args& a) {
    BorrowState::Shared hold(GaussianMixtureClass::borrow(self));
    const GaussianMixture& m = model_of(self);
    const RowMatrix rows = extract_data_rows(a[0]);
    std::vector<std::int64_t> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double> p = transforms::mixture_component_probabilities(m, rows[i]);
        // Keeps the index of the largest probability seen so far, starting from component 0.
        // Probabilities 0.2, 0.5, 0.3 give 1; on an exact tie the later component is taken, so
        // 0.5, 0.5 gives 1. The index matches the order of `means_` and `proportions_`.
        std::size_t best = 0;
        for (std::size_t c = 1; c < p.size(); ++c)
            if (p[c] >= p[best]) best = c;
        out[i] = static_cast<std::int64_t>(best);
    }
    return numpy_from_i64(std::move(out));
}
constexpr EntryDef gm_predict_def{"predict($self, data)\n--\n\nMost probable component of each row given its present entries.",
                                  &gm_predict};

Ref gm_sample(PyObject* self, const Args& a) {
    BorrowState::Shared hold(GaussianMixtureClass::borrow(self));
    const std::uint64_t n = to_u64(a[0], "n");
    const std::uint64_t seed = a.given(1) ? to_u64(a[1], "seed") : 0;
    const GaussianMixture& m = model_of(self);
    const std::size_t d = transforms::mixture_dimension(m);
    // The size is checked before any row is drawn, so an excessive `n` is refused up front. It
    // counts d + 1 per row: n = 1000 with d = 2 gives 3000. When that product would exceed 64
    // bits, the largest value is passed instead, since a wrapped product could look small and slip
    // through.
    check_output_count(n > UINT64_MAX / (d + 1) ? UINT64_MAX : n * (d + 1), "n");
    RowMatrix rows = transforms::sample_gaussian_mixture(m, static_cast<std::size_t>(n), seed);
    return rows_to_numpy_matrix_from_vec(std::move(rows));
}
constexpr EntryDef gm_sample_def{"sample($self, n, *, seed=0)\n--\n\n"
                                 "`n` rows drawn from the mixture, shape (n, d); the same `seed` gives\nthe same rows.",
                                 &gm_sample};

Ref get_proportions(PyObject* self) {
    BorrowState::Shared hold(GaussianMixtureClass::borrow(self));
    // A copy is taken because `f64_array` is handed a vector to move from; moving the model's own
    // would empty it.
    std::vector<double> p = model_of(self).proportions;
    return f64_array(std::move(p));
}

Ref mixture_get_means(PyObject* self) {
    BorrowState::Shared hold(GaussianMixtureClass::borrow(self));
    return rows_to_numpy_matrix_from_slice(model_of(self).means);
}

// Lays the d × d matrices end to end in component order and gives the flat block the shape (k, d,
// d). With k = 2 and d = 3 that is 18 numbers, and the second matrix starts at index 9. Each
// matrix must hold exactly d * d entries for the shape to fit.
Ref get_covariances(PyObject* self) {
    BorrowState::Shared hold(GaussianMixtureClass::borrow(self));
    const GaussianMixture& m = model_of(self);
    const std::size_t d = transforms::mixture_dimension(m);
    std::vector<double> flat;
    flat.reserve(m.covariances.size() * d * d);
    for (const auto& c : m.covariances) flat.insert(flat.end(), c.data.begin(), c.data.end());
    return numpy_from_f64(std::move(flat), {static_cast<Py_ssize_t>(m.covariances.size()),
                                            static_cast<Py_ssize_t>(d), static_cast<Py_ssize_t>(d)});
}

Ref get_bic(PyObject* self) {
    BorrowState::Shared hold(GaussianMixtureClass::borrow(self));
    // Called only for its check: it raises when nothing is fitted, which makes the dereference of
    // `fitted` below valid.
    model_of(self);
    Ref dict = check(PyDict_New());
    for (const auto& [k, bic] : GaussianMixtureClass::value(self).fitted->bics) {
        Ref key = check(PyLong_FromSize_t(k));
        Ref value = check(PyFloat_FromDouble(bic));
        // The dict takes its own references to key and value, so both `Ref`s may release theirs at
        // the end of each turn.
        check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict;
}

// Python reads the table up to the all-null entry, which must stay last.
PyMethodDef gm_methods[] = {
    method_def<gm_fit_def>("fit"),
    method_def<gm_pdf_def>("pdf"),
    method_def<gm_predict_def>("predict"),
    method_def<gm_sample_def>("sample"),
    to_json_entry<GaussianMixtureClass>(),
    from_json_entry<GaussianMixtureClass>(),
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes each attribute read-only from Python.
PyGetSetDef gm_getset[] = {
    {"proportions_", &getter<get_proportions>, nullptr, nullptr, nullptr},
    {"means_", &getter<mixture_get_means>, nullptr, nullptr, nullptr},
    {"covariances_", &getter<get_covariances>, nullptr, nullptr, nullptr},
    {"bic_", &getter<get_bic>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The first line, up to the `--` marker, is also what `gm_new` parses. Renaming or reordering
// arguments here changes how the constructor reads them, and the defaults shown must agree with
// those in `GaussianMixtureValue`.
const char* GaussianMixtureClass::doc() {
    return "GaussianMixture(*, components=None, max_components=6, seed=0)\n--\n\n"
           "Mixture of Gaussians fitted by expectation-maximization.\n\n"
           "A smooth reference distribution for one variable (`NormalScore(reference=...)`)\n"
           "or a model of several. Rows that miss variables (NaN) weigh the components by\n"
           "their present entries. Components start from a k-means++ clustering drawn from\n"
           "`seed`, so one seed gives one fit.\n\n"
           "components: number of Gaussians; by default the count from 1 to\n"
           "    `max_components` with the lowest BIC.\n"
           "max_components: the largest count tried (default 6).\n"
           "seed: seed of the k-means++ start (default 0).\n\n"
           "Attributes: `proportions_` (k,), `means_` (k, d), `covariances_` (k, d, d) and\n"
           "`bic_`, the Bayesian information criterion by number of components fitted.";
}

// The type keeps pointers to the two tables, not copies, so they need static storage.
void GaussianMixtureClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&gm_new)});
    slots.push_back({Py_tp_methods, gm_methods});
    slots.push_back({Py_tp_getset, gm_getset});
}

}  // namespace orvanta::py::tf
