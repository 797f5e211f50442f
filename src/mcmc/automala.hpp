// autoMALA: a Langevin sampler that picks its step size afresh in every
// iteration (eps_init * 2^j, j chosen by doubling or halving until a single
// leapfrog step's log acceptance ratio falls between two random thresholds)
// and accepts only when the reverse selection reaches the same exponent.
#pragma once

#include <tuple>

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

// A selection that keeps doubling or halving without meeting its exit test
// (a NaN ratio, or a flat target whose ratio never drops below ln b) stops
// after this many passes and returns the last step it tried: eps_init * 2^j
// with j = +/-100 and that step's leapfrog result. The reverse selection
// must then reach the same exponent for the move to be accepted, so the
// chain stays correct; it only wastes those 100 steps.
constexpr size_t automala_max_select_passes = 100;

// (x_prime, momentum, logp)
using automala_step_t = std::tuple<ColVec_t, ColVec_t, fp_t>;
// (eps, j, x_prime, p_prime, logp_prime); j is carried as fp_t (exact here).
using automala_selection_t = std::tuple<fp_t, fp_t, ColVec_t, ColVec_t, fp_t>;

// One leapfrog step. The position step solves S v = p with S the symmetric
// matrix built from M's lower triangle (M's upper triangle is never read).
// Returns the momentum negated, so that a step from the result moves back.
// Bounds are not supported: with vals_bound set every call throws
// std::runtime_error("Bounds not yet supported for autoMALA.").
class automala_leap_frog_fn {
public:
    automala_leap_frog_fn(grad_log_kernel_t target_log_kernel, bool vals_bound);

    automala_step_t operator()(const ColVec_t& x, void* target_data, const ColVec_t& p,
                               const Mat_t& M, fp_t eps) const;

private:
    grad_log_kernel_t target_log_kernel_;
    bool vals_bound_;
};

// Chooses the iteration's step size eps_init * 2^j for the state (x, p) with
// log density logp, thresholds 0 < a <= b < 1. Draws nothing.
class automala_select_step_size_fn {
public:
    explicit automala_select_step_size_fn(automala_leap_frog_fn leap_frog);

    automala_selection_t operator()(const ColVec_t& x, const ColVec_t& p, fp_t a, fp_t b,
                                    fp_t eps_init, fp_t logp, void* target_data,
                                    const Mat_t& M) const;

private:
    // Every target call of a selection goes through its leapfrog steps.
    automala_leap_frog_fn leap_frog_;
};

// A null settings pointer runs with a default record and writes nothing back.
bool automala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                   Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// Works on a private copy of the settings: the caller's generator does not
// advance; only automala_settings.n_accept_draws is written back.
bool automala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
              Mat_t& draws_out, void* target_data, algo_settings_t& settings);

}  // namespace mcmc
