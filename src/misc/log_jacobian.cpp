#include "misc/log_jacobian.hpp"

#include <cmath>

namespace mcmc {

fp_t log_jacobian(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                  const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    fp_t ret_val = 0.0;

    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        const fp_t t = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                ret_val += t;
                break;
            case 3:
                ret_val += -t;
                break;
            case 4: {
                const fp_t exp_inp = std::exp(t);
                if (std::isfinite(exp_inp)) {
                    ret_val += (t + std::log(upper_bounds(i) - lower_bounds(i)))
                               - (std::log(exp_inp + 1) + std::log(exp_inp + 1));
                } else {
                    ret_val += std::log(upper_bounds(i) - lower_bounds(i)) - t;
                }
                break;
            }
            default:
                break;
        }
    }

    return ret_val;
}

}  // namespace mcmc
