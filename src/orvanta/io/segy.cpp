/*
 * Writes one column of a block model as a big-endian SEG-Y cube and reads SEG-Y cubes back into a
 * model with one float column. The reader first guesses that traces stand line by line and fills
 * the cube while checking their headers; if that fails, it reads the headers first and places the
 * traces afterwards. Line numbers give cell indices, and a least-squares fit of the coordinates
 * gives origin, cell size and azimuth. Blocks of traces are transposed in parallel. Samples run
 * downwards in the file and z upwards in the cube, so both directions reverse them.
 */
#include "orvanta/io/segy.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/raster_checks.hpp"
#include "orvanta/io/raster_georef.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#if defined(__SSE2__)
#include <xmmintrin.h>
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvanta::io {
namespace {

// Trace numbers go into signed 32-bit header fields, so 2^31 - 1 is the highest.
constexpr std::uint64_t kMaxTraces = 2147483647;

// Stores the high byte first whatever the processor's own order, which makes the written file
// big-endian. Negative numbers are passed in as their two's complement bits.
void segy_put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
double round_half_away(double v) { return std::round(v); }

// Lower case is raised first, as the ranges below cover capitals only. The letters lie in three
// separate runs of codes, so each run has its own base: 'k' becomes 'K' and then 0xD1 + 1 = 0xD2.
// A character without a case here becomes a blank, 0x40.
std::uint8_t ebcdic(std::uint32_t c) {
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(0xF0 + (c - '0'));
    if (c >= 'A' && c <= 'I') return static_cast<std::uint8_t>(0xC1 + (c - 'A'));
    if (c >= 'J' && c <= 'R') return static_cast<std::uint8_t>(0xD1 + (c - 'J'));
    if (c >= 'S' && c <= 'Z') return static_cast<std::uint8_t>(0xE2 + (c - 'S'));
    switch (c) {
        case '"': return 0x7F;
        case '#': return 0x7B;
        case '%': return 0x6C;
        case '&': return 0x50;
        case '\'': return 0x7D;
        case '(': return 0x4D;
        case ')': return 0x5D;
        case '*': return 0x5C;
        case '+': return 0x4E;
        case ',': return 0x6B;
        case '-': return 0x60;
        case '.': return 0x4B;
        case '/': return 0x61;
        case ':': return 0x7A;
        case ';': return 0x5E;
        case '<': return 0x4C;
        case '=': return 0x7E;
        case '>': return 0x6E;
        case '?': return 0x6F;
        case '@': return 0x7C;
        case '_': return 0x6D;
        default: return 0x40;
    }
}

// Code points of UTF-8 text; a broken sequence counts as one character per byte.
std::vector<std::uint32_t> code_points(const std::string& s) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The leading bits of the first byte give the length of the sequence: 110 means two bytes,
        // 1110 three, 11110 four.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is taken byte by byte, so the loop below never
        // reads past the end.
        if (i + len > s.size()) len = 1;
        // The mask keeps the payload bits of the first byte and each further byte adds six. For C3
        // A9 that is 3, then 3 * 64 + 0x29 = 0xE9.
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(len == 1 && c >= 0x80 ? 0xFFFD : cp);
        i += len;
    }
    return out;
}

// Lays out 40 cards of 80 characters, blank where no text reaches. Needs at least 40 entries in
// `lines`. The card number takes the first four characters ("C 1 "), so 76 remain for the text.
std::vector<std::uint8_t> textual_header(const std::vector<std::string>& lines) {
    std::vector<std::uint8_t> out(3200, 0x40);
    for (std::size_t card = 0; card < 40; ++card) {
        std::string text = std::to_string(card + 1);
        if (text.size() < 2) text = " " + text;
        text = "C" + text + " " + lines[card];
        const auto chars = code_points(text);
        // Counted in characters, not bytes, so that a multi-byte character takes one column; what
        // goes beyond column 80 is cut off.
        for (std::size_t k = 0; k < chars.size() && k < 80; ++k) out[card * 80 + k] = ebcdic(chars[k]);
    }
    return out;
}

bool is_segy_numeric(const columnar::DataType& t) { return is_raster_numeric(t); }

bool supported_format(std::uint16_t f) {
    return f == 1 || f == 2 || f == 3 || f == 5 || f == 6 || f == 8 || f == 10 || f == 11 || f == 16;
}
// Only meaningful for formats that supported_format accepts; the default stands for the four-byte
// ones, 1, 2, 5 and 10.
std::uint64_t sample_size(std::uint16_t f) {
    switch (f) {
        case 3: case 11: return 2;
        case 6: return 8;
        case 8: case 16: return 1;
        default: return 4;
    }
}

// Collects the bytes from the most significant down, so the result does not depend on the
// processor's byte order. The bytes 01 02 give 0x0102 as big-endian and 0x0201 as little-endian.
// `bytes` may be at most 8.
std::uint64_t load(const std::uint8_t* p, int bytes, SegyByteOrder order) {
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) {
        const int at = order == SegyByteOrder::Little ? bytes - 1 - k : k;
        v = (v << 8) | p[at];
    }
    return v;
}
std::uint16_t u16(const std::uint8_t* p, SegyByteOrder o) { return static_cast<std::uint16_t>(load(p, 2, o)); }
std::int16_t i16(const std::uint8_t* p, SegyByteOrder o) { return static_cast<std::int16_t>(load(p, 2, o)); }
std::int32_t i32(const std::uint8_t* p, SegyByteOrder o) { return static_cast<std::int32_t>(load(p, 4, o)); }

// A negative scalar divides, a positive one multiplies and 0 leaves the value alone: 123456 with
// -100 is 1234.56. The scalar is widened before it is negated, so -32768 does not overflow.
double apply_scalar(double v, std::int16_t scalar) {
    if (scalar < 0) return v / -static_cast<double>(scalar);
    if (scalar > 0) return v * scalar;
    return v;
}

// The failure of the lowest-numbered trace among those that fail, as a loop over the traces in
// order would report it; work on traces is spread over all cores.
class FirstFailure {
public:
    // Must be called from inside a catch block, as it stores the exception being handled.
    void note(std::uint64_t trace) {
        std::lock_guard lock(mutex_);
        if (trace < trace_.load(std::memory_order_relaxed)) {
            trace_.store(trace, std::memory_order_relaxed);
            error_ = std::current_exception();
        }
    }
    // Asked for every trace on all cores, so without the lock: the number only ever falls, and a stale
    // one only costs work that a failure makes useless.
    bool before(std::uint64_t trace) const { return trace_.load(std::memory_order_relaxed) < trace; }
    // Reads the exception without the lock, so it belongs after the parallel loop has ended. Does
    // nothing when no trace failed.
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> trace_{UINT64_MAX};
    std::exception_ptr error_;
};

// The numbers a trace header holds that place the trace.
struct TraceNumbers {
    // The line numbers are as stored; x and y have the header's scalar applied already.
    std::int32_t inline_number, crossline_number;
    double x, y;
};

// The byte options count from 1, hence the - 1. `header` must hold all 240 bytes, and the options
// must lie in 1 to 237, which read_segy_file checks. One scalar serves both coordinates.
TraceNumbers trace_numbers(const std::uint8_t* header, SegyByteOrder order, const SegyReadOptions& options) {
    const std::int16_t scalar = i16(header + 70, order);
    return {i32(header + options.inline_byte - 1, order), i32(header + options.crossline_byte - 1, order),
            apply_scalar(i32(header + options.x_byte - 1, order), scalar),
            apply_scalar(i32(header + options.y_byte - 1, order), scalar)};
}

// Most files hold a full grid of traces line by line: lines of `length` traces, every line whole, the
// numbers of lines and of traces along them rising in even steps. Guessed from the first traces, such
// an order lets the traces go into the cube in the one reading of the file, their headers checked
// against it on the way.
struct LineOrder {
    bool along_crosslines;  // the traces of a line are those of one inline, their crosslines rising
    // Held in 64 bits, because the difference of two 32-bit line numbers can exceed 32 bits.
    std::int64_t line_first, line_step, trace_first, trace_step;
    std::uint64_t length, lines;
    bool reversed;  // i runs against the inline numbers, as the coordinates of the first traces suggest

    std::uint64_t nx() const { return along_crosslines ? lines : length; }
    std::uint64_t ny() const { return along_crosslines ? length : lines; }
    bool holds(std::uint64_t t, std::int32_t inline_number, std::int32_t crossline_number) const {
        const std::int64_t line = line_first + static_cast<std::int64_t>(t / length) * line_step;
        const std::int64_t along = trace_first + static_cast<std::int64_t>(t % length) * trace_step;
        return along_crosslines ? inline_number == line && crossline_number == along
                                : crossline_number == line && inline_number == along;
    }
    // Trace number + 1 for each cell column, as the reader's own placing would give them.
    std::vector<std::uint64_t> cells() const {
        // Laid out as `taken` in read_segy_opened, so that the two can be compared there. The + 1
        // keeps 0 free for a cell column without a trace.
        std::vector<std::uint64_t> taken(length * lines);
        const std::uint64_t nx = this->nx();
        for (std::uint64_t t = 0; t < taken.size(); ++t) {
            std::uint64_t i = along_crosslines ? t / length : t % length, j = along_crosslines ? t % length : t / length;
            if (reversed) i = nx - 1 - i;
            taken[i + nx * j] = t + 1;
        }
        return taken;
    }
};

std::optional<LineOrder> guess_line_order(const InputFile& file, std::uint64_t offset, std::uint64_t trace_length,
                                          std::uint64_t n, std::uint64_t ns, SegyByteOrder order,
                                          const SegyReadOptions& options) {
    // A first line longer than this is not looked for; such files are read the general way.
    constexpr std::uint64_t kLongestLine = 4096;
    // Two traces are needed to see which number rises. The limit is divided by 4 as the cube holds
    // 4-byte floats. The product cannot overflow, since the traces were counted out of the bytes
    // of the file.
    if (n < 2 || n * ns > raster_memory_limit() / 4) return std::nullopt;
    std::array<std::uint8_t, 240> header{};
    auto numbers_of = [&](std::uint64_t t) {
        file.read_at(offset + t * trace_length, header.data(), header.size());
        return trace_numbers(header.data(), order, options);
    };
    try {
        const TraceNumbers a = numbers_of(0), b = numbers_of(1);
        LineOrder guess{};
        // The number that stays the same between the first two traces names the line, the one that
        // rises runs along it. If both change, or the second one falls, there is no such order to
        // use.
        if (b.inline_number == a.inline_number && b.crossline_number > a.crossline_number) {
            guess.along_crosslines = true;
            guess.line_first = a.inline_number;
            guess.trace_first = a.crossline_number;
            guess.trace_step = std::int64_t{b.crossline_number} - a.crossline_number;
        } else if (b.crossline_number == a.crossline_number && b.inline_number > a.inline_number) {
            guess.along_crosslines = false;
            guess.line_first = a.crossline_number;
            guess.trace_first = a.inline_number;
            guess.trace_step = std::int64_t{b.inline_number} - a.inline_number;
        } else {
            return std::nullopt;
        }
        auto line_of = [&](const TraceNumbers& v) { return guess.along_crosslines ? v.inline_number : v.crossline_number; };
        std::uint64_t length = 2;
        TraceNumbers next{};
        // Walks along the first line until the line number changes; `next` is then the first trace
        // of the second line. If the file ends first, it is a single line of n traces and `next`
        // tells nothing about a second one.
        for (; length < n; ++length) {
            if (length > kLongestLine) return std::nullopt;
            next = numbers_of(length);
            if (line_of(next) != guess.line_first) break;
        }
        // Every line must be whole: 12 traces in lines of 5 cannot be a full grid.
        if (n % length != 0) return std::nullopt;
        guess.length = length;
        guess.lines = n / length;
        guess.line_step = length < n ? std::int64_t{line_of(next)} - guess.line_first : 1;
        if (guess.line_step <= 0) return std::nullopt;
        // The last trace tests both steps at once and cheaply. The traces in between are checked
        // by place_traces as it reads them.
        const TraceNumbers last = numbers_of(n - 1);
        if (!guess.holds(n - 1, last.inline_number, last.crossline_number)) return std::nullopt;
        // The fit of the grid to the coordinates of all traces decides; when it turns i round after
        // all, the traces are placed again.
        if (length < n) {
            // The traces one step away from the first along i and along j; which of the two is `b`
            // depends on the direction of the lines. A negative cross product means that i and j
            // are left-handed, the same test that read_segy_opened makes on the fitted axes.
            const TraceNumbers& step_i = guess.along_crosslines ? next : b;
            const TraceNumbers& step_j = guess.along_crosslines ? b : next;
            const double bx = step_i.x - a.x, by = step_i.y - a.y, cx = step_j.x - a.x, cy = step_j.y - a.y;
            guess.reversed = bx * cy - by * cx < 0;
        }
        return guess;
    } catch (const FileFormatError&) {
        // A header that cannot be read only ends the guess; the general way reads it again and
        // reports the failure.
        return std::nullopt;
    }
}

FileFormatError cube_too_large(std::uint64_t nx, std::uint64_t ny, std::uint64_t ns) {
    return FileFormatError::segy("the line numbers span a " + std::to_string(nx) + " x " + std::to_string(ny) + " x " +
                                 std::to_string(ns) +
                                 " cube, which does not fit in memory; check inline_byte and crossline_byte");
}

#if defined(__SSE2__)
// A stretch of `count` floats of the cube, given four at a time. The whole cache lines inside it are
// written with streaming stores, which do not first read the line into the cache: the cube is far
// larger than the cache and its lines are written once. The lines it shares with the neighbouring
// stretches are written the ordinary way, as a streamed line written in part is costly.
class StreamedStretch {
public:
    // `at` must be aligned as a float, and `count` must be a multiple of 4 and equal to the number
    // of floats put. `shift_` is how many floats `at` lies past a 16-byte boundary.
    StreamedStretch(float* at, std::uint64_t count)
        : at_(at), shift_((reinterpret_cast<std::uintptr_t>(at) >> 2) & 3) {
        const auto begin = reinterpret_cast<std::uintptr_t>(at), end = begin + count * sizeof(float);
        // Start rounded up and end rounded down to 64-byte lines. In a short stretch the range
        // comes out empty or inverted, and every store is then an ordinary one.
        stream_from_ = (begin + 63) & ~std::uintptr_t{63};
        stream_to_ = end & ~std::uintptr_t{63};
    }
    // The next four floats.
    void put(__m128 v) {
        // With a shift, the first four floats only fill the space up to the next 16-byte boundary.
        // Each later store is aligned and made of the tail of the previous four and the head of
        // the new ones, so `shift_` floats are always left over.
        if (shift_ == 0) store(at_ + done_, v);
        else if (done_ == 0) store_lanes(v, 0, 4 - shift_, at_);
        else store(at_ + done_ - shift_, joined(v));
        last_ = v;
        done_ += 4;
    }
    // Writes the `shift_` floats still held back; without this call the end of the stretch would
    // be missing. An empty stretch writes nothing.
    void finish() {
        if (shift_ != 0 && done_ != 0) store_lanes(last_, 4 - shift_, 4, at_ + done_ - shift_);
    }

private:
    // Four floats at a 16-byte boundary inside the stretch.
    void store(float* unit, __m128 v) const {
        const auto u = reinterpret_cast<std::uintptr_t>(unit);
        if (u >= stream_from_ && u < stream_to_) _mm_stream_ps(unit, v);
        else _mm_store_ps(unit, v);
    }
    static void store_lanes(__m128 v, unsigned from, unsigned to, float* at) {
        // Goes through an aligned buffer and copies single floats, so `at` needs no 16-byte
        // alignment and nothing outside the stretch is touched.
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, v);
        for (unsigned k = from; k < to; ++k) at[k - from] = lanes[k];
    }
    // The last `shift_` floats of the previous four, then the first of these.
    __m128 joined(__m128 v) const {
        const __m128i a = _mm_castps_si128(last_), b = _mm_castps_si128(v);
        // The byte shifts need constant counts, hence a case for each shift. For a shift of 1, the
        // previous lane 3 moves down 12 bytes into lane 0 and the new lanes 0 to 2 move up 4
        // bytes. The default is a shift of 3, as 0 does not get here.
        switch (shift_) {
            case 1: return _mm_castsi128_ps(_mm_or_si128(_mm_srli_si128(a, 12), _mm_slli_si128(b, 4)));
            case 2: return _mm_castsi128_ps(_mm_or_si128(_mm_srli_si128(a, 8), _mm_slli_si128(b, 8)));
            default: return _mm_castsi128_ps(_mm_or_si128(_mm_srli_si128(a, 4), _mm_slli_si128(b, 12)));
        }
    }

    float* at_;
    unsigned shift_;
    std::uintptr_t stream_from_, stream_to_;
    std::uint64_t done_ = 0;
    __m128 last_ = _mm_setzero_ps();
};
#endif

#if defined(__SSE2__)
// Depths [s_from, s_end) of cells [0, c_end) of the block, as place_block lays them out, four cells by
// four samples at a time; returns how many of the values are nulls.
template <bool kSwap, bool kNodata>
std::uint64_t place_fours(const std::uint8_t* const* rows, std::uint64_t width, std::uint64_t height,
                          std::uint64_t ns, std::uint64_t s_from, std::uint64_t s_end, std::uint64_t c_end, float* top,
                          std::uint64_t stride, std::uint64_t columns, float no) {
    const __m128 nov = _mm_set1_ps(no);
    __m128i counts = _mm_setzero_si128();
    // Both s_end - s_from and c_end must be multiples of 4, as the steps read four samples of four
    // cells at a time.
    for (std::uint64_t s = s_from; s < s_end; s += 4) {
        for (std::uint64_t r = 0; r < height; ++r) {
            const std::uint8_t* const* row = rows + width * r;
            // Depth s lies ns - 1 - s layers up, since z rises in the cube while samples go down.
            // The next three depths are thus one layer of `columns` cells lower each.
            float* d0 = top + stride * r + columns * (ns - 1 - s);
            StreamedStretch out[4] = {StreamedStretch(d0, c_end), StreamedStretch(d0 - columns, c_end),
                                      StreamedStretch(d0 - 2 * columns, c_end),
                                      StreamedStretch(d0 - 3 * columns, c_end)};
            for (std::uint64_t c = 0; c < c_end; c += 4) {
                __m128i w[4];
                for (int k = 0; k < 4; ++k) {
                    // Unaligned load: the samples stand at any byte of the read buffer.
                    w[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[c + k] + 4 * s));
                    if constexpr (kSwap) {
                        // SSE2 has no byte shuffle. The two bytes of each half are swapped first,
                        // then the halves of each word: 01 02 03 04 becomes 02 01 04 03 and then
                        // 04 03 02 01.
                        w[k] = _mm_or_si128(_mm_slli_epi16(w[k], 8), _mm_srli_epi16(w[k], 8));
                        w[k] = _mm_shufflehi_epi16(_mm_shufflelo_epi16(w[k], 0xB1), 0xB1);
                    }
                }
                __m128 r0 = _mm_castsi128_ps(w[0]), r1 = _mm_castsi128_ps(w[1]), r2 = _mm_castsi128_ps(w[2]),
                       r3 = _mm_castsi128_ps(w[3]);
                // Before, a register held four depths of one cell; afterwards it holds one depth
                // of four neighbouring cells, which is how the cube stores them.
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                out[0].put(r0);
                out[1].put(r1);
                out[2].put(r2);
                out[3].put(r3);
                for (const __m128 v : {r0, r1, r2, r3}) {
                    __m128 null = _mm_cmpunord_ps(v, v);
                    if constexpr (kNodata) null = _mm_or_ps(null, _mm_cmpeq_ps(v, nov));
                    // A true comparison is all ones, that is -1, so subtracting it adds one to the
                    // lane. The lanes cannot overflow, as a block of several cells comes from at
                    // most 4 MB of traces.
                    counts = _mm_sub_epi32(counts, _mm_castps_si128(null));
                }
            }
            for (auto& o : out) o.finish();
        }
    }
    // Streaming stores are weakly ordered: they are made visible before the block counts as done.
    _mm_sfence();
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), counts);
    return std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define ORVANTA_SEGY_EIGHTS 1
// Lets single functions use AVX2 while the rest is compiled for the plain processor. They may run
// only after has_avx2 has said yes.
#define ORVANTA_AVX2 __attribute__((target("avx2")))
bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// As StreamedStretch, eight floats at a time.
class StreamedStretch8 {
public:
    // Same demands as the narrower class, with `count` a multiple of 8. `shift_` now runs from 0
    // to 7 and counts the floats past a 32-byte boundary.
    ORVANTA_AVX2 StreamedStretch8(float* at, std::uint64_t count)
        : at_(at), shift_((reinterpret_cast<std::uintptr_t>(at) >> 2) & 7) {
        const auto begin = reinterpret_cast<std::uintptr_t>(at), end = begin + count * sizeof(float);
        stream_from_ = (begin + 63) & ~std::uintptr_t{63};
        stream_to_ = end & ~std::uintptr_t{63};
        // Lane k of a rotated eight holds float k - shift (mod 8); the first `shift` lanes of a joined
        // eight come from the previous one.
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i shift = _mm256_set1_epi32(static_cast<int>(shift_));
        // With a shift of 3, lanes 0 to 7 take the floats 5, 6, 7, 0, 1, 2, 3, 4, and `from_last_`
        // marks the lanes 0 to 2.
        rotation_ = _mm256_and_si256(_mm256_sub_epi32(lane, shift), _mm256_set1_epi32(7));
        from_last_ = _mm256_castsi256_ps(_mm256_cmpgt_epi32(shift, lane));
    }
    ORVANTA_AVX2 void put(__m256 v) {
        if (shift_ == 0) {
            store(at_ + done_, v);
        } else {
            // One rotation serves two stores: its upper lanes complete the current aligned eight,
            // and its first `shift_` lanes are the tail kept in `last_` for the next. The first
            // call stores the unrotated floats up to the boundary.
            const __m256 rotated = _mm256_permutevar8x32_ps(v, rotation_);
            if (done_ == 0) store_lanes(v, 0, 8 - shift_, at_);
            else store(at_ + done_ - shift_, _mm256_blendv_ps(rotated, last_, from_last_));
            last_ = rotated;
        }
        done_ += 8;
    }
    // `last_` holds the final floats in its first `shift_` lanes.
    ORVANTA_AVX2 void finish() {
        if (shift_ != 0 && done_ != 0) store_lanes(last_, 0, shift_, at_ + done_ - shift_);
    }

private:
    ORVANTA_AVX2 void store(float* unit, __m256 v) const {
        // Only aligned units wholly inside the whole cache lines are streamed; both kinds of store
        // need the 32-byte alignment that `shift_` provides.
        const auto u = reinterpret_cast<std::uintptr_t>(unit);
        if (u >= stream_from_ && u < stream_to_) _mm256_stream_ps(unit, v);
        else _mm256_store_ps(unit, v);
    }
    ORVANTA_AVX2 static void store_lanes(__m256 v, unsigned from, unsigned to, float* at) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, v);
        for (unsigned k = from; k < to; ++k) at[k - from] = lanes[k];
    }

    float* at_;
    unsigned shift_;
    std::uintptr_t stream_from_, stream_to_;
    std::uint64_t done_ = 0;
    __m256i rotation_;
    __m256 from_last_;
    __m256 last_ = _mm256_setzero_ps();
};

// Depths [0, s_end) of cells [0, c_end) of the block, as place_block lays them out, eight cells by
// eight samples at a time; returns how many of the values are nulls.
template <bool kSwap, bool kNodata>
ORVANTA_AVX2 std::uint64_t place_eights(const std::uint8_t* const* rows, std::uint64_t width, std::uint64_t height,
                                        std::uint64_t ns, std::uint64_t s_end, std::uint64_t c_end, float* top,
                                        std::uint64_t stride, std::uint64_t columns, float no) {
    const __m256 nov = _mm256_set1_ps(no);
    // The shuffle works on each 16-byte half by itself, so the pattern that reverses four words is
    // given twice.
    const __m256i reverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                             5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256i counts = _mm256_setzero_si256();
    // Needs s_end and c_end to be multiples of 8.
    for (std::uint64_t s = 0; s < s_end; s += 8) {
        for (std::uint64_t r = 0; r < height; ++r) {
            const std::uint8_t* const* row = rows + width * r;
            float* d0 = top + stride * r + columns * (ns - 1 - s);
            StreamedStretch8 out[8] = {
                StreamedStretch8(d0, c_end),               StreamedStretch8(d0 - columns, c_end),
                StreamedStretch8(d0 - 2 * columns, c_end), StreamedStretch8(d0 - 3 * columns, c_end),
                StreamedStretch8(d0 - 4 * columns, c_end), StreamedStretch8(d0 - 5 * columns, c_end),
                StreamedStretch8(d0 - 6 * columns, c_end), StreamedStretch8(d0 - 7 * columns, c_end)};
            for (std::uint64_t c = 0; c < c_end; c += 8) {
                __m256 w[8];
                for (int k = 0; k < 8; ++k) {
                    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row[c + k] + 4 * s));
                    if constexpr (kSwap) v = _mm256_shuffle_epi8(v, reverse);
                    w[k] = _mm256_castsi256_ps(v);
                }
                // An 8 by 8 transposition in three rounds. The unpacks pair two cells, the
                // shuffles join the pairs to four, still within each 16-byte half.
                const __m256 t0 = _mm256_unpacklo_ps(w[0], w[1]), t1 = _mm256_unpackhi_ps(w[0], w[1]),
                             t2 = _mm256_unpacklo_ps(w[2], w[3]), t3 = _mm256_unpackhi_ps(w[2], w[3]),
                             t4 = _mm256_unpacklo_ps(w[4], w[5]), t5 = _mm256_unpackhi_ps(w[4], w[5]),
                             t6 = _mm256_unpacklo_ps(w[6], w[7]), t7 = _mm256_unpackhi_ps(w[6], w[7]);
                const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE),
                             u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE),
                             u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE),
                             u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
                // Joins the cells 0 to 3 with the cells 4 to 7. The low halves (0x20) give the
                // depths s to s + 3, the high halves (0x31) the depths s + 4 to s + 7.
                const __m256 depth[8] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                                         _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                                         _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                                         _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
                for (int k = 0; k < 8; ++k) {
                    out[k].put(depth[k]);
                    __m256 null = _mm256_cmp_ps(depth[k], depth[k], _CMP_UNORD_Q);
                    if constexpr (kNodata) null = _mm256_or_ps(null, _mm256_cmp_ps(depth[k], nov, _CMP_EQ_OQ));
                    // As in place_fours, a true lane is -1, so the subtraction counts it.
                    counts = _mm256_sub_epi32(counts, _mm256_castps_si256(null));
                }
            }
            for (auto& o : out) o.finish();
        }
    }
    // Streaming stores are weakly ordered: they are made visible before the block counts as done.
    _mm_sfence();
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), counts);
    std::uint64_t found = 0;
    for (const std::uint32_t l : lanes) found += l;
    return found;
}
#endif

// Places a block of `width` by `height` cells in the cube: `rows[c + width * r]` holds the `ns` samples of
// cell c of row r as 4-byte floats (byte-swapped when kSwap), and depth s of row r goes to
// `top + stride * r + columns * (ns - 1 - s)`. Depth by depth, so that the samples are read in their
// order. Returns how many of the values are NaN or equal to `no` (when kNodata).
template <bool kSwap, bool kNodata>
std::uint64_t place_block(const std::uint8_t* const* rows, std::uint64_t width, std::uint64_t height,
                          std::uint64_t ns, float* top, std::uint64_t stride, std::uint64_t columns, float no) {
    std::uint64_t found = 0;
    // Transposed in registers, eight cells by eight samples where the processor can, then four by four:
    // depths [0, s8) of cells [0, c8), then depths [s8, s4) of cells [0, c4).
    std::uint64_t s8 = 0, c8 = 0, s4 = 0, c4 = 0;
#if defined(ORVANTA_SEGY_EIGHTS)
    // A row of fewer than eight cells gives this way nothing to do. s8 and c8 then stay 0, and the
    // step by fours takes the depths from the start.
    if (width >= 8 && has_avx2()) {
        s8 = ns & ~std::uint64_t{7};
        c8 = width & ~std::uint64_t{7};
        found += place_eights<kSwap, kNodata>(rows, width, height, ns, s8, c8, top, stride, columns, no);
    }
#endif
#if defined(__SSE2__)
    // With AVX2, a width of 10 and 15 samples, s8 and c8 are 8, s4 is 12 and c4 is 8. The loop
    // below then has cells 8 and 9 for depths 0 to 11 and whole rows for depths 12 to 14.
    s4 = s8 + ((ns - s8) & ~std::uint64_t{3});
    c4 = width & ~std::uint64_t{3};
    found += place_fours<kSwap, kNodata>(rows, width, height, ns, s8, s4, c4, top, stride, columns, no);
#endif
    // What the registers leave: the last cells of each row for those depths, then the last depths.
    for (std::uint64_t s = 0; s < ns; ++s)
        for (std::uint64_t r = 0; r < height; ++r)
            for (std::uint64_t c = s < s8 ? c8 : s < s4 ? c4 : 0; c < width; ++c) {
                std::uint32_t w;
                // Copied rather than read through a float pointer, as the trace bytes have no
                // alignment to count on.
                std::memcpy(&w, rows[c + width * r] + 4 * s, 4);
                const float v = std::bit_cast<float>(kSwap ? __builtin_bswap32(w) : w);
                top[stride * r + columns * (ns - 1 - s) + c] = v;
                // Only a NaN differs from itself. The two tests are joined without a branch and
                // add at most one for each value.
                found += static_cast<unsigned>(v != v) | static_cast<unsigned>(kNodata && v == no);
            }
    return found;
}

}  // namespace

// Finds a 16-bit number and a scalar that apply_scalar turns back into v. The plain value is tried
// first, then growing factors, then divisors: 12.5 gives 125 with -10, and 50000 gives 5000 with
// 10. A NaN fails every comparison and gives nothing.
std::optional<ScaledI16> encode_scaled_i16(double v) {
    static constexpr struct {
        double factor;
        bool divide;
        std::int16_t scalar;
    } kTries[] = {{1, false, 1},     {10, false, -10},   {100, false, -100}, {1000, false, -1000}, {10000, false, -10000},
                  {10, true, 10},    {100, true, 100},   {1000, true, 1000}, {10000, true, 10000}};
    for (const auto& t : kTries) {
        // The stored scalar has the sign of the reverse operation: a value multiplied here is
        // divided by the reader, hence the negative scalars.
        const double w = t.divide ? v / t.factor : v * t.factor;
        const double r = round_half_away(w);
        // The tolerance absorbs rounding noise of the scaling; for a divided value it is taken back
        // to the value's own units, or a scalar of 10000 would call 0.005 of loss exact.
        const double error = t.divide ? std::fabs(w - r) * t.factor : std::fabs(w - r);
        // The range test comes before the cast, so the cast cannot overflow.
        if (std::fabs(r) <= 32767 && error < 1e-6) return ScaledI16{static_cast<std::int16_t>(r), t.scalar};
    }
    return std::nullopt;
}

// Writes one trace for each cell column, as inline i + 1 and crossline j + 1. What the format
// cannot hold is refused before the output file is opened, so a refused model does not touch it.
void write_segy_file(const std::string& path, const core::BlockModel& source, const std::string& column, double nodata) {
    if (std::holds_alternative<core::SubblockedLayout>(source.layout()))
        throw FileFormatError::segy("sub-blocked models cannot be written; regularize first");
    const auto& g = source.grid();
    if (!(g.rotation[1] == 0 && g.rotation[2] == 0)) throw FileFormatError::segy("only an azimuth rotation can be written");
    check_finite_grid_corners(g, FileFormatError::Kind::Segy);
    // The grid `g` still refers to `source`, while the attributes are taken from the regular copy.
    core::BlockModel model = source;
    try {
        model = source.to_regular();
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
    const auto index = model.attributes().index_of(column);
    if (!index) throw FileFormatError::segy("the model has no column `" + column + "`");
    if (!is_segy_numeric(model.attributes().field(*index).type)) throw FileFormatError::not_numeric(column);
    columnar::ArrayPtr values;
    try {
        // Samples are written as 4-byte floats, so a column of doubles is rounded to float here.
        values = columnar::cast(model.attributes().column(*index), columnar::float32());
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
    const double dz = g.size[2];
    // The interval field holds whole thousandths from 1 to 65535. A height of 2.5 gives 2500,
    // while 0.0005 rounds to 1 but is 0.5 off and is refused. The condition is negated as a whole
    // so that a NaN is refused too.
    const double s = round_half_away(dz * 1000);
    if (!(s >= 1 && s <= 65535 && std::fabs(dz * 1000 - s) < 1e-6))
        throw FileFormatError::segy("the cell height " + plain_number(dz) +
                                    " is not a whole number of thousandths from 0.001 to 65.535");
    const auto interval = static_cast<std::uint16_t>(s);
    const std::uint64_t nx = g.count[0], ny = g.count[1], nz = g.count[2];
    if (nz >= 65536) throw FileFormatError::segy("SEG-Y revision 1 holds at most 65535 samples");
    // Bounding both sides first keeps the product below 2^62, so the trace count cannot overflow,
    // and lets the line numbers fit in 32 bits.
    if (nx >= (std::uint64_t{1} << 31) || ny >= (std::uint64_t{1} << 31))
        throw FileFormatError::segy("too many cells along x or y");
    if (nx * ny > kMaxTraces)
        throw FileFormatError::segy("the model needs " + std::to_string(nx * ny) +
                                    " traces; SEG-Y numbers at most 2147483647");
    // The first sample is the centre of the top cell, and depth is -z. With the origin at 0 and
    // four cells of 10, that centre is at 35 and the delay is -35.
    const double delay = -(g.origin[2] + (static_cast<double>(nz) - 0.5) * dz);
    const auto delay16 = encode_scaled_i16(delay);
    if (!delay16)
        throw FileFormatError::segy("the top cell center, z = " + plain_number(-delay) +
                                    ", cannot be stored exactly as a delay");
    // Finds the largest absolute centre coordinate. The bottom layer is enough, as a grid turned
    // only about the vertical has the same x and y in every layer.
    const core::Mat3 rot = g.rotation_matrix();
    double m = 0;
    for (std::uint64_t i = 0; i < nx; ++i)
        for (std::uint64_t j = 0; j < ny; ++j) {
            const auto p = g.point_in_cell(rot, g.linear_index(i, j, 0), {0.5, 0.5, 0.5});
            for (double v : {std::fabs(p[0]), std::fabs(p[1])})
                if (v > m) m = v;  // NaN never compares greater
        }
    double scale = 1;
    std::int16_t coordinate_scalar = 1;
    bool fits = false;
    // Takes the finest of four to one decimals that still fits in 32 bits. For m = 500000, a
    // factor of 10000 gives 5e9, which is too large, and 1000 gives 5e8, which fits; the scalar is
    // then -1000.
    for (int p = 4; p >= 1; --p) {
        const double f = std::pow(10.0, p);
        if (m * f <= 2147483647.0) {
            scale = f;
            coordinate_scalar = static_cast<std::int16_t>(-f);
            fits = true;
            break;
        }
    }
    // When no decimal fits, whole units are still possible with the scalar 1, as long as the
    // largest coordinate fits by itself.
    if (!fits && !(m <= 2147483647.0)) throw FileFormatError::segy("the coordinates do not fit in 32-bit CDP fields");

    // textual_header reads 40 entries, so the ones without text must exist as empty strings.
    std::vector<std::string> lines(40);
    lines[0] = "ORVANTA BLOCK MODEL AS SEG-Y";
    lines[1] = "COLUMN " + column;
    lines[2] = "CRS " + model.crs.value_or("UNKNOWN");
    lines[3] = "INLINES 1-" + std::to_string(nx) + " CROSSLINES 1-" + std::to_string(ny) + " SAMPLES " + std::to_string(nz);
    lines[4] = "SAMPLE INTERVAL " + plain_number(dz) + " FIRST SAMPLE " + plain_number(delay) + " (MS OR M)";
    lines[5] = "BYTES: INLINE 189 CROSSLINE 193 CDP X 181 CDP Y 185";
    lines[6] = "NULLS WRITTEN AS " + plain_number(nodata);
    lines[38] = "SEG Y REV1";
    lines[39] = "END TEXTUAL HEADER";
    const auto text = textual_header(lines);

    // Offsets here count from 0 within the 400 bytes, so offset 24 is byte 3225 of the file.
    // Fields not set stay 0.
    std::uint8_t binary[400] = {};
    segy_put16(binary + 12, 1);
    segy_put16(binary + 16, interval);
    segy_put16(binary + 20, static_cast<std::uint16_t>(nz));
    // The sample format for 4-byte IEEE floats, which the reader only has to byte-swap. In the
    // wrong byte order it would read as 1280, so detect_segy_byte_order can tell the order from
    // it.
    segy_put16(binary + 24, 5);
    segy_put16(binary + 26, 1);
    segy_put16(binary + 28, 4);
    // The first byte is the major revision, 1. The reader therefore takes the 16-bit sample count
    // and does not look for the first trace offset of revision 2.
    segy_put16(binary + 300, 0x0100);
    segy_put16(binary + 302, 1);

    OutputFile out(path, 8192);
    out.write(text.data(), text.size());
    out.write(binary, sizeof binary);
    const float null_value = static_cast<float>(nodata);
    const float* v = values->values<float>();
    // One buffer serves all traces. Only its header is cleared for each trace, because every
    // sample is overwritten.
    std::vector<std::uint8_t> trace(240 + 4 * nz);
    std::uint32_t t = 0;
    // Converting a double outside the range of the integer type is undefined, so the limits are
    // applied before the cast and a NaN becomes 0.
    auto clamp32 = [](double x) -> std::int32_t {
        if (std::isnan(x)) return 0;
        x = round_half_away(x);
        if (x > 2147483647.0) return std::numeric_limits<std::int32_t>::max();
        if (x < -2147483648.0) return std::numeric_limits<std::int32_t>::min();
        return static_cast<std::int32_t>(x);
    };
    for (std::uint64_t i = 0; i < nx; ++i)
        for (std::uint64_t j = 0; j < ny; ++j) {
            // Numbers the traces from 1, one inline after another with the crosslines rising,
            // which is an order guess_line_order recognizes. The limit on nx * ny keeps it within
            // 32 bits.
            ++t;
            std::fill(trace.begin(), trace.begin() + 240, 0);
            std::uint8_t* h = trace.data();
            put32(h + 0, t);
            put32(h + 4, t);
            put32(h + 20, t);
            segy_put16(h + 28, 1);
            segy_put16(h + 70, static_cast<std::uint16_t>(coordinate_scalar));
            segy_put16(h + 88, 1);
            segy_put16(h + 108, static_cast<std::uint16_t>(delay16->value));
            segy_put16(h + 114, static_cast<std::uint16_t>(nz));
            segy_put16(h + 116, interval);
            const auto p = g.point_in_cell(rot, g.linear_index(i, j, 0), {0.5, 0.5, 0.5});
            // Stored as a rounded whole number of 1 / scale units; the negative scalar at offset
            // 70 makes the reader divide it back.
            put32(h + 180, static_cast<std::uint32_t>(clamp32(p[0] * scale)));
            put32(h + 184, static_cast<std::uint32_t>(clamp32(p[1] * scale)));
            put32(h + 188, static_cast<std::uint32_t>(i + 1));
            put32(h + 192, static_cast<std::uint32_t>(j + 1));
            segy_put16(h + 214, static_cast<std::uint16_t>(delay16->scalar));
            std::uint8_t* d = h + 240;
            // Goes from the top cell down, as the first sample is the shallowest. Testing before
            // the decrement ends the loop at 0 without an unsigned k wrapping round.
            for (std::uint64_t k = nz; k-- > 0; d += 4) {
                const std::uint64_t cell = g.linear_index(i, j, k);
                // Nulls get the `nodata` number in float precision. A reader must be given the
                // same number to turn them back into nulls.
                const float f = values->is_null(static_cast<std::int64_t>(cell)) ? null_value : v[cell];
                put32(d, std::bit_cast<std::uint32_t>(f));
            }
            out.write(trace.data(), trace.size());
        }
    // Comes last, so that an exception on the way leaves the output uncommitted.
    out.commit();
}

// A byte order marker at offset 96 decides when it is there. Otherwise the order in which the
// format code is a supported one is taken, big-endian first.
SegyByteOrder detect_segy_byte_order(std::span<const std::uint8_t, 400> h) {
    const std::uint8_t* p = h.data() + 96;
    if (p[0] == 1 && p[1] == 2 && p[2] == 3 && p[3] == 4) return SegyByteOrder::Big;
    if (p[0] == 4 && p[1] == 3 && p[2] == 2 && p[3] == 1) return SegyByteOrder::Little;
    // A code of 5 shows as 00 05, which is 5 as big-endian but 1280 as little-endian, so no more
    // than one order fits.
    if (supported_format(u16(h.data() + 24, SegyByteOrder::Big))) return SegyByteOrder::Big;
    if (supported_format(u16(h.data() + 24, SegyByteOrder::Little))) return SegyByteOrder::Little;
    return SegyByteOrder::Undecided;
}

// `p` must hold `count` samples of sample_size(format) bytes, and `out` must have room for `count`
// floats.
void decode_segy_trace(SegyByteOrder o, std::uint16_t format, const std::uint8_t* p, std::uint64_t count, float* out) {
    if (format == 5) {
        // The common case, without a per-sample dispatch.
        const bool swap = (o == SegyByteOrder::Big) == (std::endian::native == std::endian::little);
        for (std::uint64_t s = 0; s < count; ++s) {
            std::uint32_t w;
            std::memcpy(&w, p + 4 * s, 4);
            out[s] = std::bit_cast<float>(swap ? __builtin_bswap32(w) : w);
        }
        return;
    }
    const std::uint64_t size = sample_size(format);
    for (std::uint64_t s = 0; s < count; ++s) out[s] = decode_segy_sample(o, format, p + s * size);
}

// Turns one sample of any supported format into a float. Wide integers and doubles are rounded to
// float precision.
float decode_segy_sample(SegyByteOrder o, std::uint16_t format, const std::uint8_t* p) {
    switch (format) {
        case 1: {
            const auto w = static_cast<std::uint32_t>(load(p, 4, o));
            // A base-16 number: sign bit, 7-bit exponent offset by 64, 24-bit fraction below 1.
            // For 0xC276A000 the exponent is 66 - 64 = 2 and the fraction 0.46337890625, which
            // gives -118.625.
            const double fraction = static_cast<double>(w & 0xFFFFFF) / 16777216.0;
            const int exponent = static_cast<int>((w >> 24) & 0x7F) - 64;
            const double v = fraction * std::pow(16.0, exponent);
            return static_cast<float>((w >> 31) ? -v : v);
        }
        case 2: return static_cast<float>(static_cast<std::int32_t>(load(p, 4, o)));
        case 3: return static_cast<float>(static_cast<std::int16_t>(load(p, 2, o)));
        case 5: return std::bit_cast<float>(static_cast<std::uint32_t>(load(p, 4, o)));
        case 6: return static_cast<float>(std::bit_cast<double>(load(p, 8, o)));
        case 8: return static_cast<float>(static_cast<std::int8_t>(p[0]));
        case 10: return static_cast<float>(static_cast<std::uint32_t>(load(p, 4, o)));
        case 11: return static_cast<float>(static_cast<std::uint16_t>(load(p, 2, o)));
        case 16: return static_cast<float>(p[0]);
        // read_segy_opened refuses other formats before any sample is decoded.
        default: return std::numeric_limits<float>::quiet_NaN();
    }
}

// Finds the first number, step and count of an evenly spaced axis that contains all the numbers
// given. Takes its argument by value because it sorts it and drops duplicates.
LineAxis segy_line_axis(std::vector<std::int32_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    if (numbers.empty()) return {0, 1, 0};
    // The step is the greatest common divisor of the gaps, so missing lines do not break the
    // spacing. For 10, 14 and 20 the gaps 4 and 6 give a step of 2 and (20 - 10) / 2 + 1 = 6
    // positions. The arithmetic is in 64 bits, as a gap can exceed 32.
    std::int64_t step = 0;
    for (std::size_t k = 1; k < numbers.size(); ++k)
        step = std::gcd(step, static_cast<std::int64_t>(numbers[k]) - numbers[k - 1]);
    // With a single distinct number there is no gap; a step of 1 keeps the division below valid
    // and gives a count of 1.
    if (step == 0) step = 1;
    const std::int64_t first = numbers.front();
    return {first, step, static_cast<std::uint64_t>((static_cast<std::int64_t>(numbers.back()) - first) / step + 1)};
}

// Fits x and y as origin + i * b + j * c by least squares over all traces, so that rounded
// coordinates average out. `traces` must not be empty, as the means divide by its size.
SurveyGeometry fit_survey_geometry(const std::vector<TracePosition>& traces) {
    const double n = static_cast<double>(traces.size());
    double mi = 0, mj = 0, mx = 0, my = 0;
    for (const auto& t : traces) mi += t.i, mj += t.j, mx += t.x, my += t.y;
    mi /= n, mj /= n, mx /= n, my /= n;
    // Sums are taken about the means, which drops the origin from the equations and keeps large
    // map coordinates from swamping the small differences.
    double sii = 0, sjj = 0, sij = 0, six = 0, siy = 0, sjx = 0, sjy = 0;
    for (const auto& t : traces) {
        const double di = t.i - mi, dj = t.j - mj, dx = t.x - mx, dy = t.y - my;
        sii += di * di, sjj += dj * dj, sij += di * dj;
        six += di * dx, siy += di * dy, sjx += dj * dx, sjy += dj * dy;
    }
    // These stay in place for a single trace, whose cell is then 1 by 1 and points north.
    std::array<double, 2> b{1, 0}, c{0, 1};
    if (sii > 0 && sjj > 0) {
        const double d = sii * sjj - sij * sij;
        // The determinant vanishes when i and j rise together, as with traces only at (0, 0), (1,
        // 1) and (2, 2): the two steps cannot be told apart then. The bound is relative, so it
        // does not depend on the size of the survey.
        if (d <= 1e-9 * sii * sjj) throw FileFormatError::segy("the traces lie on one diagonal line of the survey");
        b = {(sjj * six - sij * sjx) / d, (sjj * siy - sij * sjy) / d};
        c = {(sii * sjx - sij * six) / d, (sii * sjy - sij * siy) / d};
    } else if (sii > 0) {
        b = {six / sii, siy / sii};
        // A single crossline says nothing about the other direction. It is taken at a right angle
        // and of equal length, turned so that b and c stay right-handed; the branch below does the
        // same for a single inline.
        c = {-b[1], b[0]};
    } else if (sjj > 0) {
        c = {sjx / sjj, sjy / sjj};
        b = {c[1], -c[0]};
    }
    const double nb = std::hypot(b[0], b[1]), nc = std::hypot(c[0], c[1]);
    if (nb == 0 || nc == 0)
        throw FileFormatError::segy("the CDP coordinates do not change from line to line; check x_byte and y_byte");
    // The dot product over the two lengths is the cosine of the angle between the axes; 0.05
    // allows about 3 degrees off a right angle.
    if (std::fabs(b[0] * c[0] + b[1] * c[1]) > 0.05 * nb * nc)
        throw FileFormatError::segy("the inline and crossline axes are not at right angles");
    // The origin is the fitted position of the trace at i = 0, j = 0, a cell centre and not yet a
    // corner.
    return {{mx - mi * b[0] - mj * c[0], my - mi * b[1] - mj * c[1]}, b, c};
}

namespace {

core::BlockModel read_segy_opened(const InputFile& file, const SegyReadOptions& options) {
    const std::uint64_t size = file.size();
    if (size < 3600)
        throw FileFormatError::segy("the file has " + std::to_string(size) +
                                    " bytes, fewer than the 3600 of the SEG-Y headers");
    std::array<std::uint8_t, 400> bh{};
    file.read_at(3200, bh.data(), bh.size(), "the binary header");
    const SegyByteOrder order = detect_segy_byte_order(bh);
    if (order == SegyByteOrder::Undecided)
        throw FileFormatError::segy(
            "the sample format code (byte 3225) is invalid in both byte orders; this is not a SEG-Y file or its "
            "binary header is damaged");
    const std::uint16_t format = u16(bh.data() + 24, order);
    if (!supported_format(format))
        throw FileFormatError::segy("sample format " + std::to_string(format) +
                                    " is not supported; formats 1, 2, 3, 5, 6, 8, 10, 11 and 16 are");
    const std::uint8_t revision = bh[300];
    // The 16-bit sample count is used unless it is 0 or the revision is at least 2; then a
    // positive 32-bit count at offset 68 replaces it.
    std::uint64_t ns = u16(bh.data() + 20, order);
    if (ns == 0 || revision >= 2) {
        const std::int32_t extended = i32(bh.data() + 68, order);
        if (extended >= 1) ns = static_cast<std::uint64_t>(extended);
    }
    const std::int16_t extended_headers = i16(bh.data() + 304, order);
    if (extended_headers < 0)
        throw FileFormatError::segy("a variable number of extended textual headers is not supported");
    // Each extended textual header adds another 3200 bytes before the first trace: with two of
    // them the traces start at byte 10000.
    std::uint64_t offset = 3600 + 3200 * static_cast<std::uint64_t>(extended_headers);
    if (revision >= 2) {
        // From revision 2 on, the header may give the start of the first trace itself; 0 means
        // that it does not.
        const std::uint64_t first = load(bh.data() + 320, 8, order);
        if (first != 0) offset = first;
    }
    const std::uint64_t ssize = sample_size(format);
    const std::uint64_t trace_length = 240 + ns * ssize;
    // Kept at 0 when the headers claim more than the file holds, as the unsigned subtraction would
    // wrap round.
    const std::uint64_t after = offset < size ? size - offset : 0;
    if (ns == 0 || after == 0 || after % trace_length != 0)
        throw FileFormatError::segy("the " + std::to_string(after) + " bytes after the headers are not a whole number of traces of " +
                                    std::to_string(ns) + " samples of " + std::to_string(ssize) +
                                    " bytes; the file is truncated or its binary header is wrong");
    // At least 1, as an empty remainder was refused above. The code after this relies on it, for
    // the header of the first trace among other things.
    const std::uint64_t n = after / trace_length;

    std::vector<std::int32_t> inlines(n), crosslines(n);
    std::vector<double> xs(n), ys(n);
    std::array<std::uint8_t, 240> first{};
    // Called from many threads at once without a lock. That works because each call writes only
    // the elements of its own trace, and `first` is written for trace 0 alone.
    auto take_header = [&](std::uint64_t t, const std::uint8_t* header) {
        if (t == 0) std::memcpy(first.data(), header, first.size());
        const TraceNumbers v = trace_numbers(header, order, options);
        xs[t] = v.x;
        ys[t] = v.y;
        inlines[t] = v.inline_number;
        crosslines[t] = v.crossline_number;
    };

    // Every cell is written by `place_traces`, a value or NaN where no trace stands.
    std::optional<ColumnValues<float>> cube;
    const std::optional<float> null_value =
        options.nodata ? std::optional<float>(static_cast<float>(*options.nodata)) : std::nullopt;
    std::atomic<std::uint64_t> nulls{0};
    // IEEE samples are only byte-swapped, which the transposition does on the way; others are decoded
    // first. Each cell's samples are 4-byte floats, in the file's byte order when swapped.
    const bool ieee = format == 5;
    // Swapping is needed when the file's order differs from the processor's; the outer comparison
    // holds for both mixed cases.
    const bool swap = ieee && (order == SegyByteOrder::Big) == (std::endian::native == std::endian::little);
    const std::uint32_t nan_word = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN());
    // A trace of NaN shared by all cell columns without one. It is kept in the file's byte order,
    // so that the swap in place_block turns it into a proper NaN.
    const std::vector<std::uint32_t> empty(ns, swap ? __builtin_bswap32(nan_word) : nan_word);
    // Puts into the cube the trace numbered taken[c] - 1 of each cell column c that has one. Traces go a
    // block of neighbouring cells at a time: a block's traces are read, in runs of traces that follow
    // one another in the file, and each depth of each of its rows of cells is then one contiguous
    // stretch of the cube. With `guess`, each trace's header is read along with it, checked against the
    // guessed order and taken; any trouble then only returns false. Without, read failures throw.
    auto place_traces = [&](std::uint64_t nx, std::uint64_t ny, const std::vector<std::uint64_t>& taken,
                            const LineOrder* guess) {
        // Cells per layer, which is also the distance in the cube between two depths of the same
        // column.
        const std::uint64_t columns = nx * ny;
        // A block is 4 MB of traces or one trace, and whole rows of cells when they fit: its depths are
        // then one stretch of the cube each, and the traces of one inline one run of the file.
        const std::uint64_t block_cells = std::clamp<std::uint64_t>((std::uint64_t{4} << 20) / trace_length, 1, 4096);
        // For 1000 samples of 4 bytes a trace has 4240 bytes and a block may hold 989 cells. With
        // nx = 200 it is then 200 cells wide and up to 4 rows high.
        const std::uint64_t bi = std::min(nx, block_cells);
        const std::uint64_t bj = std::min(ny, block_cells / bi);
        const std::uint64_t blocks_x = (nx + bi - 1) / bi, blocks = blocks_x * ((ny + bj - 1) / bj);
        struct Scratch {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // (trace, cell of the block)
            std::vector<std::uint8_t> traces;
            std::vector<float> decoded;
            std::vector<const std::uint8_t*> rows;
        };
        // One set of buffers for each worker thread, kept from block to block to save allocations.
        tbb::enumerable_thread_specific<Scratch> scratch;
        FirstFailure failure;
        std::atomic<bool> abandoned{false};
        // Anything else that goes wrong on a worker (memory) is rethrown once all have stopped.
        std::mutex other_mutex;
        std::exception_ptr other;
        auto fill_block = [&](std::uint64_t block) {
            if (abandoned.load(std::memory_order_relaxed)) return;
            Scratch& w = scratch.local();
            const std::uint64_t i0 = block % blocks_x * bi, j0 = block / blocks_x * bj;
            const std::uint64_t wi = std::min(bi, nx - i0), wj = std::min(bj, ny - j0);
            w.reads.clear();
            // Every cell starts out pointing to the NaN trace; those that have a trace are
            // redirected once it is read.
            w.rows.assign(wi * wj, reinterpret_cast<const std::uint8_t*>(empty.data()));
            for (std::uint64_t jj = 0; jj < wj; ++jj)
                for (std::uint64_t ii = 0; ii < wi; ++ii)
                    if (const std::uint64_t t = taken[i0 + ii + nx * (j0 + jj)]) w.reads.emplace_back(t - 1, ii + wi * jj);
            // By trace number, so that neighbours in the file become neighbours in the list and
            // can be read as one run.
            std::sort(w.reads.begin(), w.reads.end());
            // Sized before any pointer into it is stored in `rows`, as growing it later would
            // leave them dangling. There is room for the headers too, which lets a run land in one
            // read.
            w.traces.resize(w.reads.size() * trace_length);
            if (!ieee) w.decoded.resize(w.reads.size() * ns);
            bool failed = false;
            auto read_trace = [&](std::size_t k) {
                const std::uint64_t t = w.reads[k].first;
                // A trace after one that already failed cannot change which failure is reported,
                // so its read is skipped. Its buffer may then hold old bytes, but
                // failure.rethrow() throws before the cube is used.
                if (failure.before(t)) return;
                try {
                    file.read_at(offset + t * trace_length + 240, w.traces.data() + k * trace_length + 240, ns * ssize,
                                 "a trace");
                } catch (...) {
                    failure.note(t);
                    failed = true;
                }
            };
            // Traces that follow one another are read at once, headers between them included. A run that
            // cannot be read whole is read trace by trace: in no particular file order, and after a failure
            // the rest are still tried, so that the lowest-numbered failing trace is the one reported.
            for (std::size_t k = 0; k < w.reads.size();) {
                std::size_t m = k + 1;
                while (m < w.reads.size() && w.reads[m].first == w.reads[m - 1].first + 1) ++m;
                const std::uint64_t t = w.reads[k].first;
                bool whole = false;
                if (guess) {
                    try {
                        // Starts at the header of the first trace of the run, since the headers
                        // are needed here as well. Trouble of any kind ends the whole attempt; the
                        // general way then finds and reports it.
                        file.read_at(offset + t * trace_length, w.traces.data() + k * trace_length, (m - k) * trace_length);
                    } catch (...) {
                        abandoned = true;
                        return;
                    }
                    for (std::size_t q = k; q < m; ++q) {
                        const std::uint8_t* header = w.traces.data() + q * trace_length;
                        const std::uint64_t tq = w.reads[q].first;
                        if (!guess->holds(tq, i32(header + options.inline_byte - 1, order),
                                          i32(header + options.crossline_byte - 1, order))) {
                            abandoned = true;
                            return;
                        }
                        // The numbers are collected in the same pass, so that a guess that holds
                        // saves reading all headers separately.
                        take_header(tq, header);
                    }
                    whole = true;
                } else if (m - k > 1 && !failure.before(t)) {
                    try {
                        // Starts after the first header, so the length is one header short of
                        // whole traces and ends exactly with the last sample of the run.
                        file.read_at(offset + t * trace_length + 240, w.traces.data() + k * trace_length + 240,
                                     (m - k) * trace_length - 240);
                        whole = true;
                    } catch (...) {
                    }
                }
                for (std::size_t q = k; q < m; ++q) {
                    if (!whole) read_trace(q);
                    const std::uint8_t* samples = w.traces.data() + q * trace_length + 240;
                    const std::uint64_t cell = w.reads[q].second;
                    if (ieee) {
                        w.rows[cell] = samples;
                    } else {
                        // Traces decoded to floats are in the processor's own order, which is why
                        // `swap` is false for them.
                        float* out = w.decoded.data() + q * ns;
                        decode_segy_trace(order, format, samples, ns, out);
                        w.rows[cell] = reinterpret_cast<const std::uint8_t*>(out);
                    }
                }
                k = m;
            }
            // A trace of this block could not be read, and the call will end in an exception, so
            // the block is not placed.
            if (failed) return;
            // Without a nodata number the 0 is a filler: the variants with kNodata false do not
            // compare with it.
            const float no = null_value.value_or(0.0f);
            const std::uint8_t* const* rows = w.rows.data();
            // Points to the block's first cell in the lowest layer of the cube, where the last
            // sample goes; place_block counts the depths upwards from there.
            float* top = cube->data() + i0 + nx * j0;
            // Whole rows of cells follow one another in the cube: one stretch a depth.
            const std::uint64_t width = wi == nx ? wi * wj : wi, height = wi == nx ? 1 : wj;
            const std::uint64_t found =
                swap ? (null_value ? place_block<true, true>(rows, width, height, ns, top, nx, columns, no)
                                   : place_block<true, false>(rows, width, height, ns, top, nx, columns, no))
                     : (null_value ? place_block<false, true>(rows, width, height, ns, top, nx, columns, no)
                                   : place_block<false, false>(rows, width, height, ns, top, nx, columns, no));
            if (found) nulls.fetch_add(found, std::memory_order_relaxed);
        };
        // Counted afresh, as an earlier attempt with a guess may have left a count behind.
        nulls = 0;
        tbb::parallel_for(std::uint64_t{0}, blocks, [&](std::uint64_t block) {
            try {
                fill_block(block);
            } catch (...) {
                if (guess) abandoned = true;
                std::lock_guard lock(other_mutex);
                if (!other) other = std::current_exception();
            }
        });
        // With a guess nothing is thrown; false tells the caller to go the general way.
        if (guess) return !abandoned.load() && !other;
        // A failed trace goes before any other error, so the report does not depend on how the
        // threads were scheduled.
        failure.rethrow();
        if (other) std::rethrow_exception(other);
        return true;
    };

    // Cell column -> trace number + 1, as the guessed order places the traces when they are in the
    // cube already.
    std::vector<std::uint64_t> placed;
    if (const auto guess = guess_line_order(file, offset, trace_length, n, ns, order, options)) {
        try {
            placed = guess->cells();
            cube.emplace(n * ns);
            // Each block writes to every depth of the cube, so that the first blocks would fault in all of it.
            cube->fault_in();
            if (!place_traces(guess->nx(), guess->ny(), placed, &*guess)) placed.clear();
        } catch (const std::bad_alloc&) {
            placed.clear();
        }
        // Gives the memory back before the general way allocates its own cube.
        if (placed.empty()) cube.reset();
    }
    if (placed.empty()) {
        // An abandoned guess may have taken some of the headers; all are read again here, so
        // nothing from it remains in the vectors.
        FirstFailure failure;
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 512), [&](const tbb::blocked_range<std::uint64_t>& r) {
            std::array<std::uint8_t, 240> header{};
            // A chunk goes through its traces in order and stops at its first failure, which is
            // thus the lowest of that chunk; FirstFailure picks the lowest of all chunks.
            for (std::uint64_t t = r.begin(); t != r.end() && !failure.before(t); ++t) {
                try {
                    file.read_at(offset + t * trace_length, header.data(), 240, "a trace header");
                } catch (...) {
                    failure.note(t);
                    return;
                }
                take_header(t, header.data());
            }
        });
        failure.rethrow();
    }
    // The binary header goes first, and the header of trace 0 is asked only when that holds 0.
    std::uint16_t interval = u16(bh.data() + 16, order);
    if (interval == 0) interval = u16(first.data() + 116, order);
    if (interval == 0) throw FileFormatError::segy("the sample interval is 0 in the binary and trace headers");
    const double dz = interval / 1000.0;
    // The delay of trace 0 is used for the whole cube; the scalar at offset 214 is the one
    // write_segy_file stores with it.
    const double delay = apply_scalar(i16(first.data() + 108, order), i16(first.data() + 214, order));

    const LineAxis ia = segy_line_axis(inlines), ja = segy_line_axis(crosslines);
    const std::uint64_t nx = ia.count, ny = ja.count;
    std::uint64_t cells = 0, columns = 0;
    // The line numbers come from the file and may span a huge grid, so both products are checked
    // for overflow before the size is compared with the limit. Each cell takes 4 bytes.
    if (__builtin_mul_overflow(nx, ny, &columns) || __builtin_mul_overflow(columns, ns, &cells) ||
        cells > raster_memory_limit() / 4)
        throw cube_too_large(nx, ny, ns);
    // A few traces with far-apart line numbers would make a cube of gigabytes that is nearly all empty.
    if (columns / 256 > n)
        throw FileFormatError::segy("the " + std::to_string(n) + " traces fill fewer than 1 in 256 of the " +
                                    std::to_string(nx) + " x " + std::to_string(ny) +
                                    " positions their line numbers span; check inline_byte and crossline_byte");
    // Every cell is written below, a value or NaN where no trace stands.
    std::vector<std::uint64_t> taken;
    try {
        if (cube && cube->size() != cells) {
            cube.reset();
            placed.clear();
        }
        if (!cube) cube.emplace(cells);
        taken.assign(columns, 0);
    } catch (const std::bad_alloc&) {
        throw cube_too_large(nx, ny, ns);
    }
    std::vector<TracePosition> positions(n);
    std::vector<std::uint64_t> ti(n), tj(n);
    for (std::uint64_t t = 0; t < n; ++t) {
        // The division leaves no remainder, as the step divides every distance from the first
        // number.
        ti[t] = static_cast<std::uint64_t>((static_cast<std::int64_t>(inlines[t]) - ia.first) / ia.step);
        tj[t] = static_cast<std::uint64_t>((static_cast<std::int64_t>(crosslines[t]) - ja.first) / ja.step);
        // In this first pass `taken` finds two traces at one position; it holds the trace number +
        // 1, so 0 means free and the number is ready for the message.
        std::uint64_t& slot = taken[ti[t] + nx * tj[t]];
        if (slot != 0)
            throw FileFormatError::segy(
                "traces " + std::to_string(slot) + " and " + std::to_string(t + 1) + " are both at inline " +
                std::to_string(inlines[t]) + ", crossline " + std::to_string(crosslines[t]) +
                "; only post-stack cubes with one trace per position are read (set inline_byte and crossline_byte if "
                "the line numbers are elsewhere)");
        slot = t + 1;
        positions[t] = {static_cast<double>(ti[t]), static_cast<double>(tj[t]), xs[t], ys[t]};
    }
    SurveyGeometry geo = fit_survey_geometry(positions);
    // A negative cross product means that i and j are left-handed, which a turned grid cannot
    // express. Counting i from the other end mends it: with nx = 3, b = (-10, 0), c = (0, 10) and
    // the origin (20, 0), the origin moves to (0, 0), b becomes (10, 0) and i = 0 becomes 2.
    if (geo.b[0] * geo.c[1] - geo.b[1] * geo.c[0] < 0) {
        const double k = static_cast<double>(nx - 1);
        geo.origin = {geo.origin[0] + k * geo.b[0], geo.origin[1] + k * geo.b[1]};
        geo.b = {-geo.b[0], -geo.b[1]};
        for (auto& i : ti) i = nx - 1 - i;
    }
    // The direction of c, clockwise from north: c = (10, 0) gives 90 degrees. The constant turns
    // radians into degrees.
    double azimuth = std::fmod(std::atan2(geo.c[0], geo.c[1]) * 57.29577951308232, 360.0);
    if (azimuth < 0) azimuth += 360.0;
    // A tiny negative angle from rounding would end up just under 360; it is taken as 0.
    if (azimuth > 360.0 - 1e-9) azimuth = 0;

    // Built again because i may have been turned round since the first pass.
    std::fill(taken.begin(), taken.end(), 0);
    for (std::uint64_t t = 0; t < n; ++t) taken[ti[t] + nx * tj[t]] = t + 1;
    // If the guess put every trace where it belongs, the cube is finished and the null count of
    // that pass stands. Otherwise all cells are written anew, whatever an earlier pass left in
    // them.
    if (taken != placed) {
        cube->fault_in();
        place_traces(nx, ny, taken, nullptr);
    }
    // The transposition counted the nulls; only a cube that holds some needs its validity scanned for.
    bool any_null = false;
    // Made before the schema, because `any_null` goes into the field as its nullable flag.
    columnar::ArrayPtr column;
    try {
        column = nulls.load() != 0 ? float_column_with_nulls(std::move(*cube), null_value, any_null)
                                   : float_column_without_nulls(std::move(*cube));
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
    core::BlockGrid grid;
    grid.count = {nx, ny, ns};
    // The fitted steps between neighbouring traces are the cell sides.
    grid.size = {std::hypot(geo.b[0], geo.b[1]), std::hypot(geo.c[0], geo.c[1]), dz};
    grid.rotation = {azimuth, 0, 0};
    // Moves from the centre of the first cell to its corner, half a step back along both axes. In
    // z it goes to the last sample and half a cell below: a delay of -35 with four samples of 10
    // gives 5 - 5 = 0, the reverse of write_segy_file.
    grid.origin = {geo.origin[0] - (geo.b[0] + geo.c[0]) / 2, geo.origin[1] - (geo.b[1] + geo.c[1]) / 2,
                   -(delay + (static_cast<double>(ns) - 1) * dz) - dz / 2};
    try {
        auto table = columnar::RecordBatch::make(
            columnar::make_schema({columnar::Field(options.column, columnar::float32(), any_null)}), {column},
            static_cast<std::int64_t>(cells));
        return core::BlockModel::new_regular(grid, std::move(table));
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
}

}  // namespace

core::BlockModel read_segy_file(const std::string& path, const SegyReadOptions& options) {
    // The names go into the message, so that a caller sees which option is out of range.
    // trace_numbers relies on this check: from byte 237, a 4-byte number ends exactly at byte 240.
    const std::pair<const char*, std::uint64_t> bytes[] = {{"inline_byte", options.inline_byte},
                                                           {"crossline_byte", options.crossline_byte},
                                                           {"x_byte", options.x_byte},
                                                           {"y_byte", options.y_byte}};
    for (const auto& [name, value] : bytes)
        if (value < 1 || value > 237)
            throw FileFormatError::segy(std::string(name) + " is " + std::to_string(value) +
                                        "; a 4-byte number starts at a byte from 1 to 237 of the 240-byte trace header");
    InputFile file(path);
    return read_unchanged(file, [&] { return read_segy_opened(file, options); });
}

}  // namespace orvanta::io
