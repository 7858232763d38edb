#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/io/vtk/reader.hpp"

namespace orvanta::io::vtk {

// Points, cells and tables of a PolyData or UnstructuredGrid file to be written.
struct CellDataset {
    std::vector<core::Vec3> points;
    core::AttributeTable point_table;
    std::vector<std::uint8_t> cell_types;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> connectivity;
    core::AttributeTable cell_table;
};

CellDataset cell_dataset_from_container(const VtkData& data);

// The text of one file and, in appended mode, how to produce each array of its raw appended block:
// the block is written only when the file is, straight from the data, so that it is never held whole.
class VtkWriter {
public:
    explicit VtkWriter(bool ascii) : ascii_(ascii) {}

    void write_vtk_prologue(std::string_view dataset, std::string_view extra);
    void write_attribute_section(std::string_view section, const core::AttributeTable& table);
    void write_data_array(std::string_view type, std::string_view name, std::uint64_t components,
                          const std::vector<double>& values);
    // The points and cell lists are read when the file is written: they must outlive `write_to`.
    void write_points(const std::vector<core::Vec3>& points);
    void write_cell_arrays(const std::vector<std::uint64_t>& connectivity, const std::vector<std::uint64_t>& offsets,
                           const std::vector<std::uint8_t>& types, bool write_types);
    void line(std::string_view text) {
        text_.append(text);
        text_.push_back('\n');
    }
    std::string finish_vtk_document(std::string_view dataset);
    // Closes the document and hands its bytes to `sink` in order, a stretch at a time.
    void write_to(std::string_view dataset, const std::function<void(std::string_view)>& sink);

    // `count` values from `value(i)`, encoded as `write_data_array` does; in appended mode `value` is
    // kept and called when the file is written.
    template <class Value>
    void write_array(std::string_view type, std::string_view name, std::uint64_t components, std::size_t count,
                     Value value);

private:
    // One array of the appended block: its byte count, and how to encode values [first, first + n)
    // at `out`.
    struct Block {
        std::uint64_t bytes;
        std::size_t width;
        std::function<void(char* out, std::size_t first, std::size_t n)> encode;
    };

    void open_array(std::string_view type, std::string_view name, std::uint64_t components);
    void put_number(double v, bool f32);
    std::string text_;
    std::vector<Block> blocks_;
    std::uint64_t appended_size_ = 0;
    bool ascii_;
};

template <class Value>
void VtkWriter::write_array(std::string_view type, std::string_view name, std::uint64_t components, std::size_t count,
                           Value value) {
    open_array(type, name, components);
    const bool f32 = type == "Float32";
    if (ascii_) {
        text_ += " format=\"ascii\">\n";
        for (std::size_t i = 0; i < count; ++i) put_number(value(i), f32);
        text_ += "\n</DataArray>\n";
        return;
    }
    text_ += " format=\"appended\" offset=\"" + std::to_string(appended_size_) + "\"/>\n";
    const std::size_t width = f32 ? 4 : type == "UInt8" ? 1 : 8;
    const std::uint64_t bytes = std::uint64_t{count} * width;
    appended_size_ += 8 + bytes;
    std::function<void(char*, std::size_t, std::size_t)> encode;
    if (type == "Float64") {
        encode = [value](char* p, std::size_t first, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                const double v = value(first + i);
                std::memcpy(p + 8 * i, &v, 8);
            }
        };
    } else if (f32) {
        encode = [value](char* p, std::size_t first, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                const float v = static_cast<float>(value(first + i));
                std::memcpy(p + 4 * i, &v, 4);
            }
        };
    } else if (type == "Int64") {
        encode = [value](char* p, std::size_t first, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                const double d = value(first + i);
                // Truncated toward zero, saturating; NaN is 0.
                const std::int64_t v = std::isnan(d) ? 0
                                       : d >= 9223372036854775808.0   ? INT64_MAX
                                       : d < -9223372036854775808.0   ? INT64_MIN
                                                                      : static_cast<std::int64_t>(d);
                std::memcpy(p + 8 * i, &v, 8);
            }
        };
    } else {
        encode = [value](char* p, std::size_t first, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                const double d = value(first + i);
                p[i] = static_cast<char>(std::isnan(d) ? 0 : static_cast<std::uint8_t>(d < 0 ? 0 : d > 255 ? 255 : d));
            }
        };
    }
    blocks_.push_back({bytes, width, std::move(encode)});
}

// The bytes of the file `write_vtk_file` writes for that kind ("vtp", "vtu", "vti", ...).
std::string vtk_file_bytes(const std::string& kind, const VtkData& data, bool ascii);
// Writes the file through the one output routine; nothing reaches the disk when formatting fails.
void write_vtk_file(const std::string& path, const VtkData& data, bool ascii);

}  // namespace orvanta::io::vtk
