/*
 * Pins the random generator to outside references: published ChaCha vectors, a reference file of
 * expected draws, and known ziggurat layer values. Floating-point draws are compared exactly,
 * because runs must repeat bit for bit. A last statistical test judges the normal distribution
 * itself, using a fixed seed so that its outcome does not vary between runs.
 */
#include "orvanta/base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace orvanta::random {
namespace {

// Sections of the reference file written by tests/tools/make_random_fixtures.py.
std::map<std::string, std::vector<std::string>> reference() {
    std::ifstream in(ORVANTA_TEST_DATA "/random/reference.txt");
    EXPECT_TRUE(in.good());
    std::map<std::string, std::vector<std::string>> out;
    std::string line, name;
    while (std::getline(in, line)) {
        // rfind with position 0 is a prefix test. A header loses its "# " and its last word, and
        // what remains is the section name used as the key.
        if (line.rfind("# ", 0) == 0) {
            name = line.substr(2, line.rfind(' ') - 2);
            // Creates the section even if no lines follow, so a later at() finds it.
            out[name];
        } else {
            out[name].push_back(line);
        }
    }
    return out;
}

std::uint64_t u64(const std::string& s) { return std::stoull(s); }
double f64(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Reads 128 hex digits as 16 little-endian words: the bytes 76 b8 e0 ad become 0xade0b876.
std::array<std::uint32_t, 16> words_of(const char* hex) {
    std::array<std::uint32_t, 16> w{};
    for (int i = 0; i < 16; ++i) {
        std::uint32_t v = 0;
        for (int b = 0; b < 4; ++b) {
            unsigned byte = 0;
            std::sscanf(hex + 8 * i + 2 * b, "%2x", &byte);
            v |= byte << (8 * b);
        }
        w[i] = v;
    }
    return w;
}

TEST(ChaCha, PublishedBlockVectors) {
    // RFC 8439 section 2.3.2: key 00..1f, counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00.
    std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    // Packs the key bytes 0, 1, 2, ... little-endian, so the first key word is 0x03020100.
    for (int i = 0; i < 8; ++i)
        in[4 + i] = (4u * i) | ((4u * i + 1) << 8) | ((4u * i + 2) << 16) | ((4u * i + 3) << 24);
    in[12] = 1;
    // The RFC has a 32-bit counter and a 96-bit nonce where Rng has two 64-bit fields. The block
    // function treats both alike, as it just takes 16 words.
    in[13] = 0x09000000;
    in[14] = 0x4a000000;
    in[15] = 0;
    std::uint32_t out[16];
    chacha_block(in, 20, out);
    const std::uint32_t rfc[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                   0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                   0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], rfc[i]) << i;

    // All-zero key and IV, 20 and 12 rounds (the published keystream test vectors).
    struct Case { int rounds; const char* hex; };
    const Case cases[] = {
        {20, "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
             "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {12, "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
             "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
    };
    for (const auto& c : cases) {
        std::uint32_t zero[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
        chacha_block(zero, c.rounds, out);
        auto want = words_of(c.hex);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], want[i]) << c.rounds << " rounds, word " << i;
    }
}

// Fixed expected values: a change to the mixing or the key expansion would silently alter every
// seeded run.
TEST(Seeds, ItemSeedsAndKey) {
    EXPECT_EQ(item_seed(0, 0), 12035550249420947055ull);
    EXPECT_EQ(item_seed(42, 3), 18036798128018490698ull);
    auto key = chacha_key_from_seed(0);
    EXPECT_EQ(key[0], 0xf973f2ecu);
    EXPECT_EQ(key[1], 0x45cdb581u);
}

TEST(Rng, MatchesIndependentReference) {
    auto ref = reference();
    {
        Rng g(0);
        const auto& w = ref.at("words 0");
        ASSERT_EQ(w.size(), 10000u);
        for (std::size_t i = 0; i < w.size(); ++i) ASSERT_EQ(g.next_u32(), u64(w[i])) << i;
    }
    {
        Rng g(item_seed(42, 3));
        // Sections may be shorter than the stream, so each check reads as many values as the file
        // lists.
        for (const auto& s : ref.at("words item(42,3)")) EXPECT_EQ(g.next_u32(), u64(s));
    }
    {
        // The first 64-bit output takes the last word of block 0 and the first of block 1.
        Rng g(7);
        for (int i = 0; i < 15; ++i) g.next_u32();
        for (const auto& s : ref.at("u64 seed 7 after 15 words")) EXPECT_EQ(g.next_u64(), u64(s));
    }
    {
        // Each section was drawn from a fresh generator, so each method gets its own Rng even
        // where the seed is the same.
        Rng a(5), b(5), c(6);
        for (const auto& s : ref.at("unit53 seed 5")) EXPECT_EQ(a.unit53(), f64(s));
        for (const auto& s : ref.at("unit52 seed 5")) EXPECT_EQ(b.unit52(), f64(s));
        for (const auto& s : ref.at("uniform(-2.5,7) seed 6")) EXPECT_EQ(c.uniform(-2.5, 7.0), f64(s));
    }
    {
        // The bounds straddle 2^32, where below switches from one 32-bit word per try to two. The
        // sections list five draws per bound in this order, and k runs on across bounds, so
        // reordering the array breaks the match.
        const std::uint64_t ns[] = {1, 2, 3, 7, 1000, (1ull << 31) + 1, (1ull << 32) - 1, 1ull << 32,
                                    3 * (1ull << 40) + 5, ~0ull};
        Rng a(8), b(8);
        const auto& narrow = ref.at("below seed 8");
        const auto& wide = ref.at("below_u64 seed 8");
        std::size_t k = 0;
        for (auto n : ns)
            for (int r = 0; r < 5; ++r, ++k) {
                EXPECT_EQ(a.below(n), u64(narrow[k])) << n;
                EXPECT_EQ(b.below_u64(n), u64(wide[k])) << n;
            }
    }
    {
        std::vector<int> items(100);
        std::iota(items.begin(), items.end(), 0);
        Rng g(13);
        shuffle(std::span<int>(items), g);
        const auto& want = ref.at("shuffle 100 seed 13");
        for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], std::stoi(want[i]));
    }
    {
        // The seed is part of the section name, so the section is found by its prefix and the seed
        // is read from after those 12 characters.
        auto it = std::find_if(ref.begin(), ref.end(), [](auto& kv) { return kv.first.rfind("normal seed ", 0) == 0; });
        ASSERT_NE(it, ref.end());
        Rng g(std::stoull(it->first.substr(12)));
        for (const auto& s : it->second) ASSERT_EQ(g.standard_normal(), f64(s));
    }
}

TEST(Rng, ZigguratLayersArePublishedTable) {
    const auto& x = ziggurat_layers();
    // x[0] is the base layer's notional width, which is why it lies beyond the tail start in x[1].
    EXPECT_EQ(x[0], 3.91075795953709);
    EXPECT_EQ(x[1], 3.654152885361009);
    EXPECT_EQ(x[2], 3.4492782985609645);
    EXPECT_EQ(x[255], 0.2152418959132738);
    EXPECT_EQ(x[256], 0.0);
}

TEST(Rng, SeedsAndShortShuffles) {
    Rng a(1), b(1), c(2);
    double sa = a.standard_normal(), sb = b.standard_normal(), sc = c.standard_normal();
    EXPECT_EQ(sa, sb);
    EXPECT_NE(sa, sc);
    // A shuffle of one entry consumes nothing.
    Rng d(3), e(3);
    int one[1] = {9};
    shuffle(std::span<int>(one), d);
    // Equal next words show that d is still at the start of its stream, like the untouched e.
    EXPECT_EQ(d.next_u32(), e.next_u32());
}

TEST(Rng, NormalMomentsAndTails) {
    // One-sample Kolmogorov–Smirnov statistic of 10^6 draws against the normal CDF.
    Rng g(2024);
    const int n = 1000000;
    std::vector<double> v(n);
    for (auto& x : v) x = g.standard_normal();
    // The statistic compares ranks, so the draws must be in ascending order.
    std::sort(v.begin(), v.end());
    double d = 0;
    for (int i = 0; i < n; ++i) {
        // The erfc form keeps its relative precision far down the lower tail, where 1 + erf would
        // cancel.
        double cdf = 0.5 * std::erfc(-v[i] / std::sqrt(2.0));
        // The empirical distribution jumps from i/n to (i + 1)/n at each draw, so the distance is
        // taken on both sides of the step. The limit for 10^6 draws is 0.00163.
        d = std::max(d, std::max(cdf - double(i) / n, double(i + 1) / n - cdf));
    }
    // 1.63/sqrt(n) is the 1 % critical value of the Kolmogorov distribution.
    EXPECT_LT(d, 1.63 / std::sqrt(double(n)));
    // Values beyond about 3.654 come only from the tail branch, so these two checks exercise it on
    // both signs. About 32 of the 10^6 draws are expected above 4.
    EXPECT_GT(v.back(), 4.0);
    EXPECT_LT(v.front(), -4.0);
}

}  // namespace
}  // namespace orvanta::random
