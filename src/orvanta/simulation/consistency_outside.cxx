// Writes pattern codes and their Jensen-Shannon divergences as JSON for
// tests/python/test_consistency_outside.py, which recounts the codes with numpy and recomputes the
// divergences with scipy.

#include <cmath>
#include <cstdio>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/consistency.hpp"

using namespace orvanta;
using namespace orvanta::simulation;

namespace {

void codes(const char* name, const std::vector<std::uint64_t>& v) {
    std::printf("\"%s\": [", name);
    for (std::size_t i = 0; i < v.size(); ++i)
        std::printf("%s%llu", i ? ", " : "", static_cast<unsigned long long>(v[i]));
    std::printf("]");
}

}  // namespace

int main() {
    random::Rng rng(14);
    std::printf("{\"cases\": [");
    for (int c = 0; c < 40; ++c) {
        // Overlapping code ranges of varied widths: shared codes, codes one side lacks, and at the
        // ends of the run the same list twice and two lists with no code in common.
        const std::uint64_t span = 1 + rng.below(c % 4 == 0 ? 400 : 12);
        const std::uint64_t shift = rng.below(span + 1);
        std::vector<std::uint64_t> data(1 + rng.below(300)), image(1 + rng.below(3000));
        for (auto& x : data) x = rng.below(span) * 1000003;
        for (auto& x : image) x = (shift + rng.below(span)) * 1000003;
        if (c == 38) image = data;
        if (c == 39)
            for (auto& x : image) x = x + 1;
        const double d = jensen_shannon_divergence(pattern_histogram(data), pattern_histogram(image));
        std::printf("%s{", c ? ", " : "");
        codes("data", data);
        std::printf(", ");
        codes("image", image);
        std::printf(", \"divergence\": %.17g}", d);
    }
    std::printf("]}\n");
}
