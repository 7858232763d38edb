#include "orvanta/io/forward_bytes.hpp"

#include <algorithm>

namespace orvanta::io {

namespace {
constexpr std::size_t kBlock = 256 * 1024;
}

std::string_view ForwardBytes::get(std::uint64_t at, std::uint64_t n) {
    // What lies before `at` is done with: dropped once it is most of the window (so that moves stay
    // rare), or all of it when `at` lies beyond the window.
    const auto drop_done = [&](bool all) {
        const std::uint64_t done = std::min<std::uint64_t>(at - base_, window_.size());
        if (done > 0 && (all || done >= window_.size() / 2)) {
            window_.erase(0, static_cast<std::size_t>(done));
            base_ += done;
        }
    };
    const auto held = [&]() -> std::uint64_t {
        const std::uint64_t end = base_ + window_.size();
        return end > at ? end - at : 0;
    };
    drop_done(false);
    // Grown by what the file holds, never by what a damaged count claims.
    while (!end_ && held() < n) {
        if (held() == 0) drop_done(true);
        const std::size_t old = window_.size();
        window_.resize(old + kBlock);
        const std::size_t got = file_->read(window_.data() + old, kBlock);
        window_.resize(old + got);
        end_ = got == 0;
    }
    const std::uint64_t have = held();
    if (have == 0) return {};
    return std::string_view(window_).substr(static_cast<std::size_t>(at - base_),
                                            static_cast<std::size_t>(std::min<std::uint64_t>(n, have)));
}

}  // namespace orvanta::io
