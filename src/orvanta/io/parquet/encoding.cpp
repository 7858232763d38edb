/*
 * Encodes and decodes Parquet column values in three layouts: a hybrid of repeated runs and
 * bit-packed groups, binary-packed deltas, and byte streams split by byte position. The first two
 * share one set of helpers: varints carry headers and counts, and bit packing carries the values,
 * lowest bit first. Encoders append to a byte vector, or fill a caller-sized buffer in the split
 * layout. The run and delta decoders walk a pointer towards a fixed end and throw ParquetError
 * when the input runs short or a header or value is out of range. The split routines take no input
 * size and do no checks, so their buffers must hold count times width bytes.
 */
#include "orvanta/io/parquet/encoding.hpp"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "orvanta/io/parquet/error.hpp"

namespace orvanta::io::parquet {
namespace {

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last. 300
// becomes AC 02: the low seven bits 2C with the flag, then 300 >> 7 = 2. Zero still takes one
// byte.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Advances the caller's pointer past the varint, so successive calls read successive fields. The
// shift runs from 0 to 63 in steps of seven, which allows ten bytes; a tenth byte that still has
// its top bit set ends in the throw below.
std::uint64_t get_varint(const std::uint8_t*& p, const std::uint8_t* end) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p >= end) throw ParquetError("encoded values end early");
        const std::uint8_t b = *p++;
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
    throw ParquetError("varint too long in encoded values");
}

// Packs values LSB first, `bit_width` bits each.
void pack_bits(const std::uint64_t* values, std::size_t n, int bit_width, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    // New bytes must start at zero because the loop ORs bits into them. The size rounds up to
    // whole bytes: three values of 3 bits need 9 bits, so 2 bytes. A width of 0 adds nothing.
    out.resize(start + (n * static_cast<std::size_t>(bit_width) + 7) / 8, 0);
    std::uint8_t* dst = out.data() + start;
    std::size_t bit = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v = values[i];
        int left = bit_width;
        while (left > 0) {
            // Each pass moves as many bits as fit in the current output byte, so a value may
            // straddle bytes. Packing 1, 2, 3 at width 3 ORs 1, 2 << 3 and 3 << 6 into the first
            // byte, giving D1; the top bit of the last value, here 0, goes to the second byte.
            const int room = 8 - static_cast<int>(bit & 7);
            const int take = std::min(room, left);
            dst[bit >> 3] |= static_cast<std::uint8_t>((v & ((1u << take) - 1)) << (bit & 7));
            v >>= take;
            left -= take;
            bit += static_cast<std::size_t>(take);
        }
    }
}

// Reads value `index` without decoding those before it, touching just the bytes that hold its
// bits. That makes it fit for the end of a buffer and for widths up to 64. At width 3, index 2
// starts at bit 6: two bits come from byte 0 and one from byte 1.
std::uint64_t unpack_one(const std::uint8_t* src, std::size_t index, int bit_width) {
    std::size_t bit = index * static_cast<std::size_t>(bit_width);
    std::uint64_t v = 0;
    int got = 0;
    while (got < bit_width) {
        const int off = static_cast<int>(bit & 7);
        const int take = std::min(8 - off, bit_width - got);
        v |= static_cast<std::uint64_t>((src[bit >> 3] >> off) & ((1u << take) - 1)) << got;
        got += take;
        bit += static_cast<std::size_t>(take);
    }
    return v;
}

// Unpacks n values; `avail` bytes may be read from src. A 64-bit window serves each value when it
// lies inside the bytes present, which is every value but the last few.
void unpack32(const std::uint8_t* src, std::size_t n, int bit_width, std::uint32_t* out, std::size_t avail) {
    if (bit_width == 0) {
        std::fill(out, out + n, 0u);
        return;
    }
    // Shifting a 64-bit one keeps this valid at width 32. A value starts at most 7 bits into its
    // byte, so it needs at most 39 bits and always fits the 64-bit window.
    const std::uint64_t mask = (std::uint64_t{1} << bit_width) - 1;
    std::size_t i = 0;
    for (; i < n; ++i) {
        const std::size_t bit = i * static_cast<std::size_t>(bit_width);
        const std::size_t byte = bit >> 3;
        // Offsets only grow, so once one window would pass the available bytes, all later ones
        // would too, and the rest go through unpack_one.
        if (byte + 8 > avail) break;
        std::uint64_t w;
        // Reading the window in one copy assumes a little-endian host, where the byte at the
        // lowest address holds the lowest bits.
        std::memcpy(&w, src + byte, 8);
        out[i] = static_cast<std::uint32_t>((w >> (bit & 7)) & mask);
    }
    for (; i < n; ++i) out[i] = static_cast<std::uint32_t>(unpack_one(src, i, bit_width));
}

// Transposes the 8 x 8 byte matrix whose row b is word r[b] (byte j at bits 8j).
inline void transpose8(std::uint64_t* r) {
    // Three rounds of XOR swaps exchange 4 x 4 byte blocks, then 2 x 2 blocks, then single bytes.
    // Here the high half of r[k] trades places with the low half of r[k + 4]. A transpose undoes
    // itself, so encoder and decoder use the same function.
    for (int k = 0; k < 4; ++k) {
        const std::uint64_t t = ((r[k] >> 32) ^ r[k + 4]) & 0x00000000FFFFFFFFull;
        r[k] ^= t << 32;
        r[k + 4] ^= t;
    }
    for (int k : {0, 1, 4, 5}) {
        const std::uint64_t t = ((r[k] >> 16) ^ r[k + 2]) & 0x0000FFFF0000FFFFull;
        r[k] ^= t << 16;
        r[k + 2] ^= t;
    }
    for (int k : {0, 2, 4, 6}) {
        const std::uint64_t t = ((r[k] >> 8) ^ r[k + 1]) & 0x00FF00FF00FF00FFull;
        r[k] ^= t << 8;
        r[k + 1] ^= t;
    }
}

}  // namespace

// Smallest width that can hold max_value: 0 gives 0, 1 gives 1, 255 gives 8 and 256 gives 9. The
// delta encoder depends on the 0 case to store no data for a miniblock whose values all equal the
// minimum.
int bit_width_of(std::uint64_t max_value) {
    int w = 0;
    while (max_value) {
        ++w;
        max_value >>= 1;
    }
    return w;
}

void rle_encode(std::span<const std::uint32_t> values, int bit_width, std::vector<std::uint8_t>& out) {
    const std::size_t n = values.size();
    const std::size_t value_bytes = static_cast<std::size_t>((bit_width + 7) / 8);
    std::vector<std::uint64_t> literal;
    // Writes the pending values as one bit-packed run, whose header is the group count shifted
    // left with the low bit set. Zero padding happens only at the end of the input, since earlier
    // flushes occur at a multiple of eight; padding in mid-stream would be read back as real
    // values.
    auto flush = [&] {
        if (literal.empty()) return;
        while (literal.size() % 8) literal.push_back(0);
        put_varint(out, ((literal.size() / 8) << 1) | 1);
        pack_bits(literal.data(), literal.size(), bit_width, out);
        literal.clear();
    };
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = 1;
        while (i + run < n && values[i + run] == values[i]) ++run;
        // A repeated run needs at least eight equal values and can start only on a group boundary.
        // For one 1 followed by ten 5s, the first group takes the 1 and seven 5s, the three left
        // over are too few for a run, and the 11 values go out padded to 16 under header 5.
        if (run >= 8 && literal.size() % 8 == 0) {
            flush();
            // A clear low bit marks a repeated run. Twenty 3s at width 2 become 28 03: 20 << 1,
            // then the value in one little-endian byte. At width 0 no value bytes follow.
            put_varint(out, static_cast<std::uint64_t>(run) << 1);
            std::uint32_t v = values[i];
            for (std::size_t b = 0; b < value_bytes; ++b) {
                out.push_back(static_cast<std::uint8_t>(v & 0xFF));
                v >>= 8;
            }
            i += run;
        } else {
            // Fill the literal group up to a multiple of eight values.
            const std::size_t take = std::min(n - i, 8 - literal.size() % 8);
            for (std::size_t k = 0; k < take; ++k) literal.push_back(values[i + k]);
            i += take;
            // Groups are added eight values at a time, so the flush comes at exactly 504 values.
            // The header is then 63 << 1 | 1 = 127, the largest that fits in one varint byte.
            if (literal.size() >= 8 * 63) flush();
        }
    }
    flush();
}

// Fills exactly `count` entries of out or throws, and every entry written by a successful call is
// at most max_value. A count of 0 reads no input.
void rle_decode(const std::uint8_t* data, std::size_t size, int bit_width, std::size_t count,
                std::uint32_t max_value, std::uint32_t* out) {
    if (bit_width < 0 || bit_width > 32) throw ParquetError("bit width out of range in encoded values");
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    const std::size_t value_bytes = static_cast<std::size_t>((bit_width + 7) / 8);
    std::size_t done = 0;
    while (done < count) {
        const std::uint64_t header = get_varint(p, end);
        if (header & 1) {
            // The last bit-packed run is padded to a multiple of eight values, and writers may stop
            // its bytes after the values the page holds: only those are read.
            const std::uint64_t groups = header >> 1;
            const std::size_t avail = static_cast<std::size_t>(end - p);
            const std::size_t left = count - done;
            // Comparing group counts before multiplying keeps a huge header from overflowing
            // groups * 8. With 3 values left at width 3, one group would span 3 bytes, but only
            // the 2 that hold those values are required.
            const bool last = groups >= (left + 7) / 8;
            const std::size_t take = last ? left : static_cast<std::size_t>(groups) * 8;
            const std::size_t bytes = (take * static_cast<std::size_t>(bit_width) + 7) / 8;
            if (bytes > avail) throw ParquetError("bit-packed run longer than the data");
            // Passes all bytes up to the end of the input, not just this run's, so the fast window
            // may read into the next run; the mask discards those bits.
            unpack32(p, take, bit_width, out + done, avail);
            for (std::size_t k = 0; k < take; ++k)
                if (out[done + k] > max_value) throw ParquetError("encoded value out of range");
            done += take;
            p += bytes;
        } else {
            const std::uint64_t run = header >> 1;
            if (static_cast<std::size_t>(end - p) < value_bytes) throw ParquetError("run value beyond the data");
            std::uint32_t v = 0;
            for (std::size_t b = 0; b < value_bytes; ++b) v |= static_cast<std::uint32_t>(p[b]) << (8 * b);
            p += value_bytes;
            if (v > max_value) throw ParquetError("encoded value out of range");
            if (run == 0) throw ParquetError("empty run in encoded values");
            // The minimum is taken in 64 bits before narrowing, so a run longer than the space
            // left is cut to fit out.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(run, count - done));
            std::fill(out + done, out + done + take, v);
            done += take;
        }
    }
}

// Writes a header of block size, miniblock count, value count and zigzag first value, then blocks
// of up to 128 deltas. Each block stores its smallest delta, four width bytes and the packed
// offsets from that minimum. For 7, 5, 3, 1, 2 the deltas are -2, -2, -2, 1, so the offsets 0, 0,
// 0, 3 need width 2.
void delta_encode(std::span<const std::int64_t> values, int bits, std::vector<std::uint8_t>& out) {
    constexpr std::size_t kBlock = 128, kMini = 4, kPerMini = kBlock / kMini;
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << bits) - 1);
    put_varint(out, kBlock);
    put_varint(out, kMini);
    put_varint(out, values.size());
    const std::int64_t first = values.empty() ? 0 : values[0];
    // Zigzag puts the sign in the lowest bit so that small negatives stay short: -1 becomes 1, 1
    // becomes 2 and -2 becomes 3. An empty input still writes a first value of 0.
    put_varint(out, (static_cast<std::uint64_t>(first) << 1) ^ static_cast<std::uint64_t>(first >> 63));
    std::vector<std::int64_t> deltas(kBlock);
    std::vector<std::uint64_t> packed(kPerMini);
    for (std::size_t start = 1; start < values.size(); start += kBlock) {
        const std::size_t n = std::min(kBlock, values.size() - start);
        std::int64_t min_delta = 0;
        for (std::size_t k = 0; k < n; ++k) {
            // Unsigned subtraction wraps instead of overflowing. At 32 bits, the step from the
            // largest to the smallest integer is then a delta of 1, and the decoder wraps the same
            // way when adding it back.
            const std::uint64_t d = static_cast<std::uint64_t>(values[start + k]) - static_cast<std::uint64_t>(values[start + k - 1]);
            // Sign-extend the wrapped difference at the value width.
            std::int64_t sd = bits == 64 ? static_cast<std::int64_t>(d)
                                         : static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(d)));
            deltas[k] = sd;
            if (k == 0 || sd < min_delta) min_delta = sd;
        }
        put_varint(out, (static_cast<std::uint64_t>(min_delta) << 1) ^ static_cast<std::uint64_t>(min_delta >> 63));
        // The width bytes precede the packed data but are known only after each miniblock is
        // scanned, so they are reserved here and filled in later. A position is kept rather than a
        // pointer because packing grows the vector and may move it.
        const std::size_t width_pos = out.size();
        out.resize(out.size() + kMini, 0);
        for (std::size_t m = 0; m < kMini; ++m) {
            const std::size_t from = m * kPerMini;
            if (from >= n) break;  // widths of unused miniblocks stay 0 and no data follows
            std::uint64_t maxv = 0;
            for (std::size_t k = 0; k < kPerMini; ++k) {
                const std::size_t idx = from + k;
                // Slots past the last delta are packed as 0, since a miniblock that is started is
                // stored in full: 32 values take 4 * w bytes, and the decoder skips that many.
                const std::uint64_t v = idx < n ? ((static_cast<std::uint64_t>(deltas[idx]) - static_cast<std::uint64_t>(min_delta)) & mask) : 0;
                packed[k] = v;
                maxv = std::max(maxv, v);
            }
            const int w = bit_width_of(maxv);
            out[width_pos + m] = static_cast<std::uint8_t>(w);
            pack_bits(packed.data(), kPerMini, w, out);
        }
    }
}

// Returns the number of bytes consumed, so a caller can find data that follows. All `total` values
// are walked even when count is smaller, because the end is known only after the last block; the
// surplus is not stored.
std::size_t delta_decode(const std::uint8_t* data, std::size_t size, int bits, std::size_t count, std::int64_t* out) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    const std::uint64_t block = get_varint(p, end);
    const std::uint64_t minis = get_varint(p, end);
    const std::uint64_t total = get_varint(p, end);
    const std::uint64_t zz = get_varint(p, end);
    // Bounds the work and memory: miniblocks hold a multiple of 32 values, so any width fills
    // whole bytes, and a block of at most 1 << 20 values limits the width array to 32768 entries.
    if (block == 0 || block % 128 != 0 || minis == 0 || block % minis != 0 || (block / minis) % 32 != 0 ||
        block > (1u << 20))
        throw ParquetError("bad DELTA_BINARY_PACKED header");
    if (total < count) throw ParquetError("DELTA_BINARY_PACKED holds fewer values than the page");
    const std::size_t per_mini = static_cast<std::size_t>(block / minis);
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << bits) - 1);
    // Undoes zigzag in unsigned arithmetic: 3 gives 1 XOR all ones, which is -2 in two's
    // complement.
    std::uint64_t last = (zz >> 1) ^ (~(zz & 1) + 1);
    auto narrow = [&](std::uint64_t v) -> std::int64_t {
        return bits == 64 ? static_cast<std::int64_t>(v) : static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    };
    std::size_t done = 0;
    if (total > 0 && count > 0) out[done++] = narrow(last);
    std::uint64_t remaining = total > 0 ? total - 1 : 0;
    std::vector<std::uint8_t> widths(static_cast<std::size_t>(minis));
    while (remaining > 0) {
        const std::uint64_t mz = get_varint(p, end);
        const std::uint64_t min_delta = (mz >> 1) ^ (~(mz & 1) + 1);
        if (static_cast<std::uint64_t>(end - p) < minis) throw ParquetError("DELTA_BINARY_PACKED block beyond the data");
        std::memcpy(widths.data(), p, static_cast<std::size_t>(minis));
        p += minis;
        for (std::uint64_t m = 0; m < minis && remaining > 0; ++m) {
            const int w = widths[static_cast<std::size_t>(m)];
            // Widths come from the input, so this check must precede unpacking; with a larger
            // width, unpack_one would shift past the 64 bits of its result.
            if (w > bits) throw ParquetError("DELTA_BINARY_PACKED bit width too large");
            const std::size_t bytes = per_mini * static_cast<std::size_t>(w) / 8;
            if (static_cast<std::size_t>(end - p) < bytes) throw ParquetError("DELTA_BINARY_PACKED block beyond the data");
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(per_mini, remaining));
            for (std::size_t k = 0; k < take; ++k) {
                const std::uint64_t d = w ? unpack_one(p, k, w) : 0;
                // Addition is modulo 2^bits, matching the wrapped deltas of the encoder. Width 0
                // has no packed bytes, so each value then advances by min_delta alone.
                last = (last + min_delta + d) & mask;
                if (done < count) out[done] = narrow(last);
                ++done;
            }
            remaining -= take;
            p += bytes;
        }
    }
    return static_cast<std::size_t>(p - data);
}

// Stream b collects byte b of every value and starts at b * count. Two 4-byte values A and B come
// out as A0 B0 A1 B1 A2 B2 A3 B3. The size does not change.
void byte_stream_split_encode(const std::uint8_t* values, std::size_t count, int width, std::uint8_t* out) {
    if (width == 8) {
        std::size_t i = 0;
        for (; i + 8 <= count; i += 8) {
            std::uint64_t r[8];
            std::memcpy(r, values + i * 8, 64);
            transpose8(r);
            // After the transpose, word b holds byte b of eight consecutive values, so one 8-byte
            // copy extends each stream.
            for (int b = 0; b < 8; ++b) std::memcpy(out + static_cast<std::size_t>(b) * count + i, &r[b], 8);
        }
        for (; i < count; ++i) {
            std::uint64_t v;
            std::memcpy(&v, values + i * 8, 8);
            for (int b = 0; b < 8; ++b) out[static_cast<std::size_t>(b) * count + i] = static_cast<std::uint8_t>(v >> (8 * b));
        }
        return;
    }
    for (int b = 0; b < width; ++b) {
        std::uint8_t* dst = out + static_cast<std::size_t>(b) * count;
        for (std::size_t i = 0; i < count; ++i) dst[i] = values[i * static_cast<std::size_t>(width) + static_cast<std::size_t>(b)];
    }
}

void byte_stream_split_decode(const std::uint8_t* data, std::size_t count, int width, std::uint8_t* out) {
    // Whole values are gathered from the streams and stored at once: one sequential write. Sixteen
    // values at a time are interleaved in vector registers; eight at a time are an 8 x 8 byte matrix
    // transposed in general registers.
    if (width == 8) {
        std::size_t i = 0;
#ifdef __SSE2__
        for (; i + 16 <= count; i += 16) {
            __m128i s[8];
            for (int b = 0; b < 8; ++b)
                s[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + static_cast<std::size_t>(b) * count + i));
            // Each register holds one byte position of sixteen values. The low half yields values
            // 0 to 7 and the high half 8 to 15, each as 64 bytes of output.
            for (int half = 0; half < 2; ++half) {
                const auto pair8 = [&](int b) {
                    return half ? _mm_unpackhi_epi8(s[b], s[b + 1]) : _mm_unpacklo_epi8(s[b], s[b + 1]);
                };
                // Interleaving widens step by step: bytes pair up here, the 16-bit step joins
                // bytes 0 to 3 in e and 4 to 7 in f, and the 32-bit step completes two whole
                // values per store. Swapping operands would reorder the bytes inside a value.
                const __m128i a = pair8(0), b = pair8(2), c = pair8(4), d = pair8(6);
                const __m128i e0 = _mm_unpacklo_epi16(a, b), e1 = _mm_unpackhi_epi16(a, b);
                const __m128i f0 = _mm_unpacklo_epi16(c, d), f1 = _mm_unpackhi_epi16(c, d);
                auto* dst = reinterpret_cast<__m128i*>(out + (i + static_cast<std::size_t>(half) * 8) * 8);
                _mm_storeu_si128(dst + 0, _mm_unpacklo_epi32(e0, f0));
                _mm_storeu_si128(dst + 1, _mm_unpackhi_epi32(e0, f0));
                _mm_storeu_si128(dst + 2, _mm_unpacklo_epi32(e1, f1));
                _mm_storeu_si128(dst + 3, _mm_unpackhi_epi32(e1, f1));
            }
        }
#endif
        // Takes one leftover group of eight at most after the vector loop, or all full groups when
        // SSE2 is absent.
        for (; i + 8 <= count; i += 8) {
            std::uint64_t r[8];
            for (int b = 0; b < 8; ++b) std::memcpy(&r[b], data + static_cast<std::size_t>(b) * count + i, 8);
            transpose8(r);
            std::memcpy(out + i * 8, r, 64);
        }
        for (; i < count; ++i) {
            std::uint64_t v = 0;
            for (int b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(data[static_cast<std::size_t>(b) * count + i]) << (8 * b);
            std::memcpy(out + i * 8, &v, 8);
        }
        return;
    }
    if (width == 4) {
        std::size_t i = 0;
#ifdef __SSE2__
        for (; i + 16 <= count; i += 16) {
            __m128i s[4];
            for (int b = 0; b < 4; ++b)
                s[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + static_cast<std::size_t>(b) * count + i));
            // The same interleaving with four streams needs two steps, and each store writes four
            // complete values.
            const __m128i a0 = _mm_unpacklo_epi8(s[0], s[1]), a1 = _mm_unpackhi_epi8(s[0], s[1]);
            const __m128i b0 = _mm_unpacklo_epi8(s[2], s[3]), b1 = _mm_unpackhi_epi8(s[2], s[3]);
            auto* dst = reinterpret_cast<__m128i*>(out + i * 4);
            _mm_storeu_si128(dst + 0, _mm_unpacklo_epi16(a0, b0));
            _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(a0, b0));
            _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(a1, b1));
            _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(a1, b1));
        }
#endif
        for (; i < count; ++i) {
            std::uint32_t v = 0;
            for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(data[static_cast<std::size_t>(b) * count + i]) << (8 * b);
            std::memcpy(out + i * 4, &v, 4);
        }
        return;
    }
    // Other widths go stream by stream, writing each byte at a stride of `width`.
    for (int b = 0; b < width; ++b) {
        const std::uint8_t* src = data + static_cast<std::size_t>(b) * count;
        for (std::size_t i = 0; i < count; ++i) out[i * static_cast<std::size_t>(width) + static_cast<std::size_t>(b)] = src[i];
    }
}

}  // namespace orvanta::io::parquet
