/*
 * Writes the simulation's parameters, decorrelation transforms, factors and zone images as JSON
 * and reads them back. Types with alternatives are stored as an object whose single key names the
 * alternative, and the name tables below tie that key to an index in both directions. Readers
 * throw a JSON error on a wrong type, length or range, and those for decorrelations and factors
 * check the nesting depth before going into the content. Nearly all the list readers rest on
 * read_elements, which applies a reader to each item in turn.
 */
#include "orvanta/simulation/forms.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "orvanta/base/number_text.hpp"
#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::simulation {

namespace {

using json::Field;
using json::JsonError;
using json::Value;

// The reservation goes through json::list_reserve with the element size rather than taking the
// item count directly. A value that is not an array skips it and is left to json::read_list.
template <class T, class F>
std::vector<T> read_elements(const Value& v, F&& element) {
    std::vector<T> out;
    if (v.is_array()) out.reserve(json::list_reserve(v.items().size(), sizeof(T)));
    json::read_list(v, [&](const Value& item) { out.push_back(element(item)); });
    return out;
}

// The order is fixed: write_decorrelation looks names up by the variant's index, and the switch in
// deserialize_decorrelation relies on the same positions. A new transform has to be added to the
// table, the variant and both functions together.
constexpr std::string_view kDecorrelationNames[] = {"pca", "maf", "stepwise", "ppmt"};
// visit_factor_variant takes index 0 for "sgs" and anything else for "bands".
constexpr std::string_view kFactorNames[] = {"sgs", "bands"};

// The two elements of a tuple variant.
std::pair<const Value*, const Value*> tuple_pair(const json::Variant& variant, std::string_view name) {
    // No content means that only the name was given, which cannot supply two elements.
    if (variant.content == nullptr) throw json::invalid_type_text("unit variant", "tuple variant");
    const Value& c = *variant.content;
    const std::string expected = "tuple variant " + std::string(name) + " with 2 elements";
    if (!c.is_array()) throw json::invalid_type(c, "tuple variant");
    // An empty array reads as a unit value, before its length is looked at.
    if (c.items().empty()) throw json::invalid_type_text("unit value", "tuple variant " + std::string(name));
    // One element reports the expected form; three or more report that fewer were wanted.
    if (c.items().size() < 2) throw json::invalid_length(c.items().size(), expected);
    if (c.items().size() > 2) throw json::invalid_length(c.items().size(), "fewer elements in array");
    // These point into the parsed array and own nothing, so the parsed value must outlive them.
    return {&c.items()[0], &c.items()[1]};
}

}  // namespace

// Walks the tree with its own stack instead of recursion, so that deep input cannot exhaust the
// call stack while being measured. The root is level 1 and only arrays and objects count: [[1]]
// has 2 levels and passes with a limit of 2.
void check_nesting_depth(const Value& v, std::size_t max_depth, const char* what) {
    std::vector<std::pair<const Value*, std::size_t>> stack{{&v, 1}};
    while (!stack.empty()) {
        // The pair is copied, since pop_back destroys the stack's own element.
        const auto [x, depth] = stack.back();
        stack.pop_back();
        if (!x->is_array() && !x->is_object()) continue;
        // Checked before the children are pushed, so nothing below a container that is too deep is
        // visited.
        if (depth > max_depth)
            throw JsonError::read(std::string(what) + " is nested deeper than " + std::to_string(max_depth) +
                                  " levels");
        if (x->is_array())
            for (const Value& c : x->items()) stack.emplace_back(&c, depth + 1);
        else
            for (const json::Member& m : x->members()) stack.emplace_back(&m.value, depth + 1);
    }
}

// ------------------------------------------------------------------------------ turning-bands params

void write_turning_bands_params(const TurningBandsParams& p, json::Writer& w) {
    w.begin_object();
    w.key("n_bands");
    w.unsigned_integer(p.n_bands);
    w.key("step");
    // JSON has no infinity or NaN, so a step that is not finite is written like an absent one and
    // reads back as absent.
    if (p.step && std::isfinite(*p.step))
        w.number(*p.step);
    else
        w.null();
    w.key("search");
    estimation::persist::serialize_search(p.search, w);
    w.key("seed");
    w.unsigned_integer(p.seed);
    w.end_object();
}

TurningBandsParams read_turning_bands_params(const Value& v) {
    TurningBandsParams p;
    // The reader for this field may never run, and then the result is no step rather than the
    // struct's own default.
    p.step = std::nullopt;
    // The handlers write into p by reference, so p is complete only once read_record has returned.
    Field fields[] = {
        {"n_bands", [&](const Value& x) { p.n_bands = json::read_unsigned(x, "usize"); }},
        {"step",
         [&](const Value& x) {
             if (x.is_null())
                 p.step = std::nullopt;
             else if (x.is_number())
                 p.step = x.as_double();
             else
                 throw json::invalid_type(x, "f64");
         },
         true},
        {"search", [&](const Value& x) { p.search = estimation::persist::deserialize_search(x); }},
        {"seed", [&](const Value& x) { p.seed = json::read_unsigned(x); }}};
    json::read_record(v, {"struct TurningBandsParams", "struct TurningBandsParams"}, fields);
    return p;
}

// ---------------------------------------------------------------------------------- decorrelation

void write_decorrelation(const transforms::Decorrelation& d, json::Writer& w) {
    w.begin_object();
    // The key comes from the index of the alternative held, and the visit below writes the
    // matching body under it.
    w.key(kDecorrelationNames[d.model.index()]);
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, transforms::Pca>)
                transforms::write_pca(body, w);
            else if constexpr (std::is_same_v<T, transforms::Maf>)
                transforms::write_maf(body, w);
            else if constexpr (std::is_same_v<T, transforms::StepwiseConditional>)
                transforms::write_stepwise(body, w);
            else
                transforms::write_ppmt(body, w);
        },
        d.model);
    w.end_object();
}

// An absent transform becomes null, which deserialize_optional_decorrelation turns back into an
// empty optional.
void write_optional_decorrelation(const std::optional<transforms::Decorrelation>& d, json::Writer& w) {
    if (d)
        write_decorrelation(*d, w);
    else
        w.null();
}

transforms::Decorrelation deserialize_decorrelation(const Value& v) {
    // Has to come first: the readers called below would otherwise go into content of unchecked
    // depth.
    check_nesting_depth(v, kMaxStateDepth, "the decorrelation");
    // Two keys are two transforms, whichever way they repeat: refuse rather than keep the later.
    const json::Variant variant = json::read_variant(v, kDecorrelationNames, json::Repeats::Refuse);
    if (variant.content == nullptr) throw json::invalid_type_text("unit variant", "newtype variant");
    const Value& body = *variant.content;
    switch (variant.index) {
        case 0:
            return {transforms::read_pca(body)};
        case 1:
            return {transforms::read_maf(body)};
        case 2:
            return {transforms::read_stepwise(body)};
        // Index 3, "ppmt", is the last name in the table, so the default covers exactly that one.
        default:
            return {transforms::read_ppmt(body)};
    }
}

std::optional<transforms::Decorrelation> deserialize_optional_decorrelation(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return deserialize_decorrelation(v);
}

// ------------------------------------------------------------------------------------------ factors

void write_factor(const Factor& f, json::Writer& w) {
    w.begin_object();
    // Both kinds hold a two-element array that starts with the variogram. For "sgs" the second
    // element is a list with one search per pass, for "bands" it is the parameter object.
    // visit_factor_variant depends on this order.
    if (const auto* s = std::get_if<SgsFactor>(&f)) {
        w.key("sgs");
        w.begin_array();
        variogram::serialize_variogram(s->variogram, w);
        w.begin_array();
        for (const auto& pass : s->passes) estimation::persist::serialize_search(pass, w);
        w.end_array();
        w.end_array();
    } else {
        const auto& b = std::get<BandsFactor>(f);
        w.key("bands");
        w.begin_array();
        variogram::serialize_variogram(b.variogram, w);
        write_turning_bands_params(b.params, w);
        w.end_array();
    }
    w.end_object();
}

// Reads what write_factor produces: the key selects the kind, tuple_pair insists on two elements,
// and each is handed to its own reader.
Factor visit_factor_variant(const Value& v) {
    check_nesting_depth(v, kMaxStateDepth, "the factor");
    const json::Variant variant = json::read_variant(v, kFactorNames, json::Repeats::Refuse);
    if (variant.index == 0) {
        const auto [vg, passes] = tuple_pair(variant, "Factor::Sgs");
        // The variogram is read first and the passes are filled in afterwards, so an error in
        // either leaves no partly built factor behind.
        SgsFactor s{variogram::deserialize_variogram(*vg), {}};
        s.passes = read_elements<estimation::Search>(
            *passes, [](const Value& x) { return estimation::persist::deserialize_search(x); });
        return s;
    }
    const auto [vg, params] = tuple_pair(variant, "Factor::Bands");
    BandsFactor b{variogram::deserialize_variogram(*vg), {}};
    b.params = read_turning_bands_params(*params);
    return b;
}

// ------------------------------------------------------------------------------------- list readers

std::vector<Factor> read_factor_list(const Value& v) {
    // The depth limit applies to each factor separately, counted from the item and not from the
    // enclosing list.
    return read_elements<Factor>(v, [](const Value& x) { return visit_factor_variant(x); });
}

std::vector<std::optional<float>> read_optional_f32_list(const Value& v) {
    // A training image's cells come straight from the text: a value per item would cost a hundred
    // bytes per cell.
    if (std::vector<std::optional<double>> numbers; v.read_optional_numbers(numbers)) {
        std::vector<std::optional<float>> out;
        out.reserve(numbers.size());
        // Null items stay empty, and numbers are narrowed from double to float.
        for (const auto& x : numbers) out.push_back(x ? std::optional<float>(static_cast<float>(*x)) : std::nullopt);
        return out;
    }
    // Used when read_optional_numbers does not take the list. It goes item by item and names the
    // wrong type in its error; its results must agree with the quick path above.
    return read_elements<std::optional<float>>(v, [](const Value& x) -> std::optional<float> {
        if (x.is_null()) return std::nullopt;
        if (!x.is_number()) throw json::invalid_type(x, "f32");
        return static_cast<float>(x.as_double());
    });
}

std::vector<std::uint8_t> read_u8_list(const Value& v) {
    // When the bytes can be had directly, no item is visited on its own.
    if (std::vector<std::uint8_t> codes; v.read_bytes(codes)) return codes;
    // The limit of 255 is enforced before the cast, so the cast cannot drop bits: 256 is refused
    // and does not turn into 0.
    return read_elements<std::uint8_t>(
        v, [](const Value& x) { return static_cast<std::uint8_t>(json::read_unsigned(x, "u8", 255)); });
}

// Accepts numbers only, so a null item is an error here.
std::vector<double> read_f64_list(const Value& v) {
    return read_elements<double>(v, [](const Value& x) {
        if (!x.is_number()) throw json::invalid_type(x, "f64");
        return x.as_double();
    });
}

std::vector<std::uint64_t> read_u64_list(const Value& v) {
    return read_elements<std::uint64_t>(v, [](const Value& x) { return json::read_unsigned(x); });
}

// Leaves it to json::read_float what an item may be, in contrast to read_f64_list, which checks
// for a number itself.
std::vector<double> read_float_list(const Value& v) {
    return read_elements<double>(v, [](const Value& x) { return json::read_float(x); });
}

std::vector<std::vector<double>> read_float_list_list(const Value& v) {
    return read_elements<std::vector<double>>(v, [](const Value& x) { return read_float_list(x); });
}

std::vector<std::vector<double>> read_f64_list_list(const Value& v) {
    return read_elements<std::vector<double>>(v, [](const Value& x) { return read_f64_list(x); });
}

std::vector<std::optional<std::string>> read_optional_text_list(const Value& v) {
    return read_elements<std::optional<std::string>>(
        v, [](const Value& x) { return json::read_optional_string(x); });
}

std::vector<std::optional<std::uint32_t>> read_optional_u32_list(const Value& v) {
    return read_elements<std::optional<std::uint32_t>>(v, [](const Value& x) -> std::optional<std::uint32_t> {
        // Null is handled first, because read_unsigned is meant for numbers; its upper limit makes
        // the cast below lossless.
        if (x.is_null()) return std::nullopt;
        return static_cast<std::uint32_t>(json::read_unsigned(x, "u32", UINT32_MAX));
    });
}

std::array<std::uint64_t, 3> read_dims(const Value& v) {
    std::vector<std::uint64_t> d = read_u64_list(v);
    // The length must be known to be 3 before the elements are picked out by index.
    if (d.size() != 3) throw json::invalid_length(d.size(), "an array of length 3");
    return {d[0], d[1], d[2]};
}

void write_zone_image(const ZoneImage& z, json::Writer& w) {
    w.begin_object();
    w.key("zone");
    w.value(z.zone);
    w.key("dims");
    w.begin_array();
    for (std::uint64_t d : z.dims) w.unsigned_integer(d);
    w.end_array();
    // Empty codes are left out altogether; read_zone_image treats the key as optional and then
    // keeps its empty list.
    if (!z.codes.empty()) {
        w.key("codes");
        w.begin_array();
        for (std::uint8_t c : z.codes) w.unsigned_integer(c);
        w.end_array();
    }
    // Tests whether values are present, not whether there are any: an empty list is written as []
    // and stays distinct from no values.
    if (z.values) {
        w.key("values");
        write_optional_f32_list(*z.values, w);
    }
    w.end_object();
}

void write_optional_f32_list(const std::vector<std::optional<float>>& values, json::Writer& w) {
    w.begin_array();
    for (const auto& x : values) {
        // The shortest digits of the 32-bit value, so that it reads back to the same float; read
        // without regard to the C locale, whose decimal comma would cut the digits short.
        if (x && std::isfinite(*x)) {
            // Widening 0.1f directly would give 0.10000000149011612. Going through its short
            // decimal text yields the double 0.1, so the file holds "0.1", which narrows back to
            // the same float.
            const std::string digits = plain_number_f32(*x);
            double d = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), d);
            w.shortest_number(d);
        } else {
            // Infinities and NaN share null with missing cells, so they read back as missing.
            w.null();
        }
    }
    w.end_array();
}

ZoneImage read_zone_image(const Value& v) {
    ZoneImage z;
    Field fields[] = {
        {"zone", [&](const Value& x) { z.zone = x; }},
        {"dims", [&](const Value& x) { z.dims = read_dims(x); }},
        {"codes", [&](const Value& x) { z.codes = read_u8_list(x); }, true},
        {"values",
         [&](const Value& x) {
             // An explicit null and a missing key both end with no values.
             if (x.is_null())
                 z.values.reset();
             else
                 z.values = read_optional_f32_list(x);
         },
         true},
    };
    json::read_record(v, {"struct ZoneImage", "struct ZoneImage"}, fields);
    return z;
}

std::vector<ZoneImage> read_zone_image_list(const Value& v) {
    return read_elements<ZoneImage>(v, [](const Value& x) { return read_zone_image(x); });
}

}  // namespace orvanta::simulation
