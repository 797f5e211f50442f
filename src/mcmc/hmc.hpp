// Hamiltonian Monte Carlo with a fixed number of leapfrog steps.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

// A null settings pointer runs with a default record and writes nothing back.
// Throws std::invalid_argument before any target call or draw for a
// preconditioner refused by select_precond_matrix.
bool hmc_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
              void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// Works on a private copy of the settings: the caller's generator does not
// advance; only hmc_settings.n_accept_draws is written back.
bool hmc(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
         void* target_data, algo_settings_t& settings);

}  // namespace mcmc
