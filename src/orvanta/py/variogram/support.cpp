/*
 * Computes the degree of dissemination from two experimental variograms, and the correlation and
 * change of support of blocks under a variogram model. Each body checks the Python types, converts
 * the arguments to native values, calls the numerical routine and wraps the result. The two block
 * functions read the size and the discretization in the same way and release the GIL for the
 * numerical call, so all work on Python objects has to stay before or after that scope.
 */
#include "orvanta/py/variogram/support.hpp"

#include <utility>

#include "orvanta/base/number_text.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/variogram/experimental.hpp"
#include "orvanta/py/variogram/hermite_anamorphosis.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/transforms/uniform_conditioning.hpp"
#include "orvanta/variogram/experimental.hpp"

namespace orvanta::py {

namespace {

Ref dissemination_body(PyObject*, const Args& a) {
    // Both types are checked in argument order before either record is read, so the error names
    // the first wrong argument.
    for (auto [obj, name] : {std::pair{a[0], "madogram"}, {a[1], "variogram"}})
        if (!ExperimentalVariogramClass::is_instance(obj))
            raise_argument_type(name, obj, "ExperimentalVariogram");
    const ExperimentalValue& madogram = downcast_experimental_variogram(a[0], "madogram");
    const ExperimentalValue& variogram = downcast_experimental_variogram(a[1], "variogram");
    return numpy_from_f64_copy(variogram::dissemination_degree(madogram.record, variogram.record));
}

transforms::Discretization read_discretization(PyObject* obj) {
    // A null pointer means the argument was left out, which gives 4 × 4 × 1 = 16 points per block.
    // Any other object must be a tuple of exactly three items; a list is refused.
    if (!obj) return {4, 4, 1};
    if (!PyTuple_Check(obj) || PyTuple_Size(obj) != 3)
        raise_argument_error("discretization", "expected a tuple of three non-negative integers");
    transforms::Discretization d{};
    // PyTuple_GetItem returns a borrowed reference, so the item is not wrapped in a Ref.
    for (Py_ssize_t i = 0; i < 3; ++i) d[static_cast<std::size_t>(i)] = to_u64(PyTuple_GetItem(obj, i), "discretization", Reading::Converted);
    return d;
}

Ref block_correlation_body(PyObject*, const Args& a) {
    if (!VariogramClass::is_instance(a[0]))
        raise_argument_type("variogram", a[0], "Variogram");
    const VariogramValue& model = downcast_variogram(a[0], "variogram");
    std::vector<double> size_values;
    check_claimed_xyz_count(a[1], "size");
    for (const Ref& item : arg_number_sequence(a[1], "size")) size_values.push_back(to_f64(item.get(), "size", Reading::Converted));
    const transforms::Discretization d = read_discretization(a[2]);
    // The call below reads indexes 0 to 2, so size needs three entries from here on; 1.0 is the
    // fill value for the extension.
    const auto size = extend_to_xyz(size_values, 1.0, "size");
    check_finite_size(size, "size");
    // Declared outside the block because host_float makes a Python object and has to run after the
    // GIL is taken back.
    double r = 0.0;
    {
        ReleaseGil unlocked;
        r = transforms::block_correlation(model.variogram, {0.0, 0.0, 0.0}, {size[0], size[1], size[2]}, d);
    }
    return host_float(r);
}

Ref change_of_support_body(PyObject*, const Args& a) {
    if (!is_hermite_anamorphosis(a[0]))
        raise_argument_type("anamorphosis", a[0], "HermiteAnamorphosis");
    // Taken before the fitted state is looked at and held until the function returns, because the
    // routine below reads that state while other Python threads may run.
    BorrowState::Shared hold(hermite_anamorphosis_borrow(a[0]));
    const std::optional<transforms::HermiteAnamorphosis>& fitted = hermite_anamorphosis_fitted(a[0]);
    if (!VariogramClass::is_instance(a[1]))
        raise_argument_type("variogram", a[1], "Variogram");
    const VariogramValue& model = downcast_variogram(a[1], "variogram");
    std::vector<double> size_values;
    check_claimed_xyz_count(a[2], "size");
    for (const Ref& item : arg_number_sequence(a[2], "size")) size_values.push_back(to_f64(item.get(), "size", Reading::Converted));
    const transforms::Discretization d = read_discretization(a[3]);
    // Has to come before the dereference of fitted below, which is undefined for an empty
    // optional. The argument types and the discretization are checked first, so their errors win
    // over this one.
    if (!fitted) raise_invalid("HermiteAnamorphosis is not fitted; call fit first");
    const auto size = extend_to_xyz(size_values, 1.0, "size");
    check_finite_size(size, "size");
    // The block's discretisation points are all held at once.
    double points = 1.0;
    // A zero count is taken as one point, so (5, 5, 0) gives 25 points and a check for 25 × 3 × 8
    // = 600 bytes. The product is a double because three large 64-bit counts could wrap round and
    // pass the check.
    for (std::uint64_t c : d) points *= static_cast<double>(std::max<std::uint64_t>(c, 1));
    check_available_memory(points * 3.0 * sizeof(double), "a block discretisation of " +
                                                                     plain_number(points) + " points");
    std::pair<double, transforms::HermiteAnamorphosis> result;
    {
        ReleaseGil unlocked;
        result = transforms::change_of_support_anamorphosis(*fitted, model.variogram, {0.0, 0.0, 0.0},
                                                            {size[0], size[1], size[2]}, d);
    }
    Ref r = host_float(result.first);
    // The block anamorphosis carries the unit of the point anamorphosis it came from.
    Ref anamorphosis = new_hermite_anamorphosis(std::move(result.second), hermite_anamorphosis_unit(a[0]));
    return check(PyTuple_Pack(2, r.get(), anamorphosis.get()));
}

// The factor √π brings the Gaussian case to 1. For increments of standard deviation 2, γ is 2 and
// M, half the mean absolute increment, is about 0.798, so 1.772 × 0.798 / 1.414 is about 1.
constexpr EntryDef dissemination_def{
    "dissemination(madogram, variogram)\n--\n\n"
    "Degree of dissemination per lag, ``√π · M(h) / √γ(h)``.\n"
    "\n"
    "M is the madogram and γ the classical variogram of the same values, lags\n"
    "and directions. Gaussian increments give 1. Below 1, a few large\n"
    "differences carry γ while most pairs differ little, as when high values\n"
    "sit in isolated samples; above 1, differences are more even than Gaussian.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "madogram : ExperimentalVariogram\n"
    "    From ``experimental_variogram(..., estimator=\"madogram\")``.\n"
    "variogram : ExperimentalVariogram\n"
    "    From ``estimator=\"matheron\"`` with the same arguments otherwise.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ndarray\n"
    "    One value per lag, NaN where γ is 0.",
    &dissemination_body};

constexpr EntryDef block_correlation_def{
    "block_correlation(variogram, size, *, discretization=...)\n--\n\n"
    "Mean Gaussian correlation between points of one block (`γ̄`-based).",
    &block_correlation_body};

constexpr EntryDef change_of_support_def{
    "change_of_support(anamorphosis, variogram, size, *, discretization=...)\n--\n\n"
    "Change-of-support coefficient `r` for blocks of `size` under the discrete\n"
    "Gaussian model, and the matching block anamorphosis. `variogram` is the\n"
    "variogram of the Gaussian scores (unit sill).",
    &change_of_support_body};

}  // namespace

// These stay at namespace scope because CPython keeps a pointer to the PyMethodDef for as long as
// the function object lives.
PyMethodDef change_of_support_function = method_def<change_of_support_def>("change_of_support");
PyMethodDef dissemination_function = method_def<dissemination_def>("dissemination");
PyMethodDef block_correlation_function = method_def<block_correlation_def>("block_correlation");

}  // namespace orvanta::py
