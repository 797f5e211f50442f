#include "mcmc/hmc.hpp"

#include <cmath>

#include "mcmc/sampler_common.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {
namespace internal {

bool hmc_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
              void* target_data, algo_settings_t* settings_inp)
{
    const Eigen::Index n_vals = initial_vals.size();

    algo_settings_t settings = run_settings_copy(settings_inp);

    // working values

    const size_t n_burnin_draws = settings.hmc_settings.n_burnin_draws;
    const size_t n_keep_draws = settings.hmc_settings.n_keep_draws;
    const size_t n_total_draws = checked_total_draws(n_burnin_draws, n_keep_draws, n_vals);
    // Only the low 32 bits of the stored count are used.
    const uint_t n_leap_steps = static_cast<uint_t>(settings.hmc_settings.n_leap_steps);
    const fp_t step_size = settings.hmc_settings.step_size;

    const Mat_t precond_matrix = select_precond_matrix(settings.hmc_settings.precond_mat, n_vals);
    const Mat_t inv_precond_matrix = precond_matrix.inverse();
    const Mat_t sqrt_precond_matrix = chol_lower(precond_matrix);

    const bounds_info_t bounds(settings, n_vals);
    rand_engine_t& rand_engine = settings.rand_engine;

    // per-run callables

    const box_log_kernel_fn box_log_kernel(target_log_kernel, bounds);
    const leap_frog_fn leap_frog(mntm_update_fn(target_log_kernel, bounds), inv_precond_matrix);

    // the loop

    const ColVec_t first_draw = bounds.to_chain_space(initial_vals);

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n_vals);

    fp_t prev_U = -box_log_kernel(first_draw, nullptr, target_data);

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    ColVec_t new_mntm(n_vals);
    ColVec_t rand_vec(n_vals);
    kept_draws_t kept(draws_out, n_burnin_draws);

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        poll_interrupt();
        bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals), rand_engine, rand_vec);

        new_mntm = sqrt_precond_matrix * rand_vec;
        const fp_t prev_K = kinetic_energy(new_mntm, inv_precond_matrix);

        new_draw = prev_draw;
        leap_frog(step_size, n_leap_steps, new_draw, new_mntm, target_data);

        fp_t prop_U = -box_log_kernel(new_draw, nullptr, target_data);
        if (!std::isfinite(prop_U)) {
            prop_U = posinf;
        }

        // The momentum is not negated: the kinetic energy is even in it.
        const fp_t prop_K = kinetic_energy(new_mntm, inv_precond_matrix);

        const fp_t comp_val = (prev_U + prev_K) - (prop_U + prop_K);

        const fp_t z = bmo::stats::runif(rand_engine);

        // Strict, so a NaN comp_val rejects.
        const bool accepted = std::log(z) < comp_val;
        if (accepted) {
            prev_draw = new_draw;
            prev_U = prop_U;
        }
        kept.record(draw_ind, prev_draw, accepted);
    }

    // write-back

    bounds.rows_to_target_space(draws_out);

    if (settings_inp) {
        settings_inp->hmc_settings.n_accept_draws = kept.n_accept();
    }

    return true;
}

}  // namespace internal

bool hmc(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
         void* target_data, algo_settings_t& settings)
{
    return internal::hmc_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

}  // namespace mcmc
