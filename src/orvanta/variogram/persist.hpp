#pragma once

// JSON forms of the variogram records. Writers append compact objects; readers walk parsed values and
// throw json::JsonError (Read) with the record layer's texts.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/json/read.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"
#include "orvanta/variogram/coregionalization.hpp"
#include "orvanta/variogram/model.hpp"
#include "orvanta/variogram/transiogram.hpp"

namespace orvanta::variogram {

void serialize_model(const Model& model, json::Writer& w);
void serialize_structure(const Structure& structure, json::Writer& w);
void serialize_angles(const Anisotropy& anisotropy, json::Writer& w);
void serialize_variogram(const Variogram& variogram, json::Writer& w);
// The three variogram members, then "length_unit" and "unit" when present.
void serialize_variogram_repr(const Variogram& variogram, const std::optional<std::string>& length_unit,
                              const std::optional<std::string>& unit, json::Writer& w);
std::string variogram_to_json(const Variogram& variogram);

// Readers. `mode` Buffered is the looser reading used inside merged records.
Model deserialize_model(const json::Value& v, json::Mode mode = json::Mode::Direct);
Structure deserialize_structure(const json::Value& v, json::Mode mode = json::Mode::Direct);
// The six angle numbers, turned into an Anisotropy (its refusal becomes the read error).
Anisotropy deserialize_angles(const json::Value& v, json::Mode mode = json::Mode::Direct);
// None for null, else the angles.
std::optional<Anisotropy> deserialize_optional_anisotropy(const json::Value& v,
                                                          json::Mode mode = json::Mode::Direct);
Variogram deserialize_variogram(const json::Value& v, json::Mode mode = json::Mode::Direct);

struct VariogramRepr {
    Variogram variogram;
    std::optional<std::string> length_unit;
    std::optional<std::string> unit;
};
// The parameters of the Python Variogram: an object with the variogram members and the two units.
VariogramRepr read_variogram_json_fields(const json::Value& object);
// None for null, else read_variogram_json_fields.
std::optional<VariogramRepr> deserialize_optional_variogram(const json::Value& v);

struct FactorialSelection {
    bool nugget = false;
    std::vector<std::uint64_t> structures;
};
FactorialSelection read_factorial_selection_fields(const json::Value& object);

// Content of the "sgs" / "bands" factor variants: a two-element array whose first element is a
// variogram. Returns it with a copy of the second element, which its own reader takes; nothing in the
// result refers back to `content`, so it may be a temporary.
std::pair<Variogram, json::Value> deserialize_factor_sgs_variant(const json::Value& content);
std::pair<Variogram, json::Value> deserialize_factor_bands_variant(const json::Value& content);

void serialize_coreg_structure(const CoregStructure& s, json::Writer& w);
void serialize_coregionalization(const Coregionalization& c, json::Writer& w);
void serialize_transiogram(const Transiogram& t, json::Writer& w);
CoregStructure deserialize_coreg_structure(const json::Value& v, json::Mode mode = json::Mode::Direct);
// The raw record; Coregionalization::from_unchecked validates it.
CoregUnchecked deserialize_coreg_unchecked(const json::Value& v, json::Mode mode = json::Mode::Direct);
// Read and validated; a refusal of the model becomes the read error.
Coregionalization deserialize_coregionalization(const json::Value& v, json::Mode mode = json::Mode::Direct);
Transiogram deserialize_transiogram(const json::Value& v, json::Mode mode = json::Mode::Direct);

}  // namespace orvanta::variogram
