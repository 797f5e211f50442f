// Metropolis-adjusted Langevin algorithm.
#pragma once

#include "mcmc/sampler_common.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {
namespace internal {

// Log density at x of the zero-mean normal whose covariance is L L', L the
// lower triangle of chol_cov (entries above the diagonal are never read).
fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov);

// Mean of the Langevin proposal from vals_inp (chain space):
//   unbounded: x + ((h^2 P) g) / 2, g the target's gradient at x;
//   bounded:   t + ((h^2 J) P g) / 2, g the target's gradient at the
//              back-transformed point, J the diagonal dt/dx matrix at t,
//              copied to *jacob_matrix_out when that is non-null.
// The gradient vector is sized but not cleared: the target writes it all.
class mala_mean_fn {
public:
    mala_mean_fn(grad_log_kernel_t target_log_kernel, bounds_info_t bounds, Mat_t precond_matrix);

    ColVec_t operator()(const ColVec_t& vals_inp, void* target_data, fp_t step_size,
                        Mat_t* jacob_matrix_out) const;

private:
    grad_log_kernel_t target_log_kernel_;
    bounds_info_t bounds_;
    Mat_t precond_matrix_;
};

// log q(prev_vals | prop_vals) - log q(prop_vals | prev_vals), q(y | x) the
// normal proposal density with mean mean_fn(x). Both means (two gradient
// calls, at prop_vals first) are computed afresh on every call.
fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size,
                          bool vals_bound, const Mat_t& precond_mat, const mala_mean_fn& mean_fn,
                          void* target_data);

// A null settings pointer runs with a default record and writes nothing back.
// Throws std::invalid_argument before any target call or draw for a
// preconditioner refused by select_precond_matrix, or for a two-sided bound
// whose lower end is not below its upper end.
bool mala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// Works on a private copy of the settings: the caller's generator does not
// advance; only mala_settings.n_accept_draws is written back.
bool mala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings);

}  // namespace mcmc
