/*
 * Decides for each cell of a pasted patch whether the new value replaces the old one. seam_mask
 * turns old and new values into per-cell errors, then picks a route by shape. A patch one cell
 * thick along some axis goes to seam_mask_2d, which runs a dynamic-programming cut through each
 * overlap strip. A thicker patch is wrapped in a ring of surrounding grid cells, labelled, and
 * passed to graph_cut_mask, which builds a flow network, solves it and reads the choice off the
 * cut. Both routes return 1 for "take the new value", with the first axis fastest.
 */
#include "orvanta/simulation/seam.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/base/error.hpp"
#include "orvanta/base/total_order.hpp"

namespace orvanta::simulation {

// Categorical patches count a mismatch as 1; the others square the difference after scaling by
// inv_range, so 5 against 2 with inv_range 0.1 gives 0.3 * 0.3 = 0.09. new_values must be at least
// as long as old_values, which sets the length of the result.
std::vector<double> patch_cell_errors(std::span<const float> old_values, std::span<const float> new_values,
                                      bool categorical, double inv_range) {
    std::vector<double> e(old_values.size(), 0.0);
    for (std::size_t i = 0; i < e.size(); ++i) {
        const float w = old_values[i], t = new_values[i];
        // A cell with nothing to preserve keeps error 0, so a cut can pass through it at no cost.
        if (std::isnan(w)) continue;
        if (categorical) {
            // NaN compares unequal to everything, so a missing new value over a known old one
            // counts as a full mismatch.
            e[i] = w != t ? 1.0 : 0.0;
        } else {
            // The difference is taken in single precision, as the values are stored.
            const double d = static_cast<double>(std::fabs(w - t)) * inv_range;
            e[i] = d * d;
        }
    }
    return e;
}

namespace {

// Column of the smallest entry of row[lo..hi] in the total order, the lowest column on ties.
std::uint32_t argmin_columns(const double* row, std::size_t lo, std::size_t hi) {
    std::size_t best = lo;
    for (std::size_t c = lo + 1; c <= hi; ++c)
        if (total_order_less(row[c], row[best])) best = c;
    return static_cast<std::uint32_t>(best);
}

}  // namespace

// Works on running sums: going down, each entry adds the cheapest of the up to three entries above
// it; going back up, the path is read off those sums. For the rows (9, 0, 9) and (0, 9, 9) the
// second row stays (0, 9, 9), so the path ends in column 0, and of columns 0 and 1 above it the
// sum 0 wins, giving the path (1, 0).
std::vector<std::uint32_t> min_error_cut(std::span<const double> m, std::size_t rows, std::size_t cols) {
    // Zero columns must be refused because cols - 1 below would wrap around.
    if (cols == 0 || m.size() < rows * cols) throw InternalFault("a cut matrix smaller than its shape");
    std::vector<std::uint32_t> path(rows, 0);
    if (rows == 0) return path;
    std::vector<double> e(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(rows * cols));
    for (std::size_t r = 1; r < rows; ++r) {
        const double* prev = &e[(r - 1) * cols];
        for (std::size_t c = 0; c < cols; ++c) {
            // Stays infinite when no entry above is usable, so the column becomes a dead end
            // instead of inheriting a NaN.
            double best = std::numeric_limits<double>::infinity();
            const std::size_t lo = c == 0 ? 0 : c - 1, hi = std::min(c + 1, cols - 1);
            for (std::size_t k = lo; k <= hi; ++k)
                if (!std::isnan(prev[k]) && prev[k] < best) best = prev[k];
            e[r * cols + c] = m[r * cols + c] + best;
        }
    }
    path[rows - 1] = argmin_columns(&e[(rows - 1) * cols], 0, cols - 1);
    for (std::size_t r = rows - 1; r-- > 0;) {
        const std::size_t h = path[r + 1];
        // These are the same neighbours the forward pass could have come from, so no back pointers
        // need to be stored.
        path[r] = argmin_columns(&e[r * cols], h == 0 ? 0 : h - 1, std::min(h + 1, cols - 1));
    }
    return path;
}

// Each strip is cut as a matrix with one row per line of cells crossing the seam: across_a holds
// the first a taken for each b, across_b the first b taken for each a. A cell is taken only when
// it lies on or past both cuts.
std::vector<std::uint8_t> seam_mask_2d(std::span<const double> e, std::size_t a_cells, std::size_t b_cells,
                                       std::size_t oa, std::size_t ob) {
    // A strip wider than the plane would read cells of the next row or beyond the end.
    oa = std::min(oa, a_cells);
    ob = std::min(ob, b_cells);
    // Zero lets every cell pass, which suits an axis without overlap. min_error_cut cannot be
    // called for such an axis, since it throws on zero columns.
    std::vector<std::uint32_t> across_a(b_cells, 0), across_b(a_cells, 0);
    if (oa > 0) {
        std::vector<double> strip(b_cells * oa);
        for (std::size_t b = 0; b < b_cells; ++b)
            for (std::size_t a = 0; a < oa; ++a) strip[b * oa + a] = e[a + a_cells * b];
        across_a = min_error_cut(strip, b_cells, oa);
    }
    if (ob > 0) {
        std::vector<double> strip(a_cells * ob);
        for (std::size_t a = 0; a < a_cells; ++a)
            for (std::size_t b = 0; b < ob; ++b) strip[a * ob + b] = e[a + a_cells * b];
        across_b = min_error_cut(strip, a_cells, ob);
    }
    std::vector<std::uint8_t> mask(a_cells * b_cells);
    // With rows of errors (9, 9, 9), (9, 0, 0), (9, 0, 0) and both overlaps 2, each cut is (0, 1,
    // 1). Cell a = 1, b = 0 passes the first seam but fails the second, as 0 < across_b[1] = 1, so
    // it keeps its old value.
    for (std::size_t b = 0; b < b_cells; ++b)
        for (std::size_t a = 0; a < a_cells; ++a)
            mask[a + a_cells * b] = a >= across_a[b] && b >= across_b[a] ? 1 : 0;
    return mask;
}

// Both halves are appended together, so a pair starts at an even index and flipping the lowest bit
// of an edge index leads to its partner. Appending edges any other way would break the e ^ 1 steps
// in max_flow_min_cut. u and v must be below the node count, as head is indexed unchecked.
void FlowNetwork::add_edge(std::uint32_t u, std::uint32_t v, double capacity, double back) {
    // Keeps every real edge index below kNone, which marks the end of a list.
    if (to.size() + 2 > kNone) throw InternalFault("a flow network beyond 32-bit edge indices");
    const auto e = static_cast<std::uint32_t>(to.size());
    to.push_back(v);
    residual.push_back(capacity);
    next.push_back(head[u]);
    head[u] = e;
    to.push_back(u);
    residual.push_back(back);
    next.push_back(head[v]);
    head[v] = e + 1;
}

// Each round labels the nodes with their breadth-first distance from the source, then pushes flow
// along paths that climb one level per edge until none is left. The rounds end once the sink
// cannot be reached, and the levels of that last search also give the cut. source and sink must be
// different nodes.
MinCut max_flow_min_cut(FlowNetwork& net, std::uint32_t source, std::uint32_t sink) {
    const std::size_t n = net.head.size();
    MinCut out;
    std::vector<std::int64_t> level(n);
    std::vector<std::uint32_t> queue, current, stack;
    queue.reserve(n);
    for (;;) {
        std::fill(level.begin(), level.end(), -1);
        level[source] = 0;
        queue.clear();
        queue.push_back(source);
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::uint32_t m = queue[q];
            for (std::uint32_t e = net.head[m]; e != FlowNetwork::kNone; e = net.next[e])
                if (net.residual[e] > 0 && level[net.to[e]] < 0) {
                    level[net.to[e]] = level[m] + 1;
                    queue.push_back(net.to[e]);
                }
        }
        // If the source has no edges with capacity, this ends the first round and every other node
        // lands on the sink side.
        if (level[sink] < 0) break;
        // A cursor into each node's edge list for this round: an edge found useless is not tried
        // again until the levels change. head itself must stay intact for the next search.
        current = net.head;
        stack.clear();
        std::uint32_t m = source;
        for (;;) {
            if (m == sink) {
                // Edges are pushed with a positive residual and nothing changes before the sink is
                // reached, so the bottleneck is above zero. With finite capacities its edge drops
                // to exactly 0, which rules it out for the next walk.
                double bottleneck = std::numeric_limits<double>::infinity();
                for (std::uint32_t e : stack)
                    if (!std::isnan(net.residual[e]) && net.residual[e] < bottleneck)
                        bottleneck = net.residual[e];
                for (std::uint32_t e : stack) {
                    net.residual[e] -= bottleneck;
                    // Lets a later path undo part of this flow by running backwards over the pair.
                    net.residual[e ^ 1u] += bottleneck;
                }
                out.flow += bottleneck;
                stack.clear();
                m = source;
                continue;
            }
            const std::uint32_t e = current[m];
            if (e == FlowNetwork::kNone) {
                if (m == source) break;
                // Dead end: step back to the tail of the last edge, found through its partner, and
                // move that node's cursor past the edge so the walk does not enter it again.
                const std::uint32_t popped = stack.back();
                stack.pop_back();
                m = net.to[popped ^ 1u];
                current[m] = net.next[popped];
                continue;
            }
            if (net.residual[e] > 0 && level[net.to[e]] == level[m] + 1) {
                stack.push_back(e);
                m = net.to[e];
            } else {
                current[m] = net.next[e];
            }
        }
    }
    out.sink_side.resize(n);
    // Of several equally cheap cuts this picks the one with the fewest nodes on the source side.
    for (std::size_t i = 0; i < n; ++i) out.sink_side[i] = level[i] < 0 ? 1 : 0;
    return out;
}

// Cells labelled kDecide become nodes; the source stands for kept old values, the sink for new
// ones. Separating two face neighbours costs the sum of their errors, or twice the undecided
// cell's error when the neighbour is fixed. Errors 9, 0, 9 in a line between an old and a new cell
// give capacities 18, 9, 9, 18, so the cheapest cut costs 9.
SeamGraph build_seam_graph(std::span<const std::uint8_t> labels, std::span<const double> costs,
                           const Size3& dims) {
    const std::size_t cells = dims[0] * dims[1] * dims[2];
    if (labels.size() != cells || costs.size() != cells) throw InternalFault("seam labels unlike the box");
    SeamGraph g;
    std::vector<std::uint32_t> node(cells, FlowNetwork::kNone);
    for (std::size_t h = 0; h < cells; ++h)
        if (labels[h] == kDecide) {
            node[h] = static_cast<std::uint32_t>(g.node_cell.size());
            g.node_cell.push_back(static_cast<std::uint32_t>(h));
        }
    const auto n = static_cast<std::uint32_t>(g.node_cell.size());
    g.source = n;
    g.sink = n + 1;
    g.network = FlowNetwork(n + 2);
    const std::size_t stride[3] = {1, dims[0], dims[0] * dims[1]};
    for (std::size_t h = 0; h < cells; ++h) {
        const std::size_t ijk[3] = {h % dims[0], (h / dims[0]) % dims[1], h / (dims[0] * dims[1])};
        for (int a = 0; a < 3; ++a) {
            // Looking only at the next neighbour along each axis visits each pair once.
            if (ijk[a] + 1 >= dims[a]) continue;
            const std::size_t h2 = h + stride[a];
            const std::uint8_t l1 = labels[h], l2 = labels[h2];
            if (l1 == kOld && l2 == kDecide) {
                g.network.add_edge(g.source, node[h2], 2 * costs[h2]);
            } else if (l1 == kDecide && l2 == kOld) {
                g.network.add_edge(g.source, node[h], 2 * costs[h]);
            } else if (l1 == kDecide && l2 == kDecide) {
                const double c = costs[h] + costs[h2];
                g.network.add_edge(node[h], node[h2], c, c);
            } else if (l1 == kDecide && l2 == kNew) {
                g.network.add_edge(node[h], g.sink, 2 * costs[h]);
            } else if (l1 == kNew && l2 == kDecide) {
                g.network.add_edge(node[h2], g.sink, 2 * costs[h2]);
            }
        }
    }
    return g;
}

// Fixed cells take the answer of their label, undecided ones follow the side of the cut they fell
// on. Each padded size must be at least 2, or the subtraction for p would wrap around.
std::vector<std::uint8_t> graph_cut_mask(std::span<const std::uint8_t> labels, std::span<const double> costs,
                                         const Size3& padded) {
    SeamGraph g = build_seam_graph(labels, costs, padded);
    const MinCut cut = max_flow_min_cut(g.network, g.source, g.sink);
    std::vector<std::uint8_t> take(labels.size(), 0);
    for (std::size_t h = 0; h < labels.size(); ++h) take[h] = labels[h] == kNew ? 1 : 0;
    for (std::size_t i = 0; i < g.node_cell.size(); ++i) take[g.node_cell[i]] = cut.sink_side[i];
    const Size3 p{padded[0] - 2, padded[1] - 2, padded[2] - 2};
    std::vector<std::uint8_t> mask(p[0] * p[1] * p[2]);
    for (std::size_t z = 0; z < p[2]; ++z)
        for (std::size_t y = 0; y < p[1]; ++y)
            for (std::size_t x = 0; x < p[0]; ++x)
                mask[x + p[0] * (y + p[1] * z)] = take[(x + 1) + padded[0] * ((y + 1) + padded[1] * (z + 1))];
    return mask;
}

std::vector<std::uint8_t> seam_mask(const SeamInputs& in) {
    const Size3& p = in.patch;
    const std::vector<double> e =
        patch_cell_errors(in.old_values, in.new_values, in.categorical, in.inv_range);
    auto along = [&](int axis) -> std::size_t { return in.index[axis] > 0 ? in.overlap[axis] : 0; };
    // The first thin axis found is dropped and the other two span the plane: a 4 x 1 x 1 patch is
    // caught by the second test, with x and z as its axes.
    if (p[0] == 1) return seam_mask_2d(e, p[1], p[2], along(1), along(2));
    if (p[1] == 1) return seam_mask_2d(e, p[0], p[2], along(0), along(2));
    if (p[2] == 1) return seam_mask_2d(e, p[0], p[1], along(0), along(1));

    const Size3 padded{p[0] + 2, p[1] + 2, p[2] + 2};
    // From here the labels and costs settle the seam; overlap and index are not read.
    const std::size_t cells = padded[0] * padded[1] * padded[2];
    // Ring cells outside the grid or without a value keep this label, and so do patch cells with
    // no old value and a status other than 1. They add no edges, and their mask entry is 0.
    std::vector<std::uint8_t> labels(cells, kIgnored);
    std::vector<double> costs(cells, 0.0);
    for (std::size_t c = 0; c < padded[2]; ++c)
        for (std::size_t b = 0; b < padded[1]; ++b)
            for (std::size_t a = 0; a < padded[0]; ++a) {
                const std::size_t h = a + padded[0] * (b + padded[1] * c);
                const bool ring = a == 0 || b == 0 || c == 0 || a == padded[0] - 1 || b == padded[1] - 1 ||
                                  c == padded[2] - 1;
                if (ring) {
                    // Grid cell origin + (a, b, c) - 1 along every axis; outside the grid reads as missing.
                    const std::int64_t g[3] = {static_cast<std::int64_t>(in.origin[0] + a) - 1,
                                               static_cast<std::int64_t>(in.origin[1] + b) - 1,
                                               static_cast<std::int64_t>(in.origin[2] + c) - 1};
                    bool inside = true;
                    for (int k = 0; k < 3; ++k)
                        inside = inside && g[k] >= 0 && static_cast<std::uint64_t>(g[k]) < in.grid[k];
                    if (inside) {
                        const std::size_t cell = static_cast<std::size_t>(g[0]) +
                                                 in.grid[0] * (static_cast<std::size_t>(g[1]) +
                                                               in.grid[1] * static_cast<std::size_t>(g[2]));
                        if (!std::isnan(in.grid_values[cell])) labels[h] = kOld;
                    }
                    continue;
                }
                // The ring was handled above, so a, b and c are at least 1 and the subtractions
                // cannot wrap.
                const std::size_t i = (a - 1) + p[0] * ((b - 1) + p[1] * (c - 1));
                if (!std::isnan(in.old_values[i])) {
                    labels[h] = kDecide;
                    costs[h] = e[i];
                } else if (in.status[i] == 1) {
                    labels[h] = kNew;
                }
            }
    return graph_cut_mask(labels, costs, padded);
}

}  // namespace orvanta::simulation
