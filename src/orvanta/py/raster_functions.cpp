/*
 * Six Python entry points that read and write BlockModels as GeoTIFF, JPEG and SEG-Y files. Each
 * body turns its positional `Args` into C++ values first and only then calls the matching `io::`
 * function, so an argument that fails to convert raises before the file is touched. Readers finish
 * in `wrap_read_model`, which settles the length unit and builds the Python object; writers borrow
 * the model through `model_arg` and return None. The `EntryDef` constants pair each body with its
 * docstring, and the method table at the end is what registration walks.
 */
#include "orvanta/py/raster_functions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/io/geotiff.hpp"
#include "orvanta/io/jpeg.hpp"
#include "orvanta/io/segy.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/io_functions.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {
namespace {

// The raster and SEG-Y functions keep the interpreter lock for the whole call, so the model a writer
// reads in place cannot change under it.

// An integer argument (bool excluded) from 0 to `max`.
std::uint64_t bounded_index_arg(PyObject* obj, std::string_view name, std::uint64_t max) {
    // Values outside the range surface as OverflowError, which is what `write_jpeg` documents for
    // `quality`. A caller may therefore narrow the result to any type that holds `max` without
    // checking again.
    return to_bounded_u64(obj, name, max);
}

// The type check has to come before `value`, which relies on `obj` really being a BlockModel. The
// result is a reference tied to the Python object, so it is valid only while the caller's argument
// stays alive, which covers the duration of the call.
const core::BlockModel& model_arg(PyObject* obj) {
    if (!BlockModelClass::is_instance(obj))
        raise_argument_type("model", obj, "BlockModel");
    return BlockModelClass::value(obj);
}

// A null `obj` stands for an argument that was not given and gives nullopt, which the readers pass
// on as "no override". A given number, zero included, comes back as a value, so 0.0 is never
// confused with a missing one.
std::optional<double> optional_number_arg(PyObject* obj, std::string_view name) {
    if (!obj) return std::nullopt;
    return to_f64(obj, name, Reading::Converted);
}

// The read model with the call's length unit; a unit that is not a length drops the model.
Ref wrap_read_model(core::BlockModel&& model, const std::optional<std::string>& given_unit) {
    // The unit is resolved here, after the file has been read, so a bad `length_unit` is reported
    // only once the file itself proved readable. The docstrings of the readers promise this order;
    // resolving earlier would change which error a caller sees when both are wrong.
    model.length_unit = resolve_length_unit(given_unit);
    return new_block_model_object(std::move(model));
}

// Positions follow the signature in `kReadGeotiff`: 0 is the path, 1 `nodata`, 2 `length_unit`.
// Only the text form of the unit is checked here; whether it names a length is decided in
// `wrap_read_model`. A missing `nodata` leaves the file's own GDAL_NODATA in force.
Ref read_geotiff_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    const std::optional<double> nodata = optional_number_arg(a.optional(1), "nodata");
    const auto length_unit = optional_text_arg(a.optional(2), "length_unit");
    return wrap_read_model(io::read_geotiff_file(path, nodata), length_unit);
}

Ref write_geotiff_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    const core::BlockModel& model = model_arg(a[1]);
    // The default lives here, while the signature shows only `...` and the parameter text repeats
    // -9999.0, so a change has to be made in both places. The writer refuses a column that already
    // holds this value, since such cells would read back as null.
    const double nodata = a.given(2) ? to_f64(a[2], "nodata", Reading::Converted) : -9999.0;
    io::write_geotiff_file(path, model, nodata);
    return Ref::borrow(Py_None);
}

// The model is declared outside the inner scope because it has to survive that scope, and as an
// optional because it has no value until the read returns. If the read throws, the function leaves
// before the dereference, so `*model` is always engaged where it is used.
Ref read_jpeg_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    const auto length_unit = optional_text_arg(a.optional(1), "length_unit");
    // Released also while the set's folder is waited for: other threads run, and Ctrl-C ends the wait.
    std::optional<core::BlockModel> model;
    {
        // All Python arguments are converted before this point, and the lock is taken back at the
        // closing brace, because `wrap_read_model` creates a Python object and must hold it.
        // Nothing inside this scope may touch a PyObject.
        ReleaseGil released;
        model = io::read_jpeg_file(path);
    }
    return wrap_read_model(std::move(*model), length_unit);
}

Ref write_jpeg_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    const core::BlockModel& model = model_arg(a[1]);
    // The bound of 255 makes the cast to one byte lossless. It is not the valid range: 0 and 101
    // to 255 pass here and are refused by the writer. So 300 raises OverflowError at this line,
    // while 150 goes through and raises InvalidInput from `write_jpeg_file`.
    const auto quality = static_cast<std::uint8_t>(a.given(2) ? bounded_index_arg(a[2], "quality", 255) : 95);
    {
        ReleaseGil released;
        io::write_jpeg_file(path, model, quality);
    }
    return Ref::borrow(Py_None);
}

// Options start from the defaults of `SegyReadOptions`, and only arguments that were given
// overwrite them. The positions match the signature in `kReadSegy`: column at 1, the four byte
// positions at 2 to 5, `nodata` at 6 and `length_unit` at 7.
Ref read_segy_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    io::SegyReadOptions options;
    if (a.given(1)) options.column = to_text(a[1], "column", Reading::Converted);
    // The body checks the positions' range before it opens the file; here only their Python form.
    constexpr std::string_view names[] = {"inline_byte", "crossline_byte", "x_byte", "y_byte"};
    // This array runs parallel to `names`, and both follow the argument order, so a reordering has
    // to touch all three. For k = 2 the loop reads argument 4, reports errors under "x_byte" and
    // stores into `options.x_byte`.
    std::uint64_t* positions[] = {&options.inline_byte, &options.crossline_byte, &options.x_byte, &options.y_byte};
    // The limit UINT64_MAX lets through every non-negative number that fits the field. A position
    // such as 500 is thus accepted here and refused by the reader as InvalidInput, whereas -1
    // already fails in this conversion.
    for (std::size_t k = 0; k < 4; ++k)
        if (a.given(2 + k)) *positions[k] = bounded_index_arg(a[2 + k], names[k], UINT64_MAX);
    options.nodata = optional_number_arg(a.optional(6), "nodata");
    const auto length_unit = optional_text_arg(a.optional(7), "length_unit");
    return wrap_read_model(io::read_segy_file(path, options), length_unit);
}

Ref write_segy_body(PyObject*, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    const core::BlockModel& model = model_arg(a[1]);
    const std::string column = to_text(a[2], "column", Reading::Converted);
    const double nodata = a.given(3) ? to_f64(a[3], "nodata", Reading::Converted) : 0.0;
    io::write_segy_file(path, model, column, nodata);
    return Ref::borrow(Py_None);
}

// The text up to the `--` line is CPython's signature form: `inspect` takes it as the function's
// signature and `__doc__` shows only what follows. Parameter order here must match the indices the
// body reads, as `a[0]` is `path` and `a[1]` is `nodata`.
constexpr EntryDef kReadGeotiff{
    "read_geotiff(path, *, nodata=None, length_unit=None)\n--\n\n"
    "Reads a GeoTIFF raster as a 2D BlockModel.\n\n"
    "Each pixel of the first image becomes one cell of a regular grid with nz = 1. Stripped\n"
    "or tiled files are read, uncompressed or compressed with deflate, LZW or PackBits, with\n"
    "integer or float samples. Origin, cell size and azimuth come from the ModelTransformation\n"
    "tag or from ModelPixelScale with ModelTiepoint; for pixel-is-point rasters the cell\n"
    "centres sit on the tie points.\n\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The GeoTIFF file. A `<path>.aux.xml` side file, when present, names the bands.\n"
    "nodata : float, optional\n"
    "    Pixel value read as null in place of the file's own `GDAL_NODATA`. NaN pixels\n"
    "    are always null.\n"
    "length_unit : str, optional\n"
    "    Unit of the coordinates; by default the length unit of `set_units`, else none.\n\n"
    "Returns\n"
    "-------\n"
    "BlockModel\n"
    "    One column per band, named `band_1`, `band_2`, ... or by the band descriptions;\n"
    "    float32 bands stay float32, other sample types become float64. The CRS is\n"
    "    \"EPSG:<code>\" when the GeoKeys hold a code, else their citation.\n\n"
    "Raises\n"
    "------\n"
    "FileError\n"
    "    The file cannot be opened or read.\n"
    "InvalidInput\n"
    "    The file is not a GeoTIFF this reader takes (\"GeoTIFF: ...\"), or `length_unit`\n"
    "    is not a length unit, which is checked after the file was read.",
    &read_geotiff_body};
// The error list describes checks made by the GeoTIFF writer, not by the body, which tests only
// that `model` is a BlockModel. A change to the writer's refusals needs a matching change in this
// text.
constexpr EntryDef kWriteGeotiff{
    "write_geotiff(path, model, *, nodata=...)\n--\n\n"
    "Writes a 2D BlockModel as a deflate-compressed GeoTIFF.\n\n"
    "One band per column, described by the column's name, and one pixel per cell; the\n"
    "samples are float32 when every column is float32, else float64. The grid, rotated by\n"
    "azimuth only, goes to the georeferencing tags and the CRS to the GeoKeys (an EPSG code)\n"
    "or their citation.\n\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The GeoTIFF file to write.\n"
    "model : BlockModel\n"
    "    A regular or masked model with nz = 1; absent cells of a masked model are nodata.\n"
    "nodata : float, default -9999.0\n"
    "    Value written for nulls and stored as `GDAL_NODATA`; a column holding it is\n"
    "    refused, since it would read back as null. NaN is always read as null.\n\n"
    "Returns\n"
    "-------\n"
    "None\n\n"
    "Raises\n"
    "------\n"
    "FileError\n"
    "    The file cannot be created or written.\n"
    "InvalidInput\n"
    "    The model cannot be written as a GeoTIFF (\"GeoTIFF: ...\"): nz other than 1,\n"
    "    sub-blocks, a dip or rake rotation, text columns or a column holding `nodata`.",
    &write_geotiff_body};
// There is no `nodata` parameter because a JPEG pixel always yields a value. The late check of
// `length_unit` described under InvalidInput comes from `wrap_read_model`.
constexpr EntryDef kReadJpeg{
    "read_jpeg(path, *, length_unit=None)\n--\n\n"
    "Reads a georeferenced JPEG as a 2D BlockModel.\n\n"
    "Each pixel becomes one cell of a regular grid with nz = 1. The world file of the same\n"
    "stem (`.jgw`, else `.wld`) gives the pixel size, the azimuth and the centre of the\n"
    "top-left pixel; the `SRS` of a `<path>.aux.xml` side file, when present, the CRS.\n\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The JPEG file.\n"
    "length_unit : str, optional\n"
    "    Unit of the coordinates; by default the length unit of `set_units`, else none.\n\n"
    "Returns\n"
    "-------\n"
    "BlockModel\n"
    "    `band_1` for a grayscale image, `band_1` to `band_3` (red, green, blue) for a\n"
    "    colour one, float64 values from 0 to 255, never null.\n\n"
    "Raises\n"
    "------\n"
    "FileError\n"
    "    The file cannot be opened or read.\n"
    "InvalidInput\n"
    "    No world file, a world file without six numbers, a skewed or mirrored raster, an\n"
    "    image the decoder refuses (\"JPEG: ...\"), or a `length_unit` that is not a length\n"
    "    unit, which is checked after the file was read.",
    &read_jpeg_body};
// The split between OverflowError and InvalidInput for `quality` mirrors the two stages in
// `write_jpeg_body`: the byte-sized bound first, the 1 to 100 range in the writer. The default of
// 95 is repeated there and must stay equal.
constexpr EntryDef kWriteJpeg{
    "write_jpeg(path, model, *, quality=95)\n--\n\n"
    "Writes a 2D BlockModel as a JPEG with a `.jgw` world file.\n\n"
    "Warning: JPEG is lossy and 8-bit. Values come back close to, not equal to, what was\n"
    "written, even at `quality=100`; scale or classify the data to 0-255 first.\n\n"
    "The image is written without chroma subsampling. The CRS goes to the `SRS` of a\n"
    "`<path>.aux.xml` side file, which is removed when the model has no CRS.\n\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The JPEG file to write; the world file is written beside it.\n"
    "model : BlockModel\n"
    "    A regular model with nz = 1, rotated by azimuth only, with one (grayscale) or three\n"
    "    (red, green, blue) columns of whole numbers from 0 to 255 without nulls, at most\n"
    "    65535 cells either way.\n"
    "quality : int, default 95\n"
    "    JPEG quality from 1 to 100.\n\n"
    "Returns\n"
    "-------\n"
    "None\n\n"
    "Raises\n"
    "------\n"
    "FileError\n"
    "    A file cannot be created or written.\n"
    "InvalidInput\n"
    "    The model cannot be written as a JPEG or `quality` is 0 or above 100 (\"JPEG: ...\").\n"
    "OverflowError\n"
    "    `quality` is negative or above 255.",
    &write_jpeg_body};
// The byte defaults in this text are not applied from it: the body leaves ungiven positions to
// `SegyReadOptions`, so the two have to agree. The upper limit of 237 follows from the 240-byte
// trace header, where a 4-byte field starting at 237 ends at byte 240. As an example of the
// scaling, a sample interval of 4000 gives cells 4 high.
constexpr EntryDef kReadSegy{
    "read_segy(path, *, column=\"amplitude\", inline_byte=189, crossline_byte=193, x_byte=181, y_byte=185, "
    "nodata=None, length_unit=None)\n--\n\n"
    "Reads a post-stack SEG-Y cube as a 3D BlockModel.\n\n"
    "The file holds one trace per inline and crossline, with sample formats 1 (IBM float),\n"
    "2, 3, 5, 6, 8, 10, 11 or 16 in either byte order. x runs along the inlines and y along\n"
    "the crosslines, each from the smallest to the largest line number in steps of the\n"
    "greatest common divisor of their gaps; positions without a trace are null. Cell sizes,\n"
    "origin and azimuth (that of the crossline axis) come from a least-squares fit of the\n"
    "CDP coordinates, scaled by the coordinate scalar at byte 71 (a negative scalar\n"
    "divides); the inlines are reversed for a left-handed survey. z is minus the sample time\n"
    "(ms) or depth, the cell height the sample interval divided by 1000, and the first\n"
    "sample is the top cell.\n\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The SEG-Y file.\n"
    "column : str, default \"amplitude\"\n"
    "    Name of the float32 column that receives the samples.\n"
    "inline_byte, crossline_byte, x_byte, y_byte : int\n"
    "    1-based trace-header bytes of the 4-byte inline and crossline numbers and CDP x\n"
    "    and y, from 1 to 237; by default 189, 193, 181 and 185.\n"
    "nodata : float, optional\n"
    "    Sample value read as null; NaN samples are always null.\n"
    "length_unit : str, optional\n"
    "    Unit of the coordinates; by default the length unit of `set_units`, else none.\n\n"
    "Returns\n"
    "-------\n"
    "BlockModel\n"
    "    A regular grid without a CRS, one float32 column.\n\n"
    "Raises\n"
    "------\n"
    "FileError\n"
    "    The file cannot be opened or read.\n"
    "InvalidInput\n"
    "    A byte position outside 1 to 237 (before the file is opened), a truncated or\n"
    "    non-SEG-Y file, an unsupported sample format, two traces at one position (prestack\n"
    "    gathers), a skewed survey (\"SEG-Y: ...\"), or a `length_unit` that is not a length\n"
    "    unit, which is checked after the file was read.",
    &read_segy_body};
// A cell height of 2.5 is stored as interval 2500, and a top cell centre at z = -100 as delay 100;
// the header fields are integers, so a height of 0.0005 has no exact form and is refused. With
// defaults on both sides nulls do not survive a round trip: they are written as 0.0, and
// `read_segy` treats that as null only when given `nodata=0`.
constexpr EntryDef kWriteSegy{
    "write_segy(path, model, column, *, nodata=0.0)\n--\n\n"
    "Writes one column of a BlockModel as SEG-Y revision 1.\n\n"
    "Big-endian IEEE floats (format 5) under an EBCDIC textual header, one trace per (x, y)\n"
    "column of cells: inline i + 1 and crossline j + 1 at trace bytes 189 and 193, the\n"
    "cell-centre CDP x and y at bytes 181 and 185, the cell height times 1000 as the sample\n"
    "interval and minus the top cell-centre z as the delay, both stored exactly. The column\n"
    "is written as float32, top cell first.\n\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    The SEG-Y file to write.\n"
    "model : BlockModel\n"
    "    A regular or masked model rotated by azimuth only.\n"
    "column : str\n"
    "    The numeric column to write.\n"
    "nodata : float, default 0.0\n"
    "    Value written for nulls and for absent cells of a masked model.\n\n"
    "Returns\n"
    "-------\n"
    "None\n\n"
    "Raises\n"
    "------\n"
    "FileError\n"
    "    The file cannot be created or written.\n"
    "InvalidInput\n"
    "    Sub-blocks, a dip or rake rotation, a missing or text column, or a cell height or\n"
    "    top that SEG-Y cannot hold exactly (\"SEG-Y: ...\").",
    &write_segy_body};

// CPython function objects keep a pointer to their PyMethodDef, so the table has static storage
// and must not become a local. It needs no null terminator because it is walked by range, and its
// order is the order in which the names are added to the module.
PyMethodDef raster_functions[] = {
    method_def<kReadGeotiff>("read_geotiff"), method_def<kWriteGeotiff>("write_geotiff"),
    method_def<kReadJpeg>("read_jpeg"),       method_def<kWriteJpeg>("write_jpeg"),
    method_def<kReadSegy>("read_segy"),       method_def<kWriteSegy>("write_segy"),
};

}  // namespace

void register_raster_functions(PyObject* module) {
    // The loop variable has to be a reference: the address passed on must be that of the table
    // entry, as a copy would be gone after each pass while the function object still pointed to
    // it.
    for (auto& f : raster_functions) add_module_function(module, &f);
}

}  // namespace orvanta::py
