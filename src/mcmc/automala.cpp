/*
 * Runs one autoMALA iteration: draw a momentum and two thresholds, try leapfrog steps from the
 * current point at doubled or halved sizes, then repeat the selection backwards from the proposal
 * and accept or reject. The leapfrog functor makes the gradient calls, the selector drives it in a
 * loop, and the kernel's step calls the selector once or twice with the same thresholds and base
 * step. Momentum lives only inside an iteration; position, log density, generator and iteration
 * count carry over in the state. The constructor checks the momentum factor before any of this can
 * run.
 */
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

fp_t automala_momentum_log_density(const metric_t& M, const ColVec_t& x)
{
    // chol_solve_diagonal both tests for the diagonal case and fills solved, so solved is read
    // only inside the branch. With M = diag(2, 4) and x = (2, 2) it holds (1, 0.5), whose squares
    // sum to 1.25.
    ColVec_t solved;
    if (M.chol_solve_diagonal(x, solved)) {
        // x_i / M_ii: its zeros' signs are lost in the squares.
        return gaussian_log_density_of_solved(solved, M.chol_products().matrix());
    }
    return gaussian_log_density(x, M.chol_products().matrix());
}

automala_leap_frog_fn::automala_leap_frog_fn(grad_log_kernel_t target_log_kernel,
                                             const bool vals_bound)
    : target_log_kernel_(std::move(target_log_kernel)), vals_bound_(vals_bound)
{
}

automala_step_t automala_leap_frog_fn::operator()(const ColVec_t& x, void* target_data,
                                                  const ColVec_t& p, const metric_t& M,
                                                  const fp_t eps) const
{
    ColVec_t x_prime(x.size());
    ColVec_t p_prime(x.size());
    ColVec_t grad(x.size());
    ColVec_t vel(x.size());

    if (vals_bound_) {
        throw std::runtime_error("Bounds not yet supported for autoMALA.");
    }

    // Only the gradient is wanted here: the caller already has the log density at x, so the return
    // value is dropped.
    target_log_kernel_(x, &grad, target_data);

    p_prime = p + (0.5 * eps) * grad;

    // Solves with the symmetric matrix built from M's lower triangle.
    M.drift(eps, x, p_prime, x_prime, vel);

    // Overwrites grad with the gradient at the new position, which the second half kick needs;
    // this is the second of the step's two target calls.
    const fp_t logp = target_log_kernel_(x_prime, &grad, target_data);

    p_prime = p_prime + (0.5 * eps) * grad;

    return automala_step_t(x_prime, -p_prime, logp);
}

automala_step_t automala_leap_frog_fn::operator()(const ColVec_t& x, void* target_data,
                                                  const ColVec_t& p, const Mat_t& M,
                                                  const fp_t eps) const
{
    return (*this)(x, target_data, p, metric_t::from_mass_factor(M), eps);
}

automala_select_step_size_fn::automala_select_step_size_fn(automala_leap_frog_fn leap_frog)
    : leap_frog_(std::move(leap_frog))
{
}

automala_selection_t automala_select_step_size_fn::operator()(const ColVec_t& x, const ColVec_t& p,
                                                              const fp_t a, const fp_t b,
                                                              const fp_t eps_init, const fp_t logp,
                                                              void* target_data,
                                                              const metric_t& M,
                                                              size_t* n_leap_calls) const
{
    // Counts every leapfrog step, including one that throws.
    size_t n_leap_local = 0;
    // Binding to the caller's counter lets forward and reverse selections add to one total.
    size_t& n_leap = n_leap_calls ? *n_leap_calls : n_leap_local;

    const fp_t log_a = std::log(a);
    const fp_t log_b = std::log(b);
    const fp_t p_log_density = automala_momentum_log_density(M, p);

    fp_t eps = eps_init;
    ++n_leap;
    auto [x_prime, p_prime, logp_prime] = leap_frog_(x, target_data, p, M, eps);

    // The log ratio of the joint density after and before the step. If logp goes from -3.0 to -3.2
    // and the momentum term from -1.0 to -1.1, ell is -0.3; with b = 0.7, ln b is about -0.357, so
    // the step counts as easy and is doubled.
    fp_t ell = (logp_prime - logp) + automala_momentum_log_density(M, p_prime) - p_log_density;

    // +1: the step is easy, grow it; -1: it is hard, shrink it. A NaN ratio
    // satisfies neither comparison.
    const int delta = (ell >= log_b ? 1 : 0) - (log_a >= ell ? 1 : 0);

    fp_t j = 0.0;
    // Zero means ell lies strictly between the two logs, is NaN, or meets both when a equals b;
    // the base step is then kept with exponent 0.
    if (delta == 0) {
        return automala_selection_t(eps_init, 0.0, x_prime, p_prime, logp_prime);
    }

    const fp_t step_factor = delta > 0 ? 2.0 : 0.5;

    for (size_t pass = 0; pass < automala_max_select_passes; ++pass) {
        // eps and j must change together to keep eps = eps_init * 2^j. Each trial restarts from
        // the original x and p, not from the previous trial's result.
        eps = eps * step_factor;
        j = j + delta;

        ++n_leap;
        std::tie(x_prime, p_prime, logp_prime) = leap_frog_(x, target_data, p, M, eps);

        ell = (logp_prime - logp) + automala_momentum_log_density(M, p_prime) - p_log_density;

        if (delta == 1 && ell < log_b) {
            // One doubling too far: back to the last step that reached ln b.
            eps = eps * 0.5;
            // The earlier result was overwritten by the failed trial, so it is computed again.
            // From 0.1, trials of 0.2, 0.4 and 0.8 with the last below ln b return 0.4 and j = 2;
            // failing at 0.2 returns 0.1 and j = 0.
            ++n_leap;
            std::tie(x_prime, p_prime, logp_prime) = leap_frog_(x, target_data, p, M, eps);
            return automala_selection_t(eps, j - 1, x_prime, p_prime, logp_prime);
        }
        // Shrinking needs no step back, since the trial that passes is the one to keep: 0.1, 0.05,
        // 0.025 gives j = -2.
        if (delta == -1 && ell > log_a) {
            return automala_selection_t(eps, j, x_prime, p_prime, logp_prime);
        }
    }

    // Pass limit reached (see automala_max_select_passes): the last step
    // tried, still eps_init * 2^j.
    return automala_selection_t(eps, j, x_prime, p_prime, logp_prime);
}

automala_selection_t automala_select_step_size_fn::operator()(const ColVec_t& x, const ColVec_t& p,
                                                              const fp_t a, const fp_t b,
                                                              const fp_t eps_init, const fp_t logp,
                                                              void* target_data, const Mat_t& M,
                                                              size_t* n_leap_calls) const
{
    return (*this)(x, p, a, b, eps_init, logp, target_data, metric_t::from_mass_factor(M),
                   n_leap_calls);
}

}  // namespace internal

// working values and per-run callables

namespace {

// The momentum factor. The position step solves with the symmetric matrix
// mirrored from its lower triangle. For a diagonal matrix that is the factor
// itself, but a dense factor can mirror into an indefinite matrix, whose solve
// would send the chain anywhere: refuse it up front, before any draw or
// target call.
Mat_t checked_rand_precond_matrix(const Mat_t& precond, const Eigen::Index n_vals)
{
    const Mat_t precond_matrix = internal::select_precond_matrix(precond, n_vals);
    const Mat_t sqrt_precond_matrix = internal::chol_lower(precond_matrix);

    // LLT reads only the lower triangle, so this factorises the mirrored matrix. A factor with
    // rows (1, 0) and (2, 1) mirrors to (1, 2) and (2, 1), determinant -3, and is refused although
    // the preconditioner itself is positive definite.
    if (Eigen::LLT<Mat_t>(sqrt_precond_matrix).info() != Eigen::Success) {
        throw std::invalid_argument(
            "autoMALA needs a preconditioning matrix whose Cholesky factor, mirrored from its "
            "lower triangle into a symmetric matrix, is positive definite; this one's is not.");
    }
    return sqrt_precond_matrix;
}

}  // namespace

// The base class takes a copy of the target because the last initialiser moves it. bounds_ belongs
// to the base, so it is ready by then.
automala_kernel_t::automala_kernel_t(grad_log_kernel_t target_log_kernel, void* target_data,
                                     const settings_t& settings, const Eigen::Index n_vals)
    : kernel_base_t(target_log_kernel, target_data, settings, n_vals),
      n_adapt_draws_(settings.n_adapt_draws),
      metric_(metric_t::from_mass_factor(checked_rand_precond_matrix(settings.precond, n_vals))),
      select_step_size_(
          internal::automala_leap_frog_fn(std::move(target_log_kernel), bounds_.vals_bound))
{
}

automala_state_t automala_kernel_t::init(const ColVec_t& initial_vals, rand_engine_t& rand_engine) const
{
    return init_point<state_t>(initial_vals, rand_engine, "automala_kernel_t");
}

// one iteration

step_stats_t automala_kernel_t::step(automala_state_t& state) const
{
    poll_interrupt();

    const fp_t eps_init = state.step_size;
    // Read before the increment: with n_adapt_draws of 3, iterations 0, 1 and 2 stay put. The
    // counter and generator advance before the target is called, so an exception from it leaves
    // them advanced but the position unchanged.
    const bool adapting = state.iteration < n_adapt_draws_;
    ++state.iteration;

    ColVec_t rand_vec(n_vals_);
    bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals_), state.rand_engine,
                                            rand_vec);
    ColVec_t prev_momentum;
    metric_.momentum_from_normals(rand_vec, prev_momentum);

    const fp_t u_1 = bmo::stats::runif(state.rand_engine);
    const fp_t u_2 = bmo::stats::runif(state.rand_engine);
    const fp_t a = std::min(u_1, u_2);
    const fp_t b = std::max(u_1, u_2);

    step_stats_t stats;
    size_t n_leap_calls = 0;

    fp_t eps = 0.0;
    fp_t j = 0.0;
    ColVec_t new_draw;
    ColVec_t new_momentum;
    fp_t prop_LP = 0.0;
    std::tie(eps, j, new_draw, new_momentum, prop_LP) =
        select_step_size_(state.pos, prev_momentum, a, b, eps_init, state.log_density,
                          target_data_, metric_, &n_leap_calls);

    stats.step_size = eps;

    if (!adapting) {
        // Starts from the proposal with its already negated momentum, so the trials retrace the
        // path. The thresholds and eps_init must be the forward ones, or comparing the exponents
        // would mean nothing.
        const auto selection_rev =
            select_step_size_(new_draw, new_momentum, a, b, eps_init, prop_LP, target_data_,
                              metric_, &n_leap_calls);
        const auto j_int = static_cast<std::int64_t>(j);
        const auto j_rev = static_cast<std::int64_t>(std::get<1>(selection_rev));

        const fp_t alpha = (prop_LP - state.log_density)
                           + internal::automala_momentum_log_density(metric_, new_momentum)
                           - internal::automala_momentum_log_density(metric_, prev_momentum);

        // Drawn on every such iteration, whatever the tests decide.
        const fp_t z = bmo::stats::runif(state.rand_engine);

        // A NaN alpha fails the comparison and rejects. With alpha = -0.2, z = 0.7 accepts (ln z
        // is about -0.357) and z = 0.9 rejects (about -0.105).
        stats.accepted = j_int == j_rev && alpha > std::log(z);
        if (stats.accepted) {
            state.pos = std::move(new_draw);
            // Must change together with the position, as the next iteration measures its ratios
            // against it.
            state.log_density = prop_LP;
        }
        stats.accept_stat = j_int == j_rev ? internal::accept_prob(alpha) : 0.0;
    }
    // While adapting the chain stays put.

    stats.log_density = internal::caller_log_density(bounds_, state.pos, state.log_density);
    stats.n_grad_evals = 2 * n_leap_calls;
    return stats;
}

}  // namespace mcmc
