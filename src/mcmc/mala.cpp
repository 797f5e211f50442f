#include "mcmc/mala.hpp"

#include <cmath>

namespace mcmc {
namespace internal {

fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov)
{
    const fp_t d = static_cast<fp_t>(x.size());
    const fp_t log_det = 2.0 * chol_cov.diagonal().array().log().sum();
    const ColVec_t Lz = chol_cov.triangularView<Eigen::Lower>().solve(x);
    return -0.5 * (Lz.dot(Lz) + d * log_2pi + log_det);
}

}  // namespace internal
}  // namespace mcmc
