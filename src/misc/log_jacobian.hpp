// Log-Jacobian of the map t -> x, summed over parameters.
#pragma once

#include "misc/mcmc_options.hpp"

namespace mcmc {

fp_t log_jacobian(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                  const ColVec_t& lower_bounds, const ColVec_t& upper_bounds);

}  // namespace mcmc
