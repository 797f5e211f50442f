// Metropolis-adjusted Langevin algorithm.
#pragma once

#include "mcmc/kernel.hpp"
#include "mcmc/sampler_common.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {
namespace internal {

// Log density at x of the zero-mean normal whose covariance is L L', L the
// lower triangle of chol_cov (entries above the diagonal are never read).
fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov);

// The same density from Lz, the solution of L Lz = x.
fp_t gaussian_log_density_of_solved(const ColVec_t& Lz, const Mat_t& chol_cov);

// Mean of the Langevin proposal from vals_inp (chain space):
//   unbounded: x + ((h^2 P) g) / 2, g the target's gradient at x;
//   bounded:   t + ((h^2 J) P g) / 2, g the target's gradient at the
//              back-transformed point, J the diagonal dt/dx matrix at t,
//              copied to *jacob_matrix_out when that is non-null.
// The gradient vector is sized but not cleared: the target writes it all.
class mala_mean_fn {
public:
    mala_mean_fn(grad_log_kernel_t target_log_kernel, bounds_info_t bounds, Mat_t precond_matrix);

    ColVec_t operator()(const ColVec_t& vals_inp, void* target_data, fp_t step_size,
                        Mat_t* jacob_matrix_out) const;

    // The same mean, written into mean_out (which must not alias vals_inp):
    // unbounded, in O(d) for an identity or diagonal P and without
    // allocating once the work vectors have their size. Its buffers make a
    // call not reentrant: one chain at a time per object.
    void mean_into(const ColVec_t& vals_inp, void* target_data, fp_t step_size,
                   ColVec_t& mean_out) const;

private:
    grad_log_kernel_t target_log_kernel_;
    bounds_info_t bounds_;
    metric_t::product_t precond_;
    mutable ColVec_t grad_;
    mutable ColVec_t drift_;
};

// log q(prev_vals | prop_vals) - log q(prop_vals | prev_vals), q(y | x) the
// normal proposal density with mean mean_fn(x). Both means (two gradient
// calls, at prop_vals first) are computed afresh on every call.
fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size,
                          bool vals_bound, const Mat_t& precond_mat, const mala_mean_fn& mean_fn,
                          void* target_data);

// The unbounded proposal's normal density, covariance (h^2) P, for one step
// size h: factorised once, then evaluated with the same arithmetic as
// dmvnorm on that covariance (so with the same bits).
//
// When the factorisation turns out trivial (no column swaps, no
// reflections, full rank, R diagonal: h^2 P is a multiple of the identity,
// or diagonal with entries that do not grow down it), its solve is
// x_i / R_ii, which takes O(d). Zeros of x may then come out with another
// sign than the dense solve gives them, but only in terms x_i * (x_i / R_ii)
// of a sum of non-negative terms, where no sign of zero can show; inputs
// the shortcut cannot vouch for (non-finite ones) take the dense solve.
class mala_prop_density_t {
public:
    mala_prop_density_t() = default;
    mala_prop_density_t(fp_t step_size, const Mat_t& precond_mat);

    // log q(x) for the proposal with mean mu. Its work vectors make a call
    // not reentrant: one chain at a time per object.
    fp_t log_density(const ColVec_t& x, const ColVec_t& mu) const;

    // Whether log_density takes the O(d) solve.
    bool diagonal_solve() const { return r_diag_.size() > 0; }

    // mala_prop_adjustment below, on this object's work vectors.
    fp_t adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size,
                    const mala_mean_fn& mean_fn, void* target_data) const;

private:
    Eigen::ColPivHouseholderQR<Mat_t> qr_;
    fp_t log_det_ = 0.0;
    ColVec_t r_diag_;
    mutable ColVec_t x_cent_;
    mutable ColVec_t solved_;
    mutable ColVec_t prop_mean_;
    mutable ColVec_t prev_mean_;
};

// mala_prop_adjustment for an unbounded run whose step size is the one the
// density was made for.
fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size,
                          const mala_prop_density_t& prop_density, const mala_mean_fn& mean_fn,
                          void* target_data);

}  // namespace internal

using mala_state_t = chain_point_t;

// One MALA iteration at a time. Built from its settings: the starting step
// size, the preconditioner and the bounds; throws
// std::invalid_argument, before any target call, for a matrix refused by
// select_precond_matrix or for malformed bounds.
//
// step: n_vals normal draws, four target calls (with gradient at the current
// state, value only at the proposal, with gradient at the proposal and at the
// current state), one uniform draw. Its report: accept_stat is
// min(1, exp(comp_val)) (0 for a NaN comp_val, which rejects), log_density
// the target's value at the new state in the caller's space (the chain's
// value less the log-Jacobian when bounded, so up to rounding),
// n_grad_evals 3.
class mala_kernel_t : public internal::kernel_base_t {
public:
    using state_t = mala_state_t;
    using settings_t = kernel_settings_t;

    mala_kernel_t(grad_log_kernel_t target_log_kernel, void* target_data,
                  const settings_t& settings, Eigen::Index n_vals);

    // initial_vals in the caller's space; one value-only target call (the
    // start value, not tested for finiteness). The state takes a copy of
    // rand_engine, which draws nothing here.
    state_t init(const ColVec_t& initial_vals, rand_engine_t& rand_engine) const;

    step_stats_t step(state_t& state) const;

private:
    metric_t metric_;  // from the preconditioning matrix P as the inverse mass
    internal::mala_mean_fn mean_fn_;
    // Unbounded runs at the starting step size (the classic driver's only
    // one) reuse this factorisation; another step size gets its own, kept
    // until the step size changes again.
    internal::mala_prop_density_t prop_density_;
    mutable internal::mala_prop_density_t other_density_;
    mutable fp_t other_density_for_ = 0.0;
    mutable bool other_density_made_ = false;

    // Work vectors of a step, kept so that an iteration does not allocate;
    // they make step() one chain at a time per kernel.
    mutable ColVec_t rand_vec_;
    mutable ColVec_t new_draw_;
};

namespace internal {

// A null settings pointer runs with a default record and writes nothing back.
// Throws std::invalid_argument before any target call or draw for a
// preconditioner refused by select_precond_matrix, or for malformed bounds.
bool mala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// Works on a private copy of the settings: the caller's generator does not
// advance; only mala_settings.n_accept_draws is written back.
bool mala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings);

}  // namespace mcmc
