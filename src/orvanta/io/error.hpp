#pragma once

#include <cstdint>
#include <string>

#include "orvanta/base/error.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/io/parquet/error.hpp"

namespace orvanta::io {

// The one error type of the file readers and writers. Wrapping variants keep the inner text as it
// stands; the others carry a message under their format's prefix. Only `Io` reaches Python as
// FileError, every other kind as InvalidInput.
class FileFormatError : public Error {
public:
    enum class Kind {
        Io,
        Arrow,
        Regex,
        Parquet,
        Core,
        Metadata,
        NotNumeric,
        Mesh,
        GeoPackage,
        GeoJson,
        GeoTiff,
        Jpeg,
        Segy,
        Vtk,
        Shapefile,
        Line,
    };

    // Wrapping conversions: the inner display text unchanged.
    FileFormatError(const columnar::ArrowError& e) : FileFormatError(Kind::Arrow, e.display()) {}
    FileFormatError(const core::CoreError& e) : FileFormatError(Kind::Core, e.display()) {}
    FileFormatError(const parquet::ParquetError& e) : FileFormatError(Kind::Parquet, e.display()) {}

    // An operating-system failure: "{description} (os error {errno})".
    static FileFormatError io(int error_number);
    // An I/O failure without an error number (a short read of a file that shrank, ...).
    static FileFormatError io_text(std::string text);
    static FileFormatError regex(std::string text);
    static FileFormatError metadata(std::string text);
    static FileFormatError not_numeric(std::string column);
    static FileFormatError mesh(std::string text);
    static FileFormatError geopackage(std::string text);
    static FileFormatError geojson(std::string text);
    static FileFormatError geotiff(std::string text);
    static FileFormatError jpeg(std::string text);
    static FileFormatError segy(std::string text);
    static FileFormatError vtk(std::string text);
    static FileFormatError shapefile(std::string text);
    static FileFormatError line(std::uint64_t number, std::string text);
    static FileFormatError of_kind(Kind kind, std::string text);

    Kind kind() const noexcept { return kind_; }
    // The payload text without the prefix (the column name of NotNumeric, the text of Line).
    const std::string& message() const noexcept { return message_; }
    std::uint64_t line_number() const noexcept { return line_; }

    // Writes the display text into the sink (any type with `append(const char*, size_t)` or
    // `operator<<`); a failing sink reports through its own state.
    template <class Sink>
    void display_to(Sink& sink) const {
        sink << display();
    }

private:
    FileFormatError(Kind kind, std::string message, std::uint64_t line = 0);

    Kind kind_;
    std::string message_;
    std::uint64_t line_ = 0;
};

}  // namespace orvanta::io
