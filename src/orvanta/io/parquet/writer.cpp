/*
 * Turns Arrow columns into Parquet column chunks and lays them out in a file with its footer.
 * encode_leaf is const and does not touch the file: it derives the levels of one leaf, gathers its
 * present values, tries a dictionary, computes statistics and cuts the entries into compressed
 * pages. The row group calls then write finished chunks: begin_row_group, append_chunk once per
 * leaf in schema order, end_row_group, and close after the last group. Offsets inside a chunk
 * count from its own start until append_chunk adds the file position.
 */
#include "orvanta/io/parquet/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <zstd.h>

#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/io/parquet/arrow_schema.hpp"
#include "orvanta/io/parquet/encoding.hpp"
#include "orvanta/io/parquet/error.hpp"

namespace orvanta::io::parquet {
namespace {

using namespace orvanta::columnar;

// A target, not a cap: it counts uncompressed value bytes, and a page runs past it to finish a
// value or a row.
constexpr std::size_t kPageBytes = 1 << 20;
// Compared with the plain size of the distinct values; one byte over and the column is written
// without a dictionary.
constexpr std::size_t kDictionaryLimit = 1 << 20;

// Levels and the present values of one leaf, in row order.
struct LeafLevels {
    // One entry per level pair, nulls and empty lists included, so def can be longer than values.
    // rep stays empty for a leaf with no list above it.
    std::vector<std::uint16_t> def, rep;
    std::vector<std::int64_t> values;  // indices into the leaf array
    // Stays null when the walk meets no present value; gather handles that case.
    const Array* leaf = nullptr;
};

// Goes down from a top-level row to one leaf and emits a definition and repetition level for each
// place where the path ends. Take an optional list of optional items, with def 1 for the list and
// 3 for the item: a null list emits 0, an empty one 1, a null item 2 and a present item 3. The row
// [7, null] gives the pairs (3,0) and (2,1).
struct Walker {
    std::vector<const Node*> chain;
    std::vector<std::size_t> child;  // struct: the child on the path
    LeafLevels& out;
    bool with_rep;

    void emit(int d, int r) {
        out.def.push_back(static_cast<std::uint16_t>(d));
        if (with_rep) out.rep.push_back(static_cast<std::uint16_t>(r));
    }
    void walk(std::size_t k, const Array& a, std::int64_t i, int r) {
        const Node& n = *chain[k];
        // A null ends the path here whatever lies below, at one level less than a present node
        // has.
        if (n.optional && a.is_null(i)) {
            emit(n.def - 1, r);
            return;
        }
        switch (n.kind) {
            case Node::Kind::Leaf:
                emit(n.def, r);
                out.values.push_back(i);
                out.leaf = &a;
                return;
            // The struct's slice offset is added by hand, because its children are indexed from
            // the start of the unsliced struct.
            case Node::Kind::Struct: walk(k + 1, *a.children[child[k]], a.offset + i, r); return;
            case Node::Kind::List: {
                auto [s, e] = a.list_range(i);
                if (s == e) {
                    emit(n.def, r);
                    return;
                }
                // The first item carries on the repetition level it was called with, since it may
                // also start the row or an outer list; later items repeat at this list's own
                // level.
                for (std::int64_t j = s; j < e; ++j) walk(k + 1, *a.children[0], j, j == s ? r : n.rep + 1);
                return;
            }
        }
    }
};

// Depth-first search by node address. On success chain holds the nodes from n to target and
// child[k] the index taken below chain[k]; on failure both are as they were before the call.
bool find_path(const Node& n, const Node* target, std::vector<const Node*>& chain, std::vector<std::size_t>& child) {
    chain.push_back(&n);
    child.push_back(0);
    if (&n == target) return true;
    for (std::size_t c = 0; c < n.children.size(); ++c) {
        child.back() = c;
        if (find_path(n.children[c], target, chain, child)) return true;
    }
    chain.pop_back();
    child.pop_back();
    return false;
}

// Physical values of the present entries.
struct Values {
    // The values sit in one of several forms: copied into `fixed`, as views in `bytes`, as one
    // whole column behind `view` or `text`, or as several arrays in `runs` or `text_runs`. All but
    // `fixed` point into Arrow buffers without owning them, so the arrays must outlive this object
    // and a dictionary of texts built from it.
    PhysicalType type;
    std::size_t count = 0;
    std::vector<std::uint8_t> fixed;         // Int32/Int64/Float/Double/FLBA, and Boolean one byte each
    std::vector<std::string_view> bytes;     // ByteArray
    // Stays 0 for ByteArray, and also where there were no values to gather, except for
    // fixed-length byte arrays.
    int width = 0;                           // fixed bytes per value
    // A whole column of same-width values is read where it lies instead of copied into `fixed`.
    const std::uint8_t* view = nullptr;
    // So is a whole column of texts without nulls: its offsets (32 or 64 bits) and bytes.
    const std::int32_t* off32 = nullptr;
    const std::int64_t* off64 = nullptr;
    const char* text = nullptr;
    // Same-width values lying in several arrays, in order: (first value, count) of each. data() is
    // then unset; `range` and `for_each_run` read them.
    std::vector<std::pair<const std::uint8_t*, std::size_t>> runs;
    const std::uint8_t* data() const { return view ? view : fixed.data(); }
    // Values [from, from + n) in one piece: where they lie, or copied into `scratch`.
    const std::uint8_t* range(std::size_t from, std::size_t n, std::vector<std::uint8_t>& scratch) const {
        // A result that lies in `scratch` holds only until the caller reuses that buffer.
        const std::size_t w = static_cast<std::size_t>(width);
        if (runs.empty()) return data() + from * w;
        // With runs of 100 and 50 values, from 120 with n 20 becomes position 20 of the second run
        // and needs no copy. From 90 with n 20 crosses the border, so 10 values are copied from
        // each run.
        std::size_t r = 0;
        while (r < runs.size() && from >= runs[r].second) from -= runs[r++].second;
        if (r < runs.size() && from + n <= runs[r].second) return runs[r].first + from * w;
        scratch.resize(n * w);
        for (std::size_t got = 0; got < n; ++r, from = 0) {
            const std::size_t take = std::min(n - got, runs[r].second - from);
            std::memcpy(scratch.data() + got * w, runs[r].first + from * w, take * w);
            got += take;
        }
        return scratch.data();
    }
    template <class F>
    void for_each_run(const F& f) const {
        if (runs.empty()) f(data(), count);
        else
            for (const auto& [p, n] : runs) f(p, n);
    }
    // Texts without nulls lying in several arrays: each array's offsets, bytes and first value.
    struct TextRun {
        const std::int32_t* off32 = nullptr;
        const std::int64_t* off64 = nullptr;
        const char* text = nullptr;
        // Position of the array's first value in the whole column. Starts must rise strictly, as
        // byte_at searches by them.
        std::size_t start = 0;
    };
    std::vector<TextRun> text_runs;
    // byte_at changes this although it is const, so two threads must not call it on the same
    // object at once.
    mutable std::size_t last_run = 0;  // values are mostly read in order
    // Every ByteArray value in order, without a search for the array that holds each.
    template <class F>
    void for_each_text(const F& f) const {
        auto walk = [&](const std::int32_t* o32, const std::int64_t* o64, const char* t, std::size_t from, std::size_t to) {
            if (o32)
                for (std::size_t i = from; i < to; ++i) f(std::string_view(t + o32[i], static_cast<std::size_t>(o32[i + 1] - o32[i])));
            else
                for (std::size_t i = from; i < to; ++i) f(std::string_view(t + o64[i], static_cast<std::size_t>(o64[i + 1] - o64[i])));
        };
        if (!text_runs.empty()) {
            for (std::size_t r = 0; r < text_runs.size(); ++r) {
                // A run ends where the next one starts, and the last ends at count. Positions
                // within a run begin at 0 again because its offsets are already moved to its first
                // value.
                const std::size_t end = r + 1 < text_runs.size() ? text_runs[r + 1].start : count;
                walk(text_runs[r].off32, text_runs[r].off64, text_runs[r].text, 0, end - text_runs[r].start);
            }
        } else if (text) {
            walk(off32, off64, text, 0, count);
        } else {
            for (std::size_t k = 0; k < count; ++k) f(bytes[k]);
        }
    }
    std::string_view byte_at(std::size_t k) const {
        if (!text_runs.empty()) {
            std::size_t r = last_run;
            if (k < text_runs[r].start || (r + 1 < text_runs.size() && k >= text_runs[r + 1].start)) {
                // Finds the first run starting after k and steps back one. With starts 0, 100 and
                // 150, k = 120 lands on the second run, at position 20 within it.
                r = static_cast<std::size_t>(std::upper_bound(text_runs.begin(), text_runs.end(), k,
                                                              [](std::size_t x, const TextRun& t) { return x < t.start; }) -
                                             text_runs.begin()) - 1;
                last_run = r;
            }
            const TextRun& t = text_runs[r];
            const std::size_t i = k - t.start;
            if (t.off32) return {t.text + t.off32[i], static_cast<std::size_t>(t.off32[i + 1] - t.off32[i])};
            return {t.text + t.off64[i], static_cast<std::size_t>(t.off64[i + 1] - t.off64[i])};
        }
        if (!text) return bytes[k];
        if (off32) return {text + off32[k], static_cast<std::size_t>(off32[k + 1] - off32[k])};
        return {text + off64[k], static_cast<std::size_t>(off64[k + 1] - off64[k])};
    }
};

// Arrow keeps decimals little-endian while Parquet wants the highest byte first. 1000 is E8 03 00
// ... in memory and becomes 03 E8 for n = 2. n must not exceed the source width.
void put_be(std::uint8_t* dst, const std::uint8_t* le, int src_len, int n) {
    // Big-endian two's complement, truncated to n bytes (the value fits by precision).
    for (int k = 0; k < n; ++k) dst[k] = le[n - 1 - k];
    (void)src_len;
}

// Types whose Arrow values are their stored values, byte for byte.
bool same_width(TypeId id) {
    // A type listed here is read straight from its Arrow buffer by gather and encode_leaf. The 8
    // and 16 bit integers are left out because they widen to Int32, decimals because their bytes
    // are reversed, and Boolean because Arrow packs it in bits.
    return id == TypeId::Int32 || id == TypeId::Date32 || id == TypeId::Time32 || id == TypeId::UInt32 || id == TypeId::Int64 ||
           id == TypeId::UInt64 || id == TypeId::Time64 || id == TypeId::Timestamp || id == TypeId::Duration ||
           id == TypeId::Float32 || id == TypeId::Float64 || id == TypeId::Float16;
}

// Values at the indices, or the first `all_rows` rows when that is not negative.
Values gather(const Node& leaf, const Array* a, const std::vector<std::int64_t>& given, std::int64_t all_rows) {
    // Picks the cheapest form for the values: a pointer into the array for whole columns of
    // same-width values or texts, otherwise a converted copy or a list of views. Picking by index
    // is needed as soon as nulls or nesting leave gaps.
    Values v;
    v.type = leaf.physical;
    std::vector<std::int64_t> identity;
    const std::vector<std::int64_t>& idx = all_rows >= 0 ? identity : given;
    v.count = all_rows >= 0 ? static_cast<std::size_t>(all_rows) : given.size();
    if (a && all_rows > 0) {
        const TypeId id = leaf.field.type.id;
        // Same-width values of a whole column are copied in one piece.
        const int w = byte_width(leaf.field.type);
        if (same_width(id)) {
            v.width = w;
            // The array's offset counts values, so it is scaled by the width to get bytes.
            const auto* src = a->buffers[1].data() + a->offset * w;
            v.view = src;
            return v;
        }
        if (id == TypeId::Utf8 || id == TypeId::Binary || id == TypeId::LargeUtf8 || id == TypeId::LargeBinary) {
            // The array's offset moves the offsets buffer only. The entries in it are absolute
            // positions in the data buffer, so the text pointer stays at the start.
            v.text = reinterpret_cast<const char*>(a->buffers[2].data());
            if (id == TypeId::Utf8 || id == TypeId::Binary) v.off32 = a->buffers[1].as<std::int32_t>() + a->offset;
            else v.off64 = a->buffers[1].as<std::int64_t>() + a->offset;
            return v;
        }
        // Types that need conversion have no whole-column form, so they get the indices 0 to
        // all_rows - 1 and share the loops below.
        identity.resize(static_cast<std::size_t>(all_rows));
        for (std::int64_t i = 0; i < all_rows; ++i) identity[static_cast<std::size_t>(i)] = i;
    }
    const TypeId id = leaf.field.type.id;
    auto fixed = [&](int w) {
        v.width = w;
        v.fixed.resize(idx.size() * static_cast<std::size_t>(w));
    };
    // No array means that no present value was found. Fixed-length byte arrays still get their
    // width from the schema.
    if (!a || idx.empty()) {
        if (v.type == PhysicalType::FixedLenByteArray) v.width = leaf.type_length;
        return v;
    }
    // The two pointer arguments carry only the types S and D and are not read. Small integers
    // widen by value: an Int8 of -1 becomes an Int32 of -1, a UInt8 of 200 stays 200.
    auto copy_ints = [&]<class S, class D>(S*, D*) {
        fixed(sizeof(D));
        const S* src = a->values<S>();
        D* dst = reinterpret_cast<D*>(v.fixed.data());
        for (std::size_t k = 0; k < idx.size(); ++k) dst[k] = static_cast<D>(src[idx[k]]);
    };
    switch (id) {
        case TypeId::Null: return v;
        case TypeId::Boolean:
            // One byte per value for now; plain_encode packs them into bits.
            fixed(1);
            for (std::size_t k = 0; k < idx.size(); ++k) v.fixed[k] = a->bool_value(idx[k]) ? 1 : 0;
            return v;
        case TypeId::Int8: copy_ints((std::int8_t*)nullptr, (std::int32_t*)nullptr); return v;
        case TypeId::Int16: copy_ints((std::int16_t*)nullptr, (std::int32_t*)nullptr); return v;
        case TypeId::Int32: case TypeId::Date32: case TypeId::Time32:
            copy_ints((std::int32_t*)nullptr, (std::int32_t*)nullptr);
            return v;
        case TypeId::UInt8: copy_ints((std::uint8_t*)nullptr, (std::int32_t*)nullptr); return v;
        case TypeId::UInt16: copy_ints((std::uint16_t*)nullptr, (std::int32_t*)nullptr); return v;
        case TypeId::UInt32: copy_ints((std::uint32_t*)nullptr, (std::uint32_t*)nullptr); return v;
        case TypeId::Int64: case TypeId::Time64: case TypeId::Timestamp: case TypeId::Duration:
            copy_ints((std::int64_t*)nullptr, (std::int64_t*)nullptr);
            return v;
        case TypeId::UInt64: copy_ints((std::uint64_t*)nullptr, (std::uint64_t*)nullptr); return v;
        case TypeId::Float32: copy_ints((float*)nullptr, (float*)nullptr); return v;
        case TypeId::Float64: copy_ints((double*)nullptr, (double*)nullptr); return v;
        case TypeId::Float16: copy_ints((std::uint16_t*)nullptr, (std::uint16_t*)nullptr); return v;
        case TypeId::FixedSizeBinary: {
            fixed(leaf.type_length);
            for (std::size_t k = 0; k < idx.size(); ++k) {
                const auto s = a->bytes_value(idx[k]);
                std::memcpy(v.fixed.data() + k * static_cast<std::size_t>(v.width), s.data(), s.size());
            }
            return v;
        }
        case TypeId::Decimal128:
        case TypeId::Decimal256: {
            const int src = id == TypeId::Decimal128 ? 16 : 32;
            fixed(leaf.type_length);
            for (std::size_t k = 0; k < idx.size(); ++k)
                put_be(v.fixed.data() + k * static_cast<std::size_t>(v.width),
                       a->buffers[1].data() + (a->offset + idx[k]) * src, src, v.width);
            return v;
        }
        default:
            // Only views are stored here; the bytes stay in the array.
            v.bytes.resize(idx.size());
            for (std::size_t k = 0; k < idx.size(); ++k) v.bytes[k] = a->bytes_value(idx[k]);
            return v;
    }
}

// Appends values [from, to) to out in PLAIN form. It reads fixed-width values through data(), so a
// Values made of runs must not come here.
void plain_encode(const Values& v, std::size_t from, std::size_t to, std::vector<std::uint8_t>& out) {
    if (v.type == PhysicalType::Boolean) {
        const std::size_t start = out.size();
        out.resize(start + (to - from + 7) / 8, 0);
        // Bits fill each byte from the lowest up, counted from the first value of the page: true,
        // false, true gives 5. The resize above has set the bytes to zero, so only true values
        // need a write.
        for (std::size_t k = from; k < to; ++k)
            if (v.data()[k]) out[start + ((k - from) >> 3)] |= static_cast<std::uint8_t>(1u << ((k - from) & 7));
        return;
    }
    if (v.type == PhysicalType::ByteArray) {
        for (std::size_t k = from; k < to; ++k) {
            const std::string_view b = v.byte_at(k);
            // Each text follows its length in four little-endian bytes: "ab" is written as 02 00
            // 00 00 61 62.
            const std::uint32_t n = static_cast<std::uint32_t>(b.size());
            const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(&n);
            out.insert(out.end(), p, p + 4);
            out.insert(out.end(), b.begin(), b.end());
        }
        return;
    }
    const std::size_t w = static_cast<std::size_t>(v.width);
    out.insert(out.end(), v.data() + from * w, v.data() + to * w);
}

std::size_t value_size(const Values& v, std::size_t k) {
    if (v.type == PhysicalType::ByteArray) return 4 + v.byte_at(k).size();
    // Counted as a full byte although it packs into a bit, so a Boolean page closes at 1,048,576
    // values, which is 128 KiB of body.
    if (v.type == PhysicalType::Boolean) return 1;
    return static_cast<std::size_t>(v.width);
}

// The compressed `in`, valid until the next call on the thread. Each thread keeps one compression
// context and one output buffer: a fresh one per page costs its allocation and setup (and the
// buffer's page faults), and gives the same bytes.
std::span<const std::uint8_t> zstd(const std::vector<std::uint8_t>& in) {
    struct Context {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        std::vector<std::uint8_t> out;
        ~Context() { ZSTD_freeCCtx(cctx); }
    };
    // Since the buffer is shared by all calls on the thread, a caller must copy the result before
    // it compresses the next page; append_page does that.
    thread_local Context context;
    if (!context.cctx) throw ParquetError("ZSTD compression failed: no memory for a context");
    // The bound is the largest size the compressed form can take, so the output cannot run out of
    // room. The buffer grows when needed and is not shrunk.
    const std::size_t bound = ZSTD_compressBound(in.size());
    if (context.out.size() < bound) context.out.resize(bound);
    const std::size_t n = ZSTD_compressCCtx(context.cctx, context.out.data(), bound, in.data(), in.size(), 1);
    if (ZSTD_isError(n)) throw ParquetError(std::string("ZSTD compression failed: ") + ZSTD_getErrorName(n));
    return {context.out.data(), n};
}

// Chunk statistics: min/max of the present values in the column's sort order, and the nulls.
// `distinct`, where given, holds the distinct values of `v`.
Statistics statistics(const Node& leaf, const Values& v, std::int64_t nulls, const Values* distinct) {
    // Leaves the bounds unset when there is nothing to compare, so a column of nulls reports its
    // null count alone.
    Statistics s;
    s.null_count = nulls;
    if (v.count == 0) return s;
    const TypeId id = leaf.field.type.id;
    // The value's bytes in memory order, which is the plain form without a length prefix.
    auto encode = [](auto x) { return std::string(reinterpret_cast<const char*>(&x), sizeof x); };
    auto minmax = [&]<class T>(T*) {
        // Branch-free so that it vectorizes; a NaN compares false both ways and so is passed over.
        T lo = std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity() : std::numeric_limits<T>::max();
        // Both bounds start at the wrong end of the range, so the first comparable value replaces
        // them both. If nothing does, lo stays above hi and no bounds are written.
        T hi = std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::lowest();
        // Eight running bounds, so that comparisons do not wait on each other; the bounds of a set
        // of values do not depend on the order they are taken in.
        v.for_each_run([&](const std::uint8_t* bytes, std::size_t n) {
            const T* p = reinterpret_cast<const T*>(bytes);
            T a[8], b[8];
            // Each lane starts from the bounds found so far, so the result carries over from one
            // run to the next.
            for (int j = 0; j < 8; ++j) a[j] = lo, b[j] = hi;
            std::size_t k = 0;
            for (; k + 8 <= n; k += 8)
                for (int j = 0; j < 8; ++j) {
                    const T x = p[k + static_cast<std::size_t>(j)];
                    a[j] = x < a[j] ? x : a[j];
                    b[j] = x > b[j] ? x : b[j];
                }
            // The up to seven values left over go through lane 0.
            for (; k < n; ++k) {
                const T x = p[k];
                a[0] = x < a[0] ? x : a[0];
                b[0] = x > b[0] ? x : b[0];
            }
            for (int j = 0; j < 8; ++j) {
                lo = a[j] < lo ? a[j] : lo;
                hi = b[j] > hi ? b[j] : hi;
            }
        });
        // Only values that are all NaN leave the bounds crossed.
        if (lo > hi) return;
        if constexpr (std::is_floating_point_v<T>) {
            // -0.0 and 0.0 compare equal, so which one was kept depends on chance. Widening to
            // -0.0 below and +0.0 above keeps both inside the bounds for a reader that tells them
            // apart.
            if (lo == 0) lo = -T(0);
            if (hi == 0) hi = T(0);
        }
        s.min_value = encode(lo);
        s.max_value = encode(hi);
    };
    switch (v.type) {
        case PhysicalType::Boolean: {
            // lo ends true only if all values are true; hi ends true if at least one is.
            bool lo = true, hi = false;
            for (std::size_t k = 0; k < v.count; ++k) {
                lo = lo && v.data()[k];
                hi = hi || v.data()[k];
            }
            s.min_value = std::string(1, lo ? '\1' : '\0');
            s.max_value = std::string(1, hi ? '\1' : '\0');
            break;
        }
        case PhysicalType::Int32:
            // Unsigned columns share the Int32 storage but sort differently: 3,000,000,000 read as
            // signed would be negative and become the minimum.
            if (id == TypeId::UInt32 || id == TypeId::UInt16 || id == TypeId::UInt8) minmax((std::uint32_t*)nullptr);
            else if (id != TypeId::Null) minmax((std::int32_t*)nullptr);
            break;
        case PhysicalType::Int64:
            if (id == TypeId::UInt64) minmax((std::uint64_t*)nullptr);
            else minmax((std::int64_t*)nullptr);
            break;
        case PhysicalType::Float: minmax((float*)nullptr); break;
        case PhysicalType::Double: minmax((double*)nullptr); break;
        case PhysicalType::ByteArray: {
            // The bounds of a set of texts are those of its distinct texts: a dictionary's are enough.
            const Values& texts = distinct ? *distinct : v;
            // Position 0 exists, because an empty column has returned above and a dictionary of a
            // column with values has an entry. The views compare byte by byte as unsigned values.
            std::string_view lo = texts.byte_at(0), hi = lo;
            texts.for_each_text([&](std::string_view b) {
                if (b < lo) lo = b;
                else if (hi < b) hi = b;
            });
            s.min_value = std::string(lo);
            s.max_value = std::string(hi);
            break;
        }
        // Fixed-length byte arrays, among them decimals and Float16, get a null count but no
        // bounds.
        default: break;
    }
    return s;
}

struct Dictionary {
    // One per present value, in column order, each below values.count. encode_leaf slices it by
    // value position, so nulls must not take a place in it.
    std::vector<std::uint32_t> indices;
    Values values;
};

std::uint64_t hash_bytes(const char* p, std::size_t n) {
    // The length is part of the seed because the tail below is padded with zeros: without it "a"
    // and "a" followed by a zero byte would always collide.
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    auto mix = [&](std::uint64_t w) {
        h ^= w;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    };
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        mix(w);
    }
    if (n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        mix(w);
    }
    h ^= h >> 29;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 32);
}

// Open-addressing set of byte strings numbered in first-seen order (the numbers do not depend on
// the hash). `key(i)` gives the bytes of entry i.
class FirstSeen {
public:
    // Returns the entry's number and whether it is new. `next` must be the number the new entry
    // will get, and the caller has to store its bytes under that number before the next insert,
    // since `key` reads them back on a hash match.
    template <class Key>
    std::pair<std::uint32_t, bool> insert(std::string_view k, std::uint32_t next, const Key& key) {
        // At most half the slots are in use, so every probe meets an empty one and ends. The first
        // insert makes 1024 slots; the 513th entry doubles them.
        if (2 * (count_ + 1) > slots_.size()) grow();
        const std::uint64_t wide = hash_bytes(k.data(), k.size());
        const auto h = static_cast<std::uint32_t>(wide ^ (wide >> 32));
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.id == 0) {
                s = {h, next + 1};
                ++count_;
                return {next, true};
            }
            // The stored hash rules out most other entries without fetching their bytes; equal
            // hashes are still settled by comparing the bytes.
            if (s.hash == h && key(s.id - 1) == k) return {s.id - 1, false};
        }
    }

private:
    struct Slot {
        std::uint32_t hash;
        // Shifted by one so that zeroed slots read as empty while entry 0 remains usable.
        std::uint32_t id;  // entry + 1; 0: empty
    };
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        // The size stays a power of two, which the mask in place of a remainder depends on.
        slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0});
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.id == 0) continue;
            // The entries are known to be distinct, so they move by their stored hash and no keys
            // are compared.
            std::size_t i = s.hash & mask_;
            while (slots_[i].id != 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0, count_ = 0;
};

// The same for values of up to eight bytes, held as words.
class FirstSeenWords {
public:
    // `last`: the count of entries at which the caller gives up, so the one that makes it needs no
    // larger table (nothing is looked up after it).
    explicit FirstSeenWords(std::size_t last = SIZE_MAX) : last_(last) {}
    std::pair<std::uint32_t, bool> insert(std::uint64_t key, std::uint32_t next) {
        // Grows at half full like FirstSeen, except for the entry that ends the attempt. For
        // 4-byte values last_ is 262,145: that entry would double a table of 524,288 slots just
        // before it is thrown away, so it goes into the existing one while a free slot remains.
        if (2 * (count_ + 1) > slots_.size() && !(count_ + 1 >= last_ && count_ + 1 < slots_.size())) grow();
        for (std::size_t i = spot(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.id == 0) {
                // A key of 0 is an ordinary value; the id alone marks a slot as taken.
                s = {key, next + 1};
                ++count_;
                return {next, true};
            }
            if (s.key == key) return {s.id - 1, false};
        }
    }

private:
    struct Slot {
        std::uint64_t key;
        std::uint32_t id;  // entry + 1; 0: empty
    };
    std::size_t spot(std::uint64_t key) const {
        // The mask keeps only low bits, so the high ones are folded in first. Otherwise doubles
        // that differ only in their upper bits would crowd into the same slots.
        key ^= key >> 33;
        key *= 0xFF51AFD7ED558CCDull;
        key ^= key >> 29;
        return static_cast<std::size_t>(key) & mask_;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0});
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.id == 0) continue;
            std::size_t i = spot(s.key);
            while (slots_[i].id != 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0, count_ = 0, last_;
};

// Dictionary of the values in first-seen order, or none when it would exceed the limit.
std::optional<Dictionary> build_dictionary(const Values& v) {
    // Numbers each distinct value as it first appears and records one index per value. On passing
    // kDictionaryLimit everything gathered is dropped and the caller encodes the values directly.
    Dictionary d;
    d.values.type = v.type;
    d.values.width = v.width;
    // Filled as values come: an attempt given up early touches little of it.
    d.indices.reserve(v.count);
    // Size of the distinct texts in plain form, four length bytes each included, as the dictionary
    // page would hold them.
    std::size_t plain = 0;
    FirstSeen seen;
    if (v.type == PhysicalType::ByteArray) {
        auto key = [&](std::uint32_t i) { return d.values.bytes[i]; };
        // Texts of up to seven bytes are keyed as one word, their length in its top byte; the ids
        // come from the one count, so they stay in first-seen order across both sets.
        static_assert(std::endian::native == std::endian::little);
        FirstSeenWords shorts;
        bool over = false;
        v.for_each_text([&](std::string_view b) {
            // for_each_text cannot be stopped early, so the remaining texts pass through here
            // without work.
            if (over) return;
            const auto next = static_cast<std::uint32_t>(d.values.bytes.size());
            std::pair<std::uint32_t, bool> got;
            if (b.size() <= 7) {
                // The length keeps padded texts apart: "a" becomes 0x0100000000000061, "a" plus a
                // zero byte 0x0200000000000061. Seven bytes is the most that leaves the top byte
                // free.
                std::uint64_t word = static_cast<std::uint64_t>(b.size()) << 56;
                if (!b.empty()) std::memcpy(&word, b.data(), b.size());  // an empty text may have no bytes at all
                got = shorts.insert(word, next);
            } else {
                got = seen.insert(b, next, key);
            }
            if (got.second) {
                // Only the view is kept, so the dictionary depends on the column's buffers. The
                // push must come before the next insert, which may ask `key` for this entry.
                d.values.bytes.push_back(b);
                plain += 4 + b.size();
                if (plain > kDictionaryLimit) {
                    over = true;
                    return;
                }
            }
            d.indices.push_back(got.first);
        });
        if (over) return std::nullopt;
        d.values.count = d.values.bytes.size();
        return d;
    }
    // Any fixed width (Float16, decimals, fixed-size binary as well as 4 and 8 bytes): values are
    // keyed by their bytes.
    if (v.width <= 0) return std::nullopt;
    const std::size_t w = static_cast<std::size_t>(v.width);
    // The address is worked out anew on each call, because `fixed` may move when it grows.
    auto key = [&](std::uint32_t i) {
        return std::string_view(reinterpret_cast<const char*>(d.values.fixed.data()) + i * w, w);
    };
    bool over = false;
    if (w == 4 || w == 8) {
        // Values of a word: compared and hashed as integers.
        FirstSeenWords words(kDictionaryLimit / w + 1);
        // Space for the most entries the limit allows and the one that breaks it; a shorter column
        // needs no more than its own count.
        d.values.fixed.reserve(std::min(v.count, kDictionaryLimit / w + 1) * w);
        v.for_each_run([&](const std::uint8_t* run, std::size_t n) {
            for (std::size_t k = 0; k < n && !over; ++k) {
                // Zeroed first so that a 4-byte value leaves the upper half 0. Equality is on
                // bits: 0.0 and -0.0 become two entries, and NaNs share one only if their bits
                // match.
                std::uint64_t x = 0;
                std::memcpy(&x, run + k * w, w);
                auto [id, fresh] = words.insert(x, static_cast<std::uint32_t>(d.values.count));
                if (fresh) {
                    d.values.fixed.insert(d.values.fixed.end(), run + k * w, run + (k + 1) * w);
                    ++d.values.count;
                    // For 4-byte values 262,144 entries are exactly 1 MiB and still allowed; one
                    // more ends the attempt.
                    over = d.values.count * w > kDictionaryLimit;
                }
                d.indices.push_back(id);
            }
        });
        if (over) return std::nullopt;
        return d;
    }
    v.for_each_run([&](const std::uint8_t* run, std::size_t n) {
        const char* base = reinterpret_cast<const char*>(run);
        for (std::size_t k = 0; k < n && !over; ++k) {
            // Other widths are looked up by their bytes, compared with the copies already in
            // d.values.fixed.
            auto [id, fresh] = seen.insert(std::string_view(base + k * w, w), static_cast<std::uint32_t>(d.values.count), key);
            if (fresh) {
                d.values.fixed.insert(d.values.fixed.end(), run + k * w, run + (k + 1) * w);
                ++d.values.count;
                over = d.values.count * w > kDictionaryLimit;
            }
            d.indices.push_back(id);
        }
    });
    if (over) return std::nullopt;
    return d;
}

// A page: its header, then `levels` as they are, then `body` (compressed).
void append_page(EncodedChunk& c, PageHeader h, std::span<const std::uint8_t> levels, std::span<const std::uint8_t> body) {
    // The caller has set uncompressed_page_size for levels and body together; neither size counts
    // the header.
    h.compressed_page_size = static_cast<std::int32_t>(levels.size() + body.size());
    std::vector<std::uint8_t> head;
    write_page_header(h, head);
    // The chunk totals, unlike the page sizes, do include the header, and it adds the same amount
    // to both.
    c.meta.total_uncompressed_size += static_cast<std::int64_t>(head.size()) + h.uncompressed_page_size;
    c.meta.total_compressed_size += static_cast<std::int64_t>(head.size() + levels.size() + body.size());
    c.bytes.insert(c.bytes.end(), head.begin(), head.end());
    c.bytes.insert(c.bytes.end(), levels.begin(), levels.end());
    c.bytes.insert(c.bytes.end(), body.begin(), body.end());
}

// The page header holds its sizes as signed 32-bit numbers. Since kPageBytes is only a target, a
// single huge text or list row can get here.
void check_page_size(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) throw ParquetError("page larger than 2 GiB");
}

}  // namespace

FileWriter::FileWriter(OutputFile file, SchemaPtr schema, std::vector<LeafOptions> options)
    : file_(std::move(file)), arrow_(std::move(schema)),
      schema_(std::make_unique<FileSchema>(schema_for_write(*arrow_))), options_(std::move(options)) {
    options_.resize(schema_->leaves.size());
    for (std::size_t r = 0; r < schema_->roots.size(); ++r) {
        std::vector<const Node*> chain;
        std::vector<std::size_t> child;
        for (const Node* l : schema_->leaves) {
            chain.clear();
            child.clear();
            // Leaves come in schema order, grouped by root, so pushing r for each match makes
            // leaf_roots_[i] the top-level column of leaf i.
            if (find_path(schema_->roots[r], l, chain, child)) leaf_roots_.push_back(r);
        }
    }
    meta_.schema = schema_->elements;
    meta_.version = 2;
    meta_.created_by = "orvanta version 0.6.0";
    meta_.type_defined_order = true;
    file_.write("PAR1", 4);
}

EncodedChunk FileWriter::encode_leaf(std::size_t leaf_index, const ArrayPtr& top_level_column) const {
    return encode_leaf(leaf_index, std::span<const ArrayPtr>(&top_level_column, 1));
}

EncodedChunk FileWriter::encode_leaf(std::size_t leaf_index, std::span<const ArrayPtr> pieces,
                                     std::vector<std::uint8_t> room) const {
    const Node& leaf = *schema_->leaves[leaf_index];
    const Node& root = schema_->roots[leaf_roots_[leaf_index]];
    // Same-width values and texts without nulls are read from the pieces where they lie; anything
    // else from the pieces joined.
    const TypeId id = leaf.field.type.id;
    const bool texts = id == TypeId::Utf8 || id == TypeId::Binary || id == TypeId::LargeUtf8 || id == TypeId::LargeBinary;
    bool apart = pieces.size() > 1 && &root == &leaf && (same_width(id) || texts);
    // A single piece with nulls or of another type sends them all through the joined path, as runs
    // can express neither gaps nor casts.
    for (const auto& p : pieces) apart = apart && p->null_count == 0 && p->type == root.field.type;
    // Owns the joined or cast array. `column` and the pointers in `values` refer to it, so it must
    // live until the last page is written.
    ArrayPtr joined;
    if (!apart) {
        joined = pieces.size() == 1 ? pieces[0] : concatenate(pieces);
        // From here on buffers and widths are chosen by the schema's type, so the array has to
        // have that type, for instance after it arrived dictionary-encoded.
        if (!(joined->type == root.field.type)) joined = cast(joined, root.field.type);
    }
    const Array& column = apart ? *pieces[0] : *joined;
    const LeafOptions opt = options_[leaf_index];
    const int max_def = leaf.def;
    const int max_rep = leaf.rep;

    LeafLevels lv;
    std::int64_t rows = column.length;
    if (apart) {
        rows = 0;
        for (const auto& p : pieces) rows += p->length;
    }
    bool every_row = false;  // a flat column without nulls: row i is value i
    if (apart) {
        every_row = true;
    } else if (&root == &leaf) {
        lv.leaf = &column;
        if (column.null_count == 0 || max_def == 0) {
            // Every level is max_def: pages write them without a copy of them all.
            every_row = true;
        } else {
            lv.values.reserve(static_cast<std::size_t>(rows));
            lv.def.reserve(static_cast<std::size_t>(rows));
            for (std::int64_t i = 0; i < rows; ++i) {
                const bool valid = column.is_valid(i);
                // A top-level leaf that may be null has one definition level, so present is 1 and
                // null is 0; no walk is needed.
                lv.def.push_back(valid ? 1 : 0);
                if (valid) lv.values.push_back(i);
            }
        }
    } else {
        Walker w{{}, {}, lv, max_rep > 0};
        // Run once per chunk; each row then follows the same chain from the root down to the leaf.
        find_path(root, &leaf, w.chain, w.child);
        for (std::int64_t i = 0; i < rows; ++i) w.walk(0, column, i, 0);
    }
    // With no definition levels there can be no gaps, so entries and values are the same in
    // number.
    const std::size_t entries = every_row ? static_cast<std::size_t>(rows) : max_def > 0 ? lv.def.size() : lv.values.size();
    Values values;
    if (apart) {
        values.type = leaf.physical;
        values.count = static_cast<std::size_t>(rows);
        std::size_t start = 0;
        for (const auto& p : pieces) {
            // Leaving out empty pieces keeps the starts in text_runs strictly rising, so each
            // value belongs to one run.
            if (p->length == 0) continue;
            if (texts) {
                Values::TextRun t;
                t.text = reinterpret_cast<const char*>(p->buffers[2].data());
                if (id == TypeId::Utf8 || id == TypeId::Binary) t.off32 = p->buffers[1].as<std::int32_t>() + p->offset;
                else t.off64 = p->buffers[1].as<std::int64_t>() + p->offset;
                t.start = start;
                values.text_runs.push_back(t);
            } else {
                values.width = byte_width(leaf.field.type);
                values.runs.emplace_back(p->buffers[1].data() + p->offset * values.width, static_cast<std::size_t>(p->length));
            }
            start += static_cast<std::size_t>(p->length);
        }
    } else {
        values = gather(leaf, lv.leaf, lv.values, every_row ? rows : -1);
    }
    // Every entry without a value counts, so for nested columns null and empty lists are included.
    const std::int64_t nulls = static_cast<std::int64_t>(entries - values.count);

    EncodedChunk chunk;
    // Takes over the caller's buffer for its capacity; what it held is cleared.
    chunk.bytes = std::move(room);
    chunk.bytes.clear();
    auto& m = chunk.meta;
    m.type = leaf.physical;
    m.path_in_schema = schema_->leaf_paths[leaf_index];
    m.codec = Codec::Zstd;
    m.num_values = static_cast<std::int64_t>(entries);
    std::optional<Dictionary> dict;
    if (opt.dictionary && values.type != PhysicalType::Boolean && values.count > 0) dict = build_dictionary(values);
    // Runs after the dictionary attempt so that text bounds can be taken from the distinct texts.
    m.statistics = statistics(leaf, values, nulls, dict ? &dict->values : nullptr);
    Encoding value_encoding = opt.encoding;
    // An option that does not suit the stored type falls back to Plain rather than failing. A
    // dictionary, if one was built, overrides the choice further down.
    if (value_encoding == Encoding::ByteStreamSplit && values.type != PhysicalType::Float && values.type != PhysicalType::Double)
        value_encoding = Encoding::Plain;
    if (value_encoding == Encoding::DeltaBinaryPacked && values.type != PhysicalType::Int32 && values.type != PhysicalType::Int64)
        value_encoding = Encoding::Plain;

    if (dict) {
        std::vector<std::uint8_t> body;
        plain_encode(dict->values, 0, dict->values.count, body);
        check_page_size(body.size());
        PageHeader h;
        h.type = PageType::DictionaryPage;
        h.uncompressed_page_size = static_cast<std::int32_t>(body.size());
        h.dictionary_page = DictionaryPageHeader{static_cast<std::int32_t>(dict->values.count), Encoding::Plain};
        // Relative to the chunk; append_chunk adds the position in the file. Being set also tells
        // it that there is a dictionary page.
        m.dictionary_page_offset = 0;
        append_page(chunk, h, {}, zstd(body));
        m.encodings = {Encoding::Plain, Encoding::Rle, Encoding::RleDictionary};
        value_encoding = Encoding::RleDictionary;
    } else {
        m.encodings = {value_encoding, Encoding::Rle};
    }
    m.data_page_offset = static_cast<std::int64_t>(chunk.bytes.size());

    const int def_width = bit_width_of(static_cast<std::uint64_t>(max_def));
    const int rep_width = bit_width_of(static_cast<std::uint64_t>(max_rep));
    // The largest index is count - 1, so five entries need 3 bits. A single entry has index 0 and
    // still gets a width of 1.
    const int dict_width = dict ? std::max(1, bit_width_of(dict->values.count - 1)) : 0;
    // `entry` runs over the levels and `value` over the present values; they drift apart by one at
    // each null or empty list.
    std::size_t entry = 0, value = 0;
    std::vector<std::uint32_t> scratch;
    std::vector<std::int64_t> wide;
    // Page buffers each thread keeps for its next chunk: fresh ones cost a page fault per page.
    thread_local std::vector<std::uint8_t> levels, body, page_copy;
    // Room for every page up front where the values' size is known: growth would copy the chunk
    // and keep two of it; room never written takes no memory.
    if (values.width > 0 && values.type != PhysicalType::Boolean) {
        const std::size_t raw = values.count * static_cast<std::size_t>(values.width);
        chunk.bytes.reserve(chunk.bytes.size() + ZSTD_compressBound(raw) + entries / 2 + 65536);
    }
    // The test comes last so that a column without entries still gets one, empty, data page.
    do {
        // One page: whole rows until the values reach the page size.
        const std::size_t e0 = entry, v0 = value;
        std::size_t bytes = 0;
        if (every_row && values.type != PhysicalType::ByteArray && values.width > 0) {
            const std::size_t per_value = dict ? 1 : static_cast<std::size_t>(values.width);
            // Without nulls the page is cut by arithmetic: 262,144 plain 4-byte values, or
            // 1,048,576 dictionary indices at one byte each. At least one value is taken even if
            // it is larger than a page, so the loop moves on. Setting `bytes` to the limit makes
            // the scan below stop at once.
            const std::size_t take = std::min(entries - entry, std::max<std::size_t>(1, kPageBytes / per_value));
            entry += take;
            value += take;
            bytes = kPageBytes;
        }
        while (entry < entries) {
            // For repeated columns a page ends only before an entry with repetition level 0, the
            // start of a row. A row is therefore never split, even if its list runs far past the
            // page size.
            if (entry > e0 && bytes >= kPageBytes && (max_rep == 0 || lv.rep[entry] == 0)) break;
            const bool present = every_row || max_def == 0 || lv.def[entry] == max_def;
            if (present) {
                // Indices are estimated at a byte each, as their encoded size is not known yet.
                bytes += dict ? 1 : value_size(values, value);
                ++value;
            }
            ++entry;
        }
        levels.clear();
        std::int32_t rep_len = 0, def_len = 0;
        std::int32_t page_rows = 0;
        if (max_rep > 0) {
            // Repetition levels go first and definition levels second, the order a V2 data page
            // requires; def_len is found by subtracting the first part.
            scratch.assign(lv.rep.begin() + static_cast<std::ptrdiff_t>(e0), lv.rep.begin() + static_cast<std::ptrdiff_t>(entry));
            // Each row has exactly one entry with repetition level 0, so counting those gives the
            // rows.
            for (auto r : scratch) page_rows += r == 0;
            rle_encode(scratch, rep_width, levels);
            rep_len = static_cast<std::int32_t>(levels.size());
        } else {
            page_rows = static_cast<std::int32_t>(entry - e0);
        }
        if (max_def > 0) {
            // Without nulls no levels were stored, so the constant run is made up here.
            if (every_row) scratch.assign(entry - e0, static_cast<std::uint32_t>(max_def));
            else scratch.assign(lv.def.begin() + static_cast<std::ptrdiff_t>(e0), lv.def.begin() + static_cast<std::ptrdiff_t>(entry));
            rle_encode(scratch, def_width, levels);
            def_len = static_cast<std::int32_t>(levels.size()) - rep_len;
        }
        body.clear();
        switch (value_encoding) {
            case Encoding::RleDictionary:
                // The index data begins with one byte holding the bit width, which a reader needs
                // before it can unpack the rest.
                body.push_back(static_cast<std::uint8_t>(dict_width));
                rle_encode(std::span<const std::uint32_t>(dict->indices.data() + v0, value - v0), dict_width, body);
                break;
            case Encoding::ByteStreamSplit:
                body.resize((value - v0) * static_cast<std::size_t>(values.width));
                byte_stream_split_encode(values.range(v0, value - v0, page_copy), value - v0, values.width, body.data());
                break;
            case Encoding::DeltaBinaryPacked: {
                // The encoder takes 64-bit input, so 4-byte values are widened with their sign;
                // width * 8 then tells it how wide the originals are.
                wide.resize(value - v0);
                const std::uint8_t* page_values = values.range(v0, value - v0, page_copy);
                if (values.width == 4) {
                    const auto* p = reinterpret_cast<const std::int32_t*>(page_values);
                    for (std::size_t k = 0; k < wide.size(); ++k) wide[k] = p[k];
                } else if (!wide.empty()) {
                    std::memcpy(wide.data(), page_values, wide.size() * 8);
                }
                delta_encode(wide, values.width * 8, body);
                break;
            }
            default:
                // Values in several arrays cannot go through plain_encode, which reads from one
                // block. Their plain form is the bytes themselves, so the range is appended as it
                // is.
                if (!values.runs.empty()) {
                    const std::uint8_t* page_values = values.range(v0, value - v0, page_copy);
                    body.insert(body.end(), page_values, page_values + (value - v0) * static_cast<std::size_t>(values.width));
                } else {
                    plain_encode(values, v0, value, body);
                }
                break;
        }
        const std::size_t page_size = levels.size() + body.size();
        check_page_size(page_size);
        // The levels stay uncompressed; the values follow them compressed.
        const auto packed = zstd(body);
        PageHeader h;
        h.type = PageType::DataPageV2;
        h.uncompressed_page_size = static_cast<std::int32_t>(page_size);
        DataPageHeaderV2 v2;
        v2.num_values = static_cast<std::int32_t>(entry - e0);
        // Entries without a value, so null and empty lists count here as well as null items.
        v2.num_nulls = static_cast<std::int32_t>((entry - e0) - (value - v0));
        v2.num_rows = page_rows;
        v2.encoding = value_encoding;
        v2.definition_levels_byte_length = def_len;
        v2.repetition_levels_byte_length = rep_len;
        v2.is_compressed = true;
        h.data_page_v2 = v2;
        // Copies `packed` into the chunk before the next round reuses the thread's compression
        // buffer.
        append_page(chunk, h, levels, packed);
    } while (entry < entries);
    return chunk;
}

void FileWriter::append_row_group(std::int64_t rows, std::vector<EncodedChunk> chunks) {
    // Checked before anything is written, so a wrong count leaves the file as it was.
    if (chunks.size() != schema_->leaves.size()) throw InternalFault("one chunk per leaf");
    begin_row_group();
    for (auto& c : chunks) append_chunk(c);
    end_row_group(rows);
}

void FileWriter::begin_row_group() {
    open_ = RowGroup{};
    open_.file_offset = static_cast<std::int64_t>(file_.position());
    // append_chunk adds through this field by dereferencing it, so it must hold a value before the
    // first chunk.
    open_.total_compressed_size = 0;
}

void FileWriter::append_chunk(EncodedChunk& c) {
    if (open_.columns.size() >= schema_->leaves.size()) throw InternalFault("one chunk per leaf");
    // Taken before the write. If the file stands at 4 and the dictionary page takes 120 bytes, the
    // dictionary offset becomes 4 and the data offset 124.
    const auto base = static_cast<std::int64_t>(file_.position());
    ColumnChunk cc;
    cc.meta = std::move(c.meta);
    cc.meta.data_page_offset += base;
    if (cc.meta.dictionary_page_offset) *cc.meta.dictionary_page_offset += base;
    cc.file_offset = cc.meta.dictionary_page_offset.value_or(cc.meta.data_page_offset);
    // The bytes are only read, so the caller keeps the buffer and may pass it to encode_leaf again
    // as `room`.
    file_.write(c.bytes.data(), c.bytes.size());
    open_.total_byte_size += cc.meta.total_uncompressed_size;
    *open_.total_compressed_size += cc.meta.total_compressed_size;
    open_.columns.push_back(std::move(cc));
}

void FileWriter::end_row_group(std::int64_t rows) {
    // A group short of a column is refused before it enters the file metadata.
    if (open_.columns.size() != schema_->leaves.size()) throw InternalFault("one chunk per leaf");
    open_.num_rows = rows;
    // The ordinal is a 16-bit field; groups beyond the 32,768th all get 32,767 instead of wrapping
    // to a negative number.
    open_.ordinal = static_cast<std::int16_t>(std::min<std::size_t>(meta_.row_groups.size(), INT16_MAX));
    meta_.num_rows += rows;
    meta_.row_groups.push_back(std::move(open_));
    open_ = RowGroup{};
}

void FileWriter::close() {
    // Stores the column types as the caller gave them, from which a reader can restore what the
    // storage types dropped.
    meta_.key_value_metadata.push_back({"ARROW:schema", encode_arrow_schema(*arrow_)});
    std::vector<std::uint8_t> footer;
    write_file_metadata(meta_, footer);
    // The length covers the metadata alone, so it is taken before the length itself and the
    // closing magic are appended. A reader starts at the end of the file: magic, then length, then
    // back to the metadata.
    const std::uint32_t len = static_cast<std::uint32_t>(footer.size());
    footer.insert(footer.end(), reinterpret_cast<const std::uint8_t*>(&len), reinterpret_cast<const std::uint8_t*>(&len) + 4);
    footer.insert(footer.end(), {'P', 'A', 'R', '1'});
    file_.write(footer.data(), footer.size());
    // Comes last, once the footer is written, since without it the pages cannot be located.
    file_.commit();
}

}  // namespace orvanta::io::parquet
