// Multivariate normal density.
#pragma once

#include "misc/mcmc_options.hpp"

namespace mcmc {
namespace stats_mcmc {

fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const Mat_t& Sigma_par, const bool log_form);

}  // namespace stats_mcmc
}  // namespace mcmc
