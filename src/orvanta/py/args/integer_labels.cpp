/*
 * Turns a one-dimensional integer buffer into a list of distinct texts and one code per item.
 * intern_integer_buffer opens the view and chooses native or swapped loading, intern_kind maps the
 * format character to a C++ type, and intern_items numbers the values. A second pass renumbers the
 * codes when different integers may have been given the same float text.
 */
#include "orvanta/py/args/integer_labels.hpp"

#include <limits>
#include <type_traits>
#include <unordered_map>

#include "orvanta/base/number_text.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/interner.hpp"

namespace orvanta::py {

namespace {

// Whole numbers as 64-bit keys, mixed so that runs of small numbers spread over the table.
struct WordTraits {
    // The table keeps only the low bits of the hash, so the shifts fold the high bits down;
    // without them keys such as multiples of 2^32 would all start at the same slot.
    static std::size_t hash(std::uint64_t k) {
        k ^= k >> 33;
        k *= 0xFF51AFD7ED558CCDull;
        k ^= k >> 33;
        k *= 0xC4CEB9FE1A85EC53ull;
        k ^= k >> 33;
        return static_cast<std::size_t>(k);
    }
    static bool equal(std::uint64_t a, std::uint64_t b) { return a == b; }
};

// Works on the unsigned type, so the sign bit moves like the others: an int16 loaded as 256
// (0x0100) becomes 1. One-byte types match no branch and pass unchanged.
template <class T>
T byte_swapped(T v) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(v);
    if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
    if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
    if constexpr (sizeof(T) == 8) u = __builtin_bswap64(u);
    return static_cast<T>(u);
}

// Items in the other byte order are swapped as they are loaded, so that they are read in place as
// fast as native ones.
template <class T, bool Swapped>
void intern_items(const ArrayView& view, std::size_t n, BeyondSigned beyond, IntegerLabels& out) {
    FirstSeenKeys<std::uint64_t, WordTraits> seen;
    out.codes.resize(n);
    bool spelled_alike = false;
    for (std::size_t i = 0; i < n; ++i) {
        T v = view.at<T>(static_cast<Py_ssize_t>(i));
        if constexpr (Swapped) v = byte_swapped(v);
        // Negative values wrap to large keys, -1 to 2^64 - 1. They can't clash with a real
        // unsigned value, since T is the same for the whole buffer.
        const auto [code, fresh] = seen.intern(static_cast<std::uint64_t>(v));
        if (fresh) {
            // A uint64 is the one item type here that can exceed the int64 maximum.
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                    beyond == BeyondSigned::AsFloat) {
                    out.names.push_back(decimal_number(static_cast<double>(v)));
                    spelled_alike = true;
                } else {
                    out.names.push_back(std::to_string(v));
                }
            } else {
                out.names.push_back(std::to_string(v));
            }
        }
        // One name is added per fresh key, so the key's number is also its position in `names`.
        out.codes[i] = code;
    }
    // With AsFloat, 2^63 and 2^63 + 1 both round to the double 2^63: names {A, A} give merged {0,
    // 0}, and codes {0, 1} become {0, 0}.
    if (!spelled_alike) return;
    // Numbers that read as the same float share one text, and so one label.
    std::unordered_map<std::string, std::uint32_t> by_text;
    std::vector<std::uint32_t> merged(out.names.size());
    std::vector<std::string> names;
    for (std::size_t k = 0; k < out.names.size(); ++k) {
        // names.size() is taken before the push below, so a new text gets the position it is about
        // to fill, and a repeated text keeps its first one.
        auto [it, fresh] = by_text.try_emplace(out.names[k], static_cast<std::uint32_t>(names.size()));
        if (fresh) names.push_back(out.names[k]);
        merged[k] = it->second;
    }
    out.names = std::move(names);
    for (auto& c : out.codes) c = merged[c];
}

template <bool Swapped>
bool intern_kind(const ArrayView& view, char kind, BeyondSigned beyond, IntegerLabels& out) {
    const auto n = static_cast<std::size_t>(view.shape(0));
    const Py_ssize_t size = view.itemsize();
    // Kinds wider than one byte are read only if the item size equals the width of T; otherwise
    // the answer is false with `out` still empty.
    switch (kind) {
        case 'b': intern_items<std::int8_t, Swapped>(view, n, beyond, out); return true;
        case 'B': intern_items<std::uint8_t, Swapped>(view, n, beyond, out); return true;
        case 'h':
            if (size != 2) return false;
            intern_items<std::int16_t, Swapped>(view, n, beyond, out);
            return true;
        case 'H':
            if (size != 2) return false;
            intern_items<std::uint16_t, Swapped>(view, n, beyond, out);
            return true;
        case 'i':
        case 'l':
            if (size != 4) return false;
            intern_items<std::int32_t, Swapped>(view, n, beyond, out);
            return true;
        case 'I':
        case 'L':
            if (size != 4) return false;
            intern_items<std::uint32_t, Swapped>(view, n, beyond, out);
            return true;
        case 'q':
            if (size != 8) return false;
            intern_items<std::int64_t, Swapped>(view, n, beyond, out);
            return true;
        case 'Q':
            if (size != 8) return false;
            intern_items<std::uint64_t, Swapped>(view, n, beyond, out);
            return true;
        default: return false;
    }
}

}  // namespace

bool intern_integer_buffer(PyObject* obj, BeyondSigned beyond, IntegerLabels& out) {
    ArrayView view;
    if (!view.open(obj) || view.ndim() != 1) return false;
    // Cleared only once the view is open and one-dimensional: an earlier false leaves the caller's
    // `out` as it was, while an unhandled kind leaves it empty.
    out = IntegerLabels{};
    // A zero kind() means there is no native reading, so the swapped one is tried; if that is zero
    // too, intern_kind answers false through its default case.
    if (view.kind()) return intern_kind<false>(view, view.kind(), beyond, out);
    return intern_kind<true>(view, view.swapped_kind(), beyond, out);
}

}  // namespace orvanta::py
