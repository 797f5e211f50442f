// Bound kind per parameter: 1 none, 2 lower only, 3 upper only, 4 both.
// A NaN or infinite bound counts as no bound.
#pragma once

#include "misc/mcmc_options.hpp"

namespace mcmc {

ColVecInt_t determine_bounds_type(const bool vals_bound, const size_t n_vals,
                                  const ColVec_t& lower_bounds, const ColVec_t& upper_bounds);

}  // namespace mcmc
