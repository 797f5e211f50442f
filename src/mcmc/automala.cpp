#include "mcmc/automala.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "mcmc/mala.hpp"
#include "mcmc/sampler_common.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {
namespace internal {

automala_leap_frog_fn::automala_leap_frog_fn(grad_log_kernel_t target_log_kernel,
                                             const bool vals_bound)
    : target_log_kernel_(std::move(target_log_kernel)), vals_bound_(vals_bound)
{
}

automala_step_t automala_leap_frog_fn::operator()(const ColVec_t& x, void* target_data,
                                                  const ColVec_t& p, const Mat_t& M,
                                                  const fp_t eps) const
{
    ColVec_t x_prime(x.size());
    ColVec_t p_prime(x.size());
    ColVec_t grad(x.size());

    if (vals_bound_) {
        throw std::runtime_error("Bounds not yet supported for autoMALA.");
    }

    target_log_kernel_(x, &grad, target_data);

    p_prime = p + (0.5 * eps) * grad;

    // Eigen's LLT reads only the lower triangle: this solves with the
    // symmetric matrix built from M's lower triangle.
    const Eigen::LLT<Mat_t> M_llt(M);
    x_prime = x + eps * M_llt.solve(p_prime);

    const fp_t logp = target_log_kernel_(x_prime, &grad, target_data);

    p_prime = p_prime + (0.5 * eps) * grad;

    return automala_step_t(x_prime, -p_prime, logp);
}

automala_select_step_size_fn::automala_select_step_size_fn(automala_leap_frog_fn leap_frog)
    : leap_frog_(std::move(leap_frog))
{
}

automala_selection_t automala_select_step_size_fn::operator()(const ColVec_t& x, const ColVec_t& p,
                                                              const fp_t a, const fp_t b,
                                                              const fp_t eps_init, const fp_t logp,
                                                              void* target_data,
                                                              const Mat_t& M,
                                                              size_t* n_leap_calls) const
{
    // Counts every leapfrog step, including one that throws.
    size_t n_leap_local = 0;
    size_t& n_leap = n_leap_calls ? *n_leap_calls : n_leap_local;

    const fp_t log_a = std::log(a);
    const fp_t log_b = std::log(b);
    const fp_t p_log_density = gaussian_log_density(p, M);

    fp_t eps = eps_init;
    ++n_leap;
    auto [x_prime, p_prime, logp_prime] = leap_frog_(x, target_data, p, M, eps);

    fp_t ell = (logp_prime - logp) + gaussian_log_density(p_prime, M) - p_log_density;

    // +1: the step is easy, grow it; -1: it is hard, shrink it. A NaN ratio
    // satisfies neither comparison.
    const int delta = (ell >= log_b ? 1 : 0) - (log_a >= ell ? 1 : 0);

    fp_t j = 0.0;
    if (delta == 0) {
        return automala_selection_t(eps_init, 0.0, x_prime, p_prime, logp_prime);
    }

    const fp_t step_factor = delta > 0 ? 2.0 : 0.5;

    for (size_t pass = 0; pass < automala_max_select_passes; ++pass) {
        eps = eps * step_factor;
        j = j + delta;

        ++n_leap;
        std::tie(x_prime, p_prime, logp_prime) = leap_frog_(x, target_data, p, M, eps);

        ell = (logp_prime - logp) + gaussian_log_density(p_prime, M) - p_log_density;

        if (delta == 1 && ell < log_b) {
            // One doubling too far: back to the last step that reached ln b.
            eps = eps * 0.5;
            ++n_leap;
            std::tie(x_prime, p_prime, logp_prime) = leap_frog_(x, target_data, p, M, eps);
            return automala_selection_t(eps, j - 1, x_prime, p_prime, logp_prime);
        }
        if (delta == -1 && ell > log_a) {
            return automala_selection_t(eps, j, x_prime, p_prime, logp_prime);
        }
    }

    // Pass limit reached (see automala_max_select_passes): the last step
    // tried, still eps_init * 2^j.
    return automala_selection_t(eps, j, x_prime, p_prime, logp_prime);
}

bool automala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                   Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp)
{
    const Eigen::Index n_vals = initial_vals.size();

    algo_settings_t settings = run_settings_copy(settings_inp);

    // working values

    const size_t n_burnin_draws = settings.automala_settings.n_burnin_draws;
    const size_t n_keep_draws = settings.automala_settings.n_keep_draws;
    const size_t n_adapt_draws = settings.automala_settings.n_adapt_draws;
    const size_t n_total_draws = checked_total_draws(n_burnin_draws, n_keep_draws, n_vals);

    const fp_t eps_init = settings.automala_settings.step_size;

    const Mat_t precond_matrix =
        select_precond_matrix(settings.automala_settings.precond_mat, n_vals);
    const Mat_t sqrt_precond_matrix = chol_lower(precond_matrix);
    const Mat_t rand_precond_matrix = sqrt_precond_matrix;

    // The position step solves with the symmetric matrix mirrored from the
    // momentum factor's lower triangle. For a diagonal matrix that is the
    // factor itself, but a dense factor can mirror into an indefinite matrix,
    // whose solve would send the chain anywhere: refuse it up front, before
    // any draw or target call.
    if (Eigen::LLT<Mat_t>(rand_precond_matrix).info() != Eigen::Success) {
        throw std::invalid_argument(
            "autoMALA needs a preconditioning matrix whose Cholesky factor, mirrored from its "
            "lower triangle into a symmetric matrix, is positive definite; this one's is not.");
    }

    const bounds_info_t bounds(settings, n_vals);
    rand_engine_t& rand_engine = settings.rand_engine;

    // per-run callables

    const box_log_kernel_fn box_log_kernel(target_log_kernel, bounds);
    const automala_leap_frog_fn leap_frog(target_log_kernel, bounds.vals_bound);
    const automala_select_step_size_fn select_step_size(leap_frog);

    // the loop

    const ColVec_t first_draw = bounds.to_chain_space(initial_vals);

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n_vals);

    fp_t prev_LP = box_log_kernel(first_draw, nullptr, target_data);
    fp_t prop_LP = prev_LP;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;

    kept_draws_t kept(draws_out, n_burnin_draws);

    ColVec_t rand_vec(n_vals);
    ColVec_t prev_momentum(n_vals);
    ColVec_t new_momentum(n_vals);

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        poll_interrupt();
        bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals), rand_engine, rand_vec);
        prev_momentum = rand_precond_matrix * rand_vec;

        const fp_t u_1 = bmo::stats::runif(rand_engine);
        const fp_t u_2 = bmo::stats::runif(rand_engine);
        const fp_t a = std::min(u_1, u_2);
        const fp_t b = std::max(u_1, u_2);

        fp_t eps = 0.0;
        fp_t j = 0.0;
        std::tie(eps, j, new_draw, new_momentum, prop_LP) = select_step_size(
            prev_draw, prev_momentum, a, b, eps_init, prev_LP, target_data, rand_precond_matrix);

        if (draw_ind < n_adapt_draws) {
            // The chain stays put during adaptation. A kept row falling here
            // (n_adapt_draws > n_burnin_draws) gets that unchanged state
            // rather than being left unset.
            kept.record(draw_ind, prev_draw, false);
            continue;
        }

        const auto selection_rev = select_step_size(new_draw, new_momentum, a, b, eps_init,
                                                    prop_LP, target_data, rand_precond_matrix);
        const auto j_int = static_cast<std::int64_t>(j);
        const auto j_rev = static_cast<std::int64_t>(std::get<1>(selection_rev));

        const fp_t alpha = (prop_LP - prev_LP)
                           + gaussian_log_density(new_momentum, rand_precond_matrix)
                           - gaussian_log_density(prev_momentum, rand_precond_matrix);

        // Drawn on every such iteration, whatever the tests decide.
        const fp_t z = bmo::stats::runif(rand_engine);

        const bool accepted = j_int == j_rev && alpha > std::log(z);
        if (accepted) {
            prev_draw = new_draw;
            prev_LP = prop_LP;
        }
        kept.record(draw_ind, prev_draw, accepted);
    }

    // write-back

    if (settings_inp) {
        settings_inp->automala_settings.n_accept_draws = kept.n_accept();
    }

    return true;
}

}  // namespace internal

bool automala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
              Mat_t& draws_out, void* target_data, algo_settings_t& settings)
{
    return internal::automala_impl(initial_vals, target_log_kernel, draws_out, target_data,
                                   &settings);
}

}  // namespace mcmc
