#include "mcmc/hmc.hpp"

#include <cmath>
#include <stdexcept>

#include "mcmc/sampler_common.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {

// working values and per-run callables

hmc_kernel_t::hmc_kernel_t(grad_log_kernel_t target_log_kernel, void* target_data,
                           const settings_t& settings, const Eigen::Index n_vals)
    : kernel_base_t(target_log_kernel, target_data, settings, n_vals),
      n_leap_steps_(settings.n_leap_steps),
      metric_(metric_t::from_mass(internal::select_precond_matrix(settings.precond, n_vals))),
      leap_frog_(internal::mntm_update_fn(std::move(target_log_kernel), bounds_), metric_)
{
}

hmc_state_t hmc_kernel_t::init(const ColVec_t& initial_vals, rand_engine_t& rand_engine) const
{
    return init_point<state_t>(initial_vals, rand_engine, "hmc_kernel_t");
}

// one iteration

step_stats_t hmc_kernel_t::step(hmc_state_t& state) const
{
    poll_interrupt();

    // The state keeps the log density; its potential energy is the negation,
    // which is exact both ways.
    const fp_t prev_U = -state.log_density;

    ColVec_t& rand_vec = work_.rand_vec;
    rand_vec.resize(n_vals_);
    bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals_), state.rand_engine,
                                            rand_vec);

    ColVec_t& new_mntm = work_.mntm;
    metric_.momentum_from_normals(rand_vec, new_mntm);
    const fp_t prev_K = metric_.kinetic_energy(new_mntm, work_.scratch);

    ColVec_t& new_draw = work_.draw;
    new_draw = state.pos;
    leap_frog_(state.step_size, n_leap_steps_, new_draw, new_mntm, target_data_);

    fp_t prop_U = -box_log_kernel_(new_draw, nullptr, target_data_);
    if (!std::isfinite(prop_U)) {
        prop_U = posinf;
    }

    // The momentum is not negated: the kinetic energy is even in it.
    const fp_t prop_K = metric_.kinetic_energy(new_mntm, work_.scratch);

    const fp_t comp_val = (prev_U + prev_K) - (prop_U + prop_K);

    const fp_t z = bmo::stats::runif(state.rand_engine);

    step_stats_t stats;
    // Strict, so a NaN comp_val rejects.
    stats.accepted = std::log(z) < comp_val;
    if (stats.accepted) {
        // Swaps buffers: the old position becomes the next step's work vector.
        state.pos.swap(new_draw);
        state.log_density = -prop_U;
    }
    stats.accept_stat = internal::accept_prob(comp_val);
    stats.log_density = internal::caller_log_density(bounds_, state.pos, state.log_density);
    stats.step_size = state.step_size;
    stats.n_steps = n_leap_steps_;
    stats.n_grad_evals = 2 * static_cast<size_t>(n_leap_steps_);
    stats.energy = stats.accepted ? prop_U + prop_K : prev_U + prev_K;
    // The energy error is -comp_val; a NaN error counts as diverging.
    stats.diverging = !(-comp_val <= max_energy_error);
    return stats;
}

}  // namespace mcmc
