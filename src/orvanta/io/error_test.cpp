/*
 * Pins the exact display texts, kinds and error classes of FileFormatError. One test walks a table
 * of factory-made errors; the other covers conversions from lower-level errors and the
 * operating-system case. A change of wording in the error code has to be matched here.
 */
#include "orvanta/io/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvanta::io {
namespace {

TEST(FileFormatError, DisplayTextsByKind) {
    using K = FileFormatError::Kind;
    struct Case {
        FileFormatError error;
        const char* text;
    };
    // The backtick in the column name shows that names are quoted without escaping, and the regex
    // row that its text gets no prefix.
    const Case cases[] = {
        {FileFormatError::metadata("chunks need at least one row"),
         "invalid orvanta metadata: chunks need at least one row"},
        {FileFormatError::not_numeric("a b`c"), "column `a b`c` is not numeric"},
        {FileFormatError::line(12, "bad value"), "line 12: bad value"},
        {FileFormatError::mesh("x"), "invalid mesh file: x"},
        {FileFormatError::geopackage("x"), "GeoPackage: x"},
        {FileFormatError::geojson("x"), "GeoJSON: x"},
        {FileFormatError::geotiff("x"), "GeoTIFF: x"},
        {FileFormatError::jpeg("x"), "JPEG: x"},
        {FileFormatError::segy("x"), "SEG-Y: x"},
        {FileFormatError::vtk("x"), "VTK: x"},
        {FileFormatError::shapefile("x"), "shapefile: x"},
        {FileFormatError::regex("unclosed group"), "unclosed group"},
    };
    // One class check serves the whole table because it holds no Io error.
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.error_class(), ErrorClass::InvalidInput);
    }
    EXPECT_EQ(FileFormatError::line(12, "t").line_number(), 12u);
    EXPECT_EQ(FileFormatError::line(12, "t").kind(), K::Line);
}

TEST(FileFormatError, WrappedErrorsKeepTheirTextAndOnlyIoIsAFileError) {
    // Copy-initialisation needs the converting constructor to stay implicit; marking it explicit
    // would stop this compiling.
    const FileFormatError arrow = columnar::ArrowError(columnar::ArrowError::Kind::Schema, "bad");
    EXPECT_EQ(arrow.kind(), FileFormatError::Kind::Arrow);
    EXPECT_STREQ(arrow.what(), "Schema error: bad");
    const FileFormatError core = core::CoreError::column_not_found("z");
    EXPECT_EQ(core.kind(), FileFormatError::Kind::Core);
    // Compared with the source error's own display, so rewording the core message does not break
    // this test.
    EXPECT_EQ(core.display(), core::CoreError::column_not_found("z").display());
    const FileFormatError pq = parquet::ParquetError("truncated footer");
    EXPECT_EQ(pq.kind(), FileFormatError::Kind::Parquet);
    EXPECT_STREQ(pq.what(), "Parquet error: truncated footer");
    EXPECT_EQ(pq.error_class(), ErrorClass::InvalidInput);

    const auto io = FileFormatError::io(ENOENT);
    EXPECT_EQ(io.kind(), FileFormatError::Kind::Io);
    EXPECT_EQ(io.error_class(), ErrorClass::FileError);
    // ENOENT is 2 on Linux, and the description is the C library's untranslated wording.
    EXPECT_EQ(io.display(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvanta::io
