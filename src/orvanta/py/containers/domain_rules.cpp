/*
 * Turns (object, rule, label) triples from Python into sub-blocking domains. The list reader
 * checks the form of each entry and copies its texts, then takes the triples in their given order,
 * compares each object's CRS with the blocks' and passes it to the single-triple function, which
 * picks the kind of domain from the object's class and the rule.
 */
#include "orvanta/py/containers/domain_rules.hpp"

#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/containers/polylines.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"

namespace orvanta::py {

blocks::Domain domain_from_mesh_rule(PyObject* object, const std::string& rule, const std::string& label) {
    if (PolylinesClass::is_instance(object)) {
        if (rule != "inside") raise_invalid("Polylines take rule 'inside', got " + quoted(rule));
        return {label, blocks::InsidePrism{std::make_shared<const blocks::PolygonSelector>(
                           blocks::PolygonSelector::from_polylines(PolylinesClass::value(object), std::nullopt,
                                                                   std::nullopt))}};
    }
    // Whatever is not a Polylines has to be a Mesh from here on.
    const MeshPayload& payload = MeshClass::downcast(object, "meshes");
    if (rule == "below" || rule == "above") {
        // The surface rules don't ask for a closed mesh. The grid is built anew for each triple,
        // even when two triples name the same mesh.
        auto surface = std::make_shared<const blocks::SurfaceGrid>(payload.mesh);
        if (rule == "below") return {label, blocks::BelowSurface{std::move(surface)}};
        return {label, blocks::AboveSurface{std::move(surface)}};
    }
    if (rule == "inside") {
        if (!payload.solid) raise_invalid("mesh is not closed; this needs a solid");
        // Shares ownership of the solid, so the domain stays valid after the Python mesh is gone.
        return {label, blocks::InsideSolid{payload.solid}};
    }
    raise_invalid("rule must be 'inside', 'below' or 'above', got " + quoted(rule));
}

std::vector<blocks::Domain> read_domain_mesh_triples(PyObject* meshes, const std::optional<std::string>& blocks_crs) {
    std::vector<Ref> items = arg_sequence(meshes, "meshes");
    // Every entry's form is checked before any is judged, as the binding layer reads the whole list.
    struct Triple {
        // Borrowed from its tuple, which `items` keeps alive until the function returns.
        PyObject* object;
        std::string rule, label;
    };
    std::vector<Triple> triples;
    for (const Ref& item : items) {
        if (!PyTuple_Check(item.get()))
            raise_wrong_kind("meshes", item.get(), "a tuple");
        const Py_ssize_t n = PyTuple_Size(item.get());
        if (n != 3)
            raise_argument_error("meshes", "expected tuple of length 3, but got tuple of length " + std::to_string(n));
        triples.push_back({PyTuple_GetItem(item.get(), 0), to_text(PyTuple_GetItem(item.get(), 1), "meshes", Reading::Converted),
                           to_text(PyTuple_GetItem(item.get(), 2), "meshes", Reading::Converted)});
    }
    std::vector<blocks::Domain> out;
    for (const Triple& t : triples) {
        check_same_crs_as_object(blocks_crs, t.object, "blocks", "domain meshes");
        out.push_back(domain_from_mesh_rule(t.object, t.rule, t.label));
    }
    return out;
}

}  // namespace orvanta::py
