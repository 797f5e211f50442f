// Log-Jacobian of the map t -> x, summed over parameters.
#pragma once

#include "misc/mcmc_options.hpp"

namespace mcmc {

fp_t log_jacobian(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                  const ColVec_t& lower_bounds, const ColVec_t& upper_bounds);

// d log_jacobian / dt per parameter, into grad_out (resized to fit): 1 for
// a lower bound, -1 for an upper one, -tanh(t/2) for an interval, 0 when
// unbounded.
void log_jacobian_grad(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                       ColVec_t& grad_out);

// dx/dt per parameter of the map inv_transform applies (its bounds moved
// out by eps_dbl included), into diag_out (resized to fit): what turns the
// target's gradient into the chain space's by the chain rule. 1 when
// unbounded; the bound vectors are read only for an interval.
void jacobian_diag(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                   const ColVec_t& lower_bounds, const ColVec_t& upper_bounds,
                   ColVec_t& diag_out);

}  // namespace mcmc
