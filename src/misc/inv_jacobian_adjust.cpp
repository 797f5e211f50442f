/*
 * Computes the reciprocal slope dt/dx of the bounds map at a chain-space point, one coordinate at
 * a time. A single helper holds the formula for each bound code; the two public functions differ
 * only in whether its results go on a matrix diagonal or into a vector.
 */
#include "misc/inv_jacobian_adjust.hpp"

#include <cmath>

namespace mcmc {

namespace {

// dt/dx of coordinate i at chain-space value t; 1 when unbounded. The bound
// vectors are read only for an interval (an unbounded run may pass empty ones).
fp_t inv_jacobian_entry(const fp_t t, const Eigen::Index i, const ColVecInt_t& bounds_type,
                        const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    switch (bounds_type(i)) {
        case 2:
            // A lower bound a gives x = a + e^t, so dx/dt is e^t and this is its reciprocal.
            return std::exp(-t);
        case 3:
            return std::exp(t);
        case 4: {
            // Inverse of dx/dt = (b - a) e^t / (1 + e^t)^2: bounds 0 and 2 at t = 0 give 4 / 2 =
            // 2.
            const fp_t exp_inp = std::exp(t);
            return ((exp_inp + 1) * (exp_inp + 1))
                   / ((upper_bounds(i) - lower_bounds(i)) * exp_inp);
        }
        default:
            return 1.0;
    }
}

}  // namespace

Mat_t inv_jacobian_adjust(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                          const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    const Eigen::Index n_vals = bounds_type.size();
    // Off-diagonal entries stay zero because each coordinate is mapped independently of the
    // others.
    Mat_t ret_mat = Mat_t::Identity(n_vals, n_vals);

    for (Eigen::Index i = 0; i < n_vals; ++i) {
        ret_mat(i, i) = inv_jacobian_entry(vals_trans_inp(i), i, bounds_type, lower_bounds,
                                           upper_bounds);
    }

    return ret_mat;
}

void inv_jacobian_diag(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                       const ColVec_t& lower_bounds, const ColVec_t& upper_bounds,
                       ColVec_t& diag_out)
{
    const Eigen::Index n_vals = bounds_type.size();
    diag_out.resize(n_vals);
    for (Eigen::Index i = 0; i < n_vals; ++i) {
        diag_out(i) = inv_jacobian_entry(vals_trans_inp(i), i, bounds_type, lower_bounds,
                                         upper_bounds);
    }
}

}  // namespace mcmc
