// Warmup of the multinomial NUTS kernel: the step size by dual averaging and
// the metric (inverse mass matrix) from the chain's own draws, in windows.
//
// The tuning iterations are split into an initial fast window (step size
// only, while the chain finds the typical set), slow windows of doubling
// length whose draws estimate the metric (each estimate from its own window
// alone, so the early, poorly mixed draws are forgotten), and a final fast
// window in which the step size settles for the last metric. After each
// metric update the step size is searched afresh and dual averaging starts
// again from it; at the end of warmup the chain keeps the averaged step.
//
// The warmup's progress is a warmup_state_t of plain numbers, so it can be
// saved with the chain's state_t and resumed: a run stopped after any
// iteration and resumed from the saved records continues exactly as if it
// had not stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mcmc/adapt/dual_averaging.hpp"
#include "mcmc/kernel.hpp"
#include "mcmc/nuts_multinomial.hpp"

namespace mcmc {

// ---------------------------------------------------------------------------
// schedule

// Iterations [0, init_end) are the initial fast window; slow window k runs
// from (k == 0 ? init_end : slow_ends[k - 1]) to slow_ends[k]; the final fast
// window runs from the last slow end (init_end when there is none) to n_tune.
struct window_schedule_t {
    std::uint64_t init_end = 0;
    std::vector<std::uint64_t> slow_ends;

    // True when iteration index i (0-based) falls in a slow window.
    bool in_slow_window(std::uint64_t i) const;
    // True when n_done iterations complete a slow window.
    bool is_slow_end(std::uint64_t n_done) const;
};

// Windows for n_tune iterations with the given initial buffer, final buffer
// and first slow window. Below 20 iterations there is no slow window. When
// the three do not fit, they become 15%, 10% and the remaining 75% of
// n_tune. Slow windows double in length; a window whose successor would not
// fit before the final buffer runs up to it instead. std::invalid_argument
// for a base_window of 0.
window_schedule_t compute_window_schedule(std::uint64_t n_tune, std::uint64_t init_buffer,
                                          std::uint64_t term_buffer, std::uint64_t base_window);

// ---------------------------------------------------------------------------
// settings and state

namespace nuts_multinomial {

enum class metric_adapt_t {
    none,   // the chain keeps the metric it was started with
    diag,   // a diagonal inverse mass matrix
    dense,  // a full inverse mass matrix
};

enum class diag_estimator_t {
    draws,  // the variance of the window's draws
    grad,   // sqrt(var(draws) / var(gradients)) per coordinate
};

struct warmup_settings_t {
    std::uint64_t n_tune = 1000;
    metric_adapt_t metric = metric_adapt_t::diag;
    diag_estimator_t diag_estimator = diag_estimator_t::draws;

    std::uint64_t init_buffer = 75;
    std::uint64_t term_buffer = 50;
    std::uint64_t base_window = 25;

    // The step size's dual averaging: target_stat is the mean acceptance
    // statistic aimed at (users' target_accept).
    dual_averaging_settings_t step_adapt;

    // Search a step size from the chain's at the start (one fresh momentum
    // and a few leapfrog steps) rather than starting from it as it is.
    bool find_initial_step = true;

    // At every metric update the step size is searched afresh and dual
    // averaging restarts from it. After the last update that leaves only the
    // final fast window to average over: the iterate is still noisy then,
    // and since the acceptance falls faster above the right step than it
    // rises below it, the average lands on a smaller step than the target
    // asks for (on Gaussians a mean acceptance near 0.87 for 0.8). When
    // false, the last update keeps the running adaptation instead, whose
    // longer average meets the target more closely; that suits a last metric
    // close to the one before it, as is usual once the windows are long.
    bool restart_step_at_last_window = true;

    // A dense estimate from a window of fewer than this many draws per
    // parameter is all but singular (from n <= d draws, the sample
    // covariance has rank below d): such a window gives the diagonal
    // estimate instead. 0: every window gives a dense one.
    std::uint64_t dense_min_draws_per_param = 2;
};

// The gradient-based diagonal estimate with shorter windows, since it needs
// far fewer draws than a variance: for 1000 iterations the metric is
// updated after 35, 55, 95, 175, 335 and 950 of them.
warmup_settings_t grad_estimator_settings(std::uint64_t n_tune);

// The warmup's progress: plain numbers only. Vectors and matrices that the
// chosen metric does not use stay empty.
struct warmup_state_t {
    std::uint64_t n_done = 0;   // tuning iterations completed
    dual_averaging_t step_adapt;

    std::uint64_t n_window = 0;  // draws accumulated in the current slow window
    ColVec_t draw_mean;          // their running mean
    ColVec_t draw_m2;            // diag: summed squared deviations from the running mean
    Mat_t draw_m2_dense;         // dense: summed outer products of the deviations
    ColVec_t grad_mean;          // grad estimator: the same for the gradients
    ColVec_t grad_m2;

    // The draws of the window whose estimate the chain's metric is, when
    // that window was too short for the dense estimate asked for and gave
    // the diagonal one instead; 0 otherwise.
    std::uint64_t diag_fallback_draws = 0;
};

// Running means and summed squared deviations (Welford): one draw into
// mean and m2, with n the count including it.
void welford_add(const ColVec_t& x, std::uint64_t n, ColVec_t& mean, ColVec_t& m2);
void welford_add_dense(const ColVec_t& x, std::uint64_t n, ColVec_t& mean, Mat_t& m2);

// The regularised estimates from n >= 2 draws: (n / (n + 5)) * est +
// 1e-3 * (5 / (n + 5)), on the diagonal for the dense one, pulling a short
// window's estimate towards a small multiple of the identity.
ColVec_t regularised_variance(const ColVec_t& m2, std::uint64_t n);
Mat_t regularised_covariance(const Mat_t& m2, std::uint64_t n);
// sqrt(var(draws) / var(grads)) per coordinate, regularised as above; a
// coordinate whose gradient does not vary takes the variance of its draws.
ColVec_t regularised_grad_estimate(const ColVec_t& draw_m2, const ColVec_t& grad_m2, std::uint64_t n);

class warmup_t {
public:
    // Keeps a reference to the kernel, which must outlive the warmup.
    // std::invalid_argument for dual-averaging settings refused by
    // check_dual_averaging or a base_window of 0.
    warmup_t(const kernel_t& kernel, const warmup_settings_t& settings);

    const warmup_settings_t& settings() const { return settings_; }
    const kernel_t& kernel() const { return kernel_; }
    const window_schedule_t& schedule() const { return schedule_; }

    // Starts the warmup of a chain: searches its first step size (when
    // find_initial_step; this draws a momentum) and starts dual averaging
    // from the chain's step size. The chain keeps its metric until the
    // first slow window ends.
    warmup_state_t start(state_t& chain) const;

    bool done(const warmup_state_t& warmup) const { return warmup.n_done >= settings_.n_tune; }

    // One tuning iteration: a kernel step, then the adaptation. After the
    // last one the chain holds the averaged step size and the final metric.
    // std::logic_error once done. If the target throws, the exception
    // propagates and both records are as before the call.
    step_stats_t step(warmup_state_t& warmup, state_t& chain) const;
    step_stats_t step(warmup_state_t& warmup, state_t& chain, workspace_t& work) const;

    // The adaptation part of step(), after a kernel step of the chain whose
    // report is stats. std::logic_error once done. If the target throws (the
    // step-size search at a window's end), the exception propagates with the
    // warmup record as before the call; the chain may then be part-way, and
    // the caller goes back to its state before the kernel step.
    void after_step(warmup_state_t& warmup, state_t& chain, const step_stats_t& stats) const;
    // Whether after_step at this point may call the target.
    bool may_call_target(const warmup_state_t& warmup) const;

private:
    void reset_window(warmup_state_t& warmup, Eigen::Index n_vals) const;
    static void finish(warmup_state_t& warmup, state_t& chain);
    // The metric from the window's draws, or current when they give none;
    // records in warmup whether it fell back to the diagonal.
    metric_t estimate_metric(warmup_state_t& warmup, const metric_t& current) const;

    const kernel_t& kernel_;
    warmup_settings_t settings_;
    window_schedule_t schedule_;
};

// One chain from start to end: warmup of settings.n_tune iterations, then
// n_draws iterations whose positions go to the rows of draws_out (resized to
// n_draws x dimension). stats_out, when given, receives every iteration's
// statistics, tuning first. The chain is left after its last draw.
void run_chain(const kernel_t& kernel, const warmup_settings_t& settings, state_t& chain,
               std::uint64_t n_draws, Mat_t& draws_out, std::vector<step_stats_t>* stats_out);

}  // namespace nuts_multinomial
}  // namespace mcmc
