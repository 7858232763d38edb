/*
 * Measures how badly a template fits at every position of a training image, using Fourier
 * transforms instead of a sum per position. make_fft_plans fixes one padded grid shape,
 * training_image_spectra transforms the image channels of each variable, and fft_overlap_errors
 * combines them with the weighted template. The spectra can be reused for many templates, but they
 * must come from the same plans, because both sides are indexed by plans.shape. Products are
 * summed in the frequency domain, so one inverse transform serves all variables together.
 */
#include "orvanta/simulation/fft.hpp"

#include <algorithm>
#include <cmath>
#include <kissfft/kissfft.hh>
#include <string>

#include "orvanta/base/error.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

// Plans start at length 1 as placeholders; make_fft_plans gives each axis its real length before
// the struct is shared as const.
struct FftPlans::Impl {
    std::array<kissfft<double>, 3> forward{kissfft<double>(1, false), kissfft<double>(1, false),
                                           kissfft<double>(1, false)};
    std::array<kissfft<double>, 3> inverse{kissfft<double>(1, true), kissfft<double>(1, true),
                                           kissfft<double>(1, true)};
};

namespace {

// Tries c = n, n + 1, ... and divides out 2, 3 and 5; a remainder of 1 means no other prime
// factor. For 115 the search passes 116 to 119 and returns 120.
std::size_t smooth_at_least(std::size_t n) {
    for (std::size_t c = std::max<std::size_t>(n, 1);; ++c) {
        std::size_t r = c;
        for (std::size_t f : {2u, 3u, 5u})
            while (r % f == 0) r /= f;
        if (r == 1) return c;
    }
}

std::size_t cells(const Shape3& s) { return s[0] * s[1] * s[2]; }

}  // namespace

// Entry i of the result belongs to axis order[i], not to axis i. Sizes 100 and 16 need 100 + 16 -
// 1 = 115 cells, which become 120.
Shape3 choose_fft_padded_shape(const std::array<std::size_t, 3>& order, const Shape3& sizes,
                               const Shape3& extents) {
    Shape3 out{};
    for (int i = 0; i < 3; ++i) {
        const std::size_t a = order[i];
        if (a >= 3) throw InternalFault("an axis index beyond 2");
        const std::size_t n = sizes[a] + extents[a];
        // When both sizes are 0, n - 1 would wrap around, so the length becomes 1.
        out[i] = smooth_at_least(n == 0 ? 1 : n - 1);
    }
    return out;
}

FftPlans make_fft_plans(const Shape3& image, const Shape3& templ) {
    FftPlans p;
    p.shape = choose_fft_padded_shape({0, 1, 2}, image, templ);
    auto impl = std::make_shared<FftPlans::Impl>();
    for (int a = 0; a < 3; ++a) {
        impl->forward[a].assign(p.shape[a], false);
        impl->inverse[a].assign(p.shape[a], true);
    }
    p.impl = std::move(impl);
    return p;
}

// Transforms the contiguous lines of the fastest axis, then rotates the layout, three times over,
// after which the axes are back in their first order. The buffer must hold exactly the cells of
// plans.shape on entry; scratch is resized here and its contents are lost.
void fft3_in_place(const FftPlans& plans, bool inverse, std::vector<Complex>& buffer,
                   std::vector<Complex>& scratch) {
    Shape3 dims = plans.shape;  // current layout, first fastest
    const std::size_t total = cells(dims);
    scratch.resize(total);
    for (int axis = 0; axis < 3; ++axis) {
        const std::size_t n = dims[0];
        // A transform of length 1 changes nothing, so only the rotation is done for such an axis.
        if (n > 1) {
            const kissfft<double>& plan = inverse ? plans.impl->inverse[axis] : plans.impl->forward[axis];
            for (std::size_t line = 0; line < total / n; ++line) {
                plan.transform(buffer.data() + line * n, scratch.data() + line * n);
            }
            std::copy(scratch.begin(), scratch.end(), buffer.begin());
        }
        // Rotate the layout so that the next axis is fastest: (a, b, c) becomes (b, c, a).
        const std::size_t na = dims[0], nb = dims[1], nc = dims[2];
        // In a 3 x 4 x 5 layout, cell (1, 2, 3) moves from 1 + 3 * (2 + 4 * 3) = 43 to 2 + 4 * (3
        // + 5 * 1) = 34.
        for (std::size_t k = 0; k < nc; ++k)
            for (std::size_t j = 0; j < nb; ++j)
                for (std::size_t i = 0; i < na; ++i)
                    scratch[j + nb * (k + nc * i)] = buffer[i + na * (j + nb * k)];
        buffer.swap(scratch);
        dims = {nb, nc, na};
    }
}

// A categorical variable gets one 0/1 channel per code; a continuous one gets the centred value,
// its square and a presence flag. These are the terms into which fft_overlap_errors expands a
// squared difference, and the channel order must match there.
std::vector<ChannelSpectra> training_image_spectra(std::span<const TrainingVariable> variables,
                                                   const FftPlans& plans, const Shape3& image) {
    const std::size_t p = cells(plans.shape);
    std::vector<ChannelSpectra> out;
    std::vector<Complex> grid, scratch;
    auto spectrum = [&](auto&& channel_value) {
        // Clearing the whole padded grid also zeroes the margin beyond the image, which the loops
        // below never write.
        grid.assign(p, Complex{});
        for (std::size_t z = 0; z < image[2]; ++z)
            for (std::size_t y = 0; y < image[1]; ++y)
                for (std::size_t x = 0; x < image[0]; ++x)
                    grid[x + plans.shape[0] * (y + plans.shape[1] * z)] =
                        channel_value(x + image[0] * (y + image[1] * z));
        fft3_in_place(plans, false, grid, scratch);
        return grid;
    };
    for (const TrainingVariable& v : variables) {
        ChannelSpectra s;
        s.categorical = v.categorical;
        double lo = INFINITY, hi = -INFINITY;
        for (float f : v.values)
            if (std::isfinite(f)) lo = std::min<double>(lo, f), hi = std::max<double>(hi, f);
        // With no finite value, lo stays above hi and the variable counts as empty.
        const bool any = lo <= hi;
        if (v.categorical) {
            // Codes run from 0 to the largest, so a maximum of 2 gives 3 categories. The cap
            // before adding 1 keeps the count from wrapping to 0.
            s.categories = any ? std::min(saturating_u64(hi), UINT64_MAX - 1) + 1 : 0;
            // A stray large code would ask for one spectrum per category up to it.
            const unsigned __int128 bytes =
                static_cast<unsigned __int128>(s.categories) * p * sizeof(Complex);
            check_working_memory(bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes),
                                 "the spectra of " + std::to_string(s.categories) + " categories");
            for (std::uint64_t k = 0; k < s.categories; ++k)
                s.channels.push_back(spectrum([&](std::size_t c) {
                    const float f = v.values[c];
                    // A missing cell is 0 in every category, so it later counts as a mismatch with
                    // whatever the template asks for.
                    return Complex(!std::isnan(f) && f == static_cast<double>(k) ? 1.0 : 0.0, 0.0);
                }));
        } else {
            // Template values are shifted by the same centre, so differences are unchanged, while
            // smaller squares lose less precision when they cancel.
            s.centre = any ? (lo + hi) / 2 : 0.0;
            s.half_range = any ? (hi - lo) / 2 : 0.0;
            for (int ch = 0; ch < 3; ++ch)
                s.channels.push_back(spectrum([&](std::size_t c) {
                    const float f = v.values[c];
                    // Zero in all three channels, the presence flag included, leaves a missing
                    // cell with the plain weight as its error.
                    if (std::isnan(f)) return Complex{};
                    const double d = f - s.centre;
                    return Complex(ch == 0 ? d : (ch == 1 ? d * d : 1.0), 0.0);
                }));
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<double> fft_overlap_errors(std::span<const ChannelSpectra> spectra, const FftPlans& plans,
                                       const Shape3& image, const Shape3& templ,
                                       std::span<const TemplateEntry> entries, FftScratch& scratch) {
    const std::size_t tcells = cells(templ), p = cells(plans.shape);
    std::vector<std::size_t> first(spectra.size());
    std::size_t count = 0;
    for (std::size_t v = 0; v < spectra.size(); ++v) {
        // Channels of all variables are numbered in one run; first[v] is where those of variable v
        // begin.
        first[v] = count;
        count += spectra[v].categorical ? spectra[v].categories : 3;
    }
    scratch.buffers.assign(count, {});
    auto buffer = [&](std::size_t b) -> std::vector<double>& {
        // A buffer is allocated on first use; one still empty marks an untouched channel, which is
        // skipped below without a transform.
        if (scratch.buffers[b].empty()) scratch.buffers[b].assign(tcells, 0.0);
        return scratch.buffers[b];
    };
    double total = 0;
    for (const TemplateEntry& e : entries) {
        if (e.variable >= spectra.size())
            throw InternalFault("a template variable beyond the training image");
        const ChannelSpectra& s = spectra[e.variable];
        const std::size_t o = first[e.variable];
        const std::size_t n = std::min({e.values.size(), e.weights.size(), tcells});
        for (std::size_t i = 0; i < n; ++i) {
            const double d = e.values[i], f = e.weights[i];
            // Written as !(f > 0) so that a NaN weight is skipped as well.
            if (std::isnan(d) || !(f > 0)) continue;
            if (s.categorical) {
                total += f;
                const std::uint64_t k = saturating_u64(d);
                // The full weight is charged first and taken back where the image has the same
                // code. A code beyond the image's categories is never taken back.
                if (k < s.categories) buffer(o + k)[i] -= f;
            } else {
                // With weight 2, scale 1, dc = 3 and a centred image value of 5, the channels give
                // 50 - 60 + (18 - 2), and total adds 2: 8, which is 2 * (5 - 3)^2. A missing image
                // cell leaves just the 2.
                const double m2 = e.scale * e.scale, dc = d - s.centre;
                buffer(o + 1)[i] += m2 * f;
                buffer(o + 0)[i] -= 2 * m2 * f * dc;
                buffer(o + 2)[i] += m2 * f * dc * dc - f;
                total += f;
            }
        }
    }
    scratch.accumulator.assign(p, Complex{});
    for (std::size_t b = 0; b < count; ++b) {
        if (scratch.buffers[b].empty()) continue;
        scratch.grid.assign(p, Complex{});
        for (std::size_t z = 0; z < templ[2]; ++z)
            for (std::size_t y = 0; y < templ[1]; ++y)
                for (std::size_t x = 0; x < templ[0]; ++x)
                    scratch.grid[x + plans.shape[0] * (y + plans.shape[1] * z)] =
                        scratch.buffers[b][x + templ[0] * (y + templ[1] * z)];
        fft3_in_place(plans, false, scratch.grid, scratch.swap);
        // A variable without categories shares its start with the next one. For starts {0, 3, 3},
        // channel 3 resolves to variable 2, the last with that start, which is the one owning it.
        const std::size_t v =
            static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), b) - first.begin()) - 1;
        const auto& channel = spectra[v].channels[b - first[v]];
        // Conjugating the template side yields a correlation, template cell i against image cell x
        // + i, rather than a convolution.
        for (std::size_t q = 0; q < p; ++q) scratch.accumulator[q] += std::conj(scratch.grid[q]) * channel[q];
    }
    fft3_in_place(plans, true, scratch.accumulator, scratch.swap);
    std::vector<double> out;
    // Must come before the unsigned subtractions below, which would wrap for a template larger
    // than the image.
    if (templ[0] > image[0] || templ[1] > image[1] || templ[2] > image[2]) return out;
    const Shape3 pos{image[0] - templ[0] + 1, image[1] - templ[1] + 1, image[2] - templ[2] + 1};
    out.reserve(cells(pos));
    // The forward and inverse transforms together scale by the cell count, which is divided out
    // here.
    const double pd = static_cast<double>(p);
    for (std::size_t z = 0; z < pos[2]; ++z)
        for (std::size_t y = 0; y < pos[1]; ++y)
            for (std::size_t x = 0; x < pos[0]; ++x)
                out.push_back(scratch.accumulator[x + plans.shape[0] * (y + plans.shape[1] * z)].real() / pd +
                              total);
    return out;
}

}  // namespace orvanta::simulation
