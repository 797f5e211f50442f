/*
 * Classifies each parameter by which of its bounds are finite, giving the codes that the transform
 * and Jacobian functions switch on.
 */
#include "misc/determine_bounds_type.hpp"

#include <cmath>

namespace mcmc {

ColVecInt_t determine_bounds_type(const bool vals_bound, const size_t n_vals,
                                  const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    ColVecInt_t ret_vec = ColVecInt_t::Constant(static_cast<Eigen::Index>(n_vals), 1);

    // With vals_bound false the bound vectors are not read and may be empty; otherwise each needs
    // at least n_vals entries.
    if (vals_bound) {
        for (Eigen::Index i = 0; i < ret_vec.size(); ++i) {
            const bool lb_finite = std::isfinite(lower_bounds(i));
            const bool ub_finite = std::isfinite(upper_bounds(i));
            if (lb_finite && ub_finite) {
                ret_vec(i) = 4;
            } else if (lb_finite) {
                ret_vec(i) = 2;
            } else if (ub_finite) {
                ret_vec(i) = 3;
            }
        }
    }

    return ret_vec;
}

}  // namespace mcmc
