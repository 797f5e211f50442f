#include "mcmc/nuts.hpp"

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
                                 const Mat_t& inv_precond_matrix,
                                 const box_log_kernel_fn& box_log_kernel,
                                 const leap_frog_fn& leap_frog, void* target_data,
                                 const fp_t step_size)
{
    fp_t log_step_size = std::log(step_size);

    const fp_t prev_U = potential_energy(box_log_kernel, draw_vec, target_data);
    const fp_t prev_K = kinetic_energy(mntm_vec, inv_precond_matrix);

    ColVec_t new_draw = draw_vec;
    ColVec_t new_mntm = mntm_vec;

    leap_frog(std::exp(log_step_size), 1, new_draw, new_mntm, target_data);

    fp_t prop_U = potential_energy(box_log_kernel, new_draw, target_data);
    fp_t prop_K = kinetic_energy(new_mntm, inv_precond_matrix);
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
        prop_K = kinetic_energy(new_mntm, inv_precond_matrix);
        diff = (prev_U + prev_K) - (prop_U + prop_K);
    }

    return std::exp(log_step_size);
}

void nuts_build_tree(const int direction_val, const fp_t step_size, const fp_t log_rand_val,
                     const fp_t prev_U, const fp_t prev_K, const ColVec_t& draw_vec,
                     const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                     const box_log_kernel_fn& box_log_kernel, const leap_frog_fn& leap_frog,
                     const size_t tree_depth, ColVec_t& new_draw, ColVec_t& new_draw_pos,
                     ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg,
                     size_t& n_val, size_t& s_val, fp_t& alpha_val, size_t& n_alpha_val,
                     rand_engine_t& rand_engine, void* target_data)
{
    if (tree_depth == 0) {
        // Work on locals first: the caller may hand an output that aliases
        // the start state.
        ColVec_t leaf_draw = draw_vec;
        ColVec_t leaf_mntm = mntm_vec;

        leap_frog(direction_val * step_size, 1, leaf_draw, leaf_mntm, target_data);

        const fp_t prop_U = potential_energy(box_log_kernel, leaf_draw, target_data);
        const fp_t prop_K = kinetic_energy(leaf_mntm, inv_precond_matrix);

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
        new_draw = std::move(leaf_draw);
        return;
    }

    // first half: its edges are this tree's edges so far

    ColVec_t new_draw_p;
    size_t n_p_val = 0;
    size_t s_p_val = 0;
    fp_t alpha_p_val = 0.0;
    size_t n_alpha_p_val = 0;

    nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, draw_vec, mntm_vec,
                    inv_precond_matrix, box_log_kernel, leap_frog, tree_depth - 1, new_draw_p,
                    new_draw_pos, new_draw_neg, new_mntm_pos, new_mntm_neg, n_p_val, s_p_val,
                    alpha_p_val, n_alpha_p_val, rand_engine, target_data);

    // second half, only when the first half is still going: it continues
    // from the edge on the side of travel and replaces that edge

    if (s_p_val == 1) {
        ColVec_t new_draw_pp;
        ColVec_t scratch_draw;
        ColVec_t scratch_mntm;
        size_t n_pp_val = 0;
        size_t s_pp_val = 0;
        fp_t alpha_pp_val = 0.0;
        size_t n_alpha_pp_val = 0;

        if (direction_val == -1) {
            const ColVec_t start_draw = new_draw_neg;
            const ColVec_t start_mntm = new_mntm_neg;
            nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, start_draw,
                            start_mntm, inv_precond_matrix, box_log_kernel, leap_frog,
                            tree_depth - 1, new_draw_pp, scratch_draw, new_draw_neg,
                            scratch_mntm, new_mntm_neg, n_pp_val, s_pp_val, alpha_pp_val,
                            n_alpha_pp_val, rand_engine, target_data);
        } else {
            const ColVec_t start_draw = new_draw_pos;
            const ColVec_t start_mntm = new_mntm_pos;
            nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, start_draw,
                            start_mntm, inv_precond_matrix, box_log_kernel, leap_frog,
                            tree_depth - 1, new_draw_pp, new_draw_pos, scratch_draw,
                            new_mntm_pos, scratch_mntm, n_pp_val, s_pp_val, alpha_pp_val,
                            n_alpha_pp_val, rand_engine, target_data);
        }

        // Drawn whenever the second half exists; 0/0 gives NaN and keeps the
        // first half's proposal.
        const fp_t prob_val =
            static_cast<fp_t>(n_pp_val) / static_cast<fp_t>(n_p_val + n_pp_val);
        const fp_t z = bmo::stats::runif(rand_engine);
        if (z < prob_val) {
            new_draw_p = new_draw_pp;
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
    new_draw = std::move(new_draw_p);
}

bool nuts_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
               Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
               std::vector<step_stats_t>* stats_out)
{
    // The run lives in the caller's record (generator, step size), so there
    // is no default record to fall back on.
    if (!settings_inp) {
        throw std::invalid_argument("nuts_impl needs a settings record; got a null pointer.");
    }

    const Eigen::Index n_vals = initial_vals.size();
    algo_settings_t& settings = *settings_inp;

    // working values

    const size_t n_keep_draws = settings.nuts_settings.n_keep_draws;
    const size_t n_burnin_draws = settings.nuts_settings.n_burnin_draws;
    const size_t n_total_draws = checked_total_draws(n_burnin_draws, n_keep_draws, n_vals);
    const size_t n_adapt_draws = std::min(n_total_draws, settings.nuts_settings.n_adapt_draws);

    const fp_t target_accept_rate = settings.nuts_settings.target_accept_rate;
    const size_t max_tree_depth = settings.nuts_settings.max_tree_depth;
    const fp_t gamma_val = settings.nuts_settings.gamma_val;
    const fp_t t0_val = settings.nuts_settings.t0_val;
    const fp_t kappa_val = settings.nuts_settings.kappa_val;

    // The current step size lives in the caller's record throughout the run.
    fp_t& step_size = settings.nuts_settings.step_size;
    fp_t log_step_size = std::log(step_size);

    const Mat_t precond_matrix = select_precond_matrix(settings.nuts_settings.precond_mat, n_vals);
    const Mat_t inv_precond_matrix = precond_matrix.inverse();
    const Mat_t sqrt_precond_matrix = chol_lower(precond_matrix);

    const bounds_info_t bounds(settings, n_vals);
    rand_engine_t& rand_engine = settings.rand_engine;

    // per-run callables

    const box_log_kernel_fn box_log_kernel(target_log_kernel, bounds);
    const mntm_update_fn mntm_update(target_log_kernel, bounds);
    const leap_frog_fn leap_frog(mntm_update, inv_precond_matrix);

    // step-size search and adaptation start

    const ColVec_t first_draw = bounds.to_chain_space(initial_vals);

    ColVec_t rand_vec(n_vals);
    bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals), rand_engine, rand_vec);
    ColVec_t mntm_vec = sqrt_precond_matrix * rand_vec;

    step_size = nuts_find_initial_step_size(first_draw, mntm_vec, inv_precond_matrix,
                                            box_log_kernel, leap_frog, target_data, step_size);

    // log_step_size keeps the configured value; only mu_val sees the search.
    const fp_t mu_val = std::log(10 * step_size);
    fp_t h_val = 0.0;
    // Weighted average of the iterates; the run keeps it once adaptation ends.
    fp_t log_step_bar = 0.0;

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n_vals);

    // the loop

    fp_t prev_U = -box_log_kernel(first_draw, nullptr, target_data);

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    ColVec_t draw_pos = first_draw;
    ColVec_t draw_neg = first_draw;
    ColVec_t mntm_pos = mntm_vec;
    ColVec_t mntm_neg = mntm_vec;

    ColVec_t start_draw;
    ColVec_t start_mntm;
    ColVec_t scratch_draw;
    ColVec_t scratch_mntm;

    kept_draws_t kept(draws_out, n_burnin_draws);

    if (stats_out) {
        stats_out->clear();
        stats_out->reserve(n_total_draws);
    }

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        poll_interrupt();
        bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals), rand_engine, rand_vec);
        mntm_vec = sqrt_precond_matrix * rand_vec;
        const fp_t prev_K = kinetic_energy(mntm_vec, inv_precond_matrix);

        const fp_t log_rand_val = (std::log(bmo::stats::runif(rand_engine)) - prev_U) - prev_K;

        // Every tree of this iteration is judged against the energy the
        // iteration started from. prev_U moves on when a tree's proposal is
        // accepted (the next iteration's slice needs it), but judging later
        // trees against that point would bias the statistic low and drive the
        // step size down.
        const fp_t start_U = prev_U;
        const fp_t iter_step_size = step_size;

        new_draw = prev_draw;
        draw_pos = prev_draw;
        draw_neg = prev_draw;
        mntm_pos = mntm_vec;
        mntm_neg = mntm_vec;

        size_t tree_depth = 0;
        size_t n_val = 1;
        size_t s_val = 1;
        fp_t sum_alpha = 0.0;
        size_t sum_n_alpha = 0;
        int good_round = 0;

        while (s_val == 1 && tree_depth < max_tree_depth) {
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
                nuts_build_tree(direction_val, step_size, log_rand_val, start_U, prev_K, start_draw,
                                start_mntm, inv_precond_matrix, box_log_kernel, leap_frog,
                                tree_depth, new_draw, scratch_draw, draw_neg, scratch_mntm,
                                mntm_neg, n_p_val, s_p_val, alpha_val, n_alpha_val, rand_engine,
                                target_data);
            } else {
                start_draw = draw_pos;
                start_mntm = mntm_pos;
                nuts_build_tree(direction_val, step_size, log_rand_val, start_U, prev_K, start_draw,
                                start_mntm, inv_precond_matrix, box_log_kernel, leap_frog,
                                tree_depth, new_draw, draw_pos, scratch_draw, mntm_pos,
                                scratch_mntm, n_p_val, s_p_val, alpha_val, n_alpha_val,
                                rand_engine, target_data);
            }

            if (s_p_val == 1) {
                const fp_t z_acc = bmo::stats::runif(rand_engine);
                if (z_acc < static_cast<fp_t>(n_p_val) / static_cast<fp_t>(n_val)) {
                    prev_U = potential_energy(box_log_kernel, new_draw, target_data);
                    prev_draw = new_draw;
                    good_round = 1;
                }
            }

            sum_alpha = sum_alpha + alpha_val;
            sum_n_alpha = sum_n_alpha + n_alpha_val;

            n_val = n_val + n_p_val;
            tree_depth = tree_depth + 1;

            const size_t check_val_1 = no_u_turn(draw_pos, draw_neg, mntm_neg);
            const size_t check_val_2 = no_u_turn(draw_pos, draw_neg, mntm_pos);
            s_val = check_val_1 * s_p_val * check_val_2;
        }

        // dual averaging

        const fp_t m = static_cast<fp_t>(draw_ind + 1);

        if (draw_ind < n_adapt_draws) {
            // sum_n_alpha is 0 only when no tree was built (max_tree_depth 0):
            // such an iteration says nothing about the step size, so the
            // adaptation state stays as it is instead of turning NaN via 0/0.
            if (sum_n_alpha > 0) {
                h_val = h_val
                        + ((target_accept_rate - sum_alpha / static_cast<fp_t>(sum_n_alpha)) - h_val)
                              * 1.0 / (m + t0_val);
                log_step_size = mu_val - (std::sqrt(m) * h_val) / gamma_val;

                // The last iterate jitters around the target; the average,
                // weighted towards later iterates as kappa sets, does not.
                const fp_t w = std::pow(m, -kappa_val);
                log_step_bar = w * log_step_size + (1.0 - w) * log_step_bar;

                if (draw_ind + 1 == n_adapt_draws) {
                    log_step_size = log_step_bar;
                }
            }
            step_size = std::exp(log_step_size);
        } else {
            step_size = std::exp(log_step_size);
        }

        if (step_size > 1e10) {
            step_size = 1.0;
            log_step_size = 0.0;
            h_val = 0.0;
            log_step_bar = 0.0;
        }

        if (stats_out) {
            step_stats_t stats;
            stats.accepted = good_round == 1;
            if (sum_n_alpha > 0) {
                stats.accept_stat = sum_alpha / static_cast<fp_t>(sum_n_alpha);
            }
            stats.step_size = iter_step_size;
            stats.n_steps = sum_n_alpha;
            stats.n_grad_evals = 2 * sum_n_alpha;
            stats.tree_depth = tree_depth;
            stats_out->push_back(stats);
        }

        kept.record(draw_ind, prev_draw, good_round == 1);
    }

    // write-back

    bounds.rows_to_target_space(draws_out);

    settings.nuts_settings.n_accept_draws = kept.n_accept();

    return true;
}

}  // namespace internal

bool nuts(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings)
{
    return internal::nuts_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings,
                               nullptr);
}

}  // namespace mcmc
