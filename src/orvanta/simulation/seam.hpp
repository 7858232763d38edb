#pragma once

// Where a pasted patch meets the cells that earlier patches filled: a minimum-error boundary cut on
// flat patches, a minimum graph cut on three-dimensional ones.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvanta::simulation {

using Size3 = std::array<std::uint64_t, 3>;

// Per patch cell: 0 where the old value is missing, else the mismatch of old and new.
std::vector<double> patch_cell_errors(std::span<const float> old_values, std::span<const float> new_values,
                                      bool categorical, double inv_range);

// One column per row of the rows x cols matrix `m` (row-major): the cheapest path that moves at most
// one column between neighbouring rows.
std::vector<std::uint32_t> min_error_cut(std::span<const double> m, std::size_t rows, std::size_t cols);

// Take mask of an a_cells x b_cells plane of errors `e` (first axis fastest) with overlap strips oa
// and ob cells wide along the two axes.
std::vector<std::uint8_t> seam_mask_2d(std::span<const double> e, std::size_t a_cells, std::size_t b_cells,
                                       std::size_t oa, std::size_t ob);

// A flow network stored as edge pairs (edge k and its partner k ^ 1), each node with a list of its
// outgoing edges, the most recent first.
struct FlowNetwork {
    static constexpr std::uint32_t kNone = 0xffffffffu;

    explicit FlowNetwork(std::size_t nodes) : head(nodes, kNone) {}

    // u -> v with `capacity`, its partner v -> u with `back` (0 for a one-way edge).
    void add_edge(std::uint32_t u, std::uint32_t v, double capacity, double back = 0.0);

    std::vector<std::uint32_t> head, to, next;
    std::vector<double> residual;
};

struct MinCut {
    double flow = 0;
    // Per node: 1 when the source no longer reaches it in the final residual network.
    std::vector<std::uint8_t> sink_side;
};

// Dinic's method; leaves the residual capacities in `net`.
MinCut max_flow_min_cut(FlowNetwork& net, std::uint32_t source, std::uint32_t sink);

// Labels of the padded box around a three-dimensional patch.
enum SeamLabel : std::uint8_t { kOld = 0, kDecide = 1, kNew = 2, kIgnored = 3 };

struct SeamGraph {
    FlowNetwork network{0};
    std::vector<std::uint32_t> node_cell;  // padded cell of each node to decide
    std::uint32_t source = 0, sink = 0;
};

// The flow graph of a padded box of `dims` cells (x fastest) with its labels and costs.
SeamGraph build_seam_graph(std::span<const std::uint8_t> labels, std::span<const double> costs,
                           const Size3& dims);

// Take mask over the patch inside the padded box (the box less one ring of cells).
std::vector<std::uint8_t> graph_cut_mask(std::span<const std::uint8_t> labels, std::span<const double> costs,
                                         const Size3& padded);

struct SeamInputs {
    std::span<const float> old_values;     // W: what the target grid holds under the patch
    std::span<const std::uint8_t> status;  // S: 0 not simulated or outside, 1 node, 2 hard datum
    std::span<const float> new_values;     // T: the patch copied from the training image
    Size3 patch{1, 1, 1}, overlap{0, 0, 0}, index{0, 0, 0};
    bool categorical = false;
    double inv_range = 0;
    // For the three-dimensional cut: the target grid's values, its cell counts and the patch origin.
    std::span<const float> grid_values;
    Size3 grid{1, 1, 1}, origin{0, 0, 0};
};

std::vector<std::uint8_t> seam_mask(const SeamInputs& in);

}  // namespace orvanta::simulation
