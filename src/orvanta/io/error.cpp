/*
 * Builds the display text and error class of the io layer's exceptions. The named factories choose
 * a kind and hand their text to the one private constructor, which composes the full display text
 * for the base class and keeps the bare message, kind and line number beside it. Since the text is
 * composed once, at construction, a new kind needs its wording settled here.
 */
#include "orvanta/io/error.hpp"

#include <cstring>

namespace orvanta::io {
namespace {

std::string prefix(FileFormatError::Kind kind) {
    using K = FileFormatError::Kind;
    // Io, Regex and the wrapped kinds fall to the default and show their text bare. NotNumeric and
    // Line would too, but display_text returns before asking for their prefix.
    switch (kind) {
        case K::Metadata: return "invalid orvanta metadata: ";
        case K::Mesh: return "invalid mesh file: ";
        case K::GeoPackage: return "GeoPackage: ";
        case K::GeoJson: return "GeoJSON: ";
        case K::GeoTiff: return "GeoTIFF: ";
        case K::Jpeg: return "JPEG: ";
        case K::Segy: return "SEG-Y: ";
        case K::Vtk: return "VTK: ";
        case K::Shapefile: return "shapefile: ";
        default: return "";
    }
}

std::string display_text(FileFormatError::Kind kind, const std::string& message, std::uint64_t line) {
    if (kind == FileFormatError::Kind::NotNumeric) return "column `" + message + "` is not numeric";
    if (kind == FileFormatError::Kind::Line) return "line " + std::to_string(line) + ": " + message;
    return prefix(kind) + message;
}

}  // namespace

// The base is initialised before the members, so display_text still reads the whole message before
// message_ takes it by move.
FileFormatError::FileFormatError(Kind kind, std::string message, std::uint64_t line)
    : Error(display_text(kind, message, line), kind == Kind::Io ? ErrorClass::FileError : ErrorClass::InvalidInput),
      kind_(kind), message_(std::move(message)), line_(line) {}

FileFormatError FileFormatError::io(int error_number) {
    char buffer[256];
    // The GNU form returns a pointer that may not be the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    // Copies the text while the local buffer, which it may point into, is still alive.
    return FileFormatError(Kind::Io, std::string(text) + " (os error " + std::to_string(error_number) + ")");
}
FileFormatError FileFormatError::io_text(std::string text) { return FileFormatError(Kind::Io, std::move(text)); }
FileFormatError FileFormatError::regex(std::string text) { return FileFormatError(Kind::Regex, std::move(text)); }
FileFormatError FileFormatError::metadata(std::string text) { return FileFormatError(Kind::Metadata, std::move(text)); }
FileFormatError FileFormatError::not_numeric(std::string column) {
    return FileFormatError(Kind::NotNumeric, std::move(column));
}
FileFormatError FileFormatError::mesh(std::string text) { return FileFormatError(Kind::Mesh, std::move(text)); }
FileFormatError FileFormatError::geopackage(std::string text) {
    return FileFormatError(Kind::GeoPackage, std::move(text));
}
FileFormatError FileFormatError::geojson(std::string text) { return FileFormatError(Kind::GeoJson, std::move(text)); }
FileFormatError FileFormatError::geotiff(std::string text) { return FileFormatError(Kind::GeoTiff, std::move(text)); }
FileFormatError FileFormatError::jpeg(std::string text) { return FileFormatError(Kind::Jpeg, std::move(text)); }
FileFormatError FileFormatError::segy(std::string text) { return FileFormatError(Kind::Segy, std::move(text)); }
FileFormatError FileFormatError::vtk(std::string text) { return FileFormatError(Kind::Vtk, std::move(text)); }
FileFormatError FileFormatError::shapefile(std::string text) {
    return FileFormatError(Kind::Shapefile, std::move(text));
}
FileFormatError FileFormatError::line(std::uint64_t number, std::string text) {
    return FileFormatError(Kind::Line, std::move(text), number);
}
FileFormatError FileFormatError::of_kind(Kind kind, std::string text) {
    return FileFormatError(kind, std::move(text));
}

}  // namespace orvanta::io
