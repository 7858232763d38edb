// Time of plurigaussian realizations on a square grid: two latent fields under a nested rule of three
// facies, conditioned to facies data, summarised by the categorical run. Prints one JSON line with the
// seconds per realization; bench/pgs_peers.py sets it beside a peer.
//
//   pgs_bench [nodes per axis (default 200)] [realizations (default 10)] [data (default 50)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/pgs.hpp"

using namespace orvanta;
using namespace orvanta::simulation;

int main(int argc, char** argv) {
    const std::size_t side = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const std::uint64_t reals = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10;
    const std::size_t n_data = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50;
    const auto gaussian = [&](double range) {
        return variogram::Variogram::single_structure(variogram::Model::of(variogram::ModelKind::Gaussian),
                                                      1.0, range);
    };
    PlurigaussianModel model;
    model.variograms = {gaussian(double(side) / 8), gaussian(double(side) / 16)};
    model.hierarchy = Hierarchy::split(
        0, {Hierarchy::leaf(0), Hierarchy::split(1, {Hierarchy::leaf(1), Hierarchy::leaf(2)})});
    const double p[] = {0.4, 0.3, 0.3};
    model.rule = compute_truncation_thresholds(*model.hierarchy, p);
    model.n_facies = 3;
    random::Rng g(1);
    std::vector<variogram::Point3> data;
    std::vector<std::uint64_t> codes;
    for (std::size_t i = 0; i < n_data; ++i) {
        data.push_back({g.uniform(0, double(side)), g.uniform(0, double(side)), 0.5});
        codes.push_back(static_cast<std::uint64_t>(g.uniform(0, 3)));
    }
    std::vector<variogram::Point3> nodes;
    for (std::size_t j = 0; j < side; ++j)
        for (std::size_t i = 0; i < side; ++i) nodes.push_back({i + 0.5, j + 0.5, 0.5});
    const PlurigaussianInputs in{.model = &model, .data = data, .codes = codes, .nodes = nodes, .seed = 5};
    const auto t0 = std::chrono::steady_clock::now();
    const CategoricalSummaryData s = run_categorical_simulation_pgs(in, reals, {});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double p0 = 0;
    for (const auto& r : s.proportions) p0 += r[0];
    std::printf(
        "{\"nodes\": %zu, \"realizations\": %llu, \"seconds_per_realization\": %.6f, \"facies0\": %.4f}\n",
        nodes.size(), static_cast<unsigned long long>(reals), secs / double(reals), p0 / double(reals));
    return 0;
}
