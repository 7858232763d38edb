#include "orvanta/io/jpeg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The codec's header needs the standard I/O declarations first.
#include <jpeglib.h>
#include <jerror.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/raster_checks.hpp"
#include "orvanta/io/raster_georef.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {
namespace {

// The codec reports failures through a jump back to the call that started it.
struct JumpError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    // The system's error behind a failed write of the output file, which is the failure to report.
    int write_error = 0;
};

void on_error_exit(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JumpError*>(cinfo->err);
    if (cinfo->err->msg_code == JERR_FILE_WRITE) e->write_error = errno;
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}
void on_message(j_common_ptr) {}

// The codec only warns when the compressed data end before the image does, and fills the rest with
// grey; a reader must not hand back made-up pixels as the file's, so those warnings fail the decode.
void on_decode_message(j_common_ptr cinfo, int level) {
    const int code = cinfo->err->msg_code;
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) (*cinfo->err->error_exit)(cinfo);
}

// Encodes the pixels; false with the codec's message on failure, and the system's error when writing
// the file failed. No C++ object lives in this frame.
bool encode(FILE* file, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int components,
            int quality, char* message, int* write_error) {
    jpeg_compress_struct cinfo;
    JumpError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error_exit;
    err.mgr.output_message = on_message;
    if (setjmp(err.jump)) {
        std::memcpy(message, err.message, JMSG_LENGTH_MAX);
        *write_error = err.write_error;
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
};

// Decodes the header into `out`, then, when `pixels` is given, the image. No C++ object lives here.
bool decode(const std::uint8_t* data, std::size_t size, Decoded* out, std::uint8_t* pixels, char* message) {
    jpeg_decompress_struct cinfo;
    JumpError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error_exit;
    err.mgr.output_message = on_message;
    err.mgr.emit_message = on_decode_message;
    if (setjmp(err.jump)) {
        std::memcpy(message, err.message, JMSG_LENGTH_MAX);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    const bool grey = cinfo.num_components == 1;
    cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    out->width = cinfo.image_width;
    out->height = cinfo.image_height;
    out->components = grey ? 1 : 3;
    if (!pixels) {
        jpeg_destroy_decompress(&cinfo);
        return true;
    }
    jpeg_start_decompress(&cinfo);
    const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels + cinfo.output_scanline * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string read_text_file(InputFile& file) {
    std::string text = file.read_all();
    if (!valid_utf8(text)) throw FileFormatError::io_text("stream did not contain valid UTF-8");
    return text;
}

// An image and its side files, all opened before any is read and held open until all are read. The
// .jgw that a .wld stands in for, and an .aux.xml the image has none of, are absent members: a file
// that comes under such a name meanwhile belongs to another set.
struct ImageFiles {
    SetMember world, image, aux, first_world;

    // Checked once all are open and again once all are read.
    void check_named() const {
        for (const SetMember* m : {&world, &image, &aux, &first_world}) m->check_named();
    }
    void check_unchanged() const { check_named(); }
    void open_rest() {
        for (SetMember* m : {&world, &image, &aux, &first_world}) m->open_rest();
    }
};

// A side file, written but not yet in place, so that the image and its side files are put in place
// together after all of them were written.
OutputFile text_file(const std::string& path, const std::string& text) {
    OutputFile f(path, 0);
    f.write(text);
    return f;
}

}  // namespace

std::string with_extension(const std::string& path, const char* extension) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < name) return path + "." + extension;
    return path.substr(0, dot + 1) + extension;
}

columnar::RecordBatch raster_band_table(const std::vector<std::uint8_t>& bytes, std::uint64_t width,
                                        std::uint64_t height, std::size_t bands, bool top_down) {
    std::vector<columnar::Field> fields;
    std::vector<columnar::ArrayPtr> columns;
    const std::uint64_t cells = width * height;
    try {
        for (std::size_t b = 0; b < bands; ++b) {
            std::vector<double> v(cells);
            for (std::uint64_t j = 0; j < height; ++j) {
                const std::uint64_t image_row = top_down ? height - 1 - j : j;
                const std::uint8_t* src = bytes.data() + image_row * width * bands + b;
                double* dst = v.data() + width * j;
                for (std::uint64_t i = 0; i < width; ++i) dst[i] = src[i * bands];
            }
            columns.push_back(columnar::make_float64_array(std::move(v)));
            fields.emplace_back("band_" + std::to_string(b + 1), columnar::float64(), false);
        }
        return columnar::RecordBatch::make(columnar::make_schema(std::move(fields)), std::move(columns),
                                           static_cast<std::int64_t>(cells));
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
}

void write_jpeg_file(const std::string& path, const core::BlockModel& source, std::uint8_t quality) {
    const auto& g = source.grid();
    if (g.count[2] != 1) throw FileFormatError::jpeg("only 2D models (nz = 1) can be written");
    if (std::holds_alternative<core::SubblockedLayout>(source.layout()))
        throw FileFormatError::jpeg("sub-blocked models cannot be written; regularize first");
    if (!(g.rotation[1] == 0 && g.rotation[2] == 0))
        throw FileFormatError::jpeg("only an azimuth rotation can be written");
    if (quality == 0 || quality > 100) throw FileFormatError::jpeg("quality must be from 1 to 100");
    check_finite_grid_corners(g, FileFormatError::Kind::Jpeg);
    core::BlockModel model = source;
    try {
        model = source.to_regular();
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
    const auto& table = model.attributes();
    const std::size_t n = table.num_columns();
    if (n != 1 && n != 3) throw FileFormatError::jpeg("JPEG holds 1 or 3 bands, not " + std::to_string(n));
    const std::uint64_t nx = g.count[0], ny = g.count[1];
    if (nx > 65535 || ny > 65535) throw FileFormatError::jpeg("a JPEG is at most 65535 pixels wide and high");
    std::vector<columnar::ArrayPtr> columns;
    for (std::size_t b = 0; b < n; ++b) {
        const auto& name = table.field(b).name;
        if (!is_raster_numeric(table.field(b).type)) throw FileFormatError::jpeg("column `" + name + "` is not numeric");
        columnar::ArrayPtr c;
        try {
            c = columnar::cast(table.column(b), columnar::float64());
        } catch (const columnar::ArrowError& e) {
            throw FileFormatError(e);
        }
        if (c->null_count > 0) throw FileFormatError::jpeg("column `" + name + "` has nulls, which JPEG cannot store");
        const double* v = c->values<double>();
        for (std::int64_t i = 0; i < c->length; ++i)
            if (!(v[i] >= 0 && v[i] <= 255 && v[i] == std::floor(v[i])))
                throw FileFormatError::jpeg("column `" + name + "` must hold whole numbers from 0 to 255");
        columns.push_back(std::move(c));
    }
    std::vector<std::uint8_t> pixels(nx * ny * n);
    for (std::uint64_t r = 0; r < ny; ++r) {
        const std::uint64_t j = ny - 1 - r;
        for (std::uint64_t i = 0; i < nx; ++i)
            for (std::size_t b = 0; b < n; ++b)
                pixels[(r * nx + i) * n + b] = static_cast<std::uint8_t>(columns[b]->values<double>()[i + nx * j]);
    }

    OutputFile image(path, 0);
    const int fd = ::fcntl(image.descriptor(), F_DUPFD_CLOEXEC, 0);
    FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!file) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        throw FileFormatError::io(e);
    }
    char message[JMSG_LENGTH_MAX] = {};
    int write_error = 0;
    const bool ok = encode(file, pixels.data(), static_cast<std::uint32_t>(nx), static_cast<std::uint32_t>(ny),
                           static_cast<int>(n), quality, message, &write_error);
    const bool closed = std::fclose(file) == 0;
    const int close_error = closed ? 0 : errno;
    // A full disk or a file-size limit is the system's failure, as every writer reports it.
    if (!ok && write_error != 0) throw FileFormatError::io(write_error);
    if (!ok) throw FileFormatError::jpeg(message);
    if (!closed) throw FileFormatError::io(close_error);

    OutputFile world = text_file(with_extension(path, "jgw"), world_file_text(world_file_numbers(g)));
    const std::string aux = aux_xml_path(path);
    OutputFile aux_file;
    if (model.crs) aux_file = text_file(aux, aux_xml_text(*model.crs));
    // The side files go in first, so that the image never stands beside stale ones. A stale .aux.xml
    // (a regular file: the reader reads no other) is looked for once the folder is held: another
    // writer may put one in place meanwhile.
    std::vector<std::string> removed;
    if (!model.crs) removed.push_back(aux);
    OutputFile* const set[] = {&world, &aux_file, &image};
    commit_together(set, removed, true);
}

namespace {

core::BlockModel read_image_files(ImageFiles& files) {
    files.check_named();
    const std::string world_text = read_text_file(files.world.file());
    const auto numbers = parse_world_file(world_text);
    if (!numbers) throw FileFormatError::jpeg("a world file holds six numbers");

    const std::string data = files.image.file().read_all();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    char message[JMSG_LENGTH_MAX] = {};
    Decoded info;
    if (!decode(bytes, data.size(), &info, nullptr, message)) throw FileFormatError::jpeg(message);
    if (info.width == 0 || info.height == 0 || info.width > 65535 || info.height > 65535)
        throw FileFormatError::jpeg("the image is " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                                    " pixels");
    const std::uint64_t size = checked_product({info.width, info.height, static_cast<std::uint64_t>(info.components)},
                                               "the image", FileFormatError::Kind::Jpeg);
    // A header of a few bytes may declare 12 GB of pixels; they and their float64 columns must fit.
    check_memory(size, 9, "the image", FileFormatError::Kind::Jpeg);
    std::vector<std::uint8_t> pixels(size);
    if (!decode(bytes, data.size(), &info, pixels.data(), message)) throw FileFormatError::jpeg(message);

    const auto& w = *numbers;
    const Xy c{w[0], w[1]}, r{w[2], w[3]};
    const Xy corner{w[4] - (w[0] + w[2]) / 2, w[5] - (w[1] + w[3]) / 2};
    const auto geometry = raster_geometry_from_axes(c, r, corner, info.height);
    if (!geometry) throw FileFormatError::jpeg("skewed or mirrored rasters are not supported");

    auto table = raster_band_table(pixels, info.width, info.height, static_cast<std::size_t>(info.components),
                                   geometry->top_down);
    core::BlockGrid grid;
    grid.origin = {geometry->origin_x, geometry->origin_y, 0};
    grid.size = {geometry->pixel_width, geometry->pixel_height, 1};
    grid.count = {info.width, info.height, 1};
    grid.rotation = {geometry->azimuth, 0, 0};
    core::BlockModel model = [&] {
        try {
            return core::BlockModel::new_regular(grid, std::move(table));
        } catch (const core::CoreError& e) {
            throw FileFormatError(e);
        }
    }();
    if (files.aux.present()) model.crs = srs_from_aux_xml(read_text_file(files.aux.file()));
    return model;
}

}  // namespace

core::BlockModel read_jpeg_file(const std::string& path) {
    const std::string jgw = with_extension(path, "jgw");
    const std::string aux = aux_xml_path(path);
    FolderLock opening(std::array{path, jgw, with_extension(path, "wld"), aux}, false);
    std::string world_path;
    for (const char* ext : {"jgw", "wld"}) {
        const std::string candidate = with_extension(path, ext);
        if (is_regular_file(candidate)) {
            world_path = candidate;
            break;
        }
    }
    if (world_path.empty()) throw FileFormatError::jpeg("no .jgw or .wld world file next to " + path);
    ImageFiles files{SetMember(world_path), SetMember(path),
                     is_regular_file(aux) ? SetMember(aux) : SetMember::absent(aux),
                     world_path == jgw ? SetMember() : SetMember::absent(jgw)};
    opening.release();
    files.open_rest();
    return read_unchanged(files, [&] { return read_image_files(files); });
}

}  // namespace orvanta::io
