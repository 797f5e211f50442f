#include "misc/inv_jacobian_adjust.hpp"

#include <cmath>

namespace mcmc {

Mat_t inv_jacobian_adjust(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                          const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    const Eigen::Index n_vals = bounds_type.size();
    Mat_t ret_mat = Mat_t::Identity(n_vals, n_vals);

    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const fp_t t = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                ret_mat(i, i) = std::exp(-t);
                break;
            case 3:
                ret_mat(i, i) = std::exp(t);
                break;
            case 4: {
                const fp_t exp_inp = std::exp(t);
                ret_mat(i, i) = ((exp_inp + 1) * (exp_inp + 1))
                                / ((upper_bounds(i) - lower_bounds(i)) * exp_inp);
                break;
            }
            default:
                break;
        }
    }

    return ret_mat;
}

}  // namespace mcmc
