#pragma once

// The parameter forms of the cokriging and disjunctive-kriging classes and of a local anisotropy field.

#include <cstdint>
#include <optional>
#include <string>

#include "orvanta/estimation/cokriging.hpp"
#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/transforms/hermite.hpp"

namespace orvanta::estimation::persist {

struct CokrigingParams {
    variogram::Coregionalization model;
    Search search;
    CoKind kind;
    std::optional<std::string> unit;
};

struct DisjunctiveParams {
    transforms::HermiteAnamorphosis anamorphosis;
    variogram::Variogram variogram;
    Search search;
    std::uint64_t order = 20;
    std::optional<std::string> unit;
};

void serialize_cokind(const CoKind& k, json::Writer& w);
CoKind deserialize_cokind(const json::Value& v, json::Mode mode = json::Mode::Direct);

// The members, into an object the caller has opened.
void serialize_cokriging_fields(const CokrigingParams& p, json::Writer& w);
CokrigingParams deserialize_cokriging(const json::Value& v, json::Mode mode = json::Mode::Direct);
void serialize_disjunctive_fields(const DisjunctiveParams& p, json::Writer& w);
DisjunctiveParams deserialize_disjunctive(const json::Value& v, json::Mode mode = json::Mode::Direct);

// A field's parameters travel in its columns: its form has no members, and reads as a field without
// locations.
LocalAnisotropy deserialize_local_anisotropy_state(const json::Value& v);

}  // namespace orvanta::estimation::persist
