/*
 * Advances a chain by random-walk Metropolis-Hastings. The constructor validates the matrix and
 * scales its factor by the starting step size, and init builds the state that step then updates in
 * place. Each step adds correlated normal noise to the position, evaluates the target there and
 * keeps or drops the proposal. The scaled factor and work vectors live in the kernel, so chains
 * stepped concurrently must not share one.
 */
#include "mcmc/rwmh.hpp"

#include <cmath>
#include <stdexcept>

#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {

// working values and per-run callables

rwmh_kernel_t::rwmh_kernel_t(grad_log_kernel_t target_log_kernel, void* target_data,
                             const settings_t& settings, const Eigen::Index n_vals)
    : kernel_base_t(target_log_kernel, target_data, settings, n_vals),
      metric_(metric_t::from_inv_mass(internal::select_precond_matrix(settings.precond, n_vals))),
      scaled_for_(initial_step_size_)
{
    rescale(initial_step_size_);
}

void rwmh_kernel_t::rescale(const fp_t step_size)
{
    scaled_for_ = step_size;
    // Cleared first because a diagonal factor leaves scaled_chol_ untouched, possibly still
    // holding the matrix for an earlier step size; step rebuilds it on demand.
    scaled_chol_built_ = false;
    const metric_t::product_t& chol = metric_.chol_products();
    if (chol.shape() == metric_kind_t::dense) {
        scaled_chol_ = step_size * chol.matrix();
        scaled_chol_built_ = true;
    } else {
        scaled_diag_ = step_size * chol.diag().array();
    }
}

rwmh_state_t rwmh_kernel_t::init(const ColVec_t& initial_vals, rand_engine_t& rand_engine) const
{
    return init_point<state_t>(initial_vals, rand_engine, "rwmh_kernel_t");
}

// one iteration

step_stats_t rwmh_kernel_t::step(rwmh_state_t& state)
{
    poll_interrupt();

    if (!internal::same_bits(state.step_size, scaled_for_)) {
        rescale(state.step_size);
    }

    ColVec_t& rand_vec = rand_vec_;
    rand_vec.resize(n_vals_);
    bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals_), state.rand_engine,
                                            rand_vec);

    // state.pos + (step_size * L) * rand_vec
    ColVec_t& new_draw = new_draw_;
    new_draw = state.pos;
    // A refused diagonal product has written nothing, so new_draw still equals state.pos and the
    // dense product can start from it.
    if (metric_.chol_products().shape() == metric_kind_t::dense
        || !internal::diag_add_scaled_mul(scaled_diag_, 1.0, rand_vec, new_draw)) {
        if (!scaled_chol_built_) {
            scaled_chol_ = scaled_for_ * metric_.chol_products().matrix();
            scaled_chol_built_ = true;
        }
        new_draw.noalias() += scaled_chol_ * rand_vec;
    }

    fp_t prop_LP = box_log_kernel_(new_draw, nullptr, target_data_);
    // Even +inf becomes neginf, so from a finite log density the proposal gets exp(-inf) = 0 and
    // is rejected.
    if (!std::isfinite(prop_LP)) {
        prop_LP = neginf;
    }

    // A NaN difference leaves comp_val at 0: the proposal is accepted.
    const fp_t diff = prop_LP - state.log_density;
    const fp_t comp_val = diff < 0.0 ? diff : 0.0;

    // Drawn even when acceptance is certain, so the generator's sequence does not depend on the
    // outcome.
    const fp_t z = bmo::stats::runif(state.rand_engine);

    step_stats_t stats;
    stats.accept_stat = std::exp(comp_val);
    // With diff = -0.5 accept_stat is about 0.607: z = 0.4 accepts, z = 0.7 rejects.
    stats.accepted = stats.accept_stat > z;
    if (stats.accepted) {
        // Swaps buffers: the old position becomes the next step's work vector.
        state.pos.swap(new_draw);
        state.log_density = prop_LP;
    }
    stats.log_density = internal::caller_log_density(bounds_, state.pos, state.log_density);
    stats.step_size = state.step_size;
    return stats;
}

}  // namespace mcmc
