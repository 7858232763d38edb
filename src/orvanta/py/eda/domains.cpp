/*
 * Clusters the samples of a Python container into spatial domains and hands the outcome back as a
 * read-only result object. The entry point reads each argument first, copies coordinates and
 * columns into plain vectors, and runs the engine with the GIL released. It then stores the
 * clustering beside a scheme of generated names. The getters read that stored value on demand,
 * with NaN or None for what is missing. Reading arguments and building the result both need the
 * GIL, so they stay on either side of the engine call.
 */
#include "orvanta/py/eda/domains.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/core/categories.hpp"
#include "orvanta/eda/domains.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/categories.hpp"
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/drillholes/drillholes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/args/lists.hpp"

namespace orvanta::py::eda {

namespace oe = ::orvanta::eda;

namespace {

// Payload of a result object. The scheme is built from k, not from the labels, so it has k names
// even if some code were to occur in no sample.
struct DomainsValue {
    oe::DomainClustering clustering;
    core::Categories scheme;
};

struct DomainsClass : NativeClass<DomainsClass, DomainsValue> {
    static constexpr const char* name = "Domains";
    static const char* doc() { return "Result of `domains`: a domain per sample and the metrics of the domaining."; }
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// Marks a missing entry in the float64 arrays given to Python, which have no null of their own.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps one output entry per input entry, so index i still belongs to sample i. Codes 0, missing,
// 2 become 0.0, NaN, 2.0.
template <class T>
Ref optional_array(const std::vector<std::optional<T>>& values) {
    std::vector<double> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(v ? static_cast<double>(*v) : kNaN);
    // The shape is taken from `values`: `out` may already have been moved from when the second
    // argument is evaluated.
    return numpy_from_f64(std::move(out), {static_cast<Py_ssize_t>(values.size())});
}

// Each access builds a new array, so writing into one does not change the stored labels.
Ref labels_get(PyObject* self) { return optional_array(DomainsClass::value(self).clustering.labels); }
Ref scheme_get(PyObject* self) {
    // The copy is what gets moved away; the result object keeps its own scheme for later accesses
    // and for the repr.
    core::Categories copy = DomainsClass::value(self).scheme;
    return new_categories_object(std::move(copy));
}
Ref agreement_get(PyObject* self) {
    const auto& a = DomainsClass::value(self).clustering.agreement;
    // Absence has two levels: no agreement at all gives None, while a missing entry inside it
    // gives NaN for that sample.
    return a ? optional_array(*a) : Ref::borrow(Py_None);
}
Ref wcss_get(PyObject* self) { return check(PyFloat_FromDouble(DomainsClass::value(self).clustering.wcss)); }
Ref entropy_get(PyObject* self) {
    return check(PyFloat_FromDouble(DomainsClass::value(self).clustering.spatial_entropy));
}

Ref domains_repr(PyObject* self) {
    const DomainsValue& v = DomainsClass::value(self);
    char buf[160];
    // snprintf cuts the text at the buffer size. That bound matters because %.3f of a very large
    // double can take more than 300 characters.
    std::snprintf(buf, sizeof buf, "Domains(k=%zu, wcss=%.3f, spatial_entropy=%.3f)", v.scheme.names().size(),
                  v.clustering.wcss, v.clustering.spatial_entropy);
    return check(PyUnicode_FromString(buf));
}

// The null third field of an entry is its setter, which makes the attribute read-only. The
// all-null entry ends the table, since CPython scans until it finds one. The descriptors point
// into this array, so it must live as long as the type.
PyGetSetDef domains_getset[] = {
    {"labels", &getter<labels_get>, nullptr,
     "Domain code of each sample (0 to k - 1 by increasing mean of the first column) as float64; NaN where\n"
     "the sample has no domain. Usable as `domains=` or as a column.",
     nullptr},
    {"scheme", &getter<scheme_get>, nullptr, "Categories with the domain names D1 to Dk of the codes 0 to k - 1.",
     nullptr},
    {"agreement", &getter<agreement_get>, nullptr,
     "None for method \"autocorrelation\"; otherwise, per sample, the mean share of the realizations in which\n"
     "the sample shares a cluster with each other sample of its domain, low near contacts the ensemble\n"
     "disagrees on; NaN where the sample has no domain.",
     nullptr},
    {"wcss", &getter<wcss_get>, nullptr,
     "Within-domain sum of squares of the standardised columns per sample: the number of columns for one\n"
     "domain, lower for more compact domains.",
     nullptr},
    {"spatial_entropy", &getter<entropy_get>, nullptr,
     "Mean entropy of the domains among each sample and its neighbours, scaled to [0, 1]: 0 when no\n"
     "neighbourhood crosses a contact.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void DomainsClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_getset, domains_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr_slot<domains_repr>)});
}

// The match is exact and case-sensitive, and any other text ends in the raise.
oe::DomainMethod read_method(const std::string& text) {
    if (text == "dual") return oe::DomainMethod::Dual;
    if (text == "autocorrelation") return oe::DomainMethod::Autocorrelation;
    if (text == "consensus") return oe::DomainMethod::Consensus;
    raise_invalid("method must be 'consensus', 'autocorrelation' or 'dual'");
}

Ref domains_body(PyObject*, const Args& a) {
    std::vector<std::string> names;
    for (const Ref& item : arg_sequence(a[1], "columns")) names.push_back(to_text(item.get(), "columns", Reading::Converted));
    const std::uint64_t k = to_u64(a[2], "k");
    // An explicit None counts as given, so it reaches the converters instead of selecting the
    // default. The defaults here are repeated in the signature text of `domains_def` and have to
    // change together with it.
    const std::string method_text = a.given(3) ? to_text(a[3], "method") : "consensus";
    const std::uint64_t neighbors = a.given(4) ? to_u64(a[4], "neighbors") : 16;
    const std::uint64_t realizations = a.given(5) ? to_u64(a[5], "realizations") : 100;
    const std::uint64_t seed = a.given(6) ? to_u64(a[6], "seed") : 0;
    // Checked before the data is touched, so a misspelt method fails without `samples()` being
    // called.
    const oe::DomainMethod method = read_method(method_text);

    // Drill holes are clustered at their interval midpoints, which carry every interval column.
    PyObject* data = a[0];
    // For drill holes `container` owns the new object returned by `samples()`. Coordinates and
    // columns must both come from it and not from `data`, or their rows would not match.
    Ref container = Ref::borrow(data);
    if (dh::DrillholesClass::is_instance(data)) container = check(PyObject_CallMethod(data, "samples", nullptr));
    Points points;
    if (PointSetClass::is_instance(container.get())) {
        points = extract_finite_coordinates(container.get());
    } else {
        // The test is for the attribute, not for a type: whatever has `coords` goes on to the
        // coordinate reader.
        if (!PyObject_HasAttrString(container.get(), "coords")) raise_invalid("data must be a PointSet or Drillholes");
        Ref coords = check(PyObject_GetAttrString(container.get(), "coords"));
        points = extract_finite_coordinates(coords.get());
    }
    // The outer index follows the `columns` argument. Its order matters, because the domain codes
    // are ranked by the mean of the first column.
    std::vector<std::vector<double>> columns;
    for (const std::string& name : names) {
        Ref col = lookup_named_column(container.get(), name, "columns");
        columns.push_back(extract_f64_vector(col.get(), name));
    }
    // Flattened as x0, y0, z0, x1 and so on: point i starts at 3 * i, and 2 points give 6 numbers.
    std::vector<double> xyz;
    xyz.reserve(3 * points.size());
    for (const Point3& p : points) xyz.insert(xyz.end(), p.begin(), p.end());

    oe::DomainClustering clustering;
    {
        // All inputs are C++ copies by now, so other Python threads may run. No Python object may
        // be touched inside this scope, and `clustering` is declared outside it to outlive it.
        ReleaseGil unlocked;
        clustering = oe::cluster_domains(xyz, columns, k, method, neighbors, realizations, seed);
    }
    std::vector<std::string> scheme_names;
    // Codes count from 0 and names from 1: k = 3 gives D1, D2 and D3 for the codes 0, 1 and 2.
    for (std::uint64_t i = 1; i <= k; ++i) scheme_names.push_back("D" + std::to_string(i));
    DomainsValue value{std::move(clustering),
                       core::Categories::make(std::move(scheme_names), std::nullopt, {}, std::nullopt)};
    return DomainsClass::new_object(std::move(value));
}

// The parameter order matches the indices read in `domains_body`, from data at 0 to seed at 6.
// CPython takes the text before the `--` line as the signature that `inspect` shows.
constexpr EntryDef domains_def{
    "domains(data, columns, k, *, method=\"consensus\", neighbors=16, realizations=100, seed=0)\n--\n\n"
    "Domains by ensemble spatial clustering of the sample values. The columns are standardised and every\n"
    "clustering is k-means; each sample's features come from its spatial neighbours, so the domains follow\n"
    "the values and stay contiguous in space.\n\n"
    "Parameters\n----------\n"
    "data : PointSet or Drillholes\n    The samples holding the columns (for example composites); drill holes\n"
    "    are taken at their interval midpoints.\n"
    "columns : sequence of str\n    Numeric columns clustered; a sample with NaN in any of them gets no domain.\n"
    "k : int\n    Number of domains.\n"
    "method : {\"consensus\", \"autocorrelation\", \"dual\"}\n"
    "    \"autocorrelation\": one clustering of each value and the mean of its neighbours, best of ten\n"
    "    k-means runs. \"dual\": an ensemble of clusterings, each with a random neighbourhood size and a random\n"
    "    subset of the columns, clustering the means over the samples nearest in the selected columns among\n"
    "    the nearest in space; summarised by clustering how often samples share a cluster. \"consensus\": the\n"
    "    same ensemble alternating the two kinds of features.\n"
    "neighbors : int\n    Spatial neighbours of a sample (realizations draw between half and twice as many);\n"
    "    also the neighbourhood of the spatial entropy.\n"
    "realizations : int\n    Clusterings in the ensemble; unused by \"autocorrelation\".\n"
    "seed : int\n    Seed of every random draw; the domains do not depend on the number of threads.\n\n"
    "Returns\n-------\n"
    "Domains\n    `labels` (codes 0 to k - 1 by increasing mean of the first column, NaN without a domain,\n"
    "    usable as `domains=` or as a column), `scheme`, `agreement`, `wcss` and `spatial_entropy`.",
    &domains_body};

// A Python function object keeps a pointer to its PyMethodDef, so the definition needs static
// storage.
PyMethodDef domains_method = method_def<domains_def>("domains");

}  // namespace

void add_domains_function(PyObject* module) { add_module_function(module, &domains_method); }
void add_class_domains(PyObject* module) { DomainsClass::add_to(module); }

}  // namespace orvanta::py::eda
