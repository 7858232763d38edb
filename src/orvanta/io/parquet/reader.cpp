#include "orvanta/io/parquet/reader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <zstd.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/columnar/memory.hpp"
#include "orvanta/io/parquet/arrow_schema.hpp"
#include "orvanta/io/parquet/encoding.hpp"
#include "orvanta/io/parquet/error.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io::parquet {
namespace {

using namespace orvanta::columnar;

constexpr std::uint64_t kMaxFooter = std::uint64_t{1} << 30;

// Values of a dictionary page, kept to be looked up by index.
struct DictValues {
    std::vector<std::uint8_t> fixed;
    std::vector<std::int64_t> offsets{0};
    std::vector<std::uint8_t> data;  // ByteArray: followed by kDictPad spare bytes
    std::size_t count = 0;
    bool ascii = false;  // ByteArray: every byte of every value
};

// Spare bytes after a text dictionary's values, so that a short value can be copied as one block.
constexpr std::size_t kDictPad = 16;

// Decoded levels and present values of one leaf in one row group.
struct LeafData {
    std::vector<std::uint16_t> def, rep;
    PhysicalType type = PhysicalType::Int32;
    int width = 0;                          // fixed bytes per value (Boolean: 1)
    std::vector<std::uint8_t> fixed;
    std::vector<std::int64_t> offsets{0};   // ByteArray
    std::vector<std::uint8_t> data;         // ByteArray
    std::size_t count = 0;
    std::size_t entries = 0;
    // When set, fixed-width values go here (room for every value of the chunk) instead of `fixed`.
    std::uint8_t* dest = nullptr;
    std::size_t dest_used = 0;
    std::size_t dest_reach = 0;  // bytes of `dest` written: past dest_used where a page was put in place
    bool dest_zeroed = false;    // `dest` was a fresh block: it reads as zeros where nothing was written
    // Flat text read whole: the values of dictionary pages, as long as no other page came before,
    // are kept as indices into `dict` and copied once, to their final place. The dictionary is ASCII,
    // so that the values need no check of their characters. `data` and `offsets` then stay empty.
    std::size_t index_room = 0;  // values the chunk declares; nonzero: deferring is allowed
    std::shared_ptr<const DictValues> dict;
    // Where the indices go: room for index_room of them, the caller's when given (the slots of the
    // rows' offsets, which the indices then become), else index_memory.
    std::uint32_t* index = nullptr;
    std::shared_ptr<std::uint8_t[]> index_memory;
    std::size_t deferred = 0;                      // values held as indices
    std::size_t deferred_bytes = 0;                // their bytes
    const std::uint32_t* indices() const noexcept { return index; }
};

bool all_ascii(const std::uint8_t* p, std::size_t n) {
    std::uint64_t high = 0;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + k, 8);
        high |= w;
    }
    for (; k < n; ++k) high |= p[k];
    return (high & 0x8080808080808080ull) == 0;
}

// The bytes of a text leaf's present values.
std::size_t text_bytes(const LeafData& d) { return d.deferred ? d.deferred_bytes : d.data.size(); }

bool all_zero(const std::uint8_t* p, std::size_t n) {
    std::uint64_t any = 0;
    std::size_t k = 0;
    for (; k + 32 <= n && any == 0; k += 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + k, 32);
        any = w[0] | w[1] | w[2] | w[3];
    }
    for (; k < n && any == 0; ++k) any = p[k];
    return any == 0;
}

// Fixed-width values whose `bytes` are all zeros, bound for a fresh block that nothing has written
// from here on, are left to its zeros: columns of zeros (a flat z, no error variances) then cost no
// memory of their own until read. True when the values are taken so.
bool skip_zero_values(LeafData& out, const std::uint8_t* p, std::size_t bytes) {
    if (!out.dest || !out.dest_zeroed || out.dest_used < out.dest_reach || !all_zero(p, bytes)) return false;
    out.dest_used += bytes;
    return true;
}

// Room for `bytes` more fixed-width bytes at the end of the values.
std::uint8_t* grow_fixed(LeafData& out, std::size_t bytes) {
    if (out.dest) {
        std::uint8_t* p = out.dest + out.dest_used;
        out.dest_used += bytes;
        return p;
    }
    const std::size_t start = out.fixed.size();
    out.fixed.resize(start + bytes);
    return out.fixed.data() + start;
}

int fixed_width(PhysicalType t, int type_length) {
    switch (t) {
        case PhysicalType::Boolean: return 1;
        case PhysicalType::Int32:
        case PhysicalType::Float: return 4;
        case PhysicalType::Int64:
        case PhysicalType::Double: return 8;
        case PhysicalType::Int96: return 12;
        case PhysicalType::FixedLenByteArray: return type_length;
        case PhysicalType::ByteArray: return 0;
    }
    return 0;
}

void need(std::size_t have, std::size_t want) {
    if (want > have) throw ParquetError("page values end early");
}

// PLAIN values of the page appended to `out`.
void decode_plain(const std::uint8_t* p, std::size_t size, std::size_t n, LeafData& out) {
    if (out.type == PhysicalType::Boolean) {
        need(size, (n + 7) / 8);
        std::uint8_t* d = grow_fixed(out, n);
        for (std::size_t k = 0; k < n; ++k) d[k] = (p[k >> 3] >> (k & 7)) & 1;
        return;
    }
    if (out.type == PhysicalType::ByteArray) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < n; ++k) {
            need(size, at + 4);
            std::uint32_t len;
            std::memcpy(&len, p + at, 4);
            at += 4;
            need(size - at, len);
            out.data.insert(out.data.end(), p + at, p + at + len);
            out.offsets.push_back(static_cast<std::int64_t>(out.data.size()));
            at += len;
        }
        return;
    }
    const std::size_t w = static_cast<std::size_t>(out.width);
    if (n > size / (w ? w : 1)) throw ParquetError("page values end early");
    if (n == 0) return;
    // Appended by copy alone: growing first would clear the bytes only to overwrite them.
    if (out.dest) {
        if (!skip_zero_values(out, p, n * w)) std::memcpy(grow_fixed(out, n * w), p, n * w);
    } else {
        out.fixed.insert(out.fixed.end(), p, p + n * w);
    }
}

void decode_delta_ints(const std::uint8_t* p, std::size_t size, std::size_t n, LeafData& out) {
    if (out.type != PhysicalType::Int32 && out.type != PhysicalType::Int64)
        throw ParquetError("DELTA_BINARY_PACKED on a non-integer column");
    std::uint8_t* const start = grow_fixed(out, n * static_cast<std::size_t>(out.width));
    if (out.width == 8) {
        // Straight into the column: no second copy of a large index.
        if (reinterpret_cast<std::uintptr_t>(start) % alignof(std::int64_t) == 0) {
            delta_decode(p, size, 64, n, reinterpret_cast<std::int64_t*>(start));
            return;
        }
    }
    std::vector<std::int64_t> v(n);
    delta_decode(p, size, out.width * 8, n, v.data());
    if (out.width == 4) {
        auto* d = reinterpret_cast<std::int32_t*>(start);
        for (std::size_t k = 0; k < n; ++k) d[k] = static_cast<std::int32_t>(v[k]);
    } else if (n) {
        std::memcpy(start, v.data(), n * 8);
    }
}

std::vector<std::int64_t> delta_lengths(const std::uint8_t*& p, std::size_t& size, std::size_t n) {
    std::vector<std::int64_t> lens(n);
    const std::size_t used = delta_decode(p, size, 32, n, lens.data());
    p += used;
    size -= used;
    for (auto l : lens)
        if (l < 0) throw ParquetError("negative length in encoded values");
    return lens;
}

void decode_delta_length(const std::uint8_t* p, std::size_t size, std::size_t n, LeafData& out) {
    if (out.type != PhysicalType::ByteArray) throw ParquetError("DELTA_LENGTH_BYTE_ARRAY on a fixed-width column");
    const auto lens = delta_lengths(p, size, n);
    std::size_t at = 0;
    for (auto l : lens) {
        need(size - at, static_cast<std::size_t>(l));
        out.data.insert(out.data.end(), p + at, p + at + l);
        out.offsets.push_back(static_cast<std::int64_t>(out.data.size()));
        at += static_cast<std::size_t>(l);
    }
}

void decode_delta_byte_array(const std::uint8_t* p, std::size_t size, std::size_t n, LeafData& out) {
    const auto prefix = delta_lengths(p, size, n);
    const auto suffix = delta_lengths(p, size, n);
    std::string prev, cur;
    std::size_t at = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (static_cast<std::size_t>(prefix[k]) > prev.size()) throw ParquetError("DELTA_BYTE_ARRAY prefix too long");
        need(size - at, static_cast<std::size_t>(suffix[k]));
        cur.assign(prev, 0, static_cast<std::size_t>(prefix[k]));
        cur.append(reinterpret_cast<const char*>(p + at), static_cast<std::size_t>(suffix[k]));
        at += static_cast<std::size_t>(suffix[k]);
        if (out.type == PhysicalType::ByteArray) {
            out.data.insert(out.data.end(), cur.begin(), cur.end());
            out.offsets.push_back(static_cast<std::int64_t>(out.data.size()));
        } else {
            if (cur.size() != static_cast<std::size_t>(out.width)) throw ParquetError("DELTA_BYTE_ARRAY value of the wrong width");
            if (!cur.empty()) std::memcpy(grow_fixed(out, cur.size()), cur.data(), cur.size());
        }
        prev.swap(cur);
    }
}

// Texts of dictionary entries `idx[0..n)` appended to the values.
void append_dictionary_text(const DictValues& dict, const std::uint32_t* idx, std::size_t n, LeafData& out) {
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < n; ++k) bytes += static_cast<std::size_t>(dict.offsets[idx[k] + 1] - dict.offsets[idx[k]]);
    std::size_t at = out.data.size();
    out.data.resize(at + bytes);
    const std::size_t first = out.offsets.size();
    out.offsets.resize(first + n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto s = dict.offsets[idx[k]], e = dict.offsets[idx[k] + 1];
        // Empty texts copy nothing: the values may have no buffer yet.
        if (e > s) std::memcpy(out.data.data() + at, dict.data.data() + s, static_cast<std::size_t>(e - s));
        at += static_cast<std::size_t>(e - s);
        out.offsets[first + k] = static_cast<std::int64_t>(at);
    }
}

void decode_dictionary_indices(const std::uint8_t* p, std::size_t size, std::size_t n, const DictValues* dict,
                               LeafData& out) {
    if (!dict) throw ParquetError("dictionary-encoded page without a dictionary");
    if (n == 0) return;
    if (size < 1) throw ParquetError("page values end early");
    const int width = p[0];
    if (dict->count == 0) throw ParquetError("dictionary index into an empty dictionary");
    const auto most = static_cast<std::uint32_t>(dict->count - 1);
    if (out.type == PhysicalType::ByteArray && out.dict.get() == dict && out.offsets.size() == 1) {
        if (!out.index) {
            out.index_memory = allocate_column_memory(out.index_room * sizeof(std::uint32_t));
            out.index = reinterpret_cast<std::uint32_t*>(out.index_memory.get());
        }
        // Pages hold no more values than the chunk declares: the room is there.
        std::uint32_t* const idx = out.index + out.deferred;
        rle_decode(p + 1, size - 1, width, n, most, idx);
        std::size_t bytes = 0;
        for (std::size_t k = 0; k < n; ++k) bytes += static_cast<std::size_t>(dict->offsets[idx[k] + 1] - dict->offsets[idx[k]]);
        out.deferred += n;
        out.deferred_bytes += bytes;
        return;
    }
    thread_local std::vector<std::uint32_t> indices;
    if (indices.size() < n) indices.resize(n);
    std::uint32_t* const idx = indices.data();
    rle_decode(p + 1, size - 1, width, n, most, idx);
    if (out.type == PhysicalType::ByteArray) {
        append_dictionary_text(*dict, idx, n, out);
        return;
    }
    const std::size_t w = static_cast<std::size_t>(out.width);
    std::uint8_t* d = grow_fixed(out, n * w);
    const std::uint8_t* values = dict->fixed.data();
    if (w == 8) {
        for (std::size_t k = 0; k < n; ++k) std::memcpy(d + k * 8, values + std::size_t{idx[k]} * 8, 8);
    } else if (w == 4) {
        for (std::size_t k = 0; k < n; ++k) std::memcpy(d + k * 4, values + std::size_t{idx[k]} * 4, 4);
    } else {
        for (std::size_t k = 0; k < n; ++k) std::memcpy(d + k * w, values + idx[k] * w, w);
    }
}

// Values held as dictionary indices become bytes and offsets, before values of another encoding follow.
void materialize_text(LeafData& out) {
    append_dictionary_text(*out.dict, out.indices(), out.deferred, out);
    out.index = nullptr;
    out.index_memory.reset();
    out.dict.reset();
    out.deferred = out.deferred_bytes = 0;
}

void decode_values(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n, const DictValues* dict,
                   LeafData& out) {
    if (out.deferred && enc != Encoding::PlainDictionary && enc != Encoding::RleDictionary) materialize_text(out);
    switch (enc) {
        case Encoding::Plain: decode_plain(p, size, n, out); return;
        case Encoding::PlainDictionary:
        case Encoding::RleDictionary: decode_dictionary_indices(p, size, n, dict, out); return;
        case Encoding::Rle: {
            if (out.type != PhysicalType::Boolean) throw ParquetError("RLE values on a non-boolean column");
            need(size, 4);
            std::uint32_t len;
            std::memcpy(&len, p, 4);
            need(size - 4, len);
            std::vector<std::uint32_t> bits(n);
            rle_decode(p + 4, len, 1, n, 1, bits.data());
            std::uint8_t* d = grow_fixed(out, n);
            for (std::size_t k = 0; k < n; ++k) d[k] = static_cast<std::uint8_t>(bits[k]);
            return;
        }
        case Encoding::DeltaBinaryPacked: decode_delta_ints(p, size, n, out); return;
        case Encoding::DeltaLengthByteArray: decode_delta_length(p, size, n, out); return;
        case Encoding::DeltaByteArray: decode_delta_byte_array(p, size, n, out); return;
        case Encoding::ByteStreamSplit: {
            if (out.type == PhysicalType::ByteArray || out.type == PhysicalType::Boolean)
                throw ParquetError("BYTE_STREAM_SPLIT on a column without fixed width");
            const std::size_t w = static_cast<std::size_t>(out.width);
            if (n > size / w) throw ParquetError("page values end early");
            if (!skip_zero_values(out, p, n * w)) byte_stream_split_decode(p, n, out.width, grow_fixed(out, n * w));
            return;
        }
        default: throw ParquetError("unsupported encoding " + std::to_string(static_cast<int>(enc)));
    }
}

// This thread's decompression context.
ZSTD_DCtx* thread_context() {
    struct Context {
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        ~Context() { ZSTD_freeDCtx(dctx); }
    };
    thread_local Context context;
    // A context the thread could not make before is tried again: memory may have come free since.
    if (!context.dctx) context.dctx = ZSTD_createDCtx();
    if (!context.dctx) throw std::bad_alloc();
    return context.dctx;
}

void zstd_into(ZSTD_DCtx* dctx, const std::uint8_t* p, std::size_t size, std::uint8_t* to, std::size_t expected) {
    const std::size_t n = ZSTD_decompressDCtx(dctx, to, expected, p, size);
    if (ZSTD_isError(n) || n != expected) throw ParquetError("damaged ZSTD data");
}

// What a page's compressed bytes must show before room is made for them.
void check_compressed(Codec codec, const std::uint8_t* p, std::size_t size, std::size_t expected) {
    if (codec != Codec::Zstd)
        throw ParquetError(std::string("codec ") + codec_name(codec) +
                           " is not built in: only ZSTD and uncompressed column chunks can be read");
    const unsigned long long declared = ZSTD_getFrameContentSize(p, size);
    if (declared == ZSTD_CONTENTSIZE_ERROR) throw ParquetError("damaged ZSTD data");
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != expected)
        throw ParquetError("ZSTD data does not match the page size");
    // The room is made before decompressing, so the declared size is bounded by the bytes present:
    // a frame with its size by the most a compressed byte can stand for (a repeated-byte block of
    // 128 KiB takes four), one without its size by a generous ratio.
    if (expected > size * (declared == ZSTD_CONTENTSIZE_UNKNOWN ? 1024 : 32768) + 65536)
        throw ParquetError("page declares an implausible uncompressed size");
}

// The decompressed bytes stay valid until the next call on the same thread.
std::span<const std::uint8_t> decompress(Codec codec, const std::uint8_t* p, std::size_t size, std::size_t expected) {
    check_compressed(codec, p, size, expected);
    // One buffer and one context per thread, reused page after page: fresh large blocks cost a page
    // fault per page, and a fresh context its allocation and setup.
    ZSTD_DCtx* const dctx = thread_context();
    thread_local std::vector<std::uint8_t> out;
    if (out.size() < expected) out.resize(expected);
    zstd_into(dctx, p, size, out.data(), expected);
    return {out.data(), expected};
}

// As decompress, into `expected` bytes at `to`.
void decompress_to(Codec codec, const std::uint8_t* p, std::size_t size, std::size_t expected, std::uint8_t* to) {
    check_compressed(codec, p, size, expected);
    zstd_into(thread_context(), p, size, to, expected);
}

// `n` levels appended to `out`, through a buffer each thread keeps for the next page.
void decode_levels(const std::uint8_t* p, std::size_t len, int max_level, std::size_t n, std::vector<std::uint16_t>& out) {
    thread_local std::vector<std::uint32_t> tmp;
    if (tmp.size() < n) tmp.resize(n);
    rle_decode(p, len, bit_width_of(static_cast<std::uint64_t>(max_level)), n, static_cast<std::uint32_t>(max_level), tmp.data());
    const std::size_t start = out.size();
    out.resize(start + n);
    std::copy(tmp.data(), tmp.data() + n, out.data() + start);
}

// The level bytes of a v1 page, after their length; `p` and `size` move past them.
std::span<const std::uint8_t> level_bytes_v1(const std::uint8_t*& p, std::size_t& size, Encoding enc) {
    if (enc != Encoding::Rle) throw ParquetError("only RLE levels are supported");
    need(size, 4);
    std::uint32_t len;
    std::memcpy(&len, p, 4);
    p += 4;
    size -= 4;
    need(size, len);
    const std::span<const std::uint8_t> b(p, len);
    p += len;
    size -= len;
    return b;
}

// Whether the first `n` levels are one run of `level`: what decoding them would give, read from the
// run's header alone.
bool one_run_of(const std::uint8_t* p, std::size_t len, int level, std::size_t n) {
    if (n == 0) return true;
    std::uint64_t header = 0;
    std::size_t at = 0;
    for (int shift = 0;; shift += 7) {
        if (at >= len || shift >= 63) return false;
        const std::uint8_t b = p[at++];
        header |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
    }
    if (header & 1 || (header >> 1) < n) return false;
    const std::size_t value_bytes = static_cast<std::size_t>((bit_width_of(static_cast<std::uint64_t>(level)) + 7) / 8);
    if (len - at < value_bytes) return false;
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < value_bytes; ++b) v |= static_cast<std::uint32_t>(p[at + b]) << (8 * b);
    return v == static_cast<std::uint32_t>(level);
}

std::size_t present_in(const std::vector<std::uint16_t>& def, std::size_t from, int max_def, std::size_t n) {
    if (max_def == 0) return n;
    std::size_t c = 0;
    for (std::size_t k = from; k < def.size(); ++k) c += def[k] == max_def;
    return c;
}

// Repetition levels must describe lists the definition levels allow: each row starts at level 0,
// and a value continuing the list at level r follows a value that put an element in that list and
// puts one there itself (a continued empty or null list would move list boundaries).
// `rows` < 0: a streamed slice, whose record count its cutting already fixed.
void check_levels(const LeafData& d, const Node& leaf, std::int64_t rows) {
    std::int64_t starts = 0;
    for (std::size_t q = 0; q < d.entries; ++q) {
        const int r = d.rep[q];
        if (r == 0) {
            ++starts;
            continue;
        }
        const int need = leaf.list_defs[static_cast<std::size_t>(r - 1)];
        if (q == 0 || d.def[q] < need || d.def[q - 1] < need)
            throw ParquetError("repetition levels continue a list that holds no element");
    }
    if (rows >= 0 && starts != rows) throw ParquetError("column chunk row count differs from its row group");
}

// The pages of one column chunk, decoded in order into `out`. Whole, the chunk is read at once and
// decoded to its end. Streaming, the chunk is read through a window as pages are needed and `take`
// hands out the entries of the next rows, so memory follows the rows asked for plus a page or two.
class ChunkCursor {
public:
    // `dest`, when given, has room for `rows` values of a flat fixed-width leaf: the present values are
    // decoded straight into it, in order, when the chunk declares one value per row.
    // `defer_text`: a flat text leaf read whole may keep dictionary-encoded values as indices, in
    // `index_dest` (room for `rows` of them) when given and the chunk declares one value per row.
    ChunkCursor(const InputFile& file, std::uint64_t limit, const ColumnChunk& cc, const Node& leaf, std::int64_t rows,
                bool whole, std::uint8_t* dest = nullptr, bool defer_text = false, std::uint32_t* index_dest = nullptr,
                bool dest_zeroed = false);

    // Decodes the next page; false when the chunk holds no more.
    bool next_page();
    // Once every page is decoded: the chunk holds what it declares.
    void check_complete() const;
    // Streaming: the entries of the next `n` rows (of a repeated leaf, whole records).
    LeafData take(std::size_t n);
    // Streaming, after the row group's last row: nothing is left over.
    void finish();

    LeafData out;

private:
    const std::uint8_t* bytes_at(std::size_t at, std::size_t n);
    bool decode_page();
    bool plain_in_place_v1(const DataPageHeader& d, const std::uint8_t* page, std::size_t csize, std::size_t usize,
                           std::size_t n);
    // Definition levels of the next `n` entries; returns how many of them hold a value.
    std::size_t take_def(const std::uint8_t* p, std::size_t len, std::size_t n);
    // A page of `n` entries, `present` of them values, is decoded.
    bool page_done(std::size_t n, std::size_t present) {
        out.entries += n;
        out.count += present;
        seen_ += n;
        return true;
    }
    void drop_taken();

    const InputFile* file_ = nullptr;
    const ColumnMetaData* m_ = nullptr;
    const Node* leaf_ = nullptr;
    int max_def = 0, max_rep = 0;
    std::int64_t rows_ = 0;
    bool done_ = false;
    std::uint64_t start_ = 0;  // the chunk's first byte in the file
    std::size_t size_ = 0;     // its bytes
    std::size_t pos = 0;       // the next page header, from the chunk's start
    // Bytes [window_at_, window_at_ + window_size_) of the chunk, left unset until read. Whole, the
    // window is a buffer the thread keeps for the next chunk (a fresh one costs a page fault per
    // page of it); streaming, the cursor's own.
    bool whole_ = false;
    // Whole, flat: leading entries whose levels all say "value present" are counted, not stored; a
    // chunk without nulls keeps no levels at all.
    bool lazy_def_ = false;
    std::size_t def_pending_ = 0;
    std::unique_ptr<std::uint8_t[]> own_;
    std::uint8_t* window_ = nullptr;
    std::size_t window_size_ = 0, window_at_ = 0;
    std::shared_ptr<DictValues> dict;
    std::size_t total = 0;  // entries the chunk declares
    std::size_t seen_ = 0;  // entries decoded so far
    // Streaming: entries and values of `out` already taken; record starts counted in [taken_, scan_).
    std::size_t taken_ = 0, taken_values_ = 0, scan_ = 0, starts_ = 0;
};

ChunkCursor::ChunkCursor(const InputFile& file, std::uint64_t limit, const ColumnChunk& cc, const Node& leaf,
                         std::int64_t rows, bool whole, std::uint8_t* dest, bool defer_text, std::uint32_t* index_dest,
                         bool dest_zeroed)
    : file_(&file), m_(&cc.meta), leaf_(&leaf), max_def(leaf.def), max_rep(leaf.rep), rows_(rows) {
    const auto& m = cc.meta;
    if (m.type != leaf.physical) throw ParquetError("column chunk type differs from the schema");
    out.type = leaf.physical;
    out.width = fixed_width(leaf.physical, leaf.type_length);
    if (rows == 0 && m.num_values == 0) {
        // Other writers give the chunks of an empty row group offsets that point at no page.
        done_ = true;
        return;
    }
    std::int64_t start = m.data_page_offset;
    if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < start)
        start = *m.dictionary_page_offset;
    if (start < 4 || m.total_compressed_size <= 0 || static_cast<std::uint64_t>(start) > limit ||
        static_cast<std::uint64_t>(m.total_compressed_size) > limit - static_cast<std::uint64_t>(start))
        throw ParquetError("column chunk lies outside the file");
    // Levels can describe many values in few bytes; a damaged chunk must not make that a huge
    // allocation, so a chunk holds at most this many entries.
    const std::int64_t most = (std::int64_t{1} << 24) + 64 * m.total_compressed_size;
    if (m.num_values < 0 || m.num_values > most) throw ParquetError("column chunk declares an implausible value count");
    start_ = static_cast<std::uint64_t>(start);
    size_ = static_cast<std::size_t>(m.total_compressed_size);
    if (out.type == PhysicalType::Int96) throw ParquetError("INT96 columns are not supported");
    total = static_cast<std::size_t>(m.num_values);
    if (!whole) return;
    whole_ = true;
    lazy_def_ = max_def > 0 && max_rep == 0;
    // Room for the declared values up front (the count is bounded above), so that growth copies nothing.
    if (max_def > 0 && !lazy_def_) out.def.reserve(total);
    if (max_rep > 0) out.rep.reserve(total);
    if (dest && max_rep == 0 && m.num_values == rows && out.width > 0 && out.type != PhysicalType::Boolean) {
        out.dest = dest;
        out.dest_zeroed = dest_zeroed;
    } else if (out.width > 0) {
        out.fixed.reserve(total * static_cast<std::size_t>(out.width));
    } else {
        out.offsets.reserve(total + 1);
    }
    if (defer_text && out.type == PhysicalType::ByteArray && max_rep == 0) {
        out.index_room = total;
        if (index_dest && m.num_values == rows) out.index = index_dest;
    }
}

// Bytes [at, at + n) of the chunk (n <= size_ - at), valid until the next call.
const std::uint8_t* ChunkCursor::bytes_at(std::size_t at, std::size_t n) {
    if (window_ && at >= window_at_ && n <= window_size_ && at - window_at_ <= window_size_ - n)
        return window_ + (at - window_at_);
    // Reads ahead, so that a page and the next header usually come in one read; whole, several
    // pages at a time.
    const std::size_t ahead = whole_ ? std::size_t{4} << 20 : std::size_t{1} << 16;
    const std::size_t want = std::min(size_ - at, std::max(n, ahead));
    window_ = nullptr;
    window_size_ = 0;
    // Filled by the read at once: no need to clear it first.
    if (whole_) {
        struct Kept {
            std::unique_ptr<std::uint8_t[]> data;
            std::size_t size = 0;
        };
        thread_local Kept kept;
        // A buffer grown for an outsized page is not kept.
        constexpr std::size_t kKeep = std::size_t{64} << 20;
        if (kept.size < want || (kept.size > kKeep && want <= kKeep)) {
            kept.data.reset();
            kept.size = 0;
            kept.data.reset(new std::uint8_t[std::max(want, ahead)]);
            kept.size = std::max(want, ahead);
        }
        window_ = kept.data.get();
    } else {
        own_.reset();
        own_.reset(new std::uint8_t[want]);
        window_ = own_.get();
    }
    window_size_ = want;
    window_at_ = at;
    file_->read_at(start_ + at, window_, want);
    return window_;
}

bool ChunkCursor::next_page() {
    if (!decode_page()) return false;
    // A window read up to here holds nothing more to decode.
    if (window_at_ + window_size_ <= pos) {
        own_.reset();
        window_ = nullptr;
        window_size_ = 0;
    }
    return true;
}

bool ChunkCursor::decode_page() {
    if (done_ || seen_ >= total || pos >= size_) return false;
    const auto& m = *m_;
    if (taken_ > 0) drop_taken();
    // A header's size is known only once it is read: a window too short for it is widened.
    std::size_t span = std::min<std::size_t>(size_ - pos, 1024);
    std::pair<PageHeader, std::size_t> header;
    for (;;) {
        try {
            header = read_page_header(bytes_at(pos, span), span);
            break;
        } catch (const ParquetError&) {
            if (span == size_ - pos) throw;
            span = std::min(size_ - pos, span * 8);
        }
    }
    {
        const auto& [h, used] = header;
        pos += used;
        const std::size_t csize = static_cast<std::size_t>(h.compressed_page_size);
        if (csize > size_ - pos) throw ParquetError("page lies outside its column chunk");
        const std::uint8_t* page = bytes_at(pos, csize);
        pos += csize;
        const std::size_t usize = static_cast<std::size_t>(h.uncompressed_page_size);
        if (h.type == PageType::DictionaryPage) {
            if (!h.dictionary_page) throw ParquetError("dictionary page without its header");
            if (dict) throw ParquetError("second dictionary page in a column chunk");
            const std::span<const std::uint8_t> plain = m.codec == Codec::Uncompressed
                                                            ? std::span<const std::uint8_t>(page, csize)
                                                            : decompress(m.codec, page, csize, usize);
            const auto n = h.dictionary_page->num_values;
            if (n < 0 || static_cast<std::size_t>(n) > plain.size() * 8 + 8) throw ParquetError("bad dictionary size");
            LeafData tmp;
            tmp.type = out.type;
            tmp.width = out.width;
            decode_plain(plain.data(), plain.size(), static_cast<std::size_t>(n), tmp);
            auto d = std::make_shared<DictValues>();
            d->fixed = std::move(tmp.fixed);
            d->offsets = std::move(tmp.offsets);
            d->data = std::move(tmp.data);
            d->count = static_cast<std::size_t>(n);
            if (out.type == PhysicalType::ByteArray) {
                d->ascii = all_ascii(d->data.data(), d->data.size());
                d->data.resize(d->data.size() + kDictPad, 0);
                if (out.index_room > 0 && d->ascii) out.dict = d;
            }
            dict = std::move(d);
            return true;
        }
        if (h.type == PageType::DataPage) {
            if (!h.data_page) throw ParquetError("data page without its header");
            const auto& d = *h.data_page;
            if (d.num_values < 0 || static_cast<std::size_t>(d.num_values) > total - seen_)
                throw ParquetError("page holds more values than its column chunk");
            const std::size_t n = static_cast<std::size_t>(d.num_values);
            if (m.codec != Codec::Uncompressed && plain_in_place_v1(d, page, csize, usize, n)) return true;
            std::span<const std::uint8_t> plain;
            const std::uint8_t* p = page;
            std::size_t size = csize;
            if (m.codec != Codec::Uncompressed) {
                plain = decompress(m.codec, page, csize, usize);
                p = plain.data();
                size = plain.size();
            }
            if (max_rep > 0) {
                const auto b = level_bytes_v1(p, size, d.repetition_level_encoding);
                decode_levels(b.data(), b.size(), max_rep, n, out.rep);
            }
            std::size_t present = n;
            if (max_def > 0) {
                const auto b = level_bytes_v1(p, size, d.definition_level_encoding);
                present = take_def(b.data(), b.size(), n);
            }
            decode_values(d.encoding, p, size, present, dict.get(), out);
            return page_done(n, present);
        }
        if (h.type == PageType::DataPageV2) {
            if (!h.data_page_v2) throw ParquetError("data page without its header");
            const auto& d = *h.data_page_v2;
            if (d.num_values < 0 || static_cast<std::size_t>(d.num_values) > total - seen_)
                throw ParquetError("page holds more values than its column chunk");
            const std::size_t n = static_cast<std::size_t>(d.num_values);
            if (d.repetition_levels_byte_length < 0 || d.definition_levels_byte_length < 0 ||
                static_cast<std::size_t>(d.repetition_levels_byte_length) + static_cast<std::size_t>(d.definition_levels_byte_length) > csize)
                throw ParquetError("page levels lie outside the page");
            const std::size_t rl = static_cast<std::size_t>(d.repetition_levels_byte_length);
            const std::size_t dl = static_cast<std::size_t>(d.definition_levels_byte_length);
            if (max_rep > 0) decode_levels(page, rl, max_rep, n, out.rep);
            const std::size_t present = max_def > 0 ? take_def(page + rl, dl, n) : n;
            const std::uint8_t* p = page + rl + dl;
            std::size_t size = csize - rl - dl;
            std::span<const std::uint8_t> plain;
            if (d.is_compressed && m.codec != Codec::Uncompressed) {
                if (usize < rl + dl) throw ParquetError("page sizes disagree");
                // Plain fixed-width values that fill the section exactly go straight to their place.
                if (out.dest && d.encoding == Encoding::Plain && usize - rl - dl == present * static_cast<std::size_t>(out.width)) {
                    decompress_to(m.codec, p, size, usize - rl - dl, out.dest + out.dest_used);
                    out.dest_used += usize - rl - dl;
                    return page_done(n, present);
                }
                plain = decompress(m.codec, p, size, usize - rl - dl);
                p = plain.data();
                size = plain.size();
            }
            decode_values(d.encoding, p, size, present, dict.get(), out);
            return page_done(n, present);
        }
        // Index pages and unknown pages are skipped.
    }
    return true;
}

// A compressed v1 page of plain fixed-width values, decompressed where its values go: the levels
// before them land on the end of the values already decoded, which are put back. True when the page
// is decoded; false, having changed nothing, when it must take the common way.
bool ChunkCursor::plain_in_place_v1(const DataPageHeader& d, const std::uint8_t* page, std::size_t csize,
                                    std::size_t usize, std::size_t n) {
    constexpr std::size_t kMostLevelBytes = 64;
    const std::size_t w = static_cast<std::size_t>(out.width);
    if (!out.dest || max_rep > 0 || d.encoding != Encoding::Plain || n > usize / w) return false;
    const std::size_t head = usize - n * w;
    if (head > kMostLevelBytes || head > out.dest_used || (max_def == 0) != (head == 0)) return false;
    if (max_def > 0 && d.definition_level_encoding != Encoding::Rle) return false;
    std::uint8_t* const at = out.dest + out.dest_used - head;
    out.dest_reach = std::max(out.dest_reach, out.dest_used - head + usize);
    std::uint8_t kept[kMostLevelBytes], levels[kMostLevelBytes];
    if (head > 0) std::memcpy(kept, at, head);
    try {
        decompress_to(m_->codec, page, csize, usize, at);
    } catch (...) {
        if (head > 0) std::memcpy(at, kept, head);
        throw;
    }
    if (head > 0) {
        std::memcpy(levels, at, head);
        std::memcpy(at, kept, head);
    }
    std::size_t present = n;
    if (max_def > 0) {
        std::uint32_t len = 0;
        if (head >= 4) std::memcpy(&len, levels, 4);
        if (head < 4 || len != head - 4) {
            // The levels are not all that precedes the values: the page is put together again.
            thread_local std::vector<std::uint8_t> whole;
            if (whole.size() < usize) whole.resize(usize);
            std::memcpy(whole.data(), levels, head);
            std::memcpy(whole.data() + head, at + head, n * w);
            const std::uint8_t* p = whole.data();
            std::size_t size = usize;
            const auto b = level_bytes_v1(p, size, d.definition_level_encoding);
            present = take_def(b.data(), b.size(), n);
            decode_values(d.encoding, p, size, present, dict.get(), out);
            return page_done(n, present);
        }
        present = take_def(levels + 4, len, n);
    }
    // The present values lie where they belong already.
    out.dest_used += present * w;
    return page_done(n, present);
}

std::size_t ChunkCursor::take_def(const std::uint8_t* p, std::size_t len, std::size_t n) {
    if (lazy_def_ && out.def.empty() && one_run_of(p, len, max_def, n)) {
        def_pending_ += n;
        return n;
    }
    if (def_pending_ > 0 || (lazy_def_ && out.def.capacity() < total)) {
        out.def.reserve(total);
        out.def.assign(def_pending_, static_cast<std::uint16_t>(max_def));
        def_pending_ = 0;
    }
    const std::size_t from = out.def.size();
    decode_levels(p, len, max_def, n, out.def);
    return present_in(out.def, from, max_def, n);
}

void ChunkCursor::check_complete() const {
    if (seen_ != total) throw ParquetError("column chunk holds fewer values than declared");
    if (max_rep == 0 && static_cast<std::int64_t>(seen_) != rows_)
        throw ParquetError("column chunk row count differs from its row group");
}

void ChunkCursor::drop_taken() {
    const std::size_t e = taken_, v = taken_values_;
    if (max_def > 0) out.def.erase(out.def.begin(), out.def.begin() + static_cast<std::ptrdiff_t>(e));
    if (max_rep > 0) out.rep.erase(out.rep.begin(), out.rep.begin() + static_cast<std::ptrdiff_t>(e));
    if (out.width > 0) {
        out.fixed.erase(out.fixed.begin(), out.fixed.begin() + static_cast<std::ptrdiff_t>(v * static_cast<std::size_t>(out.width)));
    } else {
        const std::int64_t base = out.offsets[v];
        out.offsets.erase(out.offsets.begin(), out.offsets.begin() + static_cast<std::ptrdiff_t>(v));
        for (auto& o : out.offsets) o -= base;
        out.data.erase(out.data.begin(), out.data.begin() + base);
    }
    out.entries -= e;
    out.count -= v;
    scan_ -= e;
    taken_ = taken_values_ = 0;
}

LeafData ChunkCursor::take(std::size_t n) {
    std::size_t end = 0;
    for (;;) {
        if (max_rep == 0) {
            if (out.entries - taken_ >= n) {
                end = taken_ + n;
                break;
            }
        } else {
            // A record ends where the next one starts (repetition level 0) or with the chunk.
            bool found = false;
            for (; scan_ < out.entries && !found; ++scan_) {
                if (out.rep[scan_] != 0) continue;
                if (starts_ == n) {
                    found = true;
                    break;
                }
                ++starts_;
            }
            if (found) {
                end = scan_;
                break;
            }
        }
        if (!next_page()) {
            check_complete();
            if (max_rep > 0 && starts_ == n) {
                end = out.entries;
                break;
            }
            throw ParquetError("column lengths disagree within a row group");
        }
    }
    const std::size_t entries = end - taken_;
    std::size_t present = entries;
    if (max_def > 0) {
        present = 0;
        for (std::size_t q = taken_; q < end; ++q) present += out.def[q] == max_def;
    }
    LeafData s;
    if (taken_ == 0 && 2 * entries >= out.entries) {
        // Most of what is decoded goes: it is handed over and the rest copied, not the other way.
        LeafData rest;
        rest.type = out.type;
        rest.width = out.width;
        const std::size_t w = static_cast<std::size_t>(out.width);
        if (max_def > 0) rest.def.assign(out.def.begin() + static_cast<std::ptrdiff_t>(end), out.def.end());
        if (max_rep > 0) rest.rep.assign(out.rep.begin() + static_cast<std::ptrdiff_t>(end), out.rep.end());
        if (w > 0) {
            rest.fixed.assign(out.fixed.begin() + static_cast<std::ptrdiff_t>(present * w), out.fixed.end());
        } else {
            const std::int64_t base = out.offsets[present];
            rest.offsets.clear();
            for (std::size_t k = present; k < out.offsets.size(); ++k) rest.offsets.push_back(out.offsets[k] - base);
            rest.data.assign(out.data.begin() + base, out.data.end());
        }
        rest.entries = out.entries - end;
        rest.count = out.count - present;
        s = std::move(out);
        out = std::move(rest);
        if (max_def > 0) s.def.resize(end);
        if (max_rep > 0) s.rep.resize(end);
        if (w > 0) {
            s.fixed.resize(present * w);
        } else {
            s.offsets.resize(present + 1);
            s.data.resize(static_cast<std::size_t>(s.offsets.back()));
        }
        s.entries = entries;
        s.count = present;
        scan_ = starts_ = 0;
        if (max_rep > 0) check_levels(s, *leaf_, -1);
        return s;
    }
    s.type = out.type;
    s.width = out.width;
    if (max_def > 0) s.def.assign(out.def.begin() + static_cast<std::ptrdiff_t>(taken_), out.def.begin() + static_cast<std::ptrdiff_t>(end));
    if (max_rep > 0) s.rep.assign(out.rep.begin() + static_cast<std::ptrdiff_t>(taken_), out.rep.begin() + static_cast<std::ptrdiff_t>(end));
    if (out.width > 0) {
        const std::size_t w = static_cast<std::size_t>(out.width);
        const auto from = out.fixed.begin() + static_cast<std::ptrdiff_t>(taken_values_ * w);
        s.fixed.assign(from, from + static_cast<std::ptrdiff_t>(present * w));
    } else {
        const std::int64_t base = out.offsets[taken_values_];
        s.offsets.resize(present + 1);
        for (std::size_t k = 0; k <= present; ++k) s.offsets[k] = out.offsets[taken_values_ + k] - base;
        s.data.assign(out.data.begin() + base, out.data.begin() + out.offsets[taken_values_ + present]);
    }
    s.count = present;
    s.entries = entries;
    taken_ = scan_ = end;
    taken_values_ += present;
    starts_ = 0;
    if (max_rep > 0) check_levels(s, *leaf_, -1);
    return s;
}

void ChunkCursor::finish() {
    while (next_page()) {
    }
    check_complete();
    if (out.entries != taken_) throw ParquetError("column lengths disagree within a row group");
}

LeafData read_chunk(const InputFile& file, std::uint64_t limit, const ColumnChunk& cc, const Node& leaf,
                    std::int64_t rows, std::uint8_t* dest = nullptr, bool defer_text = false,
                    std::uint32_t* index_dest = nullptr, bool dest_zeroed = false) {
    ChunkCursor c(file, limit, cc, leaf, rows, true, dest, defer_text, index_dest, dest_zeroed);
    while (c.next_page()) {
    }
    c.check_complete();
    if (leaf.rep > 0) check_levels(c.out, leaf, rows);
    return std::move(c.out);
}

// ---- Assembly of Arrow arrays from levels ----

const Node& first_leaf(const Node& n) { return n.kind == Node::Kind::Leaf ? n : first_leaf(n.children[0]); }

struct Assembler {
    std::vector<LeafData>& leaves;  // by leaf index (only the projected ones filled); dense values are moved out

    std::vector<std::int64_t> positions(const Node& n) const {
        const LeafData& d = leaves[static_cast<std::size_t>(first_leaf(n).leaf)];
        std::vector<std::int64_t> p;
        const bool has_rep = !d.rep.empty();
        const bool has_def = !d.def.empty();
        p.reserve(d.entries);
        for (std::size_t q = 0; q < d.entries; ++q) {
            if (has_rep && d.rep[q] > n.rep) continue;
            if (has_def && d.def[q] < n.def_slot) continue;
            p.push_back(static_cast<std::int64_t>(q));
        }
        return p;
    }

    // The leaves under a struct each repeat the levels down to it: a field whose levels put an entry
    // where the first field has none (or mark the struct null where it holds one) would take values
    // from other rows or fill in values the file does not hold.
    void check_sibling(const Node& n, const LeafData& d, const Node& c) const {
        const LeafData& e = leaves[static_cast<std::size_t>(first_leaf(c).leaf)];
        std::size_t a = 0, b = 0;
        auto next = [&](const LeafData& x, std::size_t q) {
            while (q < x.entries && !x.rep.empty() && x.rep[q] > n.rep) ++q;
            return q;
        };
        auto level = [&](const LeafData& x, std::size_t q) { return x.def.empty() ? n.def : std::min<int>(x.def[q], n.def); };
        auto rep = [&](const LeafData& x, std::size_t q) { return x.rep.empty() ? 0 : static_cast<int>(x.rep[q]); };
        while (true) {
            a = next(d, a);
            b = next(e, b);
            if (a == d.entries || b == e.entries) break;
            if (level(d, a) != level(e, b) || rep(d, a) != rep(e, b))
                throw ParquetError("the fields of a struct disagree on its levels");
            ++a;
            ++b;
        }
        if (a != d.entries || b != e.entries) throw ParquetError("column lengths disagree within a row group");
    }

    ArrayPtr build(const Node& n, std::int64_t expected) const {
        LeafData& d = leaves[static_cast<std::size_t>(first_leaf(n).leaf)];
        // Flat columns: every entry is a row.
        const bool flat = d.rep.empty() && n.def_slot == 0;
        std::vector<std::int64_t> pos;
        if (!flat) pos = positions(n);
        const std::int64_t len = flat ? static_cast<std::int64_t>(d.entries) : static_cast<std::int64_t>(pos.size());
        if (len != expected) throw ParquetError("column lengths disagree within a row group");
        auto at = [&](std::int64_t k) { return flat ? static_cast<std::size_t>(k) : static_cast<std::size_t>(pos[static_cast<std::size_t>(k)]); };
        auto def_of = [&](std::int64_t k) -> int { return d.def.empty() ? n.def : d.def[at(k)]; };
        Buffer valid;
        if (n.optional && !d.def.empty()) {
            bool any_null = false;
            if (flat) {
                for (std::size_t q = 0; q < d.entries && !any_null; ++q) any_null = d.def[q] < n.def;
            } else {
                for (std::int64_t k = 0; k < len && !any_null; ++k) any_null = def_of(k) < n.def;
            }
            if (any_null) {
                std::vector<std::uint8_t> bits(static_cast<std::size_t>((len + 7) / 8), 0);
                for (std::int64_t k = 0; k < len; ++k)
                    if (def_of(k) >= n.def) set_bit(bits.data(), k);
                valid = Buffer::from_vector(std::move(bits));
            }
        }
        switch (n.kind) {
            case Node::Kind::Struct: {
                for (std::size_t i = 1; i < n.children.size(); ++i) check_sibling(n, d, n.children[i]);
                std::vector<ArrayPtr> children;
                for (const auto& c : n.children) children.push_back(build(c, len));
                return make_array(n.field.type, len, {valid}, std::move(children));
            }
            case Node::Kind::List: {
                const Node& item = n.children[0];
                const auto child_pos = positions(item);
                std::vector<std::int64_t> offsets(static_cast<std::size_t>(len) + 1);
                std::size_t j = 0;
                for (std::int64_t k = 0; k < len; ++k) {
                    const std::int64_t q = pos[static_cast<std::size_t>(k)];
                    while (j < child_pos.size() && child_pos[j] < q) ++j;
                    offsets[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(j);
                }
                offsets[static_cast<std::size_t>(len)] = static_cast<std::int64_t>(child_pos.size());
                ArrayPtr child = build(item, static_cast<std::int64_t>(child_pos.size()));
                Buffer off;
                if (n.field.type.id == TypeId::LargeList) {
                    off = Buffer::from_values(std::move(offsets));
                } else {
                    if (child_pos.size() > static_cast<std::size_t>(INT32_MAX)) throw ParquetError("list too long for 32-bit offsets");
                    std::vector<std::int32_t> o32(offsets.begin(), offsets.end());
                    off = Buffer::from_values(std::move(o32));
                }
                return make_array(n.field.type, len, {valid, off}, {child});
            }
            case Node::Kind::Leaf: break;
        }
        return build_leaf(n, d, len, flat, pos, valid);
    }

    ArrayPtr build_leaf(const Node& n, LeafData& d, std::int64_t len, bool flat, const std::vector<std::int64_t>& pos,
                        Buffer valid) const {
        const DataType& t = n.field.type;
        if (t.id == TypeId::Null) return make_null_array(t, len);
        // Value slot of row k: the running count of present entries.
        std::vector<std::int64_t> slot;
        const bool dense = d.count == static_cast<std::size_t>(len) && flat;
        if (!dense) {
            slot.assign(static_cast<std::size_t>(len), -1);
            std::int64_t v = 0;
            std::size_t k = 0;
            for (std::size_t q = 0; q < d.entries; ++q) {
                const bool present = d.def.empty() || d.def[q] == n.def;
                if (flat) {
                    if (present) slot[q] = v;
                } else {
                    while (k < pos.size() && static_cast<std::size_t>(pos[k]) < q) ++k;
                    if (k < pos.size() && static_cast<std::size_t>(pos[k]) == q && present) slot[k] = v;
                }
                if (present) ++v;
            }
        }
        auto src = [&](std::int64_t k) -> std::int64_t { return dense ? k : slot[static_cast<std::size_t>(k)]; };
        const std::size_t w = static_cast<std::size_t>(d.width);

        if (t.id == TypeId::Boolean) {
            std::vector<std::uint8_t> bits(static_cast<std::size_t>((len + 7) / 8), 0);
            for (std::int64_t k = 0; k < len; ++k) {
                const auto s = src(k);
                if (s >= 0 && d.fixed[static_cast<std::size_t>(s)]) set_bit(bits.data(), k);
            }
            return make_array(t, len, {valid, Buffer::from_vector(std::move(bits))});
        }
        if (d.type == PhysicalType::ByteArray) return build_bytes(t, d, len, src, valid);

        // Fixed width: same-size values are moved when dense, else scattered.
        auto scatter = [&]<class Out>(Out*, auto convert) {
            std::vector<Out> out(static_cast<std::size_t>(len));
            for (std::int64_t k = 0; k < len; ++k) {
                const auto s = src(k);
                if (s >= 0) out[static_cast<std::size_t>(k)] = convert(d.fixed.data() + static_cast<std::size_t>(s) * w);
            }
            return make_array(t, len, {valid, Buffer::from_values(std::move(out))});
        };
        auto load = []<class T>(T*) { return [](const std::uint8_t* p) { T v; std::memcpy(&v, p, sizeof v); return v; }; };
        const int out_width = byte_width(t);
        if (out_width == static_cast<int>(w) && t.id != TypeId::Decimal128 && t.id != TypeId::Decimal256 &&
            t.id != TypeId::Date64) {
            if (dense) return make_array(t, len, {valid, Buffer::from_vector(std::move(d.fixed))});
            std::vector<std::uint8_t> out(static_cast<std::size_t>(len) * w, 0);
            for (std::int64_t k = 0; k < len; ++k) {
                const auto s = src(k);
                if (s >= 0) std::memcpy(out.data() + static_cast<std::size_t>(k) * w, d.fixed.data() + static_cast<std::size_t>(s) * w, w);
            }
            return make_array(t, len, {valid, Buffer::from_vector(std::move(out))});
        }
        switch (t.id) {
            case TypeId::Int8: return scatter((std::int8_t*)nullptr, [&](const std::uint8_t* p) { return static_cast<std::int8_t>(load((std::int32_t*)nullptr)(p)); });
            case TypeId::UInt8: return scatter((std::uint8_t*)nullptr, [&](const std::uint8_t* p) { return static_cast<std::uint8_t>(load((std::int32_t*)nullptr)(p)); });
            case TypeId::Int16: return scatter((std::int16_t*)nullptr, [&](const std::uint8_t* p) { return static_cast<std::int16_t>(load((std::int32_t*)nullptr)(p)); });
            case TypeId::UInt16: return scatter((std::uint16_t*)nullptr, [&](const std::uint8_t* p) { return static_cast<std::uint16_t>(load((std::int32_t*)nullptr)(p)); });
            case TypeId::Date64:
                if (w == 4) return scatter((std::int64_t*)nullptr, [&](const std::uint8_t* p) { return std::int64_t{load((std::int32_t*)nullptr)(p)} * 86400000; });
                break;
            case TypeId::Decimal128:
            case TypeId::Decimal256: {
                const int words = t.id == TypeId::Decimal128 ? 2 : 4;
                std::vector<std::uint64_t> out(static_cast<std::size_t>(len) * static_cast<std::size_t>(words), 0);
                for (std::int64_t k = 0; k < len; ++k) {
                    const auto s = src(k);
                    if (s < 0) continue;
                    const std::uint8_t* p = d.fixed.data() + static_cast<std::size_t>(s) * w;
                    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(words));
                    const std::size_t bytes = static_cast<std::size_t>(words) * 8;
                    if (d.type == PhysicalType::Int32 || d.type == PhysicalType::Int64) {
                        const std::int64_t v = d.type == PhysicalType::Int32 ? load((std::int32_t*)nullptr)(p) : load((std::int64_t*)nullptr)(p);
                        std::memcpy(dst, &v, 8);
                        std::memset(dst + 8, v < 0 ? 0xFF : 0, bytes - 8);
                    } else {
                        if (w > bytes) throw ParquetError("decimal wider than its type");
                        const bool neg = w > 0 && (p[0] & 0x80);
                        std::memset(dst, neg ? 0xFF : 0, bytes);
                        for (std::size_t b = 0; b < w; ++b) dst[b] = p[w - 1 - b];
                    }
                }
                return make_array(t, len, {valid, Buffer::from_values(std::move(out))});
            }
            default: break;
        }
        throw ParquetError("column " + n.field.name + ": cannot read stored values as " + t.to_string());
    }

    template <class Src>
    ArrayPtr build_bytes(const DataType& t, LeafData& d, std::int64_t len, Src src, Buffer valid) const {
        if (t.id == TypeId::Utf8View || t.id == TypeId::BinaryView) {
            std::vector<std::uint8_t> views(static_cast<std::size_t>(len) * 16, 0);
            if (d.data.size() > static_cast<std::size_t>(INT32_MAX)) throw ParquetError("text too long for a view column");
            for (std::int64_t k = 0; k < len; ++k) {
                const auto s = src(k);
                if (s < 0) continue;
                const auto b = d.offsets[static_cast<std::size_t>(s)], e = d.offsets[static_cast<std::size_t>(s) + 1];
                const std::int32_t n = static_cast<std::int32_t>(e - b);
                std::uint8_t* v = views.data() + static_cast<std::size_t>(k) * 16;
                std::memcpy(v, &n, 4);
                if (n <= 12) {
                    if (n > 0) std::memcpy(v + 4, d.data.data() + b, static_cast<std::size_t>(n));
                } else {
                    std::memcpy(v + 4, d.data.data() + b, 4);
                    const std::int32_t buf = 0, off = static_cast<std::int32_t>(b);
                    std::memcpy(v + 8, &buf, 4);
                    std::memcpy(v + 12, &off, 4);
                }
            }
            return make_array(t, len, {valid, Buffer::from_vector(std::move(views)), Buffer::copy_of(d.data.data(), static_cast<std::int64_t>(d.data.size()))});
        }
        const bool large = t.id == TypeId::LargeUtf8 || t.id == TypeId::LargeBinary;
        if (!is_string_like(t.id) && !is_binary_like(t.id)) throw ParquetError("cannot read byte arrays as " + t.to_string());
        std::vector<std::int64_t> off(static_cast<std::size_t>(len) + 1, 0);
        std::vector<std::uint8_t> bytes;
        const bool in_order = d.count == static_cast<std::size_t>(len);
        if (in_order) {
            bytes = std::move(d.data);
            for (std::int64_t k = 0; k <= len; ++k) off[static_cast<std::size_t>(k)] = d.offsets[static_cast<std::size_t>(k)];
            // Null rows in a dense run cannot occur: every row has a value.
        } else {
            for (std::int64_t k = 0; k < len; ++k) {
                const auto s = src(k);
                if (s >= 0) {
                    const auto b = d.offsets[static_cast<std::size_t>(s)], e = d.offsets[static_cast<std::size_t>(s) + 1];
                    bytes.insert(bytes.end(), d.data.begin() + b, d.data.begin() + e);
                }
                off[static_cast<std::size_t>(k) + 1] = static_cast<std::int64_t>(bytes.size());
            }
        }
        if (large) return make_array(t, len, {valid, Buffer::from_values(std::move(off)), Buffer::from_vector(std::move(bytes))});
        if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw ParquetError("text column too long for 32-bit offsets");
        std::vector<std::int32_t> o32(off.begin(), off.end());
        return make_array(t, len, {valid, Buffer::from_values(std::move(o32)), Buffer::from_vector(std::move(bytes))});
    }
};

// ---- Types the Parquet tree cannot express, restored from the stored Arrow schema ----

// The values dictionary-encoded in first-seen order, nulls kept as null indices.
ArrayPtr dictionary_encode(const ArrayPtr& values, const DataType& to) {
    const Array& a = *values;
    const std::int64_t len = a.length;
    const DataType& index = *to.index_type;
    const std::size_t iw = static_cast<std::size_t>(byte_width(index));
    const bool is_signed = is_signed_integer(index.id);
    const std::uint64_t most = iw >= 8 ? (is_signed ? std::uint64_t{INT64_MAX} : UINT64_MAX)
                                       : (std::uint64_t{1} << (iw * 8 - (is_signed ? 1 : 0))) - 1;
    const TypeId id = a.type.id;
    const bool by_bytes = is_string_like(id) || is_binary_like(id) || id == TypeId::FixedSizeBinary;
    const int w = by_bytes || id == TypeId::Boolean || id == TypeId::Null ? 0 : byte_width(a.type);
    // A dictionary of Null (pandas' empty categorical) holds only null indices.
    if (!by_bytes && id != TypeId::Boolean && id != TypeId::Null && w <= 0)
        throw ParquetError("cannot read a dictionary of " + a.type.to_string());
    std::unordered_map<std::string_view, std::uint64_t> seen;
    std::vector<std::int64_t> first;
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(len) * iw, 0);
    const char* fixed = w > 0 ? reinterpret_cast<const char*>(a.buffers[1].data()) : nullptr;
    static const char kBools[2] = {0, 1};
    for (std::int64_t i = 0; i < len; ++i) {
        if (a.is_null(i)) continue;
        const std::string_view key = by_bytes ? a.bytes_value(i)
                                     : w > 0  ? std::string_view(fixed + (a.offset + i) * w, static_cast<std::size_t>(w))
                                              : std::string_view(kBools + (a.bool_value(i) ? 1 : 0), 1);
        auto [it, fresh] = seen.emplace(key, first.size());
        if (fresh) {
            if (first.size() > most) throw ParquetError("dictionary too large for its index type");
            first.push_back(i);
        }
        const std::uint64_t k = it->second;
        std::memcpy(indices.data() + static_cast<std::size_t>(i) * iw, &k, iw);  // little-endian
    }
    ArrayPtr dict = take(a, std::span<const std::int64_t>(first));
    return make_array(to, len, {validity_bitmap(a), Buffer::from_vector(std::move(indices))}, {}, std::move(dict));
}

// An array assembled in the form assembled_type gives, turned into the stored Arrow type.
ArrayPtr restore(const ArrayPtr& array, const DataType& to) {
    const Array& a = *array;
    if (a.type == to) return array;
    switch (to.id) {
        case TypeId::Dictionary: return dictionary_encode(restore(array, *to.value_type), to);
        case TypeId::FixedSizeList: {
            if (a.type.id != TypeId::List && a.type.id != TypeId::LargeList) break;
            const std::int64_t size = to.fixed_size;
            // Parquet keeps no elements under a null list; the fixed layout has `size` null ones there.
            std::vector<std::int64_t> rows;
            rows.reserve(static_cast<std::size_t>(a.length * size));
            for (std::int64_t i = 0; i < a.length; ++i) {
                if (a.is_null(i)) {
                    rows.insert(rows.end(), static_cast<std::size_t>(size), -1);
                    continue;
                }
                const auto [b, e] = a.list_range(i);
                if (e - b != size) throw ParquetError("a fixed-size list holds another number of elements");
                for (std::int64_t k = b; k < e; ++k) rows.push_back(k);
            }
            ArrayPtr items = restore(take(*a.children[0], std::span<const std::int64_t>(rows)), to.children[0]->type);
            return make_array(to, a.length, {validity_bitmap(a)}, {std::move(items)});
        }
        case TypeId::List:
        case TypeId::LargeList:
            if (a.type.id != to.id) break;
            return make_array(to, a.length, a.buffers, {restore(a.children[0], to.children[0]->type)}, nullptr, a.offset);
        case TypeId::Struct: {
            if (a.type.id != TypeId::Struct || a.children.size() != to.children.size()) break;
            std::vector<ArrayPtr> children;
            for (std::size_t k = 0; k < to.children.size(); ++k) children.push_back(restore(a.children[k], to.children[k]->type));
            return make_array(to, a.length, a.buffers, std::move(children), nullptr, a.offset);
        }
        default: break;
    }
    return cast(array, to);
}

// The checks building a flat text column's array from one row group's values would make, with its
// messages: the bytes are UTF-8 and no value starts inside a character (row `i` of the group).
void check_group_utf8(const LeafData& d, int max_def) {
    if (all_ascii(d.data.data(), d.data.size())) return;
    const std::string_view all(reinterpret_cast<const char*>(d.data.data()), d.data.size());
    if (!valid_utf8(all)) throw ArrowError(ArrowError::Kind::InvalidArgument, "invalid UTF-8 sequence in Utf8 array");
    std::size_t value = 0;
    for (std::size_t row = 0; row < d.entries; ++row) {
        if (!d.def.empty() && d.def[row] != max_def) continue;
        const auto b = d.offsets[value], e = d.offsets[value + 1];
        ++value;
        if (e > b && (d.data[static_cast<std::size_t>(b)] & 0xC0) == 0x80)
            throw ArrowError(ArrowError::Kind::InvalidArgument, "Utf8 offset " + std::to_string(row) + " splits a character");
    }
}

// A column's final values, written once by the decoders (so left unset).
std::shared_ptr<std::uint8_t[]> column_buffer(std::size_t bytes) { return allocate_column_memory(bytes); }

void check_names(const Field& f) {
    if (!valid_utf8(f.name)) throw ParquetError("a column name is not valid UTF-8");
    for (const auto& c : f.type.children) check_names(*c);
    if (f.type.value_type) check_names(Field("", *f.type.value_type, true));
}

void collect_leaves(const Node& n, std::vector<std::size_t>& out) {
    if (n.kind == Node::Kind::Leaf) out.push_back(static_cast<std::size_t>(n.leaf));
    for (const auto& c : n.children) collect_leaves(c, out);
}

}  // namespace

std::shared_ptr<FileReader> FileReader::open(const std::string& path) {
    auto r = std::make_shared<FileReader>();
    r->file_ = InputFile::open(path);
    return read_unchanged(r->file_, [&] { return read_footer(r); });
}

std::shared_ptr<FileReader> FileReader::read_footer(std::shared_ptr<FileReader> r) {
    const std::uint64_t size = r->file_.size();
    if (size < 12) throw ParquetError("file is too small to be a Parquet file");
    std::uint8_t tail[8];
    r->file_.read_at(size - 8, tail, 8);
    std::uint8_t head[4];
    r->file_.read_at(0, head, 4);
    if (std::memcmp(tail + 4, "PAR1", 4) != 0 || std::memcmp(head, "PAR1", 4) != 0)
        throw ParquetError("not a Parquet file (magic bytes missing)");
    std::uint32_t len;
    std::memcpy(&len, tail, 4);
    if (len > size - 12 || len > kMaxFooter) throw ParquetError("footer size exceeds the file");
    std::vector<std::uint8_t> footer(len);
    r->file_.read_at(size - 8 - len, footer.data(), len);
    r->meta_ = read_file_metadata(footer.data(), footer.size());
    const std::uint64_t data_end = size - 8 - len;

    if (r->meta_.num_rows < 0) throw ParquetError("negative row count");
    // Names become Python texts; one that is not UTF-8 would fail long after the read.
    for (const auto& e : r->meta_.schema)
        if (!valid_utf8(e.name)) throw ParquetError("a column name is not valid UTF-8");
    std::optional<Schema> stored;
    KeyValueMetadata plain;
    for (const auto& kv : r->meta_.key_value_metadata) {
        if (kv.key == "ARROW:schema") {
            // A damaged entry is an error: read without it, a table would lose its types and the
            // metadata that says what the file holds.
            if (!kv.value) throw ParquetError("Arrow schema entry without a value");
            stored = decode_arrow_schema(*kv.value);
        } else {
            plain.set(kv.key, kv.value.value_or(""));
        }
    }
    std::unique_ptr<FileSchema> tree;
    if (stored) {
        try {
            tree = std::make_unique<FileSchema>(schema_for_read(r->meta_.schema, &*stored));
        } catch (const ParquetError&) {
            tree.reset();
        }
    }
    if (!tree) tree = std::make_unique<FileSchema>(schema_for_read(r->meta_.schema, nullptr));
    r->tree_ = std::move(tree);
    std::vector<Field> fields;
    for (const auto& n : r->tree_->roots) fields.push_back(n.read_as ? n.field.with_type(*n.read_as) : n.field);
    if (stored)
        for (const auto& [k, v] : stored->metadata.pairs())
            if (!plain.contains(k)) plain.set(k, v);
    for (const auto& f : fields) check_names(f);
    r->schema_ = make_schema(std::move(fields), std::move(plain));
    for (const auto& n : r->tree_->roots) {
        r->root_leaves_.emplace_back();
        collect_leaves(n, r->root_leaves_.back());
    }
    std::int64_t total = 0;
    for (const auto& g : r->meta_.row_groups) {
        if (g.columns.size() != r->tree_->leaves.size()) throw ParquetError("row group column count differs from the schema");
        if (g.num_rows < 0 || g.num_rows > INT64_MAX - total) throw ParquetError("bad row group size");
        total += g.num_rows;
        for (const auto& c : g.columns) {
            const auto& m = c.meta;
            if (m.data_page_offset < 0 || static_cast<std::uint64_t>(m.data_page_offset) >= data_end ||
                m.total_compressed_size < 0 || static_cast<std::uint64_t>(m.total_compressed_size) > data_end)
                throw ParquetError("column chunk lies outside the file");
        }
    }
    if (total != r->meta_.num_rows) throw ParquetError("row groups do not add up to the file's row count");
    return r;
}

RecordBatch FileReader::read_row_group(std::size_t group, const std::vector<std::size_t>& columns, bool parallel) const {
    return read_unchanged(file_, [&] { return read_group(group, columns, parallel); });
}

RecordBatch FileReader::read_group(std::size_t group, const std::vector<std::size_t>& columns, bool parallel) const {
    const auto& g = meta_.row_groups.at(group);
    const std::uint64_t limit = file_.size() - 8;
    std::vector<LeafData> leaves(tree_->leaves.size());
    std::vector<std::size_t> wanted;
    for (std::size_t c : columns)
        for (std::size_t l : root_leaves_[c]) wanted.push_back(l);
    // Column chunks decode independently; the first failure in column order is reported.
    std::vector<std::exception_ptr> errors(std::max(wanted.size(), columns.size()));
    auto rethrow_first = [&] {
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
    };
    auto each = [&](std::size_t n, const auto& body) {
        if (parallel) tbb::parallel_for(std::size_t{0}, n, body);
        else
            for (std::size_t i = 0; i < n; ++i) body(i);
    };
    each(wanted.size(), [&](std::size_t i) {
        try {
            leaves[wanted[i]] = read_chunk(file_, limit, g.columns[wanted[i]], *tree_->leaves[wanted[i]], g.num_rows);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    rethrow_first();
    std::vector<ArrayPtr> arrays(columns.size());
    const Assembler as{leaves};
    each(columns.size(), [&](std::size_t i) {
        try {
            const Node& root = tree_->roots[columns[i]];
            arrays[i] = as.build(root, g.num_rows);
            if (root.read_as) arrays[i] = restore(arrays[i], *root.read_as);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    rethrow_first();
    std::vector<Field> fields;
    for (std::size_t c : columns) fields.push_back(schema_->fields[c]);
    return RecordBatch::make(make_schema(std::move(fields), schema_->metadata), std::move(arrays), g.num_rows);
}

RecordBatch FileReader::read_all_row_groups(const std::vector<std::size_t>& columns, std::uint64_t memory) const {
    return read_unchanged(file_, [&] { return read_groups(columns, memory); });
}

RecordBatch FileReader::read_groups(const std::vector<std::size_t>& columns, std::uint64_t memory) const {
    const std::size_t groups = meta_.row_groups.size();
    const std::uint64_t limit = file_.size() - 8;
    const std::int64_t rows = meta_.num_rows;
    std::vector<std::int64_t> first_row(groups + 1, 0);
    for (std::size_t g = 0; g < groups; ++g) first_row[g + 1] = first_row[g] + meta_.row_groups[g].num_rows;

    // A flat leaf whose stored values have the width of its Arrow values is decoded in place.
    struct Whole {
        int width = 0;  // 0: assembled group by group and joined
        bool text = false;  // a flat text or binary column: checked group by group, joined once
        std::uint8_t* data = nullptr;
        std::shared_ptr<std::uint8_t[]> owner;
        bool zeroed = false;  // `owner` reads as zeros where nothing was written
        // A text column with 32-bit offsets: its offsets, made before decoding, so that dictionary
        // indices are kept in the rows' slots (no block of their own) and become the offsets there.
        std::shared_ptr<std::uint8_t[]> text_offsets;
    };
    std::vector<Whole> whole(columns.size());
    // A whole column is sized from the footer's row counts before any page is read: only when every
    // chunk's count is one its chunk could hold (as its decoding will check) and all of them fit in
    // the memory there is. Other columns are assembled group by group, failing as they would.
    std::uint64_t planned = 0;
    std::vector<std::size_t> wanted;
    std::vector<std::size_t> column_of;  // the column of each wanted leaf
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Node& root = tree_->roots[columns[i]];
        if (root.kind == Node::Kind::Leaf && !root.read_as && root.rep == 0) {
            const DataType& t = root.field.type;
            const int w = fixed_width(root.physical, root.type_length);
            auto plausible_counts = [&] {
                bool plausible = true;
                for (const auto& g : meta_.row_groups) {
                    const auto& m = g.columns[root_leaves_[columns[i]][0]].meta;
                    plausible = plausible && m.total_compressed_size >= 0 &&
                                g.num_rows <= (std::int64_t{1} << 24) + 64 * std::min<std::int64_t>(m.total_compressed_size, INT64_MAX / 128);
                }
                return plausible;
            };
            if (root.physical == PhysicalType::ByteArray &&
                (t.id == TypeId::Utf8 || t.id == TypeId::Binary || t.id == TypeId::LargeUtf8 || t.id == TypeId::LargeBinary)) {
                whole[i].text = true;
                const std::uint64_t bytes = (static_cast<std::uint64_t>(rows) + 1) * 4;
                if ((t.id == TypeId::Utf8 || t.id == TypeId::Binary) && static_cast<std::uint64_t>(rows) < UINT64_MAX / 8 &&
                    plausible_counts() && bytes <= memory - std::min(memory, planned)) {
                    // Without it the indices take memory of their own and the join makes the offsets,
                    // failing there as it would.
                    try {
                        whole[i].text_offsets = column_buffer(static_cast<std::size_t>(bytes));
                        planned += bytes;
                    } catch (const std::bad_alloc&) {
                    }
                }
            }
            if (w > 0 && byte_width(t) == w && root.physical != PhysicalType::Boolean &&
                root.physical != PhysicalType::ByteArray && root.physical != PhysicalType::Int96 &&
                t.id != TypeId::Boolean && t.id != TypeId::Decimal128 && t.id != TypeId::Decimal256 &&
                t.id != TypeId::Date64 && t.id != TypeId::Null) {
                const bool plausible = plausible_counts();
                const std::uint64_t bytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(w);
                if (plausible && bytes / static_cast<std::uint64_t>(w) == static_cast<std::uint64_t>(rows) &&
                    bytes <= memory - std::min(memory, planned)) {
                    planned += bytes;
                    whole[i].width = w;
                    // Left unset: every row is written, values or zeros under nulls, except where a
                    // fresh mapping's zeros already stand for them.
                    whole[i].owner = columnar::allocate_column_memory(static_cast<std::size_t>(bytes), whole[i].zeroed);
                    whole[i].data = whole[i].owner.get();
                }
            }
        }
        for (std::size_t l : root_leaves_[columns[i]]) {
            wanted.push_back(l);
            column_of.push_back(i);
        }
    }

    const std::size_t per_group = wanted.size();
    std::vector<LeafData> leaves(groups * tree_->leaves.size());
    std::vector<std::exception_ptr> decode_errors(groups * per_group);
    std::vector<char> has_null(groups * columns.size(), 0);
    std::vector<ArrayPtr> arrays(columns.size());
    std::vector<std::exception_ptr> join_errors(columns.size());
    // What building a text column's array from one group would refuse (its columns' slots only).
    std::vector<std::exception_ptr> text_errors(groups * columns.size());

    // A flat text column: each group's offsets moved by the bytes before it, the bytes copied once.
    auto join_text = [&](const Node& root, std::size_t leaf, const std::shared_ptr<std::uint8_t[]>& made) -> ArrayPtr {
        const DataType& t = root.field.type;
        const bool large = t.id == TypeId::LargeUtf8 || t.id == TypeId::LargeBinary;
        const std::size_t per = tree_->leaves.size();
        std::vector<std::uint64_t> start(groups + 1, 0);
        bool any_null = false;
        for (std::size_t g = 0; g < groups; ++g) {
            const LeafData& d = leaves[g * per + leaf];
            start[g + 1] = start[g] + text_bytes(d);
            any_null = any_null || d.count < d.entries;
        }
        const std::uint64_t total = start[groups];
        // Joining the groups' arrays would overflow here.
        if (!large && total > static_cast<std::uint64_t>(INT32_MAX))
            throw ArrowError(ArrowError::Kind::Overflow, "offset overflow in " + t.to_string());
        const std::size_t ow = large ? 8 : 4;
        auto offsets = made ? made : column_buffer((static_cast<std::size_t>(rows) + 1) * ow);
        auto data = column_buffer(static_cast<std::size_t>(total));
        const std::uint16_t max_def = static_cast<std::uint16_t>(tree_->leaves[leaf]->def);
        auto put = [&](std::int64_t row, std::uint64_t v) {
            if (large) {
                const auto x = static_cast<std::int64_t>(v);
                std::memcpy(offsets.get() + static_cast<std::size_t>(row) * 8, &x, 8);
            } else {
                const auto x = static_cast<std::int32_t>(v);
                std::memcpy(offsets.get() + static_cast<std::size_t>(row) * 4, &x, 4);
            }
        };
        std::vector<std::uint8_t> bits(any_null ? static_cast<std::size_t>((rows + 7) / 8) : 0, 0);
        // Bits of neighbouring groups share bytes: they are set before the groups go in parallel.
        if (any_null)
            for (std::size_t g = 0; g < groups; ++g) {
                const LeafData& d = leaves[g * per + leaf];
                for (std::size_t r = 0; r < d.entries; ++r)
                    if (d.def.empty() || d.def[r] == max_def) set_bit(bits.data(), first_row[g] + static_cast<std::int64_t>(r));
            }
        tbb::parallel_for(std::size_t{0}, groups, [&](std::size_t g) {
            LeafData& d = leaves[g * per + leaf];
            const std::int64_t row0 = first_row[g];
            const std::uint64_t base = start[g];
            if (d.deferred) {
                const DictValues& dict = *d.dict;
                const std::uint32_t* idx = d.indices();
                const std::uint64_t end = start[g + 1];
                std::uint64_t at = base;
                // A short value is copied as one block of kDictPad bytes while that stays in this group's
                // part (the dictionary has the spare bytes); the next value overwrites what is past it.
                auto copy = [&](std::uint32_t i) {
                    const auto b = dict.offsets[i];
                    const auto len = static_cast<std::size_t>(dict.offsets[i + 1] - b);
                    if (len <= kDictPad && at + kDictPad <= end)
                        std::memcpy(data.get() + at, dict.data.data() + b, kDictPad);
                    else if (len > 0)
                        std::memcpy(data.get() + at, dict.data.data() + b, len);
                    at += len;
                };
                // The indices may lie in the rows' own offset slots: each is read before its slot is
                // written, and with nulls (a value's index at or before its row) from the back.
                if (d.count == d.entries) {
                    for (std::size_t k = 0; k < d.entries; ++k) {
                        const std::uint32_t i = idx[k];
                        put(row0 + static_cast<std::int64_t>(k), at);
                        copy(i);
                    }
                } else {
                    at = end;
                    std::size_t j = d.count;
                    for (std::size_t r = d.entries; r-- > 0;) {
                        if (d.def[r] == max_def) {
                            const std::uint32_t i = idx[--j];
                            const auto b = dict.offsets[i];
                            const auto len = static_cast<std::size_t>(dict.offsets[i + 1] - b);
                            at -= len;
                            if (len > 0) std::memcpy(data.get() + at, dict.data.data() + b, len);
                        }
                        put(row0 + static_cast<std::int64_t>(r), at);
                    }
                }
                d.index = nullptr;
                d.index_memory.reset();
                d.dict.reset();
            } else if (d.count == d.entries) {
                for (std::size_t k = 0; k < d.entries; ++k) put(row0 + static_cast<std::int64_t>(k), base + static_cast<std::uint64_t>(d.offsets[k]));
            } else {
                std::size_t j = 0;
                for (std::size_t r = 0; r < d.entries; ++r) {
                    put(row0 + static_cast<std::int64_t>(r), base + static_cast<std::uint64_t>(d.offsets[j]));
                    if (d.def[r] == max_def) ++j;
                }
            }
            if (!d.data.empty()) std::memcpy(data.get() + base, d.data.data(), d.data.size());
            // Freed here without allocating: nothing may throw out of the loop.
            std::vector<std::uint8_t>().swap(d.data);
            std::vector<std::int64_t>().swap(d.offsets);
            std::vector<std::uint16_t>().swap(d.def);
        });
        put(rows, total);
        Buffer valid = any_null ? Buffer::from_vector(std::move(bits)) : Buffer();
        return make_array(t, rows,
                          {std::move(valid), Buffer(offsets.get(), (rows + 1) * static_cast<std::int64_t>(ow), offsets),
                           Buffer(data.get(), static_cast<std::int64_t>(total), data)});
    };

    // A text column is joined by whichever task finishes its last chunk, while the other chunks
    // still decode: the chunks of text columns go first, the rest largest first, so that the work
    // left for the end is small.
    std::vector<std::atomic<std::size_t>> text_left(columns.size());
    for (auto& c : text_left) c.store(groups, std::memory_order_relaxed);
    std::vector<std::size_t> order(groups * per_group);
    for (std::size_t t = 0; t < order.size(); ++t) order[t] = t;
    auto decoded_bytes = [&](std::size_t t) {
        return meta_.row_groups[t / per_group].columns[wanted[t % per_group]].meta.total_uncompressed_size;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool ta = whole[column_of[a % per_group]].text, tb = whole[column_of[b % per_group]].text;
        if (ta != tb) return ta;
        return !ta && decoded_bytes(a) > decoded_bytes(b);
    });
    auto decode = [&](std::size_t t) {
        const std::size_t g = t / per_group, k = t % per_group, leaf = wanted[k];
        const RowGroup& group = meta_.row_groups[g];
        const Whole& w = whole[column_of[k]];
        try {
            std::uint8_t* dest = w.width ? w.data + static_cast<std::size_t>(first_row[g]) * static_cast<std::size_t>(w.width) : nullptr;
            std::uint32_t* const index_dest =
                w.text_offsets ? reinterpret_cast<std::uint32_t*>(w.text_offsets.get()) + first_row[g] : nullptr;
            LeafData d = read_chunk(file_, limit, group.columns[leaf], *tree_->leaves[leaf], group.num_rows, dest, w.text,
                                    index_dest, w.zeroed);
            if (w.width && d.count < d.entries) {
                // Present values come first; spread them to their rows from the back, zeros under nulls.
                // Rows past all the decoding wrote still hold a fresh block's zeros.
                const std::size_t width = static_cast<std::size_t>(w.width);
                const std::uint16_t max_def = static_cast<std::uint16_t>(tree_->leaves[leaf]->def);
                const std::size_t written = std::max(d.dest_used, d.dest_reach);
                const std::size_t clean = w.zeroed ? std::min(d.entries, (written + width - 1) / width) : d.entries;
                std::size_t v = d.count, r = d.entries;
                while (v > 0) {
                    --r;
                    if (d.def[r] == max_def) {
                        --v;
                        if (v != r) std::memcpy(dest + r * width, dest + v * width, width);
                    } else if (r < clean) {
                        std::memset(dest + r * width, 0, width);
                    }
                }
                // The rows left are all nulls.
                std::memset(dest, 0, std::min(r, clean) * width);
                has_null[g * columns.size() + column_of[k]] = 1;
            }
            if (w.width) {
                d.rep = {};
                if (!has_null[g * columns.size() + column_of[k]]) d.def = {};
            }
            leaves[g * tree_->leaves.size() + leaf] = std::move(d);
        } catch (...) {
            decode_errors[t] = std::current_exception();
            return;
        }
        const std::size_t i = column_of[k];
        if (!whole[i].text) return;
        try {
            // What building this group's array would refuse, in the words it would use.
            const Node& root = tree_->roots[columns[i]];
            const LeafData& d = leaves[g * tree_->leaves.size() + leaf];
            const TypeId id = root.field.type.id;
            if ((id == TypeId::Utf8 || id == TypeId::Binary) && text_bytes(d) > static_cast<std::size_t>(INT32_MAX))
                throw ParquetError("text column too long for 32-bit offsets");
            // Values kept as indices come from an ASCII dictionary: nothing to check.
            if ((id == TypeId::Utf8 || id == TypeId::LargeUtf8) && !d.data.empty()) check_group_utf8(d, root.def);
        } catch (...) {
            text_errors[g * columns.size() + i] = std::current_exception();
            return;
        }
        // A group that failed leaves the column unjoined: its error is reported before the join's.
        if (text_left[i].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        try {
            arrays[i] = join_text(tree_->roots[columns[i]], leaf, whole[i].text_offsets);
        } catch (...) {
            join_errors[i] = std::current_exception();
        }
    };
    // Each worker takes the next task in that order.
    std::atomic<std::size_t> next{0};
    const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, std::min(workers, order.size()), 1),
        [&](const tbb::blocked_range<std::size_t>&) {
            for (std::size_t at; (at = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) decode(order[at]);
        },
        tbb::simple_partitioner());
    // Groups are assembled up to the first one that failed to decode, whose error comes after theirs.
    std::size_t decoded = groups;
    std::exception_ptr decode_error;
    for (std::size_t t = 0; t < decode_errors.size() && !decode_error; ++t)
        if (decode_errors[t]) {
            decoded = t / per_group;
            decode_error = decode_errors[t];
        }

    std::vector<std::size_t> assembled;  // built group by group (text columns only checked)
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (!whole[i].width) assembled.push_back(i);
    std::vector<ArrayPtr> parts(decoded * assembled.size());
    std::vector<std::exception_ptr> build_errors(parts.size());
    tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t t) {
        const std::size_t g = t / assembled.size(), i = assembled[t % assembled.size()];
        try {
            const Node& root = tree_->roots[columns[i]];
            if (whole[i].text) {
                // Checked as the group was decoded.
                if (text_errors[g * columns.size() + i]) std::rethrow_exception(text_errors[g * columns.size() + i]);
                return;
            }
            // The assembler looks leaves up by index; it is given this group's leaves of the column.
            std::vector<LeafData> mine(tree_->leaves.size());
            for (std::size_t l : root_leaves_[columns[i]]) mine[l] = std::move(leaves[g * tree_->leaves.size() + l]);
            const Assembler assembler{mine};
            ArrayPtr a = assembler.build(root, meta_.row_groups[g].num_rows);
            if (root.read_as) a = restore(a, *root.read_as);
            parts[t] = std::move(a);
        } catch (...) {
            build_errors[t] = std::current_exception();
        }
    });
    for (const auto& e : build_errors)
        if (e) std::rethrow_exception(e);
    if (decode_error) std::rethrow_exception(decode_error);

    tbb::parallel_for(std::size_t{0}, columns.size(), [&](std::size_t i) {
        try {
            if (whole[i].width) {
                Buffer valid;
                bool any = false;
                for (std::size_t g = 0; g < groups; ++g) any = any || has_null[g * columns.size() + i];
                if (any) {
                    std::vector<std::uint8_t> bits(static_cast<std::size_t>((rows + 7) / 8), 0);
                    const std::size_t leaf = root_leaves_[columns[i]][0];
                    const std::uint16_t max_def = static_cast<std::uint16_t>(tree_->leaves[leaf]->def);
                    for (std::size_t g = 0; g < groups; ++g) {
                        const std::int64_t from = first_row[g];
                        if (!has_null[g * columns.size() + i]) {
                            for (std::int64_t r = from; r < first_row[g + 1]; ++r) set_bit(bits.data(), r);
                            continue;
                        }
                        const auto& def = leaves[g * tree_->leaves.size() + leaf].def;
                        for (std::size_t r = 0; r < def.size(); ++r)
                            if (def[r] == max_def) set_bit(bits.data(), from + static_cast<std::int64_t>(r));
                    }
                    valid = Buffer::from_vector(std::move(bits));
                }
                const Node& root = tree_->roots[columns[i]];
                Buffer values(whole[i].data, rows * whole[i].width, whole[i].owner);
                arrays[i] = make_array(root.field.type, rows, {std::move(valid), std::move(values)});
                return;
            }
            // Joined as its last chunk was decoded.
            if (whole[i].text) return;
            const std::size_t slot = static_cast<std::size_t>(std::find(assembled.begin(), assembled.end(), i) - assembled.begin());
            std::vector<ArrayPtr> pieces;
            pieces.reserve(groups);
            for (std::size_t g = 0; g < groups; ++g) pieces.push_back(parts[g * assembled.size() + slot]);
            arrays[i] = concatenate(pieces);
        } catch (...) {
            join_errors[i] = std::current_exception();
        }
    });
    for (const auto& e : join_errors)
        if (e) std::rethrow_exception(e);
    std::vector<Field> fields;
    for (std::size_t c : columns) fields.push_back(schema_->fields[c]);
    return RecordBatch::make(make_schema(std::move(fields), schema_->metadata), std::move(arrays), rows);
}

// The chosen columns of one row group, decoded page by page as their rows are taken.
class RowGroupCursor {
public:
    RowGroupCursor(const FileReader& file, std::size_t group, const std::vector<std::size_t>& columns, bool parallel)
        : file_(file), columns_(columns), parallel_(parallel), left_(file.meta_.row_groups.at(group).num_rows) {
        const RowGroup& g = file.meta_.row_groups[group];
        const std::uint64_t limit = file.file_.size() - 8;
        for (std::size_t c : columns)
            for (std::size_t l : file.root_leaves_[c]) {
                wanted_.push_back(l);
                cursors_.emplace_back(file.file_, limit, g.columns[l], *file.tree_->leaves[l], g.num_rows, false);
            }
    }

    std::int64_t left() const noexcept { return left_; }

    // The next `n` rows (at most left()). Throws ParquetError.
    RecordBatch take(std::int64_t n) {
        std::vector<LeafData> leaves(file_.tree_->leaves.size());
        // Leaves decode independently; the first failure in column order is reported.
        std::vector<std::exception_ptr> errors(std::max(wanted_.size(), columns_.size()));
        auto rethrow_first = [&] {
            for (const auto& e : errors)
                if (e) std::rethrow_exception(e);
        };
        auto each = [&](std::size_t count, const auto& body) {
            if (parallel_) tbb::parallel_for(std::size_t{0}, count, body);
            else
                for (std::size_t i = 0; i < count; ++i) body(i);
        };
        each(wanted_.size(), [&](std::size_t i) {
            try {
                leaves[wanted_[i]] = cursors_[i].take(static_cast<std::size_t>(n));
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
        rethrow_first();
        std::vector<ArrayPtr> arrays(columns_.size());
        const Assembler as{leaves};
        each(columns_.size(), [&](std::size_t i) {
            try {
                const Node& root = file_.tree_->roots[columns_[i]];
                arrays[i] = as.build(root, n);
                if (root.read_as) arrays[i] = cast(arrays[i], *root.read_as);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
        rethrow_first();
        left_ -= n;
        std::vector<Field> fields;
        for (std::size_t c : columns_) fields.push_back(file_.schema_->fields[c]);
        return RecordBatch::make(make_schema(std::move(fields), file_.schema_->metadata), std::move(arrays), n);
    }

    // Once every row is taken: the column chunks hold nothing more.
    void finish() {
        for (auto& c : cursors_) c.finish();
    }

private:
    const FileReader& file_;
    std::vector<std::size_t> columns_;
    bool parallel_;
    std::int64_t left_;
    std::vector<std::size_t> wanted_;
    std::vector<ChunkCursor> cursors_;  // one per wanted leaf
};

BatchReader::BatchReader(std::shared_ptr<FileReader> file, std::vector<std::size_t> columns, std::int64_t batch_size,
                         bool parallel)
    : file_(std::move(file)), columns_(std::move(columns)), batch_size_(std::max<std::int64_t>(batch_size, 1)),
      parallel_(parallel) {
    std::sort(columns_.begin(), columns_.end());
    columns_.erase(std::unique(columns_.begin(), columns_.end()), columns_.end());
    std::vector<Field> fields;
    for (std::size_t c : columns_) fields.push_back(file_->schema()->fields.at(c));
    schema_ = make_schema(std::move(fields), file_->schema()->metadata);
}

BatchReader::BatchReader(BatchReader&&) noexcept = default;
BatchReader& BatchReader::operator=(BatchReader&&) noexcept = default;
BatchReader::~BatchReader() = default;

std::optional<RecordBatch> BatchReader::next() {
    // The position within the file is lost with a failed batch: later rows would land in its place.
    if (failed_) std::rethrow_exception(failed_);
    try {
        // A batch is given only while the file is as it was opened.
        return read_unchanged(*file_, [&] { return next_batch(); });
    } catch (...) {
        failed_ = std::current_exception();
        group_.reset();
        throw;
    }
}

std::optional<RecordBatch> BatchReader::next_batch() {
    std::vector<RecordBatch> parts;
    std::int64_t got = 0;
    while (got < batch_size_) {
        if (!group_) {
            if (next_group_ >= file_->num_row_groups()) break;
            group_ = std::make_unique<RowGroupCursor>(*file_, next_group_++, columns_, parallel_);
        }
        const std::int64_t n = std::min(batch_size_ - got, group_->left());
        if (n > 0) {
            parts.push_back(group_->take(n));
            got += n;
        }
        if (group_->left() == 0) {
            group_->finish();
            group_.reset();
        }
    }
    if (parts.empty()) return std::nullopt;
    if (parts.size() == 1) return parts[0].with_schema(schema_);
    // Joined column by column, each part's column let go once copied: a batch and one column at most.
    std::vector<std::vector<ArrayPtr>> pieces(schema_->fields.size());
    for (auto& part : parts)
        for (std::size_t i = 0; i < pieces.size(); ++i) pieces[i].push_back(part.column(i));
    parts.clear();
    std::vector<ArrayPtr> columns(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        columns[i] = concatenate(pieces[i]);
        pieces[i].clear();
    }
    return RecordBatch::make(schema_, std::move(columns), got);
}

}  // namespace orvanta::io::parquet
