/*
 * Converts the parameters and summaries of the indicator, multigaussian and categorical estimators
 * to JSON and back. A writer emits its members in a fixed order, and the matching reader binds the
 * same names, in the same order, to lambdas that fill a local result while json::read_record walks
 * the input. A name or position changed in one half must therefore change in the other. Absent
 * values take two forms: tails and the upper tail are written as null, while unit, scheme and
 * domains leave their key out. Input of the wrong shape ends the read with an exception, so no
 * half-filled result is returned.
 */
#include "orvanta/estimation/persist/indicator_form.hpp"

#include "orvanta/variogram/persist.hpp"

namespace orvanta::estimation::persist {

using json::Field;
using json::Mode;
using json::RecordShape;
using json::Value;
using json::Writer;

namespace {

// The position in this table is the index read_variant hands back, and read_interpolation takes 0
// as Global and anything else as Linear, so a reordering would swap the two on reading.
constexpr std::string_view kInterpolationNames[] = {"Global", "Linear"};
// Index 0 must stay Power for the same reason: read_upper_tail tests the index, not the name.
constexpr std::string_view kUpperTailNames[] = {"Power", "Hyperbolic"};

void write_numbers(Writer& w, const std::vector<double>& v) {
    w.begin_array();
    for (double d : v) w.number(d);
    w.end_array();
}

// Writes neither key nor null when there is no unit. The readers below mark the unit as optional,
// so an object without the key reads back as nullopt.
void write_optional_unit(Writer& w, const std::optional<std::string>& unit) {
    if (!unit) return;
    w.key("unit");
    w.string(*unit);
}

void write_variograms(Writer& w, const std::vector<Variogram>& variograms) {
    w.begin_array();
    for (const Variogram& v : variograms) variogram::serialize_variogram(v, w);
    w.end_array();
}

// Appends in input order, so element k of the array becomes variogram k of the vector. Mode goes
// on to the variogram reader.
std::vector<Variogram> read_variograms(const Value& v, Mode mode) {
    std::vector<Variogram> out;
    json::read_list(v, [&](const Value& x) { out.push_back(variogram::deserialize_variogram(x, mode)); });
    return out;
}

// The caller has already written the key, so an absent pair must still produce a value; null fills
// that place. A present pair becomes a two-element array, first then second, for example
// [0.0,10.0].
void write_tails(Writer& w, const std::optional<std::pair<double, double>>& tails) {
    if (!tails) {
        w.null();
        return;
    }
    w.begin_array();
    w.number(tails->first);
    w.number(tails->second);
    w.end_array();
}

std::optional<std::pair<double, double>> read_tails(const Value& v) {
    // Null has to be caught before read_number_pair, which reads the two numbers of a present
    // pair.
    if (v.is_null()) return std::nullopt;
    const std::array<double, 2> p = json::read_number_pair(v);
    return std::pair{p[0], p[1]};
}

void write_searches(Writer& w, const std::vector<Search>& searches) {
    w.begin_array();
    for (const Search& s : searches) serialize_search(s, w);
    w.end_array();
}

// Goes through deserialize_search, which takes a search as an object or in its array form. The
// categorical reader below handles its searches differently and demands objects.
std::vector<Search> read_searches(const Value& v, Mode mode) {
    std::vector<Search> out;
    json::read_list(v, [&](const Value& x) { out.push_back(deserialize_search(x, mode)); });
    return out;
}

void write_interpolation(Writer& w, Interpolation i) { w.string(i == Interpolation::Global ? "Global" : "Linear"); }

Interpolation read_interpolation(const Value& v, Mode mode) {
    json::Variant variant = json::read_variant(v, kInterpolationNames);
    // Both names carry no data, so expect_unit turns down content attached to the name before the
    // index is looked at.
    expect_unit(variant, mode);
    return variant.index == 0 ? Interpolation::Global : Interpolation::Linear;
}

// A present tail is an object with a single key that names the kind and holds the exponent: kind
// Power with exponent 2 gives {"Power":2.0}. An absent one is null, since the key before it is
// already written.
void write_upper_tail(Writer& w, const std::optional<UpperTail>& t) {
    if (!t) {
        w.null();
        return;
    }
    w.begin_object();
    w.key(t->kind == UpperTail::Kind::Power ? "Power" : "Hyperbolic");
    w.number(t->exponent);
    w.end_object();
}

std::optional<UpperTail> read_upper_tail(const Value& v) {
    if (v.is_null()) return std::nullopt;
    json::Variant variant = json::read_variant(v, kUpperTailNames);
    UpperTail t;
    t.kind = variant.index == 0 ? UpperTail::Kind::Power : UpperTail::Kind::Hyperbolic;
    // The exponent is the content of the variant, so a bare "Power" with no number is refused by
    // expect_content instead of leaving the exponent at a default.
    t.exponent = json::read_number(expect_content(variant, "newtype variant"));
    return t;
}

std::optional<std::string> read_unit(const Value& v) { return json::read_optional_string(v); }

}  // namespace

// Opens and closes its own object, unlike the writers whose names end in _fields, so the caller
// writes just the key in front of it, as serialize_indicator_kriging_fields does.
void serialize_multiple_indicator(const MultipleIndicator& m, Writer& w) {
    w.begin_object();
    w.key("thresholds");
    write_numbers(w, m.thresholds);
    w.key("variograms");
    write_variograms(w, m.variograms);
    w.key("simple");
    w.boolean(m.simple);
    w.key("tails");
    write_tails(w, m.tails);
    w.key("interpolation");
    write_interpolation(w, m.interpolation);
    w.key("upper_tail");
    write_upper_tail(w, m.upper_tail);
    w.end_object();
}

// The order of the entries is also the order of the elements in the array form. The trailing true
// on tails and upper_tail lets the object form leave them out, in which case they stay nullopt;
// the other four must be given.
MultipleIndicator deserialize_multiple_indicator(const Value& v, Mode mode) {
    MultipleIndicator m;
    Field fields[] = {{"thresholds", [&](const Value& x) { m.thresholds = json::read_number_list(x); }},
                      {"variograms", [&](const Value& x) { m.variograms = read_variograms(x, mode); }},
                      {"simple", [&](const Value& x) { m.simple = json::read_bool(x); }},
                      {"tails", [&](const Value& x) { m.tails = read_tails(x); }, true},
                      {"interpolation", [&](const Value& x) { m.interpolation = read_interpolation(x, mode); }},
                      {"upper_tail", [&](const Value& x) { m.upper_tail = read_upper_tail(x); }, true}};
    // In the array form every element is required, null ones included.
    if (v.is_array() && v.items().size() < 6)
        throw json::invalid_length(v.items().size(), "struct MultipleIndicator with 6 elements");
    // The length has been checked by now. Without that check an array could stop before
    // upper_tail, because that entry is marked optional and read_record accepts an array that ends
    // before its optional entries.
    json::read_record(sorted_members(v), {"struct MultipleIndicator", "struct MultipleIndicator"}, fields, mode);
    return m;
}

// Appends model, search and, if set, unit to the object the caller has open. It adds no braces of
// its own, so the caller can put further members around these.
void serialize_indicator_kriging_fields(const IndicatorKrigingParams& p, Writer& w) {
    w.key("model");
    serialize_multiple_indicator(p.model, w);
    w.key("search");
    write_searches(w, p.search);
    write_optional_unit(w, p.unit);
}

IndicatorKrigingParams deserialize_indicator_kriging(const Value& v, Mode mode) {
    IndicatorKrigingParams p;
    Field fields[] = {{"model", [&](const Value& x) { p.model = deserialize_multiple_indicator(x, mode); }},
                      {"search", [&](const Value& x) { p.search = read_searches(x, mode); }},
                      {"unit", [&](const Value& x) { p.unit = read_unit(x); }, true}};
    // The lambdas hold references to the local p, so p must outlive this call; it is returned once
    // the fields are filled.
    json::read_record(sorted_members(v), {"struct MultipleIndicatorKriging", "struct MultipleIndicatorKriging", false},
                      fields, mode);
    return p;
}

// The model has no writer of its own here, so its object is opened and closed in place; the
// closing end_object has to come before the search key, or the search would land inside the model.
void serialize_multigaussian_kriging_fields(const MultigaussianKrigingParams& p, Writer& w) {
    w.key("model");
    w.begin_object();
    w.key("variogram");
    variogram::serialize_variogram(p.model.variogram, w);
    w.key("tails");
    write_tails(w, p.model.tails);
    w.end_object();
    w.key("search");
    write_searches(w, p.search);
    write_optional_unit(w, p.unit);
}

MultigaussianKrigingParams deserialize_multigaussian_kriging(const Value& v, Mode mode) {
    MultigaussianKrigingParams p;
    // Reads the nested model straight into p.model. It is a named lambda because it needs its own
    // table of fields and a length check.
    auto read_model = [&](const Value& x) {
        Field fields[] = {
            {"variogram", [&](const Value& y) { p.model.variogram = variogram::deserialize_variogram(y, mode); }},
            {"tails", [&](const Value& y) { p.model.tails = read_tails(y); }, true}};
        // Tails may be absent from an object, but an array must hold both elements: [variogram]
        // alone is refused with length 1, while [variogram, null] is accepted and leaves the tails
        // unset.
        if (x.is_array() && x.items().size() < 2)
            throw json::invalid_length(x.items().size(), "struct Multigaussian with 2 elements");
        json::read_record(sorted_members(x), {"struct Multigaussian", "struct Multigaussian"}, fields, mode);
    };
    Field fields[] = {{"model", read_model},
                      {"search", [&](const Value& x) { p.search = read_searches(x, mode); }},
                      {"unit", [&](const Value& x) { p.unit = read_unit(x); }, true}};
    json::read_record(sorted_members(v), {"struct MultigaussianKriging", "struct MultigaussianKriging", false}, fields,
                      mode);
    return p;
}

// Unlike the other two estimators, searches here are SearchRepr values, which can carry a length
// unit and soft pairs with labels next to the plain search.
void serialize_categorical_kriging_fields(const CategoricalKrigingParams& p, Writer& w) {
    w.key("model");
    w.begin_object();
    w.key("categories");
    w.unsigned_integer(p.model.categories);
    w.key("variograms");
    write_variograms(w, p.model.variograms);
    w.key("simple");
    w.boolean(p.model.simple);
    w.end_object();
    w.key("search");
    w.begin_array();
    for (const SearchRepr& r : p.search) serialize_search_repr(r, w);
    w.end_array();
    // The scheme writes its members without braces, so the object is opened and closed around it
    // here.
    if (p.scheme) {
        w.key("scheme");
        w.begin_object();
        p.scheme->write_members(w);
        w.end_object();
    }
    // Tests whether the list is set, not whether it has elements: an empty list is written as [],
    // an unset one leaves the key out, and read_domains keeps the two apart.
    if (p.domains) {
        w.key("domains");
        w.begin_array();
        for (const Value& d : *p.domains) w.value(d);
        w.end_array();
    }
}

CategoricalKrigingParams deserialize_categorical_kriging(const Value& v, Mode mode) {
    CategoricalKrigingParams p;
    auto read_model = [&](const Value& x) {
        // The count must be a non-negative integer in the JSON. Neither -1 nor 4.0 passes; the
        // word usize is what the error message names as expected.
        Field fields[] = {{"categories", [&](const Value& y) { p.model.categories = json::read_unsigned(y, "usize"); }},
                          {"variograms", [&](const Value& y) { p.model.variograms = read_variograms(y, mode); }},
                          {"simple", [&](const Value& y) { p.model.simple = json::read_bool(y); }}};
        json::read_record(sorted_members(x), {"struct CategoricalIndicator", "struct CategoricalIndicator"}, fields,
                          mode);
    };
    auto read_search = [&](const Value& x) {
        json::read_list(x, [&](const Value& s) {
            // The array form of a search is refused at this point, so an element such as
            // [1,16,100.0,null,false] fails here although deserialize_search would take it.
            if (!s.is_object()) throw json::invalid_type(s, "struct Search");
            p.search.push_back(read_search_json_fields(s));
        });
    };
    auto read_domains = [&](const Value& x) {
        // An explicit null means the same as a key left out: no domains.
        if (x.is_null()) {
            p.domains.reset();
            return;
        }
        std::vector<Value> labels;
        // Labels are kept as raw JSON values, so a number stays a number and a string a string
        // when they are written again.
        json::read_list(x, [&](const Value& d) { labels.push_back(d); });
        p.domains = std::move(labels);
    };
    Field fields[] = {{"model", read_model},
                      {"search", read_search},
                      {"scheme", [&](const Value& x) { p.scheme = core::Categories::read_optional(x); }, true},
                      {"domains", read_domains, true}};
    json::read_record(sorted_members(v),
                      {"struct CategoricalIndicatorKriging", "struct CategoricalIndicatorKriging", false}, fields, mode);
    return p;
}

// The three lists are written even when empty, as []; the unit alone can be left out.
void serialize_indicator_summary_fields(const IndicatorSummaryMeta& p, Writer& w) {
    w.key("thresholds");
    write_numbers(w, p.thresholds);
    w.key("cutoffs");
    write_numbers(w, p.cutoffs);
    w.key("quantiles");
    write_numbers(w, p.quantiles);
    write_optional_unit(w, p.unit);
}

IndicatorSummaryMeta deserialize_indicator_summary(const Value& v, Mode mode) {
    IndicatorSummaryMeta p;
    Field fields[] = {{"thresholds", [&](const Value& x) { p.thresholds = json::read_number_list(x); }},
                      {"cutoffs", [&](const Value& x) { p.cutoffs = json::read_number_list(x); }},
                      {"quantiles", [&](const Value& x) { p.quantiles = json::read_number_list(x); }},
                      {"unit", [&](const Value& x) { p.unit = read_unit(x); }, true}};
    // The categorical summary reader uses the same struct name, so an error message that mentions
    // it does not tell which of the two summaries was being read.
    json::read_record(sorted_members(v), {"struct SummaryMeta", "struct SummaryMeta", false}, fields, mode);
    return p;
}

// The scheme is wrapped in an object in the same way as in serialize_categorical_kriging_fields,
// and its key is left out when unset.
void serialize_categorical_summary_fields(const CategoricalSummaryMeta& p, Writer& w) {
    w.key("categories");
    w.unsigned_integer(p.categories);
    w.key("proportions");
    write_numbers(w, p.proportions);
    if (p.scheme) {
        w.key("scheme");
        w.begin_object();
        p.scheme->write_members(w);
        w.end_object();
    }
}

// Categories and proportions are read independently of each other; the length of the list is not
// compared with the count here.
CategoricalSummaryMeta deserialize_categorical_summary(const Value& v, Mode mode) {
    CategoricalSummaryMeta p;
    Field fields[] = {{"categories", [&](const Value& x) { p.categories = json::read_unsigned(x, "usize"); }},
                      {"proportions", [&](const Value& x) { p.proportions = json::read_number_list(x); }},
                      {"scheme", [&](const Value& x) { p.scheme = core::Categories::read_optional(x); }, true}};
    json::read_record(sorted_members(v), {"struct SummaryMeta", "struct SummaryMeta", false}, fields, mode);
    return p;
}

}  // namespace orvanta::estimation::persist
