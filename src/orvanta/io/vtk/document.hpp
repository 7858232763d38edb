#pragma once

// Reading side of the VTK XML files: the file kind, the text rules that find elements and attributes
// (no XML parser), and the decoding of data arrays in their three encodings. Every failure is a
// FileFormatError (Vtk) unless said otherwise.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/core/grid.hpp"

namespace orvanta::io {
class InputFile;
}

namespace orvanta::io::vtk {

// "vtp", "vtu", "vti", "vtr" or "vts" from the path's last extension, compared ignoring ASCII case.
std::string vtk_file_kind(std::string_view path);

using Attributes = std::vector<std::pair<std::string, std::string>>;

// One element: its attributes (values unescaped) and its body, a view into the file's bytes.
struct XmlElement {
    Attributes attributes;
    std::string_view body;
};

// A file held for reading; views into bytes that the caller keeps alive.
struct VtkDocument {
    std::vector<std::uint64_t> appended_offsets;
    std::vector<double> nodata_values;
    std::string_view xml_text;
    std::string_view appended_data;
    unsigned header_width = 4;
    bool big_endian = false;
    bool compressed = false;
    bool appended_base64 = false;
    // Bound on the bytes one inflated block may reach (the free memory).
    std::uint64_t memory = UINT64_MAX;
    bool has_appended = false;
    // Bytes from the appended section's `_` to the end of the file.
    std::uint64_t appended_size = 0;
    // Raw appended data may be left in the file, read block by block: `appended_data` is then empty
    // and the data begins at `file_appended_at` of `file`.
    const InputFile* file = nullptr;
    std::uint64_t file_appended_at = 0;
};

VtkDocument parse_vtk_document(std::string_view bytes, std::uint64_t memory = UINT64_MAX);
// The same over the file's beginning, up to and including the appended section's `_`, the appended
// data left in `file`, which must outlive the document.
VtkDocument parse_vtk_document(std::string_view head, const InputFile& file, std::uint64_t memory);

struct VtkFileTag {
    Attributes attributes;
    std::string_view rest;
};
VtkFileTag find_vtkfile_element(std::string_view xml_text);

std::vector<XmlElement> find_elements(std::string_view text, std::string_view name);
std::optional<XmlElement> first_element(const XmlElement& element, std::string_view name);
std::vector<XmlElement> child_elements(const XmlElement& element, std::string_view name);
const std::string* get_attribute(const Attributes& attributes, std::string_view name);
inline const std::string* get_attribute(const XmlElement& e, std::string_view name) {
    return get_attribute(e.attributes, name);
}
std::uint64_t count_attribute(const Attributes& attributes, std::string_view name);
inline std::uint64_t count_attribute(const XmlElement& e, std::string_view name) {
    return count_attribute(e.attributes, name);
}
XmlElement named_data_array(const XmlElement& element, std::string_view name);
// The values of one DataArray before they become doubles: the numbers of an ascii array, or whole
// binary values, viewed in the file or held once decoded or inflated. `count` is how many values the
// array holds; at most `cap` are kept (and a compressed block is inflated no further than that), so
// that an array longer than its reader expects is refused without being stored.
class ArrayData {
public:
    std::string type;
    unsigned width = 0;
    bool ascii = false;
    std::vector<double> numbers;
    std::uint64_t count = 0;

    // The kept bytes in memory; empty for values left in the file.
    std::string_view bytes() const noexcept { return held_ ? std::string_view(store_) : view_; }
    std::uint64_t kept() const noexcept { return ascii ? numbers.size() : (file_ ? file_size_ : bytes().size()) / width; }
    void view(std::string_view bytes) {
        view_ = bytes;
        held_ = false;
    }
    void hold(std::string bytes) {
        store_ = std::move(bytes);
        held_ = true;
    }
    // Values left in the file: `size` bytes at `offset`, read by whoever takes them, straight into
    // their destination where the layout allows.
    void in_file(const InputFile& file, std::uint64_t offset, std::size_t size) {
        file_ = &file;
        file_offset_ = offset;
        file_size_ = size;
    }
    const InputFile* file() const noexcept { return file_; }
    // Kept bytes [from, from + size) into `out`, from memory or from the file.
    void copy_bytes(std::uint64_t from, std::size_t size, void* out) const;

private:
    std::string store_;
    std::string_view view_;
    bool held_ = false;
    const InputFile* file_ = nullptr;
    std::uint64_t file_offset_ = 0;
    std::size_t file_size_ = 0;
};
ArrayData array_data(const VtkDocument& doc, const XmlElement& array, std::uint64_t cap = UINT64_MAX);
// Values [first, first + n) of the kept ones as doubles.
void array_values_into(const VtkDocument& doc, const ArrayData& data, std::uint64_t first, std::size_t n, double* out);
std::vector<double> data_array_values(const VtkDocument& doc, const XmlElement& array);
std::vector<core::Vec3> read_points(const VtkDocument& doc, const XmlElement& points, std::uint64_t count);

Attributes parse_attributes(std::string_view text);
std::string unescape_entities(std::string text);
// Fails once more than `max_values` values are read.
std::vector<double> parse_ascii_values(std::string_view text, std::uint64_t max_values = UINT64_MAX);
std::string decode_base64(std::string_view text);
// Inflated output is bounded by `limit` and by the document's memory. Inflating stops once more than
// `keep` bytes came out; `total`, when given, then receives the size the block holds: the larger of
// what its header declares and what was inflated (the full size when inflating did not stop).
std::string decode_data_block(const VtkDocument& doc, std::string_view block, std::uint64_t limit = UINT64_MAX,
                              std::uint64_t keep = UINT64_MAX, std::uint64_t* total = nullptr);
// The value bytes of an uncompressed block, without copying them.
std::string_view block_values(const VtkDocument& doc, std::string_view block);
// 1, 2, 4 or 8; 0 for a name outside the ten types.
unsigned data_type_size(std::string_view type) noexcept;
std::vector<double> convert_binary_values(const VtkDocument& doc, std::string_view bytes, std::string_view type);

}  // namespace orvanta::io::vtk
