#include "orvanta/io/vtk/reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"

namespace orvanta::io::vtk {

using core::AttributeTable;
using core::Vec3;

namespace {

FileFormatError err(std::string text) { return FileFormatError::vtk(std::move(text)); }

template <class F>
auto core_call(F&& f) {
    try {
        return f();
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
}

template <class F>
auto arrow_call(F&& f) {
    try {
        return f();
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
}

struct Column {
    std::string name;
    bool f32 = false;
    std::vector<double> values;
    std::vector<bool> valid;
};

AttributeTable drop_column(const AttributeTable& table, std::size_t index) {
    std::vector<columnar::Field> fields;
    std::vector<columnar::ArrayPtr> columns;
    for (std::size_t i = 0; i < table.num_columns(); ++i) {
        if (i == index) continue;
        fields.push_back(table.field(i));
        columns.push_back(table.column(i));
    }
    return arrow_call([&] {
        return columnar::RecordBatch::make(
            std::make_shared<const columnar::Schema>(std::move(fields), table.schema()->metadata), std::move(columns),
            table.num_rows());
    });
}

std::vector<double> column_as_f64(const columnar::ArrayPtr& column, std::vector<bool>& valid) {
    const columnar::ArrayPtr f = arrow_call([&] { return columnar::cast(column, columnar::float64()); });
    std::vector<double> out(static_cast<std::size_t>(f->length));
    valid.assign(out.size(), true);
    const double* v = f->values<double>();
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (f->is_null(static_cast<std::int64_t>(i)))
            valid[i] = false;
        else
            out[i] = v[i];
    }
    return out;
}

// An unsigned whole number from a file value, or none for a negative, NaN or fractional one.
std::optional<std::uint64_t> whole_index(double v) {
    if (!(v >= 0.0) || v != std::floor(v)) return std::nullopt;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

void read_cell_section(const VtkDocument& doc, const XmlElement& section, const std::vector<double>* types,
                       std::uint8_t implied, VtkCells& cells) {
    const std::vector<double> conn = data_array_values(doc, named_data_array(section, "connectivity"));
    const std::vector<double> offsets = data_array_values(doc, named_data_array(section, "offsets"));
    if (types && types->size() != offsets.size()) throw err("one cell type per cell expected");
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        const auto offset = whole_index(offsets[k]);
        if (!offset || *offset < previous || *offset > conn.size()) throw err("cell offsets outside the connectivity");
        std::uint8_t type = implied;
        if (types) {
            const double t = (*types)[k];
            type = std::isnan(t) ? 0 : static_cast<std::uint8_t>(std::clamp(t, 0.0, 255.0));
        }
        if (cells.offsets.empty()) cells.offsets.push_back(0);
        for (std::uint64_t i = previous; i < *offset; ++i) {
            const auto id = whole_index(conn[i]);
            if (!id) throw err("cell point index outside the points");
            cells.connectivity.push_back(*id);
        }
        cells.types.push_back(type);
        cells.offsets.push_back(cells.connectivity.size());
        previous = *offset;
    }
}

std::array<Vec3, 4> hexahedron_frame(const std::vector<Vec3>& points, const VtkCells& cells, std::size_t c) {
    const std::uint64_t* ids = cells.connectivity.data() + cells.offsets[c];
    const Vec3& p0 = points[ids[0]];
    const auto minus = [&](std::uint64_t id) {
        const Vec3& q = points[id];
        return Vec3{q[0] - p0[0], q[1] - p0[1], q[2] - p0[2]};
    };
    return {p0, minus(ids[1]), minus(cells.types[c] == 11 ? ids[2] : ids[3]), minus(ids[4])};
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

std::optional<VtkData> cells_as_blocks(const std::vector<Vec3>& points, const VtkCells& cells,
                                       const AttributeTable& cell_table) {
    const std::size_t n = cells.types.size();
    const double t = lattice_tolerance(points);
    const auto first = hexahedron_frame(points, cells, 0);
    const Vec3& P = first[0];
    const std::array<Vec3, 3> E{first[1], first[2], first[3]};
    const auto grid0 = fit_block_grid(P, E, {1, 1, 1});
    if (!grid0) return std::nullopt;
    std::vector<std::array<std::int64_t, 3>> pos(n);
    for (std::size_t c = 0; c < n; ++c) {
        const auto f = hexahedron_frame(points, cells, c);
        for (int a = 0; a < 3; ++a)
            for (int k = 0; k < 3; ++k)
                if (!(std::fabs(f[a + 1][k] - E[a][k]) <= t)) return std::nullopt;
        const Vec3 d{f[0][0] - P[0], f[0][1] - P[1], f[0][2] - P[2]};
        double r[3];
        for (int a = 0; a < 3; ++a) r[a] = std::round(dot(d, E[a]) / dot(E[a], E[a]));
        for (int k = 0; k < 3; ++k) {
            const double q = P[k] + r[0] * E[0][k] + r[1] * E[1][k] + r[2] * E[2][k];
            if (!(std::fabs(f[0][k] - q) <= t)) return std::nullopt;
        }
        for (int a = 0; a < 3; ++a) pos[c][a] = saturating_i64(r[a]);
    }
    std::array<std::int64_t, 3> lo = pos[0], hi = pos[0];
    for (const auto& p : pos)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    std::array<std::uint64_t, 3> count{};
    unsigned __int128 product = 1;
    for (int a = 0; a < 3; ++a) {
        const __int128 span = static_cast<__int128>(hi[a]) - lo[a] + 1;
        if (span > (static_cast<__int128>(1) << 62)) return std::nullopt;
        count[a] = static_cast<std::uint64_t>(span);
        product *= static_cast<unsigned __int128>(span);
        if (product > (static_cast<unsigned __int128>(1) << 62)) return std::nullopt;
    }
    core::BlockGrid grid = *grid0;
    for (int k = 0; k < 3; ++k)
        grid.origin[k] = P[k] + static_cast<double>(lo[0]) * E[0][k] + static_cast<double>(lo[1]) * E[1][k] +
                         static_cast<double>(lo[2]) * E[2][k];
    grid.count = count;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
    for (std::size_t c = 0; c < n; ++c) {
        const auto i = static_cast<std::uint64_t>(pos[c][0] - lo[0]);
        const auto j = static_cast<std::uint64_t>(pos[c][1] - lo[1]);
        const auto k = static_cast<std::uint64_t>(pos[c][2] - lo[2]);
        keyed[c] = {i + count[0] * (j + count[1] * k), static_cast<std::uint32_t>(c)};
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t c = 1; c < n; ++c)
        if (keyed[c].first == keyed[c - 1].first) return std::nullopt;
    std::vector<std::uint32_t> rows(n);
    std::vector<std::uint64_t> index(n);
    for (std::size_t c = 0; c < n; ++c) {
        rows[c] = keyed[c].second;
        index[c] = keyed[c].first;
    }
    try {
        AttributeTable table = select_table_rows(cell_table, std::move(rows));
        if (n == grid.cell_count()) return VtkData(core::BlockModel::new_regular(grid, std::move(table)));
        return VtkData(core::BlockModel::new_masked(grid, std::move(index), std::move(table)));
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::vector<double> parse_numbers(std::string_view name, std::string_view text) {
    try {
        return parse_ascii_values(text);
    } catch (const FileFormatError&) {
        throw err("`" + std::string(name) + "` must hold numbers");
    }
}

std::vector<double> parse_fixed_numbers(std::string_view name, std::string_view text, std::size_t count) {
    auto v = parse_numbers(name, text);
    if (v.size() != count) throw err("`" + std::string(name) + "` must hold " + std::to_string(count) + " numbers");
    return v;
}

std::uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

AttributeTable select_table_rows(const AttributeTable& table, std::vector<std::uint32_t> rows) {
    if (table.num_columns() == 0) return core::empty_table(static_cast<std::int64_t>(rows.size()));
    return arrow_call([&] {
        const auto index = columnar::make_uint32_array(std::move(rows));
        return columnar::take(table, *index);
    });
}

AttributeTable attribute_table(const VtkDocument& doc, const XmlElement* element, std::uint64_t rows) {
    if (rows > static_cast<std::uint64_t>(INT64_MAX)) throw err("too many rows");
    std::vector<Column> cols;
    if (element) {
        for (const XmlElement& a : find_elements(element->body, "DataArray")) {
            const std::string* type = get_attribute(a, "type");
            if (!type || data_type_size(*type) == 0) continue;
            const std::string* n = get_attribute(a, "Name");
            const std::string name = n ? *n : std::string("array");
            std::uint64_t comps = count_attribute(a, "NumberOfComponents");
            if (comps == 0) comps = 1;
            // Every component becomes a column of its own, also when there are no rows to bound them.
            if (comps > doc.memory / 1024)
                throw err("array `" + name + "` of " + std::to_string(comps) +
                          " components does not fit in the free memory");
            const std::vector<double> values = data_array_values(doc, a);
            const unsigned __int128 expected = static_cast<unsigned __int128>(comps) * rows;
            if (values.size() != expected)
                throw err("array `" + name + "` has " + std::to_string(values.size()) + " values, expected " +
                          (expected > UINT64_MAX ? std::string("more") : std::to_string(static_cast<std::uint64_t>(expected))));
            const bool f32 = *type == "Float32";
            for (std::uint64_t c = 0; c < comps; ++c) {
                Column col;
                col.name = comps == 1 ? name : name + "_" + std::to_string(c);
                col.f32 = f32;
                col.values.resize(rows);
                col.valid.assign(rows, true);
                for (std::uint64_t r = 0; r < rows; ++r) {
                    const double v = values[r * comps + c];
                    bool null = std::isnan(v);
                    for (double nd : doc.nodata_values)
                        if (v == nd || (f32 && v == static_cast<double>(static_cast<float>(nd)))) null = true;
                    if (null) {
                        col.valid[r] = false;
                        col.values[r] = 0.0;
                    } else {
                        col.values[r] = v;
                    }
                }
                cols.push_back(std::move(col));
            }
        }
    }
    std::vector<bool> drop(cols.size(), false);
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const std::string& name = cols[i].name;
        if (name.size() < 6 || name.compare(name.size() - 6, 6, "_valid") != 0) continue;
        const std::string base = name.substr(0, name.size() - 6);
        std::size_t partner = cols.size();
        for (std::size_t j = 0; j < cols.size(); ++j)
            if (cols[j].name == base) {
                partner = j;
                break;
            }
        if (partner == cols.size()) continue;
        for (std::uint64_t r = 0; r < rows; ++r)
            if (!(cols[i].valid[r] && cols[i].values[r] == 1.0)) {
                cols[partner].valid[r] = false;
                cols[partner].values[r] = 0.0;
            }
        drop[i] = true;
    }
    std::vector<std::pair<std::string, columnar::ArrayPtr>> built;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (drop[i]) continue;
        Column& c = cols[i];
        const bool any_null = std::find(c.valid.begin(), c.valid.end(), false) != c.valid.end();
        const std::vector<bool>* validity = any_null ? &c.valid : nullptr;
        columnar::ArrayPtr array;
        if (c.f32) {
            std::vector<float> f(c.values.size());
            for (std::size_t r = 0; r < f.size(); ++r) f[r] = static_cast<float>(c.values[r]);
            array = arrow_call([&] { return columnar::make_float32_array(std::move(f), validity); });
        } else {
            array = arrow_call([&] { return columnar::make_float64_array(std::move(c.values), validity); });
        }
        built.emplace_back(std::move(c.name), std::move(array));
    }
    if (built.empty()) return core::empty_table(static_cast<std::int64_t>(rows));
    return arrow_call([&] { return columnar::RecordBatch::from_columns(built); });
}

std::optional<core::BlockGrid> fit_block_grid(const Vec3& origin, const std::array<Vec3, 3>& edges,
                                              const std::array<std::uint64_t, 3>& counts) {
    Vec3 l{}, u[3];
    for (int a = 0; a < 3; ++a) {
        l[a] = std::sqrt(dot(edges[a], edges[a]));
        for (int k = 0; k < 3; ++k) u[a][k] = edges[a][k] / l[a];
    }
    const double c01 = dot(u[0], u[1]), c12 = dot(u[1], u[2]), c02 = dot(u[0], u[2]);
    if (!(std::fabs(c01) < 1e-9 && std::fabs(c12) < 1e-9 && std::fabs(c02) < 1e-9)) return std::nullopt;
    if (!(dot(u[2], cross(u[0], u[1])) > 0.0)) return std::nullopt;
    const Vec3 rot = core::anisotropy_angles_from_axes(u[1], Vec3{-u[0][0], -u[0][1], -u[0][2]});
    core::BlockGrid grid;
    grid.origin = origin;
    grid.size = l;
    grid.count = counts;
    grid.rotation = {rot[0] + 0.0, rot[1] + 0.0, rot[2] + 0.0};
    try {
        grid.validate();
    } catch (const Error&) {
        return std::nullopt;
    }
    return grid;
}

double lattice_tolerance(std::span<const Vec3> points) {
    double m = 1.0;
    for (const Vec3& p : points)
        for (double v : p)
            if (!std::isnan(v)) m = std::max(m, std::fabs(v));
    return 1e-7 * m;
}

VtkData cells_to_container(std::vector<Vec3> points, AttributeTable point_table, VtkCells cells,
                           AttributeTable cell_table) {
    const std::size_t n = cells.types.size();
    const auto ids_of = [&](std::size_t c) {
        return std::span<const std::uint64_t>(cells.connectivity.data() + cells.offsets[c],
                                              cells.offsets[c + 1] - cells.offsets[c]);
    };
    bool any_surface = false, any_line = false, all_blocks = n > 0;
    for (std::size_t c = 0; c < n; ++c) {
        const std::uint8_t t = cells.types[c];
        any_surface |= t >= 5 && t <= 9;
        any_line |= t == 3 || t == 4;
        all_blocks &= (t == 11 || t == 12) && ids_of(c).size() == 8;
    }
    if (any_surface) {
        if (points.size() > UINT32_MAX) throw err("too many points");
        std::vector<core::Triangle> triangles;
        std::vector<std::uint32_t> source;
        for (std::size_t c = 0; c < n; ++c) {
            const std::uint8_t t = cells.types[c];
            if (t < 5 || t > 9) continue;
            const auto span = ids_of(c);
            std::uint32_t pixel[4];
            const bool reorder = t == 8 && span.size() == 4;
            if (reorder) {
                pixel[0] = static_cast<std::uint32_t>(span[0]);
                pixel[1] = static_cast<std::uint32_t>(span[1]);
                pixel[2] = static_cast<std::uint32_t>(span[3]);
                pixel[3] = static_cast<std::uint32_t>(span[2]);
            }
            const auto id = [&](std::size_t i) { return reorder ? pixel[i] : static_cast<std::uint32_t>(span[i]); };
            for (std::size_t i = 0; i + 2 < span.size(); ++i) {
                if (t == 6)
                    triangles.push_back(i % 2 == 0 ? core::Triangle{id(i), id(i + 1), id(i + 2)}
                                                   : core::Triangle{id(i + 1), id(i), id(i + 2)});
                else
                    triangles.push_back({id(0), id(i + 1), id(i + 2)});
                source.push_back(static_cast<std::uint32_t>(c));
            }
        }
        core::Mesh mesh = core_call([&] { return core::Mesh::make(std::move(points), std::move(triangles)); });
        for (std::size_t i = 0; i < point_table.num_columns(); ++i)
            mesh = core_call([&] { return mesh.with_vertex_column(point_table.field(i).name, point_table.column(i)); });
        const AttributeTable faces = select_table_rows(cell_table, std::move(source));
        for (std::size_t i = 0; i < faces.num_columns(); ++i)
            mesh = core_call([&] { return mesh.with_face_column(faces.field(i).name, faces.column(i)); });
        return mesh;
    }
    if (any_line) {
        std::vector<double> feature;
        std::vector<bool> feature_valid;
        const columnar::ArrayPtr fcol = cell_table.column_by_name("feature");
        if (fcol) feature = column_as_f64(fcol, feature_valid);
        std::vector<Vec3> vertices;
        std::vector<std::uint32_t> parts{0}, features{0}, rows;
        std::vector<bool> closed;
        std::size_t k = 0, prev = 0;
        for (std::size_t c = 0; c < n; ++c) {
            const std::uint8_t t = cells.types[c];
            if (t != 3 && t != 4) continue;
            auto ids = ids_of(c);
            const bool is_closed = ids.size() >= 3 && ids.front() == ids.back();
            if (is_closed) ids = ids.first(ids.size() - 1);
            for (std::uint64_t id : ids) vertices.push_back(points[id]);
            if (vertices.size() >= (std::uint64_t{1} << 32)) throw err("too many points");
            parts.push_back(static_cast<std::uint32_t>(vertices.size()));
            closed.push_back(is_closed);
            const bool joins = k > 0 && fcol && feature_valid[c] && feature_valid[prev] && feature[c] == feature[prev];
            if (joins) {
                ++features.back();
            } else {
                features.push_back(features.back() + 1);
                rows.push_back(static_cast<std::uint32_t>(c));
            }
            prev = c;
            ++k;
        }
        AttributeTable table = select_table_rows(cell_table, std::move(rows));
        if (const auto i = table.index_of("feature")) table = drop_column(table, *i);
        return core_call([&] {
            return core::Polylines::make(std::move(vertices), std::move(parts), std::move(features), std::move(closed),
                                         std::move(table));
        });
    }
    if (all_blocks) {
        if (auto blocks = cells_as_blocks(points, cells, cell_table)) return std::move(*blocks);
        std::vector<Vec3> centres(n);
        for (std::size_t c = 0; c < n; ++c) {
            const auto f = hexahedron_frame(points, cells, c);
            for (int k = 0; k < 3; ++k) centres[c][k] = f[0][k] + (f[1][k] + f[2][k] + f[3][k]) / 2.0;
        }
        return core_call([&] { return core::PointSet::make(std::move(centres), std::move(cell_table)); });
    }
    return core_call([&] { return core::PointSet::make(std::move(points), std::move(point_table)); });
}

VtkData grid_to_container(const VtkDocument& doc, const std::string& kind, const XmlElement& dataset,
                          const XmlElement& piece, bool point_data) {
    const std::string* ext_text = get_attribute(piece, "Extent");
    if (!ext_text) ext_text = get_attribute(dataset, "WholeExtent");
    const auto ext = parse_fixed_numbers("Extent", ext_text ? std::string_view(*ext_text) : std::string_view(), 6);
    std::array<std::uint64_t, 3> nn{}, cc{};
    for (int a = 0; a < 3; ++a) {
        nn[a] = saturating_u64(ext[2 * a + 1] - ext[2 * a] + 1.0);
        cc[a] = nn[a] <= 1 ? 1 : nn[a] - 1;
    }
    // Sizes claimed by the extent alone, checked before anything is allocated: cells are numbered in
    // 32 bits, and the nodes (with the tables built over them) must fit in the free memory.
    const bool empty = nn[0] == 0 || nn[1] == 0 || nn[2] == 0;
    const auto bounded_product = [](const std::array<std::uint64_t, 3>& v, std::uint64_t limit) {
        std::uint64_t p = 1;
        for (std::uint64_t x : v) {
            if (x != 0 && p > limit / x) return limit + 1;
            p *= x;
        }
        return p;
    };
    constexpr std::uint64_t kCellLimit = std::uint64_t{1} << 32;
    const std::uint64_t C = empty ? 0 : bounded_product(cc, kCellLimit);
    if (C >= kCellLimit) throw err("grids of 2^32 cells or more are not supported");
    const std::uint64_t node_limit = doc.memory / 64;
    const std::uint64_t N = bounded_product(nn, node_limit);
    if (N > node_limit)
        throw err("a grid of " + std::to_string(nn[0]) + " x " + std::to_string(nn[1]) + " x " + std::to_string(nn[2]) +
                  " nodes does not fit in the free memory");

    std::vector<Vec3> nodes;
    Vec3 spacing{1, 1, 1};
    if (kind == "vti") {
        const auto text = [&](const char* name, const char* def) {
            const std::string* v = get_attribute(dataset, name);
            return v ? *v : std::string(def);
        };
        const auto origin = parse_fixed_numbers("Origin", text("Origin", "0 0 0"), 3);
        const auto sp = parse_fixed_numbers("Spacing", text("Spacing", "1 1 1"), 3);
        const auto d = parse_fixed_numbers("Direction", text("Direction", "1 0 0 0 1 0 0 0 1"), 9);
        spacing = {sp[0], sp[1], sp[2]};
        nodes.resize(N);
        // Without nodes the other axes may still claim 10^19 layers each: nothing to walk.
        for (std::uint64_t k = 0, idx = 0; N > 0 && k < nn[2]; ++k)
            for (std::uint64_t j = 0; j < nn[1]; ++j)
                for (std::uint64_t i = 0; i < nn[0]; ++i, ++idx) {
                    const double u = (static_cast<double>(i) + ext[0]) * sp[0];
                    const double v = (static_cast<double>(j) + ext[2]) * sp[1];
                    const double w = (static_cast<double>(k) + ext[4]) * sp[2];
                    for (int r = 0; r < 3; ++r)
                        nodes[idx][r] = origin[r] + d[3 * r] * u + d[3 * r + 1] * v + d[3 * r + 2] * w;
                }
    } else if (kind == "vtr") {
        const auto coords = first_element(piece, "Coordinates");
        if (!coords) throw err("no Coordinates");
        const auto arrays = child_elements(*coords, "DataArray");
        if (arrays.size() != 3) throw err("Coordinates must hold three arrays");
        std::array<std::vector<double>, 3> xyz;
        for (int a = 0; a < 3; ++a) xyz[a] = data_array_values(doc, arrays[a]);
        for (int a = 0; a < 3; ++a)
            if (xyz[a].size() != nn[a]) throw err("coordinate arrays do not match the extent");
        nodes.resize(N);
        for (std::uint64_t k = 0, idx = 0; N > 0 && k < nn[2]; ++k)
            for (std::uint64_t j = 0; j < nn[1]; ++j)
                for (std::uint64_t i = 0; i < nn[0]; ++i, ++idx) nodes[idx] = {xyz[0][i], xyz[1][j], xyz[2][k]};
    } else {
        const auto points = first_element(piece, "Points");
        if (!points) throw err("no Points");
        nodes = read_points(doc, *points, N);
    }
    const auto point_el = first_element(piece, "PointData");
    const auto cell_el = first_element(piece, "CellData");
    AttributeTable point_table = attribute_table(doc, point_el ? &*point_el : nullptr, N);
    AttributeTable cell_table = attribute_table(doc, cell_el ? &*cell_el : nullptr, C);
    if (point_data || (cell_table.num_columns() == 0 && point_table.num_columns() > 0))
        return core_call([&] { return core::PointSet::make(std::move(nodes), std::move(point_table)); });

    std::vector<std::uint32_t> kept;
    kept.reserve(C);
    if (const auto g = cell_table.index_of("vtkGhostType")) {
        std::vector<bool> valid;
        const std::vector<double> ghost = column_as_f64(cell_table.column(*g), valid);
        for (std::uint64_t c = 0; c < C; ++c) {
            const double v = ghost[c];
            const auto bits = std::isnan(v) ? 0u : static_cast<unsigned>(std::clamp(v, 0.0, 255.0));
            if (!(valid[c] && (bits & 32u))) kept.push_back(static_cast<std::uint32_t>(c));
        }
        cell_table = drop_column(cell_table, *g);
    } else {
        for (std::uint64_t c = 0; c < C; ++c) kept.push_back(static_cast<std::uint32_t>(c));
    }
    const bool all_kept = kept.size() == C;
    AttributeTable table = select_table_rows(cell_table, kept);

    if (N > 0) {
        const Vec3 p0 = nodes[0];
        std::array<Vec3, 3> A{};
        const std::uint64_t step[3] = {1, nn[0], nn[0] * nn[1]};
        for (int a = 0; a < 3; ++a)
            if (nn[a] > 1)
                for (int k = 0; k < 3; ++k) A[a][k] = nodes[step[a]][k] - p0[k];
        Vec3 O = p0;
        for (int a = 0; a < 3; ++a) {
            if (nn[a] != 1) continue;
            const Vec3 w = cross(A[(a + 1) % 3], A[(a + 2) % 3]);
            const double len = std::sqrt(dot(w, w));
            const double thick = kind == "vti" && spacing[a] > 0.0 ? spacing[a] : 1.0;
            for (int k = 0; k < 3; ++k) {
                A[a][k] = w[k] / len * thick;
                O[k] -= A[a][k] / 2.0;
            }
        }
        if (const auto grid = fit_block_grid(O, A, cc)) {
            const double t = lattice_tolerance(nodes);
            bool on = true;
            for (std::uint64_t k = 0, idx = 0; on && k < nn[2]; ++k)
                for (std::uint64_t j = 0; on && j < nn[1]; ++j)
                    for (std::uint64_t i = 0; on && i < nn[0]; ++i, ++idx)
                        for (int r = 0; r < 3; ++r) {
                            const double q = p0[r] + static_cast<double>(i) * A[0][r] + static_cast<double>(j) * A[1][r] +
                                             static_cast<double>(k) * A[2][r];
                            if (!(std::fabs(nodes[idx][r] - q) <= t)) {
                                on = false;
                                break;
                            }
                        }
            if (on) {
                if (all_kept) return core_call([&] { return core::BlockModel::new_regular(*grid, std::move(table)); });
                std::vector<std::uint64_t> index(kept.begin(), kept.end());
                return core_call([&] { return core::BlockModel::new_masked(*grid, std::move(index), std::move(table)); });
            }
        }
    }
    std::vector<Vec3> centres(kept.size());
    for (std::size_t r = 0; r < kept.size(); ++r) {
        const std::uint64_t c = kept[r];
        const std::uint64_t ci = c % cc[0], cj = (c / cc[0]) % cc[1], ck = c / (cc[0] * cc[1]);
        Vec3 sum{0, 0, 0};
        int count = 0;
        for (std::uint64_t dz = 0; dz < (nn[2] > 1 ? 2u : 1u); ++dz)
            for (std::uint64_t dy = 0; dy < (nn[1] > 1 ? 2u : 1u); ++dy)
                for (std::uint64_t dx = 0; dx < (nn[0] > 1 ? 2u : 1u); ++dx) {
                    const Vec3& p = nodes[(ci + dx) + nn[0] * ((cj + dy) + nn[1] * (ck + dz))];
                    for (int k = 0; k < 3; ++k) sum[k] += p[k];
                    ++count;
                }
        for (int k = 0; k < 3; ++k) centres[r][k] = sum[k] / count;
    }
    return core_call([&] { return core::PointSet::make(std::move(centres), std::move(table)); });
}

namespace {

// What a cell file holds, read out of the file's bytes, before the container is built.
struct CellPiece {
    std::vector<Vec3> points;
    AttributeTable point_table;
    VtkCells cells;
    AttributeTable cell_table;
};

std::variant<VtkData, CellPiece> read_piece(std::string_view bytes, const std::string& path, const std::string& kind,
                                            bool point_data, const MissingValues& missing, std::uint64_t memory) {
    VtkDocument doc = parse_vtk_document(bytes, memory);
    for (const auto& e : missing.entries)
        if (const double* v = std::get_if<double>(&e)) doc.nodata_values.push_back(*v);
    const VtkFileTag tag = find_vtkfile_element(doc.xml_text);
    const char* type = kind == "vtp"   ? "PolyData"
                       : kind == "vtu" ? "UnstructuredGrid"
                       : kind == "vti" ? "ImageData"
                       : kind == "vtr" ? "RectilinearGrid"
                                       : "StructuredGrid";
    const std::string* given = get_attribute(tag.attributes, "type");
    if (!given || *given != type) throw err(path + " is not a " + type + " file");
    auto datasets = find_elements(tag.rest, type);
    if (datasets.empty()) throw err(std::string("no ") + type);
    const XmlElement& dataset = datasets.front();
    auto pieces = find_elements(dataset.body, "Piece");
    if (pieces.size() != 1) throw err("files must hold exactly one Piece");
    const XmlElement& piece = pieces.front();
    if (kind == "vti" || kind == "vtr" || kind == "vts") return grid_to_container(doc, kind, dataset, piece, point_data);

    const std::uint64_t n = count_attribute(piece, "NumberOfPoints");
    std::vector<Vec3> points;
    if (const auto p = first_element(piece, "Points"))
        points = read_points(doc, *p, n);
    else if (n != 0)
        throw err("no Points");
    VtkCells cells;
    if (kind == "vtp") {
        // Cell data rows follow the dataset's own cell order, which puts polygons before strips.
        const std::pair<const char*, std::uint8_t> sections[] = {{"Verts", 2}, {"Lines", 4}, {"Polys", 7}, {"Strips", 6}};
        for (const auto& [name, code] : sections)
            if (const auto s = first_element(piece, name)) read_cell_section(doc, *s, nullptr, code, cells);
    } else if (const auto s = first_element(piece, "Cells")) {
        const std::vector<double> types = data_array_values(doc, named_data_array(*s, "types"));
        read_cell_section(doc, *s, &types, 0, cells);
    }
    for (std::uint64_t id : cells.connectivity)
        if (id >= points.size()) throw err("cell point index outside the points");
    if (cells.types.size() >= (std::uint64_t{1} << 32)) throw err("pieces of 2^32 cells or more are not supported");
    const auto point_el = first_element(piece, "PointData");
    AttributeTable point_table = attribute_table(doc, point_el ? &*point_el : nullptr, points.size());
    if (point_data) return core_call([&] { return core::PointSet::make(std::move(points), std::move(point_table)); });
    const auto cell_el = first_element(piece, "CellData");
    AttributeTable cell_table = attribute_table(doc, cell_el ? &*cell_el : nullptr, cells.types.size());
    return CellPiece{std::move(points), std::move(point_table), std::move(cells), std::move(cell_table)};
}

VtkData finish_piece(std::variant<VtkData, CellPiece>&& piece) {
    if (auto* data = std::get_if<VtkData>(&piece)) return std::move(*data);
    auto& p = std::get<CellPiece>(piece);
    return cells_to_container(std::move(p.points), std::move(p.point_table), std::move(p.cells), std::move(p.cell_table));
}

}  // namespace

VtkData read_vtk_bytes(std::string_view bytes, const std::string& path, const std::string& kind, bool point_data,
                       const MissingValues& missing, std::uint64_t memory) {
    return finish_piece(read_piece(bytes, path, kind, point_data, missing, memory));
}

VtkData read_vtk_file(const std::string& path, bool point_data, const MissingValues& missing, std::uint64_t memory) {
    const std::string kind = vtk_file_kind(path);
    std::string bytes;
    {
        InputFile file(path);
        bytes = file.read_all(memory);
    }
    if (bytes.size() > memory) throw err(path + ": the file is larger than the free memory");
    auto piece = read_piece(bytes, path, kind, point_data, missing, memory);
    // The file's bytes go before the container is built.
    std::string().swap(bytes);
    return finish_piece(std::move(piece));
}

}  // namespace orvanta::io::vtk
