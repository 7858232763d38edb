#pragma once

// Vectors of doubles for the kernels of the kriging solver and the Cholesky factorisations, and the
// processor's widest ones. Their arithmetic is element-wise and never fused, so every width gives
// each element the bits of the scalar operation order.

#include <cstddef>
#include <type_traits>

namespace orvanta::estimation::lanes {

using Lanes2 = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));
using Lanes8 = double __attribute__((vector_size(64)));

// Every lane a, as one broadcast; an out parameter, as a returned vector names an ABI the baseline lacks.
template <class V>
[[gnu::always_inline]] inline void splat(V& v, double a) {
#if defined(__clang__)
    // x - 0 is x for every x, -0 included; clang broadcasts the scalar operand directly.
    v = a - V{};
#else
    // GCC would build a vector from a scalar lane by lane.
    using Index2 = long long __attribute__((vector_size(16)));
    using Index4 = long long __attribute__((vector_size(32)));
    using Index8 = long long __attribute__((vector_size(64)));
    using Index = std::conditional_t<sizeof(V) == 16, Index2, std::conditional_t<sizeof(V) == 32, Index4, Index8>>;
    V one{};
    one[0] = a;
    v = __builtin_shuffle(one, Index{});
#endif
}

#if defined(__GNUC__) && defined(__x86_64__)
inline bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
inline bool has_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}
#endif

}  // namespace orvanta::estimation::lanes
