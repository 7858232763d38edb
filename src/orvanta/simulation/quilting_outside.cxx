// Writes quilting results as JSON for tests/python/test_quilting_outside.py, which recomputes them with
// numpy and scipy: boundary cuts, graph cuts and their flow values, and candidate costs both ways.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/outside_json.hpp"
#include "orvanta/simulation/quilting_costs.hpp"
#include "orvanta/simulation/seam.hpp"

using namespace orvanta;
using namespace orvanta::simulation;

namespace {

using outside::number;

// Writes one key with its array and no comma after it, so callers put sep() between entries. The
// cast to double makes byte-sized elements come out as numbers and not as characters.
template <class T>
void list(const char* name, const std::vector<T>& v) {
    std::printf("\"%s\": [", name);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::printf("%s", i ? ", " : "");
        number(static_cast<double>(v[i]));
    }
    std::printf("]");
}

void sep() { std::printf(", "); }

// The added 1 keeps both sizes at least 1, so single rows and single columns can occur but an
// empty matrix cannot. Odd items hold whole-number errors, even ones fractions.
void cuts() {
    random::Rng rng(31);
    std::printf("\"cuts\": [");
    for (int c = 0; c < 20; ++c) {
        const std::size_t rows = 1 + rng.below(12), cols = 1 + rng.below(7);
        std::vector<double> m(rows * cols);
        // Integer errors make ties common, which is where the rules are tested.
        for (double& x : m) x = c % 2 ? static_cast<double>(rng.below(4)) : rng.unit53();
        std::printf("%s{\"rows\": %zu, \"cols\": %zu, ", c ? ", " : "", rows, cols);
        list("m", m);
        sep();
        list("path", min_error_cut(m, rows, cols));
        std::printf("}");
    }
    std::printf("]");
}

// Builds random label boxes, turns them into networks and writes each network beside the cut found
// for it, so the flow can be recomputed from the edge list alone.
void graph_cuts() {
    random::Rng rng(57);
    std::printf("\"graphs\": [");
    for (int c = 0; c < 12; ++c) {
        // At least 3 cells along each axis leaves one or more cells inside the outer ring. Braced
        // initialisers evaluate from left to right, so the three draws have a fixed order.
        const Size3 padded{3 + rng.below(5), 3 + rng.below(5), 3 + rng.below(4)};
        const std::size_t cells = padded[0] * padded[1] * padded[2];
        std::vector<std::uint8_t> labels(cells);
        std::vector<double> costs(cells, 0.0);
        for (std::size_t h = 0; h < cells; ++h) {
            const std::size_t x = h % padded[0], y = (h / padded[0]) % padded[1],
                              z = h / (padded[0] * padded[1]);
            const bool ring =
                x == 0 || y == 0 || z == 0 || x + 1 == padded[0] || y + 1 == padded[1] || z + 1 == padded[2];
            if (ring) {
                // The ring never holds kDecide, so every cell to be decided has all six neighbours
                // inside the box.
                labels[h] = rng.below(3) ? kOld : kIgnored;
            } else {
                const auto u = rng.below(10);
                // Draws below 6 give kDecide, 6 to 8 give kNew and the rest kIgnored. Only kDecide
                // cells get a cost; the others stay at 0.
                labels[h] = u < 6 ? kDecide : u < 9 ? kNew : kIgnored;
                if (labels[h] == kDecide) costs[h] = static_cast<double>(rng.below(6));
            }
        }
        SeamGraph g = build_seam_graph(labels, costs, padded);
        // The edges are copied out before the network goes to max_flow_min_cut, while residual
        // still holds the capacities set by build_seam_graph.
        std::vector<double> tails, heads, caps;
        for (std::size_t e = 0; e < g.network.to.size(); ++e)
            if (g.network.residual[e] > 0) {
                // Edges are stored in pairs, and the partner of e is e ^ 1, whose head is the tail
                // of e: for edge 6 that is to[7], for edge 7 it is to[6].
                tails.push_back(g.network.to[e ^ 1]);
                heads.push_back(g.network.to[e]);
                caps.push_back(g.network.residual[e]);
            }
        const MinCut cut = max_flow_min_cut(g.network, g.source, g.sink);
        std::printf("%s{\"nodes\": %zu, \"source\": %u, \"sink\": %u, \"flow\": ", c ? ", " : "",
                    g.network.head.size(), g.source, g.sink);
        number(cut.flow);
        sep();
        list("tails", tails);
        sep();
        list("heads", heads);
        sep();
        list("caps", caps);
        sep();
        list("sink_side", cut.sink_side);
        std::printf("}");
    }
    std::printf("]");
}

// Covers a flat and a deep image, first continuous and then categorical, and writes all inputs
// next to both cost lists so that they can be recomputed from the output.
void costs() {
    std::printf("\"costs\": [");
    int item = 0;
    for (bool categorical : {false, true})
        for (const Size3& dims : {Size3{21, 17, 1}, Size3{9, 8, 7}}) {
            // The seed depends on the item alone, 3, 10, 17 and 24, so an item's data do not
            // change when another item draws more numbers.
            random::Rng rng(item * 7 + 3);
            QuiltingSetup s;
            s.ti_dims = dims;
            s.categorical = categorical;
            s.geometry.patch = dims[2] == 1 ? Size3{6, 5, 1} : Size3{3, 4, 2};
            const std::size_t n = dims[0] * dims[1] * dims[2];
            QuiltingSecondary sec;
            for (std::size_t c = 0; c < n; ++c) {
                s.ti_values.push_back(categorical ? static_cast<float>(rng.below(4))
                                                  : static_cast<float>(rng.unit53() * 3 - 1));
                sec.ti_values.push_back(rng.unit53() < 0.1 ? NAN : static_cast<float>(10 + 5 * rng.unit53()));
            }
            s.n_codes = categorical ? 4 : 0;
            s.inv_range = categorical ? 0 : 1.0 / 3;
            sec.inv_range = 0.2;
            // Stores a copy, so sec can still be written out below. It has to be in place before
            // screened_patch_costs builds the Fourier cache.
            s.secondary = sec;
            const Size3 c = s.position_counts();
            s.valid_positions.assign(c[0] * c[1] * c[2], 1);
            const std::size_t pc = s.geometry.patch[0] * s.geometry.patch[1] * s.geometry.patch[2];
            std::vector<CostTerm> terms;
            for (std::uint32_t array : {0u, 1u}) {
                // Only the term on the training image can be categorical. The secondary one is
                // continuous in every item, with the same 0.2 as sec.inv_range.
                CostTerm t{array, {}, {}, array ? 0.2 : s.inv_range, array == 0 && categorical};
                for (std::size_t i = 0; i < pc; ++i) {
                    const bool known = rng.unit53() < 0.5;
                    // The value is drawn even when the cell turns out unknown, unlike the weight,
                    // whose second draw depends on the first.
                    const float v = array ? static_cast<float>(9 + 7 * rng.unit53())
                                          : (categorical ? static_cast<float>(rng.below(4))
                                                         : static_cast<float>(rng.unit53() * 4 - 1.5));
                    t.values.push_back(known ? v : NAN);
                    // Zero weights on known cells and positive weights on NaN cells both occur, so
                    // each of the two conditions in active_cells is put to use.
                    t.weights.push_back(rng.unit53() < 0.1 ? 0.0 : 0.05 + rng.unit53());
                }
                terms.push_back(std::move(t));
            }
            // Gives 1, 4, 7 and 10 over the four items, against 208 positions on the flat image
            // and 210 on the deep one.
            const std::uint64_t n_best = 1 + 3 * static_cast<std::uint64_t>(item);
            std::printf("%s{\"dims\": [%zu, %zu, %zu], \"patch\": [%zu, %zu, %zu], \"n_best\": %zu, ",
                        item ? ", " : "", static_cast<std::size_t>(dims[0]),
                        static_cast<std::size_t>(dims[1]), static_cast<std::size_t>(dims[2]),
                        static_cast<std::size_t>(s.geometry.patch[0]),
                        static_cast<std::size_t>(s.geometry.patch[1]),
                        static_cast<std::size_t>(s.geometry.patch[2]), static_cast<std::size_t>(n_best));
            list("ti", s.ti_values);
            sep();
            list("secondary", sec.ti_values);
            sep();
            std::printf("\"terms\": [");
            for (std::size_t k = 0; k < terms.size(); ++k) {
                std::printf("%s{\"array\": %u, \"categorical\": %s, \"inv_range\": ", k ? ", " : "",
                            terms[k].array, terms[k].categorical ? "true" : "false");
                number(terms[k].inv_range);
                sep();
                list("values", terms[k].values);
                sep();
                list("weights", terms[k].weights);
                std::printf("}");
            }
            std::printf("], ");
            // Both lists follow the same position order, so they compare entry by entry; infinity
            // in the screened one marks a position that was dropped.
            list("direct", direct_patch_costs(s, terms));
            sep();
            list("screened", screened_patch_costs(s, terms, n_best));
            std::printf("}");
            ++item;
        }
    std::printf("]");
}

}  // namespace

// Prints a single JSON object with the keys cuts, graphs and costs. Each function writes its key
// and value without a comma, so the separators belong here. Each also seeds its own generator, so
// a change in one section leaves the numbers of the others alone.
int main() {
    std::printf("{");
    cuts();
    sep();
    graph_cuts();
    sep();
    costs();
    std::printf("}\n");
}
