/*
 * Clips values to an upper cap per domain, where the caps are given outright or chosen by a rule
 * from the data. The constructor stores that choice in CappingState; fit_capping turns it into one
 * cap per domain code and stores the result in `fitted`, which transform and the two getters need.
 * A domain code is an index into the lists of labels, caps and removed fractions, so those lists
 * must keep the same length and order. An uncapped domain is an absent entry in the state, null in
 * JSON, and infinity during the arithmetic. Methods that write the state borrow the object
 * exclusively, and those that read it share the borrow.
 */
#include "orvanta/py/eda/capping.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/eda/capping.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/json/writer.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/eda/shared.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/labels.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/persist/model_json.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::eda {

namespace {

namespace lib = ::orvanta::eda;

constexpr const char* kNotFitted = "Capping is not fitted; call fit first";
constexpr const char* kGiveOne = "give one of cap, quantile, metal_removed or cv";
// Used as a cap, infinity leaves a number as it is, so an uncapped domain needs no branch of its
// own when caps are applied.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads the three rule numbers first, counts the choices, and only then reads `cap`, which may be
// a dict or a single value. The indexes 0 to 3 follow the order of the names in the text of doc(),
// from which the signature is parsed once, on the first call.
PyObject* capping_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(CappingClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        CappingState s;
        if (a.optional(1)) s.quantile = to_f64(a[1], "quantile");
        if (a.optional(2)) s.metal_removed = to_f64(a[2], "metal_removed");
        if (a.optional(3)) s.cv = to_f64(a[3], "cv");
        // `cap` is counted by its presence alone, since it is read further down. Giving quantile
        // and cv together makes 2 and giving nothing makes 0; both are refused.
        const int given = (a.optional(0) ? 1 : 0) + (s.quantile ? 1 : 0) + (s.metal_removed ? 1 : 0) + (s.cv ? 1 : 0);
        if (given != 1) raise_invalid(kGiveOne);
        if (PyObject* cap = a.optional(0)) {
            if (PyDict_Check(cap)) {
                CappingState::PerDomain pairs;
                PyObject *key = nullptr, *value = nullptr;
                Py_ssize_t pos = 0;
                while (PyDict_Next(cap, &pos, &key, &value)) {
                    // PyDict_Next hands out borrowed references, so the key and value are held in
                    // Refs while they are being read.
                    Ref k = Ref::borrow(key), v = Ref::borrow(value);
                    const Label label = extract_present_label(k.get(), "cap");
                    // The same s.cap_unit goes into the reading of each pair: the state has room
                    // for one unit, and a fit converts the whole dict with one factor.
                    const double c = extract_caps_in_one_unit(v.get(), s.cap_unit);
                    pairs.emplace_back(label_json(label), c);
                }
                // Infinity means "not capped" inside this class, so it cannot also be a given cap.
                // The check waits until the whole dict is read, so a label or cap that cannot be
                // read is reported before a non-finite cap.
                for (const auto& p : pairs)
                    if (!std::isfinite(p.second)) raise_invalid("caps must be finite");
                s.cap = std::move(pairs);
            } else {
                const double c = extract_caps_in_one_unit(cap, s.cap_unit);
                if (!std::isfinite(c)) raise_invalid("caps must be finite");
                s.cap = c;
            }
        }
        return Ref::steal(CappingClass::alloc_with(t, std::move(s)));
    });
}

// Gives the column name as text, or nothing when the argument is absent. The fitting methods call
// it for its check alone, while transform also uses the name.
std::optional<std::string> read_domain_column(const Args& a, std::size_t i) {
    if (!a.optional(i)) return std::nullopt;
    return to_text(a[i], "domain_column");
}

// The values as read and, at the same index, the domain code of each. fit_capping returns both so
// that fit_transform can apply the caps without reading the arguments a second time.
struct FitInput {
    std::vector<double> values;
    std::vector<std::uint32_t> codes;
};

// Turns working caps into stored ones: {50, infinity, 12} becomes {50, absent, 12}.
// caps_as_numbers is the way back.
std::vector<std::optional<double>> caps_to_optional(const std::vector<double>& caps) {
    std::vector<std::optional<double>> out;
    out.reserve(caps.size());
    for (double c : caps) out.push_back(std::isfinite(c) ? std::optional<double>(c) : std::nullopt);
    return out;
}

std::vector<double> caps_as_numbers(const std::vector<std::optional<double>>& caps) {
    std::vector<double> out;
    // One place more than needed, because transform may append a cap for domains that were not
    // fitted.
    out.reserve(caps.size() + 1);
    for (const auto& c : caps) out.push_back(c ? *c : kInf);
    return out;
}

// Arguments of fit and fit_transform: values, domains, domain_column, weights, data.
FitInput fit_capping(CappingState& s, const Args& a) {
    PyObject* data = a.optional(4);
    PyObject* domain_column = a.optional(2);
    double factor = 1.0;
    // Caps with a unit are converted to the unit of the values, not the other way round, so the
    // fitted caps can be compared with the values directly. With a factor of 0.0001 a given cap of
    // 50 is fitted as 0.005. Caps without a unit keep the factor 1 and are taken as they stand.
    if (s.cap_unit) {
        const auto unit = find_carried_unit(a[0], data);
        if (!unit) raise_invalid("the caps are in " + *s.cap_unit + ", but the values have no unit to convert them to");
        try {
            factor = core::unit_conversion(*s.cap_unit, *unit);
        } catch (const core::CoreError& e) {
            raise_invalid(std::string("cap: ") + e.what());
        }
    }
    Ref v = resolve_column_argument(data, a[0], "values", "data");
    FitInput in{extract_f64_vector(v.get(), "values"), {}};
    const std::size_t n = in.values.size();
    std::optional<std::vector<json::Value>> labels;
    if (a.optional(1) || domain_column) {
        DomainCodes d =
            resolve_domains_argument(data, a.optional(1), domain_column, n, OneLabel::Refused, "data");
        in.codes = std::move(d.codes);
        // An engaged list, even an empty one, marks a fit with domains. The labels are kept as
        // JSON values, the form in which given caps hold theirs and in which to_json writes them.
        labels.emplace();
        for (const Label& l : d.labels) labels->push_back(label_json(l));
    } else {
        // Without domains the rows share code 0, and g below is 1, so the rest of the fit needs no
        // second path.
        in.codes.assign(n, 0);
    }
    const std::size_t g = labels ? labels->size() : 1;
    const auto weights = read_weights_argument(data, a.optional(3), n, "data");
    // `w` is only a view of the numbers in `weights`, which must therefore live until the last use
    // of `w`.
    const lib::OptWeights w = weights ? lib::OptWeights(std::span<const double>(*weights)) : std::nullopt;

    std::vector<double> caps;
    if (s.cap) {
        if (const double* single = std::get_if<double>(&*s.cap)) {
            // A single cap is repeated for each code: 50 with three domains gives {50, 50, 50}.
            caps.assign(g, *single * factor);
        } else {
            if (!labels) raise_invalid("caps per domain need domains or domain_column");
            // Domains that the dict does not name keep infinity and stay uncapped. With domains A
            // and B and the caps {A: 50}, the result is {50, infinity}. The reverse, a cap for a
            // label without a row in this data, is an error.
            caps.assign(g, kInf);
            // Labels are equal when their JSON texts are: same kind and value.
            std::unordered_map<std::string, std::size_t> code_of;
            for (std::size_t k = 0; k < labels->size(); ++k) code_of.emplace(label_text((*labels)[k]), k);
            for (const auto& [label, c] : std::get<CappingState::PerDomain>(*s.cap)) {
                const std::string t = label_text(label);
                const auto it = code_of.find(t);
                if (it == code_of.end()) raise_invalid("no value in domain " + t);
                caps[it->second] = c * factor;
            }
        }
    } else {
        // Reached only when no cap was given. The constructor lets exactly one choice through, so
        // the final error is for a state read from JSON that holds neither a cap nor a rule.
        lib::CapRule rule;
        if (s.quantile)
            rule = {lib::CapRule::Kind::Quantile, *s.quantile};
        else if (s.metal_removed)
            rule = {lib::CapRule::Kind::MetalRemoved, *s.metal_removed};
        else if (s.cv)
            rule = {lib::CapRule::Kind::Cv, *s.cv};
        else
            raise_invalid(kGiveOne);
        caps = lib::fit_domain_caps(in.values, in.codes, w, rule);
    }
    const auto rows = lib::cap_values_by_domain(in.values, in.codes, w, caps);
    // Entries start absent and are filled only from rows that carry a domain code below g. The
    // fraction compares the means before and after capping: a mean that falls from 4 to 3 gives 1
    // - 3/4 = 0.25.
    std::vector<std::optional<double>> removed(g);
    for (const auto& r : rows)
        if (r.category && *r.category < g) removed[*r.category] = 1.0 - r.after.mean / r.before.mean;
    // The only change to the state, after every step that can fail.
    s.fitted = CappingState::Fitted{std::move(labels), caps_to_optional(caps), std::move(removed)};
    return in;
}

// Makes the NumPy result and puts the unit of the input back on it, if there was one. The length
// is taken first because the vector is then moved away.
Ref capped_array(std::vector<double> values, const std::optional<std::string>& unit) {
    const auto n = static_cast<Py_ssize_t>(values.size());
    return wrap_unit_array(numpy_from_f64(std::move(values), {n}), unit);
}

// Fits in place and returns the same object, so that calls can be chained, as in
// `c.fit(x).transform(x)`. The borrow is exclusive because `fitted` is replaced.
Ref capping_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(CappingClass::borrow(self));
    // The name itself is not needed here. The call makes a domain_column that is not text fail
    // before the values are read.
    read_domain_column(a, 2);
    fit_capping(CappingClass::value(self), a);
    return Ref::borrow(self);
}

Ref capping_fit_transform(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(CappingClass::borrow(self));
    read_domain_column(a, 2);
    // The unit is looked up on the original argument, since the numbers that come back from
    // fit_capping no longer carry one.
    const auto unit = find_carried_unit(a[0], a.optional(4));
    CappingState& s = CappingClass::value(self);
    const FitInput in = fit_capping(s, a);
    // `fitted` can be read without a test: fit_capping either sets it or leaves by an exception.
    return capped_array(lib::apply_domain_caps(in.values, in.codes, caps_as_numbers(s.fitted->caps)), unit);
}

// Arguments: values, domains, domain_column, data.
Ref capping_transform(PyObject* self, const Args& a) {
    // A shared borrow is enough, as transform changes only its own copy of the caps.
    BorrowState::Shared hold(CappingClass::borrow(self));
    const auto column = read_domain_column(a, 2);
    PyObject* data = a.optional(3);
    const auto unit = find_carried_unit(a[0], data);
    Ref v = resolve_column_argument(data, a[0], "values", "data");
    const std::vector<double> values = extract_f64_vector(v.get(), "values");
    const CappingState& s = CappingClass::value(self);
    if (!s.fitted) raise_invalid(kNotFitted);
    std::vector<double> caps = caps_as_numbers(s.fitted->caps);
    PyObject* labels = a.optional(1);
    // Owns a column found by name. `labels` is a bare pointer into it, so this must outlive the
    // matching below.
    Ref looked_up;
    if (column) {
        if (labels) raise_invalid("give one of domains or domain_column");
        looked_up = lookup_named_column(data, *column, "domain_column", "data");
        labels = looked_up.get();
    }
    const auto matched = match_predict_domains(labels, s.fitted->domains, values.size(), "transform");
    // Without matched domains the codes stay 0, which selects the one cap of a fit without
    // domains.
    std::vector<std::uint32_t> codes(values.size(), 0);
    if (matched) {
        // The size is taken before the append, so it is the index of the new entry. With three
        // fitted caps, rows of an unknown domain get code 3, and caps[3] is infinity, which leaves
        // them unchanged.
        const auto unseen = static_cast<std::uint32_t>(caps.size());
        caps.push_back(kInf);
        for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = (*matched)[i] ? *(*matched)[i] : unseen;
    }
    return capped_array(lib::apply_domain_caps(values, codes, caps), unit);
}

// Without domains the first entry; with domains a dict by label.
Ref fitted_entries(PyObject* self, bool caps) {
    // Serves both getters; `caps` picks the list and what an absent entry becomes: infinity for a
    // cap, NaN for a fraction removed. The dict is built anew at each call, so changing it in
    // Python does not touch the fitted state.
    BorrowState::Shared hold(CappingClass::borrow(self));
    const CappingState& s = CappingClass::value(self);
    if (!s.fitted) raise_invalid(kNotFitted);
    const auto& list = caps ? s.fitted->caps : s.fitted->removed;
    const double absent = caps ? kInf : std::numeric_limits<double>::quiet_NaN();
    auto number = [&](const std::optional<double>& x) { return host_float(x ? *x : absent); };
    if (!s.fitted->domains)
        return list.empty() ? host_float(std::numeric_limits<double>::quiet_NaN()) : number(list.front());
    Ref out = check(PyDict_New());
    const auto& labels = *s.fitted->domains;
    for (std::size_t k = 0; k < labels.size() && k < list.size(); ++k)
        check_status(PyDict_SetItem(out.get(), domain_label_to_py(labels[k]).get(), number(list[k]).get()));
    return out;
}
Ref get_caps(PyObject* self) { return fitted_entries(self, true); }
Ref get_metal_removed(PyObject* self) { return fitted_entries(self, false); }

void write_optional_number(json::Writer& w, const std::optional<double>& x) {
    if (x)
        w.shortest_number(*x);
    else
        w.null();
}

// Writes the choice, then the fitted state or null. An absent number becomes null, and from_json
// reads it back as absent. Keys written here must match the field names listed there.
Ref capping_to_json(PyObject* self, const Args&) {
    BorrowState::Shared hold(CappingClass::borrow(self));
    const CappingState& s = CappingClass::value(self);
    const std::string text = write_model_json("Capping", [&](json::Writer& w) {
        w.key("cap");
        if (!s.cap) {
            w.null();
        } else if (const double* single = std::get_if<double>(&*s.cap)) {
            w.shortest_number(*single);
        } else {
            // A list of [label, cap] pairs rather than an object, because an object key can only
            // be text and would lose the kind of a numeric label. It also keeps the order of the
            // pairs.
            w.begin_array();
            for (const auto& [label, c] : std::get<CappingState::PerDomain>(*s.cap)) {
                w.begin_array();
                w.value(label);
                w.shortest_number(c);
                w.end_array();
            }
            w.end_array();
        }
        w.key("quantile");
        write_optional_number(w, s.quantile);
        w.key("metal_removed");
        write_optional_number(w, s.metal_removed);
        w.key("cv");
        write_optional_number(w, s.cv);
        // Unlike the other keys, this one is left out when there is no unit, instead of being
        // written as null.
        if (s.cap_unit) {
            w.key("cap_unit");
            w.string(*s.cap_unit);
        }
        w.key("fitted");
        if (!s.fitted) {
            w.null();
            return;
        }
        w.begin_object();
        w.key("domains");
        if (s.fitted->domains) {
            w.begin_array();
            for (const auto& l : *s.fitted->domains) w.value(l);
            w.end_array();
        } else {
            w.null();
        }
        // Both lists are written in code order, so position k belongs to entry k of "domains".
        for (const auto& [name, list] : {std::pair{"caps", &s.fitted->caps}, std::pair{"removed", &s.fitted->removed}}) {
            w.key(name);
            w.begin_array();
            for (const auto& x : *list) write_optional_number(w, x);
            w.end_array();
        }
        w.end_object();
    });
    return host_text(text);
}

std::optional<double> read_optional_number(const json::Value& v) {
    if (v.is_null()) return std::nullopt;
    return json::read_number(v);
}

std::vector<std::optional<double>> read_optional_numbers(const json::Value& v) {
    std::vector<std::optional<double>> out;
    // The items are asked for only when the value is an array; other kinds go straight to
    // read_list.
    if (v.is_array()) out.reserve(json::list_reserve(v.items().size(), sizeof(std::optional<double>)));
    json::read_list(v, [&](const json::Value& x) { out.push_back(read_optional_number(x)); });
    return out;
}

// `cap`: one number, or a list of [label, cap] pairs; whatever else, and whatever fails inside a
// pair, is the one choice error.
// A plain number, the texts of non-finite values included.
std::optional<double> given_number(const json::Value& v) {
    if (v.is_number()) return v.as_double();
    if (!v.is_string()) return std::nullopt;
    try {
        return json::read_number(v);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

// Tries a number first and a list of pairs second. The finiteness of the caps is checked later, in
// capping_from_json.
std::variant<double, CappingState::PerDomain> read_given(const json::Value& cap) {
    if (const auto single = given_number(cap)) return *single;
    // The choice error names where in the list it failed: the pair, or the cap within it.
    const auto no_match = [] { return json::JsonError::choice("data did not match any variant of untagged enum Given"); };
    if (!cap.is_array()) throw no_match();
    CappingState::PerDomain pairs;
    pairs.reserve(json::list_reserve(cap.items().size(), sizeof(CappingState::PerDomain::value_type)));
    std::size_t i = 0;
    for (const json::Value& pair : cap.items()) {
        const std::string step = "[" + std::to_string(i++) + "]";
        if (!pair.is_array() || pair.items().size() != 2) throw json::JsonError::within(no_match(), step);
        const auto c = given_number(pair.items()[1]);
        // The inner step is wrapped first and the outer one last. A bad cap in the third pair is
        // thus placed at [2] and, within it, at [1].
        if (!c) throw json::JsonError::within(json::JsonError::within(no_match(), "[1]"), step);
        pairs.emplace_back(pair.items()[0], *c);
    }
    return pairs;
}

Ref capping_from_json(PyObject*, const Args& a) {
    const std::string text = to_text(a[0], "text");
    const json::Value root = parse_model_json_envelope(text, "Capping");
    // Filled field by field and moved into a new object only after the checks have passed, so a
    // failed read yields no object.
    CappingState s;
    // A member given twice is an error here, not the later one standing.
    const json::RecordShape state_shape{"struct Capping", "struct Capping", false, json::Repeats::Refuse};
    const json::RecordShape fitted_shape{"struct FittedCaps", "struct FittedCaps", true, json::Repeats::Refuse};
    auto read_fitted = [&](const json::Value& fitted) {
        if (fitted.is_null()) return;
        // Built apart from `s` and moved in after the length check. Null or missing domains mean a
        // fit without domains, for which one cap and one fraction are expected; three domains need
        // three of each.
        CappingState::Fitted f;
        json::Field fitted_fields[] = {
            {"domains",
             [&](const json::Value& d) {
                 if (d.is_null()) return;
                 f.domains.emplace();
                 json::read_list(d, [&](const json::Value& l) { f.domains->push_back(l); });
             },
             true},
            {"caps", [&](const json::Value& c) { f.caps = read_optional_numbers(c); }},
            {"removed", [&](const json::Value& r) { f.removed = read_optional_numbers(r); }},
        };
        json::read_record(fitted, fitted_shape, fitted_fields);
        // transform indexes the caps by domain code, so a state that a fit cannot make is refused here.
        const std::size_t expected = f.domains ? f.domains->size() : 1;
        if (f.caps.size() != expected || f.removed.size() != expected)
            raise_invalid("fitted caps and metal removed must have " + std::to_string(expected) + " entries, one per " +
                          (f.domains ? "fitted domain" : "fit without domains") + "; found " +
                          std::to_string(f.caps.size()) + " and " + std::to_string(f.removed.size()));
        s.fitted = std::move(f);
    };
    json::Field fields[] = {
        {"cap",
         [&](const json::Value& v) {
             if (!v.is_null()) s.cap = read_given(v);
         },
         true},
        {"quantile", [&](const json::Value& v) { s.quantile = read_optional_number(v); }, true},
        {"metal_removed", [&](const json::Value& v) { s.metal_removed = read_optional_number(v); }, true},
        {"cv", [&](const json::Value& v) { s.cv = read_optional_number(v); }, true},
        {"cap_unit", [&](const json::Value& v) { s.cap_unit = read_state_unit(v, "cap_unit"); }, true},
        {"fitted", read_fitted, true},
    };
    json::read_record(root, state_shape, fields);
    // The constructor's rule for given caps holds for a restored one too.
    if (s.cap) {
        if (const double* single = std::get_if<double>(&*s.cap)) {
            if (!std::isfinite(*single)) raise_invalid("caps must be finite");
        } else {
            for (const auto& p : std::get<CappingState::PerDomain>(*s.cap))
                if (!std::isfinite(p.second)) raise_invalid("caps must be finite");
        }
    }
    // A fit stores a domain it leaves uncapped as absent, never as a non-finite cap. The fraction
    // removed is left as read: a domain of mean zero gives NaN, and caps below zero can give infinities.
    if (s.fitted)
        for (const auto& c : s.fitted->caps)
            if (c && !std::isfinite(*c)) raise_invalid("caps must be finite");
    return CappingClass::new_object(std::move(s));
}

// The bodies read arguments by their place in this text: values 0, domains 1, domain_column 2,
// weights 3, data 4. transform takes no weights, so its data is at 3.
constexpr EntryDef fit_def{
    "fit($self, values, *, domains=None, domain_column=None, weights=None, data=None)\n--\n\n"
    "Fits the caps to `values`, per domain when given.",
    &capping_fit};
constexpr EntryDef transform_def{
    "transform($self, values, *, domains=None, domain_column=None, data=None)\n--\n\n"
    "The values clipped to the cap of their domain; values of a domain not fitted and NaN stay as they are.",
    &capping_transform};
constexpr EntryDef fit_transform_def{
    "fit_transform($self, values, *, domains=None, domain_column=None, weights=None, data=None)\n--\n\n"
    "`fit`, then the fitted values capped.",
    &capping_fit_transform};
constexpr EntryDef to_json_def{"to_json($self)\n--\n\nJSON of the parameters and, once fitted, the fitted state.",
                               &capping_to_json};
constexpr EntryDef from_json_def{"from_json(text)\n--\n\nReads `to_json` output; raises InvalidInput on another class's JSON\nor a newer format.", &capping_from_json};

// from_json is static and ignores its first parameter. The entry of nulls ends the table, which
// carries no length.
PyMethodDef capping_methods[] = {
    method_def<fit_def>("fit"),
    method_def<transform_def>("transform"),
    method_def<fit_transform_def>("fit_transform"),
    method_def<to_json_def>("to_json"),
    method_def<from_json_def>("from_json", METH_STATIC),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only. Reading one before a fit raises the not-fitted
// error.
PyGetSetDef capping_getset[] = {
    {"caps_", &getter<get_caps>, nullptr, "The fitted cap: a float, or a dict by domain label.", nullptr},
    {"metal_removed_", &getter<get_metal_removed>, nullptr,
     "Fraction of metal removed by the fitted caps: a float, or a dict by domain label.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Serves as more than help text: capping_new parses its first line as the signature, so reordering
// the names there shifts the indexes it reads.
const char* CappingClass::doc() {
    return "Capping(*, cap=None, quantile=None, metal_removed=None, cv=None)\n--\n\n"
           "Top-cut transform: clips values to a cap per domain.\n\n"
           "Give exactly one of `cap` (a number, a text such as \"50 g/t\", or a dict of caps by domain label),\n"
           "`quantile`, `metal_removed` or `cv`; the rules choose each domain's cap from its own weighted\n"
           "values when fitted.";
}

// The type keeps pointers to the method and attribute tables, which is why they are objects of
// static lifetime and not locals.
void CappingClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&capping_new)});
    slots.push_back({Py_tp_methods, capping_methods});
    slots.push_back({Py_tp_getset, capping_getset});
}

}  // namespace orvanta::py::eda
