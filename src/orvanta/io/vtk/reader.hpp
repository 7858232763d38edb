#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvanta/core/block_model.hpp"
#include "orvanta/core/mesh.hpp"
#include "orvanta/core/point_set.hpp"
#include "orvanta/core/polylines.hpp"
#include "orvanta/io/missing_values.hpp"
#include "orvanta/io/vtk/document.hpp"

namespace orvanta::io::vtk {

using VtkData = std::variant<core::PointSet, core::Polylines, core::Mesh, core::BlockModel>;

// The cell lists of a PolyData or UnstructuredGrid piece; `offsets` is empty or starts at 0 with one
// entry more than there are cells. Cells that all have three points, each below the point count, may
// be held as `triples` instead, with `offsets` and `connectivity` empty.
struct VtkCells {
    std::vector<std::uint8_t> types;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> connectivity;
    std::vector<core::Triangle> triples;
};

// Reads one VTK XML file. `memory` bounds what sizes from the file may claim. No length unit is set.
VtkData read_vtk_file(const std::string& path, bool point_data, const MissingValues& missing,
                      std::uint64_t memory = UINT64_MAX);
// The same over bytes already in memory, `kind` standing for the extension.
VtkData read_vtk_bytes(std::string_view bytes, const std::string& path, const std::string& kind, bool point_data,
                       const MissingValues& missing, std::uint64_t memory = UINT64_MAX);

// One nullable column per array component; nodata values and NaN become null, `_valid` arrays mask
// their partners and are dropped.
core::AttributeTable attribute_table(const VtkDocument& doc, const XmlElement* element, std::uint64_t rows);
// Rows by index in index order, schema kept; FileFormatError (Arrow) on failure.
core::AttributeTable select_table_rows(const core::AttributeTable& table, std::vector<std::uint32_t> rows);

std::optional<core::BlockGrid> fit_block_grid(const core::Vec3& origin, const std::array<core::Vec3, 3>& edges,
                                              const std::array<std::uint64_t, 3>& counts);
double lattice_tolerance(std::span<const core::Vec3> points);

VtkData cells_to_container(std::vector<core::Vec3> points, core::AttributeTable point_table, VtkCells cells,
                           core::AttributeTable cell_table);
VtkData grid_to_container(const VtkDocument& doc, const std::string& kind, const XmlElement& dataset,
                          const XmlElement& piece, bool point_data);

}  // namespace orvanta::io::vtk
