/*
 * Converts variogram, coregionalization and transiogram records to JSON text and back. Writers
 * append members to a shared Writer in a fixed order, with larger records calling the writers of
 * their parts. Readers declare a table of fields whose handlers fill local variables, let
 * json::read_record walk the value, and only then build the model object through its checking
 * factory. A refusal by that factory is rethrown as a JsonError, so callers of the readers see bad
 * syntax and bad parameters as the same kind of error.
 */
#include "orvanta/variogram/persist.hpp"

#include "orvanta/variogram/error.hpp"

namespace orvanta::variogram {

using json::Field;
using json::JsonError;
using json::Mode;
using json::RecordShape;
using json::Value;
using json::Writer;

namespace {
// Must stay in the order of ModelKind, since deserialize_model casts the index found here straight
// to the enum. Writers use model.name() instead of this table, so both spellings have to agree for
// a saved model to read back.
constexpr std::string_view kPersistModelNames[kModelKindCount] = {"Spherical", "Exponential",    "Gaussian",
                                                                  "Cubic",     "PentaSpherical", "Circular",
                                                                  "SineHole",  "Matern",         "Power"};
}  // namespace

// A kind without a shape parameter becomes a bare string such as "Spherical". One with a parameter
// becomes a nested object such as {"Matern":{"order":1.5}}. Any kind other than Matern gets the
// key "exponent", which matches the reader only while Power is the sole other kind with a
// parameter.
void serialize_model(const Model& model, Writer& w) {
    if (!model.has_parameter()) {
        w.string(model.name());
        return;
    }
    w.begin_object();
    w.key(model.name());
    w.begin_object();
    w.key(model.kind == ModelKind::Matern ? "order" : "exponent");
    w.number(model.parameter);
    w.end_object();
    w.end_object();
}

void serialize_structure(const Structure& s, Writer& w) {
    w.begin_object();
    w.key("model");
    serialize_model(s.model, w);
    w.key("sill");
    w.number(s.sill);
    w.key("range");
    w.number(s.range);
    w.end_object();
}

void serialize_angles(const Anisotropy& a, Writer& w) {
    w.begin_object();
    w.key("azimuth");
    w.number(a.azimuth());
    w.key("dip");
    w.number(a.dip());
    w.key("rake");
    w.number(a.rake());
    w.key("major");
    w.number(a.major());
    w.key("semi");
    w.number(a.semi());
    w.key("minor");
    w.number(a.minor());
    w.end_object();
}

namespace {
// Writes members without the surrounding braces, so that serialize_variogram_repr can append the
// units to the same object. The anisotropy key is written even when there is none, with null as
// its value.
void variogram_members(const Variogram& v, Writer& w) {
    w.key("nugget");
    w.number(v.nugget());
    w.key("structures");
    w.begin_array();
    for (const Structure& s : v.structures()) serialize_structure(s, w);
    w.end_array();
    w.key("anisotropy");
    if (v.anisotropy())
        serialize_angles(*v.anisotropy(), w);
    else
        w.null();
}
}  // namespace

void serialize_variogram(const Variogram& v, Writer& w) {
    w.begin_object();
    variogram_members(v, w);
    w.end_object();
}

void serialize_variogram_repr(const Variogram& v, const std::optional<std::string>& length_unit,
                              const std::optional<std::string>& unit, Writer& w) {
    w.begin_object();
    variogram_members(v, w);
    // An absent unit leaves its key out altogether, unlike anisotropy, which is written as null.
    if (length_unit) {
        w.key("length_unit");
        w.string(*length_unit);
    }
    if (unit) {
        w.key("unit");
        w.string(*unit);
    }
    w.end_object();
}

std::string variogram_to_json(const Variogram& v) {
    std::string out;
    Writer w(out);
    serialize_variogram(v, w);
    return out;
}

// The variant name selects the kind, and its content must fit that kind: nothing for the plain
// kinds, a one-field record for Matern and Power. `mode` decides how strictly the content is read:
// {"Spherical":{}} is refused in Direct mode but accepted in Buffered mode.
Model deserialize_model(const Value& v, Mode mode) {
    json::Variant variant = json::read_variant(v, kPersistModelNames);
    auto kind = static_cast<ModelKind>(variant.index);
    if (kind != ModelKind::Matern && kind != ModelKind::Power) {
        json::expect_unit_content(variant, mode);
        return Model::of(kind);
    }
    // Content is null when the model was given as a bare string, so "Matern" alone is refused
    // because its order would be unknown.
    if (variant.content == nullptr) throw json::invalid_type_text("unit variant", "struct variant");
    const bool matern = kind == ModelKind::Matern;
    double parameter = 0.0;
    Field fields[] = {
        {matern ? "order" : "exponent", [&](const Value& x) { parameter = json::read_number(x); }}};
    // The last member says whether an array may stand in for the object. {"Matern":[1.5]}
    // therefore reads as order 1.5 in Buffered mode and is a type error in Direct mode.
    RecordShape shape{"struct variant",
                      matern ? "struct variant Model::Matern" : "struct variant Model::Power",
                      mode == Mode::Buffered};
    json::read_record(*variant.content, shape, fields, mode);
    // The parameter's range is not checked here. An order of 0.2 passes this point and is refused
    // later by the checks of the enclosing variogram or coregionalization.
    return Model{kind, parameter};
}

Structure deserialize_structure(const Value& v, Mode mode) {
    Structure s;
    // The order of this table is also the element order of the array form:
    // [{"Spherical":null},2,10] gives sill 2 and range 10. Reordering the entries would change the
    // meaning of such arrays.
    Field fields[] = {{"model", [&](const Value& x) { s.model = deserialize_model(x, mode); }},
                      {"sill", [&](const Value& x) { s.sill = json::read_number(x); }},
                      {"range", [&](const Value& x) { s.range = json::read_number(x); }}};
    json::read_record(v, {"struct Structure", "struct Structure"}, fields, mode);
    return s;
}

Anisotropy deserialize_angles(const Value& v, Mode mode) {
    double n[6] = {0, 0, 0, 0, 0, 0};
    // Makes one handler per slot of `n`. The index is captured by value because the parameter `i`
    // is gone by the time read_record calls the handler, while `n` outlives that call.
    auto num = [&](int i) { return [&n, i](const Value& x) { n[i] = json::read_number(x); }; };
    // "pitch" is a second name for "rake" and fills the same slot, so giving both is reported as a
    // duplicate field. The slot numbers follow the argument order of Anisotropy::make.
    Field fields[] = {{"azimuth", num(0)}, {"dip", num(1)},  {"rake", num(2), false, "pitch"},
                      {"major", num(3)},   {"semi", num(4)}, {"minor", num(5)}};
    json::read_record(v, {"struct Angles", "struct Angles"}, fields, mode);
    try {
        return Anisotropy::make(n[0], n[1], n[2], n[3], n[4], n[5]);
    } catch (const VariogramError& e) {
        // Only the refusal's own text is passed on, so this error names no field, whereas a
        // missing or mistyped number is reported with its path.
        throw JsonError::read(e.display());
    }
}

std::optional<Anisotropy> deserialize_optional_anisotropy(const Value& v, Mode mode) {
    if (v.is_null()) return std::nullopt;
    return deserialize_angles(v, mode);
}

Variogram deserialize_variogram(const Value& v, Mode mode) {
    double nugget = 0.0;
    std::vector<Structure> structures;
    std::optional<Anisotropy> anisotropy;
    // Handlers run in table order, not text order: if both nugget and structures are bad, the
    // nugget is reported even when it comes last in the text. The final `true` makes anisotropy
    // optional, and a missing one leaves the variable empty, the same result as null.
    Field fields[] = {
        {"nugget", [&](const Value& x) { nugget = json::read_number(x); }},
        {"structures",
         [&](const Value& x) {
             // Reserves only for an array; read_list deals with a value of another type. The count
             // comes from the input, so it goes through list_reserve together with the element
             // size.
             if (x.is_array()) structures.reserve(json::list_reserve(x.items().size(), sizeof(Structure)));
             json::read_list(x,
                             [&](const Value& s) { structures.push_back(deserialize_structure(s, mode)); });
         }},
        {"anisotropy", [&](const Value& x) { anisotropy = deserialize_optional_anisotropy(x, mode); }, true}};
    json::read_record(v, {"struct Variogram", "struct Variogram"}, fields, mode);
    try {
        // The checks run once the whole record has been read, so a type error or a missing field
        // is reported before a bad parameter value.
        return Variogram::checked(nugget, std::move(structures), std::move(anisotropy));
    } catch (const VariogramError& e) {
        throw JsonError::read(e.display());
    }
}

VariogramRepr read_variogram_json_fields(const Value& object) {
    // Needed because deserialize_variogram would also accept an array, which has no place for the
    // units.
    if (!object.is_object()) throw json::invalid_type(object, "struct VariogramRepr");
    // The same object is read twice: first for the variogram members, then for the units, each
    // pass ignoring keys it does not know. An error in the variogram is thus reported before one
    // in a unit.
    VariogramRepr repr{deserialize_variogram(object, Mode::Buffered), std::nullopt, std::nullopt};
    Field units[] = {
        {"length_unit", [&](const Value& x) { repr.length_unit = json::read_optional_string(x); }, true},
        {"unit", [&](const Value& x) { repr.unit = json::read_optional_string(x); }, true}};
    json::read_record(object, {"struct VariogramRepr", "struct VariogramRepr", false}, units, Mode::Buffered);
    return repr;
}

std::optional<VariogramRepr> deserialize_optional_variogram(const Value& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) throw json::invalid_type(v, "struct VariogramRepr");
    return read_variogram_json_fields(v);
}

// Both members are required, and the array form is turned off. The structure indices are only read
// as unsigned integers; nothing here compares them with the number of structures in a variogram.
FactorialSelection read_factorial_selection_fields(const Value& object) {
    FactorialSelection sel;
    Field fields[] = {
        {"nugget", [&](const Value& x) { sel.nugget = json::read_bool(x); }},
        {"structures", [&](const Value& x) {
             if (x.is_array())
                 sel.structures.reserve(json::list_reserve(x.items().size(), sizeof(std::uint64_t)));
             json::read_list(
                 x, [&](const Value& i) { sel.structures.push_back(json::read_unsigned(i, "usize")); });
         }}};
    json::read_record(object, {"struct Factorial", "struct Factorial", false}, fields);
    return sel;
}

namespace {
// Accepts exactly two elements. An empty array is reported as a wrong type like a non-array, one
// element as too short, and three or more as too long. `name` affects only the error text.
std::pair<Variogram, Value> factor_variant(const Value& content, const char* name) {
    if (!content.is_array() || content.items().empty()) throw json::invalid_type(content, "tuple variant");
    if (content.items().size() == 1)
        throw json::invalid_length(1, std::string("tuple variant Factor::") + name + " with 2 elements");
    if (content.items().size() > 2)
        throw json::invalid_length(content.items().size(), "fewer elements in array");
    return {deserialize_variogram(content.items()[0]), content.items()[1]};
}
}  // namespace

std::pair<Variogram, Value> deserialize_factor_sgs_variant(const Value& content) {
    return factor_variant(content, "Sgs");
}
std::pair<Variogram, Value> deserialize_factor_bands_variant(const Value& content) {
    return factor_variant(content, "Bands");
}

namespace {
// Writes one inner array per row, the nesting that read_row_matrix takes back: rows {1, 0.5} and
// {0.5, 2} become [[1.0,0.5],[0.5,2.0]].
void write_rows(const Rows& rows, Writer& w) {
    w.begin_array();
    for (const auto& r : rows) {
        w.begin_array();
        for (double v : r) w.number(v);
        w.end_array();
    }
    w.end_array();
}

// Runs `f` and turns a VariogramError into a read error with the same text, handing back whatever
// `f` returns. It lets one expression both read and validate.
template <class F>
auto read_checked(F&& f) {
    try {
        return f();
    } catch (const VariogramError& e) {
        throw JsonError::read(e.display());
    }
}
}  // namespace

// Holds a matrix of sills where a plain structure has a single number. The member order equals the
// field order in deserialize_coreg_structure.
void serialize_coreg_structure(const CoregStructure& s, Writer& w) {
    w.begin_object();
    w.key("model");
    serialize_model(s.model, w);
    w.key("range");
    w.number(s.range);
    w.key("sills");
    write_rows(s.sills, w);
    w.end_object();
}

void serialize_coregionalization(const Coregionalization& c, Writer& w) {
    w.begin_object();
    w.key("nvar");
    // Written as an integer, without a decimal point, because the reader takes it back with
    // read_unsigned.
    w.unsigned_integer(c.nvar());
    w.key("nugget");
    write_rows(c.nugget(), w);
    w.key("structures");
    w.begin_array();
    for (const CoregStructure& s : c.structures()) serialize_coreg_structure(s, w);
    w.end_array();
    w.key("anisotropy");
    if (c.anisotropy())
        serialize_angles(*c.anisotropy(), w);
    else
        w.null();
    w.end_object();
}

void serialize_transiogram(const Transiogram& t, Writer& w) {
    w.begin_object();
    w.key("proportions");
    w.begin_array();
    for (double p : t.proportions()) w.number(p);
    w.end_array();
    w.key("range");
    w.number(t.range());
    w.end_object();
}

// Reads the parts without relating them: neither the dimensions of `sills` nor the model's shape
// parameter is checked at this stage.
CoregStructure deserialize_coreg_structure(const Value& v, Mode mode) {
    CoregStructure s;
    Field fields[] = {{"model", [&](const Value& x) { s.model = deserialize_model(x, mode); }},
                      {"range", [&](const Value& x) { s.range = json::read_number(x); }},
                      {"sills", [&](const Value& x) { s.sills = json::read_row_matrix(x); }}};
    json::read_record(v, {"struct CoregStructure", "struct CoregStructure"}, fields, mode);
    return s;
}

CoregUnchecked deserialize_coreg_unchecked(const Value& v, Mode mode) {
    CoregUnchecked u;
    // Only anisotropy may be missing. `nvar` is stored as given and is not compared here with the
    // size of the matrices.
    Field fields[] = {
        {"nvar", [&](const Value& x) { u.nvar = json::read_unsigned(x, "usize"); }},
        {"nugget", [&](const Value& x) { u.nugget = json::read_row_matrix(x); }},
        {"structures",
         [&](const Value& x) {
             if (x.is_array())
                 u.structures.reserve(json::list_reserve(x.items().size(), sizeof(CoregStructure)));
             json::read_list(
                 x, [&](const Value& s) { u.structures.push_back(deserialize_coreg_structure(s, mode)); });
         }},
        {"anisotropy", [&](const Value& x) { u.anisotropy = deserialize_optional_anisotropy(x, mode); },
         true}};
    json::read_record(v, {"struct Unchecked", "struct Unchecked"}, fields, mode);
    return u;
}

// Works in three stages: read the raw record, let from_unchecked validate it, then check each
// structure's shape parameter. The object already exists during the last stage but is returned
// only if every structure passes.
Coregionalization deserialize_coregionalization(const Value& v, Mode mode) {
    Coregionalization c =
        read_checked([&] { return Coregionalization::from_unchecked(deserialize_coreg_unchecked(v, mode)); });
    // The shape parameters are checked after the record's own checks, which are reported first.
    for (const CoregStructure& s : c.structures())
        read_checked([&] {
            check_model_parameters(s.model);
            return 0;
        });
    return c;
}

Transiogram deserialize_transiogram(const Value& v, Mode mode) {
    std::vector<double> proportions;
    double range = 0.0;
    Field fields[] = {{"proportions", [&](const Value& x) { proportions = json::read_number_list(x); }},
                      {"range", [&](const Value& x) { range = json::read_number(x); }}};
    // Only ever read as a whole saved object: no array form.
    json::read_record(v, {"struct Unchecked", "struct Unchecked", false}, fields, mode);
    // Validation waits until both fields are present; the proportions are moved because they are
    // not used again.
    return read_checked([&] { return Transiogram::from_unchecked(std::move(proportions), range); });
}

}  // namespace orvanta::variogram
