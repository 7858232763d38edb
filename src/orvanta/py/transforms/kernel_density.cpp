/*
 * Estimates a smooth, optionally weighted density of one variable and lets Python evaluate, invert
 * and sample it. The constructor stores the bandwidth choice, the bounds and the log flag; fit
 * combines them with the values into a model and leaves the options as they are, so an instance
 * can be refitted. The other methods read that model through kernel_density_fitted_of, which
 * raises while there is none. Fitting takes an exclusive borrow and reading a shared one, which
 * matters most in kd_map, where the work runs with the interpreter released.
 */
#include "orvanta/py/transforms/kernel_density.hpp"

#include <cmath>

#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"

namespace orvanta::py::tf {

namespace {

using transforms::Bandwidth;

// A null argument gives the default Bandwidth. A number must be finite and positive, and a string
// must match one of the two names exactly, in lower case. Everything else, such as 0, -1 or
// "Scott", falls through to the single error at the end.
Bandwidth read_bandwidth(PyObject* o) {
    if (!o) return {};
    double w = 0.0;
    // Strings and complex numbers are kept away from the conversion, so the text "0.5" is refused
    // and not read as a width.
    if (!PyUnicode_Check(o) && !PyComplex_Check(o) && try_as_f64(o, w)) {
        if (std::isfinite(w) && w > 0.0) return {Bandwidth::Kind::Given, w};
    } else if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(o, &size);
        // Python has already set its own error here, for instance on a lone surrogate, so no new
        // message is raised.
        if (!text) throw PythonErrorSet{};
        // Views the UTF-8 buffer held by the string object itself, which is valid while `o` lives.
        // Passing the size keeps embedded null characters in the comparison.
        const std::string_view s(text, static_cast<std::size_t>(size));
        if (s == "silverman") return {Bandwidth::Kind::Silverman, 0.0};
        if (s == "scott") return {Bandwidth::Kind::Scott, 0.0};
    }
    raise_invalid("bandwidth must be 'silverman', 'scott' or a positive width");
}

PyObject* kd_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(KernelDensityClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        KernelDensityValue v;
        // A bound that is not given stays empty, which differs from a bound of zero.
        if (a.optional(1)) v.lower = to_f64(a[1], "lower");
        if (a.optional(2)) v.upper = to_f64(a[2], "upper");
        if (a.given(3)) v.log = to_bool(a[3], "log");
        v.bandwidth = read_bandwidth(a.optional(0));
        return Ref::steal(KernelDensityClass::alloc_with(t, std::move(v)));
    });
}

// A reference into the instance, good only while the caller's borrow is held.
const transforms::KernelDensity& kernel_density_fitted_of(PyObject* self) {
    const auto& f = KernelDensityClass::value(self).fitted;
    if (!f) raise_not_fitted("KernelDensity");
    return *f;
}

Ref kd_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(KernelDensityClass::borrow(self));
    PyObject* data = a.optional(2);
    const std::vector<double> values = read_values(data, a[0], "values", "data");
    const std::optional<std::vector<double>> weights =
        read_weights(data, a.optional(1), values.size(), "data");
    KernelDensityValue& v = KernelDensityClass::value(self);
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    // Assigned only after the fit has returned, so an error keeps the previous model.
    v.fitted = transforms::fit_kernel_density(values, w, v.bandwidth, v.lower, v.upper, v.log);
    return Ref::borrow(self);
}
constexpr EntryDef kd_fit_def{"fit($self, values, *, weights=None, data=None)\n--\n\n"
                              "Fits the density to `values`.\n\n"
                              "values: finite values, or the name of their column in `data`.\n"
                              "weights: declustering weights, or the name of their column.\n"
                              "data: a `PointSet`, `Table` or mapping holding the named columns.",
                              &kd_fit};

// One body for pdf and cdf: F is fixed at compile time and overwrites each point of `x` with its
// result, so the input vector becomes the output.
template <void (*F)(const transforms::KernelDensity&, std::span<double>)>
Ref kd_map(PyObject* self, const Args& a) {
    BorrowState::Shared hold(KernelDensityClass::borrow(self));
    const transforms::KernelDensity& kd = kernel_density_fitted_of(self);
    std::vector<double> x = extract_finite_f64_vector(a[0], "x");
    {
        // Every point is a pass over all kernels: the workers run without the interpreter.
        ReleaseGil released;
        // No Python object may be touched while the interpreter is released; F gets only the model
        // and a plain buffer. The shared borrow, taken before the release and held past it, guards
        // the model against a refit from another thread.
        F(kd, x);
    }
    // Creating the array needs the interpreter, so it waits until the block above has taken it
    // back.
    return f64_array(std::move(x));
}
constexpr EntryDef kd_pdf_def{"pdf($self, x)\n--\n\nDensity at each of `x`, zero outside the bounds.",
                              &kd_map<&transforms::kernel_density_pdf_each>};
constexpr EntryDef kd_cdf_def{"cdf($self, x)\n--\n\nProbability of a value at most each of `x`.",
                              &kd_map<&transforms::kernel_density_cdf_each>};

Ref kd_quantile(PyObject* self, const Args& a) {
    BorrowState::Shared hold(KernelDensityClass::borrow(self));
    const transforms::KernelDensity& kd = kernel_density_fitted_of(self);
    std::vector<double> p = extract_finite_f64_vector(a[0], "p");
    // The ends are left out because Gaussian kernels have endless tails: without bounds, the
    // quantiles at 0 and 1 would be infinite.
    for (double e : p)
        if (!(e > 0.0 && e < 1.0)) raise_invalid("p must be in (0, 1)");
    for (double& e : p) e = transforms::kernel_density_quantile(kd, e);
    return f64_array(std::move(p));
}
constexpr EntryDef kd_quantile_def{"quantile($self, p)\n--\n\nValue at each cumulative probability of `p`, in (0, 1).",
                                   &kd_quantile};

Ref kd_sample(PyObject* self, const Args& a) {
    BorrowState::Shared hold(KernelDensityClass::borrow(self));
    const std::uint64_t n = to_u64(a[0], "n");
    // The seed belongs to the call and is not stored on the instance, so two calls that leave it
    // out draw the same values.
    const std::uint64_t seed = a.given(1) ? to_u64(a[1], "seed") : 0;
    const transforms::KernelDensity& kd = kernel_density_fitted_of(self);
    // Refuses an excessive count before the narrowing to size_t and before the sample is
    // allocated.
    check_output_count(n, "n");
    return f64_array(transforms::sample_kernel_density(kd, static_cast<std::size_t>(n), seed));
}
constexpr EntryDef kd_sample_def{"sample($self, n, *, seed=0)\n--\n\n"
                                 "`n` values drawn from the density; the same `seed` gives the same\nvalues.",
                                 &kd_sample};

Ref get_bandwidth(PyObject* self) {
    BorrowState::Shared hold(KernelDensityClass::borrow(self));
    // Taken from the model and not from the options, which hold 0.0 as the width when a named rule
    // was chosen.
    return check(PyFloat_FromDouble(kernel_density_fitted_of(self).bandwidth));
}

PyMethodDef kd_methods[] = {
    method_def<kd_fit_def>("fit"),
    method_def<kd_pdf_def>("pdf"),
    method_def<kd_cdf_def>("cdf"),
    method_def<kd_quantile_def>("quantile"),
    method_def<kd_sample_def>("sample"),
    to_json_entry<KernelDensityClass>(),
    from_json_entry<KernelDensityClass>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kd_getset[] = {
    {"bandwidth_", &getter<get_bandwidth>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The first line is also the signature that kd_new parses and indexes. By the rules quoted below,
// sd 2, IQR 2.68 and 32 equal weights give 0.9 × 2 × 0.5 = 0.9 for Silverman and 1.06 × 2 × 0.5 =
// 1.06 for Scott.
const char* KernelDensityClass::doc() {
    return "KernelDensity(*, bandwidth=None, lower=None, upper=None, log=False)\n--\n\n"
           "Weighted Gaussian kernel density of one variable: a smooth reference\n"
           "distribution for `NormalScore` when the data are too few or too clustered\n"
           "to define the tails.\n\n"
           "bandwidth: {\"silverman\", \"scott\"} or float. Silverman's rule\n"
           "    0.9 min(sd, IQR / 1.34) n^-1/5 by default, robust to skewed and bimodal data;\n"
           "    Scott's rule 1.06 sd n^-1/5; or a width, in log units when `log`. n is the\n"
           "    effective number of samples of the weights.\n"
           "lower, upper: bounds of the values, kept by reflecting the kernels at them\n"
           "    (e.g. `lower=0` for grades).\n"
           "log: kernels on ln x, for positive values with a lognormal-like upper tail.\n\n"
           "Attributes: `bandwidth_`, the fitted kernel width.";
}

void KernelDensityClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&kd_new)});
    slots.push_back({Py_tp_methods, kd_methods});
    slots.push_back({Py_tp_getset, kd_getset});
}

}  // namespace orvanta::py::tf
