#pragma once

// Value and level encodings of Parquet pages. Decoders read bytes that may be damaged: every count
// and length is checked against the bytes present and the values expected.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvanta::io::parquet {

int bit_width_of(std::uint64_t max_value);

// RLE / bit-packing hybrid without a length prefix.
void rle_encode(std::span<const std::uint32_t> values, int bit_width, std::vector<std::uint8_t>& out);
// Decodes exactly `count` values; fails on short data or a value beyond `max_value`.
void rle_decode(const std::uint8_t* data, std::size_t size, int bit_width, std::size_t count,
                std::uint32_t max_value, std::uint32_t* out);

// DELTA_BINARY_PACKED over 32- or 64-bit integers (values given widened to 64 bits; arithmetic wraps
// at `bits`).
void delta_encode(std::span<const std::int64_t> values, int bits, std::vector<std::uint8_t>& out);
// Decodes `count` values; returns the bytes consumed.
std::size_t delta_decode(const std::uint8_t* data, std::size_t size, int bits, std::size_t count, std::int64_t* out);

// BYTE_STREAM_SPLIT of `count` values of `width` bytes.
void byte_stream_split_encode(const std::uint8_t* values, std::size_t count, int width, std::uint8_t* out);
void byte_stream_split_decode(const std::uint8_t* data, std::size_t count, int width, std::uint8_t* out);

}  // namespace orvanta::io::parquet
