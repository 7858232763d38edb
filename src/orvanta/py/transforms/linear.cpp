/*
 * Offers two linear factor transforms to Python, principal components and min/max autocorrelation
 * factors, each with fitting and with mapping in both directions. Data is read into a flat matrix,
 * checked against the fitted width, and sent through the model's linear map into fresh storage
 * that NumPy takes over. LinearMethods holds the mapping code both classes share, while options
 * and fitting are written out for each. A fit stores the model paired with its column count, and
 * beside it the unit found for the columns, which only inverse results get back.
 */
#include "orvanta/py/transforms/linear.hpp"

#include <cmath>
#include <memory>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::tf {

namespace {

using transforms::Linear;

// A view without ownership: the matrix must outlive the block.
transforms::RowBlock block_of(const FlatMatrix& m) { return {m.data(), m.rows, m.cols}; }

// The (n, d) factor or value array of `rows` through the forward or the inverse map, written in place.
Ref mapped_array(const Linear& map, const FlatMatrix& rows, std::size_t d, bool inverse) {
    const std::size_t count = rows.rows * d;
    // An empty result keeps its shape, for example (0, 3), and no storage of length zero is
    // requested.
    if (count == 0) return numpy_from_f64({}, {static_cast<Py_ssize_t>(rows.rows), static_cast<Py_ssize_t>(d)});
    // Left unset: every value is written by the map, and untouched pages cost nothing to hand over.
    std::shared_ptr<double[]> out = unset_f64_storage(count);
    const std::span<double> span(out.get(), count);
    if (inverse)
        transforms::linear_inverse_transform_into(map, block_of(rows), span);
    else
        transforms::linear_transform_into(map, block_of(rows), span);
    // Fetched before the call because C++ leaves the order of argument evaluation open, and `out`
    // is null once it has been moved from.
    double* data = out.get();
    // The array takes a share in the storage, so the results are handed over without a copy.
    return numpy_from_storage(std::move(out), data, {static_cast<Py_ssize_t>(rows.rows), static_cast<Py_ssize_t>(d)},
                              "d", sizeof(double));
}

// The checks of check_data_rows over one block: the width of every row, then finiteness.
void check_data_block(const FlatMatrix& rows, std::size_t d) {
    // Input without rows passes whatever its width, as it may have no columns to count. With d =
    // 3, a 5 × 2 block raises.
    if (rows.rows > 0 && rows.cols != d) raise_invalid("data must have " + std::to_string(d) + " columns");
    const double* v = rows.data();
    // Runs over the block as one sequence of rows × cols numbers, since the position of a bad
    // value is not reported.
    for (std::size_t i = 0, n = rows.rows * rows.cols; i < n; ++i)
        if (!std::isfinite(v[i])) raise_invalid("data must be finite");
}

// Copies the numbers, because `m` belongs to the fitted model and the array needs a vector it can
// take over.
Ref matrix_array(const transforms::DenseMatrix& m) {
    std::vector<double> data = m.data;
    return numpy_from_f64(std::move(data), {static_cast<Py_ssize_t>(m.rows), static_cast<Py_ssize_t>(m.cols)});
}

// The methods both classes share, over the class description C and the fitted model's map.
template <class C>
struct LinearMethods {
    // Returns the stored pair of model and column count by reference, valid while the caller's
    // borrow lasts. C::name puts the right class into the error.
    static const auto& fitted_of(PyObject* self) {
        const auto& f = C::value(self).fitted;
        if (!f) raise_not_fitted(C::name);
        return *f;
    }

    static Ref map_rows(PyObject* self, PyObject* data, bool inverse) {
        // Comes first so that an unfitted instance raises before any data is read.
        const auto& [model, d] = fitted_of(self);
        const FlatMatrix rows = extract_f64_flat_matrix(data, "data", true);
        // Must precede the mapping, which is sized by d and does no checking of its own in
        // mapped_array.
        check_data_block(rows, static_cast<std::size_t>(d));
        Ref out = mapped_array(model.map, rows, static_cast<std::size_t>(d), inverse);
        // Only the inverse yields values in the unit of the original columns; factors are
        // combinations of columns and are returned plain.
        return inverse ? wrap_unit_array(std::move(out), C::value(self).unit) : out;
    }

    static Ref transform(PyObject* self, const Args& a) {
        BorrowState::Shared hold(C::borrow(self));
        return map_rows(self, a[0], false);
    }

    static Ref inverse(PyObject* self, const Args& a) {
        BorrowState::Shared hold(C::borrow(self));
        return map_rows(self, a[0], true);
    }
};

// ---- PCA

PyObject* pca_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(PcaClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        PcaValue v;
        if (a.given(0)) v.standardize = to_bool(a[0], "standardize");
        return Ref::steal(PcaClass::alloc_with(t, std::move(v)));
    });
}

// The unit is committed with the model, so a failed refit keeps both of the previous fit. Returns the
// rows read, which fit_transform maps without reading `data` again.
FlatMatrix pca_fit_into(PyObject* self, const Args& a) {
    // Read from the Python object itself, since the matrix extracted next holds bare numbers.
    std::optional<std::string> unit = common_column_unit(a[0], nullptr);
    FlatMatrix rows = extract_f64_flat_matrix(a[0], "data", true);
    // The fits hold d × d matrices: refuse a width whose matrices cannot be held, before allocating.
    if (rows.rows > 0) check_output_count(static_cast<std::uint64_t>(rows.cols) * rows.cols, "data");
    std::optional<std::vector<double>> weights;
    if (a.optional(1)) weights = extract_finite_f64_vector(a[1], "weights");
    // Views the local weights vector, which lives until the fit is done; empty means unweighted.
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    PcaValue& v = PcaClass::value(self);
    // Kept in a local until complete, because the emplace below destroys the old model before it
    // builds the new one.
    transforms::Pca model = transforms::fit_pca(block_of(rows), w, v.standardize);
    // The width is stored with the model so that map_rows can check later data against it.
    v.fitted.emplace(std::move(model), rows.cols);
    v.unit = std::move(unit);
    return rows;
}

Ref pca_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(PcaClass::borrow(self));
    pca_fit_into(self, a);
    return Ref::borrow(self);
}
constexpr EntryDef pca_fit_def{"fit($self, data, *, weights=None)\n--\n\n"
                               "`data` is `(n, d)`; optional `weights`, e.g. declustering.",
                               &pca_fit};

// Goes to mapped_array directly and not through map_rows: the rows are the ones just fitted, so
// their width is d already. One exclusive borrow covers both steps.
Ref pca_fit_transform(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(PcaClass::borrow(self));
    const FlatMatrix rows = pca_fit_into(self, a);
    const auto& [model, d] = LinearMethods<PcaClass>::fitted_of(self);
    return mapped_array(model.map, rows, static_cast<std::size_t>(d), false);
}
constexpr EntryDef pca_fit_transform_def{"fit_transform($self, data, *, weights=None)\n--\n\n", &pca_fit_transform};
constexpr EntryDef pca_transform_def{"transform($self, data)\n--\n\n", &LinearMethods<PcaClass>::transform};
constexpr EntryDef pca_inverse_def{"inverse_transform($self, data)\n--\n\n", &LinearMethods<PcaClass>::inverse};

Ref get_components(PyObject* self) {
    BorrowState::Shared hold(PcaClass::borrow(self));
    // `first` is the model in the stored pair and `second` the column count.
    return matrix_array(LinearMethods<PcaClass>::fitted_of(self).first.components);
}

Ref get_explained_variance(PyObject* self) {
    BorrowState::Shared hold(PcaClass::borrow(self));
    std::vector<double> e = LinearMethods<PcaClass>::fitted_of(self).first.eigenvalues;
    return f64_array(std::move(e));
}

// Divides each eigenvalue by their sum, on a copy, so the model keeps the variances. Eigenvalues
// 6, 3 and 1 give 0.6, 0.3 and 0.1.
Ref get_explained_variance_ratio(PyObject* self) {
    BorrowState::Shared hold(PcaClass::borrow(self));
    std::vector<double> e = LinearMethods<PcaClass>::fitted_of(self).first.eigenvalues;
    double sum = 0.0;
    for (double x : e) sum += x;
    for (double& x : e) x /= sum;
    return f64_array(std::move(e));
}

PyMethodDef pca_methods[] = {
    method_def<pca_fit_def>("fit"),
    method_def<pca_fit_transform_def>("fit_transform"),
    method_def<pca_transform_def>("transform"),
    method_def<pca_inverse_def>("inverse_transform"),
    to_json_entry<PcaClass>(),
    from_json_entry<PcaClass>(),
    {nullptr, nullptr, 0, nullptr},
};

// Each entry gives name, getter, setter, doc and closure; the null setters make the attributes
// read-only.
PyGetSetDef pca_getset[] = {
    {"components_", &getter<get_components>, nullptr, "Unit eigenvectors as rows.", nullptr},
    {"explained_variance_", &getter<get_explained_variance>, nullptr,
     "Variance of each component (eigenvalues).", nullptr},
    {"explained_variance_ratio_", &getter<get_explained_variance_ratio>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- MAF

PyObject* maf_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(MafClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        MafValue v;
        // `lag` is the one required argument, so it is read without testing whether it was given.
        v.lag = to_f64(a[0], "lag");
        // Left empty when not given, so that the default is worked out from the lag at fit time.
        if (a.optional(1)) v.tolerance = to_f64(a[1], "tolerance");
        return Ref::steal(MafClass::alloc_with(t, std::move(v)));
    });
}

// Follows the steps of pca_fit_into with locations in place of weights. The instance is written
// only in the last two assignments, so an error before them keeps the previous fit.
FlatMatrix maf_fit_into(PyObject* self, const Args& a) {
    std::optional<std::string> unit = common_column_unit(a[0], nullptr);
    FlatMatrix rows = extract_f64_flat_matrix(a[0], "data", true);
    // The fits hold d × d matrices: refuse a width whose matrices cannot be held, before allocating.
    if (rows.rows > 0) check_output_count(static_cast<std::uint64_t>(rows.cols) * rows.cols, "data");
    const Points coords = extract_finite_coordinates(a[1]);
    // Row i belongs to location i, so the counts must agree before pairs are formed by distance.
    check_value_count(rows.rows, coords.size(), "coords");
    MafValue& v = MafClass::value(self);
    // Half the lag by default: a lag of 10 gives a tolerance of 5, so pairs between 5 and 15 apart
    // are used.
    const double tolerance = v.tolerance ? *v.tolerance : 0.5 * v.lag;
    transforms::Maf model = transforms::fit_maf(block_of(rows), coords, v.lag, tolerance);
    v.fitted.emplace(std::move(model), rows.cols);
    v.unit = std::move(unit);
    return rows;
}

Ref maf_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(MafClass::borrow(self));
    maf_fit_into(self, a);
    return Ref::borrow(self);
}
constexpr EntryDef maf_fit_def{"fit($self, data, coords)\n--\n\n`data` is `(n, d)` at `coords` `(n, 2 | 3)`.",
                               &maf_fit};

// Takes the same shortcut as pca_fit_transform, mapping the rows that the fit returned.
Ref maf_fit_transform(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(MafClass::borrow(self));
    const FlatMatrix rows = maf_fit_into(self, a);
    const auto& [model, d] = LinearMethods<MafClass>::fitted_of(self);
    return mapped_array(model.map, rows, static_cast<std::size_t>(d), false);
}
constexpr EntryDef maf_fit_transform_def{"fit_transform($self, data, coords)\n--\n\n", &maf_fit_transform};
constexpr EntryDef maf_transform_def{"transform($self, data)\n--\n\n", &LinearMethods<MafClass>::transform};
constexpr EntryDef maf_inverse_def{"inverse_transform($self, data)\n--\n\n", &LinearMethods<MafClass>::inverse};

Ref get_gammas(PyObject* self) {
    BorrowState::Shared hold(MafClass::borrow(self));
    // Copied so that the move into the array does not empty the model.
    std::vector<double> g = LinearMethods<MafClass>::fitted_of(self).first.gammas;
    return f64_array(std::move(g));
}

// The transform and inverse entries are the LinearMethods templates instantiated for this class;
// the all-null entry must stay last.
PyMethodDef maf_methods[] = {
    method_def<maf_fit_def>("fit"),
    method_def<maf_fit_transform_def>("fit_transform"),
    method_def<maf_transform_def>("transform"),
    method_def<maf_inverse_def>("inverse_transform"),
    to_json_entry<MafClass>(),
    from_json_entry<MafClass>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef maf_getset[] = {
    {"gammas_", &getter<get_gammas>, nullptr, "Semivariogram of each factor at `lag`, increasing.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const char* PcaClass::doc() {
    return "PCA(*, standardize=False)\n--\n\n"
           "Principal components of the covariance (`standardize=True`: correlation)\n"
           "matrix, by decreasing variance.";
}

// The type keeps pointers into these tables, so they have to be static arrays.
void PcaClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&pca_new)});
    slots.push_back({Py_tp_methods, pca_methods});
    slots.push_back({Py_tp_getset, pca_getset});
}

// `lag` stands before the asterisk and has no default, so it must be given and may be given by
// position. maf_new parses this line and relies on that when it reads a[0].
const char* MafClass::doc() {
    return "MAF(lag, *, tolerance=None)\n--\n\n"
           "Min/max autocorrelation factors: uncorrelated at lag 0 and at `lag`, from\n"
           "most to least continuous. Pairs within `lag ± tolerance` (default `lag / 2`).";
}

void MafClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&maf_new)});
    slots.push_back({Py_tp_methods, maf_methods});
    slots.push_back({Py_tp_getset, maf_getset});
}

}  // namespace orvanta::py::tf
