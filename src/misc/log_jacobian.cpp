/*
 * Supplies what sampling in the unbounded space needs from the bounds map: the log-density
 * correction, that correction's gradient, and the slopes dx/dt that carry a target gradient
 * across. The three functions switch on the same bound codes and handle each coordinate on its
 * own.
 */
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
                // The slope of x = a + e^t is e^t, whose log is t itself, so no exponential is
                // taken.
                ret_val += t;
                break;
            case 3:
                ret_val += -t;
                break;
            case 4: {
                const fp_t exp_inp = std::exp(t);
                // Bounds 0 and 4 at t = 0 give log 4 - 2 log 2 = 0, matching a slope of 1 there.
                if (std::isfinite(exp_inp)) {
                    ret_val += (t + std::log(upper_bounds(i) - lower_bounds(i)))
                               - (std::log(exp_inp + 1) + std::log(exp_inp + 1));
                } else {
                    // e^t overflows for t above about 709. There log(1 + e^t) equals t to double
                    // precision, so t - 2t leaves -t.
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

void log_jacobian_grad(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                       ColVec_t& grad_out)
{
    grad_out.resize(bounds_type.size());
    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        switch (bounds_type(i)) {
            case 2:
                grad_out(i) = 1.0;
                break;
            case 3:
                grad_out(i) = -1.0;
                break;
            case 4:
                // d/dt (t - 2 log(1 + e^t)) = (1 - e^t) / (1 + e^t), which
                // tanh gives without overflow.
                grad_out(i) = -std::tanh(0.5 * vals_trans_inp(i));
                break;
            default:
                // Written out because resize does not clear the entries.
                grad_out(i) = 0.0;
                break;
        }
    }
}

void jacobian_diag(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                   const ColVec_t& lower_bounds, const ColVec_t& upper_bounds,
                   ColVec_t& diag_out)
{
    diag_out.resize(bounds_type.size());
    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        const fp_t t = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                diag_out(i) = std::exp(t);
                break;
            case 3:
                // x = b - e^-t rises with t, so the slope is positive here too.
                diag_out(i) = std::exp(-t);
                break;
            case 4: {
                // (b - a) e^t / (1 + e^t)^2 with a, b the bounds moved out
                // by eps_dbl, written in e^-|t| so that it cannot overflow.
                const fp_t e = std::exp(-std::abs(t));
                const fp_t width = (upper_bounds(i) + eps_dbl) - (lower_bounds(i) - eps_dbl);
                // The fraction is the same for t and -t, so using |t| changes nothing. It peaks at
                // 1/4 when t = 0 and falls to 0 for large |t|.
                diag_out(i) = width * (e / ((1.0 + e) * (1.0 + e)));
                break;
            }
            default:
                diag_out(i) = 1.0;
                break;
        }
    }
}

}  // namespace mcmc
