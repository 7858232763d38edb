/*
 * Connects the general model options to the three engines and samples whichever field comes out.
 * The converters pick the options an engine takes, fit_implicit_field runs one engine, and the
 * result travels as a variant that field_value and field_gradient unpack for each point. The bulk
 * evaluators spread those calls over chunks, each writing into an output sized beforehand.
 */
#include "orvanta/modeling/implicit.hpp"

#include <cmath>
#include <type_traits>

#include "orvanta/base/ordered_parallel.hpp"
#include "orvanta/modeling/error.hpp"

namespace orvanta::modeling {

namespace {
constexpr std::size_t kChunk = 256;
}

RbfOptions rbf_options_from(const ImplicitModelOptions& o) {
    RbfOptions r;
    // Anisotropy stays unset unless a rotation or ratios are given; the missing half gets neutral
    // values, zero angles or unit factors.
    if (o.rotation || o.ratios) {
        RbfAnisotropySpec spec;
        spec.angles = o.rotation ? *o.rotation : std::array<double, 3>{0.0, 0.0, 0.0};
        // The first axis is the reference with factor 1, so ratios 0.5 and 0.25 become factors 1,
        // 0.5 and 0.25.
        spec.factors = o.ratios ? std::array<double, 3>{1.0, (*o.ratios)[0], (*o.ratios)[1]}
                                : std::array<double, 3>{1.0, 1.0, 1.0};
        r.anisotropy = spec;
    }
    r.patch = o.patch;
    r.degree = o.degree;
    r.smoothing = o.smoothing;
    r.kernel = parse_rbf_kernel(o.kernel);
    return r;
}

PotentialFieldOptions potential_field_options_from(const ImplicitModelOptions& o) {
    return PotentialFieldOptions{o.degree, 0.0, 0.0};
}

SparseGpOptions sparse_gp_options_from(const ImplicitModelOptions& o) {
    SparseGpOptions g;
    g.rotation = o.rotation ? *o.rotation : std::array<double, 3>{0.0, 0.0, 0.0};
    g.degree = o.degree;
    return g;
}

FittedField fit_implicit_field(const ImplicitModelOptions& o, const ConstraintSet& set) {
    // The variogram is dereferenced without a test, so it must be set whenever the engine is
    // kriging.
    if (o.engine == "kriging") return fit_potential_field(set, *o.variogram, potential_field_options_from(o));
    if (o.engine == "rbf") return fit_rbf(set, rbf_options_from(o));
    // Any other engine name ends up here, so names have to be checked before the call.
    return fit_sparse_gp(set, sparse_gp_options_from(o));
}

double field_value(const FittedField& field, const Point3& p) {
    return std::visit([&](const auto& f) { return f.value(p); }, field);
}

Point3 field_gradient(const FittedField& field, const Point3& p) {
    return std::visit(
        [&](const auto& f) -> Point3 {
            // The branch is chosen at compile time, so the gradient call is not instantiated for
            // SparseGp.
            if constexpr (std::is_same_v<std::decay_t<decltype(f)>, SparseGp>)
                return {NAN, NAN, NAN};
            else
                return f.gradient(p);
        },
        field);
}

std::vector<double> evaluate_values(const FittedField& field, std::span<const Point3> points) {
    std::vector<double> out(points.size());
    for_each_chunk_in_order(points.size(), kChunk, [&](std::size_t b, std::size_t e) {
        // Each index writes its own slot, so chunks need no lock and the result keeps point order.
        for (std::size_t i = b; i < e; ++i) out[i] = field_value(field, points[i]);
    });
    return out;
}

std::vector<Point3> evaluate_gradients(const FittedField& field, std::span<const Point3> points) {
    std::vector<Point3> out(points.size());
    for_each_chunk_in_order(points.size(), kChunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = field_gradient(field, points[i]);
    });
    return out;
}

std::vector<double> evaluate_variances(const SparseGp& field, std::span<const Point3> points) {
    std::vector<double> out(points.size());
    for_each_chunk_in_order(points.size(), kChunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = field.variance(points[i]);
    });
    return out;
}

std::vector<double> evaluate_block_cells(const FittedField& field, const core::BlockGrid& grid,
                                         const std::vector<std::uint8_t>* mask, bool closed) {
    const std::uint64_t n = grid.cell_count();
    std::vector<double> out(n);
    const core::Mat3 r = grid.rotation_matrix();
    for_each_chunk_in_order(n, kChunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            // With closed set, masked cells are evaluated too, because sample_block_grid mirrors
            // their values to build the cap and a NaN there would leave a hole.
            if (!closed && mask && (*mask)[c] == 0) {
                out[c] = NAN;
                continue;
            }
            out[c] = field_value(field, grid.point_in_cell(r, c, {0.5, 0.5, 0.5}));
        }
    });
    return out;
}

}  // namespace orvanta::modeling
