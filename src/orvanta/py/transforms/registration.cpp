/*
 * Fills a Python module with the transform types and functions. It holds no logic of its own: each
 * class adds itself through its `add_to`, and each function is added from the method record its
 * own source defines. A new transform therefore needs its header included here and one more line
 * in the matching group.
 */
#include "orvanta/py/transforms/registration.hpp"

#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/transforms/bootstrap.hpp"
#include "orvanta/py/transforms/box_cox.hpp"
#include "orvanta/py/transforms/declustering.hpp"
#include "orvanta/py/transforms/despike.hpp"
#include "orvanta/py/transforms/functions.hpp"
#include "orvanta/py/transforms/hermite.hpp"
#include "orvanta/py/transforms/imputer.hpp"
#include "orvanta/py/transforms/kernel_density.hpp"
#include "orvanta/py/transforms/linear.hpp"
#include "orvanta/py/transforms/mixture.hpp"
#include "orvanta/py/transforms/normal_score.hpp"
#include "orvanta/py/transforms/ppmt.hpp"
#include "orvanta/py/transforms/scale.hpp"
#include "orvanta/py/transforms/stepwise.hpp"
#include "orvanta/py/transforms/trend.hpp"
#include "orvanta/py/transforms/uniform_conditioning.hpp"

namespace orvanta::py {

void register_transform_api(PyObject* module) {
    // The name Python sees need not be the C++ one: `PpmtClass`, for one, carries the name "PPMT"
    // in its static `name` member.
    tf::NormalScoreClass::add_to(module);
    tf::HermiteAnamorphosisClass::add_to(module);
    tf::BoxCoxClass::add_to(module);
    tf::PpmtClass::add_to(module);
    tf::ImputerClass::add_to(module);
    tf::KernelDensityClass::add_to(module);
    tf::GaussianMixtureClass::add_to(module);
    tf::PcaClass::add_to(module);
    tf::MafClass::add_to(module);
    tf::StepwiseClass::add_to(module);
    tf::UniformConditioningClass::add_to(module);
    tf::TrendClass::add_to(module);
    tf::DeclusteringClass::add_to(module);

    // The records are passed by address. A Python function object keeps a pointer to its
    // `PyMethodDef` rather than a copy, so a record must live as long as the module's functions
    // do; a local or temporary one would leave that pointer dangling.
    add_module_function(module, &tf::detrend_function);
    add_module_function(module, &tf::cell_declustering_function);
    add_module_function(module, &tf::polygon_declustering_function);
    add_module_function(module, &tf::despike_function);
    add_module_function(module, &tf::spatial_bootstrap_function);
    add_module_function(module, &tf::affine_correction_function);
    add_module_function(module, &tf::indirect_lognormal_correction_function);
    add_module_function(module, &tf::upscale_function);
    add_module_function(module, &tf::downscale_function);
    add_module_function(module, &tf::normal_cdf_function);
    add_module_function(module, &tf::normal_ppf_function);
}

}  // namespace orvanta::py
