#include "orvanta/py/simulation/dss.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "orvanta/core/units.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/estimation/convert.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/searches.hpp"
#include "orvanta/py/simulation/sgs.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/simulation/dss.hpp"

namespace orvanta::py::sim {

using estim::to_f64;
using estim::to_text;

namespace {

DssValue& value_of(PyObject* self) { return DssClass::value(self); }

template <class T>
simulation::OptSpan<T> opt_span(const std::optional<std::vector<T>>& v) {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}

void check_sill(const variogram::Variogram& v) {
    if (!(std::isfinite(v.total_sill()) && v.total_sill() > 0 && v.has_finite_sill()))
        raise_invalid("DSS needs a variogram with a finite positive sill");
}

PyObject* dss_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(DssClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        DssValue v;
        if (!VariogramClass::is_instance(a[0])) estim::raise_argument_type("variogram", a[0], "Variogram");
        v.variogram = downcast_variogram(a[0]);
        check_sill(v.variogram.variogram);
        v.search = estim::extract_searches(a[1]);
        check_dss_parameters(v);
        return Ref::steal(DssClass::alloc_with(t, std::move(v)));
    });
}

// The DSS model of the samples with a secondary, and the correlation it fits or checks.
double fit_correlation(const SimulationSamples& s, const variogram::Variogram& model, std::optional<double> given) {
    const simulation::DssFit fit = simulation::fit_dss_conditioning(
        s.points, s.values, opt_span(s.weights), opt_span(s.holes), opt_span(s.domains), model);
    return simulation::fit_dss_secondary(*s.secondary, fit, given).correlation;
}

Ref dss_fit(PyObject* self, const Args& a) {
    if (a.optional(5)) (void)to_text(a[5], "domain_column");
    std::optional<double> given_correlation;
    if (a.optional(7)) given_correlation = to_f64(a[7], "correlation");
    BorrowState::Exclusive hold(DssClass::borrow(self));
    DssValue& v = value_of(self);
    if (given_correlation && !a.optional(6)) raise_invalid("correlation needs secondary");
    const SampleArguments args{a[0], a[1], a.optional(2), a.optional(3), nullptr,
                               a.optional(4), a.optional(5), a.optional(6)};
    // Read into locals: the object changes only once the whole fit has passed.
    std::optional<std::string> unit = find_carried_unit(args.values, args.coords);
    std::optional<std::string> sample_length_unit = get_length_unit_attribute(args.coords);
    std::optional<std::string> crs = get_crs_attribute(args.coords);
    core::check_same_length_unit("the variogram and search lengths", v.length_unit, "samples", sample_length_unit);
    ReadSamples read = read_simulation_samples(args, kDssClasses, [&](const std::vector<Label>* labels) {
        (void)resolve_simulation_passes(v.search, labels ? std::optional(*labels) : std::nullopt);
    });
    std::optional<double> correlation;
    if (read.samples.secondary)
        correlation = fit_correlation(read.samples, v.variogram.variogram, given_correlation);
    v.correlation = correlation;
    v.samples = std::move(read.samples);
    v.domains = std::move(read.labels);
    v.unit = std::move(unit);
    v.sample_length_unit = std::move(sample_length_unit);
    v.coords_crs = std::move(crs);
    return Ref::borrow(self);
}
constexpr EntryDef fit_def{
    "fit($self, coords, values, *, weights=None, holes=None, domains=None, domain_column=None, secondary=None, "
    "correlation=None)\n--\n\n"
    "Takes the conditioning data: `coords` (a PointSet, a BlockModel's block\n"
    "centres or an (n, 2) or (n, 3) array) and `values` (an array or a column\n"
    "name), with optional declustering `weights`, hole ids `holes`, domain\n"
    "labels (`domains`, or the column `domain_column`) and a `secondary`\n"
    "variable for collocated cosimulation, whose `correlation` with the\n"
    "standardized values is computed from the data unless given. A failed fit\n"
    "leaves the simulator as it was. Returns the simulator.",
    &dss_fit};

Ref dss_passes(PyObject* self, const Args& a) {
    BorrowState::Shared hold(DssClass::borrow(self));
    const DssValue& v = value_of(self);
    return simulation_passes(v.samples ? &*v.samples : nullptr, v.domains, v.search, v.variogram.variogram, a[0],
                             a.optional(1), a.optional(2), a.optional(3));
}
constexpr EntryDef passes_def{
    "passes($self, targets, *, anisotropy=None, domains=None, domain_column=None)\n--\n\n"
    "The 1-based number of the first search pass that finds `min_samples`\n"
    "conditioning data around each target (NaN where none does), oriented by\n"
    "the `anisotropy` field when given.",
    &dss_passes};

Ref get_correlation(PyObject* self) {
    BorrowState::Shared hold(DssClass::borrow(self));
    const auto& c = value_of(self).correlation;
    return c ? estim::host_float(*c) : estim::host_none();
}

PyMethodDef methods[] = {
    method_def<fit_def>("fit"),
    method_def<passes_def>("passes"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"correlation", &estim::getter<get_correlation>, nullptr,
     "Correlation of the standardized values and the secondary used in\n"
     "collocated simulation; None when fitted without a secondary or not fitted.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void check_dss_parameters(DssValue& v) {
    check_sill(v.variogram.variogram);
    if (v.search.empty()) raise_invalid("search needs at least one Search");
    std::vector<std::optional<std::string>> units;
    for (const auto& r : v.search) units.push_back(r.length_unit);
    v.length_unit = check_variogram_search_length_units(v.variogram.length_unit, units);
    refuse_calibrated_searches(v.search, DssClass::name);
}

const char* DssClass::doc() {
    return "DSS(variogram, search)\n--\n\n"
           "Direct sequential simulation: nodes are simple-kriged from the raw values\n"
           "of their neighbours with their domain's declustered mean, then drawn from\n"
           "the domain's declustered histogram with the kriged mean and variance.\n"
           "`variogram` is the variogram of the values (finite positive sill);\n"
           "`search` one Search or a sequence of them, tried as passes in order.";
}

void DssClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&dss_new)});
    slots.push_back({Py_tp_methods, methods});
    slots.push_back({Py_tp_getset, getset});
}

void add_class_dss(PyObject* module) { DssClass::add_to(module); }

}  // namespace orvanta::py::sim
