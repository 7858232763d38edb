#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace orvanta::py {

// Distinct keys numbered by first appearance, in an open-addressing table of their numbers: columns of
// millions of labels hold few distinct ones, and a node-based map would cost an allocation each.
// `Traits` hashes and compares keys (`hash(key)`, `equal(a, b)`), and may hold what they need (a width).
template <class Key, class Traits>
class FirstSeenKeys {
public:
    explicit FirstSeenKeys(Traits traits = {}) : traits_(std::move(traits)), slots_(64, kEmpty) {}

    // The key's number and whether it is new.
    std::pair<std::uint32_t, bool> intern(const Key& key) {
        if (2 * (keys_.size() + 1) > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t h = traits_.hash(key) & mask;; h = (h + 1) & mask) {
            const std::uint32_t code = slots_[h];
            if (code == kEmpty) {
                slots_[h] = static_cast<std::uint32_t>(keys_.size());
                keys_.push_back(key);
                return {slots_[h], true};
            }
            if (traits_.equal(keys_[code], key)) return {code, false};
        }
    }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    void grow() {
        slots_.assign(slots_.size() * 2, kEmpty);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t code = 0; code < keys_.size(); ++code) {
            std::size_t h = traits_.hash(keys_[code]) & mask;
            while (slots_[h] != kEmpty) h = (h + 1) & mask;
            slots_[h] = static_cast<std::uint32_t>(code);
        }
    }

    Traits traits_;
    std::vector<std::uint32_t> slots_;
    std::vector<Key> keys_;
};

}  // namespace orvanta::py
