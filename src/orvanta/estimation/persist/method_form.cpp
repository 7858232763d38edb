/*
 * Converts estimation methods and the parameters of the estimator classes between C++ values, JSON
 * and the engine's own method type. A method is written as its bare name or as an object with one
 * key that holds its data, and the reader picks the members of Method to fill from that name. Name
 * tables link tags to text by position, so the tables and the enums must keep the same order. The
 * estimator and dual forms build on this by adding variogram, searches, drift columns and units.
 */
#include "orvanta/estimation/persist/method_form.hpp"

#include "orvanta/variogram/persist.hpp"

namespace orvanta::estimation::persist {

using json::Field;
using json::Mode;
using json::RecordShape;
using json::Value;
using json::Writer;

namespace {
// Must follow the order of Kind::Tag, because deserialize_kind casts the index found here straight
// to a tag.
constexpr std::string_view kKindNames[] = {"Ordinary", "Simple", "Indicator"};
// Must follow the order of Method::Tag. The table is used both ways: the writer indexes it by tag
// and the reader casts the found index to a tag, so a new method needs its name at the matching
// position.
constexpr std::string_view kMethodNames[] = {"Kriging",  "Universal",      "ExternalDrift",   "Factorial",
                                             "Block",    "Bayesian",       "InverseDistance", "Nearest",
                                             "MovingAverage", "MovingMedian", "LocalLeastSquares"};
constexpr RecordShape kStructVariant{"struct variant", "struct variant", false};

void method_form_write_numbers(Writer& w, const std::vector<double>& v) {
    w.begin_array();
    for (double d : v) w.number(d);
    w.end_array();
}

// The data object of a struct variant: an object only, read as a record.
void read_struct_variant(const json::Variant& variant, std::span<Field> fields, Mode mode) {
    // A bare name has no content, so input such as "Factorial" stops here with "invalid type: unit
    // variant, expected struct variant".
    const Value& content = expect_content(variant, "struct variant");
    // Refuses the positional form: {"Factorial":[true,[0]]} fails although its elements are in the
    // right order.
    if (!content.is_object()) throw json::invalid_type(content, "struct variant");
    json::read_record(sorted_members(content), kStructVariant, fields, mode);
}

std::uint64_t read_usize(const Value& v) { return json::read_unsigned(v, "usize"); }
}  // namespace

// Copies just the members that belong to the tag; whatever the others hold is ignored. The result
// owns its own values and keeps no link to the persisted method.
estimation::Method to_engine_method(const Method& m) {
    namespace em = estimation::methods;
    switch (m.tag) {
        case Method::Tag::Kriging: {
            estimation::Kind k;
            // Goes from one enum to the other by number, so the persisted Kind::Tag and the
            // engine's must list the kinds in the same order.
            k.tag = static_cast<estimation::Kind::Tag>(static_cast<int>(m.kind.tag));
            // Passed on for an ordinary kind too, where the reader leaves it at 0.
            k.parameter = m.kind.value;
            return em::Kriging{k};
        }
        case Method::Tag::Universal:
            return em::Universal{m.degree};
        case Method::Tag::ExternalDrift:
            return em::ExternalDrift{m.degree, m.drift};
        case Method::Tag::Factorial:
            return em::Factorial{m.nugget, m.structures};
        case Method::Tag::Block:
            return em::Block{{m.size[0], m.size[1], m.size[2]}, estimation::Discretization{m.disc.nx, m.disc.ny, m.disc.nz}};
        case Method::Tag::Bayesian:
            return em::Bayesian{m.degree, m.mean, m.var};
        case Method::Tag::InverseDistance:
            return em::InverseDistance{m.power};
        case Method::Tag::Nearest:
            return em::Nearest{};
        case Method::Tag::MovingAverage:
            return em::MovingAverage{};
        case Method::Tag::MovingMedian:
            return em::MovingMedian{};
        case Method::Tag::LocalLeastSquares:
            return em::LocalLeastSquares{m.degree};
    }
    // The switch has a case for each of the eleven tags, so this line is reached just by a tag
    // value outside the enum; it also gives the function a return on that path.
    return em::Nearest{};
}

// An ordinary kind has no parameter and becomes a bare string. The other two nest twice: simple
// kriging with mean 2.5 gives {"Simple":{"mean":2.5}}.
void serialize_kind(const Kind& k, Writer& w) {
    if (k.tag == Kind::Tag::Ordinary) {
        w.string("Ordinary");
        return;
    }
    // Ordinary has already returned, so a false value here means Indicator, and one flag can
    // choose both the variant name and the member name.
    const bool simple = k.tag == Kind::Tag::Simple;
    w.begin_object();
    w.key(simple ? "Simple" : "Indicator");
    w.begin_object();
    w.key(simple ? "mean" : "threshold");
    w.number(k.value);
    w.end_object();
    w.end_object();
}

void serialize_method(const Method& m, Writer& w) {
    const std::string_view name = kMethodNames[static_cast<int>(m.tag)];
    // The three methods without data leave here, before an object is opened; below this point a
    // key has been written and exactly one value must follow it.
    switch (m.tag) {
        case Method::Tag::Nearest:
        case Method::Tag::MovingAverage:
        case Method::Tag::MovingMedian:
            w.string(name);
            return;
        default:
            break;
    }
    w.begin_object();
    w.key(name);
    // Each case writes one complete value after the key: a number, a nested kind or an object. A
    // method added to the enum without a case here would leave its key with no value.
    switch (m.tag) {
        case Method::Tag::Kriging:
            serialize_kind(m.kind, w);
            break;
        case Method::Tag::Universal:
        case Method::Tag::LocalLeastSquares:
            // The degree stands directly under the name, as in {"Universal":2}, while the external
            // drift and Bayesian forms keep it as a member of their data object.
            w.unsigned_integer(m.degree);
            break;
        case Method::Tag::InverseDistance:
            w.number(m.power);
            break;
        case Method::Tag::ExternalDrift:
            w.begin_object();
            w.key("degree");
            w.unsigned_integer(m.degree);
            w.key("drift");
            w.begin_array();
            for (const std::string& d : m.drift) w.string(d);
            w.end_array();
            w.end_object();
            break;
        case Method::Tag::Factorial:
            w.begin_object();
            w.key("nugget");
            w.boolean(m.nugget);
            w.key("structures");
            w.begin_array();
            for (std::uint64_t s : m.structures) w.unsigned_integer(s);
            w.end_array();
            w.end_object();
            break;
        case Method::Tag::Block:
            w.begin_object();
            w.key("size");
            w.begin_array();
            // Three numbers in a plain array; the reader insists on exactly that many.
            for (double d : m.size) w.number(d);
            w.end_array();
            w.key("disc");
            serialize_discretization(m.disc, w);
            w.end_object();
            break;
        case Method::Tag::Bayesian:
            w.begin_object();
            w.key("degree");
            w.unsigned_integer(m.degree);
            w.key("mean");
            method_form_write_numbers(w, m.mean);
            w.key("var");
            method_form_write_numbers(w, m.var);
            w.end_object();
            break;
        default:
            break;
    }
    w.end_object();
}

// Accepts what serialize_kind writes, and for the ordinary kind also {"Ordinary":null}.
Kind deserialize_kind(const Value& v, Mode mode) {
    json::Variant variant = json::read_variant(v, kKindNames);
    Kind k;
    k.tag = static_cast<Kind::Tag>(variant.index);
    if (k.tag == Kind::Tag::Ordinary) {
        expect_unit(variant, mode);
        return k;
    }
    // The name of the single member depends on the kind just read, so {"Simple":{"threshold":1.0}}
    // fails for want of a mean.
    Field fields[] = {{k.tag == Kind::Tag::Simple ? "mean" : "threshold",
                       [&](const Value& x) { k.value = json::read_number(x); }}};
    read_struct_variant(variant, fields, mode);
    return k;
}

// Starts from a default Method and fills only the members of the variant found. The rest keep
// their defaults, so two methods read from equal text compare equal.
Method deserialize_method(const Value& v, Mode mode) {
    json::Variant variant = json::read_variant(v, kMethodNames);
    Method m;
    m.tag = static_cast<Method::Tag>(variant.index);
    switch (m.tag) {
        case Method::Tag::Kriging:
            // The content is itself a variant, read one level down:
            // {"Kriging":{"Indicator":{"threshold":1.0}}} gives tag Kriging, kind Indicator and
            // value 1.
            m.kind = deserialize_kind(expect_content(variant, "newtype variant"), mode);
            break;
        case Method::Tag::Universal:
        case Method::Tag::LocalLeastSquares:
            m.degree = read_usize(expect_content(variant, "newtype variant"));
            break;
        case Method::Tag::InverseDistance:
            m.power = json::read_number(expect_content(variant, "newtype variant"));
            break;
        case Method::Tag::Nearest:
        case Method::Tag::MovingAverage:
        case Method::Tag::MovingMedian:
            // Takes "Nearest" and {"Nearest":null}, but refuses {"Nearest":1}.
            expect_unit(variant, mode);
            break;
        case Method::Tag::ExternalDrift: {
            Field fields[] = {{"degree", [&](const Value& x) { m.degree = read_usize(x); }},
                              {"drift", [&](const Value& x) {
                                   // The lambda appends, relying on m.drift being empty in the
                                   // fresh Method. The order of the names is kept.
                                   json::read_list(x, [&](const Value& d) { m.drift.push_back(json::read_string(d)); });
                               }}};
            read_struct_variant(variant, fields, mode);
            break;
        }
        case Method::Tag::Factorial: {
            Field fields[] = {{"nugget", [&](const Value& x) { m.nugget = json::read_bool(x); }},
                              {"structures", [&](const Value& x) {
                                   // Structure numbers are read like degrees, so a negative or
                                   // fractional entry is refused.
                                   json::read_list(x, [&](const Value& d) { m.structures.push_back(read_usize(d)); });
                               }}};
            read_struct_variant(variant, fields, mode);
            break;
        }
        case Method::Tag::Block: {
            Field fields[] = {{"size",
                               [&](const Value& x) {
                                   if (!x.is_array()) throw json::invalid_type(x, "a tuple of size 3");
                                   // The length is checked before the loop, which then indexes 0
                                   // to 2 without further tests. A size of [10.0,10.0] gives
                                   // "invalid length 2, expected a tuple of size 3 in field
                                   // `size`".
                                   if (x.items().size() != 3) throw json::invalid_length(x.items().size(), "a tuple of size 3");
                                   for (int i = 0; i < 3; ++i) m.size[i] = json::read_number(x.items()[i]);
                               }},
                              {"disc", [&](const Value& x) { m.disc = deserialize_discretization(x, mode); }}};
            read_struct_variant(variant, fields, mode);
            break;
        }
        case Method::Tag::Bayesian: {
            Field fields[] = {{"degree", [&](const Value& x) { m.degree = read_usize(x); }},
                              {"mean", [&](const Value& x) { m.mean = json::read_number_list(x); }},
                              {"var", [&](const Value& x) { m.var = json::read_number_list(x); }}};
            // Mean and var are both required, but their lengths are not compared with each other
            // or with the degree at this point.
            read_struct_variant(variant, fields, mode);
            break;
        }
    }
    return m;
}

// Appends to an object the caller has opened. With domains unset five members are written,
// otherwise six, and the domains then stand fourth, the same place as in the reader's table.
void serialize_estimator_fields(const EstimatorParams& p, Writer& w) {
    w.key("method");
    serialize_method(p.method, w);
    w.key("variogram");
    // A missing variogram is written as null, not left out, so the key is present for methods that
    // use none.
    if (p.variogram)
        variogram::serialize_variogram(*p.variogram, w);
    else
        w.null();
    w.key("search");
    w.begin_array();
    for (const SearchRepr& r : p.search) serialize_search_repr(r, w);
    w.end_array();
    if (p.domains) {
        w.key("domains");
        w.begin_array();
        for (const Value& d : *p.domains) w.value(d);
        w.end_array();
    }
    w.key("drift_data");
    w.begin_array();
    // One inner array for each drift column, in the order of the vector; no columns at all gives
    // [].
    for (const auto& column : p.drift_data) method_form_write_numbers(w, column);
    w.end_array();
    w.key("units");
    w.begin_array();
    // Writes three elements whatever is set, with null for an unset one: a unit on the first alone
    // gives ["g/t",null,null].
    for (const auto& u : p.units) {
        if (u)
            w.string(*u);
        else
            w.null();
    }
    w.end_array();
}

void serialize_dual_fields(const DualParams& p, Writer& w) {
    w.key("variogram");
    variogram::serialize_variogram(p.variogram, w);
    w.key("degree");
    w.unsigned_integer(p.degree);
    if (p.unit) {
        w.key("unit");
        w.string(*p.unit);
    }
}

// The table order doubles as the element order of the array form: method, variogram, search,
// domains, drift_data, units.
EstimatorParams deserialize_estimator(const Value& v, Mode mode) {
    EstimatorParams p;
    // The variogram may be absent from the object form only: it is always written, null included.
    const bool array = v.is_array();
    // The array form may stop after the search, as in ["Nearest",null,[]], because the entries
    // that follow are optional. Marking the variogram optional for arrays as well would change the
    // rule for where an array may end.
    Field fields[] = {
        {"method", [&](const Value& x) { p.method = deserialize_method(x, mode); }},
        {"variogram",
         [&](const Value& x) {
             if (x.is_null())
                 p.variogram.reset();
             else
                 p.variogram = variogram::deserialize_variogram(x, mode);
         },
         !array},
        {"search",
         [&](const Value& x) {
             // Uses the reader that keeps the length unit and labelled soft pairs, and takes each
             // search as an object.
             json::read_list(x, [&](const Value& s) { p.search.push_back(read_search_json_fields(s)); });
         }},
        {"domains",
         [&](const Value& x) {
             // Null and a key left out both mean no domains, while [] gives a set but empty list.
             if (x.is_null()) {
                 p.domains.reset();
                 return;
             }
             std::vector<Value> labels;
             json::read_list(x, [&](const Value& d) { labels.push_back(d); });
             p.domains = std::move(labels);
         },
         true},
        {"drift_data", [&](const Value& x) { p.drift_data = json::read_row_matrix(x); }, true},
        {"units",
         [&](const Value& x) {
             // Leaving units out is allowed and keeps all three unset, but an explicit null is not
             // an array and is refused.
             if (!x.is_array()) throw json::invalid_type(x, "a tuple of size 3");
             const std::size_t n = x.items().size();
             if (n < 3) throw json::invalid_length(n, "a tuple of size 3");
             // Too many elements get a message of their own, as with other sequences that run on
             // too long; too few are reported against the size of 3.
             if (n > 3) throw json::invalid_length(n, "fewer elements in array");
             for (int i = 0; i < 3; ++i) p.units[i] = json::read_optional_string(x.items()[i]);
         },
         true}};
    json::read_record(sorted_members(v), {"struct Estimator", "struct Estimator"}, fields, mode);
    return p;
}

// The variogram is mandatory here and null is refused, unlike in the estimator form. The unit may
// be absent, so both [variogram, 2] and an object without the key are accepted.
DualParams deserialize_dual(const Value& v, Mode mode) {
    DualParams p;
    Field fields[] = {{"variogram", [&](const Value& x) { p.variogram = variogram::deserialize_variogram(x, mode); }},
                      {"degree", [&](const Value& x) { p.degree = read_usize(x); }},
                      {"unit", [&](const Value& x) { p.unit = json::read_optional_string(x); }, true}};
    json::read_record(sorted_members(v), {"struct Dual", "struct Dual"}, fields, mode);
    return p;
}

}  // namespace orvanta::estimation::persist
