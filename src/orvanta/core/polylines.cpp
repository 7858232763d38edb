/*
 * Holds polylines as one flat vertex array cut twice by offsets: part offsets index vertices,
 * feature offsets index parts, with one closed flag per part and one attribute row per feature.
 * Polylines::make checks this layout, and filter, from_table and from_geometry_table build their
 * results through it, while the unit, CRS and attribute changes edit a copy of an existing value.
 * Area, containment and plan distance work in x and y on closed parts, counting nested rings by
 * even-odd. PlanQueries answers the same containment and distance questions through bands of y and
 * a square grid, using a Scratch made by scratch() on the same object.
 */
#include "orvanta/core/polylines.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/coordinates.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"

namespace orvanta::core {

namespace {

// Largest signed 32-bit value. Offsets are uint32 here but int32 in the list arrays, so keeping
// them at or below this makes the conversion in to_table lossless.
constexpr std::uint64_t kMaxOffset = 2147483647;

columnar::Buffer int32_buffer(const std::vector<std::int32_t>& v) {
    return columnar::Buffer::copy_of(v.data(), static_cast<std::int64_t>(v.size() * sizeof(std::int32_t)));
}

// Used both for the struct array itself and as the item type of the list around it, so the two
// cannot drift apart.
columnar::DataType vertex_type() {
    using columnar::Field;
    return columnar::struct_({Field("x", columnar::float64(), false), Field("y", columnar::float64(), false),
                              Field("z", columnar::float64(), false)});
}

// The offsets hold one entry more than there are lists: {0, 2, 5} makes two lists of 2 and 3
// items. They must not be empty, or the length would be -1. The first buffer is the validity slot
// of the Arrow layout, left empty because no list is null.
columnar::ArrayPtr list_array(columnar::DataType item_type, const std::vector<std::int32_t>& offsets,
                              columnar::ArrayPtr items) {
    auto type = columnar::list(columnar::Field("item", std::move(item_type), true));
    return columnar::make_array(std::move(type), static_cast<std::int64_t>(offsets.size()) - 1,
                                {columnar::Buffer(), int32_buffer(offsets)}, {std::move(items)});
}

// The table without the named columns, schema metadata kept.
AttributeTable without_columns(const AttributeTable& table, const std::vector<std::string>& names) {
    std::vector<columnar::Field> fields;
    std::vector<columnar::ArrayPtr> columns;
    for (std::size_t c = 0; c < table.num_columns(); ++c) {
        const auto& f = table.field(c);
        // Compares by exact name, so two columns sharing a listed name are both dropped.
        if (std::find(names.begin(), names.end(), f.name) != names.end()) continue;
        fields.push_back(f);
        columns.push_back(table.column(c));
    }
    try {
        // The row count is passed explicitly because it could not be derived from the columns once
        // the last one has been removed.
        return columnar::RecordBatch::make(columnar::make_schema(std::move(fields), table.schema()->metadata),
                                           std::move(columns), table.num_rows());
    } catch (const columnar::ArrowError& e) {
        throw CoreError::arrow(e);
    }
}

// Being noreturn, it lets the checks in from_geometry_table stand as plain ifs: code after them
// may dereference what was just tested.
[[noreturn]] void wrong_layout(std::string_view column) {
    throw CoreError::invalid_geometry("`" + std::string(column) + "` has the wrong layout");
}

// Offsets of a 32-bit list array for `rows` rows from `first`, checked to stay inside its child.
std::vector<std::int64_t> checked_list_offsets(const columnar::Array& list, std::int64_t first, std::int64_t rows,
                                               std::string_view column) {
    std::vector<std::int64_t> out(static_cast<std::size_t>(rows) + 1);
    if (list.buffers.size() < 2 || list.buffers[1].is_null() || list.children.empty()) wrong_layout(column);
    // Counted from the start of the buffer, since list.offset entries precede a sliced array. With
    // offset 2, first 0 and 3 rows, 2 + 3 + 1 = 6 entries or 24 bytes are needed.
    const std::int64_t needed = (list.offset + first + rows + 1) * static_cast<std::int64_t>(sizeof(std::int32_t));
    if (list.buffers[1].size() < needed) wrong_layout(column);
    const std::int32_t* o = list.buffers[1].as<std::int32_t>() + list.offset + first;
    const std::int64_t child_len = list.children[0]->length;
    for (std::int64_t i = 0; i <= rows; ++i) {
        out[static_cast<std::size_t>(i)] = o[i];
        // Bounding each entry by the child's length is what lets from_geometry_table index the
        // child without further tests. The entries are returned as stored, so the first need not
        // be 0 and the caller has to rebase them.
        if (o[i] < 0 || o[i] > child_len || (i > 0 && o[i] < o[i - 1])) wrong_layout(column);
    }
    return out;
}


}  // namespace

// Accepts offsets that start at 0, never decrease and stop exactly at end. Equal neighbours are
// allowed and mean an empty slot: {0, 3, 3} with end 3 is one run of three items and one of none.
void check_offsets(std::span<const std::uint32_t> offsets, std::uint64_t end, std::string_view label) {
    const std::string head = std::string(label) + " offsets ";
    // The empty test must come first, because offsets[0] and the later offsets.back() need an
    // element.
    if (offsets.empty() || offsets[0] != 0) throw CoreError::invalid_geometry(head + "must start at 0");
    for (std::size_t i = 1; i < offsets.size(); ++i)
        if (offsets[i] < offsets[i - 1]) throw CoreError::invalid_geometry(head + "must not decrease");
    if (offsets.back() != end) throw CoreError::invalid_geometry(head + "must end at " + std::to_string(end));
    // One comparison covers the whole array, as no offset can exceed the last one by now.
    if (end > kMaxOffset) throw CoreError::invalid_geometry(head + "must fit in i32");
}

// The arguments are moved into the result only after the last check, so a failure throws before
// any object is built. It sets neither crs nor length_unit; a caller that has them, such as
// filter, assigns them afterwards.
Polylines Polylines::make(std::vector<Vec3> vertices, std::vector<std::uint32_t> part_offsets,
                          std::vector<std::uint32_t> feature_offsets, std::vector<bool> closed,
                          AttributeTable attributes) {
    check_offsets(part_offsets, vertices.size(), "part");
    // check_offsets has refused an empty vector, so the subtraction cannot wrap.
    const std::uint64_t parts = part_offsets.size() - 1;
    check_offsets(feature_offsets, parts, "feature");
    const std::uint64_t features = feature_offsets.size() - 1;
    const auto rows = static_cast<std::uint64_t>(attributes.num_rows());
    if (rows != features) throw CoreError::length_mismatch(features, rows);
    // The band and grid arithmetic in PlanQueries relies on finite coordinates. to_crs and
    // to_length_unit do not pass through here and repeat the test themselves.
    for (const Vec3& v : vertices)
        if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]))
            throw CoreError::invalid_geometry("polyline vertices must be finite");
    if (closed.size() != parts) throw CoreError::length_mismatch(parts, closed.size());
    for (std::size_t i = 0; i < parts; ++i) {
        // The edge from the last vertex back to the first is implied, so a triangle is stored as 3
        // vertices rather than 4. Empty parts are refused by this minimum, while features without
        // parts are accepted.
        const std::uint32_t need = closed[i] ? 3 : 2;
        if (part_offsets[i + 1] - part_offsets[i] < need)
            throw CoreError::invalid_geometry("part " + std::to_string(i) + " needs at least " + std::to_string(need) +
                                              " vertices");
    }
    Polylines out;
    out.vertices_ = std::move(vertices);
    out.part_offsets_ = std::move(part_offsets);
    out.feature_offsets_ = std::move(feature_offsets);
    out.closed_ = std::move(closed);
    out.attributes_ = std::move(attributes);
    return out;
}

Polylines Polylines::with_column(std::string_view name, columnar::ArrayPtr column) const {
    Polylines out = *this;
    out.attributes_ = batch_with_column(attributes_, name, std::move(column));
    return out;
}

// Replaces the table without going through make, so the rule of one row per feature has to be
// checked here.
Polylines Polylines::with_attributes(AttributeTable table) const {
    const auto rows = static_cast<std::uint64_t>(table.num_rows());
    if (rows != feature_count()) throw CoreError::length_mismatch(feature_count(), rows);
    Polylines out = *this;
    out.attributes_ = std::move(table);
    return out;
}

// Copies the kept features in order and rebuilds both offset vectors from the running sizes. The
// mask has one entry per feature, not per part. For features of 1 and 2 parts, the mask {false,
// true} gives feature offsets {0, 2}. An all-false mask leaves both offset vectors at {0}.
Polylines Polylines::filter(const std::vector<bool>& mask) const {
    if (mask.size() != feature_count()) throw CoreError::length_mismatch(feature_count(), mask.size());
    std::vector<Vec3> vertices;
    std::vector<std::uint32_t> parts{0}, features{0}, kept;
    std::vector<bool> flags;
    for (std::size_t f = 0; f < mask.size(); ++f) {
        if (!mask[f]) continue;
        for (std::size_t p = feature_offsets_[f]; p < feature_offsets_[f + 1]; ++p) {
            const auto v = part_vertices(p);
            vertices.insert(vertices.end(), v.begin(), v.end());
            // The offset is the size after the insert, which is the end of this part and the start
            // of the next.
            parts.push_back(static_cast<std::uint32_t>(vertices.size()));
            flags.push_back(closed_[p]);
        }
        features.push_back(static_cast<std::uint32_t>(parts.size() - 1));
        // Source row numbers in ascending order, so take_rows returns the attributes in the same
        // order as the copied geometry.
        kept.push_back(static_cast<std::uint32_t>(f));
    }
    AttributeTable table = take_rows(attributes_, kept);
    Polylines out = make(std::move(vertices), std::move(parts), std::move(features), std::move(flags), std::move(table));
    out.crs = crs;
    out.length_unit = length_unit;
    return out;
}

// Converts the vertices of a copy in place, leaving this object untouched if the conversion
// throws. The length unit comes from the result too, since a new CRS can bring another unit.
Polylines Polylines::to_crs(std::string_view target) const {
    Polylines out = *this;
    auto result = convert_coordinates_crs(crs, length_unit, target, out.vertices_);
    // Passing the error factory makes a non-finite result report as a CRS error, unlike the units
    // error in to_length_unit.
    require_finite_coordinates(out.vertices_, &CoreError::crs);
    out.crs = std::move(result.crs);
    out.length_unit = std::move(result.length_unit);
    return out;
}

Polylines Polylines::to_length_unit(std::string_view unit, std::optional<std::string> target_crs) const {
    auto conversion = convert_length_unit_of_coordinates(length_unit, crs, unit, std::move(target_crs));
    Polylines out = *this;
    // One factor scales x, y and z alike, so heights are converted along with plan coordinates.
    for (Vec3& v : out.vertices_)
        for (double& c : v) c *= conversion.factor;
    // Scaling can overflow a large finite value to infinity, which would break the rule make
    // enforces.
    require_finite_coordinates(out.vertices_, &CoreError::units);
    out.crs = std::move(conversion.crs);
    out.length_unit = conversion.unit;
    return out;
}

// Makes one point per vertex, repeating the feature's attribute row for each. The part number runs
// on across features: one feature with parts of 2 and 3 vertices gives part values 0, 0, 1, 1, 1,
// and the next feature starts at part 2.
PointSet Polylines::to_points() const {
    std::vector<std::uint32_t> feature_of, part_of;
    feature_of.reserve(vertices_.size());
    part_of.reserve(vertices_.size());
    for (std::size_t f = 0; f < feature_count(); ++f)
        for (std::size_t p = feature_offsets_[f]; p < feature_offsets_[f + 1]; ++p)
            for (std::uint32_t k = part_offsets_[p]; k < part_offsets_[p + 1]; ++k) {
                // The offsets cover the vertices without gaps, so these pushes happen in storage
                // order and entry k describes vertices_[k].
                feature_of.push_back(static_cast<std::uint32_t>(f));
                part_of.push_back(static_cast<std::uint32_t>(p));
            }
    AttributeTable table = take_rows(attributes_, feature_of);
    // Throws if the attributes already have a column called feature or part, rather than
    // overwriting it.
    table = append_reserved_columns(std::move(table), {{"feature", columnar::make_uint32_array(feature_of)},
                                                       {"part", columnar::make_uint32_array(std::move(part_of))}});
    PointSet out = PointSet::make(vertices_, std::move(table));
    out.crs = crs;
    out.length_unit = length_unit;
    return out;
}

// Writes the geometry as a list per feature of lists per part of x, y, z structs, and closed as a
// list of flags per feature. from_geometry_table reads this layout back.
AttributeTable Polylines::to_table() const {
    const std::size_t n = vertices_.size();
    std::vector<double> x(n), y(n), z(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = vertices_[i][0];
        y[i] = vertices_[i][1];
        z[i] = vertices_[i][2];
    }
    try {
        auto structs = columnar::make_array(vertex_type(), static_cast<std::int64_t>(n), {columnar::Buffer()},
                                            {columnar::make_float64_array(std::move(x)),
                                             columnar::make_float64_array(std::move(y)),
                                             columnar::make_float64_array(std::move(z))});
        // The narrowing to int32 loses nothing because check_offsets capped the last offset at
        // kMaxOffset.
        std::vector<std::int32_t> part_off(part_offsets_.begin(), part_offsets_.end());
        std::vector<std::int32_t> feat_off(feature_offsets_.begin(), feature_offsets_.end());
        auto parts = list_array(vertex_type(), part_off, std::move(structs));
        // The pointer is copied, not moved: the order in which arguments are evaluated is
        // unspecified, and a move could empty it before parts->type is read.
        auto geometry = list_array(parts->type, feat_off, parts);
        // Shares feat_off with the geometry, as there is exactly one flag per part.
        auto closed = list_array(columnar::boolean(), feat_off, columnar::make_bool_array(closed_));
        return append_reserved_columns(attributes_, {{"geometry", std::move(geometry)}, {"closed", std::move(closed)}});
    } catch (const columnar::ArrowError& e) {
        throw CoreError::arrow(e);
    }
}

// Reads the layout written by to_table, checking types, nulls and bounds before touching values.
// Lists need not start at 0, as in a slice of a larger table; the offsets are rebased before make
// validates the geometry. The result carries no crs or length_unit.
Polylines Polylines::from_geometry_table(const AttributeTable& table) {
    using columnar::TypeId;
    const auto gi = table.index_of("geometry");
    if (!gi) wrong_layout("geometry");
    const columnar::Array& geometry = *table.column(*gi);
    if (geometry.type.id != TypeId::List || geometry.null_count != 0) wrong_layout("geometry");
    const auto ci = table.index_of("closed");
    if (!ci) wrong_layout("closed");
    const columnar::Array& closed = *table.column(*ci);
    if (closed.type.id != TypeId::List || closed.null_count != 0) wrong_layout("closed");
    if (geometry.children.empty() || geometry.children[0]->type.id != TypeId::List) wrong_layout("geometry");
    const columnar::Array& parts = *geometry.children[0];
    if (parts.children.empty() || parts.children[0]->type.id != TypeId::Struct) wrong_layout("geometry");
    const columnar::Array& structs = *parts.children[0];
    const columnar::Array* axes[3] = {nullptr, nullptr, nullptr};
    const char* names[3] = {"x", "y", "z"};
    for (int a = 0; a < 3; ++a) {
        // Axes are found by name, so the order of the struct's fields does not matter and extra
        // fields are ignored.
        for (std::size_t c = 0; c < structs.type.children.size() && c < structs.children.size(); ++c)
            if (structs.type.children[c]->name == names[a]) {
                axes[a] = structs.children[c].get();
                break;
            }
        if (!axes[a] || axes[a]->type.id != TypeId::Float64 || axes[a]->null_count != 0) wrong_layout("geometry");
        // List offsets are bounded only by structs.length, so each axis must also reach past
        // structs.offset for the reads below to stay in range.
        if (axes[a]->length < structs.offset + structs.length) wrong_layout("geometry");
    }
    if (closed.children.empty() || closed.children[0]->type.id != TypeId::Boolean) wrong_layout("closed");
    const std::int64_t rows = geometry.length;
    if (closed.length != rows) wrong_layout("closed");
    const auto g = checked_list_offsets(geometry, 0, rows, "geometry");
    const auto c = checked_list_offsets(closed, 0, rows, "closed");
    // Both columns must give each feature the same number of parts. They are compared relative to
    // their own starts, so {0, 2, 3} and {5, 7, 8} agree.
    for (std::size_t i = 0; i < g.size(); ++i)
        if (g[i] - g[0] != c[i] - c[0]) wrong_layout("closed");
    // Reads only the parts that the geometry rows refer to; the entries of q then index structs.
    const auto q = checked_list_offsets(parts, g.front(), g.back() - g.front(), "geometry");

    std::vector<Vec3> vertices;
    vertices.reserve(static_cast<std::size_t>(q.back() - q.front()));
    for (std::int64_t i = q.front(); i < q.back(); ++i) {
        // The struct's offset is added by hand because the axis arrays are read directly rather
        // than through the struct.
        const std::int64_t k = structs.offset + i;
        vertices.push_back({axes[0]->values<double>()[k], axes[1]->values<double>()[k], axes[2]->values<double>()[k]});
    }
    // Bounding both spans first means the casts to uint32 below cannot truncate.
    if (q.back() - q.front() > static_cast<std::int64_t>(kMaxOffset) ||
        g.back() - g.front() > static_cast<std::int64_t>(kMaxOffset))
        wrong_layout("geometry");
    std::vector<std::uint32_t> part_offsets, feature_offsets;
    // Rebased to start at 0, as make demands: {4, 7, 9} becomes {0, 3, 5}.
    for (auto v : q) part_offsets.push_back(static_cast<std::uint32_t>(v - q.front()));
    for (auto v : g) feature_offsets.push_back(static_cast<std::uint32_t>(v - g.front()));
    const columnar::Array& flags = *closed.children[0];
    std::vector<bool> closed_flags;
    for (std::int64_t i = c.front(); i < c.back(); ++i) closed_flags.push_back(flags.bool_value(i));
    AttributeTable attributes = without_columns(table, {"geometry", "closed"});
    return make(std::move(vertices), std::move(part_offsets), std::move(feature_offsets), std::move(closed_flags),
                std::move(attributes));
}

// Returns the column as doubles, or throws column_not_found if it is absent. A failed cast and a
// null value give the same non_numeric_coordinate error.
std::vector<double> coordinate_column_f64(const AttributeTable& table, const std::string& name) {
    const auto index = table.index_of(name);
    if (!index) throw CoreError::column_not_found(name);
    columnar::ArrayPtr values;
    try {
        values = columnar::cast(table.column(*index), columnar::float64());
    } catch (const columnar::ArrowError&) {
        throw CoreError::non_numeric_coordinate(name);
    }
    // Tested on the cast result rather than the source, so a null the cast leaves behind is
    // refused as well.
    if (values->null_count != 0) throw CoreError::non_numeric_coordinate(name);
    const double* v = values->values<double>();
    return std::vector<double>(v, v + values->length);
}

// Turns the named columns into points and keeps the remaining ones as attributes. Without a z
// column each point gets z = 0.0.
PointSet split_coordinate_columns(const AttributeTable& table, const std::string& x, const std::string& y,
                                  const std::optional<std::string>& z) {
    const auto xs = coordinate_column_f64(table, x);
    const auto ys = coordinate_column_f64(table, y);
    std::vector<double> zs;
    if (z) zs = coordinate_column_f64(table, *z);
    std::vector<Vec3> points(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) points[i] = {xs[i], ys[i], z ? zs[i] : 0.0};
    std::vector<std::string> names{x, y};
    if (z) names.push_back(*z);
    return PointSet::make(std::move(points), without_columns(table, names));
}

namespace {

// Per-row keys of a column cast to text; a null is its own key, apart from every text.
std::vector<std::string> key_texts(const AttributeTable& table, const std::string& name) {
    const auto index = table.index_of(name);
    if (!index) throw CoreError::column_not_found(name);
    columnar::ArrayPtr text;
    try {
        text = columnar::cast(table.column(*index), columnar::utf8());
    } catch (const columnar::ArrowError& e) {
        throw CoreError::arrow(e);
    }
    std::vector<std::string> keys(static_cast<std::size_t>(text->length));
    for (std::int64_t i = 0; i < text->length; ++i) {
        // The leading byte keeps the two cases apart: a text consisting of one zero byte becomes
        // 0x01 0x00, which still differs from the null key. Nulls share one key, so their rows
        // group together.
        if (text->is_null(i))
            keys[static_cast<std::size_t>(i)] = std::string(1, '\0');
        else
            keys[static_cast<std::size_t>(i)] = "\x01" + std::string(text->bytes_value(i));
    }
    return keys;
}

}  // namespace

// Groups rows by feature key and part key, which need not be adjacent; row order within a part
// becomes vertex order. Features keep their order of first appearance. Feature keys a, b, a
// without a part column give part rows {0, 2} and {1}, part offsets {0, 2, 3} and feature offsets
// {0, 1, 2}.
Polylines Polylines::from_table(const AttributeTable& table, const std::string& feature, const std::string& x,
                                const std::string& y, const std::optional<std::string>& z,
                                const std::optional<std::string>& part, bool closed) {
    // Row numbers are stored as uint32 below, so the limit has to be checked before grouping
    // starts.
    if (static_cast<std::uint64_t>(table.num_rows()) > kMaxOffset)
        throw CoreError::invalid_geometry("too many vertices");
    PointSet split = split_coordinate_columns(table, x, y, z);
    const AttributeTable& rest = split.attributes();
    const std::size_t n = split.size();
    // Looked up after the split, so a feature or part column that is also a coordinate column is
    // no longer there and raises column_not_found.
    const auto feature_keys = key_texts(rest, feature);
    // With no part column the keys are equal for each row, so a feature forms a single part.
    std::vector<std::string> part_keys = part ? key_texts(rest, *part) : std::vector<std::string>(n);

    // The map keys are views into feature_keys and part_keys. Those vectors must stay alive and
    // unmodified while the maps are in use.
    std::unordered_map<std::string_view, std::uint32_t> feature_index;
    std::vector<std::uint32_t> first_row;
    // The feature number belongs to the key, so the same part text under two features makes two
    // parts.
    struct PartKey {
        std::uint32_t feature;
        std::string_view key;
        bool operator==(const PartKey&) const = default;
    };
    struct PartHash {
        std::size_t operator()(const PartKey& k) const noexcept {
            return std::hash<std::string_view>()(k.key) * 31 + k.feature;
        }
    };
    std::unordered_map<PartKey, std::uint32_t, PartHash> part_index;
    std::vector<std::uint32_t> part_feature;
    std::vector<std::vector<std::uint32_t>> part_rows;
    for (std::size_t i = 0; i < n; ++i) {
        // A new key takes the next free number, the current size; for a known key try_emplace
        // changes nothing and returns the number given earlier.
        auto [fit, fnew] = feature_index.try_emplace(feature_keys[i], static_cast<std::uint32_t>(first_row.size()));
        if (fnew) first_row.push_back(static_cast<std::uint32_t>(i));
        auto [pit, pnew] = part_index.try_emplace(PartKey{fit->second, part_keys[i]},
                                                   static_cast<std::uint32_t>(part_rows.size()));
        if (pnew) {
            part_feature.push_back(fit->second);
            part_rows.emplace_back();
        }
        part_rows[pit->second].push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<std::uint32_t> order(part_rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    // Parts are numbered as they appear, so those of different features can interleave, while the
    // offsets need them contiguous. With part_feature {0, 1, 0} the order becomes {0, 2, 1}. The
    // stable sort keeps a feature's parts in order of appearance.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return part_feature[a] < part_feature[b]; });
    std::vector<Vec3> vertices;
    vertices.reserve(n);
    std::vector<std::uint32_t> part_offsets{0};
    std::vector<std::uint32_t> parts_per_feature(first_row.size(), 0);
    for (std::uint32_t p : order) {
        for (std::uint32_t r : part_rows[p]) vertices.push_back(split.coords()[r]);
        part_offsets.push_back(static_cast<std::uint32_t>(vertices.size()));
        ++parts_per_feature[part_feature[p]];
    }
    std::vector<std::uint32_t> feature_offsets{0};
    // Running sum of the counts: {2, 1} parts per feature give the offsets {0, 2, 3}.
    for (std::uint32_t c : parts_per_feature) feature_offsets.push_back(feature_offsets.back() + c);
    // The part column differs within a feature, so it is dropped, while the feature column stays
    // as an attribute.
    AttributeTable attributes = part ? without_columns(rest, {*part}) : rest;
    // Takes the attributes of each feature's first row; differing values in its later rows are not
    // kept.
    attributes = take_rows(attributes, first_row);
    std::vector<bool> flags(order.size(), closed);
    // A part with too few rows, such as a single one, is refused by make here.
    return make(std::move(vertices), std::move(part_offsets), std::move(feature_offsets), std::move(flags),
                std::move(attributes));
}

// Sums ring areas in plan, adding a ring that lies in an even number of the feature's other rings
// and subtracting one in an odd number. A 10 by 10 square with a 4 by 4 hole gives 100 - 16 = 84,
// and a 2 by 2 island in the hole makes it 88.
std::vector<double> Polylines::area() const {
    std::vector<double> out(feature_count());
    for (std::size_t f = 0; f < feature_count(); ++f) {
        // Negative zero is the exact identity of floating-point addition. A feature with no closed
        // part returns it, and it compares equal to 0.0.
        double sum = -0.0;
        const std::size_t p0 = feature_offsets_[f], p1 = feature_offsets_[f + 1];
        for (std::size_t k = p0; k < p1; ++k) {
            if (!closed_[k]) continue;
            const auto ring = part_vertices(k);
            const std::size_t n = ring.size();
            double shoelace = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                const Vec3& a = ring[j];
                // The modulo supplies the implied closing edge from the last vertex to the first.
                const Vec3& b = ring[(j + 1) % n];
                shoelace += a[0] * b[1] - b[0] * a[1];
            }
            // The absolute value makes the winding direction irrelevant; the sign comes from the
            // nesting depth instead.
            const double a = std::abs(shoelace) / 2.0;
            std::size_t depth = 0;
            for (std::size_t o = p0; o < p1; ++o) {
                if (o == k || !closed_[o]) continue;
                const auto other = part_vertices(o);
                // Only the first vertex is tested, which decides for the whole ring as long as the
                // feature's rings do not cross each other.
                if (ring_holds([&](std::size_t i) { return other[i]; }, other.size(), ring[0][0], ring[0][1])) ++depth;
            }
            sum = depth % 2 ? sum - a : sum + a;
        }
        out[f] = sum;
    }
    return out;
}

// Measures in three dimensions and includes open parts, unlike area. The vertices (0,0,0),
// (3,0,0), (3,4,0) give 3 + 4 = 7 when open and 12 when closed.
std::vector<double> Polylines::length() const {
    std::vector<double> out(feature_count());
    auto dist = [](const Vec3& a, const Vec3& b) {
        const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    for (std::size_t f = 0; f < feature_count(); ++f) {
        double sum = -0.0;
        for (std::size_t p = feature_offsets_[f]; p < feature_offsets_[f + 1]; ++p) {
            const auto v = part_vertices(p);
            for (std::size_t j = 1; j < v.size(); ++j) sum += dist(v[j - 1], v[j]);
            // Adds the implied closing edge; back() and front() are valid because make refuses
            // empty parts.
            if (closed_[p]) sum += dist(v.back(), v.front());
        }
        out[f] = sum;
    }
    return out;
}

// The result is indexed by feature, then ring, then vertex. Open parts are skipped, so a ring's
// index can differ from its part number, and a feature without closed parts keeps an empty entry.
// The first vertex is not repeated at the end.
std::vector<std::vector<std::vector<Vec2>>> Polylines::plan_rings() const {
    std::vector<std::vector<std::vector<Vec2>>> out(feature_count());
    for (std::size_t f = 0; f < feature_count(); ++f)
        for (std::size_t p = feature_offsets_[f]; p < feature_offsets_[f + 1]; ++p) {
            if (!closed_[p]) continue;
            auto& ring = out[f].emplace_back();
            for (const Vec3& v : part_vertices(p)) ring.push_back({v[0], v[1]});
        }
    return out;
}

// Even-odd over the closed parts: a point in a hole lies in two rings and counts as outside. The
// feature index is not checked and must be below feature_count().
bool Polylines::feature_contains(std::size_t feature, double x, double y) const noexcept {
    std::size_t count = 0;
    for (std::size_t p = feature_offsets_[feature]; p < feature_offsets_[feature + 1]; ++p) {
        if (!closed_[p]) continue;
        const auto ring = part_vertices(p);
        if (ring_holds([&](std::size_t i) { return ring[i]; }, ring.size(), x, y)) ++count;
    }
    return count % 2 == 1;
}

// Returns the lowest index when features overlap, a rule PlanQueries::locate also follows.
std::optional<std::size_t> Polylines::locate(double x, double y) const noexcept {
    for (std::size_t f = 0; f < feature_count(); ++f)
        if (feature_contains(f, x, y)) return f;
    return std::nullopt;
}

bool Polylines::has_closed_part(std::optional<std::size_t> feature) const noexcept {
    // Parts of consecutive features are contiguous, so a feature or the whole set is one range of
    // part numbers. With no features both ends are 0 and the loop does not run.
    const std::size_t f0 = feature ? *feature : 0, f1 = feature ? *feature + 1 : feature_count();
    for (std::size_t p = feature_offsets_[f0]; p < feature_offsets_[f1]; ++p)
        if (closed_[p]) return true;
    return false;
}

// Gives the plan distance to the nearest edge of a closed part, or nullopt if there is none. With
// signed_ it is negative inside: the centre of a 10 by 10 square gives -5.
std::optional<double> Polylines::plan_distance(double x, double y, std::optional<std::size_t> feature,
                                               bool signed_) const noexcept {
    const std::size_t f0 = feature ? *feature : 0, f1 = feature ? *feature + 1 : feature_count();
    bool any = false;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t p = feature_offsets_[f0]; p < feature_offsets_[f1]; ++p) {
        if (!closed_[p]) continue;
        any = true;
        const auto v = part_vertices(p);
        const std::size_t n = v.size();
        double part = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < n; ++j) {
            const double d = segment_plan_distance(x, y, v[j], v[(j + 1) % n]);
            if (d < part) part = d;
        }
        if (part < best) best = part;
    }
    if (!any) return std::nullopt;
    // The sign comes from any feature in the range that holds the point, not necessarily the one
    // with the nearest edge.
    if (signed_)
        for (std::size_t f = f0; f < f1; ++f)
            if (feature_contains(f, x, y)) return -best;
    return best;
}

// Collects the edges of closed parts from one feature or all of them, then builds two indexes:
// bands of y for locate and a grid for distance. Changes to the geometry call for a new object.
PlanQueries::PlanQueries(const Polylines& lines, std::optional<std::size_t> feature) {
    first_feature_ = feature ? *feature : 0;
    const std::size_t last = feature ? *feature + 1 : lines.feature_count();
    feature_span_ = last - first_feature_;
    const auto& fo = lines.feature_offsets();
    double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
    for (std::size_t f = first_feature_; f < last; ++f)
        for (std::size_t p = fo[f]; p < fo[f + 1]; ++p) {
            if (!lines.closed()[p]) continue;
            const auto v = lines.part_vertices(p);
            const auto part = static_cast<std::uint32_t>(part_feature_.size());
            // Parts are renumbered counting closed ones only, and features are stored relative to
            // first_feature_. Scratch is sized by these local numbers, and locate adds
            // first_feature_ back.
            part_feature_.push_back(static_cast<std::uint32_t>(f - first_feature_));
            for (std::size_t j = 0; j < v.size(); ++j) {
                edges_.push_back({v[j], v[(j + 1) % v.size()], part});
                xmin = std::min(xmin, v[j][0]);
                xmax = std::max(xmax, v[j][0]);
                ymin = std::min(ymin, v[j][1]);
                ymax = std::max(ymax, v[j][1]);
            }
        }
    if (edges_.empty()) return;
    const std::size_t e = edges_.size();

    // Bands of y: an edge joins every band its y range meets, judged with the same monotone
    // mapping that places the points, so no edge a point could cross is left out.
    y0_ = ymin;
    // About four edges per band, so 40 edges give 10 bands; fewer than eight edges share one.
    bands_ = std::max<std::size_t>(1, e / 4);
    // When the box has no height, a factor of 0 sends each y to band 0 and avoids a division by
    // zero.
    inv_band_ = ymax > ymin ? static_cast<double>(bands_) / (ymax - ymin) : 0.0;
    std::vector<std::uint32_t> counts(bands_ + 1, 0);
    auto for_bands = [&](const Edge& ed, auto&& visit) {
        const double lo = std::min(ed.a[1], ed.b[1]), hi = std::max(ed.a[1], ed.b[1]);
        if (lo == hi) return;  // horizontal edges never toggle
        for (std::size_t k = slab_of(lo), kend = slab_of(hi); k <= kend; ++k) visit(k);
    };
    // First of two passes, counting into k + 1 so the running sum gives band starts: counts {0, 2,
    // 0, 3} become {0, 2, 2, 5}. The second pass must visit the same bands, or the writes would
    // leave their slots.
    for (const Edge& ed : edges_) for_bands(ed, [&](std::size_t k) { ++counts[k + 1]; });
    band_start_.assign(bands_ + 1, 0);
    for (std::size_t k = 0; k < bands_; ++k) band_start_[k + 1] = band_start_[k] + counts[k + 1];
    band_edges_.resize(band_start_.back());
    // A copy of the starts serves as write cursors, leaving band_start_ intact for lookups.
    std::vector<std::uint32_t> fill(band_start_.begin(), band_start_.end() - 1);
    for (std::size_t i = 0; i < e; ++i)
        for_bands(edges_[i], [&](std::size_t k) { band_edges_[fill[k]++] = static_cast<std::uint32_t>(i); });

    // A square grid of about one cell per edge for the distances.
    gx0_ = xmin;
    gy0_ = ymin;
    const double w = xmax - xmin, h = ymax - ymin;
    // The second term keeps a thin box from producing tiny cells. For 100 edges in a box 100 wide
    // and 0 high it gives 100 * 100 / 100 = 100, hence a cell size of 1 and a grid of 101 by 1.
    const double area = std::max(w * h, std::max(w, h) * std::max(w, h) / static_cast<double>(e));
    cell_ = area > 0.0 ? std::sqrt(area / static_cast<double>(e)) : 1.0;
    nx_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(w / cell_) + 1, 1, 4096);
    ny_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(h / cell_) + 1, 1, 4096);
    // When the limit of 4096 cells cuts an axis short, the cells grow so that the grid still spans
    // the box.
    cell_ = std::max(cell_, std::max(w / static_cast<double>(nx_), h / static_cast<double>(ny_)));
    // Written as a negation so that NaN is replaced too, not just zero.
    if (!(cell_ > 0.0)) cell_ = 1.0;
    const auto cells = static_cast<std::size_t>(nx_ * ny_);
    std::vector<std::uint32_t> ccount(cells + 1, 0);
    // Lists an edge in each cell its bounding box meets, possibly more than the edge itself
    // crosses. The repeats cost distance some time but cannot change a minimum.
    auto for_cells = [&](const Edge& ed, auto&& visit) {
        std::int64_t i0, j0, i1, j1;
        cell_of(std::min(ed.a[0], ed.b[0]), std::min(ed.a[1], ed.b[1]), i0, j0);
        cell_of(std::max(ed.a[0], ed.b[0]), std::max(ed.a[1], ed.b[1]), i1, j1);
        for (std::int64_t j = j0; j <= j1; ++j)
            for (std::int64_t i = i0; i <= i1; ++i) visit(static_cast<std::size_t>(j * nx_ + i));
    };
    for (const Edge& ed : edges_) for_cells(ed, [&](std::size_t c) { ++ccount[c + 1]; });
    // Same count, sum and fill scheme as the bands, with cells numbered row by row as j * nx_ + i.
    cell_start_.assign(cells + 1, 0);
    for (std::size_t c = 0; c < cells; ++c) cell_start_[c + 1] = cell_start_[c] + ccount[c + 1];
    cell_edges_.resize(cell_start_.back());
    std::vector<std::uint32_t> cfill(cell_start_.begin(), cell_start_.end() - 1);
    for (std::size_t i = 0; i < e; ++i)
        for_cells(edges_[i], [&](std::size_t c) { cell_edges_[cfill[c]++] = static_cast<std::uint32_t>(i); });
}

// Never decreases as y grows, so a point between an edge's lowest and highest y lands in one of
// the bands that edge was listed in.
std::size_t PlanQueries::slab_of(double y) const noexcept {
    const double k = std::floor((y - y0_) * inv_band_);
    // The negated test sends NaN to band 0 along with values below the box, before the cast to an
    // integer.
    if (!(k > 0.0)) return 0;
    // y equal to the top of the box computes to about bands_, one past the last band, and is
    // pulled back.
    if (k >= static_cast<double>(bands_)) return bands_ - 1;
    return static_cast<std::size_t>(k);
}

// Clamps each axis separately, so a point outside the box is assigned a cell on the grid's border.
void PlanQueries::cell_of(double x, double y, std::int64_t& i, std::int64_t& j) const noexcept {
    const double fi = std::floor((x - gx0_) / cell_), fj = std::floor((y - gy0_) / cell_);
    i = !(fi > 0.0) ? 0 : fi >= static_cast<double>(nx_) ? nx_ - 1 : static_cast<std::int64_t>(fi);
    j = !(fj > 0.0) ? 0 : fj >= static_cast<double>(ny_) ? ny_ - 1 : static_cast<std::int64_t>(fj);
}

// The queries are const and write only to the Scratch, so concurrent callers each need their own.
// It must come from the object it is used with, because its sizes follow that object's parts and
// features.
PlanQueries::Scratch PlanQueries::scratch() const {
    Scratch s;
    s.part_parity.assign(part_feature_.size(), 0);
    s.feature_parity.assign(feature_span_, 0);
    return s;
}

// Finds the lowest feature holding the point by toggling a parity per part for each edge crossed
// to the right, then combining parts into features. The Scratch must be all zero on entry and is
// zeroed again before a result is returned.
std::optional<std::size_t> PlanQueries::locate(double px, double py, Scratch& s) const {
    if (edges_.empty()) return std::nullopt;
    const std::size_t k = slab_of(py);
    s.touched.clear();
    for (std::uint32_t b = band_start_[k]; b < band_start_[k + 1]; ++b) {
        const Edge& ed = edges_[band_edges_[b]];
        // The ring test's edge runs from vertex m = j + 1 back to w = j.
        const double xm = ed.b[0], ym = ed.b[1], xw = ed.a[0], yw = ed.a[1];
        // The half-open comparison counts a vertex shared by two edges once, and it implies ym !=
        // yw, so the division is never by zero. For the point (1, 1) and an edge from (4, 0) to
        // (4, 2) the crossing is at x = 4, and 1 < 4 toggles.
        if ((py < ym) != (py < yw) && px < xm + (py - ym) * (xw - xm) / (yw - ym)) {
            // Bit 1 marks a part as listed, bit 0 is its parity.
            if (!s.part_parity[ed.part]) s.touched.push_back(ed.part);
            // The value goes 0, 3, 2, 3 and so on. It stays nonzero after the first crossing, so a
            // part enters touched only once.
            s.part_parity[ed.part] = static_cast<std::uint8_t>((s.part_parity[ed.part] ^ 1) | 2);
        }
    }
    std::optional<std::size_t> first;
    for (std::uint32_t part : s.touched) {
        if (s.part_parity[part] & 1) s.feature_parity[part_feature_[part]] ^= 1;
    }
    // Needs its own loop after the parities are complete, because a hole later in the list can
    // still flip its feature back to outside.
    for (std::uint32_t part : s.touched) {
        const std::uint32_t f = part_feature_[part];
        if (s.feature_parity[f] && (!first || f < *first)) first = f;
    }
    // Clears only the entries that were used, so the cost follows the edges crossed rather than
    // the number of parts.
    for (std::uint32_t part : s.touched) {
        s.part_parity[part] = 0;
        s.feature_parity[part_feature_[part]] = 0;
    }
    if (first) return *first + first_feature_;
    return std::nullopt;
}

// Searches the grid in growing square rings around the point's cell and stops once farther cells
// cannot hold a nearer edge. The Scratch is used only when signed_ is set.
double PlanQueries::distance(double px, double py, bool signed_, Scratch& s) const {
    std::int64_t ci, cj;
    cell_of(px, py, ci, cj);
    double best = INFINITY;
    // The longer side of the grid is enough rings to reach each cell from whichever cell the
    // search starts in.
    const std::int64_t reach = std::max(nx_, ny_);
    // While best is still infinite the stopping test cannot succeed, so empty cells near the point
    // do not end the search. The small factors in that test allow for rounding.
    for (std::int64_t r = 0; r <= reach; ++r) {
        // Every cell at ring r + 1 or beyond lies at least r cells away from the point.
        if ((static_cast<double>(r) - 1.000001) * cell_ > best * (1.0 + 1e-9)) break;
        for (std::int64_t j = cj - r; j <= cj + r; ++j) {
            if (j < 0 || j >= ny_) continue;
            const bool edge_row = j == cj - r || j == cj + r;
            // Walks only the outline: full first and last rows, and just the two end cells of the
            // rows between. For r = 2 that is 2 * 5 + 3 * 2 = 16 cells.
            for (std::int64_t i = ci - r; i <= ci + r; i += edge_row ? 1 : 2 * r) {
                if (i >= 0 && i < nx_) {
                    const auto c = static_cast<std::size_t>(j * nx_ + i);
                    for (std::uint32_t b = cell_start_[c]; b < cell_start_[c + 1]; ++b) {
                        const Edge& ed = edges_[cell_edges_[b]];
                        const double d = segment_plan_distance(px, py, ed.a, ed.b);
                        if (d < best) best = d;
                    }
                }
                if (!edge_row && r == 0) break;
            }
        }
    }
    // A point inside a feature gets the negated distance, matching plan_distance.
    if (signed_ && locate(px, py, s)) return -best;
    return best;
}

// Expands the feature offsets to one feature number per part: {0, 2, 3} gives {0, 0, 1}. Features
// without parts leave no entry.
std::vector<std::uint32_t> part_feature_indices(const Polylines& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.part_count());
    const auto& fo = lines.feature_offsets();
    // Comparing f + 1 avoids the wrap that fo.size() - 1 would suffer on an empty vector.
    for (std::size_t f = 0; f + 1 < fo.size(); ++f)
        for (std::uint32_t p = fo[f]; p < fo[f + 1]; ++p) out.push_back(static_cast<std::uint32_t>(f));
    return out;
}

// Covers the parts from first up to but not including end, which must not exceed part_count(). The
// spans own nothing, so lines has to outlive them unchanged.
std::vector<std::span<const Vec3>> collect_part_vertices(const Polylines& lines, std::size_t first, std::size_t end) {
    std::vector<std::span<const Vec3>> out;
    for (std::size_t p = first; p < end; ++p) out.push_back(lines.part_vertices(p));
    return out;
}

AttributeTable append_reserved_columns(AttributeTable table,
                                       const std::vector<std::pair<std::string, columnar::ArrayPtr>>& columns) {
    for (const auto& [name, column] : columns) {
        // Tested against the growing table, so a name given twice in columns is refused just like
        // a clash with an attribute.
        if (table.index_of(name)) throw CoreError::invalid_geometry("attribute `" + name + "` is reserved");
        table = batch_with_column(table, name, column);
    }
    return table;
}

}  // namespace orvanta::core
