/*
 * Gives each target point a domain label and a confidence, from labelled samples or from a mesh,
 * as one module function. The body checks its arguments with the interpreter held, copies samples
 * and targets into plain C++ values, runs the assignment with the interpreter released, and then
 * builds a list and a NumPy array from the result. It reads its arguments by their position in the
 * entry's signature text, so the two have to change together.
 */
#include <optional>

#include "orvanta/blocks/domains.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/containers/polygon_selector.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/host_values.hpp"

namespace orvanta::py {
namespace {

Ref assign_domain_body(PyObject*, const Args& a) {
    PyObject* targets = a[0];
    PyObject* coords = a.optional(1);
    PyObject* domains = a.optional(2);
    PyObject* domain_column = a.optional(3);
    PyObject* mesh_obj = a.optional(5);
    // Stays null without a mesh argument; otherwise it points into the Python object, which the
    // call's arguments keep alive.
    const core::Mesh* mesh = nullptr;
    if (mesh_obj) {
        mesh = &downcast_mesh(mesh_obj, "mesh");
        check_same_length_unit_and_crs(mesh->length_unit, mesh->crs, targets, "mesh vertices", "targets");
    }
    if (coords)
        check_same_length_unit_and_crs(get_length_unit_attribute(coords), get_crs_attribute(coords), targets,
                                       "samples", "targets");
    const std::string method_text = a.given(4) ? text_arg(a[4], "method") : "nearest";
    blocks::DomainMethod method;
    if (method_text == "nearest")
        method = blocks::DomainMethod::Nearest;
    else if (method_text == "majority")
        method = blocks::DomainMethod::Majority;
    else if (method_text == "solid")
        method = blocks::DomainMethod::Solid;
    else
        raise_invalid("unknown method " + method_text);
    const std::uint64_t n = a.given(6) ? to_u64(a[6], "n", Reading::Converted) : 5;

    if (domains && domain_column) raise_invalid("give one of domains or domain_column");
    std::optional<std::vector<std::optional<std::string>>> labels;
    if (domain_column) {
        const std::string column = text_arg(domain_column, "domain_column");
        Ref values = lookup_named_column(coords, column, "domain_column");
        labels = extract_label_sequence(values.get(), "domains");
    } else if (domains) {
        labels = extract_label_sequence(domains, "domains");
    }
    // Refusing nulls here is what makes the dereference of each label valid when the samples are
    // built.
    if (labels)
        for (const auto& l : *labels)
            if (!l) raise_invalid("domains must not be null");
    // Both or neither: with neither, `samples` stays empty and only the mesh is left to work from.
    if (static_cast<bool>(coords) != labels.has_value()) raise_invalid("give both coords and domains");
    std::vector<blocks::DomainSample> samples;
    if (coords) {
        const Points pts = extract_finite_coordinates(coords);
        // Equal counts keep index i valid in both lists; 3 points with 2 labels would read past
        // the labels.
        check_value_count(pts.size(), labels->size(), "domains");
        samples.reserve(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) samples.push_back({pts[i], std::move(*(*labels)[i])});
    }
    // Targets use another reader than the samples: a target may have a NaN coordinate, which is
    // answered with None and NaN.
    const Points target_points = extract_target_coordinates(targets);
    std::vector<blocks::DomainAssignment> result;
    {
        ReleaseGil unlocked;
        result = blocks::assign_domains(target_points, samples, method, n, mesh);
    }
    Ref names = check(PyList_New(static_cast<Py_ssize_t>(result.size())));
    std::vector<double> confidence(result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
        // PyList_SetItem takes over one reference, so each item is released into it, and None
        // needs a counted reference too.
        Ref item = result[i].label ? host_text(*result[i].label) : Ref::borrow(Py_None);
        PyList_SetItem(names.get(), static_cast<Py_ssize_t>(i), item.release());
        confidence[i] = result[i].confidence;
    }
    // Read before the move, as a moved-from vector no longer tells its size.
    const auto count = static_cast<Py_ssize_t>(confidence.size());
    Ref conf = numpy_from_f64(std::move(confidence), {count});
    return check(PyTuple_Pack(2, names.get(), conf.get()));
}

constexpr EntryDef kAssignDomain{
    "assign_domain(targets, *, coords=None, domains=None, domain_column=None, method=\"nearest\", mesh=None, "
    "n=5)\n--\n\nA domain label and a confidence for each target.\n\n``method`` is \"nearest\" (the label of the "
    "nearest sample), \"majority\" (the most frequent label among the `n` nearest, a tie going to the label met "
    "nearer) or \"solid\" (\"inside\" or \"outside\" `mesh`, confidence 1). The confidence is the share of the `n` "
    "nearest samples carrying the chosen label; a target with a NaN coordinate gets None and NaN.\n\nReturns\n"
    "-------\n(list of str, numpy.ndarray)",
    &assign_domain_body};

}  // namespace

PyMethodDef assign_domain_function = method_def<kAssignDomain>("assign_domain");

}  // namespace orvanta::py
