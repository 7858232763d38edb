#pragma once

// What a fit guarantees of the models it builds, checked again on a restored one wherever a saved
// text holds such a model (the transform records and the estimator and simulator states that carry
// one). Each refuses with InvalidInput and the fit's message.

namespace orvanta::transforms {
struct HermiteAnamorphosis;
struct Decorrelation;
struct GaussianImputer;
}  // namespace orvanta::transforms

namespace orvanta::py::tf {

void check_restored(const transforms::HermiteAnamorphosis& h);
void check_restored(const transforms::Decorrelation& d);
void check_restored(const transforms::GaussianImputer& g);

}  // namespace orvanta::py::tf
