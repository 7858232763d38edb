/*
 * Maps a Python transform object, or its stored JSON, to the code for its class among PCA, MAF,
 * StepwiseConditional and PPMT. Fitting reads only the object's options, under a shared borrow,
 * and returns a separate engine transform; the JSON pair writes an object's state and builds a new
 * object from it. Each function tests the classes in turn, so supporting another class means
 * extending all of these chains and the message.
 */
#include "orvanta/py/transforms/decorrelation.hpp"

#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/transforms/linear.hpp"
#include "orvanta/py/transforms/ppmt.hpp"
#include "orvanta/py/transforms/states.hpp"
#include "orvanta/py/transforms/stepwise.hpp"

namespace orvanta::py::tf {

namespace {
// Shared by the fit and both JSON directions, so a wrong object and a wrong stored value are
// refused in the same words.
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
        // The borrow lasts until the fit has returned, so the options cannot change under an
        // exclusive borrow while they are read.
        BorrowState::Shared hold(PcaClass::borrow(transform));
        return {transforms::fit_pca(rows, weights, PcaClass::value(transform).standardize)};
    }
    if (MafClass::is_instance(transform)) {
        BorrowState::Shared hold(MafClass::borrow(transform));
        const MafValue& v = MafClass::value(transform);
        // Without a tolerance half the lag is used, so a lag of 10 gives 5. This fit ignores
        // weights and is the only one to use coords.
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

std::string transform_config_to_json(PyObject* transform) {
    if (PcaClass::is_instance(transform)) return state_json<PcaClass>(transform);
    if (MafClass::is_instance(transform)) return state_json<MafClass>(transform);
    if (StepwiseClass::is_instance(transform)) return state_json<StepwiseClass>(transform);
    if (PpmtClass::is_instance(transform)) return state_json<PpmtClass>(transform);
    raise_invalid(kWrongTransform);
}

namespace {
// The envelope is checked against the class name before the state is read, and the Python object
// is made last, so an exception from either earlier step leaves no half-filled object behind.
template <class C>
Ref restore_transform(const json::Value& value) {
    check_model_json_envelope(value, C::name);
    typename C::Value v{};
    read_state(value, v);
    return C::new_object(std::move(v));
}
}  // namespace

Ref transform_config_from_json(const json::Value& value) {
    const json::Value* type = value.is_object() ? value.find("type") : nullptr;
    // A value that is not an object, a missing type and a type that is not text all end here,
    // which makes as_string valid below.
    if (!type || !type->is_string()) raise_invalid(kWrongTransform);
    const std::string& name = type->as_string();
    // The comparison is exact, so a name differing only in case is refused.
    if (name == PcaClass::name) return restore_transform<PcaClass>(value);
    if (name == MafClass::name) return restore_transform<MafClass>(value);
    if (name == StepwiseClass::name) return restore_transform<StepwiseClass>(value);
    if (name == PpmtClass::name) return restore_transform<PpmtClass>(value);
    raise_invalid(kWrongTransform);
}

}  // namespace orvanta::py::tf
