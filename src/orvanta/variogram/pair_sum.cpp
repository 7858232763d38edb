/*
 * Sums a covariance over point pairs by giving each point of `from` its own row total, filled in
 * parallel, and then adding those totals in one serial pass.
 */
#include "orvanta/variogram/pair_sum.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <vector>

namespace orvanta::variogram {

double sum_pair_covariances(const Variogram& variogram, std::span<const Point3> from, std::span<const Point3> to,
                            PairCovariance kind) {
    // One slot per outer point: a task writes only the slots of its own index range, so no lock is
    // needed.
    std::vector<double> rows(from.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, from.size(), 16),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              double s = 0.0;
                              for (const Point3& q : to)
                                  s += kind == PairCovariance::Full
                                           ? variogram.covariance_between_points(from[i], q)
                                           : variogram.covariance_between_points_no_nugget(from[i], q);
                              rows[i] = s;
                          }
                      });
    // An empty `from` or an empty `to` gives 0.0.
    double total = 0.0;
    for (double r : rows) total += r;
    return total;
}

}  // namespace orvanta::variogram
