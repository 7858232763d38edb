#pragma once

// Overlap errors of a template at every position of a training image, as weighted cross-correlations
// computed with three-dimensional Fourier transforms.

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvanta::simulation {

using Shape3 = std::array<std::size_t, 3>;
using Complex = std::complex<double>;

// Padded sizes, in the given axis order, that make circular correlation equal to linear correlation.
Shape3 choose_fft_padded_shape(const std::array<std::size_t, 3>& order, const Shape3& sizes,
                               const Shape3& extents);

struct FftPlans {
    Shape3 shape{1, 1, 1};
    struct Impl;
    std::shared_ptr<const Impl> impl;  // the one-dimensional plans, forward and inverse, per axis
};

FftPlans make_fft_plans(const Shape3& image, const Shape3& templ);

struct FftScratch {
    std::vector<Complex> grid, swap, accumulator;
    std::vector<std::vector<double>> buffers;
};

// Unnormalised transform of an x-fastest grid along all three axes.
void fft3_in_place(const FftPlans& plans, bool inverse, std::vector<Complex>& buffer,
                   std::vector<Complex>& scratch);

struct TrainingVariable {
    std::span<const float> values;  // x fastest over the image box, NaN where missing
    bool categorical = false;
};

struct ChannelSpectra {
    bool categorical = false;
    double centre = 0, half_range = 0;
    std::uint64_t categories = 0;
    std::vector<std::vector<Complex>> channels;
};

std::vector<ChannelSpectra> training_image_spectra(std::span<const TrainingVariable> variables,
                                                   const FftPlans& plans, const Shape3& image);

struct TemplateEntry {
    std::span<const float> values;    // over the template box, NaN for no value
    std::span<const double> weights;  // over the template box
    double scale = 1;
    std::size_t variable = 0;
};

std::vector<double> fft_overlap_errors(std::span<const ChannelSpectra> spectra, const FftPlans& plans,
                                       const Shape3& image, const Shape3& templ,
                                       std::span<const TemplateEntry> entries, FftScratch& scratch);

}  // namespace orvanta::simulation
