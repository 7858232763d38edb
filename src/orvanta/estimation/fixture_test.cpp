// Checks against golden values computed by other libraries (tests/tools/make_estimation_fixtures.py).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvanta/estimation/batch.hpp"

namespace orvanta::estimation {
namespace {

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

// The header line is read and dropped, and cells are split at commas with no quoting. A trailing
// empty field yields no cell, so "1,2,3,0," comes back with four cells, not five, and the
// neighbour test depends on that. A file that cannot be opened records a failure but still returns
// an empty table.
std::vector<std::vector<std::string>> read_csv(const std::string& name) {
    std::ifstream in(std::string(ORVANTA_TEST_DATA) + "/estimation/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

double num(const std::string& s) { return std::stod(s); }

// The tolerance is relative for |want| above 1 and absolute below it: at 1e-9 a wanted 250 allows
// 2.5e-7, while 0.02 allows 1e-9.
void expect_rel(double got, double want, double tol) {
    EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << got << " vs " << want;
}

// Solves the same system by direct calls, through the batch driver and in dual form, so a
// disagreement between these routes shows up as well as one with the reference values.
TEST(PeerLibraries, GlobalOrdinaryAndUniversalKriging) {
    SampleRecords samples;
    for (const auto& r : read_csv("kriging_samples.csv")) {
        SampleRecord s;
        s.x = num(r[0]), s.y = num(r[1]), s.z = num(r[2]), s.value = num(r[3]);
        samples.push_back(s);
    }
    ASSERT_EQ(samples.size(), 60u);
    const Variogram v(0.1, {Structure{Model::of(ModelKind::Spherical), 0.9, 40}});
    const auto targets = read_csv("kriging_targets.csv");
    std::vector<Point3> points;
    for (const auto& r : targets) points.push_back({num(r[0]), num(r[1]), num(r[2])});
    // The same through the driver with a search that takes every sample.
    Search global;
    global.radius = 1e6;
    global.min_samples = 1;
    global.max_samples = samples.size();
    // The identity order visits each point once, in file order, which lets entry k of a batch be
    // compared with row k of the targets.
    std::vector<std::uint64_t> order(points.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    const auto ok_batch = estimator_predict_batch(std::vector<Search>{global}, order, points, nullptr,
                                                  Method(methods::Kriging{Kind::ordinary()}), {}, {}, samples, &v);
    const auto uk_batch = estimator_predict_batch(std::vector<Search>{global}, order, points, nullptr,
                                                  Method(methods::Universal{1}), {}, {}, samples, &v);
    // Degree 1 matches the drift of the universal kriging calls, so its prediction is checked
    // against the same column as theirs.
    const auto dual = fit_dual_kriging(samples, v, 1).value();
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const auto& r = targets[k];
        const Point3 t = points[k];
        const auto ok = krige_point(Kind::ordinary(), t, samples, v).value();
        const auto uk = krige_point_with_drift(t, samples, build_polynomial_drift(points_of(samples), t, 1), v).value();
        // Columns 3 to 6 and 7 to 10 are two reference sets in the same order: ordinary estimate
        // and variance, then universal estimate and variance. Both sets have to agree.
        for (int col : {3, 7}) expect_rel(ok.estimate, num(r[col]), 1e-9);
        for (int col : {4, 8}) expect_rel(ok.variance, num(r[col]), 1e-9);
        for (int col : {5, 9}) expect_rel(uk.estimate, num(r[col]), 1e-9);
        for (int col : {6, 10}) expect_rel(uk.variance, num(r[col]), 1e-9);
        // Batch entries can be empty, so this must stop the test before they are dereferenced.
        ASSERT_TRUE(ok_batch[k] && uk_batch[k]);
        expect_rel(ok_batch[k]->estimate.result.estimate, num(r[3]), 1e-9);
        expect_rel(uk_batch[k]->estimate.result.variance, num(r[6]), 1e-9);
        expect_rel(dual.predict(t), num(r[5]), 1e-9);
    }
}

TEST(PeerLibraries, NeighbourSearchAgainstKdTree) {
    SampleRecords samples;
    for (const auto& r : read_csv("search_samples.csv")) {
        SampleRecord s;
        s.x = num(r[0]), s.y = num(r[1]), s.z = num(r[2]);
        samples.push_back(s);
    }
    Search search;
    search.radius = 35;
    search.min_samples = 1;
    search.max_samples = samples.size();
    search.anisotropy = Anisotropy::make(30, 15, 10, 1.0, 0.5, 0.25);
    const SearchIndex index = SearchIndex::build(samples, search, std::nullopt);
    int compared = 0;
    for (const auto& r : read_csv("search_neighbours.csv")) {
        // Rows with 1 in the fourth column are neither compared nor counted.
        if (r[3] == "1") continue;
        const Point3 t{num(r[0]), num(r[1]), num(r[2])};
        std::vector<std::uint32_t> want;
        // With an empty neighbour list the row has only four cells, so `want` stays empty and the
        // search is expected to find nothing.
        if (r.size() > 4) {
            std::stringstream ss(r[4]);
            std::uint32_t i;
            while (ss >> i) want.push_back(i);
        }
        auto got = index.find_neighbors_any(t);
        if (want.empty()) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), want.size());
        // Order by (distance, index); a swap is allowed only between samples at the same distance up to
        // the rounding of the two frame transforms.
        for (std::size_t k = 0; k < want.size(); ++k) {
            if ((*got)[k] == want[k]) continue;
            const double a = index.search_distance(t, index.coords[(*got)[k]]);
            const double b = index.search_distance(t, index.coords[want[k]]);
            // Compares the distances of the two swapped samples. At radius 35 they may differ by
            // 3.5e-11.
            EXPECT_NEAR(a, b, 1e-12 * search.radius) << "position " << k;
        }
        ++compared;
    }
    // Targets without neighbours leave the loop before the count, so this demands more than 30
    // full list comparisons and keeps a short or mostly skipped table from passing.
    EXPECT_GT(compared, 30);
}

}  // namespace
}  // namespace orvanta::estimation
