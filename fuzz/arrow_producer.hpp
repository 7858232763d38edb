#pragma once
// A fuzzed producer of the Arrow C data interface. It lays out a type tree and arrays for it the way a
// producer does: every buffer is a separate allocation of exactly the size the declared lengths and
// offsets imply (the interface carries no sizes), so that reading past one is caught. Everything
// else (bitmaps, values, offsets, view references, null counts, and now and then the buffer and child
// counts or the format text) comes from the input. Rare choices sit at the top of their range, since an
// exhausted input yields the bottom. Each root's release frees its whole tree, so a
// buffer used after release is caught too.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/columnar/c_data.hpp"

namespace fuzz {

enum class Layout { Null, Bool, Fixed, Var32, Var64, View, List32, List64, FixedList, Struct, Map, Dictionary };

struct TypeSpec {
    Layout layout = Layout::Null;
    std::string format;
    int width = 0;  // bytes per value (Fixed, Dictionary indices); items per list (FixedList)
    std::vector<TypeSpec> children;
    std::vector<TypeSpec> dictionary;  // the value type, for Dictionary
};

inline TypeSpec make_type(FuzzedDataProvider& in, int depth) {
    struct Leaf {
        const char* format;
        Layout layout;
        int width;
    };
    static const Leaf leaves[] = {
        {"n", Layout::Null, 0},       {"b", Layout::Bool, 0},         {"c", Layout::Fixed, 1},
        {"C", Layout::Fixed, 1},      {"s", Layout::Fixed, 2},        {"S", Layout::Fixed, 2},
        {"e", Layout::Fixed, 2},      {"i", Layout::Fixed, 4},        {"I", Layout::Fixed, 4},
        {"f", Layout::Fixed, 4},      {"tdD", Layout::Fixed, 4},      {"tts", Layout::Fixed, 4},
        {"ttm", Layout::Fixed, 4},    {"l", Layout::Fixed, 8},        {"L", Layout::Fixed, 8},
        {"g", Layout::Fixed, 8},      {"tdm", Layout::Fixed, 8},      {"ttu", Layout::Fixed, 8},
        {"ttn", Layout::Fixed, 8},    {"tsu:", Layout::Fixed, 8},     {"tsn:UTC", Layout::Fixed, 8},
        {"tDs", Layout::Fixed, 8},    {"w:3", Layout::Fixed, 3},      {"w:0", Layout::Fixed, 0},
        {"d:10,2", Layout::Fixed, 16}, {"d:40,-3,256", Layout::Fixed, 32}, {"u", Layout::Var32, 0},
        {"z", Layout::Var32, 0},      {"U", Layout::Var64, 0},        {"Z", Layout::Var64, 0},
        {"vu", Layout::View, 0},      {"vz", Layout::View, 0},
    };
    constexpr int kLeaves = sizeof(leaves) / sizeof(leaves[0]);
    const int nested = depth < 4 ? 6 : 0;
    const int pick = in.ConsumeIntegralInRange(0, kLeaves + nested - 1);
    TypeSpec t;
    if (pick < kLeaves) {
        t.format = leaves[pick].format;
        t.layout = leaves[pick].layout;
        t.width = leaves[pick].width;
        return t;
    }
    switch (pick - kLeaves) {
        case 0: t.layout = Layout::List32, t.format = "+l"; break;
        case 1: t.layout = Layout::List64, t.format = "+L"; break;
        case 2:
            t.layout = Layout::FixedList;
            t.width = in.ConsumeIntegralInRange(0, 3);
            t.format = "+w:" + std::to_string(t.width);
            break;
        case 3: {
            t.layout = Layout::Struct, t.format = "+s";
            const int n = in.ConsumeIntegralInRange(0, 3);
            for (int i = 0; i < n; ++i) t.children.push_back(make_type(in, depth + 1));
            return t;
        }
        case 4: {
            t.layout = Layout::Map, t.format = "+m";
            TypeSpec entries;
            entries.layout = Layout::Struct, entries.format = "+s";
            entries.children.push_back(make_type(in, depth + 2));
            entries.children.push_back(make_type(in, depth + 2));
            t.children.push_back(std::move(entries));
            return t;
        }
        default: {
            static const char* index_formats[] = {"c", "C", "s", "S", "i", "I", "l", "L"};
            static const int index_widths[] = {1, 1, 2, 2, 4, 4, 8, 8};
            const int k = in.ConsumeIntegralInRange(0, 7);
            t.layout = Layout::Dictionary, t.format = index_formats[k], t.width = index_widths[k];
            t.dictionary.push_back(make_type(in, depth + 1));
            return t;
        }
    }
    t.children.push_back(make_type(in, depth + 1));
    return t;
}

// ---- schemas ----

struct SchemaArena {
    std::vector<std::unique_ptr<std::string>> texts;
    std::vector<std::unique_ptr<ArrowSchema>> nodes;
    std::vector<std::unique_ptr<ArrowSchema*[]>> lists;
};

inline const char* keep(SchemaArena& a, std::string s) {
    a.texts.push_back(std::make_unique<std::string>(std::move(s)));
    return a.texts.back()->c_str();
}

inline void noop_release_schema(ArrowSchema* s) { s->release = nullptr; }

// Well-formed metadata (the interface gives it no size, so its lengths are trusted).
inline std::string make_metadata(FuzzedDataProvider& in) {
    const std::int32_t n = in.ConsumeIntegralInRange(0, 2);
    std::string out;
    auto put32 = [&](std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    put32(n);
    for (int i = 0; i < 2 * n; ++i) {
        const std::string s = in.ConsumeRandomLengthString(16);
        put32(static_cast<std::int32_t>(s.size()));
        out += s;
    }
    return out;
}

// `raw_format` is set when a format text came from the input: the tree then no longer matches the
// type spec, and no array is laid out for it.
inline void fill_schema(SchemaArena& a, FuzzedDataProvider& in, const TypeSpec& t, ArrowSchema* s, bool& raw_format) {
    *s = ArrowSchema{};
    if (in.ConsumeIntegralInRange(0, 31) == 31) {
        raw_format = true;
        s->format = keep(a, in.ConsumeRandomLengthString(12));
    } else {
        s->format = keep(a, t.format);
    }
    s->name = in.ConsumeBool() ? keep(a, in.ConsumeRandomLengthString(8)) : nullptr;
    s->metadata = in.ConsumeIntegralInRange(0, 7) == 7 ? keep(a, make_metadata(in)) : nullptr;
    s->flags = in.ConsumeIntegralInRange(0, 7);
    s->release = noop_release_schema;
    s->n_children = static_cast<std::int64_t>(t.children.size());
    if (in.ConsumeIntegralInRange(0, 63) == 63) {
        raw_format = true;
        s->n_children = in.ConsumeIntegralInRange<std::int64_t>(-1, 0);
    }
    if (!t.children.empty()) {
        a.lists.push_back(std::make_unique<ArrowSchema*[]>(t.children.size()));
        s->children = a.lists.back().get();
        for (std::size_t i = 0; i < t.children.size(); ++i) {
            a.nodes.push_back(std::make_unique<ArrowSchema>());
            s->children[i] = a.nodes.back().get();
            fill_schema(a, in, t.children[i], s->children[i], raw_format);
        }
    }
    if (!t.dictionary.empty()) {
        a.nodes.push_back(std::make_unique<ArrowSchema>());
        s->dictionary = a.nodes.back().get();
        fill_schema(a, in, t.dictionary[0], s->dictionary, raw_format);
    }
}

inline void release_schema_root(ArrowSchema* s) {
    delete static_cast<SchemaArena*>(s->private_data);
    s->release = nullptr;
}

inline void make_schema(FuzzedDataProvider& in, const TypeSpec& t, ArrowSchema* out, bool& raw_format) {
    auto* arena = new SchemaArena;
    fill_schema(*arena, in, t, out, raw_format);
    out->private_data = arena;
    out->release = release_schema_root;
}

// ---- arrays ----

struct ArrayArena {
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
    std::vector<std::unique_ptr<ArrowArray>> nodes;
    std::vector<std::unique_ptr<const void*[]>> buffer_lists;
    std::vector<std::unique_ptr<ArrowArray*[]>> child_lists;
};

inline void noop_release_array(ArrowArray* a) { a->release = nullptr; }

// `size` bytes from the input; sometimes at an odd address, and an empty buffer may be null.
inline const void* buffer(ArrayArena& a, FuzzedDataProvider& in, std::int64_t size) {
    if (size == 0 && in.ConsumeBool()) return nullptr;
    const bool odd = in.ConsumeIntegralInRange(0, 7) == 7;
    a.buffers.push_back(std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size) + odd));
    std::uint8_t* p = a.buffers.back().get() + odd;
    const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(size));
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

template <class Off>
const void* offsets_buffer(ArrayArena& a, FuzzedDataProvider& in, std::int64_t count, std::int64_t limit,
                           std::int64_t& last) {
    a.buffers.push_back(std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(count) * sizeof(Off)));
    std::uint8_t* p = a.buffers.back().get();
    Off v = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        // Mostly rising, now and then anywhere in [-2, limit + 2].
        if (in.ConsumeIntegralInRange(0, 15) == 15)
            v = static_cast<Off>(in.ConsumeIntegralInRange<std::int64_t>(-2, limit + 2));
        else if (v < limit)
            v = static_cast<Off>(v + in.ConsumeIntegralInRange<std::int64_t>(0, 4));
        std::memcpy(p + i * static_cast<std::int64_t>(sizeof(Off)), &v, sizeof(Off));
    }
    last = v;
    return p;
}

inline void fill_array(ArrayArena& a, FuzzedDataProvider& in, const TypeSpec& t, ArrowArray* c, std::int64_t length,
                       int depth = 0) {
    *c = ArrowArray{};
    c->release = noop_release_array;
    c->length = length;
    c->offset = in.ConsumeIntegralInRange<std::int64_t>(0, 9);
    const std::int64_t end = c->offset + length;
    std::vector<const void*> bufs;
    std::vector<std::int64_t> child_lengths;
    auto validity = [&] {
        bufs.push_back(in.ConsumeBool() ? nullptr : buffer(a, in, (end + 7) / 8));
    };
    switch (t.layout) {
        case Layout::Null: break;
        case Layout::Bool:
            validity();
            bufs.push_back(buffer(a, in, (end + 7) / 8));
            break;
        case Layout::Fixed:
        case Layout::Dictionary:
            validity();
            bufs.push_back(buffer(a, in, end * t.width));
            break;
        case Layout::Var32:
        case Layout::Var64: {
            validity();
            std::int64_t last = 0;
            bufs.push_back(t.layout == Layout::Var32 ? offsets_buffer<std::int32_t>(a, in, end + 1, 64, last)
                                                     : offsets_buffer<std::int64_t>(a, in, end + 1, 64, last));
            bufs.push_back(buffer(a, in, last > 0 ? last : 0));
            break;
        }
        case Layout::View: {
            validity();
            const int nvar = in.ConsumeIntegralInRange(0, 3);
            std::vector<std::int64_t> sizes;
            for (int k = 0; k < nvar; ++k) sizes.push_back(in.ConsumeIntegralInRange<std::int64_t>(0, 48));
            // Views: a length, then inline bytes or a prefix, a buffer index and an offset.
            a.buffers.push_back(std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(end) * 16));
            std::uint8_t* views = a.buffers.back().get();
            for (std::int64_t i = 0; i < end; ++i) {
                std::uint8_t* v = views + 16 * i;
                const std::vector<std::uint8_t> raw = in.ConsumeBytes<std::uint8_t>(16);
                if (!raw.empty()) std::memcpy(v, raw.data(), raw.size());
                const std::int32_t len = in.ConsumeIntegralInRange(-1, 40);
                std::memcpy(v, &len, 4);
                if (len > 12) {
                    const std::int32_t index = in.ConsumeIntegralInRange(-1, nvar);
                    const std::int32_t offset = in.ConsumeIntegralInRange(-1, 50);
                    std::memcpy(v + 8, &index, 4);
                    std::memcpy(v + 12, &offset, 4);
                }
            }
            bufs.push_back(views);
            for (std::int64_t s : sizes) bufs.push_back(buffer(a, in, s));
            a.buffers.push_back(std::make_unique<std::uint8_t[]>(sizes.size() * 8 + 1));
            std::uint8_t* sp = a.buffers.back().get();
            if (!sizes.empty()) std::memcpy(sp, sizes.data(), sizes.size() * 8);
            bufs.push_back(sp);
            break;
        }
        case Layout::List32:
        case Layout::List64:
        case Layout::Map: {
            validity();
            const std::int64_t child = in.ConsumeIntegralInRange<std::int64_t>(0, 24);
            std::int64_t last = 0;
            bufs.push_back(t.layout == Layout::List64 ? offsets_buffer<std::int64_t>(a, in, end + 1, child, last)
                                                      : offsets_buffer<std::int32_t>(a, in, end + 1, child, last));
            child_lengths.push_back(child);
            break;
        }
        case Layout::FixedList:
            validity();
            child_lengths.push_back(in.ConsumeBool() ? end * t.width : in.ConsumeIntegralInRange<std::int64_t>(0, 24));
            break;
        case Layout::Struct:
            validity();
            for (std::size_t i = 0; i < t.children.size(); ++i)
                child_lengths.push_back(in.ConsumeBool() ? end : in.ConsumeIntegralInRange<std::int64_t>(0, 24));
            break;
    }
    // The null count: unknown, the input's guess, or none at all.
    const int nulls = in.ConsumeIntegralInRange(0, 3);
    c->null_count = nulls == 0 ? -1 : nulls == 1 ? in.ConsumeIntegralInRange<std::int64_t>(-1, 8) : 0;
    // Now and then a count that does not match the layout; the list is always as long as the count says.
    // Not for views: any count of three or more is a valid view layout whose last buffer holds the data
    // sizes, so a changed count would be a producer lying about that buffer's size.
    c->n_buffers = static_cast<std::int64_t>(bufs.size());
    if (t.layout != Layout::View && in.ConsumeIntegralInRange(0, 63) == 63)
        c->n_buffers += in.ConsumeIntegralInRange(-1, 1);
    if (c->n_buffers < 0) c->n_buffers = 0;
    bufs.resize(static_cast<std::size_t>(c->n_buffers), nullptr);
    if (!bufs.empty()) {
        a.buffer_lists.push_back(std::make_unique<const void*[]>(bufs.size()));
        std::memcpy(a.buffer_lists.back().get(), bufs.data(), bufs.size() * sizeof(void*));
        c->buffers = a.buffer_lists.back().get();
    }
    std::size_t n_children = child_lengths.size();
    if (depth < 8 && in.ConsumeIntegralInRange(0, 63) == 63) n_children = n_children ? n_children - 1 : 1;
    c->n_children = static_cast<std::int64_t>(n_children);
    if (n_children) {
        a.child_lists.push_back(std::make_unique<ArrowArray*[]>(n_children));
        c->children = a.child_lists.back().get();
        for (std::size_t i = 0; i < n_children; ++i) {
            a.nodes.push_back(std::make_unique<ArrowArray>());
            c->children[i] = a.nodes.back().get();
            fill_array(a, in, i < t.children.size() ? t.children[i] : TypeSpec{}, c->children[i],
                       i < child_lengths.size() ? child_lengths[i] : 0, depth + 1);
        }
    }
    if (!t.dictionary.empty()) {
        a.nodes.push_back(std::make_unique<ArrowArray>());
        c->dictionary = a.nodes.back().get();
        fill_array(a, in, t.dictionary[0], c->dictionary, in.ConsumeIntegralInRange<std::int64_t>(0, 16), depth + 1);
    }
}

inline void release_array_root(ArrowArray* c) {
    delete static_cast<ArrayArena*>(c->private_data);
    c->release = nullptr;
}

inline void make_array(FuzzedDataProvider& in, const TypeSpec& t, ArrowArray* out, std::int64_t length) {
    auto* arena = new ArrayArena;
    fill_array(*arena, in, t, out, length);
    out->private_data = arena;
    out->release = release_array_root;
}

}  // namespace fuzz
