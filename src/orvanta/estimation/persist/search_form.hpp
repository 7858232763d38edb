#pragma once

// JSON forms of a search neighbourhood and its member records. Writers append compact objects;
// readers walk parsed values and throw json::JsonError (Read) with the record layer's texts.

#include <optional>
#include <string>
#include <vector>

#include "orvanta/estimation/search.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::estimation::persist {

// A soft boundary between two domains named by the labels the user gave (JSON scalars: a text, an
// integer, a float, a boolean, or null for a missing label).
struct LabelledSoftPair {
    json::Value target;
    json::Value sample;
    double distance = 0;
};

// Either one distance for every pair of domains, or a list of one-way pairs.
struct LabelledSoft {
    std::optional<double> distance;
    std::vector<LabelledSoftPair> pairs;
};

// What a Python Search holds: the engine search (its code-form soft never set), the declared length
// unit and the soft boundaries by label, resolved into codes at each fit.
struct SearchRepr {
    Search search;
    std::optional<std::string> length_unit;
    std::optional<LabelledSoft> soft;
};

struct Discretization {
    std::uint64_t nx = 4;
    std::uint64_t ny = 4;
    std::uint64_t nz = 1;
    friend bool operator==(const Discretization&, const Discretization&) = default;
};

void serialize_plane_sectors(const PlaneSectors& s, json::Writer& w);
// The members of a high-grade restriction, written into an object the caller has opened.
void serialize_high_grade_members(const HighGrade& h, json::Writer& w);
void serialize_high_grade(const HighGrade& h, json::Writer& w);
void serialize_soft(const Soft& s, json::Writer& w);
void serialize_labelled_soft(const LabelledSoft& s, json::Writer& w);
void serialize_calibration(const Calibration& c, json::Writer& w);
void serialize_discretization(const Discretization& d, json::Writer& w);
// The 14 search members, written into an object the caller has opened.
void serialize_search_fields(const Search& s, json::Writer& w);
void serialize_search(const Search& s, json::Writer& w);
// The search members, then "soft" and "length_unit" when present, into an opened object.
void serialize_search_repr_fields(const SearchRepr& r, json::Writer& w);
void serialize_search_repr(const SearchRepr& r, json::Writer& w);

PlaneSectors deserialize_plane_sectors(const json::Value& v, json::Mode mode = json::Mode::Direct);
HighGradeMode deserialize_high_grade_mode(const json::Value& v, json::Mode mode = json::Mode::Direct);
HighGrade deserialize_high_grade(const json::Value& v, json::Mode mode = json::Mode::Direct);
Soft deserialize_soft(const json::Value& v, json::Mode mode = json::Mode::Direct);
LabelledSoft deserialize_labelled_soft(const json::Value& v, json::Mode mode = json::Mode::Direct);
Calibration deserialize_calibration(const json::Value& v, json::Mode mode = json::Mode::Direct);
Discretization deserialize_discretization(const json::Value& v, json::Mode mode = json::Mode::Direct);
Search deserialize_search(const json::Value& v, json::Mode mode = json::Mode::Direct);
// The object form only; "soft" and "length_unit" are read before the search members.
SearchRepr read_search_json_fields(const json::Value& object);

// The object with its members in ascending byte order of their names (stable for repeated names), the
// order in which the record readers visit them.
json::Value sorted_members(const json::Value& v);
// The content of a variant without data: absent, null (or {} when buffered); json::expect_unit_content.
void expect_unit(const json::Variant& variant, json::Mode mode);
// The content of a variant with data; a bare name fails as "unit variant".
const json::Value& expect_content(const json::Variant& variant, std::string_view kind);

}  // namespace orvanta::estimation::persist
