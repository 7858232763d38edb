#include "orvanta/py/transforms/decorrelation.hpp"

#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/transforms/linear.hpp"
#include "orvanta/py/transforms/ppmt.hpp"
#include "orvanta/py/transforms/stepwise.hpp"

namespace orvanta::py::tf {

namespace {
constexpr const char* kWrongTransform = "transform must be a PCA, MAF, StepwiseConditional or PPMT";
}

bool is_decorrelation_transform(PyObject* obj) {
    return PcaClass::is_instance(obj) || MafClass::is_instance(obj) || StepwiseClass::is_instance(obj) ||
           PpmtClass::is_instance(obj);
}

transforms::Decorrelation fit_decorrelation_from_transform(PyObject* transform,
                                                           std::span<const std::vector<double>> rows,
                                                           std::optional<std::span<const double>> weights,
                                                           std::span<const transforms::Point3> coords) {
    if (PcaClass::is_instance(transform)) {
        BorrowState::Shared hold(PcaClass::borrow(transform));
        return {transforms::fit_pca(rows, weights, PcaClass::value(transform).standardize)};
    }
    if (MafClass::is_instance(transform)) {
        BorrowState::Shared hold(MafClass::borrow(transform));
        const MafValue& v = MafClass::value(transform);
        return {transforms::fit_maf(rows, coords, v.lag, v.tolerance ? *v.tolerance : 0.5 * v.lag)};
    }
    if (StepwiseClass::is_instance(transform)) {
        BorrowState::Shared hold(StepwiseClass::borrow(transform));
        return {transforms::fit_stepwise_conditional(rows, weights, StepwiseClass::value(transform).classes)};
    }
    if (PpmtClass::is_instance(transform)) {
        BorrowState::Shared hold(PpmtClass::borrow(transform));
        return {transforms::fit_ppmt(rows, weights, PpmtClass::value(transform).params)};
    }
    raise_invalid(kWrongTransform);
}

}  // namespace orvanta::py::tf
