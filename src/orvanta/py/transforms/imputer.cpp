/*
 * Fills missing variables in multivariate samples, for Python callers, by drawing them from a
 * Gaussian model of the normal scores, with spatial correlation on request. The constructor checks
 * the options and stores them in an ImputerValue; a fit turns options and rows into a model;
 * impute applies that model to rows with the stored seed. Locations given to a spatial fit are
 * kept and serve later calls that bring none. The fits hold an exclusive borrow on the instance
 * and the readers a shared one, while the helpers imputer_fit_into and impute rely on the borrow
 * their caller took.
 */
#include "orvanta/py/transforms/imputer.hpp"

#include <algorithm>
#include <cmath>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::tf {

namespace {

PyObject* imputer_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(ImputerClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        ImputerValue v;
        // None is a choice of its own here: it leaves the option empty, so that the fit picks the
        // number of components, whereas leaving the argument out keeps the default of 1.
        if (a.given(0)) v.components = to_optional_u64(a[0], "components");
        if (a.given(1)) v.seed = to_u64(a[1], "seed");
        if (a.optional(2)) {
            // The type is tested before value() reads the object as a variogram.
            if (!VariogramClass::is_instance(a[2])) raise_argument_type("spatial", a[2], "Variogram");
            v.spatial = VariogramClass::value(a[2]).variogram;
        }
        if (a.given(3)) v.neighbors = to_u64(a[3], "neighbors");
        // Tested even without `spatial`, and after the default is in place, so the constructor
        // never yields an instance with a zero count.
        if (v.neighbors == 0) raise_invalid("neighbors must be at least 1");
        if (v.spatial) {
            const double sill = v.spatial->total_sill();
            // has_finite_sill refuses models that keep growing with distance, isfinite a total
            // that is infinite or NaN, and the last test a total of zero or less. The variogram is
            // later rescaled to a sill of one, which needs a finite, positive sill to divide by.
            if (!v.spatial->has_finite_sill() || !std::isfinite(sill) || !(sill > 0.0))
                raise_invalid("spatial needs a variogram with a finite, positive sill");
        }
        return Ref::steal(ImputerClass::alloc_with(t, std::move(v)));
    });
}

// The model and the coordinates are committed together; a failure changes nothing.
void imputer_fit_into(PyObject* self, const Args& a) {
    const RowMatrix rows = extract_f64_matrix(a[0], "data");
    ImputerValue& v = ImputerClass::value(self);
    // Each mixture component holds a d × d covariance (up to six when the count is chosen; more
    // components than rows are refused by the fit): refuse a width whose matrices cannot be held,
    // before allocating.
    if (!rows.empty()) {
        // The width is taken from the first row, which is why an empty matrix skips this check.
        const std::uint64_t d = rows.front().size();
        // With 10 variables, 4 rows and the count left open, k is min(6, 4) = 4 and the size
        // checked is 10 × 10 × 4 = 400 numbers.
        const std::uint64_t k = std::min<std::uint64_t>(v.components.value_or(6), rows.size());
        // The products saturate instead of wrapping around, so a huge width cannot come out as a
        // small count and pass.
        check_output_count(saturating_product(saturating_product(d, d), k), "data");
    }
    std::optional<Points> coords;
    if (a.optional(1)) {
        // Locations are read and matched to the rows even without `spatial`, so a bad argument is
        // reported either way; the commit below then drops them.
        coords = extract_finite_coordinates(a[1]);
        check_value_count(rows.size(), coords->size(), "coords");
    } else if (v.spatial) {
        raise_invalid("a spatial GaussianImputer needs coords");
    }
    std::optional<std::vector<double>> weights;
    if (a.optional(2)) weights = extract_finite_f64_vector(a[2], "weights");
    // Views the local weights vector, which stays alive through the fit; empty means unweighted.
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    // Fitted into a local, so an error here leaves the previous model and its coordinates in
    // place.
    transforms::GaussianImputer model = fit_gaussian_imputer_from_options(v, rows, w);
    v.fitted = std::move(model);
    // Only a spatial model uses locations, so without one the member is set to empty even when
    // some were given.
    v.coords = v.spatial ? std::move(coords) : std::nullopt;
}

// Shared by transform and fit_transform, which must hold the borrow already. `coords_arg` may be
// null, meaning that the locations of the fit are to be used.
Ref impute(PyObject* self, PyObject* data, PyObject* coords_arg) {
    const RowMatrix rows = extract_f64_matrix(data, "data");
    const ImputerValue& v = ImputerClass::value(self);
    std::optional<Points> given;
    if (coords_arg) given = extract_finite_coordinates(coords_arg);
    // Locations given with the call win over those of the fit, and null remains when there are
    // neither. With the stored ones, the data must have as many rows as the fit had: 100 stored
    // locations and 80 rows raise in the check below.
    const Points* coords = given ? &*given : (v.coords ? &*v.coords : nullptr);
    if (v.spatial && coords) check_value_count(rows.size(), coords->size(), "coords");
    if (!v.fitted) raise_not_fitted(ImputerClass::name);
    // Points into `given` or v.coords, both of which outlive the call, and stays empty for a model
    // without a variogram.
    std::optional<std::span<const transforms::Point3>> c;
    if (v.spatial && coords) c = std::span<const transforms::Point3>(*coords);
    // The seed is the one set at construction, so repeating a call on the same fit with the same
    // input repeats the draws. The width is passed separately, from the model's tables, because a
    // result without rows could not tell it.
    return f64_rows(transforms::impute_missing_values(*v.fitted, rows, c, v.seed), v.fitted->tables.size());
}

Ref imputer_fit(PyObject* self, const Args& a) {
    // Exclusive because the fit replaces the model and the coordinates.
    BorrowState::Exclusive hold(ImputerClass::borrow(self));
    imputer_fit_into(self, a);
    return Ref::borrow(self);
}
constexpr EntryDef imputer_fit_def{"fit($self, data, *, coords=None, weights=None)\n--\n\n"
                                   "Fits the normal scores and their covariance.\n\n"
                                   "Parameters\n----------\n"
                                   "data : array_like, shape (n, variables)\n"
                                   "    NaN marks a missing variable; each variable needs two values.\n"
                                   "coords : array_like, shape (n, 2) or (n, 3), or PointSet, optional\n"
                                   "    Sample locations, needed with `spatial`; `transform` uses them when\n"
                                   "    given none.\n"
                                   "weights : array_like, optional\n"
                                   "    Declustering weights, for the scores and the covariance.",
                                   &imputer_fit};

Ref imputer_fit_transform(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(ImputerClass::borrow(self));
    imputer_fit_into(self, a);
    // The null makes impute use the coordinates that the fit has just stored, so the argument is
    // not read a second time.
    return impute(self, a[0], nullptr);
}
constexpr EntryDef imputer_fit_transform_def{"fit_transform($self, data, *, coords=None, weights=None)\n--\n\n",
                                             &imputer_fit_transform};

Ref imputer_transform(PyObject* self, const Args& a) {
    BorrowState::Shared hold(ImputerClass::borrow(self));
    return impute(self, a[0], a.optional(1));
}
constexpr EntryDef imputer_transform_def{"transform($self, data, *, coords=None)\n--\n\n"
                                         "`data` with every NaN replaced by an imputed value; the other values\n"
                                         "are returned unchanged.\n\n"
                                         "Parameters\n----------\n"
                                         "data : array_like, shape (n, variables)\n"
                                         "coords : array_like, shape (n, 2) or (n, 3), or PointSet, optional\n"
                                         "    Locations of `data`, used with `spatial`; defaults to those given\n"
                                         "    to `fit`.",
                                         &imputer_transform};

Ref get_correlation(PyObject* self) {
    BorrowState::Shared hold(ImputerClass::borrow(self));
    const auto& f = ImputerClass::value(self).fitted;
    if (!f) raise_not_fitted(ImputerClass::name);
    // Computed from the fitted mixture each time the attribute is read; nothing is cached on the
    // instance.
    const transforms::DenseMatrix c = transforms::mixture_correlation(f->mixture);
    // `c` is const, so its numbers are copied into a vector that can be moved into the array. The
    // shape is passed along, as the vector is flat.
    std::vector<double> data = c.data;
    return numpy_from_f64(std::move(data), {static_cast<Py_ssize_t>(c.rows), static_cast<Py_ssize_t>(c.cols)});
}

PyMethodDef imputer_methods[] = {
    method_def<imputer_fit_def>("fit"),
    method_def<imputer_fit_transform_def>("fit_transform"),
    method_def<imputer_transform_def>("transform"),
    to_json_entry<ImputerClass>(),
    from_json_entry<ImputerClass>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef imputer_getset[] = {
    {"correlation_", &getter<get_correlation>, nullptr, "Correlation matrix of the normal scores.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Fits the mixture first and attaches the variogram and neighbour count afterwards, so the mixture
// itself does not depend on `spatial`. Of the options it reads neither `coords` nor `fitted`, so
// it also works for a value that has no model yet.
transforms::GaussianImputer fit_gaussian_imputer_from_options(const ImputerValue& options,
                                                              std::span<const std::vector<double>> rows,
                                                              std::optional<std::span<const double>> weights) {
    // Left empty when the option is empty, which passes on the request to choose the number of
    // components.
    std::optional<std::size_t> components;
    if (options.components) components = static_cast<std::size_t>(*options.components);
    transforms::GaussianImputer model = transforms::fit_gaussian_imputer(rows, weights, components, options.seed);
    // The model is moved in and the returned one takes its place; without `spatial` it is returned
    // as fitted.
    if (options.spatial) model = transforms::set_imputer_spatial(std::move(model), *options.spatial, options.neighbors);
    return model;
}

// imputer_new parses the first line as the signature and then reads the arguments by index, so
// renaming, adding or reordering arguments here has to be matched there. `components=...` avoids
// showing None as the default, since None has its own meaning.
const char* ImputerClass::doc() {
    return "GaussianImputer(*, components=..., seed=0, spatial=None, neighbors=16)\n--\n\n"
           "Imputes missing variables from the variables present in the same sample\n"
           "and, with `spatial`, from nearby samples.\n\n"
           "Each variable is normal-scored on its observed values; the mean and\n"
           "covariance of the scores are fitted by expectation-maximization, missing\n"
           "entries included. Each missing score is drawn from its Gaussian\n"
           "distribution given the scores present in its row and back-transformed, so\n"
           "the imputed values keep the histograms and correlations of the data.\n\n"
           "With `spatial`, the scores follow an intrinsic model: every variable and\n"
           "pair of variables shares the correlogram of `spatial`, scaled by the score\n"
           "covariance (of the row's component, with a mixture). Rows are visited\n"
           "along a random path and their missing scores drawn by simple cokriging\n"
           "from the scores in the row and in the nearest samples, imputed ones\n"
           "included.\n\n"
           "Parameters\n----------\n"
           "components : int or None, default 1\n"
           "    Gaussians mixed in the scores, e.g. 2 for two mineral associations\n"
           "    that one Gaussian cannot represent; None picks 1 to 6 by BIC. A\n"
           "    missing score is then drawn from a component picked by its\n"
           "    probability given the scores present in the row.\n"
           "seed : int, default 0\n"
           "    Seed of the mixture and of the draws; the same seed imputes the same\n"
           "    values.\n"
           "spatial : Variogram, optional\n"
           "    Normal-score variogram shared by all variables; its sill is rescaled\n"
           "    to one. A pure nugget imputes as without `spatial`.\n"
           "neighbors : int, default 16\n"
           "    Nearest samples, in the variogram's anisotropic distance, that each\n"
           "    draw conditions on; those beyond the range are left out.";
}

// The casts are needed because a type slot holds a plain pointer to void, whatever it refers to.
void ImputerClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&imputer_new)});
    slots.push_back({Py_tp_methods, imputer_methods});
    slots.push_back({Py_tp_getset, imputer_getset});
}

}  // namespace orvanta::py::tf
