/*
 * Maps bounded values into the unbounded chain space, the opposite direction to the header's
 * inv_transform.
 */
#include "misc/transform_vals.hpp"

namespace mcmc {

ColVec_t transform(const ColVec_t& vals_inp, const ColVecInt_t& bounds_type,
                   const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    const Eigen::Index n_vals = bounds_type.size();
    ColVec_t vals_trans_out(n_vals);

    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const fp_t x = vals_inp(i);
        switch (bounds_type(i)) {
            case 2:
                // eps_dbl keeps the log finite on the bound itself: x equal to a lower bound of 0
                // gives about -36.04, not minus infinity.
                vals_trans_out(i) = std::log(x - lower_bounds(i) + eps_dbl);
                break;
            case 3:
                vals_trans_out(i) = -std::log(upper_bounds(i) - x + eps_dbl);
                break;
            case 4:
                // Log-odds of the position in the interval: x = 1 between 0 and 4 gives log(1/3),
                // about -1.10.
                vals_trans_out(i) = std::log(x - lower_bounds(i) + eps_dbl)
                                    - std::log(upper_bounds(i) - x + eps_dbl);
                break;
            default:
                vals_trans_out(i) = x;
                break;
        }
    }

    return vals_trans_out;
}

}  // namespace mcmc
