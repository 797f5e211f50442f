// Random-walk Metropolis-Hastings.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

// A null settings pointer runs with a default record and writes nothing back.
bool rwmh_impl(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// Works on a private copy of the settings: the caller's generator does not
// advance; only rwmh_settings.n_accept_draws is written back.
bool rwmh(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings);

}  // namespace mcmc
