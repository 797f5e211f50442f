// Hamiltonian Monte Carlo with a fixed number of leapfrog steps.
#pragma once

#include "mcmc/kernel.hpp"
#include "mcmc/sampler_common.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {

using hmc_state_t = chain_point_t;

// One HMC iteration at a time. Built from its settings: the starting step
// size, the number of leapfrog steps, the preconditioner and the bounds; throws
// std::invalid_argument, before any target call, for a matrix refused by
// select_precond_matrix or for malformed bounds.
//
// step: n_vals normal draws, n_leap_steps leapfrog steps (two target calls
// with gradient each), one value-only call at the end point, one uniform
// draw. Its report: accept_stat is min(1, exp(H0 - H1)) (0 for NaN, which
// rejects), log_density the target's value at the new state in the caller's
// space (the chain's value less the log-Jacobian when bounded, so up to
// rounding), n_grad_evals 2 * n_leap_steps, n_steps n_leap_steps, energy the
// total energy of the new state (the end point's when accepted, the start's
// with the fresh momentum when not), diverging when H1 - H0 exceeds
// max_energy_error or is NaN.
class hmc_kernel_t : public internal::kernel_base_t {
public:
    using state_t = hmc_state_t;
    struct settings_t : kernel_settings_t {
        uint_t n_leap_steps = 1;
    };

    hmc_kernel_t(grad_log_kernel_t target_log_kernel, void* target_data,
                 const settings_t& settings, Eigen::Index n_vals);

    // initial_vals in the caller's space; one value-only target call (the
    // start value, not tested for finiteness). The state takes a copy of
    // rand_engine, which draws nothing here.
    state_t init(const ColVec_t& initial_vals, rand_engine_t& rand_engine) const;

    step_stats_t step(state_t& state) const;

private:
    uint_t n_leap_steps_;
    metric_t metric_;  // from the preconditioning matrix as the mass
    internal::leap_frog_fn leap_frog_;

    // Work vectors of a step, kept so that an iteration does not allocate;
    // they make step() one chain at a time per kernel.
    struct work_t {
        ColVec_t rand_vec;
        ColVec_t mntm;
        ColVec_t draw;
        ColVec_t scratch;
    };
    mutable work_t work_;
};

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
