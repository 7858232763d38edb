/*
 * Reads a raster TIFF into a 2D block model with a column per band, and writes such a model back
 * as a deflate-compressed floating-point TIFF. Reading opens the file through libtiff with
 * callbacks over a TiffMessages record, takes size, sample type and georeferencing from the tags,
 * then tries a multi-threaded decoder and falls back to libtiff's own decoding when that declines.
 * Writing turns the columns into one interleaved image with the last model row first, compresses
 * strips in parallel and hands them to libtiff in index order. Errors met inside the callbacks
 * wait in TiffMessages until a caller turns them into an exception, so that record must outlive
 * the handle using it.
 */
#include "orvanta/io/geotiff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <libdeflate.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <tiffio.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/missing_values.hpp"
#include "orvanta/io/raster_checks.hpp"
#include "orvanta/io/raster_georef.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {
namespace {

// These ids are registered by extend_tags and used again by the reader and the writer, so a tag
// added here also needs its entry in that table.
constexpr ttag_t kPixelScale = 33550;
constexpr ttag_t kTiepoint = 33922;
constexpr ttag_t kTransformation = 34264;
constexpr ttag_t kGeoKeys = 34735;
constexpr ttag_t kGeoAscii = 34737;
constexpr ttag_t kGdalMetadata = 42112;
constexpr ttag_t kGdalNodata = 42113;

TIFFExtendProc previous_extender = nullptr;

// Tells the codec the type and calling convention of these tags. Entries whose last number is 1
// are got and set as a 16-bit count followed by a pointer, as doubles_tag does; the text entries
// use a bare character pointer, as text_tag does. Changing that number means changing the calls
// too, because they pass variadic arguments the compiler cannot check.
void extend_tags(TIFF* tif) {
    static const TIFFFieldInfo fields[] = {
        {kPixelScale, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelPixelScale")},
        {kTiepoint, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelTiepoint")},
        {kTransformation, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
         const_cast<char*>("ModelTransformation")},
        {kGeoKeys, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoKeyDirectory")},
        {kGeoAscii, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GeoAsciiParams")},
        {kGdalMetadata, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALMetadata")},
        {kGdalNodata, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALNoDataValue")},
    };
    TIFFMergeFieldInfo(tif, fields, sizeof fields / sizeof fields[0]);
    // An extender that was installed earlier in the process still runs, so its tags stay known.
    if (previous_extender) previous_extender(tif);
}

// The extender is global to the process, so it is swapped in once. A second swap would return
// extend_tags itself as the previous one, and extend_tags would then call itself without end.
void install_extender() {
    static std::once_flag once;
    std::call_once(once, [] { previous_extender = TIFFSetTagExtender(extend_tags); });
}

// One handle's file and what went wrong with it: the codec's first error message, and the first
// operating-system error of its reads and writes, which decides that a failure is Io.
struct TiffMessages {
    std::string error;
    // A file read goes through `input` from `at`; a file written, through its own descriptor.
    const InputFile* input = nullptr;
    std::uint64_t at = 0;
    int fd = -1;
    // Zero means no failure so far. note_os_error keeps the first errno, since later ones are
    // often mere consequences of it.
    int os_error = 0;
    // The first failure of a read (the file cut short while it is read, say), reported as it is.
    std::optional<FileFormatError> read_failure;
};

// Keeps the first message and drops later ones. Text that does not fit the buffer is cut by
// vsnprintf. Returning 1 marks the message as handled, so the codec does not pass it on to its
// global handler as well.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<TiffMessages*>(user);
    if (m->error.empty()) {
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        m->error = (module && *module ? std::string(module) + ": " : std::string()) + buf;
    }
    return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Picks the most specific cause: a failed read of the input, then an operating-system error, then
// the codec's message, and the fallback when nothing was recorded. A codec message such as a short
// directory is often just the result of a failed read, so it ranks below.
FileFormatError tiff_error(const TiffMessages& m, const char* fallback) {
    if (m.read_failure) return *m.read_failure;
    if (m.os_error != 0) return FileFormatError::io(m.os_error);
    return FileFormatError::geotiff(m.error.empty() ? fallback : m.error);
}

// The codec's file procedures over our descriptor, keeping the operating system's error.
TiffMessages& file_of(thandle_t h) { return *static_cast<TiffMessages*>(h); }

void note_os_error(TiffMessages& m) {
    if (m.os_error == 0) m.os_error = errno;
}

// Loops until the request is filled, since one read may deliver fewer bytes than asked. A short
// count means the end of the file or a failure, and the failure is told apart by what is recorded
// in the handle.
tmsize_t tiff_read(thandle_t h, void* data, tmsize_t size) {
    auto& m = file_of(h);
    auto* p = static_cast<char*>(data);
    tmsize_t done = 0;
    if (m.input) {
        // No exception crosses the codec: the failure waits in the handle for tiff_error.
        try {
            while (done < size) {
                const std::size_t n = m.input->read_some_at(m.at, p + done, static_cast<std::size_t>(size - done));
                if (n == 0) break;
                done += static_cast<tmsize_t>(n);
                // The position moves with the bytes actually delivered, so after a failure it
                // still matches what the codec received.
                m.at += n;
            }
        } catch (const FileFormatError& e) {
            // A short count, never -1: some of the codec's readers add the count to what they already
            // hold and would then clear the byte before their buffer.
            if (!m.read_failure) m.read_failure = e;
        }
        return done;
    }
    while (done < size) {
        const ssize_t n = ::read(m.fd, p + done, static_cast<std::size_t>(size - done));
        if (n < 0) {
            // A signal interrupted the call before it read anything, so it is repeated rather than
            // recorded as an error.
            if (errno == EINTR) continue;
            note_os_error(m);
            return done;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Continues after partial writes until the whole block is out. Unlike tiff_read it answers -1 on
// failure, so the codec sees the write as failed, and the errno is kept for tiff_error.
tmsize_t tiff_write(thandle_t h, void* data, tmsize_t size) {
    auto& m = file_of(h);
    const auto* p = static_cast<const char*>(data);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(m.fd, p + done, static_cast<std::size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            note_os_error(m);
            return -1;
        }
        done += n;
    }
    return done;
}

toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
    auto& m = file_of(h);
    if (m.input) {
        // As lseek: relative to the start, the position or the end (the size when opened); never
        // before the start.
        const std::uint64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m.at : m.input->size();
        std::int64_t to = 0;
        // The codec passes negative offsets wrapped in an unsigned type, and the cast brings the
        // sign back. With the position at 100, an offset of -20 gives 80; an offset of -200 gives
        // -100, which is refused with EINVAL and leaves the position at 100. The overflow check
        // keeps a huge offset from a damaged directory from wrapping into a plausible position.
        if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
            from > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            __builtin_add_overflow(static_cast<std::int64_t>(from), static_cast<std::int64_t>(offset), &to) || to < 0) {
            if (m.os_error == 0) m.os_error = EINVAL;
            return static_cast<toff_t>(-1);
        }
        m.at = static_cast<std::uint64_t>(to);
        return static_cast<toff_t>(to);
    }
    const off_t at = ::lseek(m.fd, static_cast<off_t>(offset), whence);
    if (at < 0) {
        note_os_error(m);
        return static_cast<toff_t>(-1);
    }
    return static_cast<toff_t>(at);
}

// The descriptor is forgotten before it is closed, so a second call does nothing; ~TiffHandle and
// the failure path of open rely on that. A handle that reads has no descriptor here and closes
// nothing.
int tiff_close(thandle_t h) {
    auto& m = file_of(h);
    const int fd = m.fd;
    m.fd = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        note_os_error(m);
        return -1;
    }
    return 0;
}

// Zero stands for a size that cannot be told, with the errno kept in the handle.
toff_t tiff_size(thandle_t h) {
    if (const InputFile* input = file_of(h).input) return static_cast<toff_t>(input->size());
    struct stat st {};
    if (::fstat(file_of(h).fd, &st) != 0) {
        note_os_error(file_of(h));
        return 0;
    }
    return static_cast<toff_t>(st.st_size);
}

// The file is never mapped, only read: a file cut short by another program while it is read is then
// an error of the read rather than a fault that ends the process. Declining leaves the codec reading.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// Owns the codec's handle and, when writing, a descriptor of its own. The address of `messages` is
// given to the codec as the argument of its callbacks, so the record must stay where it is and be
// destroyed after this object; copying is ruled out because two objects would close the same
// handle.
class TiffHandle {
public:
    // Reading reads `input`, the file at `path`.
    TiffHandle(const std::string& path, const InputFile& input, TiffMessages& messages) : messages_(messages) {
        messages.input = &input;
        open(path, "r");
    }
    // Writing goes to `output`'s file, through a descriptor of the codec's own.
    TiffHandle(const std::string& path, const char* mode, TiffMessages& messages, const OutputFile& output)
        : messages_(messages) {
        // The codec closes the descriptor it is given. Working on a duplicate leaves the one held
        // by `output` open for the calls that still follow on it.
        messages.fd = ::fcntl(output.descriptor(), F_DUPFD_CLOEXEC, 0);
        if (messages.fd < 0) throw FileFormatError::io(errno);
        open(path, mode);
    }
    // TIFFClose ends in tiff_close, which sets the descriptor to -1, so the second line acts only
    // when a descriptor is still left. Failures go unreported from here, which is why a writer
    // calls close() first.
    ~TiffHandle() {
        if (tif_) TIFFClose(tif_);
        if (messages_.fd >= 0) tiff_close(&messages_);
    }
    TiffHandle(const TiffHandle&) = delete;
    TiffHandle& operator=(const TiffHandle&) = delete;
    TIFF* get() const { return tif_; }
    // Closing writes the directory of a written file; its failures matter.
    bool close() {
        // The member is cleared first so that the destructor does not close the same handle again.
        // TIFFClose returns nothing, so a failed write or close during it shows up only in
        // os_error. Call this once, on an open handle.
        TIFF* t = tif_;
        tif_ = nullptr;
        const bool ok = TIFFFlush(t) == 1;
        TIFFClose(t);
        return ok && messages_.os_error == 0;
    }

private:
    // The error handlers are set per handle through the options, not globally, so messages of
    // files open at the same time do not mix. The tag extender has to be in place before the open,
    // because the codec runs it while it sets up the handle and before it reads the directory.
    void open(const std::string& path, const char* mode) {
        install_extender();
        TiffMessages& messages = messages_;
        TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &messages);
        TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, nullptr);
        tif_ = TIFFClientOpenExt(path.c_str(), mode, &messages, tiff_read, tiff_write, tiff_seek, tiff_close,
                                 tiff_size, tiff_map, tiff_unmap, opts);
        TIFFOpenOptionsFree(opts);
        if (!tif_) {
            // A failed open leaves the descriptor to its opener.
            tiff_close(&messages);
            // This leaves a constructor, so ~TiffHandle does not run; the descriptor had to be
            // closed above.
            throw tiff_error(messages, "not a TIFF file");
        }
    }

    TiffMessages& messages_;
    TIFF* tif_ = nullptr;
};

// The array belongs to the codec, so it is copied. A missing tag gives an empty vector, which
// georeference recognises by its size.
std::vector<double> doubles_tag(TIFF* tif, ttag_t tag) {
    std::uint16_t count = 0;
    double* data = nullptr;
    if (TIFFGetField(tif, tag, &count, &data) != 1 || !data) return {};
    return std::vector<double>(data, data + count);
}

// A missing tag gives nullopt, which is distinct from a tag that holds an empty text.
std::optional<std::string> text_tag(TIFF* tif, ttag_t tag) {
    char* text = nullptr;
    if (TIFFGetField(tif, tag, &text) != 1 || !text) return std::nullopt;
    return std::string(text);
}

// Rebuilds the value from sign, 5-bit exponent and 10-bit mantissa. For 0x3C00 the exponent is 15
// and the mantissa 0, so it is 1024 scaled by 2^-10, which is 1. Exponent 0 has no implied leading
// bit: 0x0001 gives 2^-24. Exponent 31 stands for infinity or NaN.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    float v;
    if (exp == 0) v = std::ldexp(static_cast<float>(mant), -24);
    else if (exp == 31) v = mant ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    else v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
    return sign ? -v : v;
}

// Converts `count` samples of the file's type to float64.
void convert_samples(const std::uint8_t* p, std::size_t count, std::uint16_t bits, std::uint16_t format, double* out) {
    // Copied bytewise because the samples may lie at an address not aligned for their type.
    auto load = [&](auto tag, std::size_t i) {
        decltype(tag) v;
        std::memcpy(&v, p + i * sizeof v, sizeof v);
        return v;
    };
    for (std::size_t i = 0; i < count; ++i) {
        double v;
        if (format == SAMPLEFORMAT_IEEEFP) {
            v = bits == 16 ? half_to_float(load(std::uint16_t{}, i)) : bits == 32 ? load(float{}, i) : load(double{}, i);
        } else if (format == SAMPLEFORMAT_INT) {
            // Integers up to 32 bits fit a double exactly. 64-bit ones beyond 2^53 are rounded:
            // 2^53 + 1 comes out as 2^53.
            v = bits == 8    ? load(std::int8_t{}, i)
                : bits == 16 ? load(std::int16_t{}, i)
                : bits == 32 ? load(std::int32_t{}, i)
                             : static_cast<double>(load(std::int64_t{}, i));
        } else {
            v = bits == 8    ? load(std::uint8_t{}, i)
                : bits == 16 ? load(std::uint16_t{}, i)
                : bits == 32 ? load(std::uint32_t{}, i)
                             : static_cast<double>(load(std::uint64_t{}, i));
        }
        out[i] = v;
    }
}

// Rounds up without forming a + b - 1, which could overflow: 600 over 256 is 2 with a remainder,
// so 3. The divisor must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The image's sample layout, as the reading loops see it.
struct ChunkLayout {
    // A chunk is a strip or a tile. For 1000 x 600 pixels of 3 bands in 256 x 256 tiles, `across`
    // is 4 and `per_plane` is 12. Interleaved bands give 12 chunks, s = 3 and 768 row values;
    // bands stored apart give 36 chunks, s = 1 and 256 row values.
    bool tiled;
    std::uint32_t width, height, cw, ch;
    std::uint64_t across, per_plane, chunks, bands, s, sample_bytes, chunk_bytes, row_values;
    bool separate;
    std::uint16_t bits, format;
};

// Reads and decodes every strip or tile on all cores when the codec would only inflate or copy them
// (deflate or none, no predictor, native byte and bit order), handing each image row of a chunk to
// `put_row(y, x0, samples, count, band, scratch)`: `count` pixels from column x0, of one band when the
// bands are stored apart, else of all. Anything this path does not take as plainly sound (a short,
// long or damaged chunk, a failed read) makes it give up and return false with the rows partly placed;
// the caller then reads the file the codec's way, which reports the error exactly as it always has.
template <class PutRow>
bool read_chunks_in_parallel(TIFF* tif, const TiffMessages& messages, const ChunkLayout& L, PutRow&& put_row) {
    std::uint16_t compression = COMPRESSION_NONE, fill = FILLORDER_MSB2LSB, predictor = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const bool deflate = compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
    if (!deflate && compression != COMPRESSION_NONE) return false;
    if (deflate && TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor) == 1 && predictor != PREDICTOR_NONE)
        return false;
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
    // The chunks are read past the codec, so its bit and byte swapping would be missing. Byte
    // order is irrelevant to one-byte samples.
    if (fill != FILLORDER_MSB2LSB || (TIFFIsByteSwapped(tif) && L.sample_bytes > 1)) return false;
    // Subsampled colour strips are sized differently; the codec reads them.
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 1 && photometric == PHOTOMETRIC_YCBCR) return false;
    const std::uint64_t file_size = messages.input->size();
    // A stored chunk longer than this is not one this path reads; the codec decides what it is.
    const std::uint64_t most_stored = L.chunk_bytes + L.chunk_bytes / 8 + 4096;
    const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
    // Holds the need of all workers together: for each a stored chunk, a decoded chunk and one
    // double per sample. When that overflows or exceeds half the physical memory, the codec's
    // one-chunk-at-a-time reading is used instead.
    std::uint64_t per_worker = 0;
    if (__builtin_mul_overflow(most_stored + L.chunk_bytes + L.chunk_bytes / L.sample_bytes * 8, std::uint64_t(workers),
                               &per_worker) ||
        per_worker > core::physical_memory_bytes() / 2)
        return false;
    std::vector<std::uint64_t> offsets(L.chunks), counts(L.chunks);
    // Offsets and sizes are gathered and checked up front, before anything is decoded, on the
    // calling thread. The offset is compared with the file size first so that the subtraction
    // cannot wrap: in a file of 1000 bytes, 20 bytes at offset 990 exceed the 10 that remain, and
    // the path declines. A chunk with no stored bytes is left to the codec too.
    for (std::uint64_t i = 0; i < L.chunks; ++i) {
        int err = 0;
        offsets[i] = TIFFGetStrileOffsetWithErr(tif, static_cast<std::uint32_t>(i), &err);
        if (err) return false;
        counts[i] = TIFFGetStrileByteCountWithErr(tif, static_cast<std::uint32_t>(i), &err);
        if (err || counts[i] == 0 || counts[i] > most_stored || offsets[i] > file_size || counts[i] > file_size - offsets[i])
            return false;
    }
    // Each thread gets its own inflater and buffers on first use and keeps them from chunk to
    // chunk, so most chunks need no new allocation.
    struct Scratch {
        std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater{libdeflate_alloc_decompressor()};
        std::vector<std::uint8_t> stored, raw;
        std::vector<double> values;
    };
    tbb::enumerable_thread_specific<Scratch> scratch;
    std::atomic<bool> failed{false};
    auto read_chunk = [&](std::uint64_t i) {
        Scratch& w = scratch.local();
        // Chunks are numbered along a row, then down, then band by band when stored apart. With
        // per_plane 12 and across 4, chunk 18 is band 1, q = 6, so column 2 of chunk row 1.
        const std::uint64_t q = i % L.per_plane;
        const std::uint64_t chunk_col = q % L.across, chunk_row = q / L.across;
        const std::uint64_t band = L.separate ? i / L.per_plane : 0;
        // The last strip holds just the rows that remain: for height 10 and strips of 4 rows,
        // strip 2 has 2. Tiles are stored at full size even where they reach past the image.
        const std::uint64_t rows = L.tiled ? L.ch : std::min<std::uint64_t>(L.ch, L.height - chunk_row * L.ch);
        const std::uint64_t want = rows * L.row_values * L.sample_bytes;
        const std::uint8_t* raw;
        if (deflate) {
            w.raw.resize(want);
            w.stored.resize(counts[i]);
            messages.input->read_at(offsets[i], w.stored.data(), counts[i]);
            const std::uint8_t* stored = w.stored.data();
            std::size_t in_used = 0, out_made = 0;
            // The result must fill the expected size exactly and use up all stored bytes. Success
            // alone is not enough, because with `out_made` passed the library also reports success
            // for output that is too short.
            if (!w.inflater ||
                libdeflate_zlib_decompress_ex(w.inflater.get(), stored, counts[i], w.raw.data(), want, &in_used,
                                              &out_made) != LIBDEFLATE_SUCCESS ||
                in_used != counts[i] || out_made != want) {
                failed = true;
                return;
            }
            raw = w.raw.data();
        } else {
            // An uncompressed chunk may be longer than needed, in which case just its first `want`
            // bytes are read; a shorter one ends this path.
            if (counts[i] < want) {
                failed = true;
                return;
            }
            w.raw.resize(want);
            messages.input->read_at(offsets[i], w.raw.data(), want);
            raw = w.raw.data();
        }
        const std::uint64_t row_bytes = L.row_values * L.sample_bytes;
        // Cuts off the padding of a tile at the right edge: for width 1000 and 256-wide tiles,
        // column 3 starts at 768 and gives 232 pixels.
        const std::uint64_t take = std::min<std::uint64_t>(L.cw, L.width - chunk_col * L.cw);
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t y = chunk_row * L.ch + r;
            // The rows left in a bottom tile are padding, and passing them on would write outside
            // the caller's image.
            if (y >= L.height) break;
            put_row(y, chunk_col * L.cw, raw + r * row_bytes, take, band, w.values);
        }
    };
    // Chunks cover separate parts of the image, so put_row places samples without a lock. Once one
    // has failed the rest are skipped. Relaxed order is enough, as the flag guards no data and
    // parallel_for has finished before it is read for the result.
    tbb::parallel_for(std::uint64_t{0}, L.chunks, [&](std::uint64_t i) {
        if (failed.load(std::memory_order_relaxed)) return;
        // No exception crosses the pool: a chunk that cannot be read here (no memory for its buffers,
        // a failed read, say) is left to the codec's reading, which reports what it finds.
        try {
            read_chunk(i);
        } catch (...) {
            failed = true;
        }
    });
    return !failed;
}

// Where the image lies, from its georeferencing tags: `tagged` when it has them, `geometry` when they
// describe a grid this reader takes.
struct Georeference {
    bool tagged = false;
    std::optional<RasterGeometry> geometry;
    double z0 = 0, dz = 0;
};

// Takes the transformation matrix when it has enough values, otherwise pixel scale with a tie
// point. Both are reduced to the same form, the world step of one column, the world step of one
// row and one tied point, so the geometry is worked out in one place. With neither, the result
// stays untagged.
Georeference georeference(const std::vector<double>& transformation, const std::vector<double>& pixel_scale,
                          const std::vector<double>& tiepoint, const std::vector<std::uint16_t>& geokeys,
                          std::uint32_t height) {
    Georeference g;
    Xy column_step, row_step, raster_tie{0, 0}, world_tie;
    // The matrix is stored row by row with 4 values to a row, so a column of it is 4 apart: m[0]
    // and m[4] are the step of one image column. Index 11 is the last one used, hence 12 values
    // suffice.
    if (transformation.size() >= 12) {
        const auto& m = transformation;
        column_step = {m[0], m[4]};
        row_step = {m[1], m[5]};
        world_tie = {m[3], m[7]};
        g.z0 = m[11];
        g.dz = m[10];
    } else if (pixel_scale.size() >= 2 && tiepoint.size() >= 6) {
        column_step = {pixel_scale[0], 0};
        // The scale is given as a positive size while image rows run downwards, so the y step is
        // negated.
        row_step = {0, -pixel_scale[1]};
        raster_tie = {tiepoint[0], tiepoint[1]};
        world_tie = {tiepoint[3], tiepoint[4]};
        g.z0 = tiepoint[5];
        g.dz = pixel_scale.size() >= 3 ? pixel_scale[2] : 0;
    } else {
        return g;
    }
    // Set before the geometry is worked out, so that a grid that is not accepted can be told from
    // missing tags; read_image reports the two with different messages.
    g.tagged = true;
    const Xy corner =
        raster_corner_from_tiepoint(raster_tie, world_tie, column_step, row_step, geokeys_pixel_is_point(geokeys));
    g.geometry = raster_geometry_from_axes(column_step, row_step, corner, height);
    return g;
}

// Joins the columns with the grid they lie on. `where.geometry` must hold a value, and the columns
// must already be in the model's row order with width * height values. Errors of the column and
// model layers leave as FileFormatError, the type the reader's callers handle.
core::BlockModel raster_model(std::vector<columnar::Field> fields, std::vector<columnar::ArrayPtr> columns,
                              const Georeference& where, std::uint32_t width, std::uint32_t height,
                              const std::vector<std::uint16_t>& geokeys, const std::string& geo_ascii) {
    const auto& geometry = *where.geometry;
    try {
        // Widened before multiplying, since two 32-bit sizes can exceed 32 bits: 70000 x 70000 is
        // 4.9 billion cells.
        auto table = columnar::RecordBatch::make(columnar::make_schema(std::move(fields)), std::move(columns),
                                                 static_cast<std::int64_t>(std::uint64_t{width} * height));
        core::BlockGrid grid;
        grid.origin = {geometry.origin_x, geometry.origin_y, where.z0};
        // A raster need not say how thick its cells are, and a thickness that is zero or negative
        // is replaced by 1.
        grid.size = {geometry.pixel_width, geometry.pixel_height, where.dz > 0 ? where.dz : 1.0};
        grid.count = {width, height, 1};
        grid.rotation = {geometry.azimuth, 0, 0};
        auto model = core::BlockModel::new_regular(grid, std::move(table));
        model.crs = crs_from_geokeys(geokeys, geo_ascii);
        return model;
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
}

// A float32 value as going through float64 leaves it: a signalling NaN comes out quiet.
float quiet_float32(float v) {
    // With the sign masked off, patterns above 0x7F800000 are NaNs, and setting the top mantissa
    // bit makes them quiet: 0x7F800001 becomes 0x7FC00001. Other values, infinity included, pass
    // unchanged. Working on the bits keeps the NaN's payload.
    std::uint32_t w = std::bit_cast<std::uint32_t>(v);
    if ((w & 0x7FFFFFFFu) > 0x7F800000u) w |= 0x00400000u;
    return std::bit_cast<float>(w);
}

// `count` float32 samples `stride` samples apart, as going through float64 would leave them.
void copy_float32(const std::uint8_t* src, std::uint64_t stride, std::uint64_t count, float* out) {
    // The stride is counted in samples, so one band of three interleaved ones has stride 3 and its
    // values lie 12 bytes apart.
    for (std::uint64_t i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, src + 4 * stride * i, 4);
        out[i] = quiet_float32(v);
    }
}

// `count` contiguous float32 samples as copy_float32 leaves them; tells whether one of them is NaN or
// equal to `nodata`.
bool copy_float32_finding_nulls(const std::uint8_t* src, std::uint64_t count, float* out, std::optional<float> nodata) {
    std::uint64_t i = 0;
    bool null = false;
#if defined(__SSE2__)
    // Four samples at a time. The signed integer comparison is valid because the sign bit is
    // masked off first. Without a nodata value `use_no` is all zero bits, so matches with the
    // placeholder 0.0 are discarded and real zeros are not taken for nulls.
    const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF), infinity = _mm_set1_epi32(0x7F800000),
                  quiet = _mm_set1_epi32(0x00400000);
    const __m128 no = _mm_set1_ps(nodata.value_or(0.0f));
    const __m128 use_no = _mm_castsi128_ps(_mm_set1_epi32(nodata ? -1 : 0));
    __m128 seen = _mm_setzero_ps();
    for (; i + 4 <= count; i += 4) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        const __m128i nan = _mm_cmpgt_epi32(_mm_and_si128(w, magnitude), infinity);
        w = _mm_or_si128(w, _mm_and_si128(nan, quiet));
        const __m128 v = _mm_castsi128_ps(w);
        _mm_storeu_ps(out + i, v);
        // Gathers the hits of the whole run and tests them once after the loop, which keeps
        // branches out of it. A NaN nodata equals nothing, but NaN samples are caught by the bit
        // test.
        seen = _mm_or_ps(seen, _mm_or_ps(_mm_castsi128_ps(nan), _mm_and_ps(use_no, _mm_cmpeq_ps(v, no))));
    }
    null = _mm_movemask_ps(seen) != 0;
#endif
    // Finishes the up to three samples left over from the vector loop, or does the whole run where
    // SSE2 is not available. Both loops must give the same values and the same answer.
    for (; i < count; ++i) {
        float v;
        std::memcpy(&v, src + 4 * i, 4);
        out[i] = quiet_float32(v);
        null |= v != v || (nodata && out[i] == *nodata);
    }
    return null;
}

// The codec compresses a whole strip in one call to this library at this level (its quality 6); a
// test pins the two together, so strips compressed here are the bytes the codec would write.
constexpr int kStripDeflateLevel = 7;

}  // namespace

// Trailing NUL characters are taken off before the spaces, since they would otherwise shield the
// spaces from trimming. Text that is not a number is an error rather than a missing nodata value,
// as ignoring it would turn null cells into data.
double parse_gdal_nodata(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    const std::string_view t = trim_space(text);
    double v;
    if (!parse_float_text(t, v)) throw FileFormatError::geotiff("GDAL_NODATA `" + std::string(t) + "` is not a number");
    return v;
}

core::BlockModel read_geotiff_file(const std::string& path, std::optional<double> nodata) {
    const InputFile file(path);
    return read_geotiff_input(path, file, nodata);
}

namespace {

// Checks the header before it allocates for the image, then tries up to two routes to the samples:
// float32 straight into columns, or any sample type through one interleaved float64 buffer, with
// the codec filling that buffer when the parallel decoder gives up. `messages` belongs to the
// caller, which looks at it after this has returned or thrown.
core::BlockModel read_image(const std::string& path, const InputFile& file, std::optional<double> nodata,
                            TiffMessages& messages) {
    TiffHandle handle(path, file, messages);
    TIFF* tif = handle.get();

    std::uint32_t width = 0, height = 0;
    std::uint16_t bands = 1, bits = 8, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &bands);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (bands == 0) throw FileFormatError::geotiff("the image has no samples per pixel");
    // The conversion code tells types apart by these widths alone and treats whatever is left over
    // as 64-bit, so other widths have to be turned away here.
    const bool known = (format == SAMPLEFORMAT_IEEEFP && (bits == 16 || bits == 32 || bits == 64)) ||
                       ((format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT) &&
                        (bits == 8 || bits == 16 || bits == 32 || bits == 64));
    if (!known)
        throw FileFormatError::geotiff("unsupported sample type: " + std::to_string(bits) + "-bit, format " +
                                       std::to_string(format));

    const auto pixel_scale = doubles_tag(tif, kPixelScale);
    const auto tiepoint = doubles_tag(tif, kTiepoint);
    const auto transformation = doubles_tag(tif, kTransformation);
    std::vector<std::uint16_t> geokeys;
    {
        std::uint16_t count = 0;
        std::uint16_t* data = nullptr;
        if (TIFFGetField(tif, kGeoKeys, &count, &data) == 1 && data) geokeys.assign(data, data + count);
    }
    const std::string geo_ascii = text_tag(tif, kGeoAscii).value_or("");
    // A nodata value given by the caller wins, and the file's own tag is then not even parsed.
    if (!nodata)
        if (auto t = text_tag(tif, kGdalNodata)) nodata = parse_gdal_nodata(*t);
    const std::string metadata = text_tag(tif, kGdalMetadata).value_or("");

    // Chunk layout.
    const bool tiled = TIFFIsTiled(tif);
    // A strip is handled as a tile as wide as the image. Its row count defaults to a huge number
    // when the tag is absent, meaning one strip for the whole image, so it is limited to the
    // height.
    std::uint32_t cw = width, ch = 0;
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &cw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &ch);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &ch);
        ch = std::min(ch, height);
    }
    // These checks have to come before the divisions by cw and ch below.
    if (width == 0 || height == 0) throw FileFormatError::geotiff("the image has no pixels");
    if (cw == 0 || ch == 0) throw FileFormatError::geotiff("the strip or tile size is zero");
    const std::uint64_t across = ceil_div(width, cw);
    const std::uint64_t per_plane = across * ceil_div(height, ch);
    const std::uint64_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    bool separate;
    // The number of chunks tells how bands are stored: with 10 strips to a plane and 3 bands, 10
    // strips mean interleaved and 30 mean bands apart. A single band fits both and is taken as
    // interleaved, which is the same layout.
    if (chunks == per_plane) separate = false;
    else if (chunks == per_plane * bands) separate = true;
    else throw FileFormatError::geotiff("unexpected number of strips or tiles");
    const std::uint64_t s = separate ? 1 : bands;
    const std::uint64_t sample_bytes = bits / 8;

    const std::uint64_t samples = checked_product({width, height, bands}, "the image");
    // An uncompressed image lies whole in the file: a header of a few bytes must not claim gigabytes.
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFIsCODECConfigured(compression))
        throw FileFormatError::geotiff("compression " + std::to_string(compression) + " is not supported");
    // Dividing the file size, rather than multiplying the sample count, keeps this comparison from
    // overflowing.
    if (compression == COMPRESSION_NONE && samples > file.size() / sample_bytes)
        throw FileFormatError::geotiff("the file holds " + std::to_string(file.size()) +
                                       " bytes, fewer than its uncompressed image of " + std::to_string(width) +
                                       " x " + std::to_string(height) + " x " + std::to_string(bands) + " samples");
    check_memory(samples, 8, "the image", FileFormatError::Kind::GeoTiff);
    const bool float32 = format == SAMPLEFORMAT_IEEEFP && bits == 32;
    // The samples are float32, so the nodata value is rounded the same way before it is compared.
    // A nodata of 0.1 becomes 0.10000000149..., the value a float32 sample of 0.1 holds; unrounded
    // it would match none.
    if (float32 && nodata) nodata = static_cast<double>(static_cast<float>(*nodata));
    const std::uint64_t cells = static_cast<std::uint64_t>(width) * height;
    const std::uint64_t row_values = static_cast<std::uint64_t>(cw) * s;
    const std::uint64_t chunk_bytes = checked_product({cw, ch, s, sample_bytes}, "a strip or tile");
    const ChunkLayout layout{tiled, width, height, cw, ch, across, per_plane, chunks, bands, s, sample_bytes,
                             chunk_bytes, row_values, separate, bits, format};
    // Up to 9 bytes for one byte of a chunk: the byte itself in `raw`, and in `values` a double of
    // 8 bytes per sample, which is the worst case when samples are one byte wide.
    check_memory(chunk_bytes, 9, "a strip or tile", FileFormatError::Kind::GeoTiff);
    // Kept so that errors noted during a parallel attempt can be taken back before the codec reads
    // the file again. A recorded read_failure is not taken back, because read_geotiff_input lets
    // it decide the outcome.
    const TiffMessages before = messages;

    // Float32 bands of a raster whose georeferencing reads are decoded on all cores straight into their
    // columns, in the model's row order, their nulls looked for on the way.
    const auto early = georeference(transformation, pixel_scale, tiepoint, geokeys, height);
    std::vector<ColumnValues<float>> direct;
    // Chunks of one band are decoded by several threads at once, and each may find a null, hence
    // an atomic flag per band.
    std::unique_ptr<std::atomic<bool>[]> band_has_null;
    if (float32 && early.geometry) {
        for (std::uint64_t b = 0; b < bands; ++b) direct.emplace_back(cells);
        band_has_null.reset(new std::atomic<bool>[bands]);
        for (std::uint64_t b = 0; b < bands; ++b) band_has_null[b] = false;
        const bool top_down = early.geometry->top_down;
        const std::optional<float> null_value =
            nodata ? std::optional<float>(static_cast<float>(*nodata)) : std::nullopt;
        const bool done = read_chunks_in_parallel(
            tif, messages, layout,
            [&](std::uint64_t y, std::uint64_t x0, const std::uint8_t* src, std::uint64_t count, std::uint64_t band,
                std::vector<double>&) {
                // Turns an image position into a model row. For a top-down raster of height 3,
                // image row 0 goes to model row 2, so the flip is done while copying and no second
                // pass is needed.
                const std::uint64_t at = (top_down ? height - 1 - y : y) * width + x0;
                // A chunk holds one band when they are stored apart and all of them otherwise, so
                // this is the range of bands to take from it.
                const std::uint64_t first = separate ? band : 0, last = separate ? band + 1 : bands;
                for (std::uint64_t b = first; b < last; ++b) {
                    float* out = direct[b].data() + at;
                    bool null;
                    // With a single band the samples are contiguous and one pass both copies and
                    // looks for nulls. Interleaved bands are copied with a stride first and then
                    // searched, unless a null is already known for the band.
                    if (last - first == 1) {
                        null = copy_float32_finding_nulls(src, count, out, null_value);
                    } else {
                        copy_float32(src + (b - first) * 4, bands, count, out);
                        null = !band_has_null[b].load(std::memory_order_relaxed) && count_float_nulls(out, count, null_value);
                    }
                    // The flag only goes from false to true. It is looked at before it is set, so
                    // threads do not keep writing to a shared location when nulls are frequent.
                    if (null && !band_has_null[b].load(std::memory_order_relaxed))
                        band_has_null[b].store(true, std::memory_order_relaxed);
                }
            });
        if (done) {
            const auto names = band_names_from_gdal_metadata(metadata, bands);
            std::vector<columnar::Field> fields;
            std::vector<columnar::ArrayPtr> columns;
            try {
                for (std::uint64_t b = 0; b < bands; ++b) {
                    bool any_null = false;
                    // The flags are final here, since the parallel loop has ended. A band without
                    // nulls hands over its values through the call that needs no nodata value, and
                    // `any_null` stays false for its field.
                    columns.push_back(band_has_null[b] ? float_column_with_nulls(std::move(direct[b]), null_value, any_null)
                                                       : float_column_without_nulls(std::move(direct[b])));
                    fields.emplace_back(names[b], columnar::float32(), any_null);
                }
            } catch (const columnar::ArrowError& e) {
                throw FileFormatError(e);
            }
            return raster_model(std::move(fields), std::move(columns), early, width, height, geokeys, geo_ascii);
        }
        // The partly filled columns are released before the float64 buffer, twice their size, is
        // allocated.
        direct.clear();
        messages.error = before.error;
        messages.os_error = before.os_error;
    }

    // Left unset here: the decoding loops fill every sample, on all cores when they can.
    const std::unique_ptr<double[]> buffer(new double[samples]);
    // Room for one chunk in the codec's reading: `raw` for the decoded bytes and `values` for the
    // same samples as float64.
    std::vector<std::uint8_t> raw(chunk_bytes);
    std::vector<double> values(chunk_bytes / sample_bytes);

    // Float32 images with a usable grid have already been tried above and failed, so they go
    // straight to the codec rather than through the same attempt again.
    const bool done = !float32 || !early.geometry
        ? read_chunks_in_parallel(
              tif, messages, layout,
              [&](std::uint64_t y, std::uint64_t x0, const std::uint8_t* src, std::uint64_t count, std::uint64_t band,
                  std::vector<double>& scratch) {
                  // The buffer is interleaved by pixel, so a run of interleaved samples can be
                  // converted in place: pixel (x0, y) starts at (y * width + x0) * bands.
                  if (!separate) {
                      // Interleaved bands: a chunk row is one run of the image row.
                      convert_samples(src, count * s, bits, format, buffer.get() + (y * width + x0) * bands);
                      return;
                  }
                  // A band stored apart is converted into the thread's scratch row first and then
                  // spread out, `bands` places from one pixel to the next. `count` is at most cw,
                  // so the row fits.
                  scratch.resize(cw);
                  convert_samples(src, count, bits, format, scratch.data());
                  double* dst = buffer.get() + (y * width + x0) * bands + band;
                  for (std::uint64_t x = 0; x < count; ++x) dst[x * bands] = scratch[x];
              })
        : false;
    // Clears the rows a failed attempt may have placed and its messages, so that the codec's
    // reading starts as if nothing had been tried.
    if (!done) {
        messages.error = before.error;
        messages.os_error = before.os_error;
        std::fill(buffer.get(), buffer.get() + samples, 0.0);
    }
    // Runs zero times when the samples are already in place; otherwise it goes through the chunks
    // one by one on this thread, numbered as in read_chunks_in_parallel.
    for (std::uint64_t i = 0; i < (done ? 0 : chunks); ++i) {
        const std::uint64_t q = i % per_plane;
        const std::uint64_t chunk_col = q % across, chunk_row = q / across;
        const std::uint64_t band = separate ? i / per_plane : 0;
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, static_cast<std::uint32_t>(i), raw.data(), static_cast<tmsize_t>(raw.size()))
                                   : TIFFReadEncodedStrip(tif, static_cast<std::uint32_t>(i), raw.data(), static_cast<tmsize_t>(raw.size()));
        if (got < 0) throw tiff_error(messages, "cannot decode a strip or tile");
        const std::uint64_t rows_expected = tiled ? ch : std::min<std::uint64_t>(ch, height - chunk_row * ch);
        // Counts whole rows actually decoded; a partial row is dropped by the division. Fewer than
        // expected is an error, so truncated data does not pass as zeros.
        const std::uint64_t rows = static_cast<std::uint64_t>(got) / sample_bytes / row_values;
        if (rows < rows_expected)
            throw FileFormatError::geotiff((tiled ? "tile " : "strip ") + std::to_string(i) + " holds " +
                                           std::to_string(rows) + " rows where " + std::to_string(rows_expected) +
                                           " are expected");
        convert_samples(raw.data(), rows * row_values, bits, format, values.data());
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t y = chunk_row * ch + r;
            // Rows and columns beyond the image are tile padding and are skipped, here and in the
            // column loop below.
            if (y >= height) break;
            for (std::uint64_t x = 0; x < cw; ++x) {
                const std::uint64_t col = chunk_col * cw + x;
                if (col >= width) break;
                const double* src = values.data() + r * row_values + x * s;
                // `band` is 0 for interleaved data, where s samples are copied per pixel, and the
                // band's number for data stored apart, where s is 1.
                double* dst = buffer.get() + (y * width + col) * bands + band;
                for (std::uint64_t k = 0; k < s; ++k) dst[k] = src[k];
            }
        }
    }

    const auto& geometry = early.geometry;
    // Tested after decoding, so a damaged strip is reported ahead of unusable georeferencing.
    if (!early.tagged) throw FileFormatError::geotiff("no ModelTransformation or ModelPixelScale + ModelTiepoint");
    if (!geometry) throw FileFormatError::geotiff("skewed or mirrored rasters are not supported");

    const auto names = band_names_from_gdal_metadata(metadata, bands);
    std::vector<columnar::Field> fields;
    std::vector<columnar::ArrayPtr> columns;
    try {
        for (std::uint64_t b = 0; b < bands; ++b) {
            std::vector<double> f64;
            std::vector<float> f32;
            (float32 ? f32.resize(cells) : f64.resize(cells));
            // Picks one band out of the interleaved buffer and brings the rows into the model's
            // order. Each j writes its own row of the column, so the rows can be handled in
            // parallel. Float32 samples went through float64 without loss, so narrowing them gives
            // back the same values.
            tbb::parallel_for(std::uint64_t{0}, std::uint64_t{height}, [&](std::uint64_t j) {
                const std::uint64_t image_row = geometry->top_down ? height - 1 - j : j;
                const double* src = buffer.get() + image_row * width * bands + b;
                const std::uint64_t row = width * j;
                if (float32)
                    for (std::uint64_t i = 0; i < width; ++i) f32[row + i] = static_cast<float>(src[i * bands]);
                else
                    for (std::uint64_t i = 0; i < width; ++i) f64[row + i] = src[i * bands];
            });
            bool any_null = false;
            columns.push_back(float32 ? float_column_with_nulls(std::move(f32),
                                                                nodata ? std::optional<float>(static_cast<float>(*nodata))
                                                                       : std::nullopt,
                                                                any_null)
                                      : float_column_with_nulls(std::move(f64), nodata, any_null));
            fields.emplace_back(names[b], float32 ? columnar::float32() : columnar::float64(), any_null);
        }
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
    return raster_model(std::move(fields), std::move(columns), early, width, height, geokeys, geo_ascii);
}

}  // namespace

core::BlockModel read_geotiff_input(const std::string& path, const InputFile& file, std::optional<double> nodata) {
    // The codec passes over some failed reads (a tag it then ignores, say): a read that failed at all
    // decides the outcome, whatever the codec or the checks made of what it left.
    TiffMessages messages;
    // The model is dropped if a read failed on the way, even though decoding seemed to succeed.
    // That throw lands in the handler below, which throws the same failure again, so both ways out
    // report the read.
    return read_unchanged(file, [&] {
        try {
            core::BlockModel model = read_image(path, file, nodata, messages);
            if (messages.read_failure) throw *messages.read_failure;
            return model;
        } catch (const FileFormatError&) {
            if (messages.read_failure) throw *messages.read_failure;
            throw;
        }
    });
}

// Works out the tags without touching a file. An unrotated grid gets pixel scale and tie point, a
// rotated one the matrix, so one of the two forms is set and the other left empty.
GeoTiffTags geotiff_tags_for_model(const core::BlockModel& model, double nodata, bool float32_output) {
    const auto& g = model.grid();
    GeoTiffTags tags;
    // fmod keeps the sign, so -90 gives -90 and becomes 270, while 360 and -360 both give zero and
    // count as unrotated. This value only chooses the form; the matrix uses the rotation as given.
    double a = std::fmod(g.rotation[0], 360.0);
    if (a < 0) a += 360.0;
    const double ny_dy = static_cast<double>(g.count[1]) * g.size[1];
    if (a == 0) {
        tags.pixel_scale = std::array<double, 3>{g.size[0], g.size[1], g.size[2]};
        // Ties raster corner (0, 0), the top left, to the world. The model's origin is its lower
        // corner, so the height of the grid is added: origin y 100 with 10 rows of 5 gives 150.
        tags.tiepoint = std::array<double, 6>{0, 0, 0, g.origin[0], g.origin[1] + ny_dy, g.origin[2]};
    } else {
        const double t = g.rotation[0] * 0.017453292519943295;
        const double st = std::sin(t), ct = std::cos(t);
        // The azimuth turns clockwise. At 90 degrees, up to rounding, a step of one column is (0,
        // -dx), a step of one row is (-dy, 0), and the top-left corner lies ny * dy along x from
        // the origin. georeference reads the same places back: 0 and 4, 1 and 5, 3 and 7.
        tags.transformation = std::array<double, 16>{g.size[0] * ct,  -g.size[1] * st, 0, g.origin[0] + ny_dy * st,
                                                     -g.size[0] * st, -g.size[1] * ct, 0, g.origin[1] + ny_dy * ct,
                                                     0,               0,               g.size[2], g.origin[2],
                                                     0,               0,               0,         1};
    }
    auto keys = geokeys_for_crs(model.crs);
    tags.geokeys = std::move(keys.directory);
    tags.ascii_params = std::move(keys.ascii_params);
    // The text is made from the value as it is stored in the null cells, so for float32 output it
    // is the narrowed one that is written out.
    if (std::isnan(nodata)) tags.nodata = "nan";
    else if (float32_output) tags.nodata = float32_positional(static_cast<float>(nodata));
    else tags.nodata = plain_number(nodata);
    std::vector<std::string> names;
    for (const auto& f : model.attributes().schema()->fields) names.push_back(f.name);
    tags.metadata = gdal_metadata_text(names);
    return tags;
}

// Refuses what a raster cannot hold, builds the whole image in memory, and opens the output after
// the last check on the data. The file is committed as the final step, once the codec has closed
// its handle without an error.
void write_geotiff_file(const std::string& path, const core::BlockModel& source, double nodata) {
    const auto& g0 = source.grid();
    if (g0.count[2] != 1) throw FileFormatError::geotiff("only 2D models (nz = 1) can be written");
    if (std::holds_alternative<core::SubblockedLayout>(source.layout()))
        throw FileFormatError::geotiff("sub-blocked models cannot be written; regularize first");
    if (!(g0.rotation[1] == 0 && g0.rotation[2] == 0))
        throw FileFormatError::geotiff("only an azimuth rotation can be written");
    check_finite_grid_corners(g0, FileFormatError::Kind::GeoTiff);
    core::BlockModel model = source;
    try {
        model = source.to_regular();
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
    const auto& table = model.attributes();
    if (table.num_columns() == 0) throw FileFormatError::geotiff("the model has no columns to write");
    // A TIFF written here has one sample type for all bands, so a single column of another type
    // makes the whole file float64.
    bool all_f32 = true;
    for (const auto& f : table.schema()->fields) {
        if (!is_raster_numeric(f.type)) throw FileFormatError::geotiff("column `" + f.name + "` is not numeric");
        all_f32 &= f.type.id == columnar::TypeId::Float32;
    }
    const std::uint64_t nx = g0.count[0], ny = g0.count[1];
    // TIFF stores width and height as 32-bit numbers, and they are cast to that width further
    // down.
    if (nx > 4294967295u || ny > 4294967295u) throw FileFormatError::geotiff("the grid is too large for a TIFF");
    const std::size_t n = table.num_columns();
    std::vector<columnar::ArrayPtr> columns;
    try {
        // Float32 columns are read as they are, any other as float64.
        for (const auto& c : table.columns()) columns.push_back(all_f32 ? c : columnar::cast(c, columnar::float64()));
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
    const std::uint64_t samples = checked_product({nx, ny, n}, "the image");
    const std::uint64_t sample_bytes = all_f32 ? 4 : 8;
    check_memory(samples, sample_bytes, "the image", FileFormatError::Kind::GeoTiff);
    // Left unset here: the loop below writes every sample, or the model is refused.
    std::optional<ColumnValues<float>> v32;
    std::optional<ColumnValues<double>> v64;
    if (all_f32) v32.emplace(samples);
    else v64.emplace(samples);
    // A NaN nodata value equals nothing, so the clash tests below do not fire for it, and NaN
    // cells are written as NaN just like nulls.
    const float nodata32 = static_cast<float>(nodata);
    // The first sample, in file order, that equals the nodata value decides the error.
    std::atomic<std::uint64_t> first_clash{UINT64_MAX};
    // Keeps the smallest position. A failed exchange reloads `seen`, so the loop ends once this
    // position is stored or a smaller one is there. Since each row stops at its own first clash
    // and no other row is cancelled, the result does not depend on how threads are scheduled.
    auto clash_at = [&](std::uint64_t at) {
        std::uint64_t seen = first_clash.load();
        while (at < seen && !first_clash.compare_exchange_weak(seen, at)) {
        }
    };
    // One float32 column without nulls, the common raster: image rows are its rows copied.
    const bool plain_f32 = all_f32 && n == 1 && !columns[0]->has_validity();
    tbb::parallel_for(std::uint64_t{0}, ny, [&](std::uint64_t r) {
        // The image is written top row first while model rows run upwards: with ny = 3, image row
        // 0 takes model row 2. Each r fills its own part of the image.
        const std::uint64_t j = ny - 1 - r;
        if (plain_f32) {
            const float* src = columns[0]->values<float>() + nx * j;
            float* dst = v32->data() + nx * r;
            for (std::uint64_t i = 0; i < nx; ++i) {
                if (src[i] == nodata32) return clash_at(nx * r + i);
                dst[i] = quiet_float32(src[i]);
            }
            return;
        }
        for (std::uint64_t i = 0; i < nx; ++i) {
            const std::uint64_t row = i + nx * j;
            for (std::size_t b = 0; b < n; ++b) {
                const auto& a = *columns[b];
                // Position in the interleaved image: with nx = 10 and n = 3, pixel 4 of row 2 and
                // band 1 is at 24 * 3 + 1 = 73.
                const std::uint64_t at = (r * nx + i) * n + b;
                // Nulls are settled before the clash test, because whatever value lies under a
                // null cell is not data and must not be refused.
                if (a.is_null(static_cast<std::int64_t>(row))) {
                    if (all_f32) (*v32)[at] = nodata32;
                    else (*v64)[at] = nodata;
                    continue;
                }
                const float f = all_f32 ? a.values<float>()[row] : 0.0f;
                const double v = all_f32 ? 0.0 : a.values<double>()[row];
                const bool clash = all_f32 ? f == nodata32 : v == nodata;
                if (clash) return clash_at(at);
                if (all_f32) (*v32)[at] = quiet_float32(f);
                else (*v64)[at] = v;
            }
        }
    });
    // The remainder by the number of columns gives the band back: position 73 with 3 columns is
    // column 1.
    if (first_clash != UINT64_MAX)
        throw FileFormatError::geotiff("column `" + table.field(first_clash % n).name + "` holds the nodata value " +
                                       plain_number(nodata) + "; choose another");
    const GeoTiffTags tags = geotiff_tags_for_model(model, nodata, all_f32);

    OutputFile out(path, 0);
    // The order of these three matters for cleanup. They are destroyed in reverse, so the handle
    // closes while the messages it refers to and the output file still exist.
    TiffMessages messages;
    // The l in the mode asks the codec for a little-endian file.
    TiffHandle handle(path, "wl", messages, out);
    TIFF* tif = handle.get();
    const auto bits = static_cast<std::uint16_t>(sample_bytes * 8);
    // Aims at about a million bytes per band and strip: 1000 columns of float32 make 4000 bytes a
    // row, so 250 rows. With n bands a strip is n times as large. The result may exceed the
    // height, which is why later uses take the smaller of the two.
    const std::uint64_t rows_per_strip = std::max<std::uint64_t>(1, ceil_div(1000000, nx * sample_bytes));
    // The chain stops at the first tag that is refused. Compression is set before the deflate
    // quality and the predictor, because the codec knows those two tags only once that compression
    // has been chosen.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(nx)) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(ny)) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
              TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 6) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(n)) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rows_per_strip)) &&
              TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1.0) && TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1.0) &&
              TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE) &&
              TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    // A greyscale image accounts for one sample per pixel, so the other n - 1 are declared as
    // extra samples of no stated meaning.
    if (ok && n >= 2) {
        std::vector<std::uint16_t> extra(n - 1, EXTRASAMPLE_UNSPECIFIED);
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
    }
    // geotiff_tags_for_model sets the tie point together with the scale, so testing one covers
    // both. The counts are passed as 16-bit numbers, as the registration in extend_tags requires.
    if (ok && tags.pixel_scale)
        ok = TIFFSetField(tif, kPixelScale, std::uint16_t{3}, tags.pixel_scale->data()) &&
             TIFFSetField(tif, kTiepoint, std::uint16_t{6}, tags.tiepoint->data());
    if (ok && tags.transformation) ok = TIFFSetField(tif, kTransformation, std::uint16_t{16}, tags.transformation->data());
    if (ok)
        ok = TIFFSetField(tif, kGeoKeys, static_cast<std::uint16_t>(tags.geokeys.size()), tags.geokeys.data());
    if (ok && tags.ascii_params) ok = TIFFSetField(tif, kGeoAscii, tags.ascii_params->c_str());
    if (ok) ok = TIFFSetField(tif, kGdalMetadata, tags.metadata.c_str()) && TIFFSetField(tif, kGdalNodata, tags.nodata.c_str());
    if (!ok) throw tiff_error(messages, "cannot set the image tags");
    const std::uint64_t row_bytes = nx * n * sample_bytes;
    const auto* data = all_f32 ? reinterpret_cast<const std::uint8_t*>(v32->data())
                               : reinterpret_cast<const std::uint8_t*>(v64->data());
    // Strips are compressed on all cores and written in order, so the file is the same on any number of
    // cores. The strips in flight are held compressed (each kept only when no larger than its samples)
    // and each worker has one strip's room to compress into: 64 MB or a quarter of the image at most, so
    // that a model of many columns, whose strips are large, is not held twice.
    const std::uint64_t strips = ceil_div(ny, rows_per_strip);
    // Size of the largest strip; the last one may be shorter.
    const std::uint64_t strip_bytes = std::min(rows_per_strip, ny) * row_bytes;
    const std::uint64_t budget = std::max<std::uint64_t>(std::uint64_t{64} << 20, samples * sample_bytes / 4);
    // Counts two buffers per strip, the packed bytes and the room to compress into. For a 1 GB
    // image with 1 MB strips the budget is 256 MB, so 128 strips, which 8 cores limit to 32. At
    // least one strip is let through however large it is.
    const std::uint64_t in_flight = std::clamp<std::uint64_t>(
        budget / (2 * strip_bytes), 1, 4 * static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
    // A compressor holds working state and cannot serve two threads at once, so each thread has
    // its own, along with a buffer it reuses.
    struct Packer {
        std::unique_ptr<libdeflate_compressor, CompressorFree> compressor{libdeflate_alloc_compressor(kStripDeflateLevel)};
        std::vector<std::uint8_t> room;
    };
    tbb::enumerable_thread_specific<Packer> packers;
    // Written as they come, in order; a strip that would not shrink is left to the codec, which decides
    // how it is stored.
    struct Strip {
        std::uint64_t index = 0;
        std::vector<std::uint8_t> packed;
    };
    // Touched just by the first stage, which runs serially, so it needs no atomic.
    std::uint64_t next = 0;
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    // Must be called from within a catch block, as it takes the exception in flight. The first one
    // is kept, and `stop` makes the stages wind down.
    auto fail = [&] {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        stop = true;
    };
    tbb::parallel_pipeline(
        static_cast<std::size_t>(in_flight),
        tbb::make_filter<void, std::uint64_t>(tbb::filter_mode::serial_in_order,
                                              [&](tbb::flow_control& fc) -> std::uint64_t {
                                                  // No new strips are started after a failure. The
                                                  // value returned along with fc.stop() is not passed
                                                  // on.
                                                  if (next >= strips || stop.load()) {
                                                      fc.stop();
                                                      return 0;
                                                  }
                                                  return next++;
                                              }) &
            tbb::make_filter<std::uint64_t, Strip>(
                tbb::filter_mode::parallel,
                [&](std::uint64_t strip) {
                    // Empty `packed` tells the last stage to let the codec compress the strip, so
                    // the returns below without data are valid results, not errors. After a stop
                    // the strip is dropped there instead.
                    Strip out{strip, {}};
                    if (stop.load(std::memory_order_relaxed)) return out;
                    try {
                        const std::uint64_t r = strip * rows_per_strip;
                        const std::uint64_t size = std::min(rows_per_strip, ny - r) * row_bytes;
                        Packer& p = packers.local();
                        if (!p.compressor) return out;
                        // Sized for the worst case of this strip, so the compressor has room even
                        // for data that grows.
                        p.room.resize(libdeflate_zlib_compress_bound(p.compressor.get(), size));
                        const std::size_t made = libdeflate_zlib_compress(p.compressor.get(), data + r * row_bytes,
                                                                          size, p.room.data(), p.room.size());
                        // Zero means the output did not fit. A result larger than the samples is
                        // discarded as well, which keeps a strip in flight from taking more memory
                        // than its own data.
                        if (made == 0 || made > size) return out;
                        // Copies just the bytes made; the larger work buffer stays with the thread
                        // for its next strip.
                        out.packed.assign(p.room.begin(), p.room.begin() + static_cast<std::ptrdiff_t>(made));
                    } catch (...) {
                        fail();
                    }
                    return out;
                }) &
            tbb::make_filter<Strip, void>(tbb::filter_mode::serial_in_order, [&](Strip s) {
                // Strips already under way after a failure pass through without being written.
                if (stop.load()) return;
                try {
                    const std::uint64_t r = s.index * rows_per_strip;
                    const std::uint64_t rows = std::min(rows_per_strip, ny - r);
                    // The codec's handle is used by one strip at a time because this stage is
                    // serial. TIFFWriteRawStrip stores the bytes as they are, so they must already
                    // be a complete zlib stream, which is what the stage before produced.
                    const tmsize_t wrote =
                        s.packed.empty()
                            ? TIFFWriteEncodedStrip(tif, static_cast<std::uint32_t>(s.index),
                                                    const_cast<std::uint8_t*>(data + r * row_bytes),
                                                    static_cast<tmsize_t>(rows * row_bytes))
                            : TIFFWriteRawStrip(tif, static_cast<std::uint32_t>(s.index), s.packed.data(),
                                                static_cast<tmsize_t>(s.packed.size()));
                    if (wrote < 0) throw tiff_error(messages, "cannot write a strip");
                    // Written strips start on their way to the disk while the next ones are compressed.
                    if ((s.index + 1) % in_flight == 0) out.send_to_disk();
                } catch (...) {
                    fail();
                }
            }));
    // Thrown on the calling thread after the pipeline has drained, and before anything is
    // committed; the handle is then closed by its destructor.
    if (failure) std::rethrow_exception(failure);
    // Closing writes the directory, without which the strips cannot be found, so it has to succeed
    // before the commit.
    if (!handle.close()) throw tiff_error(messages, "cannot finish the file");
    out.commit();
}

}  // namespace orvanta::io
