// No-U-Turn sampler with slice sampling of the trajectory's states (the
// multinomial variant lives in nuts_multinomial) and dual-averaging step-size
// adaptation.
#pragma once

#include <cstdint>
#include <vector>

#include "mcmc/adapt/dual_averaging.hpp"
#include "mcmc/kernel.hpp"
#include "mcmc/sampler_common.hpp"

namespace mcmc {

namespace internal {

// Largest energy error tolerated before a state counts as divergent.
constexpr fp_t nuts_max_tuning_par = max_energy_error;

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
// The kinetic energy is that of the metric, or of the plain matrix M^-1.
fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                                 const metric_t& metric,
                                 const box_log_kernel_fn& box_log_kernel,
                                 const leap_frog_fn& leap_frog, void* target_data,
                                 fp_t step_size);
fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                                 const Mat_t& inv_precond_matrix,
                                 const box_log_kernel_fn& box_log_kernel,
                                 const leap_frog_fn& leap_frog, void* target_data,
                                 fp_t step_size);

// What a tree can tell beyond what the sampler needs to run: the momentum
// that goes with its proposal (for the energy of the state a driver moves
// to) and whether any of its states diverged (stopped the tree by lying
// max_energy_error or more above the slice level, or at a NaN energy).
struct nuts_slice_tree_info_t {
    ColVec_t proposal_mntm;
    bool diverging = false;
};

// Work vectors of the trees, one set per depth, kept between iterations so
// that building a tree does not allocate once they have their size.
struct nuts_slice_workspace_t {
    struct level_t {
        ColVec_t draw_p;
        ColVec_t draw_pp;
        ColVec_t scratch_draw;
        ColVec_t scratch_mntm;
        ColVec_t start_draw;
        ColVec_t start_mntm;
        nuts_slice_tree_info_t info_pp;
    };
    std::vector<level_t> levels;
    ColVec_t leaf_draw;
    ColVec_t leaf_mntm;
    ColVec_t kinetic;
};

// Builds a balanced tree of 2^tree_depth leapfrog states (fewer when a first
// half stops) in one time direction from (draw_vec, mntm_vec). Outputs: the
// proposal, both edges, the count of states inside the slice (n_val), the
// continue flag (s_val: no U-turn, no divergence), and the summed acceptance
// statistic against the reference energy prev_U + prev_K, with its count (a
// state whose energy difference is NaN counts 0); with a non-null info, also
// nuts_slice_tree_info_t. Uniform draws go depth first: a node's first half, its
// second half, then the node's own choice of proposal. A null workspace
// builds with a fresh one; none of its vectors may be passed as an argument.
void nuts_build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U,
                     fp_t prev_K, const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                     const metric_t& metric, const box_log_kernel_fn& box_log_kernel,
                     const leap_frog_fn& leap_frog, size_t tree_depth, ColVec_t& new_draw,
                     ColVec_t& new_draw_pos, ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos,
                     ColVec_t& new_mntm_neg, size_t& n_val, size_t& s_val, fp_t& alpha_val,
                     size_t& n_alpha_val, rand_engine_t& rand_engine, void* target_data,
                     nuts_slice_tree_info_t* info = nullptr,
                     nuts_slice_workspace_t* workspace = nullptr);
// The same with the plain matrix M^-1.
void nuts_build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U,
                     fp_t prev_K, const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                     const Mat_t& inv_precond_matrix, const box_log_kernel_fn& box_log_kernel,
                     const leap_frog_fn& leap_frog, size_t tree_depth, ColVec_t& new_draw,
                     ColVec_t& new_draw_pos, ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos,
                     ColVec_t& new_mntm_neg, size_t& n_val, size_t& s_val, fp_t& alpha_val,
                     size_t& n_alpha_val, rand_engine_t& rand_engine, void* target_data,
                     nuts_slice_tree_info_t* info = nullptr,
                     nuts_slice_workspace_t* workspace = nullptr);

bool same_bits(const dual_averaging_t& a, const dual_averaging_t& b);

}  // namespace internal

struct nuts_slice_state_t : chain_point_t {
    std::uint64_t iteration = 0;  // iterations since init; those below n_adapt_draws adapt
    dual_averaging_t adapt;       // the step-size adaptation (its settings included)
};

inline bool operator==(const nuts_slice_state_t& a, const nuts_slice_state_t& b)
{
    return static_cast<const chain_point_t&>(a) == static_cast<const chain_point_t&>(b)
           && a.iteration == b.iteration && internal::same_bits(a.adapt, b.adapt);
}
inline bool operator!=(const nuts_slice_state_t& a, const nuts_slice_state_t& b)
{
    return !(a == b);
}

// One NUTS iteration at a time. Built from its settings (step_size: where
// init's search starts, and the adaptation's first iterate; the dual
// averaging's target, gamma, t0 and kappa; max_tree_depth; the
// preconditioner; n_adapt_draws; the bounds); throws std::invalid_argument,
// before any target call, for a matrix refused by select_precond_matrix or
// malformed bounds.
//
// init draws a momentum, searches for a first step size from it
// (nuts_find_initial_step_size), starts the dual averaging around that step
// (its iterate keeps the configured one) and evaluates the start: the state's
// step_size is the search's result.
//
// step: one iteration with the state's step size. While state.iteration <
// n_adapt_draws it then moves the adaptation with the iteration's mean
// acceptance statistic (the last such iteration takes the averaged iterate);
// in every iteration the state's step_size becomes the adaptation's current
// one (a step size above 1e10 resets it to 1 and the adaptation to its
// start). Its report: accepted when a tree's proposal was taken, accept_stat
// the mean acceptance statistic over every leapfrog state of the iteration
// (0 when no tree was built), log_density the target's value at the new
// state in the caller's space (the chain's value less the log-Jacobian when
// bounded, so up to rounding), step_size the one the iteration used,
// n_steps its leapfrog steps and n_grad_evals twice that, energy the total
// energy of the new state with its momentum (the start's fresh momentum when
// nothing was taken), diverging when a tree stopped at a divergent state,
// tree_depth the number of doublings.
class nuts_slice_kernel_t : public internal::kernel_base_t {
public:
    using state_t = nuts_slice_state_t;
    struct settings_t : kernel_settings_t {
        size_t n_adapt_draws = 0;   // iterations that adapt the step size
        size_t max_tree_depth = 10;
        dual_averaging_settings_t adapt;
    };

    nuts_slice_kernel_t(grad_log_kernel_t target_log_kernel, void* target_data,
                        const settings_t& settings, Eigen::Index n_vals);

    // initial_vals in the caller's space. Draws the search momentum from
    // rand_engine (which advances) and hands the state a copy of the result.
    state_t init(const ColVec_t& initial_vals, rand_engine_t& rand_engine) const;

    // The same, in place: draws from state.rand_engine, and sets
    // state.step_size as soon as the search ends, so that a caller keeping
    // both in a record sees them even when the start's evaluation throws.
    void init(state_t& state, const ColVec_t& initial_vals) const;

    step_stats_t step(state_t& state) const;

private:
    size_t n_adapt_draws_;
    size_t max_tree_depth_;
    dual_averaging_settings_t adapt_settings_;
    metric_t metric_;  // from the preconditioning matrix as the mass
    internal::leap_frog_fn leap_frog_;

    // Work vectors of a step, kept so that an iteration does not allocate;
    // they make step() one chain at a time per kernel.
    struct work_t {
        ColVec_t rand_vec;
        ColVec_t mntm_vec;
        ColVec_t prev_draw;
        ColVec_t new_draw;
        ColVec_t draw_pos;
        ColVec_t draw_neg;
        ColVec_t mntm_pos;
        ColVec_t mntm_neg;
        ColVec_t start_draw;
        ColVec_t start_mntm;
        ColVec_t scratch_draw;
        ColVec_t scratch_mntm;
        internal::nuts_slice_tree_info_t info;
        internal::nuts_slice_workspace_t trees;
    };
    mutable work_t work_;
};

namespace internal {

// Works on *settings_inp in place; a null pointer throws std::invalid_argument.
// With stats_out, it also receives one record per iteration, burn-in
// included: the report of nuts_slice_kernel_t::step (whether a tree's proposal was
// taken, the acceptance statistic the adaptation saw, the step size the
// iteration used, its leapfrog steps and gradient evaluations, the number of
// doublings, the new state's log density and energy, divergence).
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
