#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvanta/core/block_model.hpp"

namespace orvanta::io {

// One numeric column of a regular or masked model as a SEG-Y revision 1 cube of IEEE floats, one
// trace per (x, y) column of cells. Throws FileFormatError.
void write_segy_file(const std::string& path, const core::BlockModel& model, const std::string& column, double nodata);

struct ScaledI16 {
    std::int16_t value;
    std::int16_t scalar;
};
// The 16-bit value and SEG-Y scalar that store `v` exactly, if any.
std::optional<ScaledI16> encode_scaled_i16(double v);

struct SegyReadOptions {
    std::string column = "amplitude";
    std::uint64_t inline_byte = 189;
    std::uint64_t crossline_byte = 193;
    std::uint64_t x_byte = 181;
    std::uint64_t y_byte = 185;
    std::optional<double> nodata;
};

// A post-stack cube as a regular 3-D model with one float32 column, its grid fitted to the traces'
// line numbers and CDP coordinates. Throws FileFormatError.
core::BlockModel read_segy_file(const std::string& path, const SegyReadOptions& options);

enum class SegyByteOrder { Big, Little, Undecided };
SegyByteOrder detect_segy_byte_order(std::span<const std::uint8_t, 400> binary_header);
float decode_segy_sample(SegyByteOrder order, std::uint16_t format, const std::uint8_t* bytes);
// `count` samples of one trace.
void decode_segy_trace(SegyByteOrder order, std::uint16_t format, const std::uint8_t* bytes, std::uint64_t count,
                       float* out);

struct LineAxis {
    std::int64_t first;
    std::int64_t step;
    std::uint64_t count;
};
LineAxis segy_line_axis(std::vector<std::int32_t> numbers);

struct SurveyGeometry {
    std::array<double, 2> origin;
    std::array<double, 2> b;  // one step of i
    std::array<double, 2> c;  // one step of j
};
struct TracePosition {
    double i, j, x, y;
};
// Throws FileFormatError (Segy).
SurveyGeometry fit_survey_geometry(const std::vector<TracePosition>& traces);

}  // namespace orvanta::io
