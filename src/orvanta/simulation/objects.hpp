#pragma once

// Categorical training images drawn as sinuous channels and ellipsoids over a background code.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "orvanta/core/grid.hpp"

namespace orvanta::core {
class BlockModel;
}

namespace orvanta::simulation {

struct FixedParam {
    double value = 0;
};
struct UniformParam {
    double min = 0, max = 0;
};
// A size or angle: one value, or a range drawn uniformly for each object.
using ObjectParam = std::variant<FixedParam, UniformParam>;

struct ChannelShape {
    ObjectParam width, thickness, azimuth, wavelength, amplitude;
};
struct EllipsoidShape {
    std::array<ObjectParam, 3> radii;  // major, semi-major, minor
    ObjectParam azimuth, dip, rake;
};
using ObjectShape = std::variant<ChannelShape, EllipsoidShape>;

struct ObjectSet {
    ObjectShape shape;
    double proportion = 0;
    std::uint8_t code = 0;
};

enum class ParamRule { AboveZero, ZeroOrMore, Finite };

// Fails when a value (or either end of a range) is not finite or breaks `rule`, or a range runs
// backwards.
void check_object_param(const ObjectParam& value, std::size_t set, const char* name, ParamRule rule);

// The codes of every cell of `grid` (one byte per cell, cell order).
std::vector<std::uint8_t> draw_object_codes(const core::BlockGrid& grid, const std::vector<ObjectSet>& sets,
                                            std::uint8_t background, std::uint64_t seed);

// A regular model on `grid` whose one column holds the codes.
core::BlockModel draw_object_training_image(const core::BlockGrid& grid, const std::vector<ObjectSet>& sets,
                                            std::uint8_t background, const std::string& column,
                                            std::uint64_t seed);

}  // namespace orvanta::simulation
