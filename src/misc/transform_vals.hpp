// Maps between the bounded space (x) and the unbounded chain space (t):
// log for one bound, log-odds for two.
#pragma once

#include <cmath>
#include <limits>

#include "misc/mcmc_options.hpp"

namespace mcmc {

ColVec_t transform(const ColVec_t& vals_inp, const ColVecInt_t& bounds_type,
                   const ColVec_t& lower_bounds, const ColVec_t& upper_bounds);

// Column and row forms share one formula; the row form serves output rows.
// Written into vals_out (resized to fit; it may be vals_trans_inp itself, as
// each entry depends on its own input only).
template <typename VecT>
void inv_transform_into(const VecT& vals_trans_inp, const ColVecInt_t& bounds_type,
                        const ColVec_t& lower_bounds, const ColVec_t& upper_bounds,
                        VecT& vals_out)
{
    const Eigen::Index n_vals = bounds_type.size();
    vals_out.resize(n_vals);

    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const fp_t t = vals_trans_inp(i);
        const bool t_finite = std::isfinite(t);

        switch (bounds_type(i)) {
            case 2:
                vals_out(i) = t_finite ? (lower_bounds(i) + eps_dbl) + std::exp(t)
                                       : lower_bounds(i) + eps_dbl;
                break;
            case 3:
                vals_out(i) = t_finite ? (upper_bounds(i) - eps_dbl) - std::exp(-t)
                                       : upper_bounds(i) - eps_dbl;
                break;
            case 4:
                if (t_finite) {
                    const fp_t exp_inp = std::exp(t);
                    fp_t x = ((lower_bounds(i) - eps_dbl) + exp_inp * (upper_bounds(i) + eps_dbl))
                             / (exp_inp + 1);
                    // e^t overflowing gives inf/inf: that is the upper end.
                    if (!std::isfinite(x)) {
                        x = upper_bounds(i) - eps_dbl;
                    }
                    vals_out(i) = x;
                } else if (std::isnan(t)) {
                    // A NaN chain value has no place in the interval; report
                    // it as NaN rather than invent an in-bounds value.
                    vals_out(i) = std::numeric_limits<fp_t>::quiet_NaN();
                } else if (t < 0) {
                    vals_out(i) = lower_bounds(i) + eps_dbl;
                } else {
                    vals_out(i) = upper_bounds(i) - eps_dbl;
                }
                break;
            default:
                vals_out(i) = t;
                break;
        }
    }
}

template <typename VecT>
VecT inv_transform(const VecT& vals_trans_inp, const ColVecInt_t& bounds_type,
                   const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    VecT vals_out(bounds_type.size());
    inv_transform_into(vals_trans_inp, bounds_type, lower_bounds, upper_bounds, vals_out);
    return vals_out;
}

}  // namespace mcmc
