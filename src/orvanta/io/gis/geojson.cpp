#include "orvanta/io/gis/geojson.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/gis/polygons.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/json/value.hpp"

namespace orvanta::io {

using core::Vec3;
using json::Member;
using json::Value;

namespace {

// Nesting the reader accepts: 127 levels, a 128th fails.
constexpr std::size_t kGeoJsonDepth = 127;

[[noreturn]] void fail(std::string text) { throw FileFormatError::geojson(std::move(text)); }

// Where the first container deeper than `max_depth` opens, for the message of a too-deep text.
std::size_t too_deep_position(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i + 1;
        } else if (c == ']' || c == '}') {
            if (depth) --depth;
        }
    }
    return text.size();
}

Value parse_text(std::string_view text) {
    // The JSON grammar has no byte-order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") fail("expected value, found a byte-order mark at line 1 column 1");
    try {
        return json::parse(text, kGeoJsonDepth);
    } catch (const json::JsonError& e) {
        std::string message = e.display();
        if (message.starts_with("JSON nested deeper")) {
            const auto [line, column] = json::line_column(text, too_deep_position(text, kGeoJsonDepth));
            message += " at line " + std::to_string(line) + " column " + std::to_string(column);
        }
        fail(std::move(message));
    }
}

// ---- key order of the property names, over the members in text order ----

struct KeyOrder {
    std::string_view text;
    std::vector<std::size_t> path;

    [[noreturn]] void refuse(const json::JsonError& e) {
        fail(json::placed(e, text, path).display());
    }

    // Checks `features` and `properties` of one object; records property names when `names` is given.
    void object(const Value& v, std::vector<std::string>* names, std::vector<std::string>* feature_names,
                bool collect_features) {
        if (!v.is_object()) refuse(json::invalid_type(v, "struct Order"));
        bool seen_features = false, seen_properties = false;
        const auto& members = v.members();
        for (std::size_t m = 0; m < members.size(); ++m) {
            const Member& member = members[m];
            path.push_back(m);
            if (member.name == "features") {
                if (seen_features) refuse(json::duplicate_field("features"));
                seen_features = true;
                if (!member.value.is_array()) refuse(json::invalid_type(member.value, "a sequence"));
                const auto& items = member.value.items();
                for (std::size_t i = 0; i < items.size(); ++i) {
                    path.push_back(i);
                    object(items[i], collect_features ? feature_names : nullptr, nullptr, false);
                    path.pop_back();
                }
            } else if (member.name == "properties") {
                if (seen_properties) refuse(json::duplicate_field("properties"));
                seen_properties = true;
                if (!member.value.is_null() && !member.value.is_object())
                    refuse(json::invalid_type(member.value, "an object"));
                if (names && member.value.is_object())
                    for (const Member& p : member.value.members()) names->push_back(p.name);
            }
            path.pop_back();
        }
    }
};

void add_unique(std::vector<std::string>& out, const std::vector<std::string>& names) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& n : names)
        if (seen.insert(n).second) out.push_back(n);
}

// Every feature gets a cell of every property name, so a file of features each with a name of its own
// declares names x features cells; they are weighed against memory before any column is built.
void check_property_memory(std::uint64_t features, std::uint64_t names) {
    std::uint64_t limit = core::physical_memory_bytes();
    if (const auto available = core::available_memory_bytes(); available && *available < limit) limit = *available;
    std::uint64_t cells = 0, bytes = 0;
    if (__builtin_mul_overflow(features, names, &cells) || __builtin_mul_overflow(cells, 16, &bytes) || bytes > limit)
        fail("properties too large for the available memory");
}

// ---- compact JSON text of values ----

std::string number_text(const Value& v) {
    if (v.kind() == Value::Kind::Unsigned) return std::to_string(v.as_unsigned());
    if (v.kind() == Value::Kind::Signed) return std::to_string(v.as_signed());
    return json_number(v.as_double());
}

void append_compact(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; return;
        case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case Value::Kind::Unsigned:
        case Value::Kind::Signed:
        case Value::Kind::Float: out += number_text(v); return;
        case Value::Kind::String: append_json_string(out, v.as_string()); return;
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const Value& item : v.items()) {
                if (!first) out += ',';
                first = false;
                append_compact(out, item);
            }
            out += ']';
            return;
        }
        case Value::Kind::Object: {
            out += '{';
            bool first = true;
            for (const Member* m : json::unique_members(v)) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, m->name);
                out += ':';
                append_compact(out, m->value);
            }
            out += '}';
            return;
        }
    }
}

columnar::ArrayPtr property_column(const std::vector<const Value*>& values, const MissingValues& nodata) {
    std::vector<const Value*> kept(values.size(), nullptr);
    bool all_numbers = true, all_bools = true;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Value* v = values[i];
        if (!v || v->is_null()) continue;
        if (v->is_string() && nodata.matches(v->as_string())) continue;
        if (v->is_number() && nodata.matches(number_text(*v))) continue;
        kept[i] = v;
        if (!v->is_number()) all_numbers = false;
        if (!v->is_bool()) all_bools = false;
    }
    if (all_numbers) {
        std::vector<std::optional<double>> out(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (kept[i]) out[i] = kept[i]->as_double();
        return columnar::make_float64_optional_array(out);
    }
    if (all_bools) {
        std::vector<std::optional<bool>> out(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (kept[i]) out[i] = kept[i]->as_bool();
        return columnar::make_bool_optional_array(out);
    }
    std::vector<std::optional<std::string>> out(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!kept[i]) continue;
        if (kept[i]->is_string()) {
            out[i] = kept[i]->as_string();
        } else {
            std::string text;
            append_compact(text, *kept[i]);
            out[i] = std::move(text);
        }
    }
    return columnar::make_utf8_optional_array(out);
}

// ---- geometries ----

struct Part {
    std::vector<Vec3> vertices;
    bool closed = false;
};

struct Geometry {
    enum class Kind { Points, Parts, None } kind = Kind::None;
    std::vector<Vec3> points;
    std::vector<Part> parts;
};

const Value& array_of(const Value* v) {
    if (!v || !v->is_array()) fail("coordinates must be arrays");
    return *v;
}

Vec3 position(const Value& v) {
    if (!v.is_array() || v.items().size() < 2) fail("a position needs two or three numbers");
    const auto& items = v.items();
    const std::size_t n = items.size() > 2 ? 3 : 2;
    Vec3 out{0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < n; ++k) {
        if (!items[k].is_number()) fail("coordinates must be numbers");
        out[k] = items[k].as_double();
    }
    return out;
}

std::vector<Vec3> line(const Value* v) {
    std::vector<Vec3> out;
    for (const Value& p : array_of(v).items()) out.push_back(position(p));
    return out;
}

Part ring(const Value* v) {
    Part part{line(v), true};
    if (part.vertices.size() >= 2 && part.vertices.front() == part.vertices.back()) part.vertices.pop_back();
    return part;
}

Geometry parse_geometry(const Value* v) {
    Geometry g;
    if (!v || v->is_null()) return g;
    const Value* type = v->is_object() ? v->find("type") : nullptr;
    if (!type || !type->is_string()) fail("a geometry needs a type");
    const Value* coords = v->find("coordinates");
    const std::string& name = type->as_string();
    if (name == "Point") {
        g.kind = Geometry::Kind::Points;
        if (!coords) fail("a position needs two or three numbers");
        g.points.push_back(position(*coords));
    } else if (name == "MultiPoint") {
        g.kind = Geometry::Kind::Points;
        g.points = line(coords);
    } else if (name == "LineString") {
        g.kind = Geometry::Kind::Parts;
        g.parts.push_back({line(coords), false});
    } else if (name == "MultiLineString") {
        g.kind = Geometry::Kind::Parts;
        for (const Value& l : array_of(coords).items()) g.parts.push_back({line(&l), false});
    } else if (name == "Polygon") {
        g.kind = Geometry::Kind::Parts;
        for (const Value& r : array_of(coords).items()) g.parts.push_back(ring(&r));
    } else if (name == "MultiPolygon") {
        g.kind = Geometry::Kind::Parts;
        for (const Value& poly : array_of(coords).items())
            for (const Value& r : array_of(&poly).items()) g.parts.push_back(ring(&r));
    } else {
        fail(name + " geometries are not supported");
    }
    return g;
}

// An unsigned 32-bit decimal with an optional '+', digits only.
bool is_u32_text(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v <= 0xFFFFFFFFull;
}

}  // namespace

std::string read_geojson_crs(const Value& root) {
    std::string name = "CRS84";
    const Value* crs = root.is_object() ? root.find("crs") : nullptr;
    const Value* props = crs && crs->is_object() ? crs->find("properties") : nullptr;
    const Value* n = props && props->is_object() ? props->find("name") : nullptr;
    if (n && n->is_string()) name = n->as_string();
    if (name.ends_with("CRS84")) return "EPSG:4326";
    const std::size_t colon = name.rfind(':');
    const std::string code = colon == std::string::npos ? name : name.substr(colon + 1);
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (is_u32_text(code) && upper.find("EPSG") != std::string::npos) return "EPSG:" + code;
    return name;
}

GeoJsonData read_geojson_text(std::string_view text, const MissingValues& nodata) {
    const Value root = parse_text(text);

    const Value* type = root.is_object() ? root.find("type") : nullptr;
    const std::string kind = type && type->is_string() ? type->as_string() : std::string();
    std::vector<std::string> root_names, feature_names;
    KeyOrder{text, {}}.object(root, &root_names, &feature_names, true);

    struct Feature {
        const Value* geometry;
        const Value* properties;
    };
    std::vector<Feature> features;
    std::vector<std::string> names;
    if (kind == "FeatureCollection") {
        const Value* list = root.find("features");
        if (!list) fail("coordinates must be arrays");
        for (const Value& f : list->items()) features.push_back({f.find("geometry"), f.find("properties")});
        add_unique(names, feature_names);
    } else if (kind == "Feature") {
        features.push_back({root.find("geometry"), root.find("properties")});
        add_unique(names, root_names);
    } else {
        features.push_back({&root, nullptr});
    }

    std::vector<Geometry> geometries;
    geometries.reserve(features.size());
    for (const Feature& f : features) geometries.push_back(parse_geometry(f.geometry));

    check_property_memory(features.size(), names.size());
    std::vector<std::pair<std::string, columnar::ArrayPtr>> columns;
    for (const std::string& name : names) {
        std::vector<const Value*> values(features.size(), nullptr);
        for (std::size_t i = 0; i < features.size(); ++i) {
            const Value* p = features[i].properties;
            if (p && p->is_object()) values[i] = p->find(name);
        }
        columns.emplace_back(name, property_column(values, nodata));
    }
    const auto n_features = static_cast<std::int64_t>(features.size());
    columnar::RecordBatch table;
    try {
        table = columns.empty() ? columnar::RecordBatch::make(std::make_shared<const columnar::Schema>(), {}, n_features)
                                : columnar::RecordBatch::from_columns(columns);
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
    const std::string crs = read_geojson_crs(root);

    bool any_parts = false;
    for (const Geometry& g : geometries) any_parts = any_parts || g.kind == Geometry::Kind::Parts;
    try {
        if (!any_parts) {
            std::vector<Vec3> points;
            std::vector<std::int64_t> rows;
            for (std::size_t i = 0; i < geometries.size(); ++i) {
                if (geometries[i].kind == Geometry::Kind::None) fail("feature " + std::to_string(i) + " has no geometry");
                for (const Vec3& p : geometries[i].points) {
                    points.push_back(p);
                    rows.push_back(static_cast<std::int64_t>(i));
                }
            }
            columnar::RecordBatch point_rows =
                table.num_columns() == 0
                    ? columnar::RecordBatch::make(std::make_shared<const columnar::Schema>(), {},
                                                  static_cast<std::int64_t>(rows.size()))
                    : columnar::take(table, std::span<const std::int64_t>(rows));
            core::PointSet out = core::PointSet::make(std::move(points), std::move(point_rows));
            out.crs = crs;
            return out;
        }
        std::vector<Vec3> vertices;
        std::vector<std::uint32_t> part_offsets{0}, feature_offsets{0};
        std::vector<bool> closed;
        for (Geometry& g : geometries) {
            if (g.kind == Geometry::Kind::Points) fail("points mixed with lines or polygons; split the file");
            for (Part& part : g.parts) {
                if (vertices.size() + part.vertices.size() >= (std::uint64_t{1} << 32)) fail("too many points");
                vertices.insert(vertices.end(), part.vertices.begin(), part.vertices.end());
                part_offsets.push_back(static_cast<std::uint32_t>(vertices.size()));
                closed.push_back(part.closed);
            }
            feature_offsets.push_back(static_cast<std::uint32_t>(part_offsets.size() - 1));
        }
        core::Polylines out = core::Polylines::make(std::move(vertices), std::move(part_offsets),
                                                    std::move(feature_offsets), std::move(closed), std::move(table));
        out.crs = crs;
        return out;
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
}

GeoJsonData read_geojson_file(const std::string& path, const MissingValues& nodata) {
    InputFile file(path);
    const std::string text = file.read_all();
    return read_geojson_text(text, nodata);
}

// ---- writing ----

void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

namespace {

void append_position(std::string& out, const Vec3& p) {
    out += '[';
    out += json_number(p[0]);
    out += ',';
    out += json_number(p[1]);
    out += ',';
    out += json_number(p[2]);
    out += ']';
}

void append_positions(std::string& out, std::span<const Vec3> ps) {
    out += '[';
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (i) out += ',';
        append_position(out, ps[i]);
    }
    out += ']';
}

void append_polygon(std::string& out, const Polygon& polygon) {
    out += '[';
    for (std::size_t r = 0; r < polygon.size(); ++r) {
        if (r) out += ',';
        append_positions(out, polygon[r]);
    }
    out += ']';
}

std::string feature_geometry(const core::Polylines& lines, std::size_t feature) {
    const std::uint32_t first = lines.feature_offsets()[feature], end = lines.feature_offsets()[feature + 1];
    if (first == end) return "null";
    const std::vector<std::span<const Vec3>> parts = core::collect_part_vertices(lines, first, end);
    std::size_t n_closed = 0;
    for (std::uint32_t p = first; p < end; ++p) n_closed += lines.closed()[p] ? 1 : 0;
    std::string out = "{\"coordinates\":";
    if (n_closed == 0) {
        if (parts.size() == 1) {
            append_positions(out, parts[0]);
            return out + ",\"type\":\"LineString\"}";
        }
        out += '[';
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) out += ',';
            append_positions(out, parts[i]);
        }
        return out + "],\"type\":\"MultiLineString\"}";
    }
    if (n_closed != parts.size()) fail("feature " + std::to_string(feature) + " mixes open and closed parts");
    const std::vector<Polygon> polygons = assemble_polygons(parts);
    if (polygons.size() == 1) {
        append_polygon(out, polygons[0]);
        return out + ",\"type\":\"Polygon\"}";
    }
    out += '[';
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        if (i) out += ',';
        append_polygon(out, polygons[i]);
    }
    return out + "],\"type\":\"MultiPolygon\"}";
}

// One properties text per row, column by column in schema order.
std::vector<std::string> property_texts(const columnar::RecordBatch& table) {
    using columnar::TypeId;
    std::vector<std::string> rows(static_cast<std::size_t>(table.num_rows()));
    try {
        for (std::size_t c = 0; c < table.num_columns(); ++c) {
            const columnar::ArrayPtr& col = table.column(c);
            std::string name;
            append_json_string(name, table.field(c).name);
            name += ':';
            const TypeId id = col->type.id;
            auto add = [&](std::size_t r, std::string_view value) {
                if (!rows[r].empty()) rows[r] += ',';
                rows[r] += name;
                rows[r] += value;
            };
            if (columnar::is_integer(id) || columnar::is_floating(id) || columnar::is_decimal(id)) {
                const columnar::ArrayPtr f = columnar::cast(col, columnar::float64());
                const double* v = f->values<double>();
                for (std::int64_t r = 0; r < f->length; ++r) {
                    const bool valid = f->is_valid(r) && std::isfinite(v[r]);
                    add(static_cast<std::size_t>(r), valid ? json_number(v[r]) : std::string("null"));
                }
            } else if (id == TypeId::Boolean) {
                for (std::int64_t r = 0; r < col->length; ++r)
                    add(static_cast<std::size_t>(r), col->is_null(r) ? "null" : col->bool_value(r) ? "true" : "false");
            } else {
                const columnar::ArrayPtr t = columnar::cast(col, columnar::utf8());
                std::string text;
                for (std::int64_t r = 0; r < t->length; ++r) {
                    text.clear();
                    if (t->is_null(r))
                        text = "null";
                    else
                        append_json_string(text, t->bytes_value(r));
                    add(static_cast<std::size_t>(r), text);
                }
            }
        }
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
    return rows;
}

void write_collection(const std::string& path, const std::vector<std::string>& geometries,
                      const std::vector<std::string>& properties) {
    OutputFile out(path, 8192);
    out.write(R"({"type":"FeatureCollection","features":[)");
    const std::size_t n = std::min(geometries.size(), properties.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.put(',');
        out.write(R"({"type":"Feature","geometry":)");
        out.write(geometries[i]);
        out.write(R"(,"properties":{)");
        out.write(properties[i]);
        out.write("}}");
    }
    out.write("]}");
    out.commit();
}

}  // namespace

void write_geojson_points(const std::string& path, const core::PointSet& points) {
    std::optional<core::PointSet> converted;
    try {
        if (points.crs) converted = points.to_crs("EPSG:4326");
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
    const core::PointSet& p = converted ? *converted : points;
    std::vector<std::string> geometries;
    geometries.reserve(p.coords().size());
    for (const Vec3& c : p.coords()) {
        std::string g = "{\"coordinates\":";
        append_position(g, c);
        g += ",\"type\":\"Point\"}";
        geometries.push_back(std::move(g));
    }
    write_collection(path, geometries, property_texts(p.attributes()));
}

void write_geojson_polylines(const std::string& path, const core::Polylines& lines) {
    std::optional<core::Polylines> converted;
    try {
        if (lines.crs) converted = lines.to_crs("EPSG:4326");
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
    const core::Polylines& l = converted ? *converted : lines;
    std::vector<std::string> geometries;
    geometries.reserve(l.feature_count());
    for (std::size_t f = 0; f < l.feature_count(); ++f) geometries.push_back(feature_geometry(l, f));
    write_collection(path, geometries, property_texts(l.attributes()));
}

}  // namespace orvanta::io
