#include "mcmc/nuts_slice.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {
namespace internal {

namespace {

// Minus the log density in the chain space; an impossible or undefined state
// gets infinite energy, so it is never in the slice and never accepted.
fp_t potential_energy(const box_log_kernel_fn& box_log_kernel, const ColVec_t& vals_inp,
                      void* target_data)
{
    const fp_t U = -box_log_kernel(vals_inp, nullptr, target_data);
    return std::isfinite(U) ? U : posinf;
}

// [x >= 0] with a NaN dot product failing the test.
size_t no_u_turn(const ColVec_t& draw_pos, const ColVec_t& draw_neg, const ColVec_t& mntm)
{
    return (draw_pos - draw_neg).dot(mntm) >= 0.0 ? 1 : 0;
}

}  // namespace

fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                                 const metric_t& metric,
                                 const box_log_kernel_fn& box_log_kernel,
                                 const leap_frog_fn& leap_frog, void* target_data,
                                 const fp_t step_size)
{
    fp_t log_step_size = std::log(step_size);
    ColVec_t work;

    const fp_t prev_U = potential_energy(box_log_kernel, draw_vec, target_data);
    const fp_t prev_K = metric.kinetic_energy(mntm_vec, work);

    ColVec_t new_draw = draw_vec;
    ColVec_t new_mntm = mntm_vec;

    leap_frog(std::exp(log_step_size), 1, new_draw, new_mntm, target_data);

    fp_t prop_U = potential_energy(box_log_kernel, new_draw, target_data);
    fp_t prop_K = metric.kinetic_energy(new_mntm, work);
    fp_t diff = (prev_U + prev_K) - (prop_U + prop_K);

    const fp_t log_half = std::log(0.5);
    const fp_t log_two = std::log(2.0);

    // Each trial continues from the state the previous one reached. The bound
    // on doublings only matters where the energy never changes (see header).
    for (size_t n_doublings = 0; diff > log_half && n_doublings < nuts_max_step_size_doublings;
         ++n_doublings) {
        log_step_size = log_step_size + log_two;

        leap_frog(std::exp(log_step_size), 1, new_draw, new_mntm, target_data);

        prop_U = potential_energy(box_log_kernel, new_draw, target_data);
        prop_K = metric.kinetic_energy(new_mntm, work);
        diff = (prev_U + prev_K) - (prop_U + prop_K);
    }

    return std::exp(log_step_size);
}

fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                                 const Mat_t& inv_precond_matrix,
                                 const box_log_kernel_fn& box_log_kernel,
                                 const leap_frog_fn& leap_frog, void* target_data,
                                 const fp_t step_size)
{
    return nuts_find_initial_step_size(draw_vec, mntm_vec,
                                       metric_t::from_inv_mass(inv_precond_matrix),
                                       box_log_kernel, leap_frog, target_data, step_size);
}

void nuts_build_tree(const int direction_val, const fp_t step_size, const fp_t log_rand_val,
                     const fp_t prev_U, const fp_t prev_K, const ColVec_t& draw_vec,
                     const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                     const box_log_kernel_fn& box_log_kernel, const leap_frog_fn& leap_frog,
                     const size_t tree_depth, ColVec_t& new_draw, ColVec_t& new_draw_pos,
                     ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg,
                     size_t& n_val, size_t& s_val, fp_t& alpha_val, size_t& n_alpha_val,
                     rand_engine_t& rand_engine, void* target_data, nuts_slice_tree_info_t* info,
                     nuts_slice_workspace_t* workspace)
{
    nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, draw_vec, mntm_vec,
                    metric_t::from_inv_mass(inv_precond_matrix), box_log_kernel, leap_frog,
                    tree_depth, new_draw, new_draw_pos, new_draw_neg, new_mntm_pos, new_mntm_neg,
                    n_val, s_val, alpha_val, n_alpha_val, rand_engine, target_data, info,
                    workspace);
}

void nuts_build_tree(const int direction_val, const fp_t step_size, const fp_t log_rand_val,
                     const fp_t prev_U, const fp_t prev_K, const ColVec_t& draw_vec,
                     const ColVec_t& mntm_vec, const metric_t& metric,
                     const box_log_kernel_fn& box_log_kernel, const leap_frog_fn& leap_frog,
                     const size_t tree_depth, ColVec_t& new_draw, ColVec_t& new_draw_pos,
                     ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg,
                     size_t& n_val, size_t& s_val, fp_t& alpha_val, size_t& n_alpha_val,
                     rand_engine_t& rand_engine, void* target_data, nuts_slice_tree_info_t* info,
                     nuts_slice_workspace_t* workspace)
{
    if (!workspace) {
        nuts_slice_workspace_t fresh;
        nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, draw_vec, mntm_vec,
                        metric, box_log_kernel, leap_frog, tree_depth, new_draw, new_draw_pos,
                        new_draw_neg, new_mntm_pos, new_mntm_neg, n_val, s_val, alpha_val,
                        n_alpha_val, rand_engine, target_data, info, &fresh);
        return;
    }
    // Only the outermost call can grow the levels: deeper calls ask for
    // fewer, so references into them stay valid.
    if (workspace->levels.size() <= tree_depth) {
        workspace->levels.resize(tree_depth + 1);
    }

    if (tree_depth == 0) {
        // Work on the workspace's vectors first: the caller may hand an
        // output that aliases the start state.
        ColVec_t& leaf_draw = workspace->leaf_draw;
        ColVec_t& leaf_mntm = workspace->leaf_mntm;
        leaf_draw = draw_vec;
        leaf_mntm = mntm_vec;

        leap_frog(direction_val * step_size, 1, leaf_draw, leaf_mntm, target_data);

        const fp_t prop_U = potential_energy(box_log_kernel, leaf_draw, target_data);
        const fp_t prop_K = metric.kinetic_energy(leaf_mntm, workspace->kinetic);

        n_val = ((-prop_U) - prop_K >= log_rand_val) ? 1 : 0;
        s_val = ((nuts_max_tuning_par - prop_U) - prop_K > log_rand_val) ? 1 : 0;

        // A NaN energy difference (an overflowed momentum, or infinite
        // energies on both sides) is a divergence, not a perfect step: it
        // counts 0, or it would push the adapted step size up.
        const fp_t diff = (prev_U + prev_K) - (prop_U + prop_K);
        alpha_val = std::isnan(diff) ? 0.0 : std::exp(diff < 0.0 ? diff : 0.0);
        n_alpha_val = 1;

        new_draw_pos = leaf_draw;
        new_draw_neg = leaf_draw;
        new_mntm_pos = leaf_mntm;
        new_mntm_neg = leaf_mntm;
        new_draw.swap(leaf_draw);
        if (info) {
            // Only divergence stops a single state.
            info->proposal_mntm.swap(leaf_mntm);
            info->diverging = s_val == 0;
        }
        return;
    }

    // first half: its edges are this tree's edges so far

    nuts_slice_workspace_t::level_t& level = workspace->levels[tree_depth];
    ColVec_t& new_draw_p = level.draw_p;
    size_t n_p_val = 0;
    size_t s_p_val = 0;
    fp_t alpha_p_val = 0.0;
    size_t n_alpha_p_val = 0;

    nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, draw_vec, mntm_vec,
                    metric, box_log_kernel, leap_frog, tree_depth - 1, new_draw_p,
                    new_draw_pos, new_draw_neg, new_mntm_pos, new_mntm_neg, n_p_val, s_p_val,
                    alpha_p_val, n_alpha_p_val, rand_engine, target_data, info, workspace);

    // second half, only when the first half is still going: it continues
    // from the edge on the side of travel and replaces that edge

    if (s_p_val == 1) {
        ColVec_t& new_draw_pp = level.draw_pp;
        ColVec_t& scratch_draw = level.scratch_draw;
        ColVec_t& scratch_mntm = level.scratch_mntm;
        ColVec_t& start_draw = level.start_draw;
        ColVec_t& start_mntm = level.start_mntm;
        size_t n_pp_val = 0;
        size_t s_pp_val = 0;
        fp_t alpha_pp_val = 0.0;
        size_t n_alpha_pp_val = 0;
        nuts_slice_tree_info_t& info_pp = level.info_pp;
        info_pp.diverging = false;
        nuts_slice_tree_info_t* const info_pp_ptr = info ? &info_pp : nullptr;

        if (direction_val == -1) {
            start_draw = new_draw_neg;
            start_mntm = new_mntm_neg;
            nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, start_draw,
                            start_mntm, metric, box_log_kernel, leap_frog, tree_depth - 1,
                            new_draw_pp, scratch_draw, new_draw_neg, scratch_mntm, new_mntm_neg,
                            n_pp_val, s_pp_val, alpha_pp_val, n_alpha_pp_val, rand_engine,
                            target_data, info_pp_ptr, workspace);
        } else {
            start_draw = new_draw_pos;
            start_mntm = new_mntm_pos;
            nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, start_draw,
                            start_mntm, metric, box_log_kernel, leap_frog, tree_depth - 1,
                            new_draw_pp, new_draw_pos, scratch_draw, new_mntm_pos, scratch_mntm,
                            n_pp_val, s_pp_val, alpha_pp_val, n_alpha_pp_val, rand_engine,
                            target_data, info_pp_ptr, workspace);
        }

        // Drawn whenever the second half exists; 0/0 gives NaN and keeps the
        // first half's proposal.
        const fp_t prob_val =
            static_cast<fp_t>(n_pp_val) / static_cast<fp_t>(n_p_val + n_pp_val);
        const fp_t z = bmo::stats::runif(rand_engine);
        if (z < prob_val) {
            new_draw_p.swap(new_draw_pp);
            if (info) {
                info->proposal_mntm.swap(info_pp.proposal_mntm);
            }
        }
        if (info) {
            info->diverging = info->diverging || info_pp.diverging;
        }

        n_p_val = n_p_val + n_pp_val;
        alpha_p_val = alpha_p_val + alpha_pp_val;
        n_alpha_p_val = n_alpha_p_val + n_alpha_pp_val;

        const size_t check_val_1 = no_u_turn(new_draw_pos, new_draw_neg, new_mntm_neg);
        const size_t check_val_2 = no_u_turn(new_draw_pos, new_draw_neg, new_mntm_pos);
        s_p_val = s_pp_val * check_val_1 * check_val_2;
    }

    n_val = n_p_val;
    s_val = s_p_val;
    alpha_val = alpha_p_val;
    n_alpha_val = n_alpha_p_val;
    new_draw.swap(new_draw_p);
}

bool same_bits(const dual_averaging_t& a, const dual_averaging_t& b)
{
    return same_bits(a.target_stat, b.target_stat) && same_bits(a.gamma, b.gamma)
           && same_bits(a.t0, b.t0) && same_bits(a.kappa, b.kappa) && same_bits(a.mu, b.mu)
           && same_bits(a.h, b.h) && same_bits(a.log_step, b.log_step)
           && same_bits(a.log_step_bar, b.log_step_bar) && a.n_iter == b.n_iter;
}

}  // namespace internal

// working values and per-run callables

nuts_slice_kernel_t::nuts_slice_kernel_t(grad_log_kernel_t target_log_kernel,
                                         void* target_data, const settings_t& settings,
                                         const Eigen::Index n_vals)
    : kernel_base_t(target_log_kernel, target_data, settings, n_vals),
      n_adapt_draws_(settings.n_adapt_draws),
      max_tree_depth_(settings.max_tree_depth),
      adapt_settings_(settings.adapt),
      metric_(metric_t::from_mass(internal::select_precond_matrix(settings.precond, n_vals))),
      leap_frog_(internal::mntm_update_fn(std::move(target_log_kernel), bounds_), metric_)
{
}

nuts_slice_state_t nuts_slice_kernel_t::init(const ColVec_t& initial_vals,
                                             rand_engine_t& rand_engine) const
{
    nuts_slice_state_t state;
    state.rand_engine = rand_engine;
    init(state, initial_vals);
    rand_engine = state.rand_engine;
    return state;
}

void nuts_slice_kernel_t::init(nuts_slice_state_t& state, const ColVec_t& initial_vals) const
{
    if (initial_vals.size() != n_vals_) {
        throw std::invalid_argument(
            "nuts_slice_kernel_t::init: the start point's length is not n_vals.");
    }

    state.pos = bounds_.to_chain_space(initial_vals);
    state.iteration = 0;

    ColVec_t rand_vec(n_vals_);
    bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals_), state.rand_engine,
                                            rand_vec);
    ColVec_t mntm_vec;
    metric_.momentum_from_normals(rand_vec, mntm_vec);

    state.step_size = internal::nuts_find_initial_step_size(
        state.pos, mntm_vec, metric_, box_log_kernel_, leap_frog_, target_data_,
        initial_step_size_);

    // The adaptation shrinks towards ten times the search's step, while its
    // iterate starts from the configured one.
    state.adapt = dual_averaging_t(adapt_settings_, state.step_size);
    state.adapt.log_step = std::log(initial_step_size_);

    state.log_density = box_log_kernel_(state.pos, nullptr, target_data_);
}

// one iteration

step_stats_t nuts_slice_kernel_t::step(nuts_slice_state_t& state) const
{
    poll_interrupt();

    rand_engine_t& rand_engine = state.rand_engine;
    const fp_t step_size = state.step_size;
    fp_t prev_U = -state.log_density;
    work_t& w = work_;
    ColVec_t& prev_draw = w.prev_draw;
    prev_draw = state.pos;

    ColVec_t& rand_vec = w.rand_vec;
    rand_vec.resize(n_vals_);
    bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals_), rand_engine, rand_vec);
    ColVec_t& mntm_vec = w.mntm_vec;
    metric_.momentum_from_normals(rand_vec, mntm_vec);
    const fp_t prev_K = metric_.kinetic_energy(mntm_vec, w.trees.kinetic);

    const fp_t log_rand_val = (std::log(bmo::stats::runif(rand_engine)) - prev_U) - prev_K;

    // Every tree of this iteration is judged against the energy the
    // iteration started from. prev_U moves on when a tree's proposal is
    // accepted (the next iteration's slice needs it), but judging later
    // trees against that point would bias the statistic low and drive the
    // step size down.
    const fp_t start_U = prev_U;

    ColVec_t& new_draw = w.new_draw;
    ColVec_t& draw_pos = w.draw_pos;
    ColVec_t& draw_neg = w.draw_neg;
    ColVec_t& mntm_pos = w.mntm_pos;
    ColVec_t& mntm_neg = w.mntm_neg;
    new_draw = prev_draw;
    draw_pos = prev_draw;
    draw_neg = prev_draw;
    mntm_pos = mntm_vec;
    mntm_neg = mntm_vec;

    ColVec_t& start_draw = w.start_draw;
    ColVec_t& start_mntm = w.start_mntm;
    ColVec_t& scratch_draw = w.scratch_draw;
    ColVec_t& scratch_mntm = w.scratch_mntm;

    size_t tree_depth = 0;
    size_t n_val = 1;
    size_t s_val = 1;
    fp_t sum_alpha = 0.0;
    size_t sum_n_alpha = 0;
    int good_round = 0;

    // For the report: the kinetic energy that goes with the current state,
    // and whether any tree diverged.
    fp_t state_K = prev_K;
    bool diverging = false;
    internal::nuts_slice_tree_info_t& info = w.info;
    info.diverging = false;

    while (s_val == 1 && tree_depth < max_tree_depth_) {
        const fp_t z_dir = bmo::stats::runif(rand_engine);
        const int direction_val = z_dir <= 0.5 ? -1 : 1;

        size_t n_p_val = 0;
        size_t s_p_val = 0;
        fp_t alpha_val = 0.0;
        size_t n_alpha_val = 0;

        // The tree grows from the trajectory's edge on the chosen side and
        // replaces that edge; its other edge is discarded.
        if (direction_val == -1) {
            start_draw = draw_neg;
            start_mntm = mntm_neg;
            internal::nuts_build_tree(direction_val, step_size, log_rand_val, start_U, prev_K,
                                      start_draw, start_mntm, metric_, box_log_kernel_,
                                      leap_frog_, tree_depth, new_draw, scratch_draw, draw_neg,
                                      scratch_mntm, mntm_neg, n_p_val, s_p_val, alpha_val,
                                      n_alpha_val, rand_engine, target_data_, &info, &w.trees);
        } else {
            start_draw = draw_pos;
            start_mntm = mntm_pos;
            internal::nuts_build_tree(direction_val, step_size, log_rand_val, start_U, prev_K,
                                      start_draw, start_mntm, metric_, box_log_kernel_,
                                      leap_frog_, tree_depth, new_draw, draw_pos, scratch_draw,
                                      mntm_pos, scratch_mntm, n_p_val, s_p_val, alpha_val,
                                      n_alpha_val, rand_engine, target_data_, &info, &w.trees);
        }
        diverging = diverging || info.diverging;

        if (s_p_val == 1) {
            const fp_t z_acc = bmo::stats::runif(rand_engine);
            if (z_acc < static_cast<fp_t>(n_p_val) / static_cast<fp_t>(n_val)) {
                prev_U = internal::potential_energy(box_log_kernel_, new_draw, target_data_);
                prev_draw = new_draw;
                good_round = 1;
                state_K = metric_.kinetic_energy(info.proposal_mntm, w.trees.kinetic);
            }
        }

        sum_alpha = sum_alpha + alpha_val;
        sum_n_alpha = sum_n_alpha + n_alpha_val;

        n_val = n_val + n_p_val;
        tree_depth = tree_depth + 1;

        const size_t check_val_1 = internal::no_u_turn(draw_pos, draw_neg, mntm_neg);
        const size_t check_val_2 = internal::no_u_turn(draw_pos, draw_neg, mntm_pos);
        s_val = check_val_1 * s_p_val * check_val_2;
    }

    // the new state

    state.pos.swap(prev_draw);
    state.log_density = -prev_U;

    // dual averaging

    dual_averaging_t& adapt = state.adapt;
    if (state.iteration < n_adapt_draws_) {
        // sum_n_alpha is 0 only when no tree was built (max_tree_depth 0):
        // such an iteration says nothing about the step size, so the
        // adaptation state stays as it is instead of turning NaN via 0/0.
        if (sum_n_alpha > 0) {
            // The weights count iterations, those without a tree included.
            adapt.n_iter = state.iteration;
            adapt.update(sum_alpha / static_cast<fp_t>(sum_n_alpha));
            if (state.iteration + 1 == n_adapt_draws_) {
                adapt.finish();
            }
        }
    }
    state.step_size = adapt.current_step_size();

    if (state.step_size > 1e10) {
        state.step_size = 1.0;
        adapt.log_step = 0.0;
        adapt.h = 0.0;
        adapt.log_step_bar = 0.0;
    }

    ++state.iteration;

    step_stats_t stats;
    stats.accepted = good_round == 1;
    if (sum_n_alpha > 0) {
        stats.accept_stat = sum_alpha / static_cast<fp_t>(sum_n_alpha);
    }
    stats.log_density = internal::caller_log_density(bounds_, state.pos, state.log_density);
    stats.step_size = step_size;
    stats.n_steps = sum_n_alpha;
    stats.n_grad_evals = 2 * sum_n_alpha;
    stats.energy = prev_U + state_K;
    stats.diverging = diverging;
    stats.tree_depth = tree_depth;
    return stats;
}

}  // namespace mcmc
