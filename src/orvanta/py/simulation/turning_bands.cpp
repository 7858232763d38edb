#include "orvanta/py/simulation/turning_bands.hpp"

#include <limits>
#include <string>
#include <utility>

#include "orvanta/core/units.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/estimation/convert.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/simulate_to_parquet.hpp"
#include "orvanta/py/simulation/searches.hpp"
#include "orvanta/py/simulation/sgs.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::sim {

using estim::to_f64;
using estim::to_text;
using estim::to_u64;

namespace {

TurningBandsValue& value_of(PyObject* self) { return TurningBandsClass::value(self); }

PyObject* turning_bands_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(TurningBandsClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        TurningBandsValue v;
        if (!VariogramClass::is_instance(a[0])) estim::raise_argument_type("variogram", a[0], "Variogram");
        v.variogram = downcast_variogram(a[0]);
        // Only omitting them gives the defaults: None is no count.
        if (a.given(1)) v.bands = to_u64(a[1], "bands");
        if (a.optional(2)) v.step = to_f64(a[2], "step");
        if (a.optional(3)) {
            if (!estim::SearchClass::is_instance(a[3])) estim::raise_argument_type("search", a[3], "Search");
            v.search = estim::SearchClass::value(a[3]);
        }
        if (a.given(4)) v.classes = to_u64(a[4], "classes");
        check_turning_bands_parameters(v);
        return Ref::steal(TurningBandsClass::alloc_with(t, std::move(v)));
    });
}

Ref turning_bands_fit(PyObject* self, const Args& a) {
    if (a.optional(6)) (void)to_text(a[6], "domain_column");
    BorrowState::Exclusive hold(TurningBandsClass::borrow(self));
    const SampleArguments args{a[0],           a[1],           a.optional(2), a.optional(3),
                               a.optional(4), a.optional(5), a.optional(6), nullptr};
    fit_turning_bands(value_of(self), args);
    return Ref::borrow(self);
}
constexpr EntryDef fit_def{
    "fit($self, coords, values, *, weights=None, holes=None, trend=None, domains=None, domain_column=None)\n--\n\n"
    "Takes the conditioning data: `coords` (a PointSet, a BlockModel's block\n"
    "centres or an (n, 2) or (n, 3) array) and `values` (an array or a column\n"
    "name), with optional declustering `weights`, hole ids `holes`, a `trend`\n"
    "(scores are taken within `classes` trend classes) and domain labels\n"
    "(`domains`, or the column `domain_column`). A failed fit leaves the\n"
    "simulator as it was. Returns the simulator.",
    &turning_bands_fit};

PyMethodDef methods[] = {
    method_def<fit_def>("fit"),
    method_def<turning_bands_simulate_to_parquet_def>("simulate_to_parquet"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace {

std::vector<estimation::persist::SearchRepr> passes_of(const TurningBandsValue& v) {
    if (!v.search) return {};
    return {*v.search};
}

}  // namespace

void check_turning_bands_parameters(TurningBandsValue& v) {
    refuse_calibrated_searches(passes_of(v), TurningBandsClass::name);
    std::vector<std::optional<std::string>> search_units;
    if (v.search) search_units.push_back(v.search->length_unit);
    v.length_unit = check_variogram_search_length_units(v.variogram.length_unit, search_units);
}

void fit_turning_bands(TurningBandsValue& v, const SampleArguments& args) {
    // Everything is read into locals first: the object changes only once the whole fit has passed.
    std::optional<std::string> unit = find_carried_unit(args.values, args.coords);
    std::optional<std::string> sample_length_unit = get_length_unit_attribute(args.coords);
    std::optional<std::string> crs = get_crs_attribute(args.coords);
    core::check_same_length_unit("the variogram and search lengths", v.length_unit, "samples", sample_length_unit);
    const std::vector<estimation::persist::SearchRepr> passes = passes_of(v);
    ReadSamples read = read_simulation_samples(args, v.classes, [&](const std::vector<Label>* labels) {
        (void)resolve_simulation_passes(passes, labels ? std::optional(*labels) : std::nullopt);
    });
    v.samples = std::move(read.samples);
    v.domains = std::move(read.labels);
    v.unit = std::move(unit);
    v.sample_length_unit = std::move(sample_length_unit);
    v.coords_crs = std::move(crs);
}

estimation::Search resolve_turning_bands_search(const TurningBandsValue& v) {
    if (!v.search) {
        estimation::Search s;
        s.radius = std::numeric_limits<double>::infinity();
        s.min_samples = 1;
        s.max_samples = 32;
        return s;
    }
    return resolve_simulation_passes(passes_of(v), v.domains).front();
}

simulation::TurningBandsParams turning_bands_params(const TurningBandsValue& v, std::uint64_t seed) {
    simulation::TurningBandsParams p;
    p.n_bands = v.bands;
    p.step = v.step;
    p.search = resolve_turning_bands_search(v);
    p.seed = seed;
    return p;
}

const char* TurningBandsClass::doc() {
    return "TurningBands(variogram, *, bands=300, step=None, search=None, classes=10)\n--\n\n"
           "Turning-bands simulation conditioned by kriging. `variogram` is the\n"
           "variogram of the normal scores; `bands` the number of lines per\n"
           "realization; `step` the line discretisation (None chooses from the\n"
           "ranges); `search` the conditioning neighbourhood (None: up to 32 data at\n"
           "any distance); `classes` the number of equal-probability trend classes\n"
           "the scores are taken within when `fit` has a trend.";
}

void TurningBandsClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&turning_bands_new)});
    slots.push_back({Py_tp_methods, methods});
}

void add_class_turning_bands(PyObject* module) { TurningBandsClass::add_to(module); }

}  // namespace orvanta::py::sim
