#include "mcmc/mala.hpp"

#include <cmath>
#include <stdexcept>

#include "stats/dmvnorm.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {
namespace internal {

fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov)
{
    const ColVec_t Lz = chol_cov.triangularView<Eigen::Lower>().solve(x);
    return gaussian_log_density_of_solved(Lz, chol_cov);
}

fp_t gaussian_log_density_of_solved(const ColVec_t& Lz, const Mat_t& chol_cov)
{
    const fp_t d = static_cast<fp_t>(Lz.size());
    const fp_t log_det = 2.0 * chol_cov.diagonal().array().log().sum();
    return -0.5 * (Lz.dot(Lz) + d * log_2pi + log_det);
}

namespace {

// Covariance of a bounded proposal drawn at a point whose dt/dx matrix is
// inv_jacob. The noise there is ((h C) L) xi, C = chol(inv_jacob) and
// L = chol(P), so its covariance is h^2 C P C. For a diagonal P this equals
// (h^2 J) P, and that product is kept in this order. For a dense P, (h^2 J) P
// is neither symmetric nor the proposal's covariance, and using it would
// leave the target no longer invariant.
Mat_t bounded_prop_cov(const fp_t step_size_sq, const Mat_t& inv_jacob, const Mat_t& precond_mat)
{
    // Precision 0: diagonal means every off-diagonal entry is exactly zero.
    if (precond_mat.isDiagonal(0.0)) {
        return (step_size_sq * inv_jacob) * precond_mat;
    }
    const Mat_t C = chol_lower(inv_jacob);
    return ((step_size_sq * C) * precond_mat) * C;
}

}  // namespace

mala_mean_fn::mala_mean_fn(grad_log_kernel_t target_log_kernel, bounds_info_t bounds,
                           Mat_t precond_matrix)
    : target_log_kernel_(std::move(target_log_kernel)),
      bounds_(std::move(bounds)),
      precond_(std::move(precond_matrix))
{
}

ColVec_t mala_mean_fn::operator()(const ColVec_t& vals_inp, void* target_data, const fp_t step_size,
                                  Mat_t* jacob_matrix_out) const
{
    ColVec_t grad_obj(vals_inp.size());

    if (!bounds_.vals_bound) {
        target_log_kernel_(vals_inp, &grad_obj, target_data);
        return vals_inp + ((step_size * step_size * precond_.matrix()) * grad_obj) / 2.0;
    }

    // The drift uses the target's gradient at the bounded point, mapped by
    // dt/dx; the log-Jacobian adds nothing to it (the accept test covers it).
    const ColVec_t vals_inv_trans = bounds_.to_target_space(vals_inp);
    target_log_kernel_(vals_inv_trans, &grad_obj, target_data);
    const Mat_t jacob_matrix = bounds_.inv_jacobian_at(vals_inp);
    if (jacob_matrix_out) {
        *jacob_matrix_out = jacob_matrix;
    }
    return vals_inp + ((step_size * step_size * jacob_matrix) * precond_.matrix() * grad_obj) / 2.0;
}

void mala_mean_fn::mean_into(const ColVec_t& vals_inp, void* target_data, const fp_t step_size,
                             ColVec_t& mean_out) const
{
    if (bounds_.vals_bound) {
        mean_out = (*this)(vals_inp, target_data, step_size, nullptr);
        return;
    }
    grad_.resize(vals_inp.size());
    target_log_kernel_(vals_inp, &grad_, target_data);
    // vals_inp + ((h^2 P) g) / 2
    precond_.scaled_mul(step_size * step_size, grad_, drift_);
    mean_out.resize(vals_inp.size());
    mean_out.array() = vals_inp.array() + drift_.array() / 2.0;
}

fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, const fp_t step_size,
                          const bool vals_bound, const Mat_t& precond_mat,
                          const mala_mean_fn& mean_fn, void* target_data)
{
    const fp_t step_size_sq = step_size * step_size;
    fp_t ret_val = 0.0;

    if (!vals_bound) {
        const ColVec_t prop_mean = mean_fn(prop_vals, target_data, step_size, nullptr);
        const ColVec_t prev_mean = mean_fn(prev_vals, target_data, step_size, nullptr);

        ret_val = stats_mcmc::dmvnorm(prev_vals, prop_mean, step_size_sq * precond_mat, true)
                  - stats_mcmc::dmvnorm(prop_vals, prev_mean, step_size_sq * precond_mat, true);
    } else {
        Mat_t prop_inv_jacob;
        Mat_t prev_inv_jacob;
        const ColVec_t prop_mean = mean_fn(prop_vals, target_data, step_size, &prop_inv_jacob);
        const ColVec_t prev_mean = mean_fn(prev_vals, target_data, step_size, &prev_inv_jacob);

        // Each density uses the covariance of the move it describes, with
        // dt/dx taken at that move's starting point.
        ret_val = stats_mcmc::dmvnorm(prev_vals, prop_mean,
                                      bounded_prop_cov(step_size_sq, prop_inv_jacob, precond_mat), true)
                  - stats_mcmc::dmvnorm(prop_vals, prev_mean,
                                        bounded_prop_cov(step_size_sq, prev_inv_jacob, precond_mat),
                                        true);
    }

    return ret_val;
}

mala_prop_density_t::mala_prop_density_t(const fp_t step_size, const Mat_t& precond_mat)
{
    const fp_t step_size_sq = step_size * step_size;
    const Mat_t prop_cov = step_size_sq * precond_mat;
    qr_.compute(prop_cov);
    const Mat_t chol_factor = prop_cov.llt().matrixL();
    log_det_ = (2.0 * chol_factor.diagonal().array().log()).sum();

    // The solve applies Q' (nothing, with every reflection's coefficient
    // zero), solves with R (a division, R being diagonal) and undoes the
    // column order (none here).
    const Eigen::Index n = prop_cov.rows();
    const Mat_t& qr = qr_.matrixQR();
    bool trivial = qr_.nonzeroPivots() == n && (qr_.hCoeffs().array() == 0.0).all()
                   && qr.diagonal().allFinite();
    for (Eigen::Index i = 0; trivial && i < n; ++i) {
        trivial = qr_.colsPermutation().indices()(i) == i && qr(i, i) != 0.0;
        for (Eigen::Index j = i + 1; trivial && j < n; ++j) {
            trivial = qr(i, j) == 0.0;
        }
    }
    if (trivial) {
        r_diag_ = qr.diagonal();
    }
}

fp_t mala_prop_density_t::log_density(const ColVec_t& x, const ColVec_t& mu) const
{
    const fp_t K = static_cast<fp_t>(x.size());
    const fp_t cons_term = -0.5 * K * log_2pi;

    x_cent_.resize(x.size());
    x_cent_ = x - mu;
    fp_t quad_term = 0.0;
    bool solved = false;
    if (diagonal_solve() && x_cent_.allFinite()) {
        solved_.resize(x.size());
        solved_.array() = x_cent_.array() / r_diag_.array();
        solved = solved_.allFinite();
    }
    if (solved) {
        quad_term = x_cent_.dot(solved_);
    } else {
        quad_term = x_cent_.dot(qr_.solve(x_cent_));
    }

    return cons_term - 0.5 * (log_det_ + quad_term);
}

fp_t mala_prop_density_t::adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals,
                                     const fp_t step_size, const mala_mean_fn& mean_fn,
                                     void* target_data) const
{
    mean_fn.mean_into(prop_vals, target_data, step_size, prop_mean_);
    mean_fn.mean_into(prev_vals, target_data, step_size, prev_mean_);
    return log_density(prev_vals, prop_mean_) - log_density(prop_vals, prev_mean_);
}

fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, const fp_t step_size,
                          const mala_prop_density_t& prop_density, const mala_mean_fn& mean_fn,
                          void* target_data)
{
    return prop_density.adjustment(prop_vals, prev_vals, step_size, mean_fn, target_data);
}

}  // namespace internal

// working values and per-run callables

mala_kernel_t::mala_kernel_t(grad_log_kernel_t target_log_kernel, void* target_data,
                             const settings_t& settings, const Eigen::Index n_vals)
    : kernel_base_t(target_log_kernel, target_data, settings, n_vals),
      metric_(metric_t::from_inv_mass(internal::select_precond_matrix(settings.precond, n_vals))),
      mean_fn_(std::move(target_log_kernel), bounds_, metric_.inv_mass())
{
    if (!bounds_.vals_bound) {
        prop_density_ = internal::mala_prop_density_t(initial_step_size_, metric_.inv_mass());
    }
}

mala_state_t mala_kernel_t::init(const ColVec_t& initial_vals, rand_engine_t& rand_engine) const
{
    return init_point<state_t>(initial_vals, rand_engine, "mala_kernel_t");
}

// one iteration

step_stats_t mala_kernel_t::step(mala_state_t& state) const
{
    poll_interrupt();

    const fp_t step_size = state.step_size;
    const bool vals_bound = bounds_.vals_bound;

    ColVec_t& rand_vec = rand_vec_;
    rand_vec.resize(n_vals_);
    bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(n_vals_), state.rand_engine,
                                            rand_vec);

    ColVec_t& new_draw = new_draw_;
    if (!vals_bound) {
        // mean + (h L) xi
        mean_fn_.mean_into(state.pos, target_data_, step_size, new_draw);
        metric_.chol_products().add_scaled_mul(step_size, rand_vec, new_draw);
    } else {
        Mat_t jacob_matrix;
        const ColVec_t mean_vec = mean_fn_(state.pos, target_data_, step_size, &jacob_matrix);
        const Mat_t C = internal::chol_lower(jacob_matrix);
        new_draw = mean_vec + ((step_size * C) * metric_.chol_products().matrix()) * rand_vec;
    }

    fp_t prop_LP = box_log_kernel_(new_draw, nullptr, target_data_);
    if (!std::isfinite(prop_LP)) {
        prop_LP = neginf;
    }

    fp_t prop_adjustment = 0.0;
    if (vals_bound) {
        prop_adjustment = internal::mala_prop_adjustment(new_draw, state.pos, step_size, vals_bound,
                                                         metric_.inv_mass(), mean_fn_,
                                                         target_data_);
    } else if (internal::same_bits(step_size, initial_step_size_)) {
        prop_adjustment = prop_density_.adjustment(new_draw, state.pos, step_size, mean_fn_,
                                                   target_data_);
    } else {
        // Same bits as factorising h^2 P afresh (dmvnorm's arithmetic).
        if (!other_density_made_ || !internal::same_bits(step_size, other_density_for_)) {
            other_density_ = internal::mala_prop_density_t(step_size, metric_.inv_mass());
            other_density_for_ = step_size;
            other_density_made_ = true;
        }
        prop_adjustment = other_density_.adjustment(new_draw, state.pos, step_size, mean_fn_,
                                                     target_data_);
    }
    const fp_t comp_val = (prop_LP - state.log_density) + prop_adjustment;

    const fp_t z = bmo::stats::runif(state.rand_engine);

    step_stats_t stats;
    // Strict, so a NaN comp_val rejects.
    stats.accepted = comp_val > std::log(z);
    if (stats.accepted) {
        // Swaps buffers: the old position becomes the next step's work vector.
        state.pos.swap(new_draw);
        state.log_density = prop_LP;
    }
    stats.accept_stat = internal::accept_prob(comp_val);
    stats.log_density = internal::caller_log_density(bounds_, state.pos, state.log_density);
    stats.step_size = step_size;
    stats.n_grad_evals = 3;
    return stats;
}

}  // namespace mcmc
