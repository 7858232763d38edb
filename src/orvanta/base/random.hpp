#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvanta::random {

// One SplitMix64 step: add the golden-ratio increment, then mix.
std::uint64_t splitmix64(std::uint64_t x) noexcept;

// Seed of item k (a realization, a replicate, a draw) of a run keyed by `seed`.
std::uint64_t item_seed(std::uint64_t seed, std::uint64_t k) noexcept;

// The 256-bit ChaCha key expanded from a 64-bit seed by the PCG32 (XSH-RR) sequence.
std::array<std::uint32_t, 8> chacha_key_from_seed(std::uint64_t seed) noexcept;

// ChaCha block function over a full 16-word input state with `rounds` rounds (an even number):
// the permuted state plus the input.
void chacha_block(const std::uint32_t (&input)[16], int rounds, std::uint32_t (&out)[16]) noexcept;

// The seeded generator: ChaCha with 12 rounds, 64-bit block counter and stream both starting at 0,
// read as one stream of 32-bit words in keystream order. A 64-bit output is two words, low first,
// also across two blocks, so results never depend on buffering.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) noexcept;

    std::uint32_t next_u32() noexcept;
    std::uint64_t next_u64() noexcept;

    // [0, 1) from the top 53 bits of a 64-bit output.
    double unit53() noexcept;
    // [0, 1) as f − 1 with f in [1, 2) built from the top 52 bits of a 64-bit output.
    double unit52() noexcept;
    // [a, b) as unit52·(b − a) + a, drawn again while the result is not below b.
    double uniform(double a, double b) noexcept;
    // [a, b) as a + (b − a)·unit52; a result not below b is drawn again with the span one unit in the
    // last place narrower, so the loop ends. NaN, drawing nothing, when [a, b) is empty or not finite.
    double uniform_narrowing(double a, double b) noexcept;

    // Uniform integer in [0, n), n ≥ 1, by widening multiply with rejection: 32-bit outputs when
    // n < 2^32, else 64-bit ones.
    std::uint64_t below(std::uint64_t n) noexcept;
    // The same always on 64-bit outputs and a 128-bit product.
    std::uint64_t below_u64(std::uint64_t n) noexcept;

    // Standard normal value by the 256-layer ziggurat.
    double standard_normal() noexcept;

  private:
    void refill() noexcept;

    std::uint32_t input_[16];
    std::uint32_t block_[16];
    std::uint64_t counter_ = 0;
    unsigned pos_ = 16;
};

// Fisher–Yates from the end: for i from the length down to 2, swap position i − 1 with a position
// drawn uniformly from [0, i). Lists of 0 or 1 entries consume nothing.
template <class T>
void shuffle(std::span<T> items, Rng& rng) noexcept {
    for (std::size_t i = items.size(); i >= 2; --i) {
        std::size_t j = static_cast<std::size_t>(rng.below(i));
        T tmp = items[i - 1];
        items[i - 1] = items[j];
        items[j] = tmp;
    }
}

// Layer abscissae x(0..256) of the normal ziggurat (x(1) is the tail start).
const std::array<double, 257>& ziggurat_layers() noexcept;

}  // namespace orvanta::random
