#include "orvanta/py/args/integer_labels.hpp"

#include <limits>
#include <type_traits>
#include <unordered_map>

#include "orvanta/base/number_text.hpp"
#include "orvanta/py/args/arrays.hpp"

namespace orvanta::py {

namespace {

// Distinct 64-bit keys numbered by first appearance, in an open-addressing table: columns of
// millions of labels hold few distinct ones, and a node-based map would cost an allocation each.
class KeyInterner {
public:
    KeyInterner() : slots_(64, kEmpty) {}

    std::pair<std::uint32_t, bool> intern(std::uint64_t key) {
        if (2 * (keys_.size() + 1) > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t h = hash(key) & mask;; h = (h + 1) & mask) {
            const std::uint32_t code = slots_[h];
            if (code == kEmpty) {
                slots_[h] = static_cast<std::uint32_t>(keys_.size());
                keys_.push_back(key);
                return {slots_[h], true};
            }
            if (keys_[code] == key) return {code, false};
        }
    }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    static std::size_t hash(std::uint64_t k) {
        k ^= k >> 33;
        k *= 0xFF51AFD7ED558CCDull;
        k ^= k >> 33;
        k *= 0xC4CEB9FE1A85EC53ull;
        k ^= k >> 33;
        return static_cast<std::size_t>(k);
    }

    void grow() {
        slots_.assign(slots_.size() * 2, kEmpty);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t code = 0; code < keys_.size(); ++code) {
            std::size_t h = hash(keys_[code]) & mask;
            while (slots_[h] != kEmpty) h = (h + 1) & mask;
            slots_[h] = static_cast<std::uint32_t>(code);
        }
    }

    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> keys_;
};

template <class T>
void intern_items(const ArrayView& view, std::size_t n, BeyondSigned beyond, IntegerLabels& out) {
    KeyInterner seen;
    out.codes.resize(n);
    bool spelled_alike = false;
    for (std::size_t i = 0; i < n; ++i) {
        const T v = view.at<T>(static_cast<Py_ssize_t>(i));
        const auto [code, fresh] = seen.intern(static_cast<std::uint64_t>(v));
        if (fresh) {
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
        out.codes[i] = code;
    }
    if (!spelled_alike) return;
    // Numbers that read as the same float share one text, and so one label.
    std::unordered_map<std::string, std::uint32_t> by_text;
    std::vector<std::uint32_t> merged(out.names.size());
    std::vector<std::string> names;
    for (std::size_t k = 0; k < out.names.size(); ++k) {
        auto [it, fresh] = by_text.try_emplace(out.names[k], static_cast<std::uint32_t>(names.size()));
        if (fresh) names.push_back(out.names[k]);
        merged[k] = it->second;
    }
    out.names = std::move(names);
    for (auto& c : out.codes) c = merged[c];
}

}  // namespace

bool intern_integer_buffer(PyObject* obj, BeyondSigned beyond, IntegerLabels& out) {
    ArrayView view;
    if (!view.open(obj) || view.ndim() != 1) return false;
    const auto n = static_cast<std::size_t>(view.shape(0));
    const Py_ssize_t size = view.itemsize();
    out = IntegerLabels{};
    switch (view.kind()) {
        case 'b': intern_items<std::int8_t>(view, n, beyond, out); return true;
        case 'B': intern_items<std::uint8_t>(view, n, beyond, out); return true;
        case 'h': intern_items<std::int16_t>(view, n, beyond, out); return true;
        case 'H': intern_items<std::uint16_t>(view, n, beyond, out); return true;
        case 'i':
        case 'l':
            if (size != 4) return false;
            intern_items<std::int32_t>(view, n, beyond, out);
            return true;
        case 'I':
        case 'L':
            if (size != 4) return false;
            intern_items<std::uint32_t>(view, n, beyond, out);
            return true;
        case 'q':
            if (size != 8) return false;
            intern_items<std::int64_t>(view, n, beyond, out);
            return true;
        case 'Q':
            if (size != 8) return false;
            intern_items<std::uint64_t>(view, n, beyond, out);
            return true;
        default: return false;
    }
}

}  // namespace orvanta::py
