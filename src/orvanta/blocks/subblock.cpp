/*
 * Cuts the rows of a block model into sub-grids, labels sub-cells by the first region holding
 * their centre, and joins equal labels back into boxes. Arguments and memory are checked before
 * the parallel loop starts. Each row is then worked out on its own: scratch buffers hold one label
 * index per sub-cell, domains claim sub-cells in list order, and the pieces land in that row's
 * slot. A serial pass afterwards gathers the slots in row order and builds the new model, so the
 * result does not depend on how the work was scheduled.
 */
#include "orvanta/blocks/subblock.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <unordered_map>

#include "orvanta/blocks/error.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/core/work_limit.hpp"

namespace orvanta::blocks {

namespace {

// Marks a sub-cell that has no label yet. Real labels are indices counted up from 0, so the top
// value stays free for this.
constexpr std::uint32_t kUnassigned = UINT32_MAX;

// One output box: its extent in fractions 0 to 1 of the parent cell, and the index of its label
// text.
struct SubblockPiece {
    core::Extent extent;
    std::uint32_t label;
};

// Closed test in x and y only: boxes that share just an edge overlap, and height plays no part. A
// Box holds its three minima first, then its three maxima.
bool plan_overlaps(const Box& box, double x0, double y0, double x1, double y1) noexcept {
    return box[0] <= x1 && x0 <= box[3] && box[1] <= y1 && y0 <= box[4];
}

// Boxes of equal labels, layer by layer: runs along x, grown along y when the run above matches.
std::vector<SubblockPiece> merge_layers(const std::vector<std::uint32_t>& state, const SubgridCounts& n) {
    // Half-open ranges of sub-cells within one layer, a along x and b along y.
    struct Rect {
        std::uint32_t a0, a1, b0, b1, label;
    };
    std::vector<SubblockPiece> out;
    const std::uint32_t nx = n[0], ny = n[1], nz = n[2];
    for (std::uint32_t c = 0; c < nz; ++c) {
        // Starts empty in each layer, so boxes do not grow along z: equal labels stacked three
        // layers high give three pieces.
        std::vector<Rect> rects;
        for (std::uint32_t b = 0; b < ny; ++b) {
            const std::size_t row = (std::size_t{c} * ny + b) * nx;
            std::uint32_t a = 0;
            while (a < nx) {
                const std::uint32_t label = state[row + a];
                if (label == kUnassigned) {
                    ++a;
                    continue;
                }
                std::uint32_t end = a + 1;
                while (end < nx && state[row + end] == label) ++end;
                // Only a rectangle that ended at this very row, with the same x range and label,
                // can grow. For rows L L and L A, the run [0, 1) of the second row does not match
                // [0, 2) above it, so that layer gives three boxes.
                auto it = std::find_if(rects.begin(), rects.end(), [&](const Rect& r) {
                    return r.a0 == a && r.a1 == end && r.label == label && r.b1 == b;
                });
                if (it != rects.end())
                    it->b1 = b + 1;
                else
                    rects.push_back({a, end, b, b + 1, label});
                a = end;
            }
        }
        // Boxes that meet divide the same integer by the same count, so their shared faces are
        // exactly equal, and the last end, nx / nx, is exactly 1.
        for (const Rect& r : rects)
            out.push_back({{double(r.a0) / nx, double(r.b0) / ny, double(c) / nz, double(r.a1) / nx, double(r.b1) / ny,
                            double(c + 1) / nz},
                           r.label});
    }
    return out;
}

}  // namespace

// Sub-cells are numbered with x fastest, then y, then z, the order merge_layers reads. With n =
// {4, 3, 2}, s = 17 gives a = 1, b = 1, c = 1 and the fractions 0.375, 0.5 and 0.75.
core::Vec3 subcell_centre(const core::BlockGrid& grid, const core::Mat3& r, std::uint64_t cell, const SubgridCounts& n,
                          std::uint64_t s) {
    const std::uint64_t a = s % n[0], b = (s / n[0]) % n[1], c = s / (std::uint64_t{n[0]} * n[1]);
    return grid.point_in_cell(r, cell,
                              {(double(a) + 0.5) / n[0], (double(b) + 0.5) / n[1], (double(c) + 0.5) / n[2]});
}

core::BlockModel subblock_by_meshes(const core::BlockModel& model, const std::vector<Domain>& domains,
                                    const SubgridCounts& n, const std::string& column,
                                    const std::optional<std::string>& fill) {
    if (std::holds_alternative<core::SubblockedLayout>(model.layout()))
        throw BlocksError::invalid_grid("model is already sub-blocked");
    // Has to come before the division by n[2] below and the remainders in subcell_centre.
    if (n[0] == 0 || n[1] == 0 || n[2] == 0) throw BlocksError::invalid_grid("sub-grid counts must be positive");
    // Each worker holds one label per sub-cell; a sub-grid beyond 32-bit indices or memory is refused
    // before any is made.
    const std::uint64_t cells = std::uint64_t{n[0]} * n[1];
    // Dividing the limit keeps the test itself from wrapping: counts 2^31, 2^31 and 4 multiply to
    // 2^64, which is 0 in 64 bits, while here 2^62 is compared with 2^30 and refused.
    if (cells > (std::uint64_t{1} << 32) / n[2]) throw BlocksError::invalid_grid("sub-grid too fine");
    const std::uint64_t per_parent = cells * n[2];
    try {
        core::check_block_memory(per_parent, 64);
    } catch (const core::CoreError&) {
        throw BlocksError::invalid_grid("sub-grid too fine");
    }

    std::vector<std::string> labels;
    // Equal texts share one index, so domains with the same label merge with each other, and with
    // a fill of that name.
    auto label_of = [&](const std::string& text) {
        auto it = std::find(labels.begin(), labels.end(), text);
        if (it != labels.end()) return static_cast<std::uint32_t>(it - labels.begin());
        labels.push_back(text);
        return static_cast<std::uint32_t>(labels.size() - 1);
    };
    std::vector<std::uint32_t> domain_label;
    for (const Domain& d : domains) domain_label.push_back(label_of(d.label));
    const std::optional<std::uint32_t> fill_label = fill ? std::optional(label_of(*fill)) : std::nullopt;

    const core::BlockGrid& grid = model.grid();
    const core::Mat3 r = grid.rotation_matrix();
    // With these two angles exactly zero the grid's third axis stays vertical, so the sub-cells of
    // one sub-column share their x and y.
    const bool vertical = grid.rotation[1] == 0.0 && grid.rotation[2] == 0.0;
    const std::uint64_t rows = model.row_count();
    try {
        // Counts one piece per row, before the vector of slots is allocated; rows that split
        // further need more than this.
        core::check_block_memory(rows, sizeof(std::vector<SubblockPiece>) + sizeof(SubblockPiece));
    } catch (const core::CoreError& e) {
        throw BlocksError::core(e);
    }
    // One slot per row lets workers write without a lock, since no two of them handle the same
    // row.
    std::vector<std::vector<SubblockPiece>> per_row(rows);

    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows, 16), [&](const auto& range) {
        std::vector<std::uint32_t> state(per_parent);
        std::vector<std::optional<double>> column_z;
        std::vector<std::uint8_t> column_known;
        for (std::uint64_t row = range.begin(); row != range.end(); ++row) {
            const std::uint64_t cell = model.row_cell(row);
            const core::Extent whole{0, 0, 0, 1, 1, 1};
            const Box parent = extent_world_box(grid, r, cell, whole);
            std::fill(state.begin(), state.end(), kUnassigned);
            // Counts the sub-cells still without a label; at 0 the remaining domains are skipped.
            std::uint64_t open = per_parent;
            auto centre = [&](std::uint64_t s) { return subcell_centre(grid, r, cell, n, s); };
            for (std::size_t d = 0; d < domains.size() && open > 0; ++d) {
                const std::uint32_t label = domain_label[d];
                // Claims the free sub-cells for which holds(s) is true. Taken ones are not even
                // asked, which gives the earlier domain priority and saves the costly inside
                // tests.
                auto take_where = [&](const auto& holds) {
                    for (std::uint64_t s = 0; s < per_parent; ++s)
                        if (state[s] == kUnassigned && holds(s)) {
                            state[s] = label;
                            --open;
                        }
                };
                const Region& region = domains[d].region;
                if (const auto* in = std::get_if<InsideSolid>(&region)) {
                    const Solid& solid = *in->solid;
                    const Box& b = solid.bounds();
                    if (!(parent[0] <= b[3] && b[0] <= parent[3] && parent[1] <= b[4] && b[1] <= parent[4] &&
                          parent[2] <= b[5] && b[2] <= parent[5]))
                        continue;
                    // No triangle's box touches the parent, so the surface does not cross it and
                    // the whole parent lies on one side. One test at its centre then settles all
                    // sub-cells.
                    if (!solid.overlaps_box(parent)) {
                        if (solid.contains(extent_point(grid, r, cell, whole, {0.5, 0.5, 0.5})))
                            take_where([](std::uint64_t) { return true; });
                        continue;
                    }
                    take_where([&](std::uint64_t s) { return solid.contains(centre(s)); });
                } else if (const auto* prism = std::get_if<InsidePrism>(&region)) {
                    const PolygonSelector& sel = *prism->selector;
                    const auto& pb = sel.plan_box();
                    if (!plan_overlaps(parent, pb[0], pb[1], pb[2], pb[3])) continue;
                    take_where([&](std::uint64_t s) {
                        const core::Vec3 p = centre(s);
                        return sel.contains(p[0], p[1], p[2]);
                    });
                } else {
                    const bool below = std::holds_alternative<BelowSurface>(region);
                    const SurfaceGrid& surface =
                        below ? *std::get<BelowSurface>(region).surface : *std::get<AboveSurface>(region).surface;
                    if (!plan_overlaps(parent, surface.min()[0], surface.min()[1], surface.max()[0], surface.max()[1]))
                        continue;
                    // The cached elevations belong to this surface and this parent, so they are
                    // cleared for each pair.
                    if (vertical) {
                        column_z.assign(cells, std::nullopt);
                        column_known.assign(cells, 0);
                    }
                    take_where([&](std::uint64_t s) {
                        const core::Vec3 p = centre(s);
                        std::optional<double> e;
                        if (vertical) {
                            // The sub-column's index, which is the same in each layer: with 4 x 3
                            // sub-cells per layer, s = 17 and s = 5 both give 5.
                            const std::uint64_t key = s % cells;
                            // A separate flag is needed because an empty elevation is itself a
                            // valid answer, which would otherwise be looked up again in each
                            // layer.
                            if (!column_known[key]) {
                                column_z[key] = surface.elevation_at(p[0], p[1]);
                                column_known[key] = 1;
                            }
                            e = column_z[key];
                        } else {
                            e = surface.elevation_at(p[0], p[1]);
                        }
                        // Both comparisons are strict, so a centre exactly on the surface is
                        // neither above nor below it, and one without an elevation is not claimed.
                        return e && (below ? *e > p[2] : *e < p[2]);
                    });
                }
            }
            if (fill_label)
                for (auto& s : state)
                    if (s == kUnassigned) s = *fill_label;
            std::vector<SubblockPiece>& out = per_row[row];
            // A parent with no labelled sub-cell yields no piece and so drops out of the result.
            if (std::all_of(state.begin(), state.end(), [](std::uint32_t s) { return s == kUnassigned; })) continue;
            // A uniform parent stays one block. merge_layers would cut it into one box per layer.
            if (std::all_of(state.begin(), state.end(), [&](std::uint32_t s) { return s == state[0]; })) {
                out.push_back({whole, state[0]});
                continue;
            }
            out = merge_layers(state, n);
        }
    });

    std::vector<std::uint64_t> parents;
    std::vector<core::Extent> extents;
    std::vector<std::uint32_t> source_rows;
    std::vector<std::string> texts;
    // Rows are read in order and their pieces in the order they were made, which keeps the four
    // lists parallel.
    for (std::uint64_t row = 0; row < rows; ++row)
        for (const SubblockPiece& p : per_row[row]) {
            parents.push_back(model.row_cell(row));
            extents.push_back(p.extent);
            source_rows.push_back(static_cast<std::uint32_t>(row));
            texts.push_back(labels[p.label]);
        }
    try {
        // Each piece inherits the attributes of the row it was cut from.
        core::AttributeTable table = core::take_rows(model.attributes(), source_rows);
        core::BlockModel out = core::BlockModel::new_subblocked(grid, std::move(parents), std::move(extents), n,
                                                                std::move(table));
        out = out.with_column(column, columnar::make_utf8_array(texts));
        // The new model was built from the grid and table alone, so these two are carried over by
        // hand.
        out.crs = model.crs;
        out.length_unit = model.length_unit;
        return out;
    } catch (const core::CoreError& e) {
        throw BlocksError::core(e);
    }
}

}  // namespace orvanta::blocks
