/*
 * Counts how often each pattern of neighbour codes occurs in a training image, and looks those
 * counts up for a partly known event. A tree node at depth d stands for the codes of the first d
 * template cells and holds the number of centres of each category seen with them. The lookup
 * follows the event down the tree with a frontier of nodes, and may change to bit sets over the
 * image when unknown cells make the frontier wide. Both ways give the same blocks of counts.
 * Events must list their cells in the template order used for building.
 */
#include "orvanta/simulation/snesim_tree.hpp"

#include <algorithm>
#include <bit>

#include "orvanta/base/error.hpp"

namespace orvanta::simulation {

namespace {

// Sticks at the largest value on overflow, so that a huge estimate can't wrap round to a small one
// and pass a size check.
std::uint64_t snesim_tree_sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::uint64_t snesim_tree_sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

// Bounds the nodes at each depth by the smallest of three numbers: the possible patterns, the
// centres whose template fits in the image, and the informed cells. For k = 2, a full 10 x 10 x 1
// image and offsets (1, 0, 0) and (-1, 0, 0), this is 1 + min(2, 90, 100) + min(4, 80, 100) = 7.
std::uint64_t estimate_tree_nodes(const std::array<std::uint64_t, 3>& dims, std::uint64_t informed,
                                  std::uint64_t k, std::span<const CellOffset> templ) {
    std::uint64_t nodes = 1, p = 1;
    std::int64_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (const CellOffset& o : templ) {
        p = snesim_tree_sat_mul(p, k);
        const std::int64_t d[3] = {o.dx, o.dy, o.dz};
        std::uint64_t fit = 1;
        for (int a = 0; a < 3; ++a) {
            // The box starts at the centre and only grows, so the number of fitting positions
            // never rises with depth.
            lo[a] = std::min(lo[a], d[a]);
            hi[a] = std::max(hi[a], d[a]);
            const auto width = static_cast<std::uint64_t>(hi[a] - lo[a]);
            // A box as wide as the image or wider fits nowhere; the test also keeps the unsigned
            // subtraction from wrapping.
            fit = snesim_tree_sat_mul(fit, dims[a] > width ? dims[a] - width : 0);
        }
        nodes = snesim_tree_sat_add(nodes, std::min({p, fit, informed}));
    }
    return nodes;
}

SearchTree build_search_tree(std::span<const std::uint8_t> codes, const std::array<std::uint64_t, 3>& dims,
                             std::uint64_t k, std::span<const CellOffset> templ, bool with_index) {
    SearchTree t;
    t.n_categories = k;
    t.counts.assign(k, 0);
    // Zero means no child. That is free to use because node 0 is the root and is never anyone's
    // child.
    t.children.assign(k, 0);
    t.informed_counts.assign(k * (templ.size() + 1), 0);
    const auto nx = static_cast<std::int64_t>(dims[0]), ny = static_cast<std::int64_t>(dims[1]),
               nz = static_cast<std::int64_t>(dims[2]);
    const std::uint64_t words = (codes.size() + 63) / 64;
    std::uint64_t cell = 0;
    for (std::int64_t z = 0; z < nz; ++z)
        for (std::int64_t y = 0; y < ny; ++y)
            for (std::int64_t x = 0; x < nx; ++x, ++cell) {
                const std::uint8_t c = codes[cell];
                // Code 255 marks a cell without data, which can't be a centre.
                if (c == 255) continue;
                ++t.counts[c];
                ++t.informed_counts[c];
                std::uint64_t m = 0;
                std::size_t d = 0;
                // A centre counts only as deep as its template cells are unbroken, so a node's
                // children may hold fewer replicates together than the node itself.
                for (; d < templ.size(); ++d) {
                    const std::int64_t u = x + templ[d].dx, v = y + templ[d].dy, w = z + templ[d].dz;
                    if (u < 0 || u >= nx || v < 0 || v >= ny || w < 0 || w >= nz) break;
                    const std::uint8_t s = codes[static_cast<std::uint64_t>(u + nx * (v + ny * w))];
                    if (s == 255) break;
                    std::uint32_t child = t.children[k * m + s];
                    if (child == 0) {
                        // Counts hold k entries per node, so their size over k is the index of the
                        // next node.
                        const std::uint64_t index = t.counts.size() / k;
                        // The caller's estimate keeps trees below this; a node index is 32 bits.
                        if (index > 4294967295u)
                            throw InternalFault("a search tree outgrew 32-bit node indices");
                        child = static_cast<std::uint32_t>(index);
                        t.children[k * m + s] = child;
                        t.counts.resize(t.counts.size() + k, 0);
                        t.children.resize(t.children.size() + k, 0);
                    }
                    m = child;
                    // Counted after stepping down, with the category of the centre and not of the
                    // neighbour.
                    ++t.counts[k * m + c];
                    ++t.informed_counts[k * (d + 1) + c];
                }
            }
    t.counts.shrink_to_fit();
    t.children.shrink_to_fit();

    // The bit sets are held only when they fit, beside the tree, in the memory the tree was estimated
    // to need, so the caller's budget check stays true.
    std::uint64_t informed = 0;
    for (std::uint8_t c : codes) informed += c != 255;
    const std::uint64_t estimate =
        snesim_tree_sat_mul(snesim_tree_sat_mul(estimate_tree_nodes(dims, informed, k, templ), k), 8);
    // One bit set takes words * 8 bytes. There are n * k sets for matches, n + 1 for reach and k
    // for centres, with n the number of template cells.
    const std::uint64_t index_bytes =
        snesim_tree_sat_mul(snesim_tree_sat_mul(words, 8),
                            snesim_tree_sat_add(snesim_tree_sat_mul(templ.size(), k), templ.size() + 1 + k));
    // Returning here leaves words unset, which the lookup reads as a tree without bit sets.
    if (!with_index || templ.empty() || snesim_tree_sat_add(t.bytes(), index_bytes) > estimate) return t;

    const std::size_t n_t = templ.size();
    t.words = words;
    // Each set has one bit per image cell as the centre: match by template cell and code, reach by
    // depth, and centre by category.
    t.match.assign(n_t * k * words, 0);
    t.reach.assign((n_t + 1) * words, 0);
    t.centre.assign(k * words, 0);
    cell = 0;
    for (std::int64_t z = 0; z < nz; ++z)
        for (std::int64_t y = 0; y < ny; ++y)
            for (std::int64_t x = 0; x < nx; ++x, ++cell) {
                const std::uint64_t word = cell / 64, bit = std::uint64_t{1} << (cell % 64);
                // Informed template cells before the first one outside or without data.
                std::size_t prefix = n_t;
                // Unlike the tree's loop, this goes on past a gap, since match is recorded for
                // each template cell alone. Only the first gap sets prefix.
                for (std::size_t d = 0; d < n_t; ++d) {
                    const std::int64_t u = x + templ[d].dx, v = y + templ[d].dy, w = z + templ[d].dz;
                    std::uint8_t s = 255;
                    if (u >= 0 && u < nx && v >= 0 && v < ny && w >= 0 && w < nz)
                        s = codes[static_cast<std::uint64_t>(u + nx * (v + ny * w))];
                    if (s != 255)
                        t.match[(d * k + s) * words + word] |= bit;
                    else
                        prefix = std::min(prefix, d);
                }
                const std::uint8_t c = codes[cell];
                // Match bits may already be set for such a centre, but reach never includes it, so
                // it is not counted.
                if (c == 255) continue;
                t.centre[c * words + word] |= bit;
                // With the first gap at d = 2, the centre is entered for depths 0, 1 and 2. The
                // sets are therefore nested, each deeper one inside the one before.
                for (std::size_t d = 0; d <= prefix; ++d) t.reach[d * words + word] |= bit;
            }
    return t;
}

namespace {

// The same blocks as the walk, from the bit sets: at a known cell t, the cells that are informed up to
// t and agree with every known cell so far, counted by category.
[[gnu::always_inline]] inline void lookup_by_bits_body(const SearchTree& tree,
                                                       std::span<const std::uint8_t> event, std::size_t last,
                                                       std::uint32_t min_replicates, LookupScratch& s) {
    const std::uint64_t k = tree.n_categories, words = tree.words;
    // Starts from reach at depth 0, which holds all informed centres.
    s.bits.assign(tree.reach.begin(), tree.reach.begin() + static_cast<std::ptrdiff_t>(words));
    // Words outside lo to hi are already zero, so each known cell narrows the range the next one
    // has to scan.
    std::uint64_t lo = 0, hi = words;
    std::uint64_t cnt[256];
    for (std::size_t t = 0; t < last; ++t) {
        const std::uint8_t v = event[t];
        if (v == 255) continue;
        std::fill(cnt, cnt + k, 0);
        std::uint64_t new_lo = hi, new_hi = lo;
        // A code the image doesn't have matches nothing; the counts stay zero and the search ends
        // below.
        if (v < k) {
            const std::uint64_t* b = &tree.match[(t * k + v) * words];
            const std::uint64_t* l = &tree.reach[(t + 1) * words];
            for (std::uint64_t i = lo; i < hi; ++i) {
                const std::uint64_t w = s.bits[i] & b[i];
                s.bits[i] = w;
                if (w == 0) continue;
                new_lo = std::min(new_lo, i);
                new_hi = i + 1;
                // Reach is applied for counting only and not stored in s.bits. As the sets are
                // nested, the one for the present depth already implies those before it.
                const std::uint64_t m = w & l[i];
                if (m == 0) continue;
                for (std::uint64_t c = 0; c < k; ++c) cnt[c] += std::popcount(m & tree.centre[c * words + i]);
            }
        }
        lo = new_lo;
        // If no centre is left, new_lo equals the old hi, and this makes the range empty instead
        // of reversed.
        hi = std::max(new_lo, new_hi);
        std::uint64_t total = 0;
        for (std::uint64_t c = 0; c < k; ++c) total += cnt[c];
        // Zero is tested by itself because min_replicates may be 0.
        if (total == 0 || total < min_replicates) return;
        const std::size_t at = s.sums.size();
        s.sums.resize(at + k);
        for (std::uint64_t c = 0; c < k; ++c) s.sums[at + c] = static_cast<std::uint32_t>(cnt[c]);
        s.depths.push_back(static_cast<std::uint32_t>(t + 1));
    }
}

#if defined(__x86_64__)
// The population count instruction, where the processor has it, instead of the library's bit loop.
[[gnu::target("popcnt")]] void lookup_by_bits_popcnt(const SearchTree& tree,
                                                     std::span<const std::uint8_t> event, std::size_t last,
                                                     std::uint32_t min_replicates, LookupScratch& s) {
    // The body has to be inlined here to be compiled with the instruction this function allows.
    lookup_by_bits_body(tree, event, last, min_replicates, s);
}
#endif

void lookup_by_bits(const SearchTree& tree, std::span<const std::uint8_t> event, std::size_t last,
                    std::uint32_t min_replicates, LookupScratch& s) {
#if defined(__x86_64__)
    // The processor is asked once, at the first call.
    static const bool popcnt = __builtin_cpu_supports("popcnt");
    if (popcnt) return lookup_by_bits_popcnt(tree, event, last, min_replicates, s);
#endif
    lookup_by_bits_body(tree, event, last, min_replicates, s);
}

}  // namespace

// Returns one block of k counts for the root and one for each known cell reached, so depths[i]
// goes with the counts from sums[i * k]. The scratch vectors are cleared first and can be reused
// between calls.
LookupResult lookup_data_event(const SearchTree& tree, std::span<const std::uint8_t> event,
                               std::uint32_t min_replicates, LookupScratch& s) {
    const std::uint64_t k = tree.n_categories;
    s.frontier.clear();
    s.next.clear();
    s.sums.clear();
    s.depths.clear();
    // The root's block is always given, even when it holds fewer than min_replicates, so the
    // result is never empty.
    s.sums.insert(s.sums.end(), tree.counts.begin(), tree.counts.begin() + static_cast<std::ptrdiff_t>(k));
    s.depths.push_back(0);
    // Unknown cells at the end would widen the frontier without adding a block, so they are cut
    // off.
    std::size_t last = event.size();
    while (last > 0 && event[last - 1] == 255) --last;
    // A frontier wider than this costs more to walk than the bit sets do.
    const std::uint64_t widest = std::max<std::uint64_t>(256, tree.words / 4);
    s.frontier.push_back(0);
    for (std::size_t t = 0; t < last; ++t) {
        s.next.clear();
        const std::uint8_t v = event[t];
        if (v == 255) {
            // An unknown cell may hold any code, so all children are followed and no block is
            // written.
            for (std::uint32_t m : s.frontier)
                for (std::uint64_t c = 0; c < k; ++c)
                    if (const std::uint32_t child = tree.children[k * m + c]) s.next.push_back(child);
            std::swap(s.frontier, s.next);
            if (tree.words != 0 && s.frontier.size() > widest) {
                // The bit sets start again from the first cell, so all blocks but the root's are
                // dropped first; otherwise they would appear twice.
                s.sums.resize(k);
                s.depths.resize(1);
                lookup_by_bits(tree, event, last, min_replicates, s);
                break;
            }
            continue;
        }
        if (v < k)
            for (std::uint32_t m : s.frontier)
                if (const std::uint32_t child = tree.children[k * m + v]) s.next.push_back(child);
        std::swap(s.frontier, s.next);
        const std::size_t at = s.sums.size();
        // Sums over the frontier: nodes with counts {3, 1} and {0, 2} give the block {3, 3} and a
        // total of 6.
        s.sums.resize(at + k, 0);
        std::uint64_t total = 0;
        for (std::uint32_t m : s.frontier)
            for (std::uint64_t c = 0; c < k; ++c) {
                s.sums[at + c] += tree.counts[k * m + c];
                total += tree.counts[k * m + c];
            }
        if (total == 0 || total < min_replicates) {
            // Removes the block just added, keeping sums and depths in step. Deeper cells can only
            // lower the total, so the walk ends here.
            s.sums.resize(at);
            break;
        }
        s.depths.push_back(static_cast<std::uint32_t>(t + 1));
    }
    return {s.depths, s.sums};
}

}  // namespace orvanta::simulation
