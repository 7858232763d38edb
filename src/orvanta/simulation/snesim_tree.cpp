#include "orvanta/simulation/snesim_tree.hpp"

#include "orvanta/base/error.hpp"

namespace orvanta::simulation {

SearchTree build_search_tree(std::span<const std::uint8_t> codes, const std::array<std::uint64_t, 3>& dims,
                             std::uint64_t k, std::span<const CellOffset> templ) {
    SearchTree t;
    t.n_categories = k;
    t.counts.assign(k, 0);
    t.children.assign(k, 0);
    t.informed_counts.assign(k * (templ.size() + 1), 0);
    const auto nx = static_cast<std::int64_t>(dims[0]), ny = static_cast<std::int64_t>(dims[1]),
               nz = static_cast<std::int64_t>(dims[2]);
    std::uint64_t cell = 0;
    for (std::int64_t z = 0; z < nz; ++z)
        for (std::int64_t y = 0; y < ny; ++y)
            for (std::int64_t x = 0; x < nx; ++x, ++cell) {
                const std::uint8_t c = codes[cell];
                if (c == 255) continue;
                ++t.counts[c];
                ++t.informed_counts[c];
                std::uint64_t m = 0;
                for (std::size_t d = 0; d < templ.size(); ++d) {
                    const std::int64_t u = x + templ[d].dx, v = y + templ[d].dy, w = z + templ[d].dz;
                    if (u < 0 || u >= nx || v < 0 || v >= ny || w < 0 || w >= nz) break;
                    const std::uint8_t s = codes[static_cast<std::uint64_t>(u + nx * (v + ny * w))];
                    if (s == 255) break;
                    std::uint32_t child = t.children[k * m + s];
                    if (child == 0) {
                        const std::uint64_t index = t.counts.size() / k;
                        // The caller's estimate keeps trees below this; a node index is 32 bits.
                        if (index > 4294967295u) throw InternalFault("a search tree outgrew 32-bit node indices");
                        child = static_cast<std::uint32_t>(index);
                        t.children[k * m + s] = child;
                        t.counts.resize(t.counts.size() + k, 0);
                        t.children.resize(t.children.size() + k, 0);
                    }
                    m = child;
                    ++t.counts[k * m + c];
                    ++t.informed_counts[k * (d + 1) + c];
                }
            }
    t.counts.shrink_to_fit();
    t.children.shrink_to_fit();
    return t;
}

LookupResult lookup_data_event(const SearchTree& tree, std::span<const std::uint8_t> event,
                               std::uint32_t min_replicates, LookupScratch& s) {
    const std::uint64_t k = tree.n_categories;
    s.frontier.clear();
    s.next.clear();
    s.sums.clear();
    s.depths.clear();
    s.sums.insert(s.sums.end(), tree.counts.begin(), tree.counts.begin() + static_cast<std::ptrdiff_t>(k));
    s.depths.push_back(0);
    std::size_t last = event.size();
    while (last > 0 && event[last - 1] == 255) --last;
    s.frontier.push_back(0);
    for (std::size_t t = 0; t < last; ++t) {
        s.next.clear();
        const std::uint8_t v = event[t];
        if (v == 255) {
            for (std::uint32_t m : s.frontier)
                for (std::uint64_t c = 0; c < k; ++c)
                    if (const std::uint32_t child = tree.children[k * m + c]) s.next.push_back(child);
            std::swap(s.frontier, s.next);
            continue;
        }
        if (v < k)
            for (std::uint32_t m : s.frontier)
                if (const std::uint32_t child = tree.children[k * m + v]) s.next.push_back(child);
        std::swap(s.frontier, s.next);
        const std::size_t at = s.sums.size();
        s.sums.resize(at + k, 0);
        std::uint64_t total = 0;
        for (std::uint32_t m : s.frontier)
            for (std::uint64_t c = 0; c < k; ++c) {
                s.sums[at + c] += tree.counts[k * m + c];
                total += tree.counts[k * m + c];
            }
        if (total == 0 || total < min_replicates) {
            s.sums.resize(at);
            break;
        }
        s.depths.push_back(static_cast<std::uint32_t>(t + 1));
    }
    return {s.depths, s.sums};
}

}  // namespace orvanta::simulation
