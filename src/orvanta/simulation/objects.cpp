/*
 * Paints codes into a byte image of a block grid, one random object after another, until each
 * set's code covers its requested share. Grid and parameters are checked first, since the drawing
 * code divides by widths, radii and wavelengths. Sets are painted in list order on one shared
 * image, so a later set can overwrite an earlier one and lower its share. Each object has its own
 * random generator, seeded from the set's and the object's index. The drawing functions return how
 * many cells changed code, which keeps the running coverage exact without a recount.
 */
#include "orvanta/simulation/objects.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/random.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

namespace {

// Highest code accepted for the background or a set, so 255 is the one byte value refused.
constexpr std::uint8_t kMaxCode = 254;
// Cap on objects per set. Objects too small to reach cell centres could otherwise keep the
// coverage loop running without end.
constexpr std::uint64_t kMaxObjects = 100000;

// Text form for error messages, such as Fixed(0.0) or Uniform(-1.0, 4.0).
std::string param_text(const ObjectParam& p) {
    if (const auto* f = std::get_if<FixedParam>(&p)) return "Fixed(" + decimal_number(f->value) + ")";
    const auto& u = std::get<UniformParam>(p);
    return "Uniform(" + decimal_number(u.min) + ", " + decimal_number(u.max) + ")";
}

bool meets(double v, ParamRule rule) {
    // Tested ahead of the rule, since positive infinity would pass both comparisons below.
    if (!std::isfinite(v)) return false;
    switch (rule) {
        case ParamRule::AboveZero:
            return v > 0;
        case ParamRule::ZeroOrMore:
            return v >= 0;
        case ParamRule::Finite:
            return true;
    }
    return false;
}

const char* rule_text(ParamRule rule) {
    switch (rule) {
        case ParamRule::AboveZero:
            return "above 0";
        case ParamRule::ZeroOrMore:
            return "0 or more";
        case ParamRule::Finite:
            return "finite";
    }
    return "";
}

// One draw per range, none for a fixed value.
double draw(const ObjectParam& p, random::Rng& rng) {
    if (const auto* f = std::get_if<FixedParam>(&p)) return f->value;
    const auto& u = std::get<UniformParam>(p);
    // A unit draw of 0.25 on the range (-30, 30) gives -15.
    return u.min + rng.unit53() * (u.max - u.min);
}

using Vec3 = core::Vec3;
using Mat3 = core::Mat3;

// Matrices are row-major: m[0] to m[2] form the first row. With the grid rotation this turns an
// offset in grid axes into world axes.
Vec3 times(const Mat3& m, const Vec3& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Projection of world direction `v` on column `c` of `m`.
double on_column(const Mat3& m, int c, const Vec3& v) {
    // Reading down a column multiplies by the transpose, which for a rotation matrix undoes
    // `times`.
    return m[c] * v[0] + m[3 + c] * v[1] + m[6 + c] * v[2];
}

// Grid geometry shared by all objects of one call, measured from the grid centre. It holds a
// reference, so the grid must outlive it.
struct Frame {
    const core::BlockGrid& grid;
    Mat3 rotation;
    Vec3 half;
    // True with more than one layer. A single layer is drawn as a flat map, where thickness, dip,
    // rake and the minor radius have no effect.
    bool layered;

    // Cell centre relative to the grid centre, in grid axes. Four cells of size 1 give half = 2
    // and offsets -1.5, -0.5, 0.5 and 1.5.
    Vec3 offset(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
        return {(static_cast<double>(i) + 0.5) * grid.size[0] - half[0],
                (static_cast<double>(j) + 0.5) * grid.size[1] - half[1],
                (static_cast<double>(k) + 0.5) * grid.size[2] - half[2]};
    }
};

// Paints one channel and returns the number of cells that changed code. All random numbers are
// taken before the parallel loop and in a fixed order; moving a draw would change the image a seed
// gives.
std::uint64_t draw_channel(const ChannelShape& shape, const Frame& f, std::uint8_t code, random::Rng& rng,
                           std::vector<std::uint8_t>& image) {
    const double w = draw(shape.width, rng), t = draw(shape.thickness, rng), az = draw(shape.azimuth, rng);
    const double lambda = draw(shape.wavelength, rng), a = draw(shape.amplitude, rng);
    const double two_pi = 2 * std::numbers::pi;
    const double phase = two_pi * rng.unit53();
    const Vec3& h = f.half;
    // Signed offset of the centreline from the grid centre, across the channel. The bound lets
    // channels that only clip the grid's edge occur too: half extents 3, 4 and 12 with w = 2 and a
    // = 1 give 1 + 13 + 1 = 15 either way.
    const double d0 =
        (2 * rng.unit53() - 1) * (w / 2 + std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]) + a);
    const Mat3 axes = core::anisotropy_rotation_matrix(az, 0, 0);
    // The channel's vertical axis in grid axes, and the farthest cell centre along it.
    const Vec3 vertical{axes[2], axes[5], axes[8]};
    const Vec3 m{on_column(f.rotation, 0, vertical), on_column(f.rotation, 1, vertical),
                 on_column(f.rotation, 2, vertical)};
    // Taking off half a cell moves from the grid's corner to the outermost cell centre. Eight
    // unrotated layers of 0.5 give 2 - 0.25 = 1.75.
    const double reach = (h[0] - f.grid.size[0] / 2) * std::fabs(m[0]) +
                         (h[1] - f.grid.size[1] / 2) * std::fabs(m[1]) +
                         (h[2] - f.grid.size[2] / 2) * std::fabs(m[2]);
    // The top lies between -reach, where it just touches the lowest centres, and t + reach, where
    // the base just touches the highest.
    const double z_top = rng.unit53() * (t + 2 * reach) - reach;

    const auto& n = f.grid.count;
    const std::uint64_t cells = f.grid.cell_count();
    // Each cell index belongs to one subrange, so no two tasks write the same byte, and integer
    // counts add up to the same total however the range is split.
    return tbb::parallel_reduce(
        tbb::blocked_range<std::uint64_t>(0, cells), std::uint64_t{0},
        [&](const auto& r, std::uint64_t changed) {
            for (std::uint64_t c = r.begin(); c < r.end(); ++c) {
                // The first axis runs fastest: with 40 by 30 cells per layer, c = 1285 is i = 5, j
                // = 2, k = 1.
                const Vec3 world =
                    times(f.rotation, f.offset(c % n[0], (c / n[0]) % n[1], c / (n[0] * n[1])));
                const double xi = on_column(axes, 0, world), eta = on_column(axes, 1, world),
                             zeta = on_column(axes, 2, world);
                const double theta = two_pi * xi / lambda + phase;
                const double slope = two_pi * a * std::cos(theta) / lambda;
                // Dividing by the square root turns the sideways distance into roughly the
                // distance at right angles to the centreline; without it the channel would narrow
                // where the curve is steep. q is 0 on the centreline and 1 or -1 at the banks.
                const double q = (eta - d0 - a * std::sin(theta)) / (std::sqrt(1 + slope * slope) * w / 2);
                if (!(std::fabs(q) <= 1)) continue;
                // The top is flat and the base a parabola: depth t at q = 0, three quarters of t
                // at q = 0.5, nothing at the banks.
                if (f.layered && !(z_top >= zeta && zeta >= z_top - (1 - q * q) * t)) continue;
                // Overlap with cells that already hold the code must not count, or the coverage
                // would run ahead of the image.
                if (image[c] != code) {
                    image[c] = code;
                    ++changed;
                }
            }
            return changed;
        },
        std::plus<>());
}

// Paints one ellipsoid and returns the number of cells that changed code. It visits only the index
// box around the largest radius in use.
std::uint64_t draw_ellipsoid(const EllipsoidShape& shape, const Frame& f, std::uint8_t code, random::Rng& rng,
                             std::vector<std::uint8_t>& image) {
    const double r1 = draw(shape.radii[0], rng), r2 = draw(shape.radii[1], rng),
                 r3 = draw(shape.radii[2], rng);
    const double az = draw(shape.azimuth, rng), dip = draw(shape.dip, rng), rake = draw(shape.rake, rng);
    // A single layer leaves r3 out and sets dip and rake to 0, though ranges given for them have
    // still used up random numbers.
    const double reach = f.layered ? std::max({r1, r2, r3}) : std::max(r1, r2);
    const Mat3 axes = f.layered ? core::anisotropy_rotation_matrix(az, dip, rake)
                                : core::anisotropy_rotation_matrix(az, 0, 0);
    const Vec3& h = f.half;
    Vec3 centre{0, 0, 0};
    // The centre may lie outside the grid by up to the reach, so objects cut by the edge occur.
    centre[0] = (2 * rng.unit53() - 1) * (reach + h[0]);
    centre[1] = (2 * rng.unit53() - 1) * (reach + h[1]);
    if (f.layered) centre[2] = (2 * rng.unit53() - 1) * (reach + h[2]);

    std::array<std::uint64_t, 3> lo{}, hi{};
    for (int a = 0; a < 3; ++a) {
        const double s = f.grid.size[a];
        // Solves (i + 0.5) * s - h >= centre - reach for i. With h = 5, s = 1, centre 0 and reach
        // 2 this gives ceil(2.5) = 3, and the upper bound gives floor(6.5) = 6.
        const double first = std::max(0.0, std::ceil((h[a] + centre[a] - reach) / s - 0.5));
        const double last = std::min(static_cast<double>(f.grid.count[a] - 1),
                                     std::floor((h[a] + centre[a] + reach) / s - 0.5));
        // No cell centre lies within reach on this axis. The return has to come before the casts,
        // because last can be negative.
        if (!(first <= last)) return 0;
        lo[a] = static_cast<std::uint64_t>(first);
        hi[a] = static_cast<std::uint64_t>(last);
    }
    std::uint64_t changed = 0;
    for (std::uint64_t k = lo[2]; k <= hi[2]; ++k)
        for (std::uint64_t j = lo[1]; j <= hi[1]; ++j)
            for (std::uint64_t i = lo[0]; i <= hi[0]; ++i) {
                const Vec3 p = f.offset(i, j, k);
                // The centre is in grid axes, so it is subtracted before the difference is rotated
                // into world axes.
                const Vec3 world = times(f.rotation, {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]});
                const double e1 = on_column(axes, 0, world) / r1, e2 = on_column(axes, 1, world) / r2;
                double sum = e1 * e1 + e2 * e2;
                if (f.layered) {
                    const double e3 = on_column(axes, 2, world) / r3;
                    sum += e3 * e3;
                }
                if (!(sum <= 1)) continue;
                const std::uint64_t c = f.grid.linear_index(i, j, k);
                if (image[c] != code) {
                    image[c] = code;
                    ++changed;
                }
            }
    return changed;
}

}  // namespace

void check_object_param(const ObjectParam& value, std::size_t set, const char* name, ParamRule rule) {
    const bool ok = std::visit(
        [&](const auto& p) {
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, FixedParam>)
                return meets(p.value, rule);
            else
                return meets(p.min, rule) && meets(p.max, rule);
        },
        value);
    if (!ok)
        throw SimulationError::invalid_parameters(std::string(name) + " of object set " +
                                                  std::to_string(set) + " must be " + rule_text(rule) +
                                                  ", got " + param_text(value));
    // The rule check has already refused NaN, which would slip through this comparison. Equal ends
    // are accepted.
    if (const auto* u = std::get_if<UniformParam>(&value); u && u->min > u->max)
        throw SimulationError::invalid_parameters(
            std::string(name) + " of object set " + std::to_string(set) + " is the range (" +
            plain_number(u->min) + ", " + plain_number(u->max) + "); give it as (min, max)");
}

// Checks run in a fixed order: grid, background, then each set's code, proportion and shape. The
// first failure is the one reported, and the image is allocated only after all have passed.
std::vector<std::uint8_t> draw_object_codes(const core::BlockGrid& grid, const std::vector<ObjectSet>& sets,
                                            std::uint8_t background, std::uint64_t seed) {
    try {
        grid.validate();
    } catch (const Error& e) {
        throw SimulationError::invalid_parameters(e.display());
    }
    if (background > kMaxCode)
        throw SimulationError::invalid_parameters("the background code must be 0 to 254, got " +
                                                  std::to_string(background));
    for (std::size_t j = 0; j < sets.size(); ++j) {
        const ObjectSet& s = sets[j];
        if (s.code > kMaxCode)
            throw SimulationError::invalid_parameters("object set " + std::to_string(j) + " has code " +
                                                      std::to_string(s.code) + "; codes are 0 to 254");
        // Negated so that NaN is refused as well.
        if (!(s.proportion > 0 && s.proportion < 1))
            throw SimulationError::invalid_parameters("the proportion of object set " + std::to_string(j) +
                                                      " must be above 0 and below 1, got " +
                                                      plain_number(s.proportion));
        if (const auto* c = std::get_if<ChannelShape>(&s.shape)) {
            check_object_param(c->width, j, "width", ParamRule::AboveZero);
            check_object_param(c->thickness, j, "thickness", ParamRule::AboveZero);
            check_object_param(c->azimuth, j, "azimuth", ParamRule::Finite);
            check_object_param(c->wavelength, j, "wavelength", ParamRule::AboveZero);
            check_object_param(c->amplitude, j, "amplitude", ParamRule::ZeroOrMore);
        } else {
            const auto& e = std::get<EllipsoidShape>(s.shape);
            for (const ObjectParam& r : e.radii) check_object_param(r, j, "radius", ParamRule::AboveZero);
            check_object_param(e.azimuth, j, "azimuth", ParamRule::Finite);
            check_object_param(e.dip, j, "dip", ParamRule::Finite);
            check_object_param(e.rake, j, "rake", ParamRule::Finite);
        }
    }

    const std::uint64_t cells = grid.cell_count();
    // Multiplied as a double because the product can exceed 64 bits.
    check_working_memory(saturating_u64(static_cast<double>(cells) * 9),
                         "an object image of " + std::to_string(cells) + " cells");
    std::vector<std::uint8_t> image(cells, background);
    const Frame frame{grid,
                      grid.rotation_matrix(),
                      {grid.size[0] * static_cast<double>(grid.count[0]) / 2,
                       grid.size[1] * static_cast<double>(grid.count[1]) / 2,
                       grid.size[2] * static_cast<double>(grid.count[2]) / 2},
                      grid.count[2] > 1};
    const double n = static_cast<double>(cells);
    for (std::size_t j = 0; j < sets.size(); ++j) {
        const ObjectSet& s = sets[j];
        // Seeding by position means that appending a set leaves the objects of earlier sets as
        // they were, while inserting one in front reseeds those behind it.
        const std::uint64_t set_seed = random::item_seed(seed, j);
        // Rounded up to whole cells: 0.25 of 10 cells asks for 3.
        const double target = std::ceil(s.proportion * n);
        // Cells already holding the code count, whether from the background or an earlier set, so
        // a set may need no objects.
        auto covered = static_cast<std::uint64_t>(std::count(image.begin(), image.end(), s.code));
        for (std::uint64_t k = 0; static_cast<double>(covered) < target; ++k) {
            // Reached with the target still unmet after objects 0 to 99999.
            if (k == kMaxObjects) {
                char share[64];
                std::snprintf(share, sizeof share, "%.3f", static_cast<double>(covered) / n);
                throw SimulationError::invalid_parameters(
                    "object set " + std::to_string(j) + " (code " + std::to_string(s.code) + ") covers " +
                    share + " of the grid after " + std::to_string(kMaxObjects) +
                    " objects, short of its proportion " + plain_number(s.proportion) +
                    "; lower the proportion or enlarge the objects");
            }
            // With a new generator per object, the numbers one object uses up do not affect the
            // next.
            random::Rng rng(random::item_seed(set_seed, k));
            covered += std::holds_alternative<ChannelShape>(s.shape)
                           ? draw_channel(std::get<ChannelShape>(s.shape), frame, s.code, rng, image)
                           : draw_ellipsoid(std::get<EllipsoidShape>(s.shape), frame, s.code, rng, image);
        }
    }
    return image;
}

core::BlockModel draw_object_training_image(const core::BlockGrid& grid, const std::vector<ObjectSet>& sets,
                                            std::uint8_t background, const std::string& column,
                                            std::uint64_t seed) {
    const std::vector<std::uint8_t> image = draw_object_codes(grid, sets, background, seed);
    try {
        const auto rows = static_cast<std::int64_t>(image.size());
        auto table = core::batch_with_column(core::empty_table(rows), column,
                                             columnar::make_float64_array({image.begin(), image.end()}));
        return core::BlockModel::new_regular(grid, std::move(table));
    } catch (const SimulationError&) {
        // Already the error type callers expect, so it passes unchanged; other errors are rethrown
        // below as invalid parameters.
        throw;
    } catch (const Error& e) {
        throw SimulationError::invalid_parameters(e.display());
    }
}

}  // namespace orvanta::simulation
