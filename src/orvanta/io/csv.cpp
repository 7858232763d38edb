#include "orvanta/io/csv.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <limits>

#include "orvanta/base/decimal_value.hpp"
#include "orvanta/base/shortest_decimal.hpp"
#include "orvanta/base/text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/columnar/memory.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {
namespace {

using columnar::ArrowError;

// Records are read in stretches of about this many bytes, one per task: as many as make about
// kStretches of a file, within these bounds. A few stretches per worker would leave some workers
// idle at the end; many smaller ones cost more than they balance.
constexpr std::uint64_t kMinScanBytes = 1 << 20, kMaxScanBytes = 8 << 20;
constexpr std::uint64_t kStretches = 64;

ArrowError csv_error(std::string text) { return ArrowError(ArrowError::Kind::InvalidArgument, "CSV: " + std::move(text)); }

// The ends of a record's fields. Its room is kept from record to record, and an end is added
// inline: that runs once per cell.
class FieldEnds {
public:
    void clear() noexcept { size_ = 0; }
    std::size_t size() const noexcept { return size_; }
    std::uint32_t operator[](std::size_t i) const noexcept { return room_[i]; }
    void push_back(std::uint32_t end) {
        if (size_ == room_.size()) [[unlikely]]
            grow();
        room_[size_++] = end;
    }

private:
    [[gnu::noinline]] void grow() { room_.resize(std::max<std::size_t>(16, room_.size() * 2)); }
    std::vector<std::uint32_t> room_;
    std::size_t size_ = 0;
};

// One record: the unquoted field bytes back to back and each field's end.
// Fields point into the reader's buffer when the record needed no unquoting, else into `data`; they
// stay valid until the next read.
struct Record {
    std::string data;
    const char* base = nullptr;
    std::size_t bytes = 0;
    FieldEnds ends;
    std::uint32_t separator = 0;  // 1 in the buffer, where a delimiter follows each field
    std::uint64_t line = 0;       // the line the record starts on
    std::uint64_t start = 0;      // the file offset of its first byte
    bool ascii = false;           // known to hold ASCII bytes only

    std::size_t size() const { return ends.size(); }
    std::string_view field(std::size_t i) const {
        const std::uint32_t start = i == 0 ? 0 : ends[i - 1] + separator;
        return std::string_view(base + start, ends[i] - start);
    }
    std::string_view text() const { return std::string_view(base, bytes); }
};

// Streams records out of a file: quotes, doubled quotes, CRLF / LF / CR line ends, blank lines skipped,
// a leading byte-order mark dropped.
class RecordReader {
public:
    // A place the reader can start again from: the next unread byte and the reader's state there.
    struct Checkpoint {
        std::uint64_t offset = 0;
        std::uint64_t line = 1;
        bool skip_lf = false;
    };

    RecordReader(InputFile& file, char delimiter, std::size_t buffer_size = 1 << 20)
        // A short file needs no more than its own size.
        : file_(file),
          delimiter_(delimiter),
          buffer_(static_cast<std::size_t>(std::clamp<std::uint64_t>(file.size() + 1, 64, buffer_size))) {
        special_.fill(false);
        special_[static_cast<unsigned char>(delimiter)] = true;
        special_['\n'] = special_['\r'] = true;
        fast_special_ = special_;
        fast_special_['"'] = true;
        delimiter_word_ = kOnes * static_cast<unsigned char>(delimiter);
    }

    Checkpoint checkpoint() const { return {file_offset_ - (end_ - pos_), line_, skip_lf_}; }

    // Refuses records longer than `bytes`: a scan that may have started inside a quoted field must
    // not take the rest of the file for one cell.
    void limit_record_bytes(std::size_t bytes) { max_record_bytes_ = bytes; }

    // Reads past `offset` in small steps only: a stretch's reader needs no more than the record
    // that crosses its end and the one after it.
    void expect_end(std::uint64_t offset) { expected_end_ = offset; }

    // Continues from a checkpoint taken on a reader of the same file.
    void resume(const Checkpoint& c) {
        pos_ = end_ = 0;
        file_offset_ = c.offset;
        line_ = c.line;
        skip_lf_ = c.skip_lf;
        at_start_ = c.offset == 0;
        eof_ = false;
    }

    bool next(Record& r) {
        r.data.clear();
        r.ends.clear();
        if (at_start_) {
            at_start_ = false;
            if (fill(3) && end_ - pos_ >= 3 && std::memcmp(buffer_.data() + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
        }
        if (skip_lf_) {
            skip_lf_ = false;
            if (fill(1) && buffer_[pos_] == '\n') ++pos_;
        }
        // Blank lines start no record.
        for (;;) {
            if (!fill(1)) return false;
            const char c = buffer_[pos_];
            if (c == '\n') {
                ++pos_;
                ++line_;
            } else if (c == '\r') {
                ++pos_;
                if (fill(1) && buffer_[pos_] == '\n') ++pos_;
                ++line_;
            } else {
                break;
            }
        }
        r.line = line_;
        r.start = file_offset_ - (end_ - pos_);
        r.ascii = false;
        if (fast_record(r)) return true;
        for (;;) {
            // One field.
            if (fill(1) && buffer_[pos_] == '"') {
                ++pos_;
                read_quoted(r);
            }
            for (;;) {
                while (pos_ < end_ && !special_[static_cast<unsigned char>(buffer_[pos_])]) {
                    const std::size_t start = pos_;
                    while (pos_ < end_ && !special_[static_cast<unsigned char>(buffer_[pos_])]) ++pos_;
                    r.data.append(buffer_.data() + start, pos_ - start);
                    check_length(r);
                }
                if (pos_ < end_ || !fill(1)) break;
            }
            if (r.data.size() > std::numeric_limits<std::uint32_t>::max())
                throw csv_error("record on line " + std::to_string(r.line) + " is longer than 4 GiB");
            r.ends.push_back(static_cast<std::uint32_t>(r.data.size()));
            r.base = r.data.data();
            r.bytes = r.data.size();
            r.separator = 0;
            if (!fill(1)) return true;
            const char c = buffer_[pos_++];
            if (c == delimiter_) continue;
            if (c == '\r' && fill(1) && buffer_[pos_] == '\n') ++pos_;
            ++line_;
            return true;
        }
    }

    // A record without quotes that ends inside the buffer, read in place; false leaves the reader
    // where it was.
    bool fast_record(Record& r) {
        const char* const start = buffer_.data() + pos_;
        const char* const end = buffer_.data() + end_;
        if (end - start > std::numeric_limits<std::uint32_t>::max()) return false;
        const char* p = start;
        bool high = false;  // a byte above 0x7F among those looked at
#if defined(__SSE2__)
        // Sixteen bytes at a time: a mask of the special bytes among them, taken bit by bit.
        const __m128i delimiter = _mm_set1_epi8(delimiter_), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                      quote = _mm_set1_epi8('"');
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            high = high || _mm_movemask_epi8(v) != 0;
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, delimiter), _mm_cmpeq_epi8(v, lf)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, quote)))));
            for (; mask; mask &= mask - 1) {
                const char* at = p + __builtin_ctz(mask);
                if (*at == delimiter_) {
                    r.ends.push_back(static_cast<std::uint32_t>(at - start));
                    continue;
                }
                if (*at == '"') {
                    r.ends.clear();
                    return false;
                }
                return finish_fast(r, start, at, !high);
            }
            p += 16;
        }
#endif
        for (;;) {
            // Eight bytes at a time until one of them is special.
            while (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                if (has_byte(w, delimiter_word_) | has_byte(w, kLf) | has_byte(w, kCr) | has_byte(w, kQuote)) break;
                high = high || (w & (kOnes * 0x80)) != 0;
                p += 8;
            }
            while (p < end && !fast_special_[static_cast<unsigned char>(*p)]) {
                high = high || static_cast<unsigned char>(*p) >= 0x80;
                ++p;
            }
            if (p == end) {
                if (!eof_) {
                    r.ends.clear();
                    return false;
                }
                break;
            }
            const char c = *p;
            if (c == '"') {
                r.ends.clear();
                return false;
            }
            if (c != delimiter_) break;
            high = high || static_cast<unsigned char>(c) >= 0x80;
            r.ends.push_back(static_cast<std::uint32_t>(p - start));
            ++p;
        }
        return finish_fast(r, start, p, !high);
    }

private:
    // Ends a record read in place at `p`, a line end or the end of the file.
    bool finish_fast(Record& r, const char* start, const char* p, bool ascii) {
        const char* const end = buffer_.data() + end_;
        r.ends.push_back(static_cast<std::uint32_t>(p - start));
        r.base = start;
        r.bytes = static_cast<std::size_t>(p - start);
        r.separator = 1;
        r.ascii = ascii;
        pos_ = static_cast<std::size_t>(p - buffer_.data());
        if (p < end) {
            ++pos_;
            if (*p == '\r') {
                if (pos_ == end_ && !eof_) {
                    // A CR at the buffer's end may be half of a CRLF; refilling now would move the
                    // bytes this record points to.
                    skip_lf_ = true;
                } else if (pos_ < end_ && buffer_[pos_] == '\n') {
                    ++pos_;
                }
            }
            ++line_;
        }
        return true;
    }

    void read_quoted(Record& r) {
        // A CR ends a line; an LF only when no CR comes right before it, which may have been the
        // last byte of the previous fill.
        bool after_cr = false;
        for (;;) {
            if (!fill(1)) throw csv_error("unterminated quoted field starting on line " + std::to_string(r.line));
            const char* p = buffer_.data() + pos_;
            const void* q = std::memchr(p, '"', end_ - pos_);
            const std::size_t n = q ? static_cast<std::size_t>(static_cast<const char*>(q) - p) : end_ - pos_;
            for (std::size_t k = 0; k < n; ++k)
                if (p[k] == '\r' || (p[k] == '\n' && !(k == 0 ? after_cr : p[k - 1] == '\r'))) ++line_;
            after_cr = n > 0 && p[n - 1] == '\r';
            r.data.append(p, n);
            check_length(r);
            pos_ += n;
            if (!q) continue;
            after_cr = false;
            ++pos_;
            if (fill(1) && buffer_[pos_] == '"') {
                r.data.push_back('"');
                ++pos_;
                continue;
            }
            return;
        }
    }

    void check_length(const Record& r) const {
        if (r.data.size() > max_record_bytes_)
            throw csv_error("record on line " + std::to_string(r.line) + " is longer than " +
                            std::to_string(max_record_bytes_) + " bytes");
    }

    // At least `n` unread bytes when the file has them; false when none are left.
    bool fill(std::size_t n) {
        if (end_ - pos_ >= n) return true;
        if (eof_) return pos_ < end_;
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        while (end_ < n && !eof_) {
            std::size_t want = buffer_.size() - end_;
            if (file_offset_ + want > expected_end_) {
                const std::uint64_t before = expected_end_ - std::min(expected_end_, file_offset_);
                want = static_cast<std::size_t>(std::clamp<std::uint64_t>(before, std::min(want, kStepBytes), want));
            }
            const std::size_t got = file_.read_some_at(file_offset_, buffer_.data() + end_, want);
            file_offset_ += got;
            if (got == 0) eof_ = true;
            end_ += got;
        }
        return pos_ < end_;
    }

    InputFile& file_;
    char delimiter_;
    std::array<bool, 256> special_{};
    std::array<bool, 256> fast_special_{};
    std::uint64_t delimiter_word_ = 0;

    static constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    static constexpr std::uint64_t kLf = kOnes * '\n';
    static constexpr std::uint64_t kCr = kOnes * '\r';
    static constexpr std::uint64_t kQuote = kOnes * '"';
    // Nonzero when a byte of `w` equals the byte repeated in `pattern`.
    static std::uint64_t has_byte(std::uint64_t w, std::uint64_t pattern) {
        const std::uint64_t x = w ^ pattern;
        return (x - kOnes) & ~x & (kOnes * 0x80);
    }
    // Left uninitialised: a reader per batch would otherwise clear as many bytes as it reads.
    class Buffer {
    public:
        explicit Buffer(std::size_t n) : bytes_(new char[n]), size_(n) {}
        char* data() { return bytes_.get(); }
        std::size_t size() const { return size_; }
        char& operator[](std::size_t i) { return bytes_[i]; }

    private:
        std::unique_ptr<char[]> bytes_;
        std::size_t size_;
    };
    Buffer buffer_;
    std::size_t pos_ = 0, end_ = 0;
    std::uint64_t file_offset_ = 0;
    std::uint64_t line_ = 1;
    bool at_start_ = true;
    bool eof_ = false;
    bool skip_lf_ = false;
    std::size_t max_record_bytes_ = std::numeric_limits<std::size_t>::max();
    std::uint64_t expected_end_ = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::size_t kStepBytes = 64 << 10;
};

// Classes of a cell, as bits.
enum Class : std::uint16_t {
    kText = 1,
    kBool = 2,
    kInteger = 4,
    kDecimal = 8,
    kDate = 16,
    kSeconds = 32,
    kMillis = 64,
    kMicros = 128,
    kNanos = 256,
};
constexpr std::uint16_t kTemporal = kDate | kSeconds | kMillis | kMicros | kNanos;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

bool is_date(std::string_view s) {
    return s.size() >= 10 && all_digits(s.substr(0, 4)) && s[4] == '-' && all_digits(s.substr(5, 2)) && s[7] == '-' &&
           all_digits(s.substr(8, 2));
}

// The timestamp class of a text after a date, or 0.
std::uint16_t timestamp_class(std::string_view s) {
    if (s.size() < 19 || (s[10] != 'T' && s[10] != ' ')) return 0;
    if (!(all_digits(s.substr(11, 2)) && s[13] == ':' && all_digits(s.substr(14, 2)) && s[16] == ':' &&
          all_digits(s.substr(17, 2))))
        return 0;
    std::string_view rest = s.substr(19);
    if (rest.empty() || (!is_digit(rest[0]) && rest[0] != '.')) return kSeconds;
    if (rest[0] != '.') return 0;
    std::size_t k = 1;
    while (k < rest.size() && is_digit(rest[k])) ++k;
    const std::size_t digits = k - 1;
    if (digits == 0 || digits > 9) return 0;
    return digits <= 3 ? kMillis : digits <= 6 ? kMicros : kNanos;
}

std::uint16_t classify(std::string_view s) {
    if (s[0] == '"') return kText;
    if (iequals(s, "true") || iequals(s, "false")) return kBool;
    std::string_view body = s[0] == '-' ? s.substr(1) : s;
    if (!body.empty() && all_digits(body)) {
        if (s.size() < 19) return kInteger;
        std::int64_t v;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        return (r.ec == std::errc() && r.ptr == s.data() + s.size()) ? kInteger : kText;
    }
    {
        std::size_t i = 0, int_digits = 0, frac_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
        bool point = false;
        if (i < body.size() && body[i] == '.') {
            point = true;
            ++i;
            while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
        }
        bool ok = int_digits + frac_digits > 0;
        bool exponent = false;
        if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
            std::size_t e_digits = 0;
            while (i < body.size() && is_digit(body[i])) ++i, ++e_digits;
            exponent = e_digits > 0;
            ok = exponent;
        }
        if (ok && i == body.size() && (point || exponent)) return kDecimal;
    }
    if (s == "NaN" || s == "nan" || s == "inf" || s == "-inf") return kDecimal;
    if (is_date(s)) {
        if (s.size() == 10) return kDate;
        if (std::uint16_t t = timestamp_class(s)) return t;
    }
    return kText;
}

enum class ColumnKind { Float, Bool, Date, Timestamp, Text };

struct ColumnPlan {
    ColumnKind kind = ColumnKind::Float;
    columnar::TimeUnit unit = columnar::TimeUnit::Second;
};

ColumnPlan plan_of(std::uint16_t seen) {
    ColumnPlan p;
    if (seen == 0 || (seen & ~(kInteger | kDecimal)) == 0) return p;
    if (seen == kBool) {
        p.kind = ColumnKind::Bool;
        return p;
    }
    if ((seen & ~kTemporal) == 0) {
        if (seen == kDate) {
            p.kind = ColumnKind::Date;
            return p;
        }
        p.kind = ColumnKind::Timestamp;
        p.unit = (seen & kNanos)    ? columnar::TimeUnit::Nanosecond
                 : (seen & kMicros) ? columnar::TimeUnit::Microsecond
                 : (seen & kMillis) ? columnar::TimeUnit::Millisecond
                                    : columnar::TimeUnit::Second;
        return p;
    }
    p.kind = ColumnKind::Text;
    return p;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int two(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool parse_date(std::string_view s, std::int64_t& days) {
    const int y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + two(s, 2);
    const int m = two(s, 5), d = two(s, 8);
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
    if (m == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
    days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    return true;
}

std::int64_t unit_scale(columnar::TimeUnit u) {
    switch (u) {
        case columnar::TimeUnit::Second: return 1;
        case columnar::TimeUnit::Millisecond: return 1000;
        case columnar::TimeUnit::Microsecond: return 1000000;
        case columnar::TimeUnit::Nanosecond: return 1000000000;
    }
    return 1;
}

// A date or date-time in the unit; a trailing "Z" or numeric UTC offset is applied.
bool parse_timestamp(std::string_view s, columnar::TimeUnit unit, std::int64_t& out) {
    std::int64_t days;
    if (!is_date(s) || !parse_date(s, days)) return false;
    const std::int64_t scale = unit_scale(unit);
    // Exact arithmetic: a time outside the unit's range (years past 2262 in nanoseconds) does not decode.
    auto in_range = [&](__int128 v) {
        if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    };
    if (s.size() == 10) return in_range(static_cast<__int128>(days) * 86400 * scale);
    if (timestamp_class(s) == 0) return false;
    const int hh = two(s, 11), mm = two(s, 14), ss = two(s, 17);
    if (hh > 23 || mm > 59 || ss > 60) return false;
    std::int64_t frac = 0;
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::int64_t place = scale;
        while (i < s.size() && is_digit(s[i])) {
            place /= 10;
            if (place == 0 && s[i] != '0') return false;
            frac += (s[i] - '0') * place;
            ++i;
        }
    }
    std::string_view zone = s.substr(i);
    std::int64_t offset = 0;
    if (zone == "Z" || zone == "z") {
    } else if (!zone.empty()) {
        if ((zone[0] != '+' && zone[0] != '-') || zone.size() < 3 || !all_digits(zone.substr(1, 2))) return false;
        std::string_view rest = zone.substr(3);
        int minutes = 0;
        if (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
        if (rest.size() == 2 && all_digits(rest)) minutes = two(rest, 0);
        else if (!rest.empty()) return false;
        offset = (two(zone, 1) * 60 + minutes) * 60 * (zone[0] == '-' ? -1 : 1);
    }
    return in_range(static_cast<__int128>((days * 86400 + hh * 3600 + mm * 60 + ss) - offset) * scale + frac);
}

// 10^-5 to 10^15 as the doubles nearest to them.
constexpr double kPow10From5[] = {1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0,  1e1,  1e2,  1e3,  1e4,  1e5,
                                  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
// Exact powers of ten as doubles.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The value of eight ASCII digits in a little-endian word.
std::uint64_t eight_digit_value(std::uint64_t v) {
    v -= 0x3030303030303030;
    v = v * 10 + (v >> 8);
    return (((v & 0x000000FF000000FF) * (100 + (1000000ull << 32))) +
            (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ull << 32)))) >> 32;
}

// How many of the bytes of a little-endian word, from its first, are ASCII digits (0 to 8). A carry
// or borrow only runs from a byte that is not a digit into the bytes after it, so the first of them
// is always flagged.
inline unsigned leading_digits(std::uint64_t v) {
    const std::uint64_t flags = ((v + 0x4646464646464646) | (v - 0x3030303030303030)) & 0x8080808080808080;
    return flags ? static_cast<unsigned>(__builtin_ctzll(flags)) / 8 : 8;
}

constexpr std::uint64_t kIntPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Reads a run of digits into `w` (which wraps past 19 of them); returns where the run ends. A run
// is taken up to 8 digits at a time from a word, where the text from `begin` to `end` holds 8 bytes:
// the end of a run then costs no branch per digit.
[[gnu::always_inline]] inline const char* read_digits(const char* p, const char* end, const char* begin,
                                                      std::uint64_t& w_io) {
    // A local copy: stores through the reference might alias the text and stay in the loop.
    std::uint64_t w = w_io;
    if (end - begin >= 8) {
        for (;;) {
            std::uint64_t v;
            if (end - p >= 8) {
                std::memcpy(&v, p, 8);
            } else {
                // The text's last 8 bytes, moved so that p's byte comes first; zero bytes, which are
                // not digits, take the place of those past the end.
                const auto room = static_cast<unsigned>(end - p);
                if (room == 0) break;
                std::memcpy(&v, end - 8, 8);
                v >>= 8 * (8 - room);
            }
            const unsigned k = leading_digits(v);
            if (k == 0) break;
            if (k < 8) v = (v << (8 * (8 - k))) | (0x3030303030303030ull >> (8 * k));
            w = w * kIntPow10[k] + eight_digit_value(v);
            p += k;
            if (k < 8) break;
        }
    } else {
        while (p < end && static_cast<unsigned char>(*p - '0') <= 9)
            w = w * 10 + static_cast<unsigned>(*p++ - '0');
    }
    w_io = w;
    return p;
}

enum class Plain { No, Value, General };

// A plain decimal ("-12.375", "7", ".5", "5."): an optional "-", digits with at most one point among
// them, at least one digit, and without a point fewer than 19 characters, so that it is a number
// cell. Value when its digits make an integer below 2^53 with at most 22 of them after the point:
// that integer and the power of ten are exact doubles, so their quotient is the correctly rounded
// value, as the general parser gives; also Value for up to 19 digits where the product by the powers
// table decides the rounding; General for any other plain decimal; No for any other text.
[[gnu::always_inline]] inline Plain plain_decimal(std::string_view s, double& out) {
    const char* p = s.data();
    const char* const end = p + s.size();
    const bool negative = p < end && *p == '-';
    p += negative;
    std::uint64_t w = 0;
    const char* const first = p;
    p = read_digits(p, end, s.data(), w);
    std::size_t count = static_cast<std::size_t>(p - first), frac = 0;
    const bool point = p < end && *p == '.';
    if (point) {
        const char* const after = ++p;
        p = read_digits(p, end, s.data(), w);
        frac = static_cast<std::size_t>(p - after);
        count += frac;
    }
    if (p != end || count == 0 || (!point && s.size() >= 19)) return Plain::No;
    if (count > 19 || frac > 22) return Plain::General;
    double v;
    if (w < (std::uint64_t{1} << 53)) {
        v = static_cast<double>(w);
        if (frac > 0) v /= kPow10[frac];
    } else if (!decimal_value(w, static_cast<unsigned>(frac), v)) {
        return Plain::General;
    }
    out = negative ? -v : v;
    return Plain::Value;
}

// Whether the null pattern can match a plain decimal: only a text entry that is one can, as case
// folding leaves digits, "-" and "." alone and maps nothing else to them.
bool nulls_include_plain_decimals(const MissingValues& nodata) {
    for (const auto& e : nodata.entries) {
        double v;
        if (const std::string* t = std::get_if<std::string>(&e); t && plain_decimal(*t, v) != Plain::No) return true;
    }
    return false;
}

// The number entries of the missing values. Most lists hold no more than four, which are also kept
// in a block that one test compares at once, padded with NaN, which equals nothing.
class NullNumbers {
public:
    explicit NullNumbers(std::vector<double> numbers) : all_(std::move(numbers)) {
        head_.fill(std::numeric_limits<double>::quiet_NaN());
        std::copy_n(all_.begin(), std::min(all_.size(), head_.size()), head_.begin());
    }
    bool empty() const noexcept { return all_.empty(); }
    // Whether v is equal (==) to an entry.
    [[gnu::always_inline]] bool matches(double v) const noexcept {
#if defined(__SSE2__)
        // Two packed compares: == on each lane, NaN equal to nothing.
        const __m128d x = _mm_set1_pd(v);
        const bool hit = _mm_movemask_pd(_mm_or_pd(_mm_cmpeq_pd(x, _mm_loadu_pd(head_.data())),
                                                   _mm_cmpeq_pd(x, _mm_loadu_pd(head_.data() + 2)))) != 0;
#else
        const bool hit = static_cast<int>(v == head_[0]) | static_cast<int>(v == head_[1]) |
                         static_cast<int>(v == head_[2]) | static_cast<int>(v == head_[3]);
#endif
        if (hit || all_.size() <= head_.size()) return hit;
        return std::find(all_.begin() + head_.size(), all_.end(), v) != all_.end();
    }

private:
    std::vector<double> all_;
    std::array<double, 4> head_;
};

// A text cell that reads as a number equal to a number entry of the missing values. The text entries
// have been matched before, by the null pattern, which folds case more widely.
bool is_missing_number(std::string_view cell, const NullNumbers& numbers) {
    if (numbers.empty() || cell.empty()) return false;
    const char c = cell[0];
    // Only these can start a number.
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'i' || c == 'I' || c == 'n' || c == 'N'))
        return false;
    double v;
    return parse_float_text(cell, v) && numbers.matches(v);
}

// One column's cells of one stretch of records, decoded as they are read. The classes seen so far
// decide how they are held, by the rule that decides the column's type over the whole file; a change
// of that type converts what is held, except a change to text, which needs the cells' own texts and
// so reads the stretch again once the whole file is known.
enum class Mode : std::uint8_t { Nulls, Float, Bool, Date, Timestamp, Text, Reread };

// The parts of one column come from large blocks shared by all stretches, taken from the columnar
// layer (in huge pages where the system has them) and given back together once the column is
// joined: filling them costs few page faults and freeing them little, where a mapping per part
// costs a fault per small page and a contended unmap each. The peak stays the table and one
// column's parts. A part's memory goes back only with its column's blocks.
struct MemoryBlock {
    std::shared_ptr<std::uint8_t[]> memory;
    std::size_t size = 0;
};

class PartArena {
public:
    // The bytes the whole column's parts are likely to take, as a size for its blocks: the parts
    // then mostly share one, which can hold a joined column afterwards. The first guess stands.
    // A block is never made larger than that: a few small parts in a block of huge pages would
    // each hold a whole huge page, many times their size in a file of many columns.
    void expect(std::size_t bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (block_bytes_ == 0) block_bytes_ = std::min(bytes, std::size_t{1} << 36);
    }

    // Room for `bytes`, or nullptr when the memory is not there.
    void* take(std::size_t bytes) {
        const std::size_t room = (bytes + 63) & ~std::size_t{63};
        const std::lock_guard<std::mutex> lock(mutex_);
        if (blocks_.empty() || room > blocks_.back().size - used_) {
            try {
                const std::size_t size = std::max(room, block_bytes_);
                blocks_.push_back({columnar::allocate_column_memory(size), size});
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            used_ = 0;
        }
        void* p = blocks_.back().memory.get() + used_;
        used_ += room;
        return p;
    }
    // Hands over every block; the parts in them must be gone.
    std::vector<MemoryBlock> release() {
        const std::lock_guard<std::mutex> lock(mutex_);
        used_ = 0;
        return std::move(blocks_);
    }
    bool holds(const void* p) const {
        const auto* at = static_cast<const std::uint8_t*>(p);
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const MemoryBlock& b : blocks_)
            if (at >= b.memory.get() && at < b.memory.get() + b.size) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<MemoryBlock> blocks_;
    std::size_t used_ = 0;
    std::size_t block_bytes_ = 0;
};

template <class T>
struct PartAllocator {
    using value_type = T;
    // Assignments take the source's allocator along, so memory always goes back through its own.
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    static constexpr std::size_t kSystemBytes = 64 << 10;
    PartArena* arena = nullptr;
    // Only a vector's first large room comes from the arena, the room sized from the first rows.
    // Growth past it takes a mapping of its own, given back as the vector grows again, where room
    // left behind in a shared block would stay taken until the column is joined.
    bool from_arena = false;
    PartAllocator() = default;
    explicit PartAllocator(PartArena* a) noexcept : arena(a), from_arena(a != nullptr) {}
    template <class U>
    PartAllocator(const PartAllocator<U>& o) noexcept : arena(o.arena), from_arena(o.from_arena) {}
    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (from_arena && bytes >= kSystemBytes) {
            from_arena = false;
            if (void* p = arena->take(bytes)) return static_cast<T*>(p);
        }
        if (bytes < kSystemBytes) return static_cast<T*>(::operator new(bytes));
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (arena && arena->holds(p)) return;
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kSystemBytes) ::operator delete(p);
        else ::munmap(p, bytes);
    }
    friend bool operator==(const PartAllocator& a, const PartAllocator& b) { return a.arena == b.arena; }
};
template <class T>
using PartVector = std::vector<T, PartAllocator<T>>;

struct ColumnPart {
    Mode mode = Mode::Nulls;
    std::uint16_t seen = 0;
    columnar::TimeUnit unit = columnar::TimeUnit::Second;
    std::int64_t rows = 0;
    std::int64_t nulls = 0;
    PartVector<std::uint8_t> valid;  // a flag per row once a null follows a value
    PartVector<double> floats;
    PartVector<std::int64_t> ints;  // days of dates, timestamps in `unit`
    PartVector<std::uint8_t> bools;
    PartVector<std::uint32_t> ends;  // the end of each text in `bytes`
    std::basic_string<char, std::char_traits<char>, PartAllocator<char>> bytes;
    bool too_long = false;           // more text than 32-bit offsets reach; its bytes are dropped
    std::int64_t first_failure = -1;  // the first row that does not decode

    // Nothing held, in mode `m`, with the classes and counts kept.
    ColumnPart restarted(Mode m) const {
        ColumnPart p;
        p.mode = m;
        p.seen = seen;
        p.unit = unit;
        p.rows = rows;
        p.nulls = nulls;
        return p;
    }

    // Moves what is held into `arena` and takes further memory from it, with room for `n` rows
    // and `text_bytes` of text.
    void adopt(PartArena* arena, std::size_t n, std::size_t text_bytes) {
        const PartAllocator<char> a(arena);
        auto move_in = [&](auto& v, std::size_t room) {
            std::remove_reference_t<decltype(v)> fresh(a);
            if (room || !v.empty()) {
                fresh.reserve(std::max(room, v.size()));
                fresh.insert(fresh.end(), v.begin(), v.end());
            }
            v = std::move(fresh);
        };
        move_in(valid, valid.empty() ? 0 : n);
        move_in(floats, mode == Mode::Float ? n : 0);
        move_in(ints, mode == Mode::Date || mode == Mode::Timestamp ? n : 0);
        move_in(bools, mode == Mode::Bool ? n : 0);
        move_in(ends, mode == Mode::Text ? n : 0);
        move_in(bytes, mode == Mode::Text ? text_bytes : 0);
    }

    void reserve(std::size_t n) {
        switch (mode) {
            case Mode::Float: floats.reserve(n); break;
            case Mode::Bool: bools.reserve(n); break;
            case Mode::Date:
            case Mode::Timestamp: ints.reserve(n); break;
            case Mode::Text: ends.reserve(n); break;
            case Mode::Nulls:
            case Mode::Reread: break;
        }
    }

    void null() {
        ++nulls;
        switch (mode) {
            case Mode::Nulls:
            case Mode::Reread: ++rows; return;
            case Mode::Float: floats.push_back(0); break;
            case Mode::Bool: bools.push_back(0); break;
            case Mode::Date:
            case Mode::Timestamp: ints.push_back(0); break;
            case Mode::Text: ends.push_back(static_cast<std::uint32_t>(bytes.size())); break;
        }
        if (valid.empty()) {
            valid.reserve(std::max(ends.capacity(), std::max(floats.capacity(), ints.capacity())));
            valid.assign(static_cast<std::size_t>(rows), 1);
        }
        valid.push_back(0);
        ++rows;
    }

    void value_added() {
        if (!valid.empty()) valid.push_back(1);
        ++rows;
    }

    void fail() {
        if (first_failure < 0) first_failure = rows;
        null();
    }

    void text(std::string_view cell, const NullNumbers& numbers) {
        if (is_missing_number(cell, numbers)) return null();
        if (bytes.size() + cell.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            too_long = true;
        if (!too_long) bytes.append(cell);
        ends.push_back(static_cast<std::uint32_t>(bytes.size()));
        value_added();
    }

    // Adds a plain decimal; false for another text.
    [[gnu::always_inline]] bool decimal(std::string_view s, const NullNumbers& numbers) {
        double v;
        switch (plain_decimal(s, v)) {
            case Plain::Value: number(v, numbers); return true;
            case Plain::General:
                if (parse_float_text(s, v)) number(v, numbers);
                else fail();
                return true;
            case Plain::No: return false;
        }
        return false;
    }

    [[gnu::always_inline]] void number(double v, const NullNumbers& numbers) {
        if (numbers.matches(v)) return null();
        floats.push_back(v);
        value_added();
    }

    // Holds the cells read so far as the classes seen now say.
    void change(const ColumnPlan& plan) {
        const Mode next = plan.kind == ColumnKind::Float  ? Mode::Float
                          : plan.kind == ColumnKind::Bool ? Mode::Bool
                          : plan.kind == ColumnKind::Date ? Mode::Date
                          : plan.kind == ColumnKind::Timestamp ? Mode::Timestamp
                                                               : Mode::Text;
        const auto n = static_cast<std::size_t>(rows);
        if (mode == Mode::Nulls) {
            switch (next) {
                case Mode::Float: floats.assign(n, 0); break;
                case Mode::Bool: bools.assign(n, 0); break;
                case Mode::Date:
                case Mode::Timestamp: ints.assign(n, 0); break;
                case Mode::Text: ends.assign(n, 0); break;
                default: break;
            }
            if (n) valid.assign(n, 0);
        } else if (next == Mode::Text) {
            *this = restarted(Mode::Reread);
            return;
        } else if (mode == Mode::Date && next == Mode::Timestamp) {
            rescale(86400 * unit_scale(plan.unit));
        } else if (mode == Mode::Timestamp && plan.unit != unit) {
            rescale(unit_scale(plan.unit) / unit_scale(unit));
        }
        mode = next;
        unit = plan.unit;
    }

    // Values times `factor`; a product out of range is a row that does not decode, as it would
    // have been read under the finer unit.
    void rescale(std::int64_t factor) {
        for (std::size_t i = 0; i < ints.size(); ++i) {
            std::int64_t v;
            if (__builtin_mul_overflow(ints[i], factor, &v)) {
                if (first_failure < 0 || static_cast<std::int64_t>(i) < first_failure)
                    first_failure = static_cast<std::int64_t>(i);
                v = 0;
            }
            ints[i] = v;
        }
    }

    void cell(std::string_view s, const NullNumbers& numbers) {
        switch (mode) {
            case Mode::Reread: ++rows; return;
            case Mode::Text: return text(s, numbers);
            case Mode::Float:
                // A plain decimal is a number cell: no need to classify it.
                if (decimal(s, numbers)) return;
                break;
            default: break;
        }
        const std::uint16_t k = classify(s);
        if ((seen | k) != seen) {
            seen |= k;
            change(plan_of(seen));
        }
        switch (mode) {
            case Mode::Nulls:
            case Mode::Reread: ++rows; return;
            case Mode::Text: return text(s, numbers);
            case Mode::Float: {
                double v;
                if (!parse_float_text(s, v)) return fail();
                return number(v, numbers);
            }
            case Mode::Bool: bools.push_back(s[0] == 't' || s[0] == 'T'); return value_added();
            case Mode::Date: {
                std::int64_t days;
                if (!parse_date(s, days)) return fail();
                ints.push_back(days);
                return value_added();
            }
            case Mode::Timestamp: {
                std::int64_t t;
                if (!parse_timestamp(s, unit, t)) return fail();
                ints.push_back(t);
                return value_added();
            }
        }
    }
};

void check_fields(const Record& r, std::size_t expected) {
    if (r.size() != expected)
        throw csv_error("line " + std::to_string(r.line) + ": expected " + std::to_string(expected) +
                        " fields, found " + std::to_string(r.size()));
}

// Offset of the first line start at or after `at` (after a line feed, before a byte that is not a
// line end), looked for within 64 KiB; nullopt when there is none there.
std::optional<std::uint64_t> line_start_near(InputFile& file, std::uint64_t at) {
    // Most files have one within a few KiB: the whole 64 KiB is read only when they do not.
    std::vector<char> block;
    for (const std::size_t size : {std::size_t{1} << 12, std::size_t{1} << 16}) {
        block.resize(size);
        const std::size_t got = file.read_some_at(at - 1, block.data(), size);
        for (std::size_t k = 1; k < got; ++k)
            if (block[k - 1] == '\n' && block[k] != '\n' && block[k] != '\r') return at - 1 + k;
        if (got < size) break;
    }
    return std::nullopt;
}

// The records of one stretch of the file, decoded.
struct Stretch {
    std::vector<ColumnPart> columns;
    RecordReader::Checkpoint from;  // where its first record starts
    std::uint64_t rows = 0;
    bool stopped = false;           // at a record starting at or after the limit, not counted
    std::uint64_t next_start = 0;   // that record's offset and line
    std::uint64_t next_line = 0;
    std::exception_ptr error;
};

struct ReadSetup {
    InputFile& file;
    char delimiter;
    const MissingValuePattern& is_null;
    const NullNumbers& numbers;
    std::size_t columns;
    std::size_t max_record;
    std::uint64_t stretch_bytes;  // the distance between stretch starts
    bool plain_nulls;  // the null pattern may match a plain decimal
    // Where each column's parts take their memory; none under the address sanitizer, which would
    // not see past a part's end inside a shared block.
    std::vector<PartArena>* arenas;
};

// Reads the records from `from` up to the first one that starts at or after `limit`.
void read_stretch(const ReadSetup& setup, const RecordReader::Checkpoint& from, std::uint64_t limit,
                  bool guessed_start, Stretch& out) {
    RecordReader reader(setup.file, setup.delimiter);
    reader.resume(from);
    const std::size_t longest = guessed_start ? std::min<std::size_t>(kMaxScanBytes, setup.max_record)
                                              : setup.max_record;
    reader.limit_record_bytes(longest);
    reader.expect_end(limit);
    out.columns.assign(setup.columns, ColumnPart{});
    out.from = from;
    out.rows = 0;
    out.stopped = false;
    const std::uint64_t span = std::min(limit, setup.file.size()) - std::min(from.offset, setup.file.size());
    Record row;
    for (;;) {
        const bool more = reader.next(row);
        if (!more || row.start >= limit) {
            if (more) {
                out.stopped = true;
                out.next_start = row.start;
                out.next_line = row.line;
            }
            return;
        }
        ++out.rows;
        check_fields(row, setup.columns);
        if (!row.ascii && !valid_utf8(row.text())) throw csv_error("line " + std::to_string(row.line) + ": invalid UTF-8");
        for (std::size_t c = 0; c < setup.columns; ++c) {
            const std::string_view cell = row.field(c);
            ColumnPart& part = out.columns[c];
            // Most cells of a number column are plain decimals, which need no null test then.
            if (part.mode == Mode::Float && !setup.plain_nulls && part.decimal(cell, setup.numbers)) continue;
            if (setup.is_null.matches(cell)) part.null();
            else part.cell(cell, setup.numbers);
        }
        // Room for the rows the stretch is likely to hold, from the size of the first ones.
        if (out.rows == 256) {
            const std::uint64_t used = std::max<std::uint64_t>(1, row.start - from.offset);
            const double scale = static_cast<double>(span) / static_cast<double>(used) * 1.1;
            const auto expected = static_cast<std::size_t>(std::min<double>(scale * 256 + 256, 1u << 24));
            if (setup.arenas) {
                const double stretches_in_file = static_cast<double>(setup.file.size()) /
                                                 static_cast<double>(std::max<std::uint64_t>(span, 1));
                for (std::size_t c = 0; c < setup.columns; ++c) {
                    ColumnPart& part = out.columns[c];
                    const std::size_t text = part.mode != Mode::Text ? 0
                                             : static_cast<std::size_t>(std::min<double>(
                                                   static_cast<double>(part.bytes.size()) * scale + 64.0,
                                                   static_cast<double>(span) + 64.0));
                    std::size_t per_row = part.valid.empty() ? 0 : 1;
                    switch (part.mode) {
                        case Mode::Float:
                        case Mode::Date:
                        case Mode::Timestamp: per_row += 8; break;
                        case Mode::Bool: per_row += 1; break;
                        case Mode::Text: per_row += 4; break;
                        case Mode::Nulls:
                        case Mode::Reread: break;
                    }
                    PartArena& arena = (*setup.arenas)[c];
                    arena.expect(static_cast<std::size_t>(static_cast<double>(per_row * expected + text) *
                                                          stretches_in_file));
                    part.adopt(&arena, expected, text);
                }
            } else {
                for (auto& c : out.columns) c.reserve(expected);
            }
        }
    }
}

// A reader placed at a stretch's `row`th record.
void seek_row(RecordReader& reader, const Stretch& s, std::uint64_t row, Record& record) {
    reader.resume(s.from);
    for (std::uint64_t k = 0; k <= row; ++k)
        if (!reader.next(record)) throw csv_error("the file changed while it was read");
}

// The named columns of a stretch read again as text.
void reread_as_text(const ReadSetup& setup, Stretch& s, const std::vector<std::size_t>& which) {
    for (std::size_t c : which) {
        ColumnPart& part = s.columns[c];
        part = part.restarted(Mode::Text);
        part.rows = part.nulls = 0;
        part.ends.reserve(static_cast<std::size_t>(s.rows));
    }
    RecordReader reader(setup.file, setup.delimiter, 1 << 16);
    reader.resume(s.from);
    Record record;
    for (std::uint64_t k = 0; k < s.rows; ++k) {
        if (!reader.next(record)) throw csv_error("the file changed while it was read");
        check_fields(record, setup.columns);
        for (std::size_t c : which) {
            const std::string_view cell = record.field(c);
            if (setup.is_null.matches(cell)) s.columns[c].null();
            else s.columns[c].text(cell, setup.numbers);
        }
    }
}

// Brings a stretch's columns to the file's types; returns the first cell in it that does not decode
// under them as (row, column), or nullopt.
std::optional<std::pair<std::int64_t, std::size_t>> settle(const ReadSetup& setup, Stretch& s,
                                                            const std::vector<ColumnPlan>& plans) {
    std::vector<std::size_t> reread;
    for (std::size_t c = 0; c < plans.size(); ++c) {
        ColumnPart& part = s.columns[c];
        if (part.mode == Mode::Nulls) continue;
        if (plans[c].kind == ColumnKind::Text) {
            if (part.mode != Mode::Text) reread.push_back(c);
        } else if (plans[c].kind == ColumnKind::Timestamp &&
                   (part.mode == Mode::Date || part.unit != plans[c].unit)) {
            part.change(plans[c]);
        }
    }
    if (!reread.empty()) reread_as_text(setup, s, reread);
    std::optional<std::pair<std::int64_t, std::size_t>> first;
    for (std::size_t c = 0; c < plans.size(); ++c) {
        const std::int64_t row = s.columns[c].first_failure;
        if (plans[c].kind != ColumnKind::Text && row >= 0 && (!first || row < first->first)) first.emplace(row, c);
    }
    return first;
}

columnar::ArrayPtr empty_column(const ColumnPlan& plan) {
    switch (plan.kind) {
        case ColumnKind::Float: return columnar::PrimitiveBuilder<double>(columnar::float64()).finish();
        case ColumnKind::Bool: return columnar::BooleanBuilder().finish();
        case ColumnKind::Date: return columnar::PrimitiveBuilder<std::int32_t>(columnar::date32()).finish();
        case ColumnKind::Timestamp:
            return columnar::PrimitiveBuilder<std::int64_t>(columnar::timestamp(plan.unit)).finish();
        case ColumnKind::Text: return columnar::StringBuilder().finish();
    }
    return nullptr;
}

// A buffer of `bytes` bytes left uninitialised: every byte is written once, by the parts in parallel.
// A large one takes the smallest of `spare` that holds it, the blocks of a column joined before,
// whose pages are already there (what it leaves of them is given back), else new memory in huge
// pages, so that filling it costs few page faults.
columnar::Buffer new_buffer(std::size_t bytes, std::uint8_t*& data,
                            std::vector<MemoryBlock>* spare = nullptr) {
    if (spare && bytes >= columnar::kHugePageBytes) {
        auto best = spare->end();
        for (auto b = spare->begin(); b != spare->end(); ++b)
            if (b->size >= bytes && (best == spare->end() || b->size < best->size)) best = b;
        if (best != spare->end()) {
            const MemoryBlock block = std::move(*best);
            spare->erase(best);
            data = block.memory.get();
            const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            const std::size_t kept = (bytes + page - 1) / page * page;
            if (block.size > kept) ::madvise(data + kept, block.size - kept, MADV_DONTNEED);
            return columnar::Buffer(data, static_cast<std::int64_t>(bytes), block.memory);
        }
    }
    std::shared_ptr<std::uint8_t[]> holder = columnar::allocate_column_memory(bytes);
    data = holder.get();
    return columnar::Buffer(data, static_cast<std::int64_t>(bytes), std::move(holder));
}

// Packs one flag per row into a bitmap; `flag(part, i)` is the flag of row i of a part, and part k's
// rows start at row first_row[k]. Blocks of whole bytes go to the pool, each written by one task
// whichever parts it spans.
template <class Flag>
columnar::Buffer pack_bits(const std::vector<Stretch>& stretches, std::size_t c, std::int64_t rows,
                           const std::vector<std::int64_t>& first_row, Flag flag) {
    constexpr std::int64_t kBlockRows = std::int64_t{1} << 16;  // a multiple of 8
    std::uint8_t* bits;
    columnar::Buffer b = new_buffer(static_cast<std::size_t>((rows + 7) / 8), bits);
    tbb::parallel_for(std::int64_t{0}, (rows + kBlockRows - 1) / kBlockRows, [&](std::int64_t block) {
        const std::int64_t begin = block * kBlockRows, end = std::min(rows, begin + kBlockRows);
        std::memset(bits + begin / 8, 0, static_cast<std::size_t>((end - begin + 7) / 8));
        // The last part starting at or before the block; parts without rows are passed over.
        auto k = static_cast<std::size_t>(std::upper_bound(first_row.begin(), first_row.end(), begin) -
                                          first_row.begin() - 1);
        for (std::int64_t at = begin; at < end; ++k) {
            const ColumnPart& part = stretches[k].columns[c];
            const std::int64_t stop = std::min(end, first_row[k] + part.rows);
            for (; at < stop; ++at)
                if (flag(part, at - first_row[k])) columnar::set_bit(bits, at);
        }
    });
    return b;
}

// One column of the table from its parts in the stretches, which are freed as they are copied.
columnar::ArrayPtr join_column(std::vector<Stretch>& stretches, std::size_t c, const ColumnPlan& plan,
                               std::vector<MemoryBlock>& spare) {
    std::int64_t rows = 0, nulls = 0, text_bytes = 0;
    bool too_long = false;
    std::vector<std::int64_t> first_row, first_byte;
    for (const auto& s : stretches) {
        const ColumnPart& part = s.columns[c];
        first_row.push_back(rows);
        first_byte.push_back(text_bytes);
        rows += part.rows;
        nulls += part.nulls;
        text_bytes += static_cast<std::int64_t>(part.bytes.size());
        too_long = too_long || part.too_long;
    }
    if (rows == 0) return empty_column(plan);
    if (plan.kind == ColumnKind::Text && (too_long || text_bytes > std::numeric_limits<std::int32_t>::max()))
        throw ArrowError(ArrowError::Kind::Overflow, "offset overflow in " + columnar::utf8().to_string());
    columnar::Buffer validity;
    if (nulls)
        validity = pack_bits(stretches, c, rows, first_row, [](const ColumnPart& p, std::int64_t i) {
            return p.mode != Mode::Nulls && (p.valid.empty() || p.valid[static_cast<std::size_t>(i)]);
        });
    std::vector<columnar::Buffer> buffers{validity};
    columnar::DataType type = columnar::float64();
    const std::size_t parts = stretches.size();
    auto each_part = [&](auto&& copy) {
        tbb::parallel_for(std::size_t{0}, parts, [&](std::size_t k) {
            ColumnPart& part = stretches[k].columns[c];
            copy(part, first_row[k], first_byte[k]);
            part = ColumnPart{};
        });
    };
    auto fixed = [&](auto zero, auto&& values_of) {
        using T = decltype(zero);
        std::uint8_t* data;
        buffers.push_back(new_buffer(static_cast<std::size_t>(rows) * sizeof(T), data, &spare));
        T* out = reinterpret_cast<T*>(data);
        each_part([&](ColumnPart& part, std::int64_t row, std::int64_t) {
            if (part.mode == Mode::Nulls) std::fill_n(out + row, part.rows, T{});
            else values_of(part, out + row);
        });
    };
    switch (plan.kind) {
        case ColumnKind::Float:
            fixed(double{}, [](const ColumnPart& p, double* out) { std::copy(p.floats.begin(), p.floats.end(), out); });
            break;
        case ColumnKind::Date:
            type = columnar::date32();
            fixed(std::int32_t{}, [](const ColumnPart& p, std::int32_t* out) {
                std::transform(p.ints.begin(), p.ints.end(), out, [](std::int64_t d) { return static_cast<std::int32_t>(d); });
            });
            break;
        case ColumnKind::Timestamp:
            type = columnar::timestamp(plan.unit);
            fixed(std::int64_t{}, [](const ColumnPart& p, std::int64_t* out) { std::copy(p.ints.begin(), p.ints.end(), out); });
            break;
        case ColumnKind::Bool:
            type = columnar::boolean();
            buffers.push_back(pack_bits(stretches, c, rows, first_row, [](const ColumnPart& p, std::int64_t i) {
                return p.mode != Mode::Nulls && p.bools[static_cast<std::size_t>(i)];
            }));
            each_part([](ColumnPart&, std::int64_t, std::int64_t) {});
            break;
        case ColumnKind::Text: {
            type = columnar::utf8();
            std::uint8_t *offsets_data, *bytes_data;
            buffers.push_back(new_buffer(static_cast<std::size_t>(rows + 1) * 4, offsets_data, &spare));
            buffers.push_back(new_buffer(static_cast<std::size_t>(text_bytes), bytes_data, &spare));
            auto* offsets = reinterpret_cast<std::int32_t*>(offsets_data);
            offsets[0] = 0;
            each_part([&](ColumnPart& part, std::int64_t row, std::int64_t byte) {
                std::int32_t* out = offsets + row + 1;
                if (part.mode == Mode::Nulls) {
                    std::fill_n(out, part.rows, static_cast<std::int32_t>(byte));
                    return;
                }
                for (std::uint32_t e : part.ends) *out++ = static_cast<std::int32_t>(byte + e);
                std::memcpy(bytes_data + byte, part.bytes.data(), part.bytes.size());
            });
            break;
        }
    }
    return columnar::make_array(std::move(type), rows, std::move(buffers));
}

}  // namespace

namespace {

// The reading's settings, checked before the file is opened.
MissingValuePattern checked_csv_settings(const MissingValues& nodata, char delimiter) {
    // These end records or open quoted fields: with one of them as the separator, rows would read as
    // names and cells.
    if (delimiter == '\n' || delimiter == '\r' || delimiter == '"')
        throw FileFormatError(csv_error("delimiter must not be a line break or a quote"));
    return missing_value_pattern(nodata);
}

columnar::RecordBatch read_csv_opened(InputFile& file, const MissingValuePattern& is_null, const MissingValues& nodata,
                                      char delimiter, std::uint64_t memory) {
    // One record is held whole while it is read; with the table it becomes it needs about twice its bytes.
    const std::uint64_t max_record = std::min<std::uint64_t>(memory / 2, std::numeric_limits<std::size_t>::max());
    const NullNumbers numbers([&] {
        std::vector<double> out;
        for (const auto& e : nodata.entries)
            if (const double* d = std::get_if<double>(&e)) out.push_back(*d);
        return out;
    }());
    std::vector<std::string> names;
    std::vector<PartArena> arenas;  // outlive the parts in them
    std::vector<Stretch> stretches;
    try {
        RecordReader reader(file, delimiter);
        reader.limit_record_bytes(static_cast<std::size_t>(max_record));
        Record header;
        const bool has_header = reader.next(header);
        if (has_header) {
            if (!valid_utf8(header.text())) throw csv_error("line " + std::to_string(header.line) + ": invalid UTF-8");
            for (std::size_t i = 0; i < header.size(); ++i) {
                // Such a name would reach every exported table cut at the NUL, as another name.
                if (header.field(i).find('\0') != std::string_view::npos)
                    throw csv_error("line " + std::to_string(header.line) + ": column name " + std::to_string(i + 1) +
                                    " holds a NUL character");
                names.emplace_back(header.field(i));
            }
        }
        const std::uint64_t size = file.size();
        const ReadSetup setup{file,
                              delimiter,
                              is_null,
                              numbers,
                              names.size(),
                              static_cast<std::size_t>(max_record),
                              std::clamp(size / kStretches, kMinScanBytes, kMaxScanBytes),
                              nulls_include_plain_decimals(nodata),
                              columnar::kLargeBlocksMapped ? &arenas : nullptr};
        if (columnar::kLargeBlocksMapped) arenas = std::vector<PartArena>(names.size());
        const RecordReader::Checkpoint data_start = reader.checkpoint();
        // Stretches start at line starts a fixed distance apart, so they depend on the file alone.
        // One may start inside a quoted field: the read before it then does not stop exactly there,
        // and that stretch is read again from where the previous one really ended.
        std::vector<std::uint64_t> starts{data_start.offset};
        for (std::uint64_t at = data_start.offset + setup.stretch_bytes; has_header && at < size;
             at += setup.stretch_bytes)
            if (auto p = line_start_near(file, at); p && *p > starts.back() && *p < size) starts.push_back(*p);
        stretches.resize(has_header ? starts.size() : 0);
        auto limit_of = [&](std::size_t k) {
            return k + 1 < starts.size() ? starts[k + 1] : std::numeric_limits<std::uint64_t>::max();
        };
        tbb::parallel_for(std::size_t{0}, stretches.size(), [&](std::size_t k) {
            try {
                const RecordReader::Checkpoint from = k == 0 ? data_start : RecordReader::Checkpoint{starts[k], 1, false};
                read_stretch(setup, from, limit_of(k), k > 0, stretches[k]);
            } catch (...) {
                stretches[k].error = std::current_exception();
            }
        });
        // In file order: a stretch whose start is confirmed keeps its records, with its lines moved
        // to where it starts; any other is read again from the true record start, which also raises
        // the first error of the file with its line.
        RecordReader::Checkpoint at = data_start;
        std::size_t used = 0;
        for (std::size_t k = 0; k < stretches.size(); ++k) {
            Stretch& s = stretches[k];
            std::uint64_t line_shift = 0;
            if (k == 0 || (at.offset == starts[k] && !s.error)) {
                if (s.error) std::rethrow_exception(s.error);
                if (k > 0) line_shift = at.line - 1;
            } else {
                s.error = nullptr;
                read_stretch(setup, at, limit_of(k), false, s);
            }
            s.from.line += line_shift;
            used = k + 1;
            if (!s.stopped) break;
            at = {s.next_start, s.next_line + line_shift, false};
        }
        stretches.resize(used);

        std::vector<std::uint16_t> seen(names.size(), 0);
        for (const auto& s : stretches)
            for (std::size_t c = 0; c < names.size(); ++c) seen[c] |= s.columns[c].seen;
        std::vector<ColumnPlan> plans;
        for (std::uint16_t v : seen) plans.push_back(plan_of(v));

        // Cells read under a type the whole file changed; then the first cell in file order that
        // does not decode under its column's type decides the error.
        std::vector<std::optional<std::pair<std::int64_t, std::size_t>>> failures(stretches.size());
        std::vector<std::exception_ptr> errors(stretches.size());
        tbb::parallel_for(std::size_t{0}, stretches.size(), [&](std::size_t k) {
            try {
                failures[k] = settle(setup, stretches[k], plans);
            } catch (...) {
                errors[k] = std::current_exception();
            }
        });
        for (std::size_t k = 0; k < stretches.size(); ++k) {
            if (errors[k]) std::rethrow_exception(errors[k]);
            if (!failures[k]) continue;
            const auto [row, c] = *failures[k];
            RecordReader again(file, delimiter, 1 << 16);
            Record record;
            seek_row(again, stretches[k], static_cast<std::uint64_t>(row), record);
            const char* what = plans[c].kind == ColumnKind::Float  ? "a float"
                               : plans[c].kind == ColumnKind::Date ? "a date"
                                                                   : "a timestamp";
            throw csv_error("line " + std::to_string(record.line) + ": cannot parse `" + std::string(record.field(c)) +
                            "` as " + what);
        }

        std::vector<std::pair<std::string, columnar::ArrayPtr>> columns;
        // One column at a time: each column's parts are freed as soon as it is joined, so the peak
        // is the table and one column, not two tables.
        // A column's blocks, free once it is joined, hold the next one's buffers where they fit.
        std::vector<MemoryBlock> spare;
        for (std::size_t c = 0; c < names.size(); ++c) {
            columns.emplace_back(names[c], join_column(stretches, c, plans[c], spare));
            if (c < arenas.size()) spare = arenas[c].release();
        }
        columnar::RecordBatch table = columnar::RecordBatch::from_columns(columns);
        return split_header_units(std::move(table));
    } catch (const ArrowError& e) {
        throw FileFormatError(e);
    }
}

}  // namespace

columnar::RecordBatch read_csv_file(const std::string& path, const MissingValues& nodata, char delimiter,
                                    std::uint64_t memory) {
    const MissingValuePattern is_null = checked_csv_settings(nodata, delimiter);
    InputFile file(path);
    return read_unchanged(file, [&] { return read_csv_opened(file, is_null, nodata, delimiter, memory); });
}

columnar::RecordBatch read_csv_input(InputFile& file, const MissingValues& nodata, char delimiter,
                                     std::uint64_t memory) {
    const MissingValuePattern is_null = checked_csv_settings(nodata, delimiter);
    return read_unchanged(file, [&] { return read_csv_opened(file, is_null, nodata, delimiter, memory); });
}

namespace {

// Eight decimal digits of x < 10^8, first digit in the lowest byte: halves, quarters and single
// digits split in parallel lanes of one word.
[[gnu::always_inline]] inline std::uint64_t eight_digit_text(std::uint64_t x) {
    const std::uint64_t halves = (x / 10000) | ((x % 10000) << 32);
    const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007F;
    const std::uint64_t quarters = hundreds | ((halves - 100 * hundreds) << 16);
    const std::uint64_t tens = ((quarters * 103) >> 10) & 0x000F000F000F000F;
    return (tens | ((quarters - 10 * tens) << 8)) + 0x3030303030303030;
}

constexpr std::uint64_t kPow10Integers[] = {1,
                                            10,
                                            100,
                                            1000,
                                            10000,
                                            100000,
                                            1000000,
                                            10000000,
                                            100000000,
                                            1000000000,
                                            10000000000,
                                            100000000000,
                                            1000000000000,
                                            10000000000000,
                                            100000000000000,
                                            1000000000000000,
                                            10000000000000000,
                                            100000000000000000,
                                            1000000000000000000,
                                            10000000000000000000u};

// Sixteen characters, the first one in the lowest byte.
using Text16 = unsigned __int128;
static_assert(std::endian::native == std::endian::little, "digit text is stored lowest byte first");

[[gnu::always_inline]] inline void put16(char* out, Text16 t) { std::memcpy(out, &t, 16); }

#if defined(__SSE2__)
// The digit text of hi and lo (each below 10^8) side by side, as eight_digit_text(hi) and
// eight_digit_text(lo) in one word pair: both halves split in the lanes of one vector, in about half
// the operations of two words.
[[gnu::always_inline]] inline Text16 sixteen_digit_text(std::uint32_t hi, std::uint32_t lo) {
    const __m128i v = _mm_set_epi64x(lo, hi);
    // abcd = v / 10^4, efgh = v % 10^4 in the low half of each 64-bit lane.
    const __m128i abcd = _mm_srli_epi64(_mm_mul_epu32(v, _mm_set1_epi32(static_cast<int>(0xd1b71759))), 45);
    const __m128i efgh = _mm_sub_epi32(v, _mm_mul_epu32(abcd, _mm_set1_epi32(10000)));
    // 16-bit lanes abcd(hi), efgh(hi), abcd(lo), efgh(lo), times 4.
    const __m128i quads = _mm_slli_epi16(
        _mm_shuffle_epi32(_mm_or_si128(abcd, _mm_slli_epi32(efgh, 16)), _MM_SHUFFLE(3, 1, 2, 0)), 2);
    const __m128i pairs = _mm_unpacklo_epi16(quads, quads);
    // Each quarter in four lanes, which the products below divide by 1000, 100, 10 and 1.
    const __m128i high = _mm_unpacklo_epi32(pairs, pairs), low = _mm_unpackhi_epi32(pairs, pairs);
    const __m128i divide = _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768);
    const __m128i shift = _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768);
    const __m128i ten = _mm_set1_epi16(10);
    const auto digits = [&](__m128i q) {
        const __m128i leads = _mm_mulhi_epu16(_mm_mulhi_epu16(q, divide), shift);  // a, ab, abc, abcd
        return _mm_sub_epi16(leads, _mm_slli_epi64(_mm_mullo_epi16(leads, ten), 16));
    };
    const __m128i text = _mm_add_epi8(_mm_packus_epi16(digits(high), digits(low)), _mm_set1_epi8('0'));
    const auto first = static_cast<std::uint64_t>(_mm_cvtsi128_si64(text));
    const auto second = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(text, text)));
    return first | static_cast<Text16>(second) << 64;
}
#else
[[gnu::always_inline]] inline Text16 sixteen_digit_text(std::uint32_t hi, std::uint32_t lo) {
    return eight_digit_text(hi) | static_cast<Text16>(eight_digit_text(lo)) << 64;
}
#endif

// The decimal digits of u, at most 20, from the same digit text as the floats; writes up to 32 bytes.
char* put_unsigned(char* out, std::uint64_t u) {
    const int t = (std::bit_width(u | 1) * 1233) >> 12;
    const int n = t + 1 - ((u | 1) < kPow10Integers[t]);  // 0 has one digit
    const std::uint64_t rest = u % 10000000000000000;
    const Text16 tail = sixteen_digit_text(static_cast<std::uint32_t>(rest / 100000000),
                                           static_cast<std::uint32_t>(rest % 100000000));
    if (n > 16) {
        // The digits above the last sixteen, right-aligned in four places.
        const auto upper = static_cast<std::uint32_t>(u / 10000000000000000);  // below 1845
        const std::uint32_t hundreds = upper / 100, ones = upper % 100;
        const char head[4] = {static_cast<char>('0' + hundreds / 10), static_cast<char>('0' + hundreds % 10),
                              static_cast<char>('0' + ones / 10), static_cast<char>('0' + ones % 10)};
        out = std::copy_n(head + (20 - n), n - 16, out);
        put16(out, tail);
        return out + 16;
    }
    put16(out, tail >> (8 * (16 - n)));
    return out + n;
}

char* put_signed(char* out, std::int64_t v) {
    *out = '-';
    return put_unsigned(out + (v < 0), v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
}

// put_float's text of a positive a with 1e-5 <= a < 1e15 when a reads back from 15 significant digits
// or fewer, else nullptr. Measured data (coordinates, assays to a few places) mostly does, and this
// costs a third of the general digits: r = a * 10^k rounded, with k chosen so that r has 15 digits,
// is checked by r / 10^k == a, a correctly rounded quotient of exact doubles, so the decimal
// r * 10^-k reads back to a. Two decimals of at most 15 digits never read as the same double, so
// it is also the shortest one, its trailing zeros aside, which the text leaves out.
char* put_short_float(char* out, double a) {
    const auto biased = static_cast<int>(std::bit_cast<std::uint64_t>(a) >> 52);
    // The power of ten of the first digit: that of 2^e2 or one more.
    int e10 = ((biased - 1023) * 1262611) >> 22;
    if (e10 < -6 || e10 > 14) return nullptr;
    e10 += a >= kPow10From5[e10 + 6];
    if (e10 < -5 || e10 > 14) return nullptr;
    const double scale = kPow10[14 - e10];
    constexpr double kRound = 4503599627370496.0;  // 2^52: adding and taking it off rounds to an integer
    const double rounded = (a * scale + kRound) - kRound;
    if (!(rounded >= 1e14 && rounded < 1e15) || rounded / scale != a) return nullptr;
    const auto r = static_cast<std::uint64_t>(rounded);
    // The fifteen digits, first digit lowest, without the pad digit of the upper seven.
    const Text16 text =
        sixteen_digit_text(static_cast<std::uint32_t>(r / 100000000), static_cast<std::uint32_t>(r % 100000000)) >> 8;
    // Trailing zero digits, the empty top byte counted with them; the first digit is not zero.
    const Text16 values = text ^ (~Text16{0} / 255 * '0' >> 8);
    const auto high = static_cast<std::uint64_t>(values >> 64), low = static_cast<std::uint64_t>(values);
    const int zeros = (high ? std::countl_zero(high) : 64 + std::countl_zero(low)) / 8;
    const int n = 16 - zeros;  // significant digits
    if (e10 < 0) {
        std::memcpy(out, "0.00000", 8);
        out += 1 - e10;
        put16(out, text);
        return out + n;
    }
    put16(out, text);
    if (n <= e10 + 1) {
        // A whole number: its zero digits are in the text already.
        std::memcpy(out + e10 + 1, ".0", 2);
        return out + e10 + 3;
    }
    out[e10 + 1] = '.';
    put16(out + e10 + 2, text >> (8 * (e10 + 1)));
    return out + n + 1;
}

// Whether a column's floats are tried on put_short_float: they stop being tried for a while after a
// run of misses, as on a column of full-precision values. Only the speed depends on it.
struct ShortGuess {
    std::uint32_t misses = 0, skip = 0;
};

// Shortest round-trip digits: plain with ".0" on whole numbers for 1e-5 <= |v| < 1e16, otherwise an
// exponent without "+". Writes at most 64 bytes at `out` (some past the text); returns the end.
// The digits stay in registers and are shifted into place: reading back bytes just stored in
// pieces would stall on every number.
char* put_float(char* out, double v, ShortGuess* guess = nullptr) {
    if (std::isnan(v)) return std::copy_n("NaN", 3, out);
    if (std::isinf(v)) return v < 0 ? std::copy_n("-inf", 4, out) : std::copy_n("inf", 3, out);
    if (v == 0.0) return std::signbit(v) ? std::copy_n("-0.0", 4, out) : std::copy_n("0.0", 3, out);
    *out = '-';
    out += std::signbit(v);
    const double a = std::fabs(v);
    if (guess) {
        if (guess->skip) {
            --guess->skip;
        } else if (char* end = put_short_float(out, a)) {
            guess->misses = 0;
            return end;
        } else if (++guess->misses == 8) {
            guess->misses = 0;
            guess->skip = 256;
        }
    }
    const ShortestDecimal d = shortest_decimal(a);
    // The digits, at most 17: a 17th one ahead of the last sixteen in `lead`, when there is one, and
    // the others in `tail`.
    const int t = (std::bit_width(d.digits) * 1233) >> 12;
    const int all = t + 1 - (d.digits < kPow10Integers[t]);
    const auto upper = static_cast<std::uint32_t>(d.digits / 100000000);  // below 10^9
    const std::uint32_t top = upper / 100000000;
    const char lead = static_cast<char>('0' + top);
    const int led = all == 17;
    Text16 tail = sixteen_digit_text(upper - top * 100000000, static_cast<std::uint32_t>(d.digits % 100000000));
    // Trailing zeros are left out by counting the zero digits at the top end of the text.
    const Text16 values = tail ^ (~Text16{0} / 255 * '0');
    const auto high = static_cast<std::uint64_t>(values >> 64), low = static_cast<std::uint64_t>(values);
    const int zeros_high = std::countl_zero(high), zeros_low = 64 + std::countl_zero(low);
    const int zeros = (high ? zeros_high : zeros_low) / 8;
    const int n = all - zeros;
    tail >>= 8 * (16 - (all - led));
    const int first = d.exponent + all - 1;  // the power of ten of the first digit
    if (a >= 1e-5 && a < 1e16) {
        if (first < 0) {
            std::memcpy(out, "0.00000", 8);
            out += 1 - first;
            *out = lead;
            put16(out + led, tail);
            return out + n;
        }
        *out = lead;
        if (first + 1 >= n) {
            put16(out + led, tail);
            out += n;
            std::memset(out, '0', 16);
            out += first + 1 - n;
            std::memcpy(out, ".0", 2);
            return out + 2;
        }
        // The whole part, the point, then the fraction shifted out of the same digits.
        const int whole = first + 1 - led;
        put16(out + led, tail);
        out[led + whole] = '.';
        put16(out + led + whole + 1, tail >> (8 * whole));
        return out + n + 1;
    }
    out[0] = led ? lead : static_cast<char>(tail);
    out[1] = '.';
    put16(out + 2, led ? tail : tail >> 8);
    out += n > 1 ? n + 1 : 1;
    *out++ = 'e';
    return std::to_chars(out, out + 8, first).ptr;
}

// The text of a block of rows, written in place: each cell first reserves its largest size.
class TextSink {
public:
    explicit TextSink(std::string& text) : text_(text) {}
    [[gnu::always_inline]] char* reserve(std::size_t n) {
        if (text_.size() - used_ < n) [[unlikely]]
            grow(n);
        return text_.data() + used_;
    }
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - text_.data()); }
    void put(char c) {
        *reserve(1) = c;
        ++used_;
    }
    std::size_t used() const { return used_; }
    char* begin() { return text_.data(); }

private:
    [[gnu::noinline]] void grow(std::size_t n) { text_.resize(std::max(2 * text_.size(), used_ + n + (1 << 16))); }

    std::string& text_;
    std::size_t used_ = 0;
};

void put_field(TextSink& out, std::string_view text) {
    std::size_t k = 0;
    while (k < text.size() && text[k] != ',' && text[k] != '"' && text[k] != '\r' && text[k] != '\n') ++k;
    char* p = out.reserve(2 * text.size() + 2);
    if (k == text.size()) {
        out.commit(std::copy_n(text.data(), text.size(), p));
        return;
    }
    *p++ = '"';
    for (char c : text) {
        if (c == '"') *p++ = '"';
        *p++ = c;
    }
    *p++ = '"';
    out.commit(p);
}

// How a column's cells become text: the common layouts straight from their buffers, any other through
// the general value text.
enum class CellForm { Float64, Float32, Int64, Signed, Unsigned, Text, Null, Other };

CellForm cell_form(const columnar::DataType& t) {
    using columnar::TypeId;
    switch (t.id) {
        case TypeId::Float64: return CellForm::Float64;
        case TypeId::Float32: return CellForm::Float32;
        case TypeId::Int64: return CellForm::Int64;
        case TypeId::Int8:
        case TypeId::Int16:
        case TypeId::Int32: return CellForm::Signed;
        case TypeId::UInt8:
        case TypeId::UInt16:
        case TypeId::UInt32:
        case TypeId::UInt64: return CellForm::Unsigned;
        case TypeId::Utf8:
        case TypeId::LargeUtf8:
        case TypeId::Utf8View: return CellForm::Text;
        case TypeId::Null: return CellForm::Null;
        default: return CellForm::Other;
    }
}

std::int64_t signed_at(const columnar::Array& a, std::int64_t i) {
    using columnar::TypeId;
    switch (a.type.id) {
        case TypeId::Int8: return a.values<std::int8_t>()[i];
        case TypeId::Int16: return a.values<std::int16_t>()[i];
        default: return a.values<std::int32_t>()[i];
    }
}

std::uint64_t unsigned_at(const columnar::Array& a, std::int64_t i) {
    using columnar::TypeId;
    switch (a.type.id) {
        case TypeId::UInt8: return a.values<std::uint8_t>()[i];
        case TypeId::UInt16: return a.values<std::uint16_t>()[i];
        case TypeId::UInt32: return a.values<std::uint32_t>()[i];
        default: return a.values<std::uint64_t>()[i];
    }
}

// One column of a batch, its buffers looked up once rather than per cell.
struct CellSource {
    const columnar::Array* array = nullptr;
    CellForm form = CellForm::Other;
    const std::uint8_t* validity = nullptr;  // null when every cell is valid
    std::int64_t offset = 0;
    const void* values = nullptr;  // the fixed-width values, from the first row on
};

CellSource cell_source(const columnar::Array& a) {
    CellSource s;
    s.array = &a;
    s.form = cell_form(a.type);
    if (s.form != CellForm::Null && a.has_validity()) s.validity = a.buffers[0].data();
    s.offset = a.offset;
    if (s.form == CellForm::Float64) s.values = a.values<double>();
    if (s.form == CellForm::Int64) s.values = a.values<std::int64_t>();
    return s;
}

// Room for the text of any cell that is not text, and for what put_float writes past it.
constexpr std::size_t kNumberRoom = 64;

// Lays out rows [first, first + rows); an empty record is written as "" so that it does not read
// back as a skipped blank line. Each row reserves room for all its number cells at once; a text cell
// makes its own room, and the rest of the row's again.
void put_rows(TextSink& out, const std::vector<CellSource>& cells, std::int64_t first, std::int64_t rows) {
    const std::size_t room = cells.size() * (kNumberRoom + 1) + 3;
    std::vector<ShortGuess> guesses(cells.size());
    for (std::int64_t r = first; r < first + rows; ++r) {
        const std::size_t start = out.used();
        char* p = out.reserve(room);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const CellSource& s = cells[c];
            if (c) *p++ = ',';
            if (s.form == CellForm::Null || (s.validity && !columnar::get_bit(s.validity, s.offset + r))) continue;
            switch (s.form) {
                case CellForm::Float64: p = put_float(p, static_cast<const double*>(s.values)[r], &guesses[c]); break;
                case CellForm::Int64: p = put_signed(p, static_cast<const std::int64_t*>(s.values)[r]); break;
                case CellForm::Float32: {
                    const float f = s.array->values<float>()[r];
                    double d = f;
                    if (std::isfinite(f)) {
                        // The single-precision shortest digits, laid out as a double of those digits.
                        char buf[32];
                        auto t = std::to_chars(buf, buf + sizeof buf, f);
                        std::from_chars(buf, t.ptr, d);
                    }
                    p = put_float(p, d);
                    break;
                }
                case CellForm::Signed: p = put_signed(p, signed_at(*s.array, r)); break;
                case CellForm::Unsigned: p = put_unsigned(p, unsigned_at(*s.array, r)); break;
                case CellForm::Text:
                case CellForm::Other:
                    out.commit(p);
                    if (s.form == CellForm::Text) put_field(out, s.array->bytes_value(r));
                    else put_field(out, columnar::value_text(*s.array, r));
                    p = out.reserve(room);
                    break;
                case CellForm::Null: break;
            }
        }
        if (p == out.begin() + start) {
            *p++ = '"';
            *p++ = '"';
        }
        *p++ = '\n';
        out.commit(p);
    }
}

// Rows are laid out in blocks on the pool and written in order, so the bytes never depend on the
// number of threads or on where blocks end. At most two blocks per worker are in flight, sharing
// about this much text: what a write holds is bounded by the workers, not by the table.
constexpr std::size_t kInFlightBytes = 1 << 20;
// A block's share stays within these: smaller blocks cost more in hand-offs and writes than they
// save, larger ones gain no speed.
constexpr std::size_t kMinBlockBytes = 64 << 10, kMaxBlockBytes = 384 << 10;
// At most this many rows a block, as general cells (dictionary text, for one) may be much wider
// than their guess below.
constexpr std::int64_t kBlockRows = 4096;

// How a batch's rows are sized into blocks: its text cells by their length, the others at a typical
// width. Made once per batch.
struct RowSizing {
    std::size_t row = 0;  // the bytes of a row without its text cells
    std::vector<const CellSource*> texts;
    bool views = false;  // some text cells are views, whose lengths are read cell by cell
};

RowSizing row_sizing(const std::vector<CellSource>& cells) {
    RowSizing out;
    out.row = cells.size();  // the separators and the line break
    for (const CellSource& s : cells) {
        switch (s.form) {
            case CellForm::Float64: out.row += 18; break;
            case CellForm::Float32: out.row += 10; break;
            case CellForm::Int64: out.row += 12; break;
            case CellForm::Signed:
            case CellForm::Unsigned: out.row += 6; break;
            case CellForm::Text:
                out.texts.push_back(&s);
                out.views = out.views || s.array->type.id == columnar::TypeId::Utf8View;
                break;
            case CellForm::Other: out.row += 16; break;
            case CellForm::Null: break;
        }
    }
    return out;
}

// The rows from `first` on (before `end`) that make about `budget` bytes of text. At least one row.
std::int64_t block_rows(const RowSizing& sizing, std::int64_t first, std::int64_t end, std::size_t budget) {
    using columnar::TypeId;
    end = std::min(end, first + kBlockRows);
    const std::size_t row = sizing.row;
    const std::vector<const CellSource*>& texts = sizing.texts;
    if (sizing.views) {
        std::size_t bytes = 0;
        std::int64_t r = first;
        for (; r < end && bytes < budget; ++r) {
            bytes += row;
            for (const CellSource* s : texts)
                if (!s->validity || columnar::get_bit(s->validity, s->offset + r))
                    bytes += s->array->bytes_value(r).size();
        }
        return r - first;
    }
    // The text of rows [first, last), its offsets read rather than each cell.
    const auto bytes = [&](std::int64_t last) {
        std::size_t n = row * static_cast<std::size_t>(last - first);
        for (const CellSource* s : texts) {
            const columnar::Array& a = *s->array;
            if (a.type.id == TypeId::Utf8) {
                const std::int32_t* o = a.buffers[1].as<std::int32_t>() + a.offset;
                n += static_cast<std::size_t>(o[last] - o[first]);
            } else {
                const std::int64_t* o = a.buffers[1].as<std::int64_t>() + a.offset;
                n += static_cast<std::size_t>(o[last] - o[first]);
            }
        }
        return n;
    };
    // The first row end that reaches the budget, or `end`.
    std::int64_t lo = first + 1, hi = end;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (bytes(mid) >= budget) hi = mid;
        else lo = mid + 1;
    }
    return lo - first;
}

struct RowBlock {
    std::size_t batch = 0;
    std::int64_t first = 0, rows = 0;
    std::string text;  // its first `used` bytes
    std::size_t used = 0;
    std::exception_ptr error;
};

}  // namespace

void write_csv_file(const std::string& path, const columnar::RecordBatch& table) {
    write_csv_file(path, *table.schema(), std::span<const columnar::RecordBatch>(&table, 1));
}

void write_csv_file(const std::string& path, const columnar::Schema& schema,
                    std::span<const columnar::RecordBatch> batches) {
    using columnar::TypeId;
    // Raw bytes are no text: the file would not read back.
    for (const auto& f : schema.fields) {
        const columnar::DataType& t = f.type.id == TypeId::Dictionary ? *f.type.value_type : f.type;
        if (t.id == TypeId::Binary || t.id == TypeId::LargeBinary || t.id == TypeId::BinaryView ||
            t.id == TypeId::FixedSizeBinary)
            throw FileFormatError(
                csv_error("column `" + f.name + "` holds binary values, which a CSV file cannot store"));
        // The reader refuses such a name: the file would not read back.
        if (f.name.find('\0') != std::string::npos)
            throw FileFormatError(csv_error("column name " + quoted_text(f.name) + " holds a NUL character"));
    }
    OutputFile out(path);
    const std::size_t n = schema.fields.size();
    // Per batch: where its cells come from and how they become text.
    std::vector<std::vector<CellSource>> cells(batches.size(), std::vector<CellSource>(n));
    std::vector<RowSizing> sizings(batches.size());
    for (std::size_t b = 0; b < batches.size(); ++b) {
        for (std::size_t c = 0; c < n; ++c) cells[b][c] = cell_source(*batches[b].column(c));
        sizings[b] = row_sizing(cells[b]);
    }
    if (n) {
        std::string header;
        TextSink sink(header);
        const std::size_t start = sink.used();
        for (std::size_t c = 0; c < n; ++c) {
            if (c) sink.put(',');
            put_field(sink, schema.fields[c].name);
        }
        if (sink.used() == start) {
            sink.put('"');
            sink.put('"');
        }
        sink.put('\n');
        out.write(std::string_view(header.data(), sink.used()));
    }
    // The next block's batch and first row.
    std::size_t batch = 0;
    std::int64_t next = 0;
    // Filled by the last stage and emptied by the first, which may run at the same time.
    std::vector<std::string> spare;
    std::mutex spare_mutex;
    const auto tokens = static_cast<std::size_t>(2 * std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t budget = std::clamp(kInFlightBytes / tokens, kMinBlockBytes, kMaxBlockBytes);
    std::exception_ptr first_error;  // set only by the last, serial stage
    std::atomic<bool> failed{false};
    try {
        tbb::parallel_pipeline(
            tokens,
            tbb::make_filter<void, std::shared_ptr<RowBlock>>(
                tbb::filter_mode::serial_in_order,
                [&](tbb::flow_control& fc) -> std::shared_ptr<RowBlock> {
                    while (batch < batches.size() && (n == 0 || next >= batches[batch].num_rows())) {
                        ++batch;
                        next = 0;
                    }
                    if (batch == batches.size() || failed.load(std::memory_order_relaxed)) {
                        fc.stop();
                        return nullptr;
                    }
                    auto block = std::make_shared<RowBlock>();
                    // Texts of written blocks are used again: fresh memory costs a page fault per page.
                    {
                        const std::lock_guard lock(spare_mutex);
                        if (!spare.empty()) {
                            block->text = std::move(spare.back());
                            spare.pop_back();
                        }
                    }
                    block->batch = batch;
                    block->first = next;
                    block->rows = block_rows(sizings[batch], next, batches[batch].num_rows(), budget);
                    next += block->rows;
                    return block;
                }) &
                tbb::make_filter<std::shared_ptr<RowBlock>, std::shared_ptr<RowBlock>>(
                    tbb::filter_mode::parallel,
                    [&](std::shared_ptr<RowBlock> block) {
                        try {
                            TextSink sink(block->text);
                            put_rows(sink, cells[block->batch], block->first, block->rows);
                            block->used = sink.used();
                        } catch (...) {
                            block->error = std::current_exception();
                        }
                        return block;
                    }) &
                tbb::make_filter<std::shared_ptr<RowBlock>, void>(
                    tbb::filter_mode::serial_in_order, [&](std::shared_ptr<RowBlock> block) {
                        // Blocks arrive in row order, so the first failing row decides the error. No
                        // exception leaves the pipeline: blocks in flight would not be freed.
                        if (first_error) return;
                        if (block->error) {
                            first_error = block->error;
                        } else {
                            try {
                                out.write(std::string_view(block->text.data(), block->used));
                            } catch (...) {
                                first_error = std::current_exception();
                            }
                        }
                        if (first_error) {
                            failed.store(true, std::memory_order_relaxed);
                            return;
                        }
                        const std::lock_guard lock(spare_mutex);
                        spare.push_back(std::move(block->text));
                    }));
        if (first_error) std::rethrow_exception(first_error);
    } catch (const ArrowError& e) {
        throw FileFormatError(e);
    }
    out.commit();
}

}  // namespace orvanta::io
