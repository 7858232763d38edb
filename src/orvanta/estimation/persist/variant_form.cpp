/*
 * Reads and writes the parameters of cokriging and disjunctive kriging as JSON, and reads the
 * empty state of local anisotropy. The parameter writers add members to an object the caller has
 * opened, and delegate the search, variogram and transform parts to their own writers. The readers
 * mirror them with tables of callbacks run by json::read_record over name-sorted members, passing
 * the mode down to the nested readers that take one.
 */
#include "orvanta/estimation/persist/variant_form.hpp"

#include "orvanta/transforms/forms.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::estimation::persist {

using json::Field;
using json::Mode;
using json::RecordShape;
using json::Value;
using json::Writer;

namespace {
// deserialize_cokind relies on this order, taking index 1 as Ordinary; the writer spells the names
// itself.
constexpr std::string_view kCoKindNames[] = {"Simple", "Ordinary"};
}  // namespace

void serialize_cokind(const CoKind& k, Writer& w) {
    // Ordinary has no data and is written as a bare name. Simple wraps its means in two objects:
    // means 1.5 and 2.5 give "Simple" holding "means" holding the list [1.5, 2.5].
    if (!k.simple) {
        w.string("Ordinary");
        return;
    }
    w.begin_object();
    w.key("Simple");
    w.begin_object();
    w.key("means");
    w.begin_array();
    for (double m : k.means) w.number(m);
    w.end_array();
    w.end_object();
    w.end_object();
}

CoKind deserialize_cokind(const Value& v, Mode mode) {
    json::Variant variant = json::read_variant(v, kCoKindNames);
    if (variant.index == 1) {
        expect_unit(variant, mode);
        return CoKind::ordinary();
    }
    const Value& content = expect_content(variant, "struct variant");
    // sorted_members lets non-objects through, so an array of means is turned away here, before
    // the record is read.
    if (!content.is_object()) throw json::invalid_type(content, "struct variant");
    // The empty list is a placeholder that the required "means" member replaces.
    CoKind k = CoKind::simple_about({});
    Field fields[] = {{"means", [&](const Value& x) { k.means = json::read_number_list(x); }}};
    json::read_record(sorted_members(content), {"struct variant", "struct variant", false}, fields, mode);
    return k;
}

void serialize_cokriging_fields(const CokrigingParams& p, Writer& w) {
    w.key("model");
    variogram::serialize_coregionalization(p.model, w);
    w.key("search");
    serialize_search(p.search, w);
    w.key("kind");
    serialize_cokind(p.kind, w);
    if (p.unit) {
        w.key("unit");
        w.string(*p.unit);
    }
}

CokrigingParams deserialize_cokriging(const Value& v, Mode mode) {
    // Optional so that no model has to be made up before its member is read.
    std::optional<variogram::Coregionalization> model;
    Search search;
    CoKind kind;
    std::optional<std::string> unit;
    Field fields[] = {
        {"model",
         [&](const Value& x) {
             model = variogram::Coregionalization::from_unchecked(variogram::deserialize_coreg_unchecked(x, mode));
         }},
        {"search", [&](const Value& x) { search = deserialize_search(x, mode); }},
        {"kind", [&](const Value& x) { kind = deserialize_cokind(x, mode); }},
        {"unit", [&](const Value& x) { unit = json::read_optional_string(x); }, true}};
    json::read_record(sorted_members(v), {"struct Cokriging", "struct Cokriging", false}, fields, mode);
    // Dereferencing the model relies on "model" being a required field, so that read_record throws
    // when it is missing. Marking it optional in the table would call for a check here.
    return CokrigingParams{std::move(*model), std::move(search), std::move(kind), std::move(unit)};
}

void serialize_disjunctive_fields(const DisjunctiveParams& p, Writer& w) {
    // The transform sits one level down, as "anam" inside "engine"; read_engine in the reader
    // unwraps the same nesting.
    w.key("engine");
    w.begin_object();
    w.key("anam");
    transforms::write_hermite(p.anamorphosis, w);
    w.end_object();
    w.key("variogram");
    variogram::serialize_variogram(p.variogram, w);
    w.key("search");
    serialize_search(p.search, w);
    w.key("order");
    w.unsigned_integer(p.order);
    if (p.unit) {
        w.key("unit");
        w.string(*p.unit);
    }
}

DisjunctiveParams deserialize_disjunctive(const Value& v, Mode mode) {
    DisjunctiveParams p;
    // Reads the inner record with a table of its own and stores the transform directly in p, so p
    // must outlive the outer read_record call.
    auto read_engine = [&](const Value& x) {
        Field engine[] = {{"anam", [&](const Value& a) { p.anamorphosis = transforms::read_hermite(a); }}};
        json::read_record(sorted_members(x), {"struct DisjunctiveKriging", "struct DisjunctiveKriging"}, engine, mode);
    };
    // Only the unit may be missing; the writer leaves its key out when no unit is set.
    Field fields[] = {{"engine", read_engine},
                      {"variogram", [&](const Value& x) { p.variogram = variogram::deserialize_variogram(x, mode); }},
                      {"search", [&](const Value& x) { p.search = deserialize_search(x, mode); }},
                      {"order", [&](const Value& x) { p.order = json::read_unsigned(x, "usize"); }},
                      {"unit", [&](const Value& x) { p.unit = json::read_optional_string(x); }, true}};
    json::read_record(sorted_members(v), {"struct Disjunctive", "struct Disjunctive", false}, fields, mode);
    return p;
}

// There is no state to restore, so the input is checked for shape alone and a default value is
// returned. An empty array or an object is accepted, and the members of an object are not looked
// at.
LocalAnisotropy deserialize_local_anisotropy_state(const Value& v) {
    if (v.is_array()) {
        // An array such as [7] fails with its length, 1; a text, number or null fails below as a
        // wrong type.
        if (!v.items().empty()) throw json::invalid_length(v.items().size(), "fewer elements in array");
    } else if (!v.is_object()) {
        throw json::invalid_type(v, "struct Empty");
    }
    return LocalAnisotropy{};
}

}  // namespace orvanta::estimation::persist
