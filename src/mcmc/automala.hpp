// autoMALA: a Langevin sampler that picks its step size afresh in every
// iteration (eps_init * 2^j, j chosen by doubling or halving until a single
// leapfrog step's log acceptance ratio falls between two random thresholds)
// and accepts only when the reverse selection reaches the same exponent.
#pragma once

#include <cstdint>
#include <tuple>

#include "mcmc/kernel.hpp"
#include "mcmc/sampler_common.hpp"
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

// autoMALA's momentum factor is a metric_t made by from_mass_factor: p = M z,
// its density that of N(0, M M'), its position step a solve with the
// symmetric matrix mirrored from M's lower triangle.

// gaussian_log_density(x, M) for the metric's factor M, in O(d) with the
// same bits when M's lower triangle is diagonal.
fp_t automala_momentum_log_density(const metric_t& M, const ColVec_t& x);

// One leapfrog step. The position step solves S v = p with S the symmetric
// matrix built from M's lower triangle (M's upper triangle is never read).
// Returns the momentum negated, so that a step from the result moves back.
// Bounds are not supported: with vals_bound set every call throws
// std::runtime_error("Bounds not yet supported for autoMALA.").
class automala_leap_frog_fn {
public:
    automala_leap_frog_fn(grad_log_kernel_t target_log_kernel, bool vals_bound);

    automala_step_t operator()(const ColVec_t& x, void* target_data, const ColVec_t& p,
                               const metric_t& M, fp_t eps) const;
    // The same with a plain factor matrix M.
    automala_step_t operator()(const ColVec_t& x, void* target_data, const ColVec_t& p,
                               const Mat_t& M, fp_t eps) const;

private:
    grad_log_kernel_t target_log_kernel_;
    bool vals_bound_;
};

// Chooses the iteration's step size eps_init * 2^j for the state (x, p) with
// log density logp, thresholds 0 < a <= b < 1. Draws nothing. When
// n_leap_calls is non-null, the number of leapfrog steps taken is added to it.
class automala_select_step_size_fn {
public:
    explicit automala_select_step_size_fn(automala_leap_frog_fn leap_frog);

    automala_selection_t operator()(const ColVec_t& x, const ColVec_t& p, fp_t a, fp_t b,
                                    fp_t eps_init, fp_t logp, void* target_data,
                                    const metric_t& M, size_t* n_leap_calls = nullptr) const;
    // The same with a plain factor matrix M.
    automala_selection_t operator()(const ColVec_t& x, const ColVec_t& p, fp_t a, fp_t b,
                                    fp_t eps_init, fp_t logp, void* target_data, const Mat_t& M,
                                    size_t* n_leap_calls = nullptr) const;

private:
    // Every target call of a selection goes through its leapfrog steps.
    automala_leap_frog_fn leap_frog_;
};

}  // namespace internal

struct automala_state_t : chain_point_t {
    std::uint64_t iteration = 0;  // steps taken since init
};

inline bool operator==(const automala_state_t& a, const automala_state_t& b)
{
    return static_cast<const chain_point_t&>(a) == static_cast<const chain_point_t&>(b)
           && a.iteration == b.iteration;
}
inline bool operator!=(const automala_state_t& a, const automala_state_t& b)
{
    return !(a == b);
}

// One autoMALA iteration at a time. Built from its settings: the starting
// base step, n_adapt_draws, the preconditioner and the bounds; throws std::invalid_argument,
// before any target call, for a matrix refused by select_precond_matrix or
// whose mirrored factor is not positive definite, or for malformed bounds.
// Bounds themselves are refused at the first leapfrog step (see
// automala_leap_frog_fn).
//
// step: n_vals normal draws, two uniform draws, the forward selection; while
// state.iteration < n_adapt_draws that is all (the chain stays put);
// afterwards the reverse selection and one more uniform draw. Its report:
// accept_stat is min(1, exp(alpha)) when both selections agree and 0
// otherwise (0 in the iterations that stay put), log_density the target's
// value at the new state, step_size the step the forward selection chose,
// n_grad_evals two per leapfrog step of both selections.
class automala_kernel_t : public internal::kernel_base_t {
public:
    using state_t = automala_state_t;
    struct settings_t : kernel_settings_t {
        size_t n_adapt_draws = 0;  // the first iterations only select a step and stay put
    };

    automala_kernel_t(grad_log_kernel_t target_log_kernel, void* target_data,
                      const settings_t& settings, Eigen::Index n_vals);

    // initial_vals in the caller's space; one value-only target call (the
    // start value). The state takes a copy of rand_engine, which draws
    // nothing here; its iteration count starts at 0.
    state_t init(const ColVec_t& initial_vals, rand_engine_t& rand_engine) const;

    step_stats_t step(state_t& state) const;

private:
    size_t n_adapt_draws_;
    metric_t metric_;  // from the Cholesky factor of the preconditioning matrix
    internal::automala_select_step_size_fn select_step_size_;
};

namespace internal {

// A null settings pointer runs with a default record and writes nothing back.
bool automala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                   Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// Works on a private copy of the settings: the caller's generator does not
// advance; only automala_settings.n_accept_draws is written back.
bool automala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
              Mat_t& draws_out, void* target_data, algo_settings_t& settings);

}  // namespace mcmc
