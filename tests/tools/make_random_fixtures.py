#!/usr/bin/env python3
"""Writes the reference streams of the seeded generator from an independent pure-Python model.

The model below is written from the generator's description (SplitMix64 item seeds, PCG32 key
expansion, ChaCha with 12 rounds and a 64-bit counter, draws over one stream of 32-bit words) and
shares no code with the engine. The C++ tests compare the engine against its output.

Run from the repository root:  .venv/bin/python tests/tools/make_random_fixtures.py
"""
import math
import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parents[1] / "data" / "random" / "reference.txt"
M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF


def splitmix(x):
    x = (x + 0x9E3779B97F4A7C15) & M64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & M64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & M64
    return x ^ (x >> 31)


def item_seed(seed, k):
    return splitmix(splitmix(seed) ^ k)


def pcg_key(seed):
    s, out = seed, []
    for _ in range(8):
        s = (s * 6364136223846793005 + 0xA17654E46FBE17F3) & M64
        v = ((s >> 45) ^ (s >> 27)) & M32
        r = s >> 59
        out.append(((v >> r) | (v << ((32 - r) & 31))) & M32)
    return out


def rotl(v, c):
    return ((v << c) | (v >> (32 - c))) & M32


def block(state, rounds):
    x = list(state)

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(rounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, state)]


class Gen:
    def __init__(self, seed):
        self.key = pcg_key(seed)
        self.counter = 0
        self.buf = []

    def u32(self):
        if not self.buf:
            st = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + self.key
            st += [self.counter & M32, self.counter >> 32, 0, 0]
            self.buf = block(st, 12)
            self.counter += 1
        return self.buf.pop(0)

    def u64(self):
        lo = self.u32()
        return lo | (self.u32() << 32)

    def unit53(self):
        return (self.u64() >> 11) * 2.0 ** -53

    def unit52(self):
        f = struct.unpack("<d", struct.pack("<Q", (self.u64() >> 12) | 0x3FF0000000000000))[0]
        return f - 1.0

    def uniform(self, a, b):
        while True:
            r = self.unit52() * (b - a) + a
            if r < b:
                return r

    def below(self, n, wide=False):
        bits = 64 if (wide or n >= 1 << 32) else 32
        mask = (1 << bits) - 1
        zone = ((n << (bits - n.bit_length())) & mask) - 1
        while True:
            v = self.u64() if bits == 64 else self.u32()
            m = v * n
            if m & mask <= zone:
                return m >> bits

    def normal(self, layers, stats):
        R = layers[1]
        g = [math.exp(-t * t / 2) for t in layers]
        while True:
            b = self.u64()
            i = b & 0xFF
            u = (b >> 12) * 2.0 ** -51 - 1.0
            x = u * layers[i]
            if abs(x) < layers[i + 1]:
                return x
            if i == 0:
                stats["tail"] += 1
                while True:
                    u1 = (2 * (self.u64() >> 12) + 1) * 2.0 ** -53
                    u2 = (2 * (self.u64() >> 12) + 1) * 2.0 ** -53
                    a = math.log(u1) / R
                    c = math.log(u2)
                    if a * a <= -2 * c:
                        return R - a if u >= 0 else a - R
            v = (self.u64() >> 11) * 2.0 ** -53
            if math.exp(-x * x / 2) > v * (g[i] - g[i + 1]) + g[i + 1]:
                return x


def layers():
    R, V = 3.654152885361009, 0.00492867323399
    g = lambda t: math.exp(-t * t / 2)  # noqa: E731
    x = [V / g(R), R]
    for i in range(1, 255):
        x.append(math.sqrt(-2 * math.log(V / x[i] + g(x[i]))))
    return x + [0.0]


def main():
    lines = []

    def section(name, values):
        lines.append(f"# {name} {len(values)}")
        lines.extend(values)

    g = Gen(0)
    section("words 0", [str(g.u32()) for _ in range(10000)])
    g = Gen(item_seed(42, 3))
    section("words item(42,3)", [str(g.u32()) for _ in range(40)])
    g = Gen(7)
    for _ in range(15):
        g.u32()
    section("u64 seed 7 after 15 words", [str(g.u64()) for _ in range(20)])
    g = Gen(5)
    section("unit53 seed 5", [repr(g.unit53()) for _ in range(50)])
    g = Gen(5)
    section("unit52 seed 5", [repr(g.unit52()) for _ in range(50)])
    g = Gen(6)
    section("uniform(-2.5,7) seed 6", [repr(g.uniform(-2.5, 7.0)) for _ in range(50)])
    g = Gen(8)
    ns = [1, 2, 3, 7, 1000, 2**31 + 1, 2**32 - 1, 2**32, 3 * 2**40 + 5, 2**64 - 1]
    section("below seed 8", [str(g.below(n)) for n in ns for _ in range(5)])
    g = Gen(8)
    section("below_u64 seed 8", [str(g.below(n, wide=True)) for n in ns for _ in range(5)])
    g = Gen(13)
    items = list(range(100))
    for i in range(len(items), 1, -1):
        j = g.below(i)
        items[i - 1], items[j] = items[j], items[i - 1]
    section("shuffle 100 seed 13", [str(v) for v in items])
    zl = layers()
    seed = 0
    while True:  # a stream whose first draws reach the tail and the wedges
        stats = {"tail": 0}
        g = Gen(seed)
        normals = [g.normal(zl, stats) for _ in range(3000)]
        if stats["tail"] >= 2:
            break
        seed += 1
    section(f"normal seed {seed}", [repr(v) for v in normals])
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
