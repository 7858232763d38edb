/*
 * Produces reproducible random numbers from a 64-bit seed. The seed is expanded into a ChaCha key,
 * the block function turns key and counter into 16 words at a time, and every distribution draws
 * from that one word stream. How many words a call consumes, and in which order, is therefore part
 * of the result: changing either shifts all later values of the same generator.
 */
#include "orvanta/base/random.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace orvanta::random {

// Each step is invertible modulo 2^64, so distinct inputs give distinct outputs.
std::uint64_t splitmix64(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ull;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

std::uint64_t item_seed(std::uint64_t seed, std::uint64_t k) noexcept {
    // Mixing the seed before the XOR keeps pairs with equal seed ^ k, such as (1, 2) and (2, 1),
    // from sharing a result.
    return splitmix64(splitmix64(seed) ^ k);
}

std::array<std::uint32_t, 8> chacha_key_from_seed(std::uint64_t seed) noexcept {
    std::array<std::uint32_t, 8> key{};
    std::uint64_t state = seed;
    for (auto& word : key) {
        state = state * 6364136223846793005ull + 0xA17654E46FBE17F3ull;
        auto xorshifted = static_cast<std::uint32_t>((state >> 45) ^ (state >> 27));
        // The top five bits of the state choose the rotation, 0 to 31.
        word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    }
    return key;
}

namespace {

inline void quarter(std::uint32_t* s, int a, int b, int c, int d) noexcept {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = std::rotl(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = std::rotl(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = std::rotl(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = std::rotl(s[b], 7);
}

}  // namespace

void chacha_block(const std::uint32_t (&input)[16], int rounds, std::uint32_t (&out)[16]) noexcept {
    std::uint32_t s[16];
    std::memcpy(s, input, sizeof s);
    // One pass is two rounds, first the columns and then the diagonals of the 4×4 state.
    for (int r = 0; r < rounds; r += 2) {
        quarter(s, 0, 4, 8, 12);
        quarter(s, 1, 5, 9, 13);
        quarter(s, 2, 6, 10, 14);
        quarter(s, 3, 7, 11, 15);
        quarter(s, 0, 5, 10, 15);
        quarter(s, 1, 6, 11, 12);
        quarter(s, 2, 7, 8, 13);
        quarter(s, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) out[i] = s[i] + input[i];
}

Rng::Rng(std::uint64_t seed) noexcept {
    // "expand 32-byte k", the key, then a 64-bit block counter and a 64-bit stream, both 0.
    input_[0] = 0x61707865u;
    input_[1] = 0x3320646eu;
    input_[2] = 0x79622d32u;
    input_[3] = 0x6b206574u;
    auto key = chacha_key_from_seed(seed);
    for (int i = 0; i < 8; ++i) input_[4 + i] = key[i];
    for (int i = 12; i < 16; ++i) input_[i] = 0;
}

void Rng::refill() noexcept {
    // The counter is written before the block is computed and advanced afterwards, so the first
    // block uses 0.
    input_[12] = static_cast<std::uint32_t>(counter_);
    input_[13] = static_cast<std::uint32_t>(counter_ >> 32);
    chacha_block(input_, 12, block_);
    ++counter_;
    pos_ = 0;
}

std::uint32_t Rng::next_u32() noexcept {
    if (pos_ == 16) refill();
    return block_[pos_++];
}

std::uint64_t Rng::next_u64() noexcept {
    // Separate statements fix the order of the two draws; within one expression it would be
    // unspecified.
    std::uint64_t lo = next_u32();
    std::uint64_t hi = next_u32();
    return lo | (hi << 32);
}

double Rng::unit53() noexcept {
    return static_cast<double>(next_u64() >> 11) * 0x1p-53;
}

double Rng::unit52() noexcept {
    std::uint64_t bits = (next_u64() >> 12) | 0x3FF0000000000000ull;
    return std::bit_cast<double>(bits) - 1.0;
}

// Rounding can lift the result to b, hence the retry. Needs a < b: on an empty interval no draw is
// accepted.
double Rng::uniform(double a, double b) noexcept {
    const double span = b - a;
    for (;;) {
        double r = unit52() * span + a;
        if (r < b) return r;
    }
}

double Rng::uniform_narrowing(double a, double b) noexcept {
    double span = b - a;
    if (!(a < b) || !std::isfinite(span)) return std::nan("");
    for (;;) {
        double r = a + span * unit52();
        if (r < b) return r;
        span = std::nextafter(span, 0.0);
    }
}

std::uint64_t Rng::below(std::uint64_t n) noexcept {
    if (n >= (std::uint64_t{1} << 32)) return below_u64(n);
    const auto n32 = static_cast<std::uint32_t>(n);
    // The zone is n shifted up to the top bit, less one, so every result has equally many accepted
    // draws. For n = 3 it is 0xBFFFFFFF, and each of 0, 1 and 2 comes from 2^30 words. Even n = 1
    // consumes words and rejects half of them.
    const std::uint32_t zone = (n32 << std::countl_zero(n32)) - 1u;
    for (;;) {
        std::uint64_t m = std::uint64_t{next_u32()} * n32;
        if (static_cast<std::uint32_t>(m) <= zone) return m >> 32;
    }
}

std::uint64_t Rng::below_u64(std::uint64_t n) noexcept {
    const std::uint64_t zone = (n << std::countl_zero(n)) - 1u;
    for (;;) {
        unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
        if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
    }
}

namespace {

constexpr double kZigR = 3.654152885361009;
// Layer area of the published tables: with it the recurrence reproduces them bit for bit.
constexpr double kZigV = 0.00492867323399;

struct Ziggurat {
    std::array<double, 257> x;
    std::array<double, 257> f;
    Ziggurat() {
        auto g = [](double t) { return std::exp(-t * t / 2.0); };
        // The base layer includes the tail, so its width is a notional one, area over height, and
        // exceeds kZigR.
        x[0] = kZigV / g(kZigR);
        x[1] = kZigR;
        for (int i = 1; i < 255; ++i) x[i + 1] = std::sqrt(-2.0 * std::log(kZigV / x[i] + g(x[i])));
        x[256] = 0.0;
        for (int i = 0; i < 257; ++i) f[i] = g(x[i]);
    }
};

const Ziggurat& ziggurat() noexcept {
    static const Ziggurat z;
    return z;
}

}  // namespace

const std::array<double, 257>& ziggurat_layers() noexcept { return ziggurat().x; }

double Rng::standard_normal() noexcept {
    const Ziggurat& z = ziggurat();
    for (;;) {
        const std::uint64_t b = next_u64();
        // The low 8 bits pick the layer and the top 52 the signed position in [-1, 1), so the two
        // share no bits.
        const unsigned i = static_cast<unsigned>(b & 0xff);
        const double u = static_cast<double>(b >> 12) * 0x1p-51 - 1.0;
        const double x = u * z.x[i];
        // Inside the next narrower layer the point is surely under the curve. For layer 255 that
        // width is 0, so it goes on to the exact test.
        if (std::fabs(x) < z.x[i + 1]) return x;
        if (i == 0) {
            for (;;) {
                // Odd multiples of 2^-53 lie strictly between 0 and 1, which keeps both logarithms
                // finite.
                const double u1 = static_cast<double>(2 * (next_u64() >> 12) + 1) * 0x1p-53;
                const double u2 = static_cast<double>(2 * (next_u64() >> 12) + 1) * 0x1p-53;
                const double a = std::log(u1) / kZigR;
                const double c = std::log(u2);
                if (a * a <= -2.0 * c) return u >= 0.0 ? kZigR - a : a - kZigR;
            }
        }
        // In the wedge, a uniform height between the layer's two curve values is compared with the
        // density; a miss starts over with a new layer.
        const double v = static_cast<double>(next_u64() >> 11) * 0x1p-53;
        if (std::exp(-x * x / 2.0) > v * (z.f[i] - z.f[i + 1]) + z.f[i + 1]) return x;
    }
}

}  // namespace orvanta::random
