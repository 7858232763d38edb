// PLY: read in ASCII and both binary byte orders, written in ASCII or binary little-endian.

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include <tbb/parallel_invoke.h>

#include "orvanta/base/text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/mesh/mesh_files.hpp"
#include "orvanta/io/mesh/mesh_text.hpp"
#include "orvanta/io/missing_values.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {
namespace {

enum class PlyType : std::uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

int width(PlyType t) {
    switch (t) {
        case PlyType::Int8:
        case PlyType::UInt8: return 1;
        case PlyType::Int16:
        case PlyType::UInt16: return 2;
        case PlyType::Int32:
        case PlyType::UInt32:
        case PlyType::Float32: return 4;
        case PlyType::Float64: return 8;
    }
    return 8;
}

PlyType parse_ply_type(std::string_view name) {
    if (name == "char" || name == "int8") return PlyType::Int8;
    if (name == "uchar" || name == "uint8") return PlyType::UInt8;
    if (name == "short" || name == "int16") return PlyType::Int16;
    if (name == "ushort" || name == "uint16") return PlyType::UInt16;
    if (name == "int" || name == "int32") return PlyType::Int32;
    if (name == "uint" || name == "uint32") return PlyType::UInt32;
    if (name == "float" || name == "float32") return PlyType::Float32;
    if (name == "double" || name == "float64") return PlyType::Float64;
    throw FileFormatError::mesh("unknown PLY type `" + std::string(name) + "`");
}

struct PlyProperty {
    std::string name;
    PlyType type;
    bool list = false;
    PlyType count_type = PlyType::UInt8;
};

struct PlyElement {
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

enum class Encoding { Ascii, Little, Big };

inline std::uint16_t byteswap_of(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t byteswap_of(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t byteswap_of(std::uint64_t v) { return __builtin_bswap64(v); }

template <class T>
T load_raw(const char* p, bool swap) {
    T v;
    if constexpr (sizeof(T) == 1) {
        std::memcpy(&v, p, 1);
    } else {
        using U = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
        U u;
        std::memcpy(&u, p, sizeof u);
        if (swap) u = byteswap_of(u);
        std::memcpy(&v, &u, sizeof v);
    }
    return v;
}

double load_value(const char* p, PlyType type, bool swap) {
    switch (type) {
        case PlyType::Int8: return load_raw<std::int8_t>(p, swap);
        case PlyType::UInt8: return load_raw<std::uint8_t>(p, swap);
        case PlyType::Int16: return load_raw<std::int16_t>(p, swap);
        case PlyType::UInt16: return load_raw<std::uint16_t>(p, swap);
        case PlyType::Int32: return load_raw<std::int32_t>(p, swap);
        case PlyType::UInt32: return load_raw<std::uint32_t>(p, swap);
        case PlyType::Float32: return load_raw<float>(p, swap);
        case PlyType::Float64: return load_raw<double>(p, swap);
    }
    return 0;
}

// The binary data, either all in memory or read from a file a piece at a time into one buffer, so that
// the file's bytes are never held whole.
class BinarySource {
public:
    BinarySource(std::string_view data, bool swap) : data_(data), swap_(swap) {}
    // `start`: the data already read with the header.
    BinarySource(InputFile& file, std::string_view start, bool swap)
        : file_(&file), capacity_(std::max(kBufferBytes, start.size())), swap_(swap) {
        buffer_.reset(new char[capacity_]);
        std::memcpy(buffer_.get(), start.data(), start.size());
        data_ = std::string_view(buffer_.get(), start.size());
    }
    // The file's data from byte `offset` on, read at positions rather than from the file's own
    // position, so that several sources can read one file at once.
    BinarySource(const InputFile& file, std::uint64_t offset, bool swap)
        : at_file_(&file), next_(offset), capacity_(kBufferBytes), swap_(swap) {
        buffer_.reset(new char[capacity_]);
        data_ = std::string_view(buffer_.get(), 0);
    }

    bool swap() const noexcept { return swap_; }
    // The bytes ready without reading.
    std::size_t ready() const noexcept { return data_.size() - pos_; }
    const char* at() const noexcept { return data_.data() + pos_; }
    void skip(std::size_t n) noexcept { pos_ += n; }
    // Makes `n` bytes ready (n no more than a buffer); false when the data end first.
    bool fill(std::size_t n) {
        if (ready() >= n) return true;
        if (!file_ && !at_file_) return false;
        const std::size_t left = ready();
        std::memmove(buffer_.get(), at(), left);
        std::size_t size = left;
        while (size < n) {
            const std::size_t got = file_ ? file_->read(buffer_.get() + size, capacity_ - size)
                                          : at_file_->read_some_at(next_, buffer_.get() + size, capacity_ - size);
            if (got == 0) break;
            next_ += got;
            size += got;
        }
        data_ = std::string_view(buffer_.get(), size);
        pos_ = 0;
        return size >= n;
    }
    const char* take(std::size_t n) {
        if (!fill(n)) throw FileFormatError::mesh("PLY data ends early");
        const char* p = at();
        pos_ += n;
        return p;
    }
    double read(PlyType type) { return load_value(take(static_cast<std::size_t>(width(type))), type, swap_); }

    static constexpr std::size_t kBufferBytes = 1 << 19;

private:
    InputFile* file_ = nullptr;
    const InputFile* at_file_ = nullptr;
    std::uint64_t next_ = 0;
    std::size_t capacity_ = 0;
    std::unique_ptr<char[]> buffer_;
    std::string_view data_;
    std::size_t pos_ = 0;
    bool swap_ = false;
};

class TextSource {
public:
    explicit TextSource(std::string_view data) : data_(data) {}

    double read(PlyType) {
        while (pos_ < data_.size() && is_ascii_space(data_[pos_])) ++pos_;
        const std::size_t start = pos_;
        while (pos_ < data_.size() && !is_ascii_space(data_[pos_])) ++pos_;
        double v;
        if (pos_ == start || !parse_float_text(data_.substr(start, pos_ - start), v))
            throw FileFormatError::mesh("PLY data ends early or holds a non-number");
        return v;
    }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

// A list's length: a negative, fractional or NaN count is no length, where reading it as 0 or cutting
// it would take the list's values as the next properties.
std::uint64_t to_count(double v) {
    if (!(v >= 0) || v != std::floor(v))
        throw FileFormatError::mesh("PLY list count is negative, fractional or not a number");
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

constexpr const char* kBadFaceIndex = "PLY face index is negative, fractional or not a number";

// A face index: refused when it is no whole number from 0 up, where reading it as vertex 0 or cutting
// it to the vertex below would silently reshape the surface.
std::uint32_t to_index(double v) {
    if (!(v >= 0) || v != std::floor(v)) throw FileFormatError::mesh(kBadFaceIndex);
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(v);
}

struct Header {
    std::vector<PlyElement> elements;
    std::string format;
};

Header parse_header(std::string_view text) {
    Header h;
    std::size_t pos = 0;
    bool first = true;
    std::vector<std::string_view> tokens;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            if (trim_space(line) != "ply") throw FileFormatError::mesh("not a PLY file");
            first = false;
            continue;
        }
        split_space(line, tokens, 6);
        if (tokens.size() == 5 && tokens[0] == "property" && tokens[1] == "list") {
            PlyProperty p;
            p.type = parse_ply_type(tokens[3]);
            p.count_type = parse_ply_type(tokens[2]);
            p.list = true;
            p.name = tokens[4];
            if (h.elements.empty()) throw FileFormatError::mesh("PLY property before any element");
            h.elements.back().properties.push_back(std::move(p));
        } else if (tokens.size() == 3 && tokens[0] == "property") {
            PlyProperty p;
            p.type = parse_ply_type(tokens[1]);
            p.name = tokens[2];
            if (h.elements.empty()) throw FileFormatError::mesh("PLY property before any element");
            h.elements.back().properties.push_back(std::move(p));
        } else if (tokens.size() == 3 && tokens[0] == "element") {
            PlyElement e;
            e.name = tokens[1];
            if (!parse_unsigned(tokens[2], e.count)) throw FileFormatError::mesh("bad PLY element count");
            h.elements.push_back(std::move(e));
        } else if (tokens.size() == 3 && tokens[0] == "format") {
            h.format = tokens[1];
        }
    }
    if (first) throw FileFormatError::mesh("not a PLY file");
    return h;
}

// Where the header ends: at the first line that is `end_header` (white space around it allowed), as
// other readers take it; the word elsewhere (a comment, a property name) ends nothing. The header is
// the text before that line, the data start after its line feed (or at the end). Nothing when `bytes`
// holds no such line yet.
struct HeaderEnd {
    std::size_t header = 0, data = 0;
};

// `whole`: whether `bytes` is all there is, so that a last line without a line feed is complete.
std::optional<HeaderEnd> find_header_end(std::string_view bytes, bool whole = true) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = bytes.find("end_header", pos);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t line = bytes.rfind('\n', at) == std::string_view::npos ? 0 : bytes.rfind('\n', at) + 1;
        const std::size_t lf = bytes.find('\n', at);
        if (lf == std::string_view::npos && !whole) return std::nullopt;
        const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
        if (trim_space(bytes.substr(line, end - line)) == "end_header")
            return HeaderEnd{line, lf == std::string_view::npos ? bytes.size() : lf + 1};
        if (lf == std::string_view::npos) return std::nullopt;
        pos = lf + 1;
    }
}

struct Format {
    Header header;
    Encoding encoding;
};

Format read_header(std::string_view header_text) {
    if (!valid_utf8(header_text)) throw FileFormatError::mesh("PLY header is not text");
    Format f{parse_header(header_text), Encoding::Ascii};
    const std::string& format = f.header.format;
    if (format == "ascii") f.encoding = Encoding::Ascii;
    else if (format == "binary_little_endian") f.encoding = Encoding::Little;
    else if (format == "binary_big_endian") f.encoding = Encoding::Big;
    else throw FileFormatError::mesh("unknown PLY format `" + format + "`");
    return f;
}

}  // namespace

namespace {

// What the data give, before the mesh is built from it.
struct PlyParts {
    std::vector<core::Vec3> vertices;
    std::vector<core::Triangle> triangles;
    std::vector<std::string> vertex_names, face_names;
    std::vector<std::vector<double>> vertex_columns, face_columns;
};

// One element's rows, read into `parts`.
class ElementReader {
public:
    ElementReader(const PlyElement& element, PlyParts& parts, bool ascii, std::uint64_t data_bytes)
        : element_(element), parts_(parts), is_vertex_(element.name == "vertex"), is_face_(element.name == "face") {
        for (const PlyProperty& p : element.properties) {
            Slot slot = Slot::Value;
            if (p.list) slot = is_face_ && (p.name == "vertex_indices" || p.name == "vertex_index") ? Slot::Face : Slot::List;
            else if (is_vertex_ && p.name.size() == 1 && p.name[0] >= 'x' && p.name[0] <= 'z') slot = Slot::X;
            else names_.push_back(p.name);
            slots_.push_back(slot);
        }
        columns_.resize(names_.size());
        if (element.properties.empty()) return;
        // Room for the rows the data can still hold, never more: a count in the header alone sizes
        // nothing, and growing by doubling would hold both copies at the end.
        std::uint64_t row_bytes = 0;
        for (const PlyProperty& p : element.properties)
            row_bytes += ascii ? 2 : static_cast<std::uint64_t>(width(p.list ? p.count_type : p.type));
        std::uint64_t rows = std::min<std::uint64_t>(element.count, data_bytes / row_bytes);
        // Short of memory, storage grows with the rows actually read and may still fit.
        const auto available = core::available_memory_bytes();
        if (available && rows * (sizeof(core::Vec3) + 8 * columns_.size()) > *available / 2) rows = 0;
        if (is_vertex_) parts.vertices.reserve(parts.vertices.size() + rows);
        if (is_face_) parts.triangles.reserve(parts.triangles.size() + rows);
        for (auto& c : columns_) c.reserve(rows);
    }

    template <class Source>
    void read_rows(Source& source) {
        if (element_.properties.empty()) {
            // Rows without properties take no bytes: walking a count from the header row by row could
            // run for ever. A vertex row would have no position, which the mesh refuses at once.
            const double nan = std::numeric_limits<double>::quiet_NaN();
            if (is_vertex_ && element_.count > 0) (void)make_mesh({{nan, nan, nan}}, {});
        } else {
            for (std::uint64_t row = 0; row < element_.count; ++row) read_row(source);
        }
        finish();
    }

    // The binary data: rows of scalars only (a fixed size) are read a buffer at a time, each property
    // over all those rows in turn; a face element of triangles in the usual layout takes a short path.
    void read_rows(BinarySource& source) {
        if (element_.properties.empty()) return read_rows<BinarySource>(source);
        std::size_t row_bytes = 0;
        bool fixed = true;
        for (const PlyProperty& p : element_.properties) {
            fixed = fixed && !p.list;
            row_bytes += static_cast<std::size_t>(width(p.type));
        }
        if (fixed && row_bytes <= BinarySource::kBufferBytes) read_fixed_rows(source, row_bytes);
        else if (plain_triangles()) read_triangle_rows(source);
        else for (std::uint64_t row = 0; row < element_.count; ++row) read_row(source);
        finish();
    }

private:
    enum class Slot : std::uint8_t { X, Value, List, Face };
    static constexpr std::size_t kBatch = 4096;

    template <class Source>
    void read_row(Source& source) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        core::Vec3 position{nan, nan, nan};
        values_.clear();
        bool has_face = false;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const PlyProperty& p = element_.properties[i];
            if (slots_[i] == Slot::X) {
                position[static_cast<std::size_t>(p.name[0] - 'x')] = source.read(p.type);
                continue;
            }
            if (slots_[i] == Slot::Value) {
                values_.push_back(source.read(p.type));
                continue;
            }
            const std::uint64_t n = to_count(source.read(p.count_type));
            const bool used = slots_[i] == Slot::Face;
            if (used) {
                face_.clear();
                has_face = true;
            }
            for (std::uint64_t k = 0; k < n; ++k) {
                const double v = source.read(p.type);
                if (used) face_.push_back(to_index(v));
            }
        }
        std::size_t repeat = 0;
        if (is_vertex_) {
            parts_.vertices.push_back(position);
            repeat = 1;
        } else if (is_face_ && has_face) {
            const std::size_t before = parts_.triangles.size();
            fan_triangles(face_, parts_.triangles);
            repeat = parts_.triangles.size() - before;
        }
        append_values(values_.data(), 1, repeat);
    }

    // Appends `repeat` copies of the row's values (the c-th at values[c * stride]) to the columns.
    void append_values(const double* values, std::size_t stride, std::size_t repeat) {
        if (columns_.empty() || repeat == 0) return;
        // A face's values are repeated on each of its triangles: a long face list in a few bytes with
        // many properties would ask for far more than the file holds, so growth is checked.
        if (columns_[0].size() + repeat > columns_[0].capacity()) {
            const std::uint64_t size = columns_[0].size();
            check_mesh_memory((size + std::max<std::uint64_t>(size, repeat)) * columns_.size(), sizeof(double),
                              "PLY face values");
        }
        for (std::size_t c = 0; c < columns_.size(); ++c) columns_[c].insert(columns_[c].end(), repeat, values[c * stride]);
    }

    // Each property decoded over `n` rows of `row_bytes` bytes at `p`, into a column of n values.
    template <class T>
    static void decode(const char* p, std::size_t row_bytes, std::size_t n, bool swap, double* out, std::size_t out_stride) {
        for (std::size_t r = 0; r < n; ++r) out[r * out_stride] = static_cast<double>(load_raw<T>(p + r * row_bytes, swap));
    }
    static void decode(PlyType type, const char* p, std::size_t row_bytes, std::size_t n, bool swap, double* out,
                       std::size_t out_stride) {
        switch (type) {
            case PlyType::Int8: return decode<std::int8_t>(p, row_bytes, n, swap, out, out_stride);
            case PlyType::UInt8: return decode<std::uint8_t>(p, row_bytes, n, swap, out, out_stride);
            case PlyType::Int16: return decode<std::int16_t>(p, row_bytes, n, swap, out, out_stride);
            case PlyType::UInt16: return decode<std::uint16_t>(p, row_bytes, n, swap, out, out_stride);
            case PlyType::Int32: return decode<std::int32_t>(p, row_bytes, n, swap, out, out_stride);
            case PlyType::UInt32: return decode<std::uint32_t>(p, row_bytes, n, swap, out, out_stride);
            case PlyType::Float32: return decode<float>(p, row_bytes, n, swap, out, out_stride);
            case PlyType::Float64: return decode<double>(p, row_bytes, n, swap, out, out_stride);
        }
    }

    void read_fixed_rows(BinarySource& source, std::size_t row_bytes) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::vector<core::Vec3> positions(is_vertex_ ? kBatch : 0);
        std::vector<double> values(is_vertex_ ? kBatch * columns_.size() : 0);
        bool has[3] = {false, false, false};
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i] == Slot::X) has[element_.properties[i].name[0] - 'x'] = true;
        // Rows of x, y and z as doubles in the machine's order are the vertex list's own bytes.
        const auto& props = element_.properties;
        const bool plain = is_vertex_ && !source.swap() && std::endian::native == std::endian::little &&
                           props.size() == 3 && props[0].name == "x" && props[1].name == "y" && props[2].name == "z" &&
                           props[0].type == PlyType::Float64 && props[1].type == PlyType::Float64 &&
                           props[2].type == PlyType::Float64;
        std::uint64_t left = element_.count;
        while (left > 0) {
            if (!source.fill(row_bytes)) throw FileFormatError::mesh("PLY data ends early");
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({left, source.ready() / row_bytes, kBatch}));
            // Rows of other elements, and face rows without a list, leave nothing behind.
            if (plain) {
                const std::size_t at = parts_.vertices.size();
                parts_.vertices.resize(at + n);
                std::memcpy(parts_.vertices.data() + at, source.at(), n * sizeof(core::Vec3));
            } else if (is_vertex_) {
                const char* p = source.at();
                for (int c = 0; c < 3; ++c)
                    if (!has[c])
                        for (std::size_t r = 0; r < n; ++r) positions[r][static_cast<std::size_t>(c)] = nan;
                std::size_t offset = 0, column = 0;
                for (std::size_t i = 0; i < slots_.size(); ++i) {
                    const PlyProperty& prop = element_.properties[i];
                    if (slots_[i] == Slot::X)
                        decode(prop.type, p + offset, row_bytes, n, source.swap(),
                               reinterpret_cast<double*>(positions.data()) + (prop.name[0] - 'x'), 3);
                    else decode(prop.type, p + offset, row_bytes, n, source.swap(), &values[column++ * kBatch], 1);
                    offset += static_cast<std::size_t>(width(prop.type));
                }
                parts_.vertices.insert(parts_.vertices.end(), positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(n));
                if (!columns_.empty()) {
                    if (columns_[0].size() + n > columns_[0].capacity()) {
                        const std::uint64_t size = columns_[0].size();
                        check_mesh_memory((size + std::max<std::uint64_t>(size, n)) * columns_.size(), sizeof(double),
                                          "PLY vertex values");
                    }
                    for (std::size_t c = 0; c < columns_.size(); ++c)
                        columns_[c].insert(columns_[c].end(), values.begin() + static_cast<std::ptrdiff_t>(c * kBatch),
                                           values.begin() + static_cast<std::ptrdiff_t>(c * kBatch + n));
                }
            }
            source.skip(n * row_bytes);
            left -= n;
        }
    }

    // A face element of one index list with a one-byte count and four-byte indices, followed by scalars.
    bool plain_triangles() const {
        if (!is_face_ || slots_[0] != Slot::Face) return false;
        const PlyProperty& list = element_.properties[0];
        if (width(list.count_type) != 1 || (list.type != PlyType::Int32 && list.type != PlyType::UInt32)) return false;
        for (std::size_t i = 1; i < slots_.size(); ++i)
            if (slots_[i] != Slot::Value) return false;
        return true;
    }

    // Rows of three indices take the short path; any other row is read as usual.
    void read_triangle_rows(BinarySource& source) {
        const PlyProperty& list = element_.properties[0];
        const bool is_signed = list.type == PlyType::Int32;
        std::size_t tail = 0;
        for (std::size_t i = 1; i < slots_.size(); ++i) tail += static_cast<std::size_t>(width(element_.properties[i].type));
        const std::size_t row_bytes = 13 + tail;
        const bool swap = source.swap();
        for (std::uint64_t row = 0; row < element_.count; ++row) {
            if (!source.fill(row_bytes) || source.at()[0] != 3) {
                read_row(source);
                continue;
            }
            if (columns_.empty()) {
                // Index rows alone: every such row the buffer holds, in one run.
                const char* p = source.at();
                const auto rows =
                    static_cast<std::size_t>(std::min<std::uint64_t>(source.ready() / row_bytes, element_.count - row));
                std::uint32_t sign = 0;
                std::size_t r = 0;
                while (r < rows && p[r * row_bytes] == 3) ++r;
                const std::size_t at = parts_.triangles.size();
                parts_.triangles.resize(at + r);
                core::Triangle* out = parts_.triangles.data() + at;
                for (std::size_t i = 0; i < r; ++i) {
                    // Straight into place: a copy through a small array would stall the loads behind it.
                    std::memcpy(out[i].data(), p + i * row_bytes + 1, sizeof(core::Triangle));
                    if (swap)
                        for (std::uint32_t& v : out[i]) v = byteswap_of(v);
                    sign |= out[i][0] | out[i][1] | out[i][2];
                }
                if (is_signed && (sign & 0x80000000u))
                    throw FileFormatError::mesh(kBadFaceIndex);
                source.skip(r * row_bytes);
                row += r - 1;
                continue;
            }
            const char* p = source.at();
            std::uint32_t idx[3];
            for (int k = 0; k < 3; ++k) idx[k] = load_raw<std::uint32_t>(p + 1 + 4 * k, swap);
            if (is_signed && ((idx[0] | idx[1] | idx[2]) & 0x80000000u))
                throw FileFormatError::mesh(kBadFaceIndex);
            parts_.triangles.push_back({idx[0], idx[1], idx[2]});
            if (!columns_.empty()) {
                values_.clear();
                std::size_t offset = 13;
                for (std::size_t i = 1; i < slots_.size(); ++i) {
                    const PlyType t = element_.properties[i].type;
                    values_.push_back(load_value(p + offset, t, swap));
                    offset += static_cast<std::size_t>(width(t));
                }
                append_values(values_.data(), 1, 1);
            }
            source.skip(row_bytes);
        }
    }

    void finish() {
        if (is_vertex_) parts_.vertex_names = std::move(names_), parts_.vertex_columns = std::move(columns_);
        if (is_face_) parts_.face_names = std::move(names_), parts_.face_columns = std::move(columns_);
    }

    const PlyElement& element_;
    PlyParts& parts_;
    const bool is_vertex_, is_face_;
    std::vector<Slot> slots_;
    std::vector<std::string> names_;
    std::vector<std::vector<double>> columns_;
    std::vector<double> values_;
    std::vector<std::uint32_t> face_;
};

// The bytes of a first element "vertex" of fixed rows (no lists) that the data hold whole, when no
// later element is also "vertex"; nothing otherwise.
std::optional<std::uint64_t> leading_vertex_bytes(const Header& header, std::uint64_t data_bytes) {
    // Reading side by side needs places in the file: a pipe (no size) or no vertices is read in order.
    if (header.elements.size() < 2 || header.elements[0].name != "vertex" || header.elements[0].properties.empty() ||
        header.elements[0].count == 0 || data_bytes == 0)
        return std::nullopt;
    for (std::size_t e = 1; e < header.elements.size(); ++e)
        if (header.elements[e].name == "vertex") return std::nullopt;
    std::uint64_t row = 0;
    for (const PlyProperty& p : header.elements[0].properties) {
        if (p.list) return std::nullopt;
        row += static_cast<std::uint64_t>(width(p.type));
    }
    if (row > BinarySource::kBufferBytes || header.elements[0].count > data_bytes / row) return std::nullopt;
    return header.elements[0].count * row;
}

template <class Source>
PlyParts read_elements(const Header& header, Source& source, bool ascii, std::uint64_t data_bytes) {
    PlyParts parts;
    for (const PlyElement& element : header.elements) ElementReader(element, parts, ascii, data_bytes).read_rows(source);
    return parts;
}

PlyParts parse_ply(std::string_view bytes) {
    const auto end = find_header_end(bytes);
    if (!end) throw FileFormatError::mesh("no PLY header");
    const Format f = read_header(bytes.substr(0, end->header));
    const std::string_view data = bytes.substr(end->data);
    if (f.encoding == Encoding::Ascii) {
        if (!valid_utf8(data)) throw FileFormatError::mesh("ASCII PLY data is not text");
        TextSource source(data);
        return read_elements(f.header, source, true, data.size());
    }
    BinarySource source(data, f.encoding == Encoding::Big);
    return read_elements(f.header, source, false, data.size());
}

core::Mesh build_ply(PlyParts&& parts) {
    auto& [vertices, triangles, vertex_names, face_names, vertex_columns, face_columns] = parts;
    core::Mesh mesh = make_mesh(std::move(vertices), std::move(triangles));
    NamedColumns vertex, face;
    for (std::size_t c = 0; c < vertex_names.size(); ++c)
        vertex.emplace_back(vertex_names[c], columnar::make_float64_array_nan_null(std::move(vertex_columns[c])));
    for (std::size_t c = 0; c < face_names.size(); ++c)
        face.emplace_back(face_names[c], columnar::make_float64_array_nan_null(std::move(face_columns[c])));
    return add_columns(std::move(mesh), vertex, face);
}

}  // namespace

core::Mesh read_ply_file(std::string_view bytes) { return build_ply(parse_ply(bytes)); }

core::Mesh read_ply_input(InputFile& file) {
    return read_unchanged(file, [&]() -> core::Mesh {
        // The header, read in growing pieces until its end line has come.
        std::string head;
        std::optional<HeaderEnd> end;
        bool whole = false;
        while (!end) {
            const std::size_t size = head.size();
            head.resize(size + std::max<std::size_t>(size, 1 << 16));
            const std::size_t got = file.read(head.data() + size, head.size() - size);
            head.resize(size + got);
            whole = got == 0;
            end = find_header_end(head, whole);
            if (!end && whole) throw FileFormatError::mesh("no PLY header");
        }
        const Format f = read_header(std::string_view(head).substr(0, end->header));
        PlyParts parts;
        if (f.encoding == Encoding::Ascii) {
            std::string data;
            // Grown in pieces, the text would briefly take twice its size.
            if (file.size() > end->data) data.reserve(file.size() - end->data);
            data.append(head, end->data);
            head = std::string();
            char piece[1 << 16];
            for (std::size_t got; !whole && (got = file.read(piece, sizeof piece)) > 0;)
                data.append(piece, got);
            if (!valid_utf8(data)) throw FileFormatError::mesh("ASCII PLY data is not text");
            TextSource source(data);
            parts = read_elements(f.header, source, true, data.size());
        } else {
            const std::uint64_t data_bytes = file.size() > end->data ? file.size() - end->data : 0;
            const bool big = f.encoding == Encoding::Big;
            if (const auto vertex_bytes = leading_vertex_bytes(f.header, data_bytes)) {
                // Vertices of fixed rows first: they and the elements after them are read side by side,
                // from their places in the file; a failure is raised as reading in order would meet it.
                const std::uint64_t data_at = end->data;
                head = std::string();
                std::exception_ptr failed[2];
                tbb::parallel_invoke(
                    [&] {
                        try {
                            BinarySource source(file, data_at, big);
                            ElementReader(f.header.elements[0], parts, false, data_bytes).read_rows(source);
                        } catch (...) {
                            failed[0] = std::current_exception();
                        }
                    },
                    [&] {
                        try {
                            BinarySource source(file, data_at + *vertex_bytes, big);
                            for (std::size_t e = 1; e < f.header.elements.size(); ++e) {
                                ElementReader(f.header.elements[e], parts, false, data_bytes)
                                    .read_rows(source);
                            }
                        } catch (...) {
                            failed[1] = std::current_exception();
                        }
                    });
                for (const std::exception_ptr& e : failed)
                    if (e) std::rethrow_exception(e);
            } else {
                BinarySource source(file, std::string_view(head).substr(end->data), big);
                head = std::string();
                parts = read_elements(f.header, source, false, data_bytes);
            }
        }
        return build_ply(std::move(parts));
    });
}

namespace {

enum class OutType { Int, Float, Double, UChar };

struct PlyColumn {
    std::string name;
    OutType type;
    NumericColumn column;
};

std::vector<PlyColumn> ply_properties_from_table(const core::AttributeTable& table,
                                                 std::initializer_list<std::string_view> leave_out) {
    std::vector<PlyColumn> out;
    std::vector<std::string_view> pieces;
    std::unordered_map<std::string, std::string> column_of;
    for (NumericColumn& c : numeric_columns(table)) {
        split_space(c.name, pieces, c.name.size());
        std::string name;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i) name += '_';
            name += pieces[i];
        }
        bool skip = false;
        for (std::string_view l : leave_out) skip = skip || name == l;
        if (skip) continue;
        // A header line without a name is not a property line to a reader: every later value would shift.
        if (name.empty()) throw FileFormatError::mesh("column " + quoted_text(c.name) + " has no PLY property name");
        // A reader takes two properties of one name for one column, the later values in place of the earlier.
        if (const auto [it, fresh] = column_of.try_emplace(name, c.name); !fresh)
            throw FileFormatError::mesh("columns " + quoted_text(it->second) + " and " + quoted_text(c.name) +
                                        " share the PLY property name " + quoted_text(name));
        using columnar::TypeId;
        OutType type = OutType::Double;
        switch (c.type) {
            case TypeId::Int8:
            case TypeId::Int16:
            case TypeId::Int32:
            case TypeId::UInt8:
            case TypeId::UInt16: type = c.has_nulls ? OutType::Double : OutType::Int; break;
            case TypeId::Float32: type = OutType::Float; break;
            default: break;
        }
        out.push_back({std::move(name), type, std::move(c)});
    }
    return out;
}

const char* type_name(OutType t) {
    switch (t) {
        case OutType::Int: return "int";
        case OutType::Float: return "float";
        case OutType::Double: return "double";
        case OutType::UChar: return "uchar";
    }
    return "double";
}

template <class T>
T saturate(double v, double lo, double hi) {
    if (std::isnan(v)) return 0;
    if (v <= lo) return static_cast<T>(lo);
    if (v >= hi) return static_cast<T>(hi);
    return static_cast<T>(v);
}

void write_ply_value(std::string& out, bool ascii, OutType type, double v) {
    if (ascii) {
        append_plain(out, v);
        out += ' ';
        return;
    }
    switch (type) {
        case OutType::Double: put_le(out, v); break;
        case OutType::Float: put_le(out, static_cast<float>(v)); break;
        case OutType::Int: put_le(out, saturate<std::int32_t>(v, -2147483648.0, 2147483647.0)); break;
        case OutType::UChar: put_le(out, saturate<std::uint8_t>(v, 0.0, 255.0)); break;
    }
}

void end_record(std::string& out, bool ascii) {
    if (ascii) out.back() = '\n';
}

// Everything a write can refuse is settled here, before any byte goes out.
struct PlyPlan {
    std::vector<PlyColumn> vprops, fprops;
    std::string header;
};

PlyPlan plan_ply(const core::Mesh& mesh, bool ascii) {
    // Indices are declared "int": a larger mesh cannot be addressed, and clipping would corrupt it.
    if (mesh.vertices().size() > 2147483647u)
        throw FileFormatError::mesh("PLY files hold at most 2147483647 vertices");
    PlyPlan plan{ply_properties_from_table(mesh.vertex_attributes(), {"x", "y", "z"}),
                 ply_properties_from_table(mesh.face_attributes(), {"vertex_indices"}), {}};
    std::string& out = plan.header;
    out = "ply\nformat ";
    out += ascii ? "ascii" : "binary_little_endian";
    out += " 1.0\ncomment orvanta\nelement vertex ";
    append_uint(out, mesh.vertices().size());
    out += "\nproperty double x\nproperty double y\nproperty double z\n";
    for (const PlyColumn& p : plan.vprops) out += std::string("property ") + type_name(p.type) + " " + p.name + "\n";
    out += "element face ";
    append_uint(out, mesh.triangles().size());
    out += "\nproperty list uchar int vertex_indices\n";
    for (const PlyColumn& p : plan.fprops) out += std::string("property ") + type_name(p.type) + " " + p.name + "\n";
    out += "end_header\n";
    return plan;
}

void write_ply_body(const core::Mesh& mesh, const PlyPlan& plan, bool ascii, ByteSink& sink) {
    std::string& out = sink.buf;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto& vertices = mesh.vertices();
    if (!ascii && plan.vprops.empty() && std::endian::native == std::endian::little) {
        // Records of three little-endian doubles are the vertex list's own bytes.
        sink.raw(std::string_view(reinterpret_cast<const char*>(vertices.data()), vertices.size() * sizeof(core::Vec3)));
    } else {
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            for (double c : vertices[i]) write_ply_value(out, ascii, OutType::Double, c);
            const auto r = static_cast<std::int64_t>(i);
            for (const PlyColumn& p : plan.vprops) write_ply_value(out, ascii, p.type, p.column.valid(r) ? p.column.at(r) : nan);
            end_record(out, ascii);
            sink.spill();
        }
    }
    const auto& triangles = mesh.triangles();
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        if (ascii) {
            write_ply_value(out, ascii, OutType::UChar, 3);
            for (std::uint32_t k : triangles[i]) write_ply_value(out, ascii, OutType::Int, k);
        } else {
            // The count 3 and the indices, which are below the vertex count and so fit an int.
            char record[13] = {3};
            std::memcpy(record + 1, triangles[i].data(), 12);
            out.append(record, sizeof record);
        }
        const auto r = static_cast<std::int64_t>(i);
        for (const PlyColumn& p : plan.fprops) write_ply_value(out, ascii, p.type, p.column.valid(r) ? p.column.at(r) : nan);
        end_record(out, ascii);
        sink.spill();
    }
}

}  // namespace

std::string write_ply_file(const core::Mesh& mesh, bool ascii) {
    const PlyPlan plan = plan_ply(mesh, ascii);
    ByteSink sink(nullptr);
    sink.buf = plan.header;
    if (!ascii)
        sink.buf.reserve(sink.buf.size() + mesh.vertices().size() * (24 + 8 * plan.vprops.size()) +
                         mesh.triangles().size() * (13 + 8 * plan.fprops.size()));
    write_ply_body(mesh, plan, ascii, sink);
    return std::move(sink.buf);
}

void write_ply_path(const std::string& path, const core::Mesh& mesh, bool ascii) {
    const PlyPlan plan = plan_ply(mesh, ascii);
    OutputFile file(path, 0);
    ByteSink sink(&file);
    sink.buf += plan.header;
    write_ply_body(mesh, plan, ascii, sink);
    sink.finish();
    file.commit();
}

}  // namespace orvanta::io
