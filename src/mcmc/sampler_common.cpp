/*
 * Checks a run's inputs before sampling starts: the preconditioning matrix, the draw counts and
 * the box bounds. The functions keep no state and do not depend on each other. Unusable input ends
 * in std::invalid_argument with a message giving the offending sizes or values, while a matrix
 * with the wrong number of entries is quietly replaced by the identity.
 */
#include "mcmc/sampler_common.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace mcmc {
namespace internal {

namespace {

[[noreturn]] void refuse_matrix(const Eigen::Index n_vals, const std::string& why)
{
    std::ostringstream msg;
    msg << "The preconditioning matrix must be a symmetric positive definite " << n_vals << " x "
        << n_vals << " matrix; " << why << ".";
    throw std::invalid_argument(msg.str());
}

}  // namespace

Mat_t select_precond_matrix(const Mat_t& mat_inp, const Eigen::Index n_vals)
{
    // Only the entry count decides here. For n_vals = 2, an empty or 2 x 3 matrix gives the
    // identity, while a 1 x 4 one passes and is refused below for its shape. Zero parameters
    // return early, since maxCoeff needs at least one entry.
    if (mat_inp.size() != n_vals * n_vals || n_vals == 0) {
        return Mat_t::Identity(n_vals, n_vals);
    }

    if (mat_inp.rows() != n_vals || mat_inp.cols() != n_vals) {
        std::ostringstream why;
        why << "it has " << mat_inp.size() << " entries but shape " << mat_inp.rows() << " x "
            << mat_inp.cols();
        refuse_matrix(n_vals, why.str());
    }
    // Must precede the symmetry test: comparisons with NaN are false, so a NaN difference could
    // pass it.
    if (!mat_inp.allFinite()) {
        refuse_matrix(n_vals, "it has entries that are not finite");
    }
    // Tolerate the last-bit asymmetry that products like A A' can leave.
    const fp_t scale = mat_inp.cwiseAbs().maxCoeff();
    // The tolerance is relative to the largest entry: with a maximum of 100, mirrored entries may
    // differ by up to 1e-8. An all-zero matrix passes here and fails the factorisation.
    if ((mat_inp - mat_inp.transpose()).cwiseAbs().maxCoeff() > 1e-10 * scale) {
        refuse_matrix(n_vals, "it is not symmetric");
    }
    // The factorisation reads only the lower triangle, so it could not notice a differing upper
    // one; symmetry has to be settled first.
    if (mat_inp.llt().info() != Eigen::Success) {
        refuse_matrix(n_vals, "it is not positive definite");
    }

    return mat_inp;
}

size_t checked_total_draws(const size_t n_burnin_draws, const size_t n_keep_draws,
                           const Eigen::Index n_vals)
{
    // Compared by subtraction, because the unsigned sum itself would wrap and look small.
    if (n_burnin_draws > std::numeric_limits<size_t>::max() - n_keep_draws) {
        std::ostringstream msg;
        msg << "n_burnin_draws + n_keep_draws overflows: " << n_burnin_draws << " + "
            << n_keep_draws << ".";
        throw std::invalid_argument(msg.str());
    }
    const size_t max_index = static_cast<size_t>(std::numeric_limits<Eigen::Index>::max());
    // Without parameters a row counts as one entry, which avoids dividing by zero below.
    const size_t row_len = n_vals > 0 ? static_cast<size_t>(n_vals) : 1;
    // Division avoids overflowing the product. Were the limit 10 with rows of 3, 10 / 3 = 3 would
    // allow 3 draws and refuse 4.
    if (n_keep_draws > max_index / row_len) {
        std::ostringstream msg;
        msg << "n_keep_draws = " << n_keep_draws << " is too large: " << n_keep_draws << " x "
            << n_vals << " draws cannot be stored.";
        throw std::invalid_argument(msg.str());
    }
    return n_burnin_draws + n_keep_draws;
}

bool checked_vals_bound(const box_bounds_t& settings, const Eigen::Index n_vals)
{
    // With bounds switched off the vectors are ignored, whatever their length.
    if (!settings.vals_bound) {
        return false;
    }
    if (settings.lower_bounds.size() != n_vals || settings.upper_bounds.size() != n_vals) {
        std::ostringstream msg;
        msg << "Bounds need one lower and one upper bound per parameter: " << n_vals
            << " parameters, " << settings.lower_bounds.size() << " lower and "
            << settings.upper_bounds.size() << " upper bounds.";
        throw std::invalid_argument(msg.str());
    }
    // Stops at the first bad coordinate. Finite bounds 2 and 2 are refused, 2 and +inf pass.
    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const fp_t lower = settings.lower_bounds(i);
        const fp_t upper = settings.upper_bounds(i);
        // A bound that is not finite (NaN included) is no bound, so only a
        // pair of finite bounds can be out of order.
        if (std::isfinite(lower) && std::isfinite(upper) && !(lower < upper)) {
            std::ostringstream msg;
            msg << "Bounds of coordinate " << i << ": the lower bound (" << lower
                << ") must lie below the upper bound (" << upper << ").";
            throw std::invalid_argument(msg.str());
        }
    }
    return true;
}

}  // namespace internal
}  // namespace mcmc
