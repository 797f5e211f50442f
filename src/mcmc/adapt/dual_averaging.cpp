/*
 * Checks the dual-averaging settings one by one, so of several bad values the first is reported.
 */
#include "mcmc/adapt/dual_averaging.hpp"

#include "misc/refuse.hpp"

namespace mcmc {

void check_dual_averaging(const dual_averaging_settings_t& s)
{
    // Written so that NaN fails every test.
    if (!(s.target_stat > 0.0 && s.target_stat < 1.0)) {
        refuse_setting("target_accept", "strictly between 0 and 1", s.target_stat);
    }
    // update() divides by gamma; an infinite one would pin the iterate at mu.
    if (!(s.gamma > 0.0 && std::isfinite(s.gamma))) {
        refuse_setting("gamma", "a positive finite number", s.gamma);
    }
    // Zero is allowed: update() divides by m + t0 with m at least 1.
    if (!(s.t0 >= 0.0 && std::isfinite(s.t0))) {
        refuse_setting("t0", "a non-negative finite number", s.t0);
    }
    // At kappa = 1 the weight is 1/m, a plain mean.
    if (!(s.kappa > 0.5 && s.kappa <= 1.0)) {
        refuse_setting("kappa", "in (0.5, 1]", s.kappa);
    }
}

}  // namespace mcmc
