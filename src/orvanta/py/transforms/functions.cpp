/*
 * Exposes the standard normal CDF, its inverse and two change-of-support corrections as Python
 * functions. Each body reads its arguments into vectors, leaves the arithmetic to the engine and
 * returns a new array, with no state kept between calls.
 */
#include "orvanta/py/transforms/functions.hpp"

#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/transforms/normal_score.hpp"
#include "orvanta/transforms/support.hpp"

namespace orvanta::py::tf {

namespace {

Ref normal_cdf_body(PyObject*, const Args& a) {
    // The vector is this call's own copy, so overwriting it in place leaves the caller's array
    // alone.
    std::vector<double> x = extract_f64_vector(a[0], "x");
    for (double& v : x) v = transforms::standard_normal_cdf(v);
    return f64_array(std::move(x));
}
constexpr EntryDef normal_cdf_def{"normal_cdf(x)\n--\n\nStandard normal CDF.", &normal_cdf_body};

Ref normal_ppf_body(PyObject*, const Args& a) {
    std::vector<double> p = extract_f64_vector(a[0], "p");
    for (double& v : p) v = transforms::standard_normal_quantile(v);
    return f64_array(std::move(p));
}
constexpr EntryDef normal_ppf_def{"normal_ppf(p)\n--\n\nStandard normal quantile function.", &normal_ppf_body};

using SupportCorrection = std::vector<double> (*)(std::span<const double>, std::optional<std::span<const double>>,
                                                  double);

// The engine function is a template argument, so each instantiation has the plain signature that
// an EntryDef points to and needs no extra argument to say which correction to run.
template <SupportCorrection Correct>
Ref support_correction_body(PyObject*, const Args& a) {
    // The scalar is converted first, so a bad factor is refused before any array is read.
    const double f = to_f64(a[1], "f");
    std::optional<std::vector<double>> weights;
    if (a.optional(2)) weights = extract_finite_f64_vector(a[2], "weights");
    const std::vector<double> values = extract_finite_f64_vector(a[0], "values");
    // A view into weights, which must stay alive until Correct returns. Without weights it stays
    // disengaged, which the engine can tell apart from a span of length zero.
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    return f64_array(Correct(values, w, f));
}
constexpr EntryDef affine_correction_def{
    "affine_correction(values, f, *, weights=None)\n--\n\n"
    "Point-to-block support correction keeping the mean: `f` is the variance\n"
    "reduction factor `Var(Z_v) / Var(Z)`.",
    &support_correction_body<&transforms::affine_support_correction>};
constexpr EntryDef indirect_lognormal_correction_def{
    "indirect_lognormal_correction(values, f, *, weights=None)\n--\n\n",
    &support_correction_body<&transforms::indirect_lognormal_support_correction>};

}  // namespace

// Defined outside the unnamed namespace to have external linkage, so that a method table elsewhere
// can refer to them.
PyMethodDef affine_correction_function = method_def<affine_correction_def>("affine_correction");
PyMethodDef indirect_lognormal_correction_function =
    method_def<indirect_lognormal_correction_def>("indirect_lognormal_correction");
PyMethodDef normal_cdf_function = method_def<normal_cdf_def>("normal_cdf");
PyMethodDef normal_ppf_function = method_def<normal_ppf_def>("normal_ppf");

}  // namespace orvanta::py::tf
