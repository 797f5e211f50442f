// Metropolis-adjusted Langevin algorithm.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {
namespace internal {

// Log density at x of the zero-mean normal whose covariance is L L', L the
// lower triangle of chol_cov (entries above the diagonal are never read).
fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov);

}  // namespace internal
}  // namespace mcmc
