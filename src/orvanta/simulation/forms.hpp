#pragma once

// Persisted JSON forms of the simulation parameters: turning-bands parameters, the decorrelating
// transform and the factors of a multivariate run, and the list readers of the simulation records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvanta/estimation/search.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/json/writer.hpp"
#include "orvanta/simulation/turning_bands.hpp"
#include "orvanta/transforms/decorrelation.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::simulation {

// The simulator of one factor: sequential Gaussian simulation over its search passes, or turning bands.
struct SgsFactor {
    variogram::Variogram variogram;
    std::vector<estimation::Search> passes;
};
struct BandsFactor {
    variogram::Variogram variogram;
    TurningBandsParams params;
};
using Factor = std::variant<SgsFactor, BandsFactor>;

// Deepest nesting a stored transform or factor may have; real ones are a few levels deep.
inline constexpr std::size_t kMaxStateDepth = 256;
// Refuses a value nested deeper than `max_depth` levels, without recursing.
void check_nesting_depth(const json::Value& v, std::size_t max_depth, const char* what);

void write_turning_bands_params(const TurningBandsParams& p, json::Writer& w);
TurningBandsParams read_turning_bands_params(const json::Value& v);

void write_decorrelation(const transforms::Decorrelation& d, json::Writer& w);
void write_optional_decorrelation(const std::optional<transforms::Decorrelation>& d, json::Writer& w);
transforms::Decorrelation deserialize_decorrelation(const json::Value& v);
std::optional<transforms::Decorrelation> deserialize_optional_decorrelation(const json::Value& v);

void write_factor(const Factor& f, json::Writer& w);
Factor visit_factor_variant(const json::Value& v);

// The training image of one zone of a stored SNESIM: its label as stored, its grid size, and its codes
// (empty for an image of values) or its values (none for an image of codes; a missing cell is none).
struct ZoneImage {
    json::Value zone;
    std::array<std::uint64_t, 3> dims{0, 0, 0};
    std::vector<std::uint8_t> codes;
    std::optional<std::vector<std::optional<float>>> values;
};

void write_zone_image(const ZoneImage& z, json::Writer& w);
ZoneImage read_zone_image(const json::Value& v);
// Numbers, null for a missing or non-finite cell.
void write_optional_f32_list(const std::vector<std::optional<float>>& values, json::Writer& w);
// Exactly three unsigned integers.
std::array<std::uint64_t, 3> read_dims(const json::Value& v);

// List readers: element by element, the first failing element ending the read.
std::vector<Factor> read_factor_list(const json::Value& v);
std::vector<std::optional<float>> read_optional_f32_list(const json::Value& v);
std::vector<std::uint8_t> read_u8_list(const json::Value& v);
std::vector<double> read_f64_list(const json::Value& v);
std::vector<std::uint64_t> read_u64_list(const json::Value& v);
std::vector<double> read_float_list(const json::Value& v);
std::vector<std::vector<double>> read_float_list_list(const json::Value& v);
std::vector<std::vector<double>> read_f64_list_list(const json::Value& v);
std::vector<std::optional<std::string>> read_optional_text_list(const json::Value& v);
std::vector<std::optional<std::uint32_t>> read_optional_u32_list(const json::Value& v);
std::vector<ZoneImage> read_zone_image_list(const json::Value& v);

}  // namespace orvanta::simulation
