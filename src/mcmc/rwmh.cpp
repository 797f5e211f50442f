#include "mcmc/rwmh.hpp"

#include <cmath>

#include "mcmc/sampler_common.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {
namespace internal {

bool rwmh_impl(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp)
{
    const Eigen::Index n_vals = initial_vals.size();

    algo_settings_t settings = run_settings_copy(settings_inp);

    // working values

    const size_t n_keep_draws = settings.rwmh_settings.n_keep_draws;
    const size_t n_burnin_draws = settings.rwmh_settings.n_burnin_draws;
    const size_t n_total_draws = checked_total_draws(n_burnin_draws, n_keep_draws, n_vals);
    const fp_t par_scale = settings.rwmh_settings.par_scale;

    const Mat_t cov_mcmc = select_precond_matrix(settings.rwmh_settings.cov_mat, n_vals);

    const bounds_info_t bounds(settings, n_vals);
    rand_engine_t& rand_engine = settings.rand_engine;

    // per-run callables

    const box_log_kernel_fn box_log_kernel(
        [target_log_kernel](const ColVec_t& vals_inp, ColVec_t*, void* data) {
            return target_log_kernel(vals_inp, data);
        },
        bounds);

    // the loop

    ColVec_t rand_vec(n_vals);
    const ColVec_t first_draw = bounds.to_chain_space(initial_vals);

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n_vals);

    fp_t prev_LP = box_log_kernel(first_draw, nullptr, target_data);
    fp_t prop_LP = prev_LP;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;

    const Mat_t cov_mcmc_chol = par_scale * chol_lower(cov_mcmc);

    kept_draws_t kept(draws_out, n_burnin_draws);

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        poll_interrupt();
        bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals), rand_engine, rand_vec);

        new_draw = prev_draw + cov_mcmc_chol * rand_vec;

        prop_LP = box_log_kernel(new_draw, nullptr, target_data);
        if (!std::isfinite(prop_LP)) {
            prop_LP = neginf;
        }

        // A NaN difference leaves comp_val at 0: the proposal is accepted.
        const fp_t diff = prop_LP - prev_LP;
        const fp_t comp_val = diff < 0.0 ? diff : 0.0;

        const fp_t z = bmo::stats::runif(rand_engine);

        const bool accepted = std::exp(comp_val) > z;
        if (accepted) {
            prev_draw = new_draw;
            prev_LP = prop_LP;
        }
        kept.record(draw_ind, prev_draw, accepted);
    }

    // write-back

    bounds.rows_to_target_space(draws_out);

    if (settings_inp) {
        settings_inp->rwmh_settings.n_accept_draws = kept.n_accept();
    }

    return true;
}

}  // namespace internal

bool rwmh(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings)
{
    return internal::rwmh_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

}  // namespace mcmc
