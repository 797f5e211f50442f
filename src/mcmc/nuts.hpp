// No-U-Turn sampler with dual-averaging step-size adaptation.
#pragma once

#include <vector>

#include "mcmc/kernel.hpp"
#include "mcmc/sampler_common.hpp"

namespace mcmc {

namespace internal {

// Largest energy error tolerated before a state counts as divergent.
constexpr fp_t nuts_max_tuning_par = 1000.0;

// The step-size search doubles while one leapfrog step keeps its acceptance
// ratio above 1/2. On a target whose energy never changes along the path (a
// constant log density with zero gradient) that never stops, so the search
// gives up after this many doublings and returns the step size reached
// (start * 2^100, about 1.3e30 times the start). The driver's guard against
// step sizes above 1e10 and the adaptation take it from there.
constexpr size_t nuts_max_step_size_doublings = 100;

// Heuristic first step size: doubles the step from step_size, continuing the
// leapfrog path from where the previous trial ended, until the acceptance
// ratio of a trial drops to 1/2 or below. Never returns less than step_size
// (up to the rounding of exp(log(step_size))). Draws no random numbers.
fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                                 const Mat_t& inv_precond_matrix,
                                 const box_log_kernel_fn& box_log_kernel,
                                 const leap_frog_fn& leap_frog, void* target_data,
                                 fp_t step_size);

// Builds a balanced tree of 2^tree_depth leapfrog states (fewer when a first
// half stops) in one time direction from (draw_vec, mntm_vec). Outputs: the
// proposal, both edges, the count of states inside the slice (n_val), the
// continue flag (s_val: no U-turn, no divergence), and the summed acceptance
// statistic against the reference energy prev_U + prev_K, with its count (a
// state whose energy difference is NaN counts 0). Uniform draws go depth
// first: a node's first half, its second half, then the node's own choice of
// proposal.
void nuts_build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U,
                     fp_t prev_K, const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                     const Mat_t& inv_precond_matrix, const box_log_kernel_fn& box_log_kernel,
                     const leap_frog_fn& leap_frog, size_t tree_depth, ColVec_t& new_draw,
                     ColVec_t& new_draw_pos, ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos,
                     ColVec_t& new_mntm_neg, size_t& n_val, size_t& s_val, fp_t& alpha_val,
                     size_t& n_alpha_val, rand_engine_t& rand_engine, void* target_data);

// Works on *settings_inp in place; a null pointer throws std::invalid_argument.
// With stats_out, it also receives one record per iteration, burn-in
// included: whether a tree's proposal was taken, the acceptance statistic
// the adaptation saw (mean over every leaf of the iteration's trees, 0 when
// no tree was built), the step size the iteration used, its leapfrog steps,
// their gradient evaluations and the number of doublings. Other fields keep
// their defaults.
bool nuts_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
               Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
               std::vector<step_stats_t>* stats_out = nullptr);

}  // namespace internal

// Draws from the caller's own generator (it advances), keeps the current step
// size in nuts_settings.step_size throughout the run (so the next run's search
// starts from the last one used) and writes nuts_settings.n_accept_draws.
// The first n_adapt_draws iterations tune the step size towards
// target_accept_rate; the run then keeps the kappa-weighted average of the
// tuned values.
bool nuts(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings);

}  // namespace mcmc
