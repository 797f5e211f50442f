// Diagonal matrix of dt/dx per parameter, used to map gradients into the
// chain space of the gradient samplers.
#pragma once

#include "misc/mcmc_options.hpp"

namespace mcmc {

Mat_t inv_jacobian_adjust(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                          const ColVec_t& lower_bounds, const ColVec_t& upper_bounds);

// The same diagonal as a vector, written into diag_out (resized to fit).
void inv_jacobian_diag(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                       const ColVec_t& lower_bounds, const ColVec_t& upper_bounds,
                       ColVec_t& diag_out);

}  // namespace mcmc
