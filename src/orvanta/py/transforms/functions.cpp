#include "orvanta/py/transforms/functions.hpp"

#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::py::tf {

namespace {

Ref normal_cdf_body(PyObject*, const Args& a) {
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

}  // namespace

PyMethodDef normal_cdf_function = method_def<normal_cdf_def>("normal_cdf");
PyMethodDef normal_ppf_function = method_def<normal_ppf_def>("normal_ppf");

}  // namespace orvanta::py::tf
