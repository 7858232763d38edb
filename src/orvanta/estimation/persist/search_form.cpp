/*
 * Turns search neighbourhoods and their member records into JSON and back. Each writer appends to
 * a shared Writer, and the ones ending in "fields" or "members" expect the caller to have opened
 * the object and to close it. Each record reader declares a local result, lists callbacks that
 * fill it by reference, and hands that table with the name-sorted input to json::read_record.
 * Records with two alternatives go through json::read_variant instead. Soft boundaries exist
 * twice, by numeric code inside Search and by label beside it in SearchRepr, and the SearchRepr
 * functions keep the two from meeting under one key.
 */
#include "orvanta/estimation/persist/search_form.hpp"

#include <algorithm>
#include <limits>

#include "orvanta/variogram/persist.hpp"

namespace orvanta::estimation::persist {

using json::Field;
using json::JsonError;
using json::Mode;
using json::RecordShape;
using json::Value;
using json::Writer;

namespace {
// The order of these names carries meaning: readers take variant.index 0 as drop, all or slope,
// and the mode and calibration writers pick entry 0 or 1 by the same rule. serialize_soft_form
// spells "all" and "pairs" itself, so a rename has to be made there too.
constexpr std::string_view kModeNames[] = {"drop", "clamp"};
constexpr std::string_view kSoftNames[] = {"all", "pairs"};
constexpr std::string_view kCalibrationNames[] = {"slope", "efficiency"};
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t search_form_read_usize(const Value& v) { return json::read_unsigned(v, "usize"); }
// Null becomes an absent value, while 0 stays a present one, so the two remain distinct after
// reading.
std::optional<std::uint64_t> read_optional_usize(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return search_form_read_usize(v);
}
// An absent value has two written forms: the key with null, or no key at all. Within the search
// members only max_per_hole asks for the null.
void write_optional_usize(Writer& w, std::string_view key, const std::optional<std::uint64_t>& v, bool null_when_absent) {
    if (!v && !null_when_absent) return;
    w.key(key);
    if (v)
        w.unsigned_integer(*v);
    else
        w.null();
}
}  // namespace

// Anything but an object comes back unchanged, so an array keeps its positions and a value of the
// wrong type still reaches the record reader, which reports it.
Value sorted_members(const Value& v) {
    if (!v.is_object()) return v;
    std::vector<json::Member> members = v.members();
    // Stability keeps repeated names in input order: b:1, a:2, a:3 becomes a:2, a:3, b:1.
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
    return Value::object(std::move(members));
}

void expect_unit(const json::Variant& variant, Mode mode) { json::expect_unit_content(variant, mode); }

const Value& expect_content(const json::Variant& variant, std::string_view kind) {
    // The pointer is null when the variant came as a bare name. The reference returned below is to
    // the value the variant points at, so it must not be used after that value is gone.
    if (variant.content == nullptr) throw json::invalid_type_text("unit variant", kind);
    return *variant.content;
}

// ---- writers ----

void serialize_plane_sectors(const PlaneSectors& s, Writer& w) {
    w.begin_object();
    w.key("count");
    w.unsigned_integer(s.count);
    w.key("max_per_sector");
    w.unsigned_integer(s.max_per_sector);
    w.end_object();
}

void serialize_high_grade_members(const HighGrade& h, Writer& w) {
    w.key("threshold");
    w.number(h.threshold);
    w.key("radius");
    w.number(h.radius);
    // Left out when unset, whereas the anisotropy of a search is written as null.
    if (h.anisotropy) {
        w.key("anisotropy");
        variogram::serialize_angles(*h.anisotropy, w);
    }
    w.key("mode");
    w.string(kModeNames[h.mode == HighGradeMode::Drop ? 0 : 1]);
}

void serialize_high_grade(const HighGrade& h, Writer& w) {
    w.begin_object();
    serialize_high_grade_members(h, w);
    w.end_object();
}

namespace {

// Soft boundaries by code or by label share one layout; only the way a domain is written differs.
template <class S, class WriteDomain>
void serialize_soft_form(const S& s, Writer& w, WriteDomain write_domain) {
    w.begin_object();
    // The distance wins: when it is set, the pairs are not written. With neither a distance nor
    // pairs, the result is "pairs" with an empty list, which reads back as the same state.
    if (s.distance) {
        w.key("all");
        w.number(*s.distance);
    } else {
        w.key("pairs");
        w.begin_array();
        for (const auto& p : s.pairs) {
            w.begin_object();
            w.key("target");
            // The callback must write exactly one value, since a key has just been written and the
            // next key follows at once.
            write_domain(p.target);
            w.key("sample");
            write_domain(p.sample);
            w.key("distance");
            w.number(p.distance);
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

}  // namespace

void serialize_soft(const Soft& s, Writer& w) {
    serialize_soft_form(s, w, [&](auto code) { w.unsigned_integer(code); });
}

void serialize_labelled_soft(const LabelledSoft& s, Writer& w) {
    // The label goes out as the JSON value it is held as, so a text and a number stay different
    // labels.
    serialize_soft_form(s, w, [&](const auto& label) { w.value(label); });
}

void serialize_calibration(const Calibration& c, Writer& w) {
    w.begin_object();
    // The kind becomes the key and the target its value: a slope target of 0.9 gives an object
    // whose single member is "slope" with 0.9.
    w.key(kCalibrationNames[c.kind == Calibration::Kind::Slope ? 0 : 1]);
    w.number(c.target);
    w.end_object();
}

void serialize_discretization(const Discretization& d, Writer& w) {
    w.begin_object();
    w.key("nx");
    w.unsigned_integer(d.nx);
    w.key("ny");
    w.unsigned_integer(d.ny);
    w.key("nz");
    w.unsigned_integer(d.nz);
    w.end_object();
}

// Seven members are written every time, with null for an unset max_per_hole, anisotropy or
// high_grade. The other seven appear only when set, so their absence is how an unset value is
// recorded.
void serialize_search_fields(const Search& s, Writer& w) {
    w.key("min_samples");
    w.unsigned_integer(s.min_samples);
    w.key("max_samples");
    w.unsigned_integer(s.max_samples);
    w.key("radius");
    w.number(s.radius);
    write_optional_usize(w, "max_per_hole", s.max_per_hole, true);
    w.key("octant");
    w.boolean(s.octant);
    if (s.sectors) {
        w.key("sectors");
        serialize_plane_sectors(*s.sectors, w);
    }
    w.key("anisotropy");
    if (s.anisotropy)
        variogram::serialize_angles(*s.anisotropy, w);
    else
        w.null();
    w.key("high_grade");
    if (s.high_grade)
        serialize_high_grade(*s.high_grade, w);
    else
        w.null();
    if (s.soft) {
        w.key("soft");
        serialize_soft(*s.soft, w);
    }
    if (s.calibration) {
        w.key("calibration");
        serialize_calibration(*s.calibration, w);
    }
    write_optional_usize(w, "max_per_octant", s.max_per_octant, false);
    write_optional_usize(w, "min_sectors", s.min_sectors, false);
    write_optional_usize(w, "max_empty_sectors", s.max_empty_sectors, false);
    write_optional_usize(w, "min_holes", s.min_holes, false);
}

void serialize_search(const Search& s, Writer& w) {
    w.begin_object();
    serialize_search_fields(s, w);
    w.end_object();
}

void serialize_search_repr_fields(const SearchRepr& r, Writer& w) {
    // Works on a copy so that the code-form soft can be dropped without touching the caller's
    // record. If it stayed, "soft" could be written twice, once by code and once by label.
    Search plain = r.search;
    plain.soft.reset();
    serialize_search_fields(plain, w);
    if (r.soft) {
        w.key("soft");
        serialize_labelled_soft(*r.soft, w);
    }
    if (r.length_unit) {
        w.key("length_unit");
        w.string(*r.length_unit);
    }
}

void serialize_search_repr(const SearchRepr& r, Writer& w) {
    w.begin_object();
    serialize_search_repr_fields(r, w);
    w.end_object();
}

// ---- readers ----

PlaneSectors deserialize_plane_sectors(const Value& v, Mode mode) {
    PlaneSectors s;
    // The callbacks write into s while read_record runs, so s holds the input only after that call
    // returns.
    Field fields[] = {
        {"count", [&](const Value& x) { s.count = search_form_read_usize(x); }},
        {"max_per_sector", [&](const Value& x) { s.max_per_sector = search_form_read_usize(x); }}};
    json::read_record(sorted_members(v), {"struct PlaneSectors", "struct PlaneSectors", true, json::Repeats::Refuse}, fields, mode);
    return s;
}

HighGradeMode deserialize_high_grade_mode(const Value& v, Mode mode) {
    json::Variant variant = json::read_variant(v, kModeNames, json::Repeats::Refuse);
    expect_unit(variant, mode);
    return variant.index == 0 ? HighGradeMode::Drop : HighGradeMode::Clamp;
}

HighGrade deserialize_high_grade(const Value& v, Mode mode) {
    HighGrade h;
    // The trailing true marks a member that may be missing; anisotropy and mode then keep the
    // values a fresh HighGrade has.
    Field fields[] = {
        {"threshold", [&](const Value& x) { h.threshold = json::read_float(x); }},
        {"radius", [&](const Value& x) { h.radius = json::read_float(x); }},
        {"anisotropy", [&](const Value& x) { h.anisotropy = variogram::deserialize_optional_anisotropy(x, mode); }, true},
        {"mode", [&](const Value& x) { h.mode = deserialize_high_grade_mode(x, mode); }, true}};
    json::read_record(sorted_members(v), {"struct HighGrade", "struct HighGrade", true, json::Repeats::Refuse}, fields, mode);
    return h;
}

namespace {
template <class Pair, class ReadLabel>
std::vector<Pair> read_pairs(const Value& v, Mode mode, ReadLabel read_label) {
    std::vector<Pair> pairs;
    // Reserving only saves regrowth. The check comes first because items() is meant for arrays;
    // other values go straight on to read_list.
    if (v.is_array()) pairs.reserve(json::list_reserve(v.items().size(), sizeof(Pair)));
    json::read_list(v, [&](const Value& item) {
        // A fresh pair for each item, so nothing carries over from the one before.
        Pair p{};
        Field fields[] = {{"target", [&](const Value& x) { read_label(x, p.target); }},
                          {"sample", [&](const Value& x) { read_label(x, p.sample); }},
                          {"distance", [&](const Value& x) { p.distance = json::read_float(x); }}};
        json::read_record(sorted_members(item), {"struct SoftPair", "struct SoftPair", true, json::Repeats::Refuse}, fields, mode);
        pairs.push_back(std::move(p));
    });
    return pairs;
}
}  // namespace

// Fills either the distance or the pairs, never both, which is the state serialize_soft_form tells
// apart by looking at the distance.
Soft deserialize_soft(const Value& v, Mode mode) {
    json::Variant variant = json::read_variant(v, kSoftNames, json::Repeats::Refuse);
    const Value& content = expect_content(variant, "newtype variant");
    Soft s;
    if (variant.index == 0) {
        s.distance = json::read_float(content);
    } else {
        s.pairs = read_pairs<SoftPair>(content, mode, [](const Value& x, std::uint32_t& code) {
            // The limit has to apply before the cast: 4294967296 would otherwise wrap to 0 and
            // name another domain.
            code = static_cast<std::uint32_t>(json::read_unsigned(x, "u32", kU32Max));
        });
    }
    return s;
}

LabelledSoft deserialize_labelled_soft(const Value& v, Mode mode) {
    json::Variant variant = json::read_variant(v, kSoftNames, json::Repeats::Refuse);
    const Value& content = expect_content(variant, "newtype variant");
    LabelledSoft s;
    if (variant.index == 0) {
        s.distance = json::read_float(content);
    } else {
        // Labels are stored as they came, with no conversion to a code, since codes are only
        // assigned at a fit.
        s.pairs = read_pairs<LabelledSoftPair>(content, mode, [](const Value& x, Value& label) { label = x; });
    }
    return s;
}

// The mode is unnamed because the content is a single number, with no nested record to pass it to.
Calibration deserialize_calibration(const Value& v, Mode) {
    json::Variant variant = json::read_variant(v, kCalibrationNames, json::Repeats::Refuse);
    const Value& content = expect_content(variant, "newtype variant");
    Calibration c;
    c.kind = variant.index == 0 ? Calibration::Kind::Slope : Calibration::Kind::Efficiency;
    c.target = json::read_float(content);
    return c;
}

Discretization deserialize_discretization(const Value& v, Mode mode) {
    Discretization d;
    // None of the three is marked optional, so the defaults 4, 4 and 1 do not stand in for a
    // missing member.
    Field fields[] = {{"nx", [&](const Value& x) { d.nx = search_form_read_usize(x); }},
                      {"ny", [&](const Value& x) { d.ny = search_form_read_usize(x); }},
                      {"nz", [&](const Value& x) { d.nz = search_form_read_usize(x); }}};
    json::read_record(sorted_members(v), {"struct Discretization", "struct Discretization"}, fields, mode);
    return d;
}

Search deserialize_search(const Value& v, Mode mode) {
    Search s;
    s.min_samples = 0;
    s.max_samples = 0;
    // Builds a callback bound to one optional member of s. It refers to the member itself, so it
    // may outlive the call to opt but not s.
    auto opt = [&](std::optional<std::uint64_t>& slot) {
        return [&slot](const Value& x) { slot = read_optional_usize(x); };
    };
    // In the array form the first five elements are all needed, the optional fifth included.
    const bool array = v.is_array();
    // For an array the order of this table is the layout: element one is min_samples and element
    // five max_per_hole. Moving or inserting an entry changes what stored arrays mean.
    Field fields[] = {
        {"min_samples", [&](const Value& x) { s.min_samples = search_form_read_usize(x); }},
        {"max_samples", [&](const Value& x) { s.max_samples = search_form_read_usize(x); }},
        {"radius", [&](const Value& x) { s.radius = json::read_float(x); }},
        {"max_per_hole", opt(s.max_per_hole), !array},
        {"octant", [&](const Value& x) { s.octant = json::read_bool(x); }},
        {"sectors",
         [&](const Value& x) {
             // An explicit null means absent; high_grade, soft and calibration follow the same
             // rule.
             if (x.is_null())
                 s.sectors.reset();
             else
                 s.sectors = deserialize_plane_sectors(x, mode);
         },
         true},
        {"anisotropy",
         [&](const Value& x) { s.anisotropy = variogram::deserialize_optional_anisotropy(x, mode); }, true},
        {"high_grade",
         [&](const Value& x) {
             if (x.is_null())
                 s.high_grade.reset();
             else
                 s.high_grade = deserialize_high_grade(x, mode);
         },
         true},
        {"soft",
         [&](const Value& x) {
             if (x.is_null())
                 s.soft.reset();
             else
                 s.soft = deserialize_soft(x, mode);
         },
         true},
        {"calibration",
         [&](const Value& x) {
             if (x.is_null())
                 s.calibration.reset();
             else
                 s.calibration = deserialize_calibration(x, mode);
         },
         true},
        {"max_per_octant", opt(s.max_per_octant), true},
        {"min_sectors", opt(s.min_sectors), true},
        {"max_empty_sectors", opt(s.max_empty_sectors), true},
        {"min_holes", opt(s.min_holes), true}};
    json::read_record(sorted_members(v), {"struct Search", "struct Search", true, json::Repeats::Refuse}, fields, mode);
    return s;
}

// Takes out the two members that Search does not read in this form, "soft" by label and
// "length_unit", and passes the others to deserialize_search.
SearchRepr read_search_json_fields(const Value& object) {
    if (!object.is_object()) throw json::invalid_type(object, "struct Search");
    const Value sorted = sorted_members(object);
    SearchRepr r;
    std::vector<json::Member> rest;
    bool seen_soft = false, seen_unit = false;
    // In sorted order "length_unit" comes before "soft", so when both are bad the unit is the one
    // reported.
    for (const json::Member& m : sorted.members()) {
        if (m.name == "soft") {
            // These two names never reach read_record, so its refusal of repeats has to be done
            // here. The flag records the key, not its value, so a null followed by an object still
            // counts as a repeat.
            if (seen_soft) throw json::duplicate_field("soft");
            seen_soft = true;
            if (m.value.is_null())
                r.soft.reset();
            else
                r.soft = deserialize_labelled_soft(m.value, Mode::Buffered);
        } else if (m.name == "length_unit") {
            if (seen_unit) throw json::duplicate_field("length_unit");
            seen_unit = true;
            r.length_unit = json::read_optional_string(m.value);
        } else {
            rest.push_back(m);
        }
    }
    // Always an object here, so max_per_hole may be missing. Unknown names are left in and meet
    // the record reader.
    r.search = deserialize_search(Value::object(std::move(rest)), Mode::Buffered);
    // Upholds the rule that the engine search inside a SearchRepr carries no soft boundaries by
    // code.
    r.search.soft.reset();
    return r;
}

}  // namespace orvanta::estimation::persist
