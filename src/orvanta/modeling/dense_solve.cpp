#include "orvanta/modeling/dense_solve.hpp"

#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvanta/modeling/error.hpp"

namespace orvanta::modeling {

namespace {

// A blocked factorisation rounds two identical rows differently, so their zero pivot can come out
// as rounding noise and the solve as huge, meaningless weights: identical columns are found first.
bool has_identical_columns(const Eigen::MatrixXd& m) {
    const Eigen::Index n = m.rows();
    const auto bytes = static_cast<std::size_t>(n) * sizeof(double);
    std::unordered_map<std::size_t, std::vector<Eigen::Index>> seen;
    seen.reserve(static_cast<std::size_t>(m.cols()));
    for (Eigen::Index j = 0; j < m.cols(); ++j) {
        const char* col = reinterpret_cast<const char*>(m.col(j).data());
        auto& same_hash = seen[std::hash<std::string_view>{}(std::string_view(col, bytes))];
        for (Eigen::Index k : same_hash)
            if (std::memcmp(col, m.col(k).data(), bytes) == 0) return true;
        same_hash.push_back(j);
    }
    return false;
}

}  // namespace

Eigen::VectorXd solve_dense_system(const Eigen::MatrixXd& m, const Eigen::VectorXd& rhs, const char* singular,
                                   const char* non_finite) {
    if (has_identical_columns(m)) throw ModelingError::singular_system(singular);
    Eigen::PartialPivLU<Eigen::MatrixXd> lu(m);
    // The factorisation carries on past an exactly zero pivot without saying so.
    const Eigen::MatrixXd& packed = lu.matrixLU();
    for (Eigen::Index i = 0; i < packed.rows(); ++i)
        if (packed(i, i) == 0.0) throw ModelingError::singular_system(singular);
    Eigen::VectorXd sol = lu.solve(rhs);
    for (Eigen::Index i = 0; i < sol.size(); ++i)
        if (!std::isfinite(sol(i))) throw ModelingError::singular_system(non_finite);
    return sol;
}

}  // namespace orvanta::modeling
