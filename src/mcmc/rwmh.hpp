// Random-walk Metropolis-Hastings.
#pragma once

#include "mcmc/kernel.hpp"
#include "mcmc/sampler_common.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {

using rwmh_state_t = chain_point_t;

// One RWMH iteration at a time. Built from its settings: the starting
// scale, the proposal covariance (precond) and the bounds; throws
// std::invalid_argument, before any target call, for a matrix refused by
// select_precond_matrix or for malformed bounds. The target is asked for
// values only.
//
// step: n_vals normal draws, one target call at the proposal, one uniform
// draw. Its report: accept_stat is exp(min(0, diff)) (a NaN difference
// accepts, so it reports 1), log_density is the target's value at the new
// state in the caller's space (the chain's value less the log-Jacobian when
// bounded, so up to rounding), n_grad_evals 0.
//
// The proposal factor step_size * L is cached and recomputed whenever the
// state's step_size differs (in bits) from the one it was made for (for an
// identity or diagonal L only its diagonal, in O(d)), and the step keeps its
// work vectors, hence the non-const step: use one kernel object per chain at
// a time.
class rwmh_kernel_t : public internal::kernel_base_t {
public:
    using state_t = rwmh_state_t;
    using settings_t = kernel_settings_t;

    rwmh_kernel_t(grad_log_kernel_t target_log_kernel, void* target_data,
                  const settings_t& settings, Eigen::Index n_vals);

    // initial_vals in the caller's space; one target call (the start value,
    // not tested for finiteness). The state takes a copy of rand_engine,
    // which draws nothing here.
    state_t init(const ColVec_t& initial_vals, rand_engine_t& rand_engine) const;

    step_stats_t step(state_t& state);

private:
    metric_t metric_;  // from cov_mat as the inverse mass; its factor L scales the step

    // The entries of step_size * L: the whole matrix when L is dense (or a
    // step size that is not finite needs it), else the diagonal.
    void rescale(fp_t step_size);
    fp_t scaled_for_;
    Mat_t scaled_chol_;
    ColVec_t scaled_diag_;
    bool scaled_chol_built_ = false;  // scaled_chol_ is for scaled_for_

    ColVec_t rand_vec_;
    ColVec_t new_draw_;
};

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
