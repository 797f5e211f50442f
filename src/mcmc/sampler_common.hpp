// Pieces shared by the samplers: matrix selection, the log kernel in the
// chain's own space, the momentum half-step and the leapfrog step.
#pragma once

#include "mcmc/metric.hpp"
#include "misc/determine_bounds_type.hpp"
#include "misc/interrupt.hpp"
#include "misc/inv_jacobian_adjust.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/mcmc_structs.hpp"
#include "misc/transform_vals.hpp"

namespace mcmc {
namespace internal {

// The matrix from a settings block when it has n_vals^2 entries, otherwise
// the identity. A matrix that passes the entry count but is not a finite,
// symmetric positive definite n_vals x n_vals matrix would give garbage draws
// (its factorisation fails silently), so it is refused here, before any draw:
// std::invalid_argument.
Mat_t select_precond_matrix(const Mat_t& mat_inp, Eigen::Index n_vals);

// n_burnin_draws + n_keep_draws, refusing counts whose total wraps around
// or whose draw matrix (n_keep_draws x n_vals) has more entries than an
// Eigen index can hold: std::invalid_argument naming the count. A matrix that
// is merely too large for memory still fails with std::bad_alloc.
size_t checked_total_draws(size_t n_burnin_draws, size_t n_keep_draws, Eigen::Index n_vals);

// Box constraints as a caller gives them: with vals_bound on, coordinate i
// lies between lower_bounds(i) and upper_bounds(i), and a bound that is not
// finite (NaN included) is no bound on its side.
struct box_bounds_t {
    bool vals_bound = false;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;
};

// bounds.vals_bound, once the bounds are known to be usable: with bounds on,
// bound vectors whose length is not n_vals and any coordinate whose two
// finite bounds are out of order (lower >= upper) are refused with
// std::invalid_argument, before any draw.
bool checked_vals_bound(const box_bounds_t& bounds, Eigen::Index n_vals);

// The record a copying sampler runs on: a copy of the caller's, or a default
// one when there is none. Copy-constructed, so a run does not read the
// system's entropy source only to overwrite what it gave.
inline algo_settings_t run_settings_copy(const algo_settings_t* settings_inp)
{
    return settings_inp ? algo_settings_t(*settings_inp) : algo_settings_t();
}

// 1/2 p' M^{-1} p.
inline fp_t kinetic_energy(const ColVec_t& mntm, const Mat_t& inv_precond_matrix)
{
    return 0.5 * mntm.dot(inv_precond_matrix * mntm);
}

// The kept iterations' bookkeeping: row draw_ind - n_burnin_draws of
// draws_out holds the state after iteration draw_ind (a rejection repeats the
// previous state), and only acceptances in kept iterations are counted.
class kept_draws_t {
public:
    kept_draws_t(Mat_t& draws_out, const size_t n_burnin_draws)
        : draws_out_(draws_out), n_burnin_draws_(n_burnin_draws)
    {
    }

    void record(const size_t draw_ind, const ColVec_t& state, const bool accepted)
    {
        if (draw_ind < n_burnin_draws_) {
            return;
        }
        draws_out_.row(static_cast<Eigen::Index>(draw_ind - n_burnin_draws_)) = state.transpose();
        n_accept_ += accepted ? 1 : 0;
    }

    size_t n_accept() const { return n_accept_; }

private:
    Mat_t& draws_out_;
    size_t n_burnin_draws_;
    size_t n_accept_ = 0;
};

// Everything a run needs to move between the bounded and the chain space.
struct bounds_info_t {
    bool vals_bound = false;
    ColVecInt_t bounds_type;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;

    bounds_info_t() = default;
    bounds_info_t(const box_bounds_t& box, Eigen::Index n_vals)
        : vals_bound(checked_vals_bound(box, n_vals)),
          bounds_type(determine_bounds_type(box.vals_bound, static_cast<size_t>(n_vals),
                                            box.lower_bounds, box.upper_bounds)),
          lower_bounds(box.lower_bounds),
          upper_bounds(box.upper_bounds)
    {
    }

    ColVec_t to_chain_space(const ColVec_t& vals_inp) const
    {
        return vals_bound ? transform(vals_inp, bounds_type, lower_bounds, upper_bounds) : vals_inp;
    }

    template <typename VecT>
    VecT to_target_space(const VecT& vals_inp) const
    {
        return inv_transform(vals_inp, bounds_type, lower_bounds, upper_bounds);
    }

    void to_target_space_into(const ColVec_t& vals_inp, ColVec_t& vals_out) const
    {
        inv_transform_into(vals_inp, bounds_type, lower_bounds, upper_bounds, vals_out);
    }

    fp_t log_jacobian_at(const ColVec_t& vals_inp) const
    {
        return log_jacobian(vals_inp, bounds_type, lower_bounds, upper_bounds);
    }

    Mat_t inv_jacobian_at(const ColVec_t& vals_inp) const
    {
        return inv_jacobian_adjust(vals_inp, bounds_type, lower_bounds, upper_bounds);
    }

    // The diagonal of inv_jacobian_at, into diag_out.
    void inv_jacobian_diag_at(const ColVec_t& vals_inp, ColVec_t& diag_out) const
    {
        inv_jacobian_diag(vals_inp, bounds_type, lower_bounds, upper_bounds, diag_out);
    }

    // Maps every kept row back to the caller's space at the end of a run.
    void rows_to_target_space(Mat_t& draws_out) const
    {
        if (!vals_bound) {
            return;
        }
        for (Eigen::Index i = 0; i < draws_out.rows(); ++i) {
            RowVec_t row = draws_out.row(i);
            draws_out.row(i) = to_target_space(row);
        }
    }
};

// Log density in the chain's own space: the target at the back-transformed
// point plus the log-Jacobian; the target itself when unbounded.
class box_log_kernel_fn {
public:
    box_log_kernel_fn(grad_log_kernel_t target_log_kernel, bounds_info_t bounds)
        : target_log_kernel_(std::move(target_log_kernel)), bounds_(std::move(bounds))
    {
    }

    // The gradient argument exists for the kernel's shape; the target is
    // always asked for its value only.
    fp_t operator()(const ColVec_t& vals_inp, ColVec_t* /*grad_out*/, void* target_data) const
    {
        if (!bounds_.vals_bound) {
            return target_log_kernel_(vals_inp, nullptr, target_data);
        }
        bounds_.to_target_space_into(vals_inp, target_pos_);
        const fp_t target_val = target_log_kernel_(target_pos_, nullptr, target_data);
        return target_val + bounds_.log_jacobian_at(vals_inp);
    }

private:
    grad_log_kernel_t target_log_kernel_;
    bounds_info_t bounds_;
    // Kept between calls so that a bounded evaluation does not allocate: one
    // chain at a time per object.
    mutable ColVec_t target_pos_;
};

// Work vectors of a momentum step, kept between steps so that a trajectory
// does not allocate.
struct step_buffers_t {
    ColVec_t grad;
    ColVec_t target_pos;
    ColVec_t jacob_diag;
    ColVec_t force;
};

// One momentum half-step. When bounded, the force is the target's gradient
// mapped by the diagonal dt/dx matrix; the log-Jacobian's own gradient is
// not part of it (the energy, through box_log_kernel_fn, does include it).
class mntm_update_fn {
public:
    mntm_update_fn(grad_log_kernel_t target_log_kernel, bounds_info_t bounds)
        : target_log_kernel_(std::move(target_log_kernel)), bounds_(std::move(bounds))
    {
    }

    ColVec_t operator()(const ColVec_t& pos_inp, const ColVec_t& mntm_inp, void* target_data,
                        const fp_t step_size, Mat_t* jacob_matrix_out) const
    {
        ColVec_t grad_obj(pos_inp.size());

        if (!bounds_.vals_bound) {
            target_log_kernel_(pos_inp, &grad_obj, target_data);
            return mntm_inp + (step_size * grad_obj) / 2.0;
        }

        const ColVec_t pos_inv_trans = bounds_.to_target_space(pos_inp);
        target_log_kernel_(pos_inv_trans, &grad_obj, target_data);
        const Mat_t jacob_matrix = bounds_.inv_jacobian_at(pos_inp);
        if (jacob_matrix_out) {
            *jacob_matrix_out = jacob_matrix;
        }
        return mntm_inp + ((step_size * jacob_matrix) * grad_obj) / 2.0;
    }

    // The same step in place, with the same bits, in O(d) and without
    // allocating once the buffers have their size.
    void update(const ColVec_t& pos_inp, ColVec_t& mntm, void* target_data, const fp_t step_size,
                step_buffers_t& buf) const
    {
        buf.grad.resize(pos_inp.size());

        if (!bounds_.vals_bound) {
            target_log_kernel_(pos_inp, &buf.grad, target_data);
            mntm.array() += (step_size * buf.grad.array()) / 2.0;
            return;
        }

        bounds_.to_target_space_into(pos_inp, buf.target_pos);
        target_log_kernel_(buf.target_pos, &buf.grad, target_data);
        bounds_.inv_jacobian_diag_at(pos_inp, buf.jacob_diag);
        if (!diag_scaled_mul(buf.jacob_diag, step_size, buf.grad, buf.force)) {
            buf.force = (step_size * Mat_t(buf.jacob_diag.asDiagonal())) * buf.grad;
        }
        mntm.array() += buf.force.array() / 2.0;
    }

private:
    grad_log_kernel_t target_log_kernel_;
    bounds_info_t bounds_;
};

// n_leap_steps full leapfrog steps in place: half momentum step, full
// position step, half momentum step. Adjacent half-steps are not merged.
//
// Its work buffers make a call not reentrant: one trajectory at a time per
// object (a kernel, and so a chain, has its own).
class leap_frog_fn {
public:
    leap_frog_fn(mntm_update_fn mntm_update, metric_t metric)
        : mntm_update_(std::move(mntm_update)), metric_(std::move(metric))
    {
    }
    // With the plain matrix M^-1.
    leap_frog_fn(mntm_update_fn mntm_update, const Mat_t& inv_precond_matrix)
        : leap_frog_fn(std::move(mntm_update), metric_t::from_inv_mass(inv_precond_matrix))
    {
    }

    void operator()(const fp_t step_size, const size_t n_leap_steps, ColVec_t& new_draw,
                    ColVec_t& new_mntm, void* target_data) const
    {
        for (size_t k = 0; k < n_leap_steps; ++k) {
            poll_interrupt();
            mntm_update_.update(new_draw, new_mntm, target_data, step_size, buf_);
            // new_draw + (step_size * M^{-1}) * new_mntm
            metric_.inv_mass_products().add_scaled_mul(step_size, new_mntm, new_draw);
            mntm_update_.update(new_draw, new_mntm, target_data, step_size, buf_);
        }
    }

private:
    mntm_update_fn mntm_update_;
    metric_t metric_;
    mutable step_buffers_t buf_;
};

}  // namespace internal
}  // namespace mcmc
