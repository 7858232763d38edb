#pragma once

#include <cstdint>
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

// The text of one file and, in appended mode, its raw appended block.
class VtkWriter {
public:
    explicit VtkWriter(bool ascii) : ascii_(ascii) {}

    void write_vtk_prologue(std::string_view dataset, std::string_view extra);
    void write_attribute_section(std::string_view section, const core::AttributeTable& table);
    void write_data_array(std::string_view type, std::string_view name, std::uint64_t components,
                          const std::vector<double>& values);
    void write_points(const std::vector<core::Vec3>& points);
    void write_cell_arrays(const std::vector<std::uint64_t>& connectivity, const std::vector<std::uint64_t>& offsets,
                           const std::vector<std::uint8_t>& types, bool write_types);
    void line(std::string_view text) {
        text_.append(text);
        text_.push_back('\n');
    }
    std::string finish_vtk_document(std::string_view dataset);

private:
    std::string text_;
    std::string appended_;
    bool ascii_;
};

// The bytes of the file `write_vtk_file` writes for that kind ("vtp", "vtu", "vti", ...).
std::string vtk_file_bytes(const std::string& kind, const VtkData& data, bool ascii);
// Writes the file through the one output routine; nothing reaches the disk when formatting fails.
void write_vtk_file(const std::string& path, const VtkData& data, bool ascii);

}  // namespace orvanta::io::vtk
