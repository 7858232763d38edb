#pragma once

// The store of training patterns: for every data event of one template that occurs in a categorical
// training image, how often each category sits at its centre.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvanta::simulation {

struct CellOffset {
    std::int32_t dx = 0, dy = 0, dz = 0;
    friend bool operator==(const CellOffset&, const CellOffset&) = default;
};

struct SearchTree {
    // K entries per node; node 0 is the root (the empty event), so a child index 0 means none.
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> children;
    // Entry K·d + c: cells of category c whose first d template cells are inside and informed.
    std::vector<std::uint32_t> informed_counts;
    std::uint64_t n_categories = 0;

    // Bit sets over the image's cells that answer an event whose unknown cells would widen the walk
    // through most of the tree (coarse grids see their finer neighbours unknown); the counts they give
    // are the tree's own. Held only when they fit in what the tree's estimate leaves unused.
    std::uint64_t words = 0;
    std::vector<std::uint64_t> match;   // [cell t][code v]: the neighbour at t is inside and holds v
    std::vector<std::uint64_t> reach;   // [d]: the first d template cells are inside and informed
    std::vector<std::uint64_t> centre;  // [category c]: the cell holds c

    std::uint64_t node_count() const noexcept { return n_categories ? counts.size() / n_categories : 0; }
    std::uint64_t bytes() const noexcept {
        return (counts.capacity() + children.capacity() + informed_counts.capacity()) * 4 +
               (match.capacity() + reach.capacity() + centre.capacity()) * 8;
    }
};

struct LookupScratch {
    std::vector<std::uint32_t> frontier, next;
    std::vector<std::uint32_t> sums;  // K per recorded depth
    std::vector<std::uint32_t> depths;
    std::vector<std::uint64_t> bits;
};

// Nodes a tree of this template may need on an image of `dims` with `informed` data cells (saturating).
std::uint64_t estimate_tree_nodes(const std::array<std::uint64_t, 3>& dims, std::uint64_t informed,
                                  std::uint64_t k, std::span<const CellOffset> templ);

// `codes` one per cell of an image of `dims`, 255 for no data; `k` codes 0 to k - 1. `with_index`
// off leaves out the bit sets (the lookups are the same, only slower).
SearchTree build_search_tree(std::span<const std::uint8_t> codes, const std::array<std::uint64_t, 3>& dims,
                             std::uint64_t k, std::span<const CellOffset> templ, bool with_index = true);

// Recorded depths, ascending from 0, with K summed counts each; they live in `scratch` until its next use.
struct LookupResult {
    std::span<const std::uint32_t> depths;
    std::span<const std::uint32_t> counts;  // K per depth
};

// `event` one code per template cell, 255 for unknown.
LookupResult lookup_data_event(const SearchTree& tree, std::span<const std::uint8_t> event,
                               std::uint32_t min_replicates, LookupScratch& scratch);

}  // namespace orvanta::simulation
